#pragma once
// What TFtpClient's operations share behind its face: the connection, the
// dialogue it runs on, and what is known of the server. Private to ftp/.

#include "ftp/FtpClient.h"
#include "ftp/FtpSession.h"
#include "ftp/FtpSftpFiles.h"
#include "ftp/FtpWire.h"

#include <cstdint>
#include <deque>
#include <map>
#include <optional>
#include <set>
#include <string>
#include <vector>

namespace ftp {

namespace detail {

// What the operations' files share.
// "213 1234": the size, or -1.
std::int64_t sizeIn(const std::string& reply);
bool hasControlCharacter(const std::string& s);
// False, with the refusal set, for a remote name no command may carry.
bool checkPath(Session& s, const std::string& path);
// FEAT's lines offer the command: the word alone, or followed by its facts.
bool offers(const std::vector<std::string>& features, const std::string& word);

} // namespace detail

// The parts behind the face: FTP and FTP over TLS on our own dialogue
// (FtpWire.h), SFTP on curl (FtpSession.h); TLS checks and the connection
// struct are shared.
struct TFtpClient::Impl : detail::Session {
    explicit Impl(TFtpClient& owner) : Session(owner), wire(*this, tls) {}
    detail::Wire wire;
    bool onWire = false; // the scheme of the last Connect(); calling thread
    // The login folder, asked (PWD) the first time a check needs to go back there.
    std::string entryPath;
    // The server ("host:port") whose SFTP resume lost what the file held:
    // it gets whole stores from then on.
    std::string resumeRefusedAt, resumeSafeAt;
    std::string probeLeft; // the file of that try, when the connection went first
    // Before the first SFTP resume to a server: whether it keeps a file's
    // bytes when the file is opened to append, tried once on a file of our
    // own. False with the failure set (504 when the server does not).
    bool resumeProven();

    // Safe replaces waiting for the next stores: one whose size is to be
    // asked, one whose size was right and whose rename is to go; and what
    // became of those decided.
    struct Waiting {
        std::string from, to;
        std::int64_t sent = 0;
    };
    std::optional<Waiting> waitingCheck, waitingRename;
    std::deque<TReplaceOutcome> replaceOutcomes;
    std::string lastStored; // the remote name of the last Put() that worked
    std::size_t listRefused = 0; // names the last listing left out
    bool listPlain = false;      // the server refused "LIST -a"
    bool listOnWire(const std::string& dir, bool mlsd);
    bool listFolder(const std::string& named, bool mlsd, bool inside);
    void decided(const Waiting& w, bool ok, std::string error = {}, int code = 0,
                 std::int64_t held = -1) {
        replaceOutcomes.push_back(TReplaceOutcome{w.from, w.to, ok, w.sent, held, error, code});
    }
    // What waits, as the commands that go before the next ones.
    std::vector<std::string> waitingCommands() const;
    // The replies to waitingCommands() as far as they came; `lost`: no more
    // will come (why), so whatever has none is decided as failed.
    void settleWaiting(const std::vector<detail::Reply>& replies, bool lost, const std::string& why);
    void sendWaiting();

    // Ready for an operation other than a store: what waits goes first.
    bool live() {
        sendWaiting();
        return onWire ? wire.ready() : ready();
    }
    // Commands on the open connection; the first the server refuses is the
    // failure, its reply the text and code. Our dialogue sends them together
    // (a reply is read for each, refused or not); curl's, one at a time.
    bool run(const std::vector<std::string>& commands, const std::string& shown,
             bool passiveBehind = false);
    bool loginFolder(std::string& folder);

    // What a server ("host:port") was found to lack, kept across its
    // connections, and whether the way round it has been said.
    struct Lacks {
        bool size = false;       // no SIZE
        bool renameOver = false; // no rename over an existing file
        bool sizeSaid = false, renameSaid = false;
    };
    std::map<std::string, Lacks> lacks;
    Lacks& lacking() { return lacks[at.where]; }
    void sayOnce(bool& said, const std::string& line) {
        if (!said) {
            said = true;
            display(line);
        }
    }
    // The size of a file on a server without SIZE: MLST's size fact, else
    // its entry in the folder's listing. False with 502 when neither tells.
    bool sizeWithoutSize(const std::string& path, std::int64_t& size);
    // RNFR and RNTO on the open connection, as they come.
    bool renameOnce(const std::string& from, const std::string& to);
    // Renames over to; where the server will not rename over a file, its
    // old copy is removed first (said once: the replace is not atomic).
    bool renameReplacing(const std::string& from, const std::string& to);
    // Replaces waiting whose check or rename the server refused in the
    // pipeline (no SIZE; no rename over the old file): done here one by
    // one, by the ways above. toCheck: the size is still to check.
    struct Direct {
        Waiting w;
        bool toCheck;
        std::string refusal; // else: how RNTO was refused
        int code = 0;
    };
    // After RNTO was refused (error and code set): the old file removed,
    // then renamed again; where nothing was in the way, the refusal stands.
    bool replaceAfterRefusal(const std::string& from, const std::string& to);
    // The rename once the old copy is gone; failing, it says the new copy
    // waits under its temporary name (451: tried again, not given up).
    bool renameAfterRemoval(const std::string& from, const std::string& to);
    bool sftpRenameAfterRemoval(const std::string& rename, const std::string& from,
                                const std::string& to); // the same over SFTP
    std::deque<Direct> needDirect;
    void settleDirect();
    bool sending = false; // in sendWaiting()
};

} // namespace ftp
