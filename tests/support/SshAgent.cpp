/*
 * Runs a private ssh-agent for as long as the object lives and routes this process's SSH clients
 * to it through SSH_AUTH_SOCK. The constructor starts the agent, loads the key and only then
 * changes the variable, so a failed start leaves the environment as it was. The destructor undoes
 * these steps in reverse.
 */
#include "tests/support/SshAgent.h"

#include "tests/support/LinuxSide.h"

#include <chrono>
#include <cstdlib>
#include <stdexcept>
#include <thread>

namespace testsupport {

namespace {

// Null removes the variable; on Windows an empty value does that too.
void setAuthSock(const std::string* value) {
#ifdef _WIN32
    _putenv_s("SSH_AUTH_SOCK", value ? value->c_str() : "");
#else
    if (value)
        setenv("SSH_AUTH_SOCK", value->c_str(), 1);
    else
        unsetenv("SSH_AUTH_SOCK");
#endif
}

} // namespace

SshAgent::SshAgent(const std::string& folder, const std::string& keyFile) {
    const std::string socket = LinuxPath(folder) + "/agent.sock";
    // ssh-agent does not watch its input: tethered, it ends with the test.
    agent_ = std::make_unique<Daemon>(
        std::vector<std::string>{WENDLEMOOR_PYTHON,
                                 std::string(WENDLEMOOR_TEST_SUPPORT_DIR) + "/tether.py", "--",
                                 "/usr/bin/ssh-agent", "-D", "-a", socket},
        false);
    // The agent listens a moment after it starts.
    for (int i = 0; i < 250 && !LinuxExists(socket); ++i)
        std::this_thread::sleep_for(std::chrono::milliseconds(20));
    // A socket that never appeared is not reported above; it shows up here, as ssh-add failing on
    // all 100 tries.
    int status = -1;
    for (int i = 0; i < 100 && status != 0; ++i) {
        if (i)
            std::this_thread::sleep_for(std::chrono::milliseconds(20));
        RunCommand({"/usr/bin/env", "SSH_AUTH_SOCK=" + socket, "/usr/bin/ssh-add", "-q",
                    LinuxPath(keyFile)},
                   &status);
    }
    if (status != 0)
        throw std::runtime_error("ssh-add failed");
    const std::string authSock = ReachAgent(socket, reach_);
    // Copied before setAuthSock, which may invalidate the pointer getenv returned.
    if (const char* before = std::getenv("SSH_AUTH_SOCK")) {
        hadOne_ = true;
        saved_ = before;
    }
    setAuthSock(&authSock);
}

SshAgent::~SshAgent() {
    setAuthSock(hadOne_ ? &saved_ : nullptr);
    reach_.reset();
    agent_.reset();
}

} // namespace testsupport
