#pragma once
// The pass thread: one pass (search, decisions, upload) on a thread of its
// own, owning the pass state, the search component and the FTP clients
// while it runs, and handing out lines and counts by value.

#include "engine/SyncCause.h"
#include "engine/SyncPass.h"
#include "engine/SyncState.h"
#include "engine/SyncTypes.h"
#include "ftp/FtpClient.h"
#include "platform/TreeWatch.h"
#include "search/FindFile.h"

#include <chrono>
#include <condition_variable>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <vector>

namespace SyncEngine {

// The pass thread: owns the pass state, the search and the FTP client while
// it runs. Its body searches, decides and uploads; FindFile1Found and
// FindFile1Complete are the search component's handlers.
class TSearchThread {
public:
    struct TTools {
        FindFile::TFindFile FindFile1;
        ftp::TFtpClient FtpClient1;
        std::vector<std::unique_ptr<ftp::TFtpClient>> MoreClients; // connections 2..N
        std::vector<ftp::TFtpClient*> Clients() {
            std::vector<ftp::TFtpClient*> all{&FtpClient1};
            for (auto& c : MoreClients)
                all.push_back(c.get());
            return all;
        }
    };

    // A full pass searches the local folder; an early one only the folders
    // the watch named (a new folder whole).
    struct TScope {
        bool Early = false;
        std::vector<std::string> Folders;
        std::vector<std::string> NewFolders;
        platform::TTreeWatch* StartWatch = nullptr; // (re)started before a full pass searches
        bool Compare = false; // compare with the server's files, whatever the state says
    };

    // Runs a call on the owner thread later, without waiting.
    using TPost = std::function<void(std::function<void()>)>;

    // What the pass does with the stored state of its target before it
    // searches: nothing (the state in hand is the target's), or save the one
    // in hand for the previous target and load the target's.
    struct TStateSwitch {
        bool Load = false;
        std::optional<SyncState::TTarget> Previous; // saved first, if changed
    };

    TSearchThread(std::unique_ptr<SyncPass::TSyncPass> state, std::unique_ptr<TTools> tools,
                  TPassSettings settings, TEngineOptions options, TFrontEnd& frontEnd, TPost post,
                  SyncState::TStateStore& store, SyncState::TTarget target,
                  TStateSwitch stateSwitch, TScope scope);
    ~TSearchThread(); // joins

    // Owner thread. onEnd runs on the pass thread as its last act.
    void Start(std::function<void()> onEnd);
    // Thread-safe to Abort(), which is safe during their operations.
    std::vector<ftp::TFtpClient*> Clients() { return tools_->Clients(); }
    // Owner thread: waits for the body to return (it never waits for the
    // owner thread), then hands everything back.
    void Join();
    // Thread-safe: waits at most timeout for the body to end; true when it has.
    bool WaitEnd(std::chrono::milliseconds timeout);
    std::unique_ptr<SyncPass::TSyncPass> ReleaseState();  // after Join()
    std::unique_ptr<TTools> ReleaseTools();               // after Join()
    const TPassReport& Report() const { return report_; } // after Join()

private:
    void Execute(); // pass thread
    void search();
    // A pass that compares: what the server holds below the remote folder,
    // into the pass state; false (the pass incomplete, said) when it cannot be listed.
    bool listServer();
    void completePass();
    void switchState();
    void saveState(const SyncState::TTarget& target);
    // Before a large store: the state as it must be found after a kill.
    void saveBeforeStore();
    void FindFile1Found(FindFile::TFindFile* Sender, const std::string& Folder,
                        platform::TSearchRec& FileInfo);
    void FindFile1FolderError(FindFile::TFindFile* Sender, const std::string& Folder, int Error);
    void FindFile1Complete(FindFile::TFindFile* Sender);
    void storeBoundary(std::size_t connection, const SyncPass::TSendEntry* entry);
    void storeProgress(std::size_t connection, std::int64_t sent, std::int64_t total);
    std::string relativeForLine(const std::string& folder) const;
    // Says a cause of a pass that could not search, once while it lasts.
    void sayPassTrouble(const TCause& cause);
    // The files owed by earlier passes that this one queued again.
    void sayPending();
    // Pane lines of the steps that are no upload's.
    SyncPass::TAddMessage say();
    // DeleteGone() of a full pass, with what the search would take.
    std::size_t deleteGone(bool listOnly);
    std::vector<std::string> pending_; // relative names, in the order found

    // The store under way on each connection, for progress; touched only by
    // the thread of that connection.
    struct TStore {
        std::string Name;
        std::chrono::steady_clock::time_point Started{}, Last{};
        bool Shown = false;
    };
    std::vector<TStore> stores_;

    std::unique_ptr<SyncPass::TSyncPass> state_;
    std::unique_ptr<TTools> tools_;
    const TPassSettings settings_;
    const TEngineOptions options_;
    TFrontEnd& frontEnd_;
    const TPost post_;
    SyncState::TStateStore& store_;
    const SyncState::TTarget target_;
    const TStateSwitch stateSwitch_;
    const TScope scope_;
    bool searchAborted_ = false;
    platform::TFileTime resumedFrom_ = 0; // the stored state's last pass, when one was loaded
    TPassReport report_;
    std::thread thread_;
    std::mutex endMutex_;
    std::condition_variable endSeen_;
    bool ended_ = false;
};

// Writes the state of the pass for target; StateChanged is cleared when it
// worked. Moved out and back: a copy of a million paths would cost more than
// the write.
SyncState::SaveResult SaveState(SyncState::TStateStore& store, const SyncState::TTarget& target,
                                SyncPass::TSyncPass& pass);

} // namespace SyncEngine
