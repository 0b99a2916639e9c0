/*
 * Runs queued jobs one at a time on a worker thread, which alone uses the configuration file
 * object. Write() puts a job in the queue; Run() takes it out, runs it with the mutex released and
 * posts the result to the context's event loop. One condition variable serves both directions: it
 * wakes the worker for new work or a stop, and the destructor when Pending falls.
 */
#include "window/GuiIniWriter.h"

#include <QMetaObject>

#include <condition_variable>
#include <cstdio>
#include <deque>
#include <exception>
#include <mutex>
#include <thread>
#include <utility>

namespace Gui {

// What the writer and its thread share; the thread keeps it alive when it
// has to be left behind at close.
struct TIniWriter::TShared {
    explicit TShared(std::string path) : Ini(std::move(path)) {}

    platform::TIniFile Ini; // the writer's thread only
    std::mutex Mutex;
    std::condition_variable Changed;
    std::deque<std::pair<TJob, TDone>> Queue;
    std::size_t Pending = 0; // queued or running
    bool Stop = false;
    QObject* Context = nullptr; // null once results have nowhere to go
    std::thread Thread;

    void Run() {
        std::unique_lock lock(Mutex);
        for (;;) {
            Changed.wait(lock, [this] { return Stop || !Queue.empty(); });
            // Stop alone does not end the loop: with Stop set and two jobs queued, both still run
            // before the thread returns.
            if (Queue.empty())
                return;
            auto [job, done] = std::move(Queue.front());
            Queue.pop_front();
            // The job may wait long for the file's lock; holding the mutex meanwhile would block
            // Write() and Pending() on the UI thread.
            lock.unlock();
            TIniWriteResult result;
            try {
                result.Value = job(Ini);
                result.Ok = true;
            } catch (const std::exception& e) {
                result.Error = e.what();
            } catch (...) {
                result.Error = "The configuration file could not be written";
            }
            lock.lock();
            // Under the mutex: the context cannot go while the result is posted.
            if (Context && done)
                QMetaObject::invokeMethod(
                    Context, [done = std::move(done), result] { done(result); },
                    Qt::QueuedConnection);
            --Pending;
            Changed.notify_all();
        }
    }
};

TIniWriter::TIniWriter(std::string path, QObject* context, std::chrono::milliseconds closeWait)
    : shared_(std::make_shared<TShared>(std::move(path))), closeWait_(closeWait) {
    // Set before the thread starts, so this write needs no lock.
    shared_->Context = context;
    shared_->Thread = std::thread([s = shared_] { s->Run(); });
}

TIniWriter::~TIniWriter() {
    std::unique_lock lock(shared_->Mutex);
    shared_->Stop = true;
    shared_->Changed.notify_all();
    const bool drained =
        shared_->Changed.wait_for(lock, closeWait_, [this] { return shared_->Pending == 0; });
    // Cleared under the mutex, so a job that ends later finds no context and drops its result.
    shared_->Context = nullptr;
    const std::size_t left = shared_->Pending;
    lock.unlock();
    if (drained) {
        // With Stop set and nothing pending, Run() can only return, so this join does not wait for
        // a job.
        shared_->Thread.join();
        return;
    }
    std::fprintf(stderr,
                 "%s is locked by another process: %zu change(s) of the configuration not "
                 "written\n",
                 shared_->Ini.FileName().c_str(), left);
    shared_->Thread.detach();
}

void TIniWriter::Write(TJob job, TDone done) {
    {
        std::lock_guard lock(shared_->Mutex);
        shared_->Queue.emplace_back(std::move(job), std::move(done));
        ++shared_->Pending;
    }
    shared_->Changed.notify_all();
}

std::size_t TIniWriter::Pending() const {
    std::lock_guard lock(shared_->Mutex);
    return shared_->Pending;
}

} // namespace Gui
