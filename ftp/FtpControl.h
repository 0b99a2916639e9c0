#pragma once
// The control connection of our own FTP dialogue: commands out (several in
// one write when the caller pipelines them), replies in, each line shown as
// the right pane shows it ("> CMD", the PASS line masked, "< reply").
// Private to ftp/.

#include "ftp/FtpLink.h"
#include "ftp/FtpReply.h"

#include <functional>
#include <string>
#include <vector>

namespace ftp::detail {

class Control {
public:
    using Display = std::function<void(const std::string&)>;
    Control(Link& link, Display display) : ch(link), link_(link), display_(std::move(display)) {}

    // Sends the commands in one write, each shown as it goes.
    Io send(const std::vector<std::string>& commands);
    // Waits for the next whole reply (preliminary ones included).
    Io reply(Reply& out);
    // Reads what has arrived without waiting; `got` when a reply is whole.
    // Ok while the connection stands.
    Io poll(Reply& out, bool& got);
    // A whole reply already read and not yet taken.
    bool takeBuffered(Reply& out, bool& bad);

    void close() {
        ch.close();
        reader_.clear();
    }
    // What a failed send or reply leaves: the system's or TLS's reason, or
    // that the server sent something that is no reply.
    const std::string& why() const { return why_; }

    Channel ch;

private:
    Link& link_;
    Display display_;
    ReplyReader reader_;
    std::string why_;
};

} // namespace ftp::detail
