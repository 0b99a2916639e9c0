// SshAgent.h on Linux: the clients open the agent's socket themselves.
#include "tests/support/SshAgent.h"

namespace testsupport {

std::string ReachAgent(const std::string& linuxSocket, std::shared_ptr<void>&) {
    return linuxSocket;
}

} // namespace testsupport
