#pragma once
// What both front ends do for the engine, written once: the pane lines
// (queued from any thread, shown in batches on the owner thread), the
// password chain (the secret store, else the clear key of an earlier
// version, else ~/.netrc), the progress of the stores under way, and how a
// pass ended. The window and wendlemoor-sync derive from TFrontEndCore and
// keep only what is theirs: widgets and dialogs; standard output, exit codes
// and signals. Qt Core only.

#include "engine/SyncTypes.h"
#include "frontend/HistoryLog.h"
#include "frontend/Notifier.h"
#include "platform/SecretStore.h"

#include <QTimer>

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <deque>
#include <functional>
#include <map>
#include <mutex>
#include <optional>
#include <string>
#include <utility>
#include <vector>

class QObject;

namespace FrontEnd {

// Lines each pane keeps waiting to be shown; older ones go (a pane of the
// window keeps no more either).
inline constexpr std::size_t kPaneLines = 10'000;

// One line for a pane, as the engine gave it.
struct TLine {
    int Pane = 1; // 1: the engine's decisions; 2: the FTP dialogue and errors
    std::string Text;
};

// What was taken from the queue at once: every line in the order given, and
// how many older ones of each pane went unshown because the owner thread
// did not keep up.
struct TLineBatch {
    std::vector<TLine> Lines;
    std::size_t Dropped[2] = {0, 0};
};

struct TCoreOptions {
    std::string SecretService = "wendlemoor";
    // Bound on each secret-store job (time to answer an unlock prompt).
    std::chrono::milliseconds SecretWait = std::chrono::minutes(2);
    std::string NetrcPath; // "": no ~/.netrc is read
    std::size_t PaneLines = kPaneLines;
    std::int64_t HistoryBytes = 1 << 20; // a target's log, before it is rotated
    bool Notifications = true;           // desktop notifications of what needs the user
    // After a batch is shown, the lines that follow wait this long and go
    // as the next batch: a stream of lines wakes the owner thread a few
    // times a second, while a line after a quiet spell goes at once.
    std::chrono::milliseconds LineBatch{200};
};

// The notification's title for a cause the user must mend.
std::string NeedTitle(SyncEngine::TNeed need);

// How a pass that ended by itself went, for a front end to act on.
enum class TPassOutcome {
    poAllSent,      // every queued file sent (also: nothing to send), none owed or refused
    poNotAllSent,   // refused or owed files (of any pass), or the pass did not complete
    poNoConnection, // could not connect or log in
    poNoFolder,     // no local folder to search
};
TPassOutcome OutcomeOf(const SyncEngine::TPassReport& report);

// What the password of configuration name is filed under in the secret
// store: the server its host field names (scheme, host, port) and its user,
// labelled with the name. None for a field that names no server.
std::optional<platform::TSecretKey> PasswordKey(const std::string& name, const std::string& host,
                                                const std::string& user);
// "ftp://bob@ftp.example.org:21": what a key opens, for a line.
std::string DescribeKey(const platform::TSecretKey& key);

// The secret store's own words for pane 2, never alone: what we were doing
// in front ("Secret store, reading the password of Site: ...").
std::string StoreSaid(const std::string& doing, const std::string& detail);

class TFrontEndCore : public SyncEngine::TFrontEnd {
public:
    // context: a QObject of the owner thread, from whose event loop lines
    // are shown; it must outlive the core's last queued call or go with it.
    TFrontEndCore(QObject* context, TCoreOptions options);

    // Thread-safe and never waits: queues text as one line for pane 1 or 2,
    // shown soon after in a batch with whatever else has come by then (at
    // once when no batch was shown for LineBatch, else when that has passed).
    void AddMessage(const std::string& text, int pane) final;
    // Thread-safe. Lines queued and not yet shown.
    std::size_t QueuedLines() const;
    // Owner thread. Shows every queued line now.
    void FlushMessages();

    platform::SecretStore Secrets;

    // The history of the target of the last pass ("" before one).
    std::string HistoryPath() const { return history_.Path(); }
    // Owner thread. A cause the user must mend holds (the last pass said so).
    bool NeedsAttention() const { return need_ != SyncEngine::TNeed::ndNone; }
    const std::string& AttentionText() const { return notified_; }

protected:
    // Owner thread. The end of a pass, after the core has said its result
    // and raised what needs the user.
    virtual void PassOver(const SyncEngine::TPassReport&) {}
    // The pass is the only one asked for (Start & Stop, startstop): it says
    // its result even when there was nothing to send.
    virtual bool OnePass() const { return false; }
    // What needs the user came or went.
    virtual void AttentionChanged() {}
    // Owner thread: the lines to show, in the order given.
    virtual void ShowLines(const TLineBatch& batch) = 0;
    // A line given on the owner thread itself is shown at once (the
    // window's own lines), instead of with the next batch.
    virtual bool ShowsOwnLinesAtOnce() const { return false; }
    // Lines of a pane nobody wants (pane 2 without --verbose) are never queued.
    virtual bool WantsPane(int) const { return true; }
    // A pane whose lines must all be kept (output to a file or a pipe): each
    // goes to WriteLine() on the thread that says it, never through the
    // queue that may drop lines, and FlushLines() is called soon after.
    virtual bool WritesDirectly(int) const { return false; }
    // Any thread, in the order of the lines of that pane.
    virtual void WriteLine(int /*pane*/, const std::string& /*text*/) {}
    // Owner thread: what WriteLine() buffered goes out.
    virtual void FlushLines() {}

    // The password chain, owner thread. The secret store's answer for the
    // configuration key: its entry, or "" with found false. What is worth
    // saying of a failed read goes to pane 1 (ours) and pane 2 (the store's
    // own words); a missing entry is not worth a line.
    struct TStoreAnswer {
        bool Found = false;
        std::string Password;
        // With sayNow false: what would have been said of a failed read, for
        // the caller to say once it knows whether another source gave the password.
        std::string NotRead;     // pane 1
        std::string StoreDetail; // pane 2
    };
    TStoreAnswer StoreAnswered(const std::string& key, const platform::SecretResult& result,
                               bool sayNow = true);
    // Owner thread. Reads the password of configuration name for the server
    // and user its fields name (nothing is asked for a host field that names
    // no server); done gets StoreAnswered's answer. When the store has no
    // entry for them but an earlier version's entry of the name is there,
    // pane 1 says first that it is not used: it does not say which server
    // it is for, so it may belong to another.
    void ReadPassword(const std::string& name, const std::string& host, const std::string& user,
                      std::function<void(const TStoreAnswer&)> done, bool sayNow = true);
    // Owner thread. After the password was saved for name's fields: an
    // earlier version's entry of the name that holds the very same password
    // is taken over, that is removed; one that holds another stays as it is.
    void RetireEarlierPassword(const std::string& name, const std::string& password);
    // ~/.netrc for settings that have no password: fills Password (and User
    // when empty) from the entry for the host. Returns "" or, for a file that
    // is refused (others may read it), the message saying so; nothing is
    // taken from it then.
    std::string FillFromNetrc(SyncEngine::TPassSettings& settings) const;

    // Owner thread. The text that shows the stores under way after this
    // report ("" once none is left): the latest report of any connection.
    std::string ProgressText(const SyncEngine::TProgress& progress);

    const TCoreOptions& CoreOptions() const { return options_; }

private:
    void PassEnded(const SyncEngine::TPassReport& report) final;
    void TargetChosen(const std::string& stateFile) final;

    QObject* context_;
    const TCoreOptions options_;

    mutable std::mutex queueMutex_; // over both queues, the counts and the flag
    // Lines waiting for pane 1 and pane 2, numbered so a batch keeps the
    // order across panes.
    std::deque<std::pair<std::uint64_t, std::string>> MessageQueue1, MessageQueue2;
    std::uint64_t nextLine_ = 0;
    std::size_t dropped_[2] = {0, 0};
    bool flushQueued_ = false;
    bool holding_ = false; // a batch was just shown: lines wait for batchTimer_
    bool unflushed_ = false; // lines went to the history or WriteLine() since the last flush
    QTimer batchTimer_;    // owner thread

    std::map<int, SyncEngine::TProgress> stores_; // shown, per connection
    int latest_ = -1;

    // Every pane-1 line, from the thread that says it: never through the queue.
    mutable THistoryLog history_;
    TNotifier notifier_;
    std::string notified_; // the cause notified last, "" once it passed
    SyncEngine::TNeed need_ = SyncEngine::TNeed::ndNone;
};

} // namespace FrontEnd
