/*
 * Has mkcerts.py fill the temporary folder once, in the constructor; fingerprint() later runs
 * openssl on a certificate from that folder.
 */
#include "tests/support/TlsFiles.h"

#include "tests/support/Daemon.h"

#include <stdexcept>

namespace testsupport {

TlsFiles::TlsFiles() {
    int status = -1;
    RunCommand({WENDLEMOOR_PYTHON, std::string(WENDLEMOOR_TEST_SUPPORT_DIR) + "/mkcerts.py",
                "--out", dir_.path()},
               &status);
    if (status != 0)
        throw std::runtime_error("mkcerts.py failed (python3-cryptography missing?)");
    ca_ = dir_ / "ca.pem";
}

std::string TlsFiles::fingerprint(const std::string& stem) const {
    std::string out =
        RunCommand({"openssl", "x509", "-noout", "-fingerprint", "-sha256", "-in", cert(stem)});
    // Output such as "sha256 Fingerprint=AB:CD" and a newline gives "AB:CD". No exit status is
    // taken, so a missing "=" is the sign of failure.
    size_t eq = out.find('=');
    if (eq == std::string::npos)
        throw std::runtime_error("openssl printed no fingerprint for " + stem);
    out = out.substr(eq + 1);
    while (!out.empty() && (out.back() == '\n' || out.back() == '\r'))
        out.pop_back();
    return out;
}

} // namespace testsupport
