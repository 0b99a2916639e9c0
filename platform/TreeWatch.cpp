/*
 * Times early passes and remembers the looks of recently saved files. Note() records only times,
 * from which FireTime() derives the due moment. The store pairs an age-ordered list with a map of
 * iterators into it, so both change under one lock.
 */
#include "platform/TreeWatch.h"

#include <algorithm>
#include <iterator>
#include <utility>

namespace platform {

TChangeGate::TChangeGate(Options options) : opts_(std::move(options)) {
    if (!opts_.Now)
        opts_.Now = [] { return Clock::now(); };
}

void TChangeGate::Note(bool saved) {
    const Clock::time_point now = opts_.Now();
    if (!open_) {
        open_ = true;
        first_ = now;
        // Reset() leaves saved_ as it was, so a new burst clears it here.
        saved_ = false;
    }
    last_ = now;
    if (saved && !saved_) {
        saved_ = true;
        savedAt_ = now;
    }
}

TChangeGate::Clock::time_point TChangeGate::FireTime() const {
    if (!open_)
        return Clock::time_point::max();
    // With the default options, changes at 0 and 950 ms give min(1050, 1000) = 1000 ms.
    const Clock::time_point gated = std::min(last_ + opts_.Quiet, first_ + opts_.Longest);
    return saved_ ? std::min(gated, savedAt_) : gated;
}

void TSavedLooks::Put(const std::string& path, const TSavedLook& look) {
    std::lock_guard lock(mu_);
    if (auto it = byPath_.find(path); it != byPath_.end()) {
        it->second->second = look;
        // Splicing moves the node itself, so the iterator in byPath_ stays valid.
        order_.splice(order_.end(), order_, it->second);
        return;
    }
    if (capacity_ == 0)
        return;
    if (order_.size() >= capacity_) {
        // The key is read from the front node, so this precedes the pop.
        byPath_.erase(order_.front().first);
        order_.pop_front();
    }
    order_.emplace_back(path, look);
    byPath_.emplace(path, std::prev(order_.end()));
}

std::optional<TSavedLook> TSavedLooks::Find(const std::string& path) const {
    std::lock_guard lock(mu_);
    const auto it = byPath_.find(path);
    if (it == byPath_.end())
        return std::nullopt;
    return it->second->second;
}

void TSavedLooks::Clear() {
    std::lock_guard lock(mu_);
    byPath_.clear();
    order_.clear();
}

std::size_t TSavedLooks::Size() const {
    std::lock_guard lock(mu_);
    return order_.size();
}

} // namespace platform
