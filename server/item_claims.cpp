#include "server/item_claims.h"

#include "server/server.h"

namespace server {

bool ItemClaims::Claim(Source& source, const Item& item, int& waitMs) {
    waitMs = 0;
    if (items_.count(item)) return true;
    if (items_.size() >= kMaxClientItems) return false;
    items_.insert(item);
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
    for (const Item& item : items_) source.Release(item);
    items_.clear();
}

}  // namespace server
