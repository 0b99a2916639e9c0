#include "platform/TreeWatch.h"

#include <algorithm>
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
    const Clock::time_point gated = std::min(last_ + opts_.Quiet, first_ + opts_.Longest);
    return saved_ ? std::min(gated, savedAt_) : gated;
}

} // namespace platform
