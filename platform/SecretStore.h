#pragma once
// Passwords in the desktop's secret store (Secret Service through QtKeychain),
// service "wendlemoor", one entry per configuration name. Never falls back to
// a file in clear.

#include <chrono>
#include <functional>
#include <memory>
#include <string>

class QObject;

namespace platform {

struct SecretResult {
    enum Status { Ok, NotFound, Unreachable, Cancelled };
    Status status = Unreachable;
    std::string secret; // the password, for a successful read
    // For Unreachable and Cancelled: a sentence for the user ("cancelled" for
    // a dismissed prompt), fit for a message box.
    std::string reason;
    // The store's own text (D-Bus or QtKeychain), for the log pane only.
    std::string detail;
};

using SecretCallback = std::function<void(const SecretResult&)>;

class SecretStore {
public:
    // wait bounds each job (time for the user to answer an unlock prompt).
    explicit SecretStore(std::string service = "wendlemoor",
                         std::chrono::milliseconds wait = std::chrono::minutes(2));
    ~SecretStore();
    SecretStore(SecretStore&&) noexcept;
    SecretStore& operator=(SecretStore&&) noexcept;

    // Thread of the store, which needs a Qt event loop (the UI thread). Each
    // returns at once; done runs later from that thread's event loop, never
    // inside the call, and never once context (a QObject of that thread) or
    // the store is gone. Jobs run one at a time in the order asked. A job
    // still unanswered after the wait gets Unreachable and is left to finish
    // on its own; until it has, every later job answers Unreachable at once
    // (QtKeychain runs one job at a time, so it would only queue behind it).
    // Without a Qt application, done runs inside the call with Unreachable.
    void ReadAsync(const std::string& key, QObject* context, SecretCallback done);
    void WriteAsync(const std::string& key, const std::string& secret, QObject* context,
                    SecretCallback done);
    // Removing an absent entry is not an error: Ok or NotFound, as the store tells.
    void RemoveAsync(const std::string& key, QObject* context, SecretCallback done);

    // Thread of the store. The same jobs, each waited for in a nested event
    // loop that holds back user input: the window does not answer meanwhile.
    SecretResult Read(const std::string& key) const;
    SecretResult Write(const std::string& key, const std::string& secret) const;
    SecretResult Remove(const std::string& key) const;

    // Thread of the store; applies to jobs started afterwards.
    void SetWait(std::chrono::milliseconds wait);
    std::chrono::milliseconds Wait() const;

    // UI thread. Jobs that ran out of time (or whose store was destroyed) and
    // have not finished yet, over all stores.
    static int PendingJobs();

private:
    class Impl;
    std::unique_ptr<Impl> d_;
};

} // namespace platform
