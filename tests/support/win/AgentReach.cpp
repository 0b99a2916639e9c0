// SshAgent.h under Wine: libssh2 on Windows asks Pageant, then the named
// pipe that SSH_AUTH_SOCK names (as Windows' OpenSSH agent serves one). This
// serves such a pipe and carries each request to the Linux side's agent,
// through tests/support/agent-bridge.py, which the broker starts.
#include "tests/support/SshAgent.h"

#include <atomic>
#include <cstdint>
#include <random>
#include <stdexcept>
#include <thread>

#include <winsock2.h>
#include <ws2tcpip.h>
#include <windows.h>

namespace testsupport {

namespace {

bool readAll(HANDLE pipe, char* to, DWORD n) {
    while (n > 0) {
        DWORD got = 0;
        if (!::ReadFile(pipe, to, n, &got, nullptr) || got == 0)
            return false;
        to += got;
        n -= got;
    }
    return true;
}

bool writeAll(HANDLE pipe, const std::string& data) {
    DWORD put = 0;
    return ::WriteFile(pipe, data.data(), DWORD(data.size()), &put, nullptr) &&
           put == data.size();
}

bool recvAll(SOCKET s, char* to, int n) {
    while (n > 0) {
        const int got = ::recv(s, to, n, 0);
        if (got <= 0)
            return false;
        to += got;
        n -= got;
    }
    return true;
}

bool sendAll(SOCKET s, const std::string& data) {
    for (std::size_t sent = 0; sent < data.size();) {
        const int n = ::send(s, data.data() + sent, int(data.size() - sent), 0);
        if (n <= 0)
            return false;
        sent += std::size_t(n);
    }
    return true;
}

std::uint32_t length(const char* b) {
    return std::uint32_t(std::uint8_t(b[0])) << 24 | std::uint32_t(std::uint8_t(b[1])) << 16 |
           std::uint32_t(std::uint8_t(b[2])) << 8 | std::uint32_t(std::uint8_t(b[3]));
}

// One message of the agent's protocol: its length (4 bytes, big-endian),
// then that many bytes.
template <typename Read>
bool message(Read read, std::string& out) {
    char head[4];
    if (!read(head, 4))
        return false;
    const std::uint32_t n = length(head);
    if (n > (1u << 20))
        return false;
    out.assign(head, 4);
    out.resize(4 + n);
    return n == 0 || read(out.data() + 4, n);
}

// One client of the pipe, request and answer in turn, until it closes.
void carry(HANDLE pipe, int port) {
    SOCKET s = ::socket(AF_INET, SOCK_STREAM, IPPROTO_TCP);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_port = htons(u_short(port));
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    if (s != INVALID_SOCKET && ::connect(s, reinterpret_cast<sockaddr*>(&a), sizeof a) == 0) {
        std::string request, answer;
        while (message([&](char* to, std::uint32_t n) { return readAll(pipe, to, n); }, request) &&
               sendAll(s, request) &&
               message([&](char* to, std::uint32_t n) { return recvAll(s, to, int(n)); }, answer) &&
               writeAll(pipe, answer)) {
        }
    }
    if (s != INVALID_SOCKET)
        ::closesocket(s);
    ::FlushFileBuffers(pipe);
    ::DisconnectNamedPipe(pipe);
    ::CloseHandle(pipe);
}

class PipeToAgent {
public:
    explicit PipeToAgent(const std::string& linuxSocket)
        : bridge_({WENDLEMOOR_PYTHON, std::string(WENDLEMOOR_TEST_SUPPORT_DIR) + "/agent-bridge.py",
                   linuxSocket},
                  true) {
        port_ = std::stoi(bridge_.firstLine());
        name_ = "\\\\.\\pipe\\wendlemoor-agent-" + std::to_string(std::random_device()());
        HANDLE first = open();
        if (first == INVALID_HANDLE_VALUE)
            throw std::runtime_error("cannot make the pipe " + name_);
        accepting_ = std::thread([this, first] { accept(first); });
    }

    ~PipeToAgent() {
        stop_ = true;
        // Our own client ends the wait for one.
        const HANDLE poke = ::CreateFileA(name_.c_str(), GENERIC_READ | GENERIC_WRITE, 0, nullptr,
                                          OPEN_EXISTING, 0, nullptr);
        accepting_.join();
        if (poke != INVALID_HANDLE_VALUE)
            ::CloseHandle(poke);
    }

    const std::string& name() const { return name_; }

private:
    HANDLE open() const {
        return ::CreateNamedPipeA(name_.c_str(), PIPE_ACCESS_DUPLEX,
                                  PIPE_TYPE_BYTE | PIPE_READMODE_BYTE | PIPE_WAIT,
                                  PIPE_UNLIMITED_INSTANCES, 65536, 65536, 0, nullptr);
    }

    // Each client on a thread of its own, which touches only its pipe: a
    // client the test left open ends with the process.
    void accept(HANDLE pipe) {
        while (pipe != INVALID_HANDLE_VALUE) {
            const bool connected =
                ::ConnectNamedPipe(pipe, nullptr) || ::GetLastError() == ERROR_PIPE_CONNECTED;
            if (stop_ || !connected) {
                ::CloseHandle(pipe);
                return;
            }
            std::thread(carry, pipe, port_).detach();
            pipe = open();
        }
    }

    Daemon bridge_;
    int port_ = 0;
    std::string name_;
    std::atomic<bool> stop_{false};
    std::thread accepting_;
};

} // namespace

std::string ReachAgent(const std::string& linuxSocket, std::shared_ptr<void>& keep) {
    auto pipe = std::make_shared<PipeToAgent>(linuxSocket);
    keep = pipe;
    return pipe->name();
}

} // namespace testsupport
