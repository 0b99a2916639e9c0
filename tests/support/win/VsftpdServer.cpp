// vsftpd under Wine: its fixture hands a folder to the Linux "ftp" account
// (chown) before the server starts, which a Windows test cannot do; its
// tests skip here and run in the Linux rounds.
#include "tests/support/VsftpdServer.h"

#include <stdexcept>

namespace testsupport {

std::string VsftpdServer::Unavailable() {
    return "vsftpd needs a folder handed to a Linux account; its tests run in the Linux rounds";
}

VsftpdServer::VsftpdServer(const std::string&, const std::string&, bool) {
    throw std::runtime_error(Unavailable());
}

VsftpdServer::~VsftpdServer() = default;

std::string VsftpdServer::log() const {
    return ReadLog(logPath_);
}

int VsftpdServer::count(const std::string& text) const {
    return CountLogLines(logPath_, text);
}

bool VsftpdServer::waitFor(const std::string& text, int n, int timeoutMs) const {
    return WaitForLogLines(logPath_, text, n, timeoutMs);
}

} // namespace testsupport
