#pragma once
// The items one gauge claims at the source: each claimed once, at the gauge's first request for
// it, and all released together when the gauge goes, so that a source with a bounded table may
// give their places to others. A gauge claims at most kMaxClientItems items; its further ones are
// answered 0 and never reach the source. Claimed by the gauge's own thread only; the status
// reads which items it claims from any thread.
#include <mutex>
#include <set>
#include <vector>

#include "server/source.h"

namespace server {

class ItemClaims {
public:
    // True when the gauge has the item: claimed before, or now (then waitMs is how long its
    // first answer may wait for the item's first value). False when the gauge has as many items
    // as it may.
    bool Claim(Source& source, const Item& item, int& waitMs);
    // True once, at the first refused claim: the refusal is told once per gauge.
    bool FirstRefusal();
    // The gauge is gone: every item it claimed is released.
    void ReleaseAll(Source& source);
    // The items it claims now, in the order it claimed them.
    std::vector<Item> Claimed() const;

private:
    std::set<Item> items_;
    mutable std::mutex orderMutex_;
    std::vector<Item> order_;
    bool refusalTold_ = false;
};

}  // namespace server
