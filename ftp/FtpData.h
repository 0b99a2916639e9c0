#pragma once
// Where the data connections of our own FTP dialogue go: the server's
// addresses, the passive port at the control connection's peer, and the
// listener of active mode beside the control connection. Private to ftp/.

#include "ftp/FtpLink.h"

#include <string>
#include <vector>

namespace ftp::detail {

struct Address {
    sockaddr_storage addr{};
    socklen_t len = 0;
    const sockaddr* sa() const { return reinterpret_cast<const sockaddr*>(&addr); }
};

// The host's addresses for TCP; a name lookup runs beside the pass thread
// so that Abort() and the idle clock end the wait like any other.
Io resolve(Link& link, const std::string& host, int port, std::vector<Address>& out,
           std::string& err);

// The control connection's peer, at another port: passive data goes there,
// whatever address a PASV reply names.
bool peerAt(int controlFd, int port, Address& out);

// Active mode: a listening socket on the control connection's local
// address, with the EPRT argument ("|1|127.0.0.1|4711|") and, for IPv4,
// the PORT one ("127,0,0,1,18,103"). -1 with `err` on failure.
int listenBeside(int controlFd, std::string& eprt, std::string& port, std::string& err);

} // namespace ftp::detail
