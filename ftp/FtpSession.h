#pragma once
// An sftp:// client's connection on curl (FTP and FTP over TLS run on our
// own dialogue, FtpWire.h): the curl handles and the multi loop that drives
// them, curl's callbacks (the dialogue lines, the file's bytes, the sockets),
// and the text a failed operation leaves; the state of an operation that
// both back ends fill. TFtpClient's operations are built from these.
// Private to ftp/.

#include "ftp/FtpConnection.h"
#include "ftp/FtpSftp.h"
#include "ftp/FtpTls.h"

#include <curl/curl.h>

#include <atomic>
#include <string>
#include <vector>

namespace ftp::detail {

class Session : public Connection {
public:
    explicit Session(TFtpClient& owner) : Connection(owner), tls(*this), sftp(*this) {}

    // Pass thread. A fresh easy and multi handle for `at`; false when curl
    // cannot make them.
    bool setup();
    // Closes both handles and every socket; whatever is open goes without a
    // goodbye. The connection is then unusable.
    void teardown();
    // Every operation starts here: nothing sent, no reply, no time-out.
    void begin(Op o);
    // Runs the handle until curl is done with it, the operation is aborted
    // or it times out; curl's result.
    CURLcode perform();
    // Turns a failed operation into the text to show and the code to act on.
    void explain(CURLcode result);
    // The kind of a refused or failed TCP connect, from the system's error.
    TFailure connectFailure() const;
    // After an operation: a connection that timed out, was aborted or closed
    // is never used again; later operations fail at once.
    void settle(bool ok);
    // False, with the failure set, when no operation can run now.
    bool ready();

    CURL* easy = nullptr;
    std::atomic<bool> aborted{false};
    std::atomic<bool> connected{false};

    // Set after a failure that leaves no usable control connection; every
    // operation but Connect() then fails at once with this text.
    bool usable = false;
    std::string unusableReason = "Not connected";

    // The operation in progress.
    curl_off_t lastUploaded = -1;

    // The local file of a store: read from fileStart to fileSize.
    int fileFd = -1;
    curl_off_t fileStart = 0;
    curl_off_t fileSize = 0;
    curl_off_t fileSent = 0; // up to fileSize, fileStart included
    int readErrno = 0;

    // Every reply line of the operation in progress, in order.
    std::vector<std::string> replies;
    // A download (Op::Fetch): what arrives goes here, up to fetchLimit bytes;
    // past that the transfer ends (fetchCut).
    std::string fetched;
    std::size_t fetchLimit = 0;
    bool fetchCut = false;
    // Per connection: what FEAT said.
    bool featuresAsked = false;
    std::vector<std::string> features;
    // What the server said it holds after a store (SIZE), or -1.
    curl_off_t storedSize = -1;

    // Runs SFTP quote commands on the open connection, in
    // order, stopping at the first refused one. Pass thread.
    CURLcode quote(const std::vector<std::string>& commands);

    Tls tls;
    Sftp sftp;

private:
    // Pass thread.
    static int onDebug(CURL*, curl_infotype type, char* data, size_t size, void* self);
    static int onProgress(void* self, curl_off_t, curl_off_t, curl_off_t, curl_off_t ulnow);
    static size_t onRead(char* buffer, size_t size, size_t nitems, void* self);
    static int onSeek(void* self, curl_off_t offset, int origin);
    static size_t onWrite(char* data, size_t size, size_t nmemb, void* self);
    static curl_socket_t onOpenSocket(void* self, curlsocktype, curl_sockaddr* addr);
    static int onCloseSocket(void* self, curl_socket_t fd);
};

} // namespace ftp::detail
