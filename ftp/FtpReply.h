#pragma once
// FTP replies as they arrive on the control connection: bytes in, whole
// replies out (one line, or "ddd-" ... "ddd " for several), bare LF line
// ends accepted. Private to ftp/.

#include <cstddef>
#include <string>
#include <vector>

namespace ftp::detail {

struct Reply {
    int code = 0;
    std::vector<std::string> lines; // without line ends
    const std::string& last() const { return lines.back(); }
    bool preliminary() const { return code >= 100 && code < 200; }
    bool positive() const { return code >= 200 && code < 400; }
};

class ReplyReader {
public:
    void feed(const char* data, std::size_t size) { buffer_.append(data, size); }
    // Takes the next whole reply off the buffer; false when none is complete
    // yet. Each line it takes goes to `shown` first, as it is read.
    // `bad` is set, with its reason, for a reply no FTP server sends (no
    // code, a line longer than MaxLine, more than MaxLines or MaxBytes); the
    // dialogue is then out of step for good.
    bool next(Reply& out, std::vector<std::string>& shown, bool& bad);
    const std::string& badWhy() const { return badWhy_; }
    void clear() {
        buffer_.clear();
        partial_ = Reply{};
        partialBytes_ = 0;
    }
    bool empty() const { return buffer_.empty() && partial_.lines.empty(); }

    static constexpr std::size_t MaxLine = 64 * 1024;
    static constexpr std::size_t MaxLines = 10000;         // of one multi-line reply
    static constexpr std::size_t MaxBytes = 1024 * 1024;   // of one reply, all lines

private:
    bool fail(std::string why);

    std::string buffer_;
    Reply partial_; // the lines of a multi-line reply read so far
    std::size_t partialBytes_ = 0;
    std::string badWhy_;
};

// The command word of a command line, in capitals ("" for the greeting).
std::string verbOf(const std::string& command);
// Whether `code` can answer the command `verb` ("" the greeting): a
// preliminary reply only a transfer, a passive reply only its request, 350
// only RNFR or REST, and so on. A reply that cannot is another command's:
// the dialogue is out of step.
bool replyFits(const std::string& verb, int code);
// A transfer command: answered over a data connection, 1xx first.
bool isTransfer(const std::string& verb);

// The code a reply line begins with, or 0.
int codeOf(const std::string& line);

// "229 Entering Extended Passive Mode (|||6446|)": the port, or 0.
int epsvPort(const std::string& line);
// "227 Entering Passive Mode (h1,h2,h3,h4,p1,p2)": the port, or 0. The
// address is not taken: data goes to the control connection's peer.
int pasvPort(const std::string& line);

} // namespace ftp::detail
