#pragma once
// TFtpClient: a small FTP client over libcurl. One control connection per
// Connect(); blocking operations on the calling thread; Abort() from any
// other thread makes the blocked operation fail at once.

#include <cstdint>
#include <functional>
#include <memory>
#include <string>

namespace ftp {

enum TFtpShareMode { ftpShareCompat, ftpShareExclusive, ftpShareDenyWrite, ftpShareDenyRead, ftpShareDenyNone };
enum TFtpOption { ftpAcceptLF = 1 };
enum TFtpConnectionType { ftpDirect, ftpProxy };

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
    std::string HostName;  // "host", "host:port" or "[v6]:port"
    std::string UserName;
    std::string PassWord;
    std::string Port = "ftp"; // service name or number; used when HostName has no port
    int Timeout = 15;         // seconds without progress before an operation fails
    bool Binary = true;
    bool Passive = true;
    TFtpShareMode ShareMode = ftpShareExclusive;
    unsigned Options = ftpAcceptLF;
    TFtpConnectionType ConnectionType = ftpDirect;
    std::string LocalFileName;
    std::string HostFileName;

    TDisplayEvent OnDisplay;

    // Blocking operations; each returns true on success, false with
    // ErrorMessage() set on failure. Calling thread only (the pass thread).
    bool Connect();   // control connection and login
    bool TypeSet();   // transfer type from Binary (image when true)
    bool Put();       // STOR HostFileName with the bytes of LocalFileName
    bool Quit();      // QUIT and its reply, then close

    // Thread-safe: closes the control and data connections at once; the
    // blocked operation and every later one fail until the next Connect().
    void Abort();

    bool Connected() const;            // thread-safe
    std::string ErrorMessage() const;  // text of the last failure
    // The last reply code of the server (0 when the failure was the client's
    // own), so callers can tell a lasting refusal (5xx) from a passing one.
    int LastResponseCode() const;

private:
    struct Impl;
    std::unique_ptr<Impl> d;
};

} // namespace ftp
