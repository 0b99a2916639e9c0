#pragma once
// TLS for ftpes:// and ftps://: the certificate check that runs inside
// OpenSSL's handshake (the store, the host name, a pinned fingerprint), the
// "TLS connection:" line, and what a refused certificate says. The
// dialogue's own connections (FtpWire) make their contexts here. Private to ftp/.

#include "ftp/FtpConnection.h"

#include <openssl/types.h>

#include <string>

namespace ftp::detail {

class Tls {
public:
    explicit Tls(Connection& connection) : c(connection) {}
    ~Tls();
    Tls(const Tls&) = delete;
    Tls& operator=(const Tls&) = delete;

    // A new control connection shows its "TLS connection:" line again.
    void newConnection() { tlsShown = false; }
    // Each operation starts with no certificate seen.
    void newOperation();
    // A context of our own dialogue (FtpWire): every handshake made from it
    // is checked here. False when the certificate store cannot be read.
    bool prepare(SSL_CTX* ctx);
    // A certificate refused in this operation: the failure says so and
    // PeerTrust tells what it was. False when none was.
    bool explainCertificate();

private:
    // Pass thread, inside the handshake.
    static int onVerify(int ok, X509_STORE_CTX* store);
    static void onTlsInfo(const SSL* ssl, int where, int);
    static Tls* fromCtx(SSL_CTX* ctx);
    X509_STORE* certificateStore();

    Connection& c;
    // The certificates verified against, read once per client: read again
    // for every data connection, the system's bundle costs ~20 ms a store.
    X509_STORE* caStore = nullptr;
    std::string caStoreFile;     // what caStore was read from ("" the system's)
    std::string leafFingerprint; // last certificate seen, for the pin
    int verifyError = 0;         // X509_V_OK
    bool tlsShown = false;
};

} // namespace ftp::detail
