// Under Wine: the fixture runs sshd and ssh-agent on Unix sockets and
// accounts; its tests skip here and run in the Linux rounds.
#include "tests/support/SshSftpServer.h"

#include <stdexcept>

namespace testsupport {

std::string SshSftpServer::Unavailable(Kind kind) {
    return std::string(Name(kind)) + " runs with the Linux side's accounts and agent; its tests "
                                     "run in the Linux rounds";
}

SshSftpServer::SshSftpServer(Kind kind, bool) : kind_(kind) {
    throw std::runtime_error(Unavailable(kind));
}

SshSftpServer::~SshSftpServer() = default;

std::string SshSftpServer::remote(const std::string& rel) const {
    return "/" + rel;
}

std::string SshSftpServer::log() const {
    return {};
}

} // namespace testsupport
