/*
 * Finds the addresses that connections go to and opens the listener for active mode. resolve()
 * turns a host into addresses, waiting through the Link when a real lookup is needed. peerAt() and
 * listenBeside() both start from the control socket, taking its remote or its local address and
 * changing only the port.
 */
#include "ftp/FtpData.h"

#include <cerrno>
#include <cstring>
#include <memory>
#include <mutex>
#include <thread>

namespace ftp::detail {

namespace {

// The port sits in a different struct for each family and is stored in network byte order.
// Anything but AF_INET6 is treated as IPv4.
void setPort(Address& a, int port) {
    if (a.addr.ss_family == AF_INET6)
        reinterpret_cast<sockaddr_in6*>(&a.addr)->sin6_port = htons(static_cast<uint16_t>(port));
    else
        reinterpret_cast<sockaddr_in*>(&a.addr)->sin_port = htons(static_cast<uint16_t>(port));
}

// Copies the addresses, since the caller frees the list right afterwards. An entry too large for
// sockaddr_storage is passed over, which keeps the memcpy in bounds.
void take(addrinfo* list, std::vector<Address>& out) {
    for (addrinfo* ai = list; ai; ai = ai->ai_next) {
        if (ai->ai_addrlen > sizeof(sockaddr_storage))
            continue;
        Address a;
        memcpy(&a.addr, ai->ai_addr, ai->ai_addrlen);
        a.len = ai->ai_addrlen;
        out.push_back(a);
    }
}

// The lookup's result, shared with its thread, which may outlive the wait.
struct Lookup {
    std::mutex mutex;
    int done = -1; // a wake-up, signalled when the result is in
    int status = 0;
    std::vector<Address> found;
    // Runs when the last holder lets go, be it resolve() or the thread, so a late lookup still
    // signals a descriptor that is open.
    ~Lookup() {
        sock::wakeClose(done);
    }
};

} // namespace

// A numeric host is converted at once, without a thread. On an abort or a time-out `err` is left
// alone and the returned Io tells what happened.
Io resolve(Link& link, const std::string& host, int port, std::vector<Address>& out,
           std::string& err) {
    out.clear();
    addrinfo hints{};
    hints.ai_socktype = SOCK_STREAM;
    hints.ai_family = AF_UNSPEC;
    hints.ai_flags = AI_NUMERICHOST | AI_NUMERICSERV;
    const std::string service = std::to_string(port);
    addrinfo* list = nullptr;
    if (getaddrinfo(host.c_str(), service.c_str(), &hints, &list) == 0) {
        take(list, out);
        freeaddrinfo(list);
        return Io::Ok;
    }
    auto lookup = std::make_shared<Lookup>();
    lookup->done = sock::wakeOpen();
    if (lookup->done < 0) {
        err = sock::errorText(sock::lastError());
        return Io::Failed;
    }
    try {
        // getaddrinfo() cannot be interrupted, so it runs detached. The lambda holds its own
        // copies of host, service and the shared pointer, because resolve() may have returned
        // before it ends.
        std::thread([lookup, host, service] {
            addrinfo h{};
            h.ai_socktype = SOCK_STREAM;
            h.ai_family = AF_UNSPEC;
            h.ai_flags = AI_ADDRCONFIG | AI_NUMERICSERV;
            addrinfo* l = nullptr;
            const int rc = getaddrinfo(host.c_str(), service.c_str(), &h, &l);
            std::lock_guard lock(lookup->mutex);
            lookup->status = rc;
            if (rc == 0) {
                take(l, lookup->found);
                freeaddrinfo(l);
            }
            sock::wakeSignal(lookup->done);
        }).detach();
    } catch (const std::system_error&) {
        err = "cannot start the name lookup";
        return Io::Failed;
    }
    pollfd p{lookup->done, POLLIN, 0};
    const Io w = link.wait(&p, 1);
    if (w != Io::Ok)
        return w;
    std::lock_guard lock(lookup->mutex);
    if (lookup->status != 0 || lookup->found.empty()) {
        err = lookup->status ? sock::lookupErrorText(lookup->status) : "no address";
        return Io::Failed;
    }
    out = lookup->found;
    link.touch();
    return Io::Ok;
}

bool peerAt(int controlFd, int port, Address& out) {
    out.len = sizeof out.addr;
    if (getpeername(controlFd, reinterpret_cast<sockaddr*>(&out.addr), &out.len) != 0)
        return false;
    setPort(out, port);
    return true;
}

int listenBeside(int controlFd, std::string& eprt, std::string& port, std::string& err) {
    Address local;
    local.len = sizeof local.addr;
    if (getsockname(controlFd, reinterpret_cast<sockaddr*>(&local.addr), &local.len) != 0) {
        err = sock::errorText(sock::lastError());
        return -1;
    }
    // Port 0 lets the system choose a free one; the second getsockname() below learns which.
    setPort(local, 0);
    int fd = sock::open(local.addr.ss_family);
    if (fd < 0 || bind(fd, local.sa(), local.len) != 0 || listen(fd, 1) != 0) {
        // The error text is taken before the close, which could overwrite the system's last error.
        err = sock::errorText(sock::lastError());
        sock::close(fd);
        return -1;
    }
    local.len = sizeof local.addr;
    getsockname(fd, reinterpret_cast<sockaddr*>(&local.addr), &local.len);
    char text[INET6_ADDRSTRLEN] = {};
    int p = 0;
    if (local.addr.ss_family == AF_INET6) {
        auto* a6 = reinterpret_cast<sockaddr_in6*>(&local.addr);
        inet_ntop(AF_INET6, &a6->sin6_addr, text, sizeof text);
        p = ntohs(a6->sin6_port);
        eprt = "|2|" + std::string(text) + "|" + std::to_string(p) + "|";
        // PORT can carry only an IPv4 address, so an empty string tells the caller that EPRT is
        // the one to use.
        port.clear();
    } else {
        auto* a4 = reinterpret_cast<sockaddr_in*>(&local.addr);
        inet_ntop(AF_INET, &a4->sin_addr, text, sizeof text);
        p = ntohs(a4->sin_port);
        eprt = "|1|" + std::string(text) + "|" + std::to_string(p) + "|";
        std::string dotted = text;
        for (char& ch : dotted)
            if (ch == '.')
                ch = ',';
        // The port goes out as high and low byte: 50000 gives 195 and 80, as 195 * 256 + 80 =
        // 50000.
        port = dotted + "," + std::to_string(p / 256) + "," + std::to_string(p % 256);
    }
    // The listening socket now belongs to the caller, who has to close it.
    return fd;
}

} // namespace ftp::detail
