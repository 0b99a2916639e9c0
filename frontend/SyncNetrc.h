#pragma once
// Logins from ~/.netrc, the file curl and other FTP clients read: "machine
// HOST login USER password PW" entries, a "default" entry for any other
// host, "macdef" blocks skipped. A file that group or others may read holds
// passwords anybody on the machine can see, so it is refused as a whole.
// Thread-safe (reads the file each call).

#include <string>

namespace SyncNetrc {

struct TLookup {
    enum Status {
        NoFile,  // none there: nothing to say
        Refused, // unsafe or unreadable: Message says why
        NoEntry, // no entry for this host and user
        Found,
    };
    Status status = NoFile;
    std::string Login;    // the entry's login ("" when it names none)
    std::string Password; // the entry's password
    std::string Message;  // for Refused
};

// The file ~/.netrc ($HOME/.netrc), or "" without a home.
std::string DefaultPath();

// The host of a configuration's "host", "host:port" or "[v6]:port" field,
// with or without a scheme in front ("ftpes://host:21").
std::string HostOf(const std::string& hostField);

// The first "machine" entry for host (letter case aside) whose login is
// user (any login when user is "" or the entry names none), else the
// "default" entry by the same rule.
TLookup Lookup(const std::string& path, const std::string& host, const std::string& user);

} // namespace SyncNetrc
