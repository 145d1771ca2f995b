#include "server/item_claims.h"

#include "server/server.h"

namespace server {

bool ItemClaims::Claim(Source& source, const Item& item, int& waitMs) {
    waitMs = 0;
    if (items_.count(item)) return true;
    if (items_.size() >= kMaxClientItems) return false;
    items_.insert(item);
    {
        std::lock_guard<std::mutex> lock(orderMutex_);
        order_.push_back(item);
    }
    source.Claim(item);
    waitMs = source.FirstValueWaitMs(item);
    return true;
}

bool ItemClaims::FirstRefusal() {
    if (refusalTold_) return false;
    refusalTold_ = true;
    return true;
}

void ItemClaims::ReleaseAll(Source& source) {
    if (items_.empty()) return;
    {
        std::lock_guard<std::mutex> lock(orderMutex_);
        order_.clear();
    }
    for (const Item& item : items_) source.Release(item);
    items_.clear();
}

std::vector<Item> ItemClaims::Claimed() const {
    std::lock_guard<std::mutex> lock(orderMutex_);
    return order_;
}

}  // namespace server
