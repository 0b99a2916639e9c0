#pragma once
// Passwords in the desktop's secret store (the Secret Service, through
// libsecret), filed as network passwords are: by what they open (protocol,
// server, port, user), with a label for the store's own tools. Never falls
// back to a file in clear.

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
    // The store's own text (D-Bus or libsecret), for the log pane only.
    std::string detail;
};

// What a password opens: the Secret Service's attributes of a network
// password, shared with other programs that file logins the same way.
// A password is only ever given for the very protocol, server, port and user
// it was stored for.
struct TSecretKey {
    std::string Protocol; // "ftp", "ftpes", "ftps", "sftp"
    std::string Server;   // the host, lower case (a v6 address without brackets)
    int Port = 0;
    std::string User;
    std::string Label; // shown by the store's tools; not part of the key

    bool operator==(const TSecretKey& other) const {
        return Protocol == other.Protocol && Server == other.Server && Port == other.Port &&
               User == other.User;
    }
};

using SecretCallback = std::function<void(const SecretResult&)>;

class SecretStore {
public:
    // wait bounds each job (time for the user to answer an unlock prompt).
    // service names the entries an earlier version filed under it.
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
    // (a store that holds one request would only hold the next too).
    // Without a Qt application, done runs inside the call with Unreachable.
    void ReadAsync(const TSecretKey& key, QObject* context, SecretCallback done);
    void WriteAsync(const TSecretKey& key, const std::string& secret, QObject* context,
                    SecretCallback done);
    // Removing an absent entry is not an error: Ok or NotFound, as the store tells.
    void RemoveAsync(const TSecretKey& key, QObject* context, SecretCallback done);

    // The entries an earlier version stored under the service and a
    // configuration's name alone: they do not say which server they open, so
    // they are never given for a login. Reading one tells whether it is
    // there (and what it holds, to compare); removing one retires it.
    void ReadEarlierAsync(const std::string& name, QObject* context, SecretCallback done);
    void RemoveEarlierAsync(const std::string& name, QObject* context, SecretCallback done);

    // Thread of the store. The same jobs, each waited for in a nested event
    // loop that holds back user input: the window does not answer meanwhile.
    SecretResult Read(const TSecretKey& key) const;
    SecretResult Write(const TSecretKey& key, const std::string& secret) const;
    SecretResult Remove(const TSecretKey& key) const;
    SecretResult ReadEarlier(const std::string& name) const;
    SecretResult RemoveEarlier(const std::string& name) const;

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
