/*
 * Ties the client's certificate rules into OpenSSL. prepare() gives a context its root store, the
 * expected host and two callbacks, and leaves a plain pointer to the Tls object in it, so that
 * object must outlive the handshakes. During a handshake onVerify() records the server's
 * certificate and the first problem in the connection's trust; afterwards explainCertificate()
 * turns a recorded problem into the failure the user sees.
 */
#include "ftp/FtpTls.h"

#include <algorithm>
#include <cstring>

#include <openssl/evp.h>
#include <openssl/ssl.h>
#include <openssl/x509.h>
#include <openssl/x509v3.h>

#include "ftp/FtpSystem.h"
#include <strings.h>

namespace ftp::detail {

namespace {

// Bytes 0A and F3 become "0A:F3". A pinned fingerprint is compared with this text, ignoring case
// only, so it needs the colons too.
std::string hexFingerprint(const unsigned char* md, unsigned len) {
    static const char digits[] = "0123456789ABCDEF";
    std::string out;
    for (unsigned i = 0; i < len; ++i) {
        if (i)
            out += ':';
        out += digits[md[i] >> 4];
        out += digits[md[i] & 15];
    }
    return out;
}

std::string certFingerprint(X509* cert) {
    unsigned char md[EVP_MAX_MD_SIZE];
    unsigned len = 0;
    // Without a certificate or a digest the text is empty, and onVerify() never takes an empty
    // fingerprint for the pinned one.
    if (!cert || !X509_digest(cert, EVP_sha256(), md, &len))
        return {};
    return hexFingerprint(md, len);
}

std::string nameText(const X509_NAME* name) {
    BIO* bio = BIO_new(BIO_s_mem());
    if (!bio)
        return {};
    // Names come out as UTF-8 with letters beyond ASCII left as they are, not written as escapes.
    X509_NAME_print_ex(bio, name, 0,
                       (XN_FLAG_ONELINE & ~ASN1_STRFLGS_ESC_MSB) | ASN1_STRFLGS_UTF8_CONVERT);
    char* data = nullptr;
    long n = BIO_get_mem_data(bio, &data);
    // data points into the BIO's own memory, so the copy has to be made before BIO_free().
    std::string out(data, static_cast<size_t>(std::max(0L, n)));
    BIO_free(bio);
    return out;
}

std::string timeText(const ASN1_TIME* t) {
    struct tm tm {};
    // OpenSSL reads a null time as the current one, which would pass for a date of the
    // certificate; hence the check first.
    if (!t || !ASN1_TIME_to_tm(t, &tm))
        return {};
    char buf[40];
    strftime(buf, sizeof buf, "%Y-%m-%d %H:%M:%S UTC", &tm);
    return buf;
}

// What a user can do something about, in place of OpenSSL's wording.
std::string verifyProblem(int err) {
    switch (err) {
    case X509_V_ERR_CERT_HAS_EXPIRED:
        return "certificate expired";
    case X509_V_ERR_CERT_NOT_YET_VALID:
        return "certificate not yet valid";
    case X509_V_ERR_HOSTNAME_MISMATCH:
    case X509_V_ERR_IP_ADDRESS_MISMATCH:
        return "certificate for another host name";
    // A certificate that vouches for itself is not one of an unknown
    // authority: telling them apart tells the user what to check.
    case X509_V_ERR_DEPTH_ZERO_SELF_SIGNED_CERT:
        return "self-signed certificate";
    case X509_V_ERR_UNABLE_TO_GET_ISSUER_CERT:
    case X509_V_ERR_UNABLE_TO_GET_ISSUER_CERT_LOCALLY:
    case X509_V_ERR_SELF_SIGNED_CERT_IN_CHAIN:
    case X509_V_ERR_UNABLE_TO_VERIFY_LEAF_SIGNATURE:
        return "unknown certificate authority";
    case X509_V_ERR_CERT_REVOKED:
        return "certificate revoked";
    default:
        return X509_verify_cert_error_string(err);
    }
}

int sslCtxIndex() {
    // Registered once for the process, on first use, and shared by all contexts. It is negative if
    // OpenSSL could not give one, which prepare() checks.
    static int index = SSL_CTX_get_ex_new_index(0, nullptr, nullptr, nullptr, nullptr);
    return index;
}

} // namespace

Tls::~Tls() {
    if (caStore)
        X509_STORE_free(caStore);
}

void Tls::newOperation() {
    // With the fingerprint forgotten, the next certificate is recorded anew even if it is the same
    // as before.
    leafFingerprint.clear();
    verifyError = X509_V_OK;
}

// Trust.Problem is filled only by onVerify(). While it is empty no certificate was refused, and
// the caller has to explain the failure in another way.
bool Tls::explainCertificate() {
    TPeerTrust& trust = c.trust;
    if (!isTls(c.at.scheme) || trust.Problem.empty())
        return false;
    trust.Kind = TPeerTrust::tkCertificate;
    c.fail("Certificate of " + c.at.where + " refused: " + trust.Problem + " (" + trust.Subject +
               ", SHA-256 " + trust.Fingerprint + "); nothing was sent",
           0, TFailure::fNotTrusted);
    return true;
}

X509_STORE* Tls::certificateStore() {
    const std::string& file = c.q.CaFile;
    // Kept by file name: a changed CaFile loads a new store, while new content under the same name
    // is not noticed.
    if (caStore && caStoreFile == file)
        return caStore;
    if (caStore)
        X509_STORE_free(caStore);
    caStore = X509_STORE_new();
    caStoreFile = file;
    const bool loaded = file.empty() ? sys::LoadSystemRoots(caStore)
                                     : X509_STORE_load_file(caStore, file.c_str()) == 1;
    if (!loaded) {
        X509_STORE_free(caStore);
        // Nothing half loaded is kept, so the next call tries again.
        caStore = nullptr;
    }
    return caStore;
}

Tls* Tls::fromCtx(SSL_CTX* ctx) {
    return static_cast<Tls*>(SSL_CTX_get_ex_data(ctx, sslCtxIndex()));
}

// OpenSSL calls this during the chain's check, possibly several times in a handshake; ok is its
// own verdict at that step, and returning 0 ends the handshake.
int Tls::onVerify(int ok, X509_STORE_CTX* store) {
    auto* ssl =
        static_cast<SSL*>(X509_STORE_CTX_get_ex_data(store, SSL_get_ex_data_X509_STORE_CTX_idx()));
    Tls* t = ssl ? fromCtx(SSL_get_SSL_CTX(ssl)) : nullptr;
    if (!t)
        return ok;
    Connection& c = t->c;
    c.touch();
    // This is the server's own certificate, even when the step at hand concerns one of its
    // issuers.
    X509* leaf = X509_STORE_CTX_get0_cert(store);
    std::string fp = certFingerprint(leaf);
    // Each connection starts with an empty trust: fill it again for the same
    // certificate, or a retry's refusal names no server and no fingerprint.
    if (fp != t->leafFingerprint || c.trust.Fingerprint != fp) {
        t->leafFingerprint = fp;
        c.trust.Where = c.at.where;
        c.trust.Fingerprint = fp;
        c.trust.Subject = nameText(X509_get_subject_name(leaf));
        c.trust.Issuer = nameText(X509_get_issuer_name(leaf));
        c.trust.NotBefore = timeText(X509_get0_notBefore(leaf));
        c.trust.NotAfter = timeText(X509_get0_notAfter(leaf));
        // A problem belongs to the certificate it was found on and must not be carried over to
        // another.
        c.trust.Problem.clear();
        t->verifyError = X509_V_OK;
    }
    if (!fp.empty() && !c.q.TrustedCertificate.empty() &&
        strcasecmp(fp.c_str(), c.q.TrustedCertificate.c_str()) == 0) {
        // Pinned: the fingerprint is all that counts, whatever the chain says.
        X509_STORE_CTX_set_error(store, X509_V_OK);
        return 1;
    }
    // The first problem stays, so later steps cannot replace the cause the user is told.
    if (!ok && c.trust.Problem.empty()) {
        t->verifyError = X509_STORE_CTX_get_error(store);
        c.trust.Problem = verifyProblem(t->verifyError);
    }
    // Only a matching pin changes the verdict; one that does not match leaves the chain's result
    // as it is.
    return ok;
}

void Tls::onTlsInfo(const SSL* ssl, int where, int) {
    // OpenSSL reports many stages of a handshake here; only its end has the final version and
    // cipher.
    if (!(where & SSL_CB_HANDSHAKE_DONE))
        return;
    Tls* t = fromCtx(SSL_get_SSL_CTX(ssl));
    if (!t || t->tlsShown)
        return;
    // One line per control connection: later handshakes, such as those of data connections, stay
    // silent until newConnection().
    t->tlsShown = true;
    const std::string& pin = t->c.q.TrustedCertificate;
    std::string line = std::string("TLS connection: ") + SSL_get_version(ssl) + ", cipher " +
                       SSL_get_cipher_name(ssl);
    // Asked first, because a resumed session sends no certificate and leafFingerprint may then
    // date from an earlier handshake.
    if (SSL_session_reused(const_cast<SSL*>(ssl)))
        line += ", session resumed";
    else if (!pin.empty() && strcasecmp(t->leafFingerprint.c_str(), pin.c_str()) == 0)
        line += ", certificate trusted by TrustedCertificate";
    t->c.display(line);
}

bool Tls::prepare(SSL_CTX* ctx) {
    Tls* t = this;
    if (sslCtxIndex() < 0 || !SSL_CTX_set_ex_data(ctx, sslCtxIndex(), t))
        return false;
    X509_STORE* store = t->certificateStore();
    if (!store)
        return false;
    // The context takes a reference of its own, so certificateStore() may later free or replace
    // caStore without harming it.
    SSL_CTX_set1_cert_store(ctx, store);
    // OpenSSL checks the name during the chain's verification, so a pinned
    // certificate can be accepted on its fingerprint alone.
    const std::string& host = t->c.at.bareHost;
    X509_VERIFY_PARAM* param = SSL_CTX_get0_param(ctx);
    // A wildcard must fill the whole label: "*.example.com" can match, "f*.example.com" cannot.
    X509_VERIFY_PARAM_set_hostflags(param, X509_CHECK_FLAG_NO_PARTIAL_WILDCARDS);
    in6_addr a6;
    in_addr a4;
    bool ip =
        inet_pton(AF_INET, host.c_str(), &a4) == 1 || inet_pton(AF_INET6, host.c_str(), &a6) == 1;
    // An IP address is compared with the certificate's address entries and a name with its host
    // names, so the kind has to be known first.
    int set = ip ? X509_VERIFY_PARAM_set1_ip_asc(param, host.c_str())
                 : X509_VERIFY_PARAM_set1_host(param, host.c_str(), 0);
    // Without an expected name any certificate with a good chain would pass, so the context is
    // refused.
    if (set != 1)
        return false;
    // With SSL_VERIFY_PEER a refusal by onVerify() breaks off the handshake, before any FTP data
    // goes over that connection.
    SSL_CTX_set_verify(ctx, SSL_VERIFY_PEER, &Tls::onVerify);
    SSL_CTX_set_info_callback(ctx, &Tls::onTlsInfo);
    return true;
}

} // namespace ftp::detail
