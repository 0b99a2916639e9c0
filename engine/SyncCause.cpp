/*
 * Turns failed connections and refused stores into a TCause, counts how often the same one comes
 * back, and builds the short phrases that status lines are made of. ConnectCause and FaultCause
 * write the sentence for the user; TCauseMemory::Note then compares that sentence, so whatever is
 * put into Text also decides what counts as the same cause. Repeats and ResultLine give the
 * counted and summed-up forms afterwards. Apart from TCauseMemory, nothing here keeps state
 * between calls.
 */
#include "engine/SyncCause.h"

#include "engine/SyncText.h"

namespace SyncEngine {

// The last two digits are tested before the last one, because 11 to 13 break the rule in every
// hundred: 112 gives tens 12 and "112th", while 122 gives tens 22, ones 2 and "122nd".
std::string Ordinal(int n) {
    const int tens = n % 100, ones = n % 10;
    const char* suffix = (tens >= 11 && tens <= 13) ? "th"
                         : ones == 1                ? "st"
                         : ones == 2                ? "nd"
                         : ones == 3                ? "rd"
                                                    : "th";
    return std::to_string(n) + suffix;
}

namespace {

// Gives an empty cause for tkNone, which ConnectCause takes as the sign to use its general
// sentence. The fingerprint is part of each host key text, so another key under the same host is a
// new cause to TCauseMemory.
TCause TrustCause(const ftp::TPeerTrust& t) {
    switch (t.Kind) {
    case ftp::TPeerTrust::tkCertificate:
        return {"The certificate of " + t.Where + " is not trusted (" + t.Problem +
                    "); nothing was sent. If its fingerprint is the server's, "
                    "TrustedCertificate=" +
                    t.Fingerprint + " in the configuration section trusts it",
                "certificate not trusted (" + t.Problem + ")", TNeed::ndTrust};
    case ftp::TPeerTrust::tkHostKeyUnknown:
        return {"The host key of " + t.Where + " is not known (" + t.HostKeyType + " " +
                    t.HostKeyFingerprint +
                    "); nothing was sent. If it is the server's key, TrustedHostKey=" +
                    t.HostKeyFingerprint +
                    " in the configuration section (or known_hosts) trusts it",
                "host key not known", TNeed::ndTrust};
    case ftp::TPeerTrust::tkHostKeyChanged:
        // Shows both the new and the stored fingerprint, and unlike the unknown key names no
        // setting that would accept the new one.
        return {"WARNING: the host key of " + t.Where + " has changed (now " +
                    t.HostKeyFingerprint + ", stored " + t.StoredFingerprint +
                    "); nothing was sent. Someone may be intercepting the connection: ask the "
                    "server's operator before you change the stored key",
                "host key changed", TNeed::ndTrust};
    case ftp::TPeerTrust::tkHostKeyRevoked:
        return {"The host key of " + t.Where + " is revoked in known_hosts (" + t.HostKeyType +
                    " " + t.HostKeyFingerprint +
                    "); nothing was sent. Ask the server's operator for its new key",
                "host key revoked", TNeed::ndTrust};
    case ftp::TPeerTrust::tkNone:
        break;
    }
    return {};
}

} // namespace

// The client's own message goes into the text only where it adds something: login, TLS and the
// general sentence. The other kinds leave it out, so two timeouts with different messages still
// count as one cause.
TCause ConnectCause(const ftp::TFtpClient& client, const std::string& host) {
    const std::string said = OneLine(client.ErrorMessage());
    switch (client.Failure()) {
    case ftp::TFailure::fLoginRefused:
        return {"Login refused by " + host + " (" + said + "): check the user name and password",
                "login refused", TNeed::ndLogin};
    case ftp::TFailure::fRefused:
        return {"Cannot connect to " + host +
                    ": connection refused; check that the server is running and that the host "
                    "and port are right",
                "connection refused"};
    case ftp::TFailure::fTimeout:
        return {"Cannot connect to " + host +
                    ": no answer in time; check the host, the port and the network",
                "no answer"};
    case ftp::TFailure::fHostNotFound:
        return {"Cannot connect to " + host + ": host name not found; check the host field",
                "host name not found"};
    case ftp::TFailure::fUnreachable:
        return {"Cannot connect to " + host + ": the host cannot be reached; check the network",
                "host unreachable"};
    case ftp::TFailure::fTlsRefused:
        return {"No secure connection to " + host + " (" + said +
                    "); check that the server offers FTP over TLS on that port",
                "TLS refused"};
    case ftp::TFailure::fNotTrusted:
        // With no trust details the cause is empty, and control falls through to the general
        // sentence, so the caller still gets a text.
        if (TCause c = TrustCause(client.PeerTrust()); !c.Empty())
            return c;
        break;
    case ftp::TFailure::fLost:
        return {"The connection to " + host + " broke before the login ended; check the network",
                "connection lost"};
    default:
        break;
    }
    return {"No connection to " + host + ": " + said, "no connection"};
}

// The reply is part of every text and the folder part of fkFolder, so two missing folders are two
// causes, each said once. fkNone gives an empty cause.
TCause FaultCause(const TStoreFault& f) {
    const std::string said = OneLine(f.Said);
    switch (f.Kind) {
    case TFaultKind::fkFolder:
        return {"Remote folder missing : " + f.Folder + " (" + said +
                    "); its files wait and are tried again at growing delays. Make it on the "
                    "server, or set CreateFolders=1 in the configuration section to have "
                    "missing folders made",
                "remote folder missing"};
    case TFaultKind::fkSpace:
        return {"The server has no space left (" + said +
                    "); the files wait and are tried again at growing delays: free space on "
                    "the server",
                "no space on the server", TNeed::ndDiskFull};
    case TFaultKind::fkWrite:
        // rfind with position 0 can match only at the very start, so this asks whether the reply
        // begins with 426; the same digits later in the reply do not count.
        if (said.rfind("426", 0) == 0)
            return {"The server broke off every try to store a file (" + said +
                        "); the files wait and are tried again at growing delays: its disk may "
                        "be full or the account over its quota",
                    "stores broken off", TNeed::ndDiskFull};
        return {"The server could not write the file (" + said +
                    "); the files wait and are tried again at growing delays: its disk may be "
                    "full or the account over its quota",
                "server cannot write", TNeed::ndDiskFull};
    case TFaultKind::fkRename:
        return {"The server refused to put a sent file in place (" + said +
                    "); such files wait and are tried again at growing delays: check that the "
                    "account may replace files in the remote folder",
                "rename refused"};
    case TFaultKind::fkRefused:
        return {"The server refused a store (" + said +
                    "); such files wait and are tried again at growing delays: check the "
                    "permissions of the remote folder",
                "store refused"};
    case TFaultKind::fkNone:
        break;
    }
    return {};
}

// Only Text is compared, and only with the latest cause: A, A, B, A returns true, false, true,
// true. The test of count_ keeps an empty text from matching the blank cause that stands before
// the first Note and after Clear.
bool TCauseMemory::Note(const TCause& cause, platform::TFileTime now) {
    if (count_ > 0 && cause.Text == cause_.Text) {
        ++count_;
        return false;
    }
    cause_ = cause;
    count_ = 1;
    // Set only for a new cause, so a repeat keeps the time of the first occurrence, which Repeats
    // prints.
    since_ = now;
    return true;
}

std::string TCauseMemory::Repeats() const {
    if (count_ < 2)
        return {};
    // Starts with a blank, so that it can be appended directly to a cause's words.
    return " (" + Ordinal(count_) + " time since " + TimeOfDay(since_) + ")";
}

std::string Files(std::size_t n) {
    return std::to_string(n) + (n == 1 ? " file" : " files");
}

std::string Folders(std::size_t n) {
    return std::to_string(n) + (n == 1 ? " folder" : " folders");
}

std::string TimeOfDay(platform::TFileTime t) {
    // Relies on exactly 11 characters standing before the time, such as a ten-character date and a
    // blank; substr throws std::out_of_range on a shorter text.
    return FormatLocalTime(t).substr(11);
}

std::string TimesSince(int count, platform::TFileTime since) {
    return (count == 1 ? std::string("once") : std::to_string(count) + " times") + " since " +
           TimeOfDay(since);
}


std::string ResultLine(std::size_t queued, std::size_t sent, std::size_t owed,
                       std::size_t refused, const std::string& why) {
    // Equality is tested first, so 0 of 0 reads "Sent 0 files" and not "Sent none of 0 files".
    std::string line = sent == queued ? "Sent " + Files(sent)
                       : sent == 0    ? "Sent none of " + Files(queued)
                                      : "Sent " + std::to_string(sent) + " of " + Files(queued);
    // Collects what follows the colon, each part adding ", " only if another precedes it. The
    // counts are printed as given, not checked against queued minus sent.
    std::string parts;
    if (owed > 0)
        parts = std::to_string(owed) + " owed";
    if (refused > 0)
        parts += (parts.empty() ? "" : ", ") + std::to_string(refused) + " refused";
    if (!why.empty())
        parts += (parts.empty() ? "" : ", ") + why;
    return parts.empty() ? line : line + ": " + parts;
}

std::string NextTry(std::int64_t ms) {
    // Rounds up to whole seconds and never below 1, so 1 ms, 0 or a negative wait reads "1 s", and
    // 119001 ms becomes 120 s and is shown in minutes.
    const std::int64_t s = std::max<std::int64_t>(1, (ms + 999) / 1000);
    // From two minutes on, rounds to the nearest minute: 149 s gives 179 / 60 = 2 min, 150 s gives
    // 180 / 60 = 3 min.
    if (s >= 120)
        return "next try in " + std::to_string((s + 30) / 60) + " min";
    return "next try in " + std::to_string(s) + " s";
}

} // namespace SyncEngine
