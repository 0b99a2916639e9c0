#pragma once
// An ssh-agent of the test's own, holding one key, that this process's SSH
// clients use while the object lives: SSH_AUTH_SOCK points at it, and is
// put back after. The agent runs on the Linux side; under Wine the clients
// reach it by a named pipe, as Windows' own OpenSSH agent serves them.
//
//   const std::string pub = testsupport::MakeSshKey(dir.path(), "id");
//   testsupport::SshAgent agent(dir.path(), dir / "id");
//   client.PassWord = ""; // the agent's key logs in

#include "tests/support/Daemon.h"

#include <memory>
#include <string>

namespace testsupport {

class SshAgent {
public:
    // folder: where the agent's socket goes; keyFile: a private key. Both
    // as this process names them.
    SshAgent(const std::string& folder, const std::string& keyFile);
    ~SshAgent();
    SshAgent(const SshAgent&) = delete;
    SshAgent& operator=(const SshAgent&) = delete;

private:
    std::unique_ptr<Daemon> agent_;
    std::shared_ptr<void> reach_;
    std::string saved_;
    bool hadOne_ = false;
};

// What SSH_AUTH_SOCK is in this process for the agent on that Linux socket;
// what keeps the way there open goes into keep.
std::string ReachAgent(const std::string& linuxSocket, std::shared_ptr<void>& keep);

} // namespace testsupport
