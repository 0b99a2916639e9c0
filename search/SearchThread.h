#pragma once
// The search thread of a threaded TFindFile: walks and filters on its own
// thread and hands every event to the UI thread, waiting until it has run.

#include "platform/Thread.h"
#include "search/FindFileImpl.h"

#include <memory>
#include <string>

namespace FindFile {

class TSearchThread final : public platform::TThread, private TSearchDriver {
public:
    // Starts at once; releases itself when it ends, after its end
    // notification has reached the component (if the component still exists).
    TSearchThread(TFindFile* owner, std::shared_ptr<TOwnerLink> link,
                  platform::TThreadPriority priority);

protected:
    void Execute() override;

private:
    bool NewFolder(const std::string& folder) override;
    void Found(const std::string& folder, platform::TSearchRec& entry) override;
    bool Stopped() const override;
    void FolderError(const std::string& folder, int error) override;
    void LinkOutside(const std::string& path, const std::string& target) override;

    TFindFile* owner_;
    // Values handed to the UI thread; only touched while this thread waits.
    std::string folder_;
    std::string target_;
    platform::TSearchRec entry_;
    bool ignore_ = false;
};

} // namespace FindFile
