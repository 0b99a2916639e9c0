/*
 * Runs a helper script under the configured interpreter through Daemon and learns its port from
 * the first line it prints. Unavailable tests beforehand, with a bare import of the library,
 * whether that can work.
 */
#include "tests/support/PythonFtpServer.h"

#include <stdexcept>

namespace testsupport {

std::string PythonFtpServer::Unavailable(Kind kind) {
    int status = 0;
    const std::string module = kind == Twisted ? "twisted.protocols.ftp" : "aioftp";
    RunCommand({WENDLEMOOR_PYTHON, "-c", "import " + module}, &status);
    if (status != 0)
        return std::string(Name(kind)) + " is not installed (scripts/install-deps: " +
               (kind == Twisted ? "python3-twisted" : "python3-aioftp") + ")";
    return {};
}

PythonFtpServer::PythonFtpServer(Kind kind) {
    std::vector<std::string> args = {WENDLEMOOR_PYTHON,
                                     std::string(WENDLEMOOR_TEST_SUPPORT_DIR) + "/pyftpservers.py",
                                     Name(kind),
                                     "--root",
                                     root_.path(),
                                     "--user",
                                     user(),
                                     "--password",
                                     password()};
    try {
        process_ = std::make_unique<Daemon>(std::move(args), true);
        // stoi throws when the first line is not a number. The catch turns that, like a failed
        // launch, into port 0, so the check below reports both with one error.
        port_ = std::stoi(process_->firstLine());
    } catch (...) {
        port_ = 0;
    }
    if (port_ <= 0) {
        process_.reset();
        throw std::runtime_error(std::string(Name(kind)) + "'s FTP server did not start");
    }
}

PythonFtpServer::~PythonFtpServer() = default;

} // namespace testsupport
