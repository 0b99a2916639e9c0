#pragma once
// Passwords in the desktop's secret store (Secret Service through QtKeychain),
// service "wendlemoor", one entry per configuration name. Never falls back to
// a file in clear.

#include <chrono>
#include <string>

namespace platform {

struct SecretResult {
    enum Status { Ok, NotFound, Unreachable };
    Status status = Unreachable;
    std::string secret; // the password, for a successful read
    std::string reason; // why the store could not be used, for Unreachable
};

class SecretStore {
public:
    // wait bounds each job (time for the user to answer an unlock prompt).
    explicit SecretStore(std::string service = "wendlemoor",
                         std::chrono::milliseconds wait = std::chrono::minutes(2));

    // UI thread (or a thread with a Qt event loop able to run). Each call runs
    // the job's own event loop until it finishes or the wait runs out; user
    // input to windows waits meanwhile. A job that has not finished in time is
    // left to finish on its own, and until it has, every call answers
    // Unreachable at once (the store handles one job at a time, so a new job
    // would only queue behind the silent one).
    SecretResult Read(const std::string& key) const;
    SecretResult Write(const std::string& key, const std::string& secret) const;
    // Removing an absent entry is not an error: Ok or NotFound, as the store tells.
    SecretResult Remove(const std::string& key) const;

    void SetWait(std::chrono::milliseconds wait) { wait_ = wait; }
    std::chrono::milliseconds Wait() const { return wait_; }

    // UI thread. Jobs that ran out of time and have not finished yet.
    static int PendingJobs();

private:
    std::string service_;
    std::chrono::milliseconds wait_;
};

} // namespace platform
