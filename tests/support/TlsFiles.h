#pragma once
// Throw-away TLS certificates for one test, made at run time in a temporary
// folder (tests/support/mkcerts.py): a CA and server certificates signed by
// it, good, expired and for another name, plus a self-signed one and one
// signed by an intermediate authority.
//
//   testsupport::TlsFiles tls;
//   FtpServer server({.tls = "explicit", .tlsCert = tls.cert("good"), .tlsKey = tls.key("good")});
//   client.CaFile = tls.caFile();

#include "tests/support/TempDir.h"

#include <string>

namespace testsupport {

class TlsFiles {
public:
    TlsFiles(); // throws when the certificates cannot be made
    const std::string& caFile() const { return ca_; }
    // stem: "good", "expired", "wrongname", "selfsigned", or "chained" (signed
    // by "intermediate", a certificate of its own, which the CA signed).
    std::string cert(const std::string& stem) const { return dir_ / (stem + ".pem"); }
    std::string key(const std::string& stem) const { return dir_ / (stem + ".key"); }
    // The SHA-256 fingerprint as openssl x509 -noout -fingerprint -sha256 prints
    // it after the "=".
    std::string fingerprint(const std::string& stem) const;

private:
    TempDir dir_{"wendlemoor-tls"};
    std::string ca_;
};

} // namespace testsupport
