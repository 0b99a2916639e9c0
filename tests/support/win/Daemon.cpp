// Daemon.h under Wine: the servers run on the Linux side, started by the
// broker (tests/support/broker.py) that scripts/windows runs; the connection
// to it stands for the server's stdin pipe, so a server never outlives the
// test that asked for it.
#include "tests/support/Daemon.h"

#include <chrono>
#include <cstdlib>
#include <stdexcept>
#include <thread>

#include <winsock2.h>
#include <ws2tcpip.h>

namespace testsupport {

namespace {

// Has no matching cleanup: Winsock stays started until the process ends.
struct Winsock {
    Winsock() {
        WSADATA data;
        WSAStartup(MAKEWORD(2, 2), &data);
    }
};

void startWinsock() {
    // The constructor runs on the first call only, and C++ guards that against threads arriving
    // together. It has to come before the first socket(), which fails until WSAStartup has run.
    static Winsock once;
}

std::string jsonString(const std::string& s) {
    std::string out = "\"";
    // Unsigned, because a plain char may be signed: bytes from 0x80 up would then be negative,
    // pass the test for below 0x20 and be escaped as controls. This way UTF-8 goes through
    // unchanged.
    for (unsigned char c : s) {
        if (c == '"' || c == '\\') {
            out += '\\';
            out += char(c);
        } else if (c < 0x20) {
            char buf[8];
            std::snprintf(buf, sizeof buf, "\\u%04x", c);
            out += buf;
        } else {
            out += char(c);
        }
    }
    return out + "\"";
}

std::string jsonArray(const std::vector<std::string>& v) {
    std::string out = "[";
    // The comma goes before each element but the first, so a and b give ["a","b"] and an empty
    // vector gives [].
    for (std::size_t i = 0; i < v.size(); ++i)
        out += (i ? "," : "") + jsonString(v[i]);
    return out + "]";
}

void appendUtf8(std::string& out, unsigned cp) {
    if (cp < 0x80) {
        out += char(cp);
    } else if (cp < 0x800) {
        out += char(0xC0 | (cp >> 6));
        out += char(0x80 | (cp & 0x3F));
    } else {
        out += char(0xE0 | (cp >> 12));
        out += char(0x80 | ((cp >> 6) & 0x3F));
        out += char(0x80 | (cp & 0x3F));
    }
}

// The value of "key" in a flat JSON object of the broker's: a string (its
// escapes undone), or the text of a number or literal.
std::string jsonField(const std::string& obj, const std::string& key) {
    // The quotes and the colon belong to the search, so a longer key that ends in the same letters
    // does not match. A key that is absent gives an empty string, the same as an empty value.
    const std::string tag = "\"" + key + "\":";
    std::size_t at = obj.find(tag);
    if (at == std::string::npos)
        return {};
    at += tag.size();
    while (at < obj.size() && obj[at] == ' ')
        ++at;
    std::string out;
    if (at < obj.size() && obj[at] == '"') {
        for (++at; at < obj.size() && obj[at] != '"'; ++at) {
            if (obj[at] != '\\') {
                out += obj[at];
                continue;
            }
            // Steps onto the escaped character, so that \" adds a quote instead of ending the
            // loop.
            const char e = obj[++at];
            switch (e) {
            case 'n': out += '\n'; break;
            case 't': out += '\t'; break;
            case 'r': out += '\r'; break;
            case 'b': out += '\b'; break;
            case 'f': out += '\f'; break;
            case 'u':
                appendUtf8(out, unsigned(std::strtoul(obj.substr(at + 1, 4).c_str(), nullptr, 16)));
                // Leaves at on the last hex digit; the loop's own ++at then moves past it.
                at += 4;
                break;
            default: out += e; break;
            }
        }
        return out;
    }
    // A bare value runs to the next comma or brace: {"status":3} gives 3.
    while (at < obj.size() && obj[at] != ',' && obj[at] != '}')
        out += obj[at++];
    return out;
}

// The host must be a dotted IPv4 address, since inet_pton looks up no names. A failed connect
// returns INVALID_SOCKET with nothing left open; otherwise the caller owns the socket.
SOCKET connectTo(const std::string& host, int port) {
    startWinsock();
    SOCKET s = socket(AF_INET, SOCK_STREAM, IPPROTO_TCP);
    if (s == INVALID_SOCKET)
        return s;
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_port = htons(static_cast<u_short>(port));
    inet_pton(AF_INET, host.c_str(), &a.sin_addr);
    if (connect(s, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0) {
        closesocket(s);
        return INVALID_SOCKET;
    }
    return s;
}

SOCKET connectBroker() {
    const char* broker = std::getenv("WENDLEMOOR_TEST_BROKER");
    if (!broker || !*broker)
        throw std::runtime_error("WENDLEMOOR_TEST_BROKER is not set: run the tests with scripts/windows");
    const std::string b = broker;
    const std::size_t colon = b.rfind(':');
    const SOCKET s = connectTo(b.substr(0, colon), std::atoi(b.c_str() + colon + 1));
    if (s == INVALID_SOCKET)
        throw std::runtime_error("cannot reach the test broker at " + b);
    return s;
}

void sendLine(SOCKET s, const std::string& line) {
    const std::string data = line + "\n";
    // send() may take only part of the data, so each round goes on from what has already gone.
    for (std::size_t sent = 0; sent < data.size();) {
        const int n = send(s, data.data() + sent, int(data.size() - sent), 0);
        if (n <= 0)
            throw std::runtime_error("the test broker went away");
        sent += std::size_t(n);
    }
}

// Reads byte by byte so that nothing after the newline is consumed and no buffer has to live
// between calls. A closed connection or an error also ends the line, returning what had arrived,
// possibly nothing.
std::string readLine(SOCKET s) {
    std::string line;
    char c;
    while (recv(s, &c, 1, 0) == 1 && c != '\n')
        line += c;
    return line;
}

} // namespace

Daemon::Daemon(std::vector<std::string> args, bool readFirstLine, int timeoutMs) {
    const SOCKET s = connectBroker();
    sendLine(s, "{\"op\":\"start\",\"argv\":" + jsonArray(args) +
                    ",\"firstLine\":" + (readFirstLine ? "true" : "false") +
                    ",\"timeoutMs\":" + std::to_string(timeoutMs) + "}");
    const std::string reply = readLine(s);
    if (jsonField(reply, "ok") != "true") {
        // A constructor that throws gets no destructor call, so the socket is closed here. An
        // empty reply ends up here too, as its "ok" is not "true".
        closesocket(s);
        throw std::runtime_error("cannot start " + args[0] + ": " + jsonField(reply, "error"));
    }
    pid_ = pid_t(std::atoi(jsonField(reply, "pid").c_str()));
    firstLine_ = jsonField(reply, "firstLine");
    stdinFd_ = int(s); // the broker's connection: closing it stops the server
}

Daemon::~Daemon() {
    if (stdinFd_ >= 0) {
        const SOCKET s = SOCKET(stdinFd_);
        // Closes the sending half only: the broker sees the end of its input, while this side can
        // still wait for it to close.
        shutdown(s, SD_SEND);
        // The broker has stopped the server when it closes its side.
        char c;
        while (recv(s, &c, 1, 0) > 0) {
        }
        closesocket(s);
    }
}

bool Daemon::running() const {
    // Once an exit has been seen it is remembered, and the broker is not asked again.
    if (stdinFd_ < 0 || exited_)
        return false;
    const SOCKET s = SOCKET(stdinFd_);
    sendLine(s, "{\"op\":\"running\"}");
    exited_ = jsonField(readLine(s), "running") != "true";
    return !exited_;
}

// Each command has its own connection, and readLine blocks until the reply comes. Line breaks in
// the output travel as escapes, which jsonField undoes.
std::string RunCommand(const std::vector<std::string>& command, int* status) {
    const SOCKET s = connectBroker();
    sendLine(s, "{\"op\":\"run\",\"argv\":" + jsonArray(command) + "}");
    const std::string reply = readLine(s);
    closesocket(s);
    if (status)
        *status = std::atoi(jsonField(reply, "status").c_str());
    return jsonField(reply, "stdout");
}

int FreeLoopbackPort() {
    startWinsock();
    SOCKET s = socket(AF_INET, SOCK_STREAM, IPPROTO_TCP);
    // The zeroed port makes bind() choose a free one, which getsockname() then reads back. A
    // failure at any step returns 0.
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    int len = sizeof a;
    int port = 0;
    if (s != INVALID_SOCKET && bind(s, reinterpret_cast<sockaddr*>(&a), sizeof a) == 0 &&
        getsockname(s, reinterpret_cast<sockaddr*>(&a), &len) == 0)
        port = ntohs(a.sin_port);
    if (s != INVALID_SOCKET)
        closesocket(s);
    return port;
}

bool WaitForListener(const std::string& host, int port, int timeoutMs) {
    // Counts the sleeps, not the time spent connecting. A timeout of 0 still tries once; 100
    // allows six tries, at 0, 20, 40, 60, 80 and 100.
    for (int waited = 0; waited <= timeoutMs; waited += 20) {
        const SOCKET s = connectTo(host, port);
        if (s != INVALID_SOCKET) {
            closesocket(s);
            return true;
        }
        std::this_thread::sleep_for(std::chrono::milliseconds(20));
    }
    return false;
}

} // namespace testsupport
