#pragma once
// A per-pass cancel request. Stop and close set it; every blocking step of
// the pass checks it, and nothing clears it: a cancel made before a step
// began still stops that step.

#include <atomic>
#include <memory>

namespace platform {

class TCancelToken {
public:
    void Cancel() noexcept { cancelled_.store(true); }            // thread-safe
    bool Cancelled() const noexcept { return cancelled_.load(); } // thread-safe

private:
    std::atomic<bool> cancelled_{false};
};

using TCancelRef = std::shared_ptr<const TCancelToken>;

inline bool IsCancelled(const TCancelRef& token) noexcept {
    return token && token->Cancelled();
}

} // namespace platform
