#pragma once
// TFtpClient: a small FTP client. One control connection per Connect();
// blocking operations on the calling thread; Abort() from any other thread
// makes the blocked operation fail at once. Speaks plain FTP and FTP over
// TLS (explicit and implicit) on a dialogue of its own, and SFTP over
// libcurl, chosen by the scheme of HostName at each Connect().
//
// A connection that dies is never replaced behind the caller's back: the
// operation that meets it fails, and so does every later one until the next
// Connect(). So does everything after Abort() or a time-out.

#include "ftp/FtpListing.h"
#include "platform/CancelToken.h"

#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <vector>

namespace ftp {

enum TFtpShareMode {
    ftpShareCompat,
    ftpShareExclusive,
    ftpShareDenyWrite,
    ftpShareDenyRead,
    ftpShareDenyNone
};
enum TFtpOption { ftpAcceptLF = 1 };
enum TFtpConnectionType { ftpDirect, ftpProxy };

// Why the peer was not trusted, for a front end to show and ask about.
// Filled by every Connect() that meets a certificate or a host key.
struct TPeerTrust {
    enum TKind {
        tkNone,           // nothing refused (or no peer reached)
        tkCertificate,    // a TLS certificate failed verification
        tkHostKeyUnknown, // an SSH host key that nothing vouches for
        tkHostKeyChanged, // an SSH host key that differs from the stored one
        tkHostKeyRevoked  // an SSH host key marked @revoked in known_hosts
    };
    TKind Kind = tkNone;
    std::string Where; // "host:port"
    // The server's certificate (leaf): OpenSSL's one-line names, validity
    // in UTC ("2025-01-31 12:00:00 UTC") and the SHA-256 fingerprint as
    // TrustedCertificate takes it.
    std::string Subject, Issuer, NotBefore, NotAfter, Fingerprint;
    // "certificate expired", "certificate for another host name",
    // "self-signed certificate", "unknown certificate
    // authority", ... (empty for a host key).
    std::string Problem;
    // The host key: "ssh-ed25519", its "SHA256:..." fingerprint, and for a
    // changed key the fingerprint that was stored (known_hosts or the pin).
    std::string HostKeyType, HostKeyFingerprint, StoredFingerprint;
};

// What a user without a dialog can do about a refused peer: names the
// fingerprint and the configuration key that would trust it
// ("TrustedCertificate=AB:CD:..." / "TrustedHostKey=SHA256:..."). A changed
// host key gets a warning and no key to set. Empty for tkNone.
std::string PeerTrustAdvice(const TPeerTrust& trust);

// The server a host field names, as a login for it is filed: the scheme as
// the field gives it ("ftp" when none: "ftp", "ftpes", "ftps", "sftp"), the
// host in lower case (a v6 address without brackets), and the port (the
// scheme's own when none is given).
struct TServerName {
    std::string Scheme;
    std::string Host;
    int Port = 0;
};
// False for a field that names no server (empty, an unknown scheme, a name
// no host can have, a user or password before "@").
bool ServerOfHostField(const std::string& hostField, TServerName& server);

// The digest of the whole file behind fd (read with pread, the offset
// untouched) as RemoteHash() names and words it; "" when it cannot be read
// or the algorithm is not one of those.
std::string FileHash(int fd, const std::string& algorithm);


// What kind of failure the last operation met, so that a caller can say it in
// its own words and tell a cause that repeats from a new one.
enum class TFailure {
    fNone,         // the last operation worked
    fHostNotFound, // the host name does not resolve
    fRefused,      // nothing listens on that port (connection refused)
    fUnreachable,  // no route to the host, or the network is down
    fTimeout,      // no progress within Timeout
    fLoginRefused, // the server refused the user name or password (530)
    fTlsRefused,   // the server refused TLS, or the handshake failed
    fNotTrusted,   // the certificate or host key was refused (see PeerTrust())
    fLost,         // the connection broke
    fOther,        // anything else: ErrorMessage() says it
};

class TFtpClient;
// Raised on the thread that runs the operation.
using TDisplayEvent = std::function<void(TFtpClient* Sender, const std::string& Msg)>;

class TFtpClient {
public:
    TFtpClient();
    ~TFtpClient(); // aborts and closes whatever is open
    TFtpClient(const TFtpClient&) = delete;
    TFtpClient& operator=(const TFtpClient&) = delete;

    // Settings. Set them before Connect(), on the thread that will run the
    // operations (or before that thread starts).
    // "host", "host:port" or "[v6]:port", optionally led by a scheme:
    // "ftp://" (plain, as without one), "ftpes://" (AUTH TLS on the FTP
    // port; TLS on control and data, never clear), "ftps://" (implicit TLS,
    // port 990) or "sftp://" (port 22). Any other scheme is refused before
    // anything is sent.
    std::string HostName;
    std::string UserName; // empty: anonymous login (FTP); SFTP needs one
    // Never shown: the PASS line displays as asterisks. Empty with sftp://:
    // the keys of the user's ssh-agent.
    std::string PassWord;
    // Service name or number; used when HostName has no port. Left at "ftp",
    // ftps:// and sftp:// take their own default ports.
    std::string Port = "ftp";
    // TLS: certificates are checked against the system's CA store (or this
    // file of PEM certificates when set) and the host name.
    std::string CaFile;
    // A certificate trusted on its SHA-256 fingerprint alone ("AB:CD:...",
    // as openssl x509 -fingerprint -sha256 prints it); any other certificate
    // is checked as usual.
    std::string TrustedCertificate;
    // SSH: a host key trusted on its fingerprint ("SHA256:...", as
    // ssh-keygen -l prints it), besides keys in KnownHostsFile (empty: the
    // user's ~/.ssh/known_hosts). The file is read, never written.
    std::string TrustedHostKey;
    std::string KnownHostsFile;
    // Seconds without progress (a dialogue line, a byte taken by the peer)
    // before an operation fails with "426 Timeout"; a slow upload that moves
    // is never cut.
    int Timeout = 15;
    // While a connection is held (Hold()): a NOOP this often, within the
    // servers' idle limits (5 minutes for vsftpd and pyftpdlib), and the end
    // after this long without work.
    std::chrono::milliseconds KeepAliveEvery{60'000};
    std::chrono::milliseconds HoldFor{300'000};
    bool Binary = true;
    bool Passive = true;
    // Linux has no mandatory sharing modes and other programs ignore advisory
    // locks: every mode reads the file as it is, opened read-only.
    TFtpShareMode ShareMode = ftpShareExclusive;
    unsigned Options = ftpAcceptLF; // bare-LF replies are accepted whatever is set
    TFtpConnectionType ConnectionType = ftpDirect;
    std::string LocalFileName;
    // When 0 or more, Put() reads the file from this descriptor, which the
    // caller opened (and checked) and closes; LocalFileName then only names
    // it in messages. -1: Put() opens LocalFileName itself.
    int LocalFileDescriptor = -1;
    // Sent byte for byte after "STOR ": absolute ("/www/a.png", no directory
    // change) or relative to the login folder.
    std::string HostFileName;
    // Where Put() begins in the local file. 0 stores the whole file (STOR);
    // more sends the rest and appends it to what the server holds of
    // HostFileName (APPE; SFTP: written at that offset), which the caller
    // has checked holds exactly that many bytes of this file. Over SFTP the
    // bytes before the offset are read back afterwards: a server that lost
    // them fails the store with 504, and every later resume to it too.
    std::int64_t ResumeOffset = 0;
    // Put() also asks the server's size of HostFileName right after the
    // store, in the same exchange (SIZE; not over SFTP): StoredSize().
    bool AskSizeAfterStore = false;
    // The server takes no commands sent ahead (as an earlier pass found):
    // each command waits for the last one's reply from the start.
    bool OneCommandAtATime = false;

    TDisplayEvent OnDisplay;
    // During Put(): bytes of the file taken by the connection so far, and the
    // size being sent. On the thread that runs the operation, often: keep it cheap.
    std::function<void(std::int64_t sent, std::int64_t total)> OnProgress;
    // The running pass's cancel request. Connect() clears an earlier Abort()
    // but never a cancel: once it is set, every operation fails with
    // "Aborted" before anything is sent. Cancel it, then call Abort().
    platform::TCancelRef CancelToken;

    // Blocking operations; each returns true on success, false with
    // ErrorMessage() set on failure. Calling thread only (the pass thread).
    // Control connection and login. Refuses a line break or NUL in host,
    // user or password before anything is sent.
    bool Connect();
    // Transfer type from Binary (image when true). The command goes out once
    // per connection, right before the first store.
    bool TypeSet();
    // STOR HostFileName with the bytes of LocalFileName; a missing or
    // unreadable local file fails before anything is sent.
    bool Put();
    bool Quit(); // QUIT and its reply, then close
    // In place of Quit() between passes (FTP and FTP over TLS; SFTP quits):
    // the control connection stays open, and the next Connect() to the same
    // server with the same login and trust takes it over at once, without a
    // round trip. Meanwhile it is kept alive with NOOP every KeepAliveEvery,
    // shows nothing, and ends with QUIT after HoldFor without work. One that
    // the server closed (421, a reset, its idle limit) is replaced by that
    // Connect() with a new connection, as if none had been held.
    void Hold();
    // Thread-safe: a held connection ends now (QUIT on a thread of its own);
    // nothing waits for it here. The destructor waits, 2 s at most.
    void Release();

    // What an upload that keeps the server's copy whole is built from. Each
    // runs on the open connection and leaves it usable after a refusal, as
    // Put() does; paths are sent byte for byte, as HostFileName (absolute,
    // or relative to the login folder), and may hold no control character.
    // After Put(): the bytes of the file the server took in that store
    // (ResumeOffset included), so a caller can compare what arrived.
    std::int64_t BytesStored() const;
    // After a Put() with AskSizeAfterStore: the size the server said, -1
    // when it did not (no SIZE, a refusal, SFTP).
    std::int64_t StoredSize() const;
    // The size of the remote file: SIZE in binary mode (TYPE I first when
    // no store has set it on this connection). False when the server does
    // not say (550 for no such file). SFTP: the file's attributes, with the
    // file opened to read, never to write (some servers empty a file at
    // every write-open); a missing file is 550, the connection intact.
    bool Size(const std::string& path, std::int64_t& size);
    // What the server says of one file: its size and time (seconds, UTC; 0
    // when not said to the second). MLST where FEAT offers it, else SIZE and
    // MDTM sent together; SFTP: the listing of its folder (sizes only).
    // exists is false, and the call true, when the server has no such file.
    bool Stat(const std::string& path, TRemoteEntry& entry, bool& exists);
    // The same of many files, asked together in groups over FTP (a round
    // trip for a group); over SFTP one listing for each folder. False when
    // the connection failed; else each file's answer, Known false (and
    // Error, Code set) where the server's reply told nothing.
    struct TStat {
        bool Known = false;
        bool Exists = false;
        TRemoteEntry Entry;
        std::string Error;
        int Code = 0;
    };
    bool StatAll(const std::vector<std::string>& paths, std::vector<TStat>& out);
    // Renames from over to, replacing a file at to: RNFR + RNTO. SFTP:
    // rename; a server that will not rename over an existing file (SFTP
    // version 3 without an atomic rename) gets to removed first, and the
    // dialogue says once per connection that the replace is not atomic there.
    bool Rename(const std::string& from, const std::string& to);
    // A safe replace whose check and rename wait for the next stores, on
    // FTP and FTP over TLS (CanReplaceLater(); SFTP cannot: check and
    // Rename() then). Right after the Put() of from: SIZE from
    // goes out in the same write as the next store's commands, and once the
    // server has said it holds the BytesStored() of that Put(), RNFR and
    // RNTO go with the store after that; so neither costs a wait of its
    // own. Any other operation, Quit(), Hold() and FinishReplaces() send
    // what waits first. False, with nothing queued, when it cannot wait.
    bool CanReplaceLater() const;
    bool ReplaceLater(const std::string& from, const std::string& to);
    void FinishReplaces();
    struct TReplaceOutcome {
        std::string From, To;
        bool Ok = false;        // renamed over To
        std::int64_t Sent = 0;  // the bytes the store took
        std::int64_t Held = -1; // when SIZE said another size than Sent: that size
        std::string Error;      // else the failure, as ErrorMessage() and
        int Code = 0;           // LastResponseCode() would say it
    };
    // What became of a replace that waited, once decided (a connection lost
    // or aborted, or a new Connect(), decides it too); each taken once, in
    // the order decided. False while none is.
    bool TakeReplaceOutcome(TReplaceOutcome& outcome);
    // Removes a file: DELE (SFTP rm). Callers remove only files of their own.
    bool Delete(const std::string& path);
    // Makes one folder whose parent exists: MKD (SFTP mkdir).
    bool MakeFolder(const std::string& path);
    // What the server offers (FEAT), asked once per connection: its lines
    // without the reply's frame ("SIZE", "MLST size*;modify*;", "HASH SHA-256*;MD5").
    // Empty when the server has no FEAT. SFTP: none.
    bool Features(std::vector<std::string>& features);
    // The hash of a remote file by the best command the server offers:
    // HASH (SHA-256, SHA-1, MD5 or CRC32, chosen with OPTS HASH), else
    // XSHA256, XSHA1, XMD5, XCRC. algorithm is "SHA-256", "SHA-1", "MD5" or
    // "CRC32", hex the digest in lower case. False with algorithm empty and
    // no failure set when the server offers none.
    bool RemoteHash(const std::string& path, std::string& algorithm, std::string& hex);
    // The entries of a remote folder ("/www/" or "/www"), without "." and
    // "..": MLSD where FEAT offers MLST (sizes and UTC times to the
    // second), else LIST -a (sizes; the times of "ls -l" are too coarse to
    // use; a plain LIST where -a is refused). A folder whose path holds a
    // space is listed from inside it (CWD there and back). SFTP: the
    // folder's listing, which must exist (a failed listing ends curl's SSH
    // connection). Links are listed by what they name when the server says,
    // else left out; so are names no entry can have (ListingRefused()).
    // Fails on a listing of more than kMaxListingEntries.
    bool List(const std::string& folder, std::vector<TRemoteEntry>& entries);
    // After List(): how many listed names were left out as no entry's name
    // ("../x", a control character).
    std::size_t ListingRefused() const;
    // The times of remote files to the second (MDTM where FEAT offers it),
    // asked together; times[i] is -1 where the server gave none. False with
    // no failure set where MDTM is not offered (and over SFTP).
    bool ModifyTimes(const std::vector<std::string>& paths, std::vector<std::int64_t>& times);
    // Gives a remote file a time (seconds since 1970, UTC): MFMT where FEAT
    // offers it (false with no failure set where not); SFTP: mtime.
    bool SetTime(const std::string& path, std::int64_t utcSeconds);
    // Whether a folder exists: exists is set when the server has answered
    // (CWD there, then back to the login folder). False when it could not
    // tell (the connection failed). Not over SFTP, where a failed request
    // ends the connection: a store into a missing folder says so itself.
    bool FolderExists(const std::string& path, bool& exists);

    // Thread-safe: closes the control and data connections at once; the
    // blocked operation and every later one fail until the next Connect().
    void Abort();

    bool Connected() const; // thread-safe
    // Text of the last failure: the server's last reply line for a refusal
    // ("550 No such file or directory."), else a text of our own
    // ("426 Timeout", "Aborted", "Cannot connect to host:port: ...").
    std::string ErrorMessage() const;
    // The last reply code of the server (0 when the failure was the client's
    // own), so callers can tell a lasting refusal (5xx) from a passing one.
    // SFTP statuses map to the like FTP codes: no such file 550, permission
    // denied 553, other refusals 451; a lost connection is 0.
    int LastResponseCode() const;
    // The last Put() failed on a check of our own before anything was sent
    // (a name it cannot send, a local file it cannot read); the connection
    // is intact, and the same store would fail again until something changes.
    bool RefusedBeforeSending() const;
    // The last Put() failed on its data connection (refused or broken, or
    // the server answered 425 or 426) while the control connection is in
    // step: the same store may work when tried again on this connection.
    bool DataConnectionFailed() const;
    // The connection sends one command at a time: set so, or found so
    // (the server lost or misanswered commands sent ahead; said in pane 2).
    bool SendsOneAtATime() const;
    // After a Connect() that refused the peer: what was refused and why.
    // Kind is tkNone after any other outcome. Calling thread.
    const TPeerTrust& PeerTrust() const;
    // The kind of the last failure (fNone after a success). Calling thread.
    TFailure Failure() const;

private:
    struct Impl;
    std::unique_ptr<Impl> d;
};

} // namespace ftp
