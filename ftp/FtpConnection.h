#pragma once
// What the parts of the FTP client share, in one connection struct: the
// dialogue (FtpSession), TLS (FtpTls) and SFTP (FtpSftp) each read and fill
// it. Private to ftp/, like every header here but FtpClient.h.

#include "ftp/FtpClient.h"
#include "ftp/FtpEndpoint.h"
#include "ftp/FtpMasking.h"
#include "ftp/FtpWatchdog.h"

#include <curl/curl.h>

#include <algorithm>
#include <chrono>
#include <string>
#include <utility>

namespace ftp::detail {

enum class Op { None, Connect, Put, Quit, Command, Fetch };

struct Connection {
    explicit Connection(TFtpClient& owner) : q(owner), clock(net) {}
    Connection(const Connection&) = delete;
    Connection& operator=(const Connection&) = delete;

    TFtpClient& q; // the settings and the events
    Endpoint at;   // read from the settings at Connect()
    Sockets net;
    Watchdog clock; // joins its thread before `net` goes

    // The operation in progress, and the server's last reply in it.
    Op op = Op::None;
    std::string lastLine;
    int lastCode = 0;
    char errbuf[CURL_ERROR_SIZE] = {};
    bool controlLost = false;
    bool reconnectRefused = false;

    // The peer's check in this operation.
    TPeerTrust trust;

    // The last failure, as ErrorMessage() and the rest report it.
    std::string error;
    int errorCode = 0;
    TFailure failure = TFailure::fNone;
    bool localRefusal = false;

    std::chrono::seconds timeout() const { return std::chrono::seconds(std::max(1, q.Timeout)); }

    // Both escaped: server text goes to every pane and the history.
    void display(const std::string& line) {
        if (q.OnDisplay)
            q.OnDisplay(&q, shownText(line));
    }

    void fail(std::string text, int code = 0, TFailure kind = TFailure::fOther) {
        failure = text.empty() ? TFailure::fNone : kind;
        error = shownText(text);
        errorCode = code;
        localRefusal = false;
    }

    // A refusal of our own before anything was sent: the connection is intact
    // and the same call would fail again the same way.
    void refuse(std::string text) {
        fail(std::move(text));
        localRefusal = true;
    }

    void touch() { clock.touch(); }
};

} // namespace ftp::detail
