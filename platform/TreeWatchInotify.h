#pragma once
// The Linux tree watch over inotify. Use NewTreeWatch(); this header exists
// for the tests, which feed events the kernel cannot be made to send on
// request (a queue overflow) through the same decoder as real ones.

#include "platform/TreeWatch.h"

#include <memory>
#include <string>

namespace platform {

class TTreeWatchInotify final : public TTreeWatch {
public:
    explicit TTreeWatchInotify(const TTreeWatchOptions& options = {});
    ~TTreeWatchInotify() override;

    void SetSkip(TWatchSkip skip) override;
    bool Start(const std::string& root) override;
    void Stop() override;
    bool Active() const override;
    std::size_t WatchCount() const override;
    TTreeChanges TakeChanges() override;
    TWaitResult WaitForChange(Clock::time_point deadline,
                              const std::atomic<bool>* cancel = nullptr) override;
    void Wake() override;
    bool TakeSaves() override;
    std::shared_ptr<const TSavedLooks> SavedLooks() const override;

    // Raw inotify_event records, decoded on the reading thread as if read
    // from the kernel. Ignored while not active. Any thread, but not while
    // the controlling thread is in Start or Stop.
    void InjectEvents(std::string records);

private:
    struct Impl;
    std::unique_ptr<Impl> d;
};

} // namespace platform
