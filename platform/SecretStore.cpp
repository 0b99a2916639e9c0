#include "platform/SecretStore.h"

#include <qt6keychain/keychain.h>

#include <QCoreApplication>
#include <QEventLoop>
#include <QObject>
#include <QPointer>
#include <QTimer>

#include <deque>

namespace platform {

namespace {

int pendingJobs = 0; // UI thread only

enum class Kind { Read, Write, Remove };

struct Request {
    Kind kind = Kind::Read;
    std::string key;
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

SecretResult resultOf(QKeychain::Job* job, Kind kind) {
    SecretResult r;
    r.detail = job->errorString().toStdString();
    switch (job->error()) {
    case QKeychain::NoError:
        r.status = SecretResult::Ok;
        r.detail.clear();
        if (kind == Kind::Read)
            r.secret = static_cast<QKeychain::ReadPasswordJob*>(job)->textData().toStdString();
        break;
    case QKeychain::EntryNotFound:
        r.status = SecretResult::NotFound;
        break;
    case QKeychain::AccessDeniedByUser:
    case QKeychain::AccessDenied:
        // A prompt (unlock, confirm) that the user dismissed.
        r.status = SecretResult::Cancelled;
        r.reason = "the request was cancelled at the secret store's prompt";
        break;
    case QKeychain::NoBackendAvailable:
        r.status = SecretResult::Unreachable;
        r.reason = "no secret store is available";
        break;
    default:
        r.status = SecretResult::Unreachable;
        r.reason = "the secret store refused the request";
        break;
    }
    return r;
}

QKeychain::Job* makeJob(const QString& service, const Request& req) {
    QKeychain::Job* job = nullptr;
    switch (req.kind) {
    case Kind::Read:
        job = new QKeychain::ReadPasswordJob(service);
        break;
    case Kind::Write: {
        auto* w = new QKeychain::WritePasswordJob(service);
        w->setTextData(QString::fromStdString(req.secret));
        job = w;
        break;
    }
    case Kind::Remove:
        job = new QKeychain::DeletePasswordJob(service);
        break;
    }
    job->setKey(QString::fromStdString(req.key));
    job->setAutoDelete(false);
    job->setInsecureFallback(false); // it would write the password in clear
    return job;
}

// A started job is never deleted before it has finished (the backend would
// call into freed memory): left alone, it deletes itself when it ends.
void abandon(QKeychain::Job* job) {
    ++pendingJobs;
    QObject::connect(job, &QKeychain::Job::finished, job, [job] {
        --pendingJobs;
        job->deleteLater(); // it is still inside its own finished signal
    });
}

} // namespace

class SecretStore::Impl {
public:
    Impl(std::string service, std::chrono::milliseconds wait)
        : wait_(wait), service_(QString::fromStdString(service)) {
        timer_.setSingleShot(true);
        QObject::connect(&timer_, &QTimer::timeout, &anchor_, [this] { TimedOut(); });
    }

    ~Impl() {
        // Posted answers die with anchor_; the running job finishes alone.
        if (running_ != nullptr) {
            QObject::disconnect(running_, nullptr, &anchor_, nullptr);
            abandon(running_);
        }
    }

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
        QObject::connect(&anchor_, &QObject::destroyed, &loop, &QEventLoop::quit);
        Submit(std::move(req));
        if (!shared->done)
            loop.exec(QEventLoop::ExcludeUserInputEvents);
        if (!shared->done)
            return unreachable("the secret store was closed before it answered");
        return shared->result;
    }

    std::chrono::milliseconds wait_;
    QObject anchor_; // receiver of every connection and posted answer

private:
    void StartNext() {
        while (running_ == nullptr && !queue_.empty()) {
            current_ = std::move(queue_.front());
            queue_.pop_front();
            if (pendingJobs > 0) {
                Answer(std::move(current_),
                       unreachable("the secret store has not answered an earlier request"));
                continue;
            }
            running_ = makeJob(service_, current_);
            QObject::connect(running_, &QKeychain::Job::finished, &anchor_,
                             [this](QKeychain::Job* job) { Finished(job); });
            running_->start(); // queued: finishes from the event loop at the earliest
            timer_.start(wait_);
        }
    }

    void Finished(QKeychain::Job* job) {
        timer_.stop();
        SecretResult result = resultOf(job, current_.kind);
        job->deleteLater(); // it may still be inside its own finished signal
        running_ = nullptr;
        Answer(std::move(current_), std::move(result));
        StartNext();
    }

    void TimedOut() {
        QObject::disconnect(running_, nullptr, &anchor_, nullptr);
        abandon(running_);
        running_ = nullptr;
        const auto ms = wait_.count();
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
                if (req.hasContext && req.context.isNull())
                    return;
                req.done(result);
            },
            Qt::QueuedConnection);
    }

    QString service_;
    QTimer timer_;
    std::deque<Request> queue_;
    Request current_;
    QKeychain::Job* running_ = nullptr;
};

namespace {

Request request(Kind kind, const std::string& key, const std::string& secret, QObject* context,
                SecretCallback done) {
    Request r;
    r.kind = kind;
    r.key = key;
    r.secret = secret;
    r.hasContext = context != nullptr;
    r.context = context;
    r.done = std::move(done);
    return r;
}

} // namespace

SecretStore::SecretStore(std::string service, std::chrono::milliseconds wait)
    : d_(std::make_unique<Impl>(std::move(service), wait)) {}

SecretStore::~SecretStore() = default;
SecretStore::SecretStore(SecretStore&&) noexcept = default;
SecretStore& SecretStore::operator=(SecretStore&&) noexcept = default;

void SecretStore::ReadAsync(const std::string& key, QObject* context, SecretCallback done) {
    d_->Submit(request(Kind::Read, key, {}, context, std::move(done)));
}

void SecretStore::WriteAsync(const std::string& key, const std::string& secret, QObject* context,
                             SecretCallback done) {
    d_->Submit(request(Kind::Write, key, secret, context, std::move(done)));
}

void SecretStore::RemoveAsync(const std::string& key, QObject* context, SecretCallback done) {
    d_->Submit(request(Kind::Remove, key, {}, context, std::move(done)));
}

SecretResult SecretStore::Read(const std::string& key) const {
    return d_->Await(request(Kind::Read, key, {}, nullptr, {}));
}

SecretResult SecretStore::Write(const std::string& key, const std::string& secret) const {
    return d_->Await(request(Kind::Write, key, secret, nullptr, {}));
}

SecretResult SecretStore::Remove(const std::string& key) const {
    return d_->Await(request(Kind::Remove, key, {}, nullptr, {}));
}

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
