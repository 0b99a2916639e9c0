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
// What kind of lasting refusal a store met: each is one cause, said once
// while it lasts, its files tried again at growing delays.
enum class TFaultKind {
    fkNone,
    fkFolder,  // the remote folder is missing (CreateFolders=0)
    fkSpace,   // no space on the server (452, 552)
    fkWrite,   // the server could not write the file (451), or broke off every try (426)
    fkRename,  // the rename into place was refused
    fkRefused, // the store itself was refused (no permission)
};

// A refusal of one store, as the store met it.
struct TStoreFault {
    TFaultKind Kind = TFaultKind::fkNone;
    std::string Said;   // the server's reply
    std::string Folder; // fkFolder: the missing remote folder, with its "/"
};

// Space and writes fail for every file on the server; the others only for
// the files (or the folder) that met them.
inline bool ServerWide(TFaultKind k) {
    return k == TFaultKind::fkSpace || k == TFaultKind::fkWrite;
}

// The words of a fault, said once when its cause begins.
TCause FaultCause(const TStoreFault& fault);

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
    platform::TFileTime Since() const { return since_; }
    // "" the first time, else " (3rd time since 10:02:13)".
    std::string Repeats() const;

private:
    TCause cause_;
    int count_ = 0;
    platform::TFileTime since_ = 0;
};

// "1 file", "3 files"; "1 folder", "3 folders".
std::string Files(std::size_t n);
std::string Folders(std::size_t n);
// "10:02:13": the time of day of a moment (UTC), local.
std::string TimeOfDay(platform::TFileTime t);

// The line that ends an upload: "Sent 3 files", "Sent 2 of 4 files: 1 owed,
// 1 refused", "Sent none of 4 files: 4 owed, login refused (2nd time since
// 10:02:13); next try in 20 s".
std::string ResultLine(std::size_t queued, std::size_t sent, std::size_t owed,
                       std::size_t refused, const std::string& why = {});

// "once since 10:02:13", "3 times since 10:02:13".
std::string TimesSince(int count, platform::TFileTime since);

// "1st", "2nd", "13th".
std::string Ordinal(int n);

// "next try in 20 s", "next try in 5 min".
std::string NextTry(std::int64_t ms);

} // namespace SyncEngine
