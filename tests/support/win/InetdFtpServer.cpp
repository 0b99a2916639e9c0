// Under Wine: the fixture hands a folder to the Linux "ftp" account and
// starts the server as root; its tests skip here and run in the Linux rounds.
#include "tests/support/InetdFtpServer.h"

#include <stdexcept>

namespace testsupport {

std::string InetdFtpServer::Unavailable(Kind kind) {
    return std::string(Name(kind)) + " needs a folder handed to a Linux account; its tests run "
                                     "in the Linux rounds";
}

InetdFtpServer::InetdFtpServer(Kind kind) {
    throw std::runtime_error(Unavailable(kind));
}

InetdFtpServer::~InetdFtpServer() = default;

} // namespace testsupport
