/*
 * Carries lines from any thread to the derived front end, and turns pass reports, secret-store
 * answers and progress into what it shows. AddMessage writes pane 1 to the history, then writes a
 * wanted line directly or queues it, and posts at most one FlushMessages to the owner thread.
 * FlushMessages empties both queues into one batch for ShowLines and starts batchTimer_, which
 * collects the lines that follow. queueMutex_ guards the queues, the drop counts and the flush
 * flags, and is released before any virtual method or the history is called. PassEnded compares
 * each report with the need and cause kept from the one before.
 */
#include "frontend/FrontEndCore.h"

#include "engine/SyncText.h"
#include "frontend/SyncNetrc.h"
#include "ftp/FtpClient.h"
#include "platform/UiThread.h"

#include <QMetaObject>
#include <QObject>

#include <utility>

namespace FrontEnd {

namespace {

// The pane-1 line for a password the secret store did not give, "" when
// there is nothing to say (found, or no entry).
std::string PasswordNotReadLine(const std::string& key, const platform::SecretResult& result) {
    switch (result.status) {
    case platform::SecretResult::Unreachable:
        return "Password of " + key +
               " not read, the secret store is unreachable: " + result.reason;
    case platform::SecretResult::Cancelled:
        return "Password of " + key + " not read: " + result.reason;
    default:
        return {};
    }
}

} // namespace

std::string NeedTitle(SyncEngine::TNeed need) {
    switch (need) {
    case SyncEngine::TNeed::ndLogin:
        return "Login refused";
    case SyncEngine::TNeed::ndTrust:
        return "Server not trusted";
    case SyncEngine::TNeed::ndFolder:
        return "Local folder missing";
    case SyncEngine::TNeed::ndDiskFull:
        return "No space on the server";
    case SyncEngine::TNeed::ndNone:
        break;
    }
    return {};
}

// The order of the tests decides when several hold: a missing folder wins over everything, and a
// pass that did not complete is poNotAllSent even if ConnectFailed is set too.
TPassOutcome OutcomeOf(const SyncEngine::TPassReport& report) {
    using SyncEngine::TPassEnd;
    if (report.FolderMissing)
        return TPassOutcome::poNoFolder;
    if (report.End != TPassEnd::peCompleted)
        return TPassOutcome::poNotAllSent;
    if (report.ConnectFailed)
        return TPassOutcome::poNoConnection;
    // Nothing owed or refused from any pass either: all the server should hold, it holds.
    if (report.Errors > 0 || report.Waited || report.Withheld > 0 || report.OwedAfter > 0 ||
        report.RefusedAfter > 0)
        return TPassOutcome::poNotAllSent;
    return TPassOutcome::poAllSent;
}

// Members are initialised in the order the class declares them: Secrets reads options before
// options_ moves from it, and history_ comes after, so it must read options_.
TFrontEndCore::TFrontEndCore(QObject* context, TCoreOptions options)
    : Secrets(options.SecretService, options.SecretWait), context_(context),
      options_(std::move(options)), history_(options_.HistoryBytes) {
    batchTimer_.setSingleShot(true);
    QObject::connect(&batchTimer_, &QTimer::timeout, context_, [this] {
        // FlushMessages locks queueMutex_ itself, so the flag is read inside the scope and acted
        // on after it. When nothing came during the wait the timer is not started again, and the
        // next line posts its own flush.
        bool waiting = false;
        {
            std::lock_guard lock(queueMutex_);
            holding_ = false;
            waiting = !MessageQueue1.empty() || !MessageQueue2.empty() || unflushed_;
        }
        if (waiting)
            FlushMessages();
    });
}

void TFrontEndCore::AddMessage(const std::string& text, int pane) {
    // The history and a pane written directly keep every line; only the
    // display's queue may drop the oldest when its owner falls behind.
    if (pane == 1) {
        // A failure text goes through AddMessage first, so it is queued ahead of the line that met
        // it.
        const std::string failed = history_.Add(text);
        if (!failed.empty())
            AddMessage(failed, 1);
    }
    const bool wanted = WantsPane(pane);
    const bool direct = wanted && WritesDirectly(pane);
    if (direct)
        WriteLine(pane, text);
    if (!wanted && pane != 1)
        return;
    bool post = false;
    {
        std::lock_guard lock(queueMutex_);
        if (wanted && !direct) {
            const int p = pane == 1 ? 0 : 1;
            auto& queue = p == 0 ? MessageQueue1 : MessageQueue2;
            // Both queues draw from one counter under the lock, so each queue is ascending and
            // FlushMessages can merge them by number.
            queue.emplace_back(nextLine_++, text);
            // More than a pane keeps would be dropped when shown anyway.
            if (queue.size() > options_.PaneLines) {
                // With PaneLines at 10000, the 10001st waiting line pushes out the oldest, and
                // dropped_ carries the loss to the next batch.
                queue.pop_front();
                ++dropped_[p];
            }
        } else {
            // This line is in neither queue, so the flag is the only sign to the timer and to
            // FlushMessages that there is something to flush.
            unflushed_ = true;
        }
        // While a batch was just shown the batch timer takes this line too.
        post = !flushQueued_ && !holding_;
        // Set under the same lock as the test, so two threads adding lines together cannot both
        // post a flush.
        flushQueued_ = flushQueued_ || post;
    }
    // A worker's line waits for at most one queued flush, which takes
    // whatever has come by then.
    if (ShowsOwnLinesAtOnce() && platform::IsUiThread())
        FlushMessages();
    else if (post)
        QMetaObject::invokeMethod(
            context_, [this] { FlushMessages(); }, Qt::QueuedConnection);
}

// A posted flush counts as one: three waiting lines with a flush on its way give 4, and the result
// can be 1 with both queues empty.
std::size_t TFrontEndCore::QueuedLines() const {
    std::lock_guard lock(queueMutex_);
    return MessageQueue1.size() + MessageQueue2.size() + (flushQueued_ ? 1 : 0);
}

void TFrontEndCore::FlushMessages() {
    std::deque<std::pair<std::uint64_t, std::string>> pane1, pane2;
    TLineBatch batch;
    bool holding = false;
    {
        std::lock_guard lock(queueMutex_);
        // Swapping keeps the lock short and lets ShowLines run without it, so other threads can go
        // on adding lines meanwhile.
        pane1.swap(MessageQueue1);
        pane2.swap(MessageQueue2);
        batch.Dropped[0] = std::exchange(dropped_[0], 0);
        batch.Dropped[1] = std::exchange(dropped_[1], 0);
        flushQueued_ = false;
        const bool unflushed = std::exchange(unflushed_, false);
        // The hold starts only if this flush took something; an empty one leaves holding_ false,
        // so the next line is not delayed.
        holding_ = holding = !pane1.empty() || !pane2.empty() || unflushed;
    }
    // What the history and the direct panes took since the last batch goes out with it.
    if (const std::string failed = history_.Flush(); !failed.empty())
        AddMessage(failed, 1);
    FlushLines();
    if (!holding)
        return;
    // Started before the return below, because lines that went only to the history or to WriteLine
    // set holding_ too, and only this timer or another flush clears it.
    batchTimer_.start(options_.LineBatch);
    if (pane1.empty() && pane2.empty())
        return;
    batch.Lines.reserve(pane1.size() + pane2.size());
    auto a = pane1.begin(), b = pane2.begin();
    // A two-way merge by line number: pane 1 with 0 and 3 and pane 2 with 1 and 2 come out as 0,
    // 1, 2, 3. When one queue is used up, the rest of the other follows.
    while (a != pane1.end() || b != pane2.end()) {
        if (b == pane2.end() || (a != pane1.end() && a->first < b->first))
            batch.Lines.push_back({1, std::move((a++)->second)});
        else
            batch.Lines.push_back({2, std::move((b++)->second)});
    }
    ShowLines(batch);
}

TFrontEndCore::TStoreAnswer TFrontEndCore::StoreAnswered(const std::string& key,
                                                         const platform::SecretResult& result,
                                                         bool sayNow) {
    if (result.status == platform::SecretResult::Ok) {
        TStoreAnswer found;
        found.Found = true;
        found.Password = result.secret;
        return found;
    }
    // No entry is no error: a configuration may have no password stored.
    if (result.status == platform::SecretResult::NotFound)
        return {};
    TStoreAnswer answer;
    answer.NotRead = PasswordNotReadLine(key, result);
    // Independent of NotRead: a status that gives no pane-1 line can still bring the store's own
    // words for pane 2.
    if (!result.detail.empty())
        answer.StoreDetail = StoreSaid("reading the password of " + key, result.detail);
    if (sayNow) {
        if (!answer.NotRead.empty())
            AddMessage(answer.NotRead, 1);
        if (!answer.StoreDetail.empty())
            AddMessage(answer.StoreDetail, 2);
    }
    return answer;
}

std::optional<platform::TSecretKey> PasswordKey(const std::string& name, const std::string& host,
                                                const std::string& user) {
    ftp::TServerName server;
    if (!ftp::ServerOfHostField(host, server))
        return std::nullopt;
    platform::TSecretKey key;
    key.Protocol = server.Scheme;
    key.Server = server.Host;
    key.Port = server.Port;
    key.User = user;
    // The name goes into the label alone, so two configurations with the same server and user get
    // keys that differ only there.
    key.Label = "Wendlemoor: " + name;
    return key;
}

std::string DescribeKey(const platform::TSecretKey& key) {
    const bool v6 = key.Server.find(':') != std::string::npos;
    return key.Protocol + "://" + (key.User.empty() ? "" : key.User + "@") +
           (v6 ? "[" + key.Server + "]" : key.Server) + ":" + std::to_string(key.Port);
}

void TFrontEndCore::ReadPassword(const std::string& name, const std::string& host,
                                 const std::string& user,
                                 std::function<void(const TStoreAnswer&)> done, bool sayNow) {
    // Each path below ends in one call of done. Without a key it is called before ReadPassword
    // returns; otherwise it waits for the store's answer, which is why the lambdas hold name, key
    // and done by value.
    const std::optional<platform::TSecretKey> key = PasswordKey(name, host, user);
    if (!key) {
        done({});
        return;
    }
    Secrets.ReadAsync(
        *key, context_, [this, name, key = *key, done, sayNow](const platform::SecretResult& r) {
            const TStoreAnswer answer = StoreAnswered(name, r, sayNow);
            if (r.status != platform::SecretResult::NotFound)
                return done(answer);
            // An entry of the name alone is never given for a login: the fields
            // may name another server than the one it was saved for.
            Secrets.ReadEarlierAsync(
                name, context_,
                [this, name, key, done, answer](const platform::SecretResult& earlier) {
                    if (earlier.status == platform::SecretResult::Ok)
                        AddMessage(
                            "Password of " + name +
                                " saved by an earlier version not used: it does not say which "
                                "server it is for. Type it and press Save in the window to keep it "
                                "for " +
                                DescribeKey(key) + ", or put it in ~/.netrc",
                            1);
                    // The answer is still the empty one made for NotFound: an earlier entry leads
                    // to a message, and its secret is not passed on.
                    done(answer);
                });
        });
}

void TFrontEndCore::RetireEarlierPassword(const std::string& name, const std::string& password) {
    Secrets.ReadEarlierAsync(
        name, context_, [this, name, password](const platform::SecretResult& r) {
            if (r.status == platform::SecretResult::Ok && r.secret == password)
                Secrets.RemoveEarlierAsync(name, context_, [](const platform::SecretResult&) {});
        });
}

std::string StoreSaid(const std::string& doing, const std::string& detail) {
    return "Secret store, " + doing + ": " + SyncEngine::OneLine(detail);
}

void TFrontEndCore::TargetChosen(const std::string& stateFile) {
    // Must come before SetTarget: it also flushes history_, so what was added for the former
    // target goes out while that target is still set.
    FlushMessages();
    history_.SetTarget(stateFile);
}

void TFrontEndCore::PassEnded(const SyncEngine::TPassReport& report) {
    using SyncEngine::TPassEnd;
    if (report.End == TPassEnd::peCompleted && report.Queued == 0 && OnePass())
        AddMessage("Nothing to send", 1);
    // A pass's lines are never split between the log and its older part.
    if (const std::string failed = history_.EndOfPass(); !failed.empty())
        AddMessage(failed, 1);
    // Raised once per cause until it changes; a cause that passed may be
    // raised again when it comes back.
    const SyncEngine::TNeed need = report.Need;
    const std::string cause = need == SyncEngine::TNeed::ndNone ? std::string() : report.Cause;
    // For causes A, A, none, A in four passes, the first and the last notify. The text is stored
    // even with notifications off, since AttentionText returns it.
    if (cause != notified_) {
        notified_ = cause;
        if (!cause.empty() && options_.Notifications)
            notifier_.Notify(NeedTitle(need), cause);
    }
    // Compared apart from the cause, so a new text for the same need does not call
    // AttentionChanged. notified_ is already up to date when it runs.
    if (need != need_) {
        need_ = need;
        AttentionChanged();
    }
    PassOver(report);
}

// An empty return does not mean that a password was found: it also stands for no entry, no path,
// or a password already set. The caller has to look at s.Password.
std::string TFrontEndCore::FillFromNetrc(SyncEngine::TPassSettings& s) const {
    if (!s.Password.empty() || options_.NetrcPath.empty())
        return {};
    const SyncNetrc::TLookup netrc =
        SyncNetrc::Lookup(options_.NetrcPath, SyncNetrc::HostOf(s.Host), s.User);
    if (netrc.status == SyncNetrc::TLookup::Refused)
        return netrc.Message;
    if (netrc.status == SyncNetrc::TLookup::Found) {
        s.Password = netrc.Password;
        if (s.User.empty())
            s.User = netrc.Login;
    }
    return {};
}

std::string TFrontEndCore::ProgressText(const SyncEngine::TProgress& progress) {
    if (progress.Done) {
        stores_.erase(progress.Connection);
    } else {
        stores_[progress.Connection] = progress;
        latest_ = progress.Connection;
    }
    // With connections 1 and 2 storing and 2 the latest, the end of 2 erases its report but leaves
    // latest_ at 2. The lookup below then misses, and the lowest-numbered connection left, 1, is
    // shown.
    if (stores_.empty())
        return {};
    // Another connection's store may still be under way: it shows instead.
    auto shown = stores_.find(latest_);
    if (shown == stores_.end())
        shown = stores_.begin();
    return SyncEngine::DescribeProgress(shown->second);
}

} // namespace FrontEnd
