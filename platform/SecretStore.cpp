#include "platform/SecretStore.h"

#include <qt6keychain/keychain.h>

#include <QCoreApplication>
#include <QEventLoop>
#include <QTimer>

#include <functional>
#include <memory>

namespace platform {

namespace {

int pendingJobs = 0; // UI thread only

// Runs one job to its end or to the wait's end. A job still running then is
// never deleted (it would crash when it finishes later): it deletes itself
// once it has finished.
SecretResult run(QKeychain::Job* job, std::chrono::milliseconds wait,
                 const std::function<void(QKeychain::Job*, SecretResult&)>& onSuccess) {
    SecretResult result;
    if (QCoreApplication::instance() == nullptr) {
        delete job;
        result.reason = "the secret store needs a running application";
        return result;
    }
    if (pendingJobs > 0) {
        delete job;
        result.reason = "the secret store has not answered an earlier request";
        return result;
    }
    job->setAutoDelete(false);
    job->setInsecureFallback(false); // it would write the password in clear

    bool finished = false;
    QEventLoop loop;
    QTimer timer;
    timer.setSingleShot(true);
    QObject::connect(job, &QKeychain::Job::finished, &loop, [&] {
        finished = true;
        loop.quit();
    });
    QObject::connect(&timer, &QTimer::timeout, &loop, &QEventLoop::quit);
    job->start(); // queued: finishes from the event loop at the earliest
    timer.start(wait);
    if (!finished)
        loop.exec(QEventLoop::ExcludeUserInputEvents);

    if (!finished) {
        ++pendingJobs;
        QObject::connect(job, &QKeychain::Job::finished, job, [job] {
            --pendingJobs;
            job->deleteLater();
        });
        const auto ms = wait.count();
        result.reason =
            "the secret store did not answer within " +
            (ms % 1000 == 0 ? std::to_string(ms / 1000) + " s" : std::to_string(ms) + " ms");
        return result;
    }

    switch (job->error()) {
    case QKeychain::NoError:
        result.status = SecretResult::Ok;
        onSuccess(job, result);
        break;
    case QKeychain::EntryNotFound:
        result.status = SecretResult::NotFound;
        break;
    default:
        result.status = SecretResult::Unreachable;
        result.reason = job->errorString().toStdString();
        if (result.reason.empty())
            result.reason = "the secret store refused the request";
        break;
    }
    job->deleteLater(); // it may still be inside its own finished signal
    return result;
}

} // namespace

SecretStore::SecretStore(std::string service, std::chrono::milliseconds wait)
    : service_(std::move(service)), wait_(wait) {}

SecretResult SecretStore::Read(const std::string& key) const {
    auto* job = new QKeychain::ReadPasswordJob(QString::fromStdString(service_));
    job->setKey(QString::fromStdString(key));
    return run(job, wait_, [](QKeychain::Job* j, SecretResult& r) {
        r.secret = static_cast<QKeychain::ReadPasswordJob*>(j)->textData().toStdString();
    });
}

SecretResult SecretStore::Write(const std::string& key, const std::string& secret) const {
    auto* job = new QKeychain::WritePasswordJob(QString::fromStdString(service_));
    job->setKey(QString::fromStdString(key));
    job->setTextData(QString::fromStdString(secret));
    return run(job, wait_, [](QKeychain::Job*, SecretResult&) {});
}

SecretResult SecretStore::Remove(const std::string& key) const {
    auto* job = new QKeychain::DeletePasswordJob(QString::fromStdString(service_));
    job->setKey(QString::fromStdString(key));
    return run(job, wait_, [](QKeychain::Job*, SecretResult&) {});
}

int SecretStore::PendingJobs() {
    return pendingJobs;
}

} // namespace platform
