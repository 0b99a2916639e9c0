/*
 * Runs requests to libsecret one at a time and hands each answer back through Qt's event loop. A
 * public call builds a Request, Submit() queues it and StartNext() starts it as a Job with a timer
 * running; Finished() or TimedOut() then posts the answer and starts the next. The blocking calls
 * take the same path and wait in a nested event loop. A job given up on is counted in pendingJobs,
 * which all stores share, and while that count is above zero requests are answered as unreachable
 * instead of being started.
 */
#include "platform/SecretStore.h"

#include <libsecret/secret.h>

#include <QAbstractEventDispatcher>
#include <QCoreApplication>
#include <QEventLoop>
#include <QObject>
#include <QPointer>
#include <QTimer>

#include <deque>
#include <map>

namespace platform {

namespace {

// Goes up in abandon() and down when the late callback reaches jobFinished(). It has no lock, so
// both must happen on the same thread.
int pendingJobs = 0; // UI thread only

enum class Kind { Read, Write, Remove };

// Entries of an earlier version, as its keychain library filed them: the
// service as "server", the configuration's name as "user". Matched by those
// two alone, whatever else the entry holds.
const SecretSchema* earlierSchema() {
    // Static, so the pointer stays valid for requests still queued and for jobs that outlive the
    // store. The entry with the null name ends the attribute list.
    static const SecretSchema schema = {"org.qt.keychain",
                                        SECRET_SCHEMA_DONT_MATCH_NAME,
                                        {{"user", SECRET_SCHEMA_ATTRIBUTE_STRING},
                                         {"server", SECRET_SCHEMA_ATTRIBUTE_STRING},
                                         {"type", SECRET_SCHEMA_ATTRIBUTE_STRING},
                                         {nullptr, SECRET_SCHEMA_ATTRIBUTE_STRING}},
                                        0,
                                        nullptr,
                                        nullptr,
                                        nullptr,
                                        nullptr,
                                        nullptr,
                                        nullptr,
                                        nullptr};
    return &schema;
}

// All that is needed to start a job and later deliver its answer. A QPointer is null both when no
// context was given and when the context has died; hasContext tells the two apart, so that only
// the second drops the answer.
struct Request {
    Kind kind = Kind::Read;
    const SecretSchema* schema = nullptr;
    std::map<std::string, std::string> attributes;
    std::string label;
    std::string secret;
    bool hasContext = false;
    QPointer<QObject> context;
    SecretCallback done;
};

SecretResult unreachable(std::string reason, std::string detail = {}) {
    SecretResult r;
    r.status = SecretResult::Unreachable;
    r.reason = std::move(reason);
    r.detail = std::move(detail);
    return r;
}

// A job libsecret runs; its callback may come after the store has gone (a
// job that ran out of time is left to finish), so it owns itself until then.
struct Job {
    Kind kind = Kind::Read;
    QObject* anchor = nullptr; // the store's, or nullptr once abandoned
    // Captures the Impl, so it may be called only while anchor is set; abandon() clears both
    // together.
    std::function<void(Job*, GAsyncResult*)> finished;
};

// The callback given to libsecret for each kind of job. For an abandoned job it touches nothing of
// the store, leaves the result uncollected and frees the job; otherwise Finished() does the
// freeing. Either way a job is deleted once, after libsecret has called back.
void jobFinished(GObject*, GAsyncResult* result, gpointer data) {
    auto* job = static_cast<Job*>(data);
    if (job->anchor == nullptr) {
        --pendingJobs;
        delete job;
        return;
    }
    job->finished(job, result);
}

// Turns libsecret's outcome into a SecretResult. The finish function must belong to the call that
// started the job, which is why the kind travels with the Job.
SecretResult resultOf(Kind kind, GAsyncResult* async) {
    SecretResult r;
    GError* error = nullptr;
    gchar* secret = nullptr;
    bool done = false;
    switch (kind) {
    case Kind::Read:
        secret = secret_password_lookup_finish(async, &error);
        done = secret != nullptr;
        break;
    case Kind::Write:
        done = secret_password_store_finish(async, &error);
        break;
    case Kind::Remove:
        done = secret_password_clear_finish(async, &error);
        break;
    }
    if (error == nullptr) {
        // A lookup that finds nothing, or a removal with nothing to remove.
        r.status = done || kind == Kind::Write ? SecretResult::Ok : SecretResult::NotFound;
        if (secret != nullptr)
            r.secret = secret;
        // r.secret holds its own copy by now; libsecret's string has to go back through its own
        // free function, which accepts null too.
        secret_password_free(secret);
        return r;
    }
    r.detail = error->message ? error->message : "";
    // This test has to come before the next one: a cancelled operation is also in the G_IO_ERROR
    // domain and would otherwise be reported as a missing store.
    if ((error->domain == SECRET_ERROR && error->code == SECRET_ERROR_IS_LOCKED) ||
        g_error_matches(error, G_IO_ERROR, G_IO_ERROR_CANCELLED) ||
        g_error_matches(error, G_DBUS_ERROR, G_DBUS_ERROR_ACCESS_DENIED)) {
        // A prompt (unlock, confirm) that the user dismissed.
        r.status = SecretResult::Cancelled;
        r.reason = "the request was cancelled at the secret store's prompt";
    } else if (g_error_matches(error, G_DBUS_ERROR, G_DBUS_ERROR_SERVICE_UNKNOWN) ||
               g_error_matches(error, G_DBUS_ERROR, G_DBUS_ERROR_NAME_HAS_NO_OWNER) ||
               g_error_matches(error, G_DBUS_ERROR, G_DBUS_ERROR_SPAWN_SERVICE_NOT_FOUND) ||
               error->domain == G_IO_ERROR) {
        // No secret service on the bus, or no bus to reach it on.
        r.status = SecretResult::Unreachable;
        r.reason = "no secret store is available";
    } else {
        r.status = SecretResult::Unreachable;
        r.reason = "the secret store refused the request";
    }
    g_error_free(error);
    secret_password_free(secret);
    return r;
}

void start(const Request& req, Job* job) {
    // The table has no free functions and only borrows the strings of req, so req must stay
    // unchanged until the call below returns. Dropping the table at the end frees none of them.
    GHashTable* attributes = g_hash_table_new(g_str_hash, g_str_equal);
    for (const auto& [name, value] : req.attributes)
        g_hash_table_insert(attributes, const_cast<char*>(name.c_str()),
                            const_cast<char*>(value.c_str()));
    // libsecret copies what it keeps before returning.
    switch (req.kind) {
    case Kind::Read:
        // No GCancellable is passed, here or in the other two calls, so a started job can only be
        // abandoned, not stopped.
        secret_password_lookupv(req.schema, attributes, nullptr, jobFinished, job);
        break;
    case Kind::Write:
        secret_password_storev(req.schema, attributes, SECRET_COLLECTION_DEFAULT, req.label.c_str(),
                               req.secret.c_str(), nullptr, jobFinished, job);
        break;
    case Kind::Remove:
        secret_password_clearv(req.schema, attributes, nullptr, jobFinished, job);
        break;
    }
    g_hash_table_unref(attributes);
}

// The label is left out, so renaming an entry does not change what a lookup matches. The port goes
// in as decimal text, 21 as "21", since the table holds strings only.
std::map<std::string, std::string> attributesOf(const TSecretKey& key) {
    return {{"protocol", key.Protocol},
            {"server", key.Server},
            {"port", std::to_string(key.Port)},
            {"user", key.User}};
}

} // namespace

// Holds the queue and the single running job. While running_ is set, current_ is the request it
// serves; both change together in StartNext(), Finished() and TimedOut().
class SecretStore::Impl {
public:
    Impl(std::string service, std::chrono::milliseconds wait)
        : wait_(wait), service_(std::move(service)) {
        timer_.setSingleShot(true);
        QObject::connect(&timer_, &QTimer::timeout, &anchor_, [this] { TimedOut(); });
        // libsecret answers through GLib's main context, which Qt's event
        // loop runs unless Qt was started without GLib: then we run it.
        pump_.setInterval(10);
        // FALSE keeps the iteration from blocking: it handles what is ready and returns to Qt.
        QObject::connect(&pump_, &QTimer::timeout, &anchor_,
                         [] { g_main_context_iteration(nullptr, FALSE); });
    }

    // Requests still queued are dropped without an answer.
    ~Impl() {
        // Posted answers die with anchor_; the running job finishes alone.
        if (running_ != nullptr)
            abandon();
    }

    const std::string& Service() const { return service_; }

    void Submit(Request req) {
        if (QCoreApplication::instance() == nullptr) {
            req.done(unreachable("the secret store needs a running application"));
            return;
        }
        queue_.push_back(std::move(req));
        StartNext();
    }

    // The synchronous calls: one job waited for in its own loop. The store may be
    // destroyed by an event meanwhile; the loop then ends without touching it.
    SecretResult Await(Request req) {
        struct Shared {
            bool done = false;
            SecretResult result;
        };
        auto shared = std::make_shared<Shared>();
        QEventLoop loop;
        // The loop is its own context: should an answer be delivered after Await() has returned,
        // the QPointer is null and the lambda with its reference to the dead loop is not called.
        req.hasContext = true;
        req.context = &loop;
        req.done = [shared, &loop](const SecretResult& r) {
            shared->done = true;
            shared->result = r;
            loop.quit();
        };
        if (QCoreApplication::instance() == nullptr) {
            Submit(std::move(req));
            return shared->result;
        }
        // Connected before Submit(), so that a store destroyed during the wait ends the loop
        // instead of leaving it to wait forever.
        QObject::connect(&anchor_, &QObject::destroyed, &loop, &QEventLoop::quit);
        Submit(std::move(req));
        // A quit() that comes before exec() is lost, so the flag decides whether to wait at all.
        if (!shared->done)
            loop.exec(QEventLoop::ExcludeUserInputEvents);
        // Only locals are used from here on, as the Impl may be gone.
        if (!shared->done)
            return unreachable("the secret store was closed before it answered");
        return shared->result;
    }

    std::chrono::milliseconds wait_;
    QObject anchor_; // receiver of every connection and posted answer

private:
    // Starts at most one job, since setting running_ ends the loop. While an abandoned job is
    // outstanding it empties the queue instead: with three requests waiting, all three are
    // answered as unreachable in one go.
    void StartNext() {
        while (running_ == nullptr && !queue_.empty()) {
            current_ = std::move(queue_.front());
            queue_.pop_front();
            if (pendingJobs > 0) {
                Answer(std::move(current_),
                       unreachable("the secret store has not answered an earlier request"));
                continue;
            }
            // The job is complete before start() passes it to libsecret, and current_ stays in
            // place because the answer needs its callback and context.
            running_ = new Job;
            running_->kind = current_.kind;
            running_->anchor = &anchor_;
            running_->finished = [this](Job* job, GAsyncResult* result) { Finished(job, result); };
            start(current_, running_);
            timer_.start(wait_);
            // inherits() also accepts classes derived from the GLib dispatcher. With those Qt
            // already runs GLib's context and the pump stays off.
            const QAbstractEventDispatcher* loop = QAbstractEventDispatcher::instance();
            if (loop == nullptr || !loop->inherits("QEventDispatcherGlib"))
                pump_.start();
        }
    }

    // The order matters: the result is read before the job is deleted, and running_ is cleared and
    // current_ moved out before StartNext(), which would otherwise start nothing or overwrite the
    // request.
    void Finished(Job* job, GAsyncResult* result) {
        timer_.stop();
        pump_.stop();
        SecretResult answer = resultOf(job->kind, result);
        delete job;
        running_ = nullptr;
        Answer(std::move(current_), std::move(answer));
        StartNext();
    }

    // A started job cannot be called back: left alone, it deletes itself
    // when libsecret is done with it.
    void abandon() {
        // A null anchor sends the later callback down the branch of jobFinished() that only frees
        // the job. Clearing running_ therefore leaks nothing: the job now belongs to that
        // callback.
        running_->anchor = nullptr;
        running_->finished = nullptr;
        running_ = nullptr;
        ++pendingJobs;
        timer_.stop();
        // Without GLib in Qt's loop nobody would run its context any more;
        // the job then finishes with the process.
    }

    // Since abandon() raises pendingJobs first, the StartNext() at the end answers the rest of the
    // queue rather than starting it.
    void TimedOut() {
        abandon();
        pump_.stop();
        const auto ms = wait_.count();
        // Whole seconds are shown as such: 120000 gives "120 s", while 1500 gives "1500 ms".
        Answer(std::move(current_), unreachable("the secret store did not answer within " +
                                                (ms % 1000 == 0 ? std::to_string(ms / 1000) + " s"
                                                                : std::to_string(ms) + " ms")));
        StartNext();
    }

    // Always posted: the caller's code never runs inside ours, and a callback
    // that destroys the store returns into nothing of it.
    void Answer(Request req, SecretResult result) {
        QMetaObject::invokeMethod(
            &anchor_,
            [req = std::move(req), result = std::move(result)] {
                // Checked on delivery, not on posting, because the context may die while the
                // answer waits in the event queue.
                if (req.hasContext && req.context.isNull())
                    return;
                req.done(result);
            },
            Qt::QueuedConnection);
    }

    std::string service_;
    QTimer timer_;
    QTimer pump_;
    std::deque<Request> queue_;
    Request current_;
    // Not freed by the Impl's destructor: Finished() or the late callback deletes it.
    Job* running_ = nullptr;
};

namespace {

Request request(Kind kind, const TSecretKey& key, const std::string& secret, QObject* context,
                SecretCallback done) {
    Request r;
    r.kind = kind;
    r.schema = SECRET_SCHEMA_COMPAT_NETWORK;
    r.attributes = attributesOf(key);
    r.label = key.Label.empty() ? "Wendlemoor" : key.Label;
    r.secret = secret;
    r.hasContext = context != nullptr;
    r.context = context;
    r.done = std::move(done);
    return r;
}

// Sets neither label nor secret, which only a write uses; the callers below only read and remove.
Request earlierRequest(Kind kind, const std::string& service, const std::string& name,
                       QObject* context, SecretCallback done) {
    Request r;
    r.kind = kind;
    r.schema = earlierSchema();
    r.attributes = {{"user", name}, {"server", service}};
    r.hasContext = context != nullptr;
    r.context = context;
    r.done = std::move(done);
    return r;
}

} // namespace

SecretStore::SecretStore(std::string service, std::chrono::milliseconds wait)
    : d_(std::make_unique<Impl>(std::move(service), wait)) {}

// Defaulted here and not in the header, because unique_ptr needs the complete Impl to delete it.
SecretStore::~SecretStore() = default;
// Moving hands over the pointer while the Impl stays at its address, so the lambdas that captured
// it remain valid. A moved-from store has no Impl and can only be assigned to or destroyed.
SecretStore::SecretStore(SecretStore&&) noexcept = default;
SecretStore& SecretStore::operator=(SecretStore&&) noexcept = default;

void SecretStore::ReadAsync(const TSecretKey& key, QObject* context, SecretCallback done) {
    d_->Submit(request(Kind::Read, key, {}, context, std::move(done)));
}

void SecretStore::WriteAsync(const TSecretKey& key, const std::string& secret, QObject* context,
                             SecretCallback done) {
    d_->Submit(request(Kind::Write, key, secret, context, std::move(done)));
}

void SecretStore::RemoveAsync(const TSecretKey& key, QObject* context, SecretCallback done) {
    d_->Submit(request(Kind::Remove, key, {}, context, std::move(done)));
}

void SecretStore::ReadEarlierAsync(const std::string& name, QObject* context, SecretCallback done) {
    d_->Submit(earlierRequest(Kind::Read, d_->Service(), name, context, std::move(done)));
}

void SecretStore::RemoveEarlierAsync(const std::string& name, QObject* context,
                                     SecretCallback done) {
    d_->Submit(earlierRequest(Kind::Remove, d_->Service(), name, context, std::move(done)));
}

// Context and callback stay empty because Await() fills in its own.
SecretResult SecretStore::Read(const TSecretKey& key) const {
    return d_->Await(request(Kind::Read, key, {}, nullptr, {}));
}

SecretResult SecretStore::Write(const TSecretKey& key, const std::string& secret) const {
    return d_->Await(request(Kind::Write, key, secret, nullptr, {}));
}

SecretResult SecretStore::Remove(const TSecretKey& key) const {
    return d_->Await(request(Kind::Remove, key, {}, nullptr, {}));
}

SecretResult SecretStore::ReadEarlier(const std::string& name) const {
    return d_->Await(earlierRequest(Kind::Read, d_->Service(), name, nullptr, {}));
}

SecretResult SecretStore::RemoveEarlier(const std::string& name) const {
    return d_->Await(earlierRequest(Kind::Remove, d_->Service(), name, nullptr, {}));
}

// A running job keeps its deadline, as the timer took its value when the job started.
void SecretStore::SetWait(std::chrono::milliseconds wait) {
    d_->wait_ = wait;
}

std::chrono::milliseconds SecretStore::Wait() const {
    return d_->wait_;
}

int SecretStore::PendingJobs() {
    return pendingJobs;
}

} // namespace platform
