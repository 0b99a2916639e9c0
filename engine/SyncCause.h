#pragma once
// Why a pass could not do all it should, in words a user can act on, and the
// memory that says a cause once: the same cause again is counted, not
// repeated. Pass thread (the memory lives in the pass state between passes).

#include "engine/SyncTypes.h"
#include "ftp/FtpClient.h"
#include "platform/DateTime.h"

#include <cstddef>
#include <string>

namespace SyncEngine {

// A cause of failure: its words (said once), a short name for the lines that
// count it, and what the user must do about it, if anything.
struct TCause {
    std::string Text;  // "Login refused by host (530 ...): check the user name and password"
    std::string Short; // "login refused"
    TNeed Need = TNeed::ndNone;
    bool Empty() const { return Text.empty(); }
};

// The failed connection of client, as TCause. host is the host field.
TCause ConnectCause(const ftp::TFtpClient& client, const std::string& host);
// A store refused or failed for lack of space on the server.
TCause DiskFullCause(const std::string& reply);

// Says each cause once and counts its repeats.
class TCauseMemory {
public:
    // Notes cause at now: true when it is new (another cause, or none
    // before), and the caller says its Text.
    bool Note(const TCause& cause, platform::TFileTime now);
    // The cause has passed.
    void Clear() { cause_ = {}; count_ = 0; }
    const TCause& Cause() const { return cause_; }
    int Count() const { return count_; }
    // "" the first time, else " (3rd time since 10:02:13)".
    std::string Repeats() const;

private:
    TCause cause_;
    int count_ = 0;
    platform::TFileTime since_ = 0;
};

// "1 file", "3 files".
std::string Files(std::size_t n);

// The line that ends an upload: "Sent 3 files", "Sent 2 of 4 files: 1 owed,
// 1 refused", "Sent none of 4 files: 4 owed, login refused (2nd time since
// 10:02:13); next try in 20 s".
std::string ResultLine(std::size_t queued, std::size_t sent, std::size_t owed,
                       std::size_t refused, const std::string& why = {});

// "next try in 20 s", "next try in 5 min".
std::string NextTry(std::int64_t ms);

} // namespace SyncEngine
