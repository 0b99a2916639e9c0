// ProFTPD and Pure-FTPd under Wine: their fixture hands the root to the
// Linux "ftp" account (chown) before the server starts, which a Windows test
// cannot do; their tests skip here and run in the Linux rounds.
#include "tests/support/PackagedFtpServer.h"

#include <stdexcept>

namespace testsupport {

std::string PackagedFtpServer::Unavailable(Kind kind) {
    return std::string(Name(kind)) +
           " needs a folder handed to a Linux account; its tests run in the Linux rounds";
}

PackagedFtpServer::PackagedFtpServer(Kind kind, const std::string&, const std::string&, ProFtpdRules)
    : kind_(kind) {
    throw std::runtime_error(Unavailable(kind));
}

PackagedFtpServer::~PackagedFtpServer() = default;

std::string PackagedFtpServer::mkdir(const std::string& rel) const {
    return root_ / rel;
}

std::string PackagedFtpServer::log() const {
    return {};
}

} // namespace testsupport
