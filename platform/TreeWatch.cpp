#include "platform/TreeWatch.h"

#include <algorithm>
#include <utility>

namespace platform {

TChangeGate::TChangeGate(Options options) : opts_(std::move(options)) {
    if (!opts_.Now)
        opts_.Now = [] { return Clock::now(); };
}

void TChangeGate::Note() {
    const Clock::time_point now = opts_.Now();
    if (!open_) {
        open_ = true;
        first_ = now;
    }
    last_ = now;
}

TChangeGate::Clock::time_point TChangeGate::FireTime() const {
    if (!open_)
        return Clock::time_point::max();
    return std::min(last_ + opts_.Quiet, first_ + opts_.Longest);
}

} // namespace platform
