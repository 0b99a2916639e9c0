/*
 * Sets up the SSH side of a curl handle, decides whether a server's host key is accepted, and
 * turns SFTP failures into FTP-style codes and text. configure() registers onHostKey(), which curl
 * calls while connecting; it records the key and the verdict in the connection's trust data and
 * sets hostKeyRefused on refusal. explain() reads both afterwards, so newOperation() has to clear
 * the flag first. For a store, explain() goes on to storeRefused(), which works from curl's error
 * text and then its result code.
 */
#include "ftp/FtpSftp.h"

#include <algorithm>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <sstream>

#include <openssl/evp.h>

#include "ftp/FtpSystem.h"
#include "platform/FileIo.h"

namespace ftp::detail {

namespace {

// EVP_EncodeBlock writes four characters per started group of three bytes plus a terminating NUL,
// hence the extra byte. A 32-byte digest needs 4 * 11 + 1 = 45; the resize to n = 44 drops the
// NUL, and without padding 43 characters remain.
std::string base64(const unsigned char* data, size_t len, bool pad) {
    std::string out(4 * ((len + 2) / 3) + 1, '\0');
    int n =
        EVP_EncodeBlock(reinterpret_cast<unsigned char*>(out.data()), data, static_cast<int>(len));
    out.resize(static_cast<size_t>(std::max(0, n)));
    while (!pad && !out.empty() && out.back() == '=')
        out.pop_back();
    return out;
}

bool unbase64(const std::string& text, std::string& out) {
    // Three bytes come out for four characters; the spare three keep the buffer non-empty even for
    // empty text.
    out.assign(3 * (text.size() / 4) + 3, '\0');
    int n = EVP_DecodeBlock(reinterpret_cast<unsigned char*>(out.data()),
                            reinterpret_cast<const unsigned char*>(text.data()),
                            static_cast<int>(text.size()));
    // Negative for characters outside the alphabet or a length that is not a multiple of four, so
    // unpadded text is rejected here.
    if (n < 0)
        return false;
    // EVP_DecodeBlock counts the padding as data.
    size_t len = static_cast<size_t>(n);
    // "QUI=" decodes to n = 3 with one padding character, so len becomes 2 and "AB" is left.
    for (size_t i = text.size(); i > 0 && text[i - 1] == '=' && len > 0; --i)
        --len;
    out.resize(len);
    return true;
}

// "SHA256:" and the unpadded base64 of the digest of the key blob, as
// ssh-keygen -l prints it.
std::string hostKeyFingerprint(const std::string& blob) {
    unsigned char md[EVP_MAX_MD_SIZE];
    unsigned len = 0;
    EVP_Digest(blob.data(), blob.size(), md, &len, EVP_sha256(), nullptr);
    return "SHA256:" + base64(md, len, false);
}

// The key type is the first string of the blob ("ssh-ed25519").
std::string hostKeyType(const std::string& blob) {
    if (blob.size() < 4)
        return "unknown";
    // The blob opens with a big-endian length: bytes 0, 0, 0, 11 announce the 11 characters of
    // "ssh-ed25519". The casts matter because a plain char may be signed, and a byte of 0x80 or
    // more would then spread its sign over the other bytes.
    uint32_t n = (static_cast<unsigned char>(blob[0]) << 24) |
                 (static_cast<unsigned char>(blob[1]) << 16) |
                 (static_cast<unsigned char>(blob[2]) << 8) | static_cast<unsigned char>(blob[3]);
    // The cap of 64 keeps 4 + n from wrapping and a malformed blob from putting a huge type name
    // into the messages.
    if (n == 0 || n > 64 || blob.size() < 4 + n)
        return "unknown";
    return blob.substr(4, n);
}

// True when a "@revoked" line of the known_hosts file holds this very key,
// for whatever host: such a key is never to be accepted.
bool revokedIn(const std::string& file, const std::string& blob) {
    std::string text;
    platform::TReadOptions bounded;
    bounded.MaxBytes = 64u << 20;
    if (platform::ReadWholeFile(file, text, bounded) != 0)
        return false;
    std::istringstream in(text);
    for (std::string line; std::getline(in, line);) {
        std::istringstream fields(line);
        std::string marker, hosts, type, key;
        // The hosts and type fields are read only to reach the key. Blank lines and entries with
        // fewer than four fields fail the extraction and are skipped.
        if (!(fields >> marker >> hosts >> type >> key) || marker != "@revoked")
            continue;
        std::string revoked;
        // The decoded bytes are compared, not the text, since blob is the raw key.
        if (unbase64(key, revoked) && revoked == blob)
            return true;
    }
    return false;
}

// One row per known status. storeRefused() falls back to "status N" and 451 for a number without a
// row.
struct SftpStatus {
    unsigned long code;
    const char* name;
    int ftpCode; // the FTP reply that means the same to a caller
};
// SFTP status codes (draft-ietf-secsh-filexfer) that an upload meets.
constexpr SftpStatus SftpStatuses[] = {
    {2, "no such file", 550},
    {3, "permission denied", 553},
    {4, "failure", 451},
    {5, "bad message", 451},
    {8, "operation unsupported", 502},
    {10, "no such path", 550},
    {11, "file already exists", 553},
    {12, "write protected", 553},
    {14, "no space on file system", 452},
    {15, "quota exceeded", 452},
};

} // namespace

void Sftp::configure(CURL* easy) {
    const TFtpClient& q = c.q;
    // Without a password only the ssh-agent is tried; with one, the agent is not. onHostKey() and
    // explain() word their messages by the same test.
    curl_easy_setopt(easy, CURLOPT_SSH_AUTH_TYPES,
                     q.PassWord.empty()
                         ? static_cast<long>(CURLSSH_AUTH_AGENT)
                         : static_cast<long>(CURLSSH_AUTH_PASSWORD | CURLSSH_AUTH_KEYBOARD));
    // Both spellings are kept: revokedIn() and the messages use knownHosts, while curl gets the
    // converted name.
    knownHosts = q.KnownHostsFile.empty() ? sys::KnownHostsFile() : q.KnownHostsFile;
    knownHostsOpenName = sys::NarrowOpenName(knownHosts);
    curl_easy_setopt(easy, CURLOPT_SSH_KNOWNHOSTS, knownHostsOpenName.c_str());
    curl_easy_setopt(easy, CURLOPT_SSH_KEYFUNCTION, &Sftp::onHostKey);
    curl_easy_setopt(easy, CURLOPT_SSH_KEYDATA, this);
}

bool Sftp::explain(CURLcode result) {
    const std::string& where = c.at.where;
    const TPeerTrust& trust = c.trust;
    // Tested before curl's result, because the flag and trust.Kind tell which refusal it was.
    if (hostKeyRefused) {
        if (trust.Kind == TPeerTrust::tkHostKeyChanged)
            c.fail("Host key of " + where + " has changed (" + trust.HostKeyFingerprint +
                       ", stored " + trust.StoredFingerprint + "): refused, nothing was sent",
                   0, TFailure::fNotTrusted);
        else if (trust.Kind == TPeerTrust::tkHostKeyRevoked)
            c.fail("Host key of " + where + " is revoked in known_hosts (" + trust.HostKeyType +
                       " " + trust.HostKeyFingerprint + "): refused, nothing was sent",
                   0, TFailure::fNotTrusted);
        else
            c.fail("Host key of " + where + " is not known (" + trust.HostKeyType + " " +
                       trust.HostKeyFingerprint + "): refused, nothing was sent",
                   0, TFailure::fNotTrusted);
        return true;
    }
    if (c.at.scheme != Scheme::Sftp)
        return false;
    if (result == CURLE_LOGIN_DENIED) {
        c.display("< authentication failed");
        c.fail("530 Login to " + where + " refused for user " + c.q.UserName +
                   (c.q.PassWord.empty() ? " (no ssh-agent key was accepted)" : ""),
               530, TFailure::fLoginRefused);
        return true;
    }
    // storeRefused sets the text and code when it recognises the refusal.
    return c.op == Op::Put && !c.reconnectRefused && !c.controlLost && storeRefused(result);
}

// An SFTP refusal of a store: curl words it "Upload failed: <text>
// (<status>/<libssh2 code>)".
bool Sftp::storeRefused(CURLcode result) {
    unsigned long status = 0;
    // The last parenthesis is taken, as the text before it may hold others. "(3/-31)" gives status
    // 3; a number not followed by a slash counts as none.
    if (const char* open = strrchr(c.errbuf, '(')) {
        char* end = nullptr;
        status = strtoul(open + 1, &end, 10);
        if (end == open + 1 || *end != '/')
            status = 0;
    }
    // No status in the text: curl's result code stands in for the three cases it can name.
    // Otherwise false lets Session::explain() try its other causes.
    if (status == 0) {
        if (result == CURLE_REMOTE_FILE_NOT_FOUND)
            status = 2;
        else if (result == CURLE_REMOTE_ACCESS_DENIED)
            status = 3;
        else if (result == CURLE_REMOTE_DISK_FULL)
            status = 14;
        else
            return false;
    }
    const SftpStatus* known = nullptr;
    for (const auto& st : SftpStatuses)
        if (st.code == status)
            known = &st;
    std::string name = known ? known->name : "status " + std::to_string(status);
    int code = known ? known->ftpCode : 451;
    c.display("< SFTP status: " + name + " (" + std::to_string(status) + ")");
    const std::string& file = c.q.HostFileName;
    std::string text = std::to_string(code) + " ";
    if (status == 2 || status == 10)
        text += "No such file or folder: " + file +
                " (is its remote folder missing?)";
    else if (status == 3)
        text += "Permission denied: " + file;
    else
        text += "SFTP " + name + ": " + file;
    c.fail(text + " [SFTP status " + std::to_string(status) + "]", code);
    return true;
}

int Sftp::onHostKey(CURL*, const curl_khkey* known, const curl_khkey* found, curl_khmatch match,
                    void* self) {
    auto* s = static_cast<Sftp*>(self);
    Connection& c = s->c;
    c.touch();
    std::string blob(found->key, found->len);
    TPeerTrust& t = c.trust;
    t.Where = c.at.where;
    t.HostKeyType = hostKeyType(blob);
    t.HostKeyFingerprint = hostKeyFingerprint(blob);
    std::string stored;
    // The stored key arrives as base64, NUL-terminated when len is 0, and is decoded so that both
    // fingerprints are made from raw blobs. If decoding fails, stored stays empty.
    if (match == CURLKHMATCH_MISMATCH && known) {
        std::string knownBlob;
        if (unbase64(known->len ? std::string(known->key, known->len) : std::string(known->key),
                     knownBlob))
            stored = hostKeyFingerprint(knownBlob);
    }
    const std::string& pin = c.q.TrustedHostKey;
    std::string keyLine = "< host key " + t.HostKeyFingerprint + " (" + t.HostKeyType + ")";
    // A revoked key stays refused whatever else vouches for it.
    if (revokedIn(s->knownHosts, blob)) {
        s->hostKeyRefused = true;
        t.Kind = TPeerTrust::tkHostKeyRevoked;
        c.display(keyLine + " is marked @revoked in " + s->knownHosts);
        return CURLKHSTAT_REJECT;
    }
    const char* by = nullptr;
    // The pin must equal the whole fingerprint, "SHA256:" prefix included and no padding. It is
    // tested first, so a matching pin also accepts a key that known_hosts lacks or contradicts.
    if (!pin.empty() && pin == t.HostKeyFingerprint)
        by = "TrustedHostKey";
    else if (match == CURLKHMATCH_OK)
        by = "known_hosts";
    if (by) {
        c.display(keyLine + " trusted by " + by);
        c.display("> USER " + c.q.UserName +
                  (c.q.PassWord.empty() ? " (ssh-agent)" : " (password)"));
        // FINE accepts the key for this connection without adding it to known_hosts.
        return CURLKHSTAT_FINE;
    }
    s->hostKeyRefused = true;
    // With a pin set, a key nothing vouched for counts as changed even if known_hosts has no entry
    // for the host; the pin is then reported as the stored fingerprint.
    if (!pin.empty() || match == CURLKHMATCH_MISMATCH) {
        t.Kind = TPeerTrust::tkHostKeyChanged;
        t.StoredFingerprint = !pin.empty() ? pin : stored;
        c.display(keyLine + " differs from the stored key " + t.StoredFingerprint);
    } else {
        t.Kind = TPeerTrust::tkHostKeyUnknown;
        c.display(keyLine + " is not known");
    }
    return CURLKHSTAT_REJECT;
}

} // namespace ftp::detail
