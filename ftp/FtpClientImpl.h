#pragma once
// What TFtpClient's operations share behind its face: the connection, the
// back end its scheme chose (FTP and FTP over TLS on our own dialogue, SFTP
// on curl), the replaces that wait, and what is known of the server.
// Private to ftp/.

#include "ftp/FtpClient.h"
#include "ftp/FtpSession.h"
#include "ftp/FtpSftpFiles.h"
#include "ftp/FtpWire.h"

#include <cstdint>
#include <ctime>
#include <deque>
#include <map>
#include <memory>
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
// What the replies about one file say: to MLST, or to SIZE and MDTM. False
// with why set when they tell neither the file nor its absence.
bool readStat(bool mlst, const std::vector<Reply>& replies, const std::string& name,
              TFtpClient::TStat& out, std::string& why, int& code);
std::string baseName(const std::string& path);
// Stats from the listings of the files' folders, one listing for each
// folder: curl's SFTP has no stat that leaves a missing file missing.
bool statByListing(TFtpClient& c, const std::vector<std::string>& paths,
                   std::vector<TFtpClient::TStat>& out);

} // namespace detail

// The parts behind the face: our own dialogue (FtpWire.h) and curl's
// (FtpSession.h), the TLS checks and the connection struct they share.
struct TFtpClient::Impl : detail::Session {
    explicit Impl(TFtpClient& owner);
    detail::Wire wire;

    // One scheme's way of running the operations on the open connection;
    // the face has checked the arguments and does what all schemes share.
    // Each returns true on success, false with the failure set. Calling thread.
    struct Backend {
        virtual ~Backend() = default;
        virtual bool connect() = 0;
        // False, with the failure set, when no operation can run now.
        virtual bool ready() = 0;
        virtual bool connected() const = 0;
        virtual bool typeSet(bool binary) = 0;
        // The local file, checked and open at its start; the caller closes it.
        virtual bool put(int fd, std::int64_t size) = 0;
        // See Impl::run().
        virtual bool run(const std::vector<std::string>& commands, const std::string& shown,
                         bool passiveBehind) = 0;
        virtual bool size(const std::string& path, std::int64_t& size) = 0;
        virtual bool rename(const std::string& from, const std::string& to) = 0;
        virtual bool remove(const std::string& path) = 0;
        virtual bool makeFolder(const std::string& path) = 0;
        // What the server offers, into Session::features once per connection.
        virtual bool features() = 0;
        // The folder's listing (dir ends in "/") into Session::fetched, parsed.
        virtual bool list(const std::string& dir, const std::vector<std::string>& features,
                          std::vector<TRemoteEntry>& entries) = 0;
        virtual bool statAll(const std::vector<std::string>& paths,
                             const std::vector<std::string>& features, std::vector<TStat>& out) = 0;
        virtual bool modifyTimes(const std::vector<std::string>& paths,
                                 const std::vector<std::string>& features,
                                 std::vector<std::int64_t>& times) = 0;
        virtual bool setTime(const std::string& path, const std::tm& utc,
                             const std::vector<std::string>& features) = 0;
        virtual bool folderExists(const std::string& path, bool& exists) = 0;
        virtual bool quit() = 0;
        virtual void hold() = 0;
        // Safe replaces can wait for the next stores (CanReplaceLater()).
        virtual bool canWait() const = 0;
        virtual bool dataFailed() const = 0;
        virtual bool oneAtATime() const = 0;
    };
    struct OnWire; // FtpClientWire.cpp
    struct OnSftp; // FtpClientSftp.cpp
    static std::unique_ptr<Backend> makeOnWire(Impl& d);
    static std::unique_ptr<Backend> makeOnSftp(Impl& d);
    std::unique_ptr<Backend> ftpBack, sftpBack;
    // The scheme of the last Connect() chose it; calling thread.
    Backend* back = nullptr;

    // Safe replaces waiting for the next stores: one whose size is to be
    // asked, one whose size was right and whose rename is to go; and what
    // became of those decided.
    struct Waiting {
        std::string from, to;
        std::int64_t sent = 0;
    };
    std::optional<Waiting> waitingCheck, waitingRename;
    std::deque<TReplaceOutcome> replaceOutcomes;
    std::string lastStored;      // the remote name of the last Put() that worked
    std::size_t listRefused = 0; // names the last listing left out
    // The listing in `fetched` (of dir, MLSD's when mlsd) parsed into
    // entries; false when it holds more than kMaxListingEntries.
    bool takeListing(const std::string& dir, bool mlsd, std::vector<TRemoteEntry>& entries);
    void decided(const Waiting& w, bool ok, std::string error = {}, int code = 0,
                 std::int64_t held = -1) {
        replaceOutcomes.push_back(TReplaceOutcome{w.from, w.to, ok, w.sent, held, error, code});
    }
    // What waits, as the commands that go before the next ones.
    std::vector<std::string> waitingCommands() const;
    // The replies to waitingCommands() as far as they came; `lost`: no more
    // will come (why), so whatever has none is decided as failed.
    void settleWaiting(const std::vector<detail::Reply>& replies, bool lost,
                       const std::string& why);
    void sendWaiting();

    // Ready for an operation other than a store: what waits goes first.
    bool live() {
        sendWaiting();
        return back->ready();
    }
    // Commands on the open connection; the first the server refuses is the
    // failure, its reply the text and code. Our dialogue sends them together
    // (a reply is read for each, refused or not), with EPSV behind them when
    // passiveBehind; curl's, one at a time.
    bool run(const std::vector<std::string>& commands, const std::string& shown,
             bool passiveBehind = false) {
        return back->run(commands, shown, passiveBehind);
    }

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
    bool renameOnce(const std::string& from, const std::string& to) {
        return run({"RNFR " + from, "RNTO " + to}, "");
    }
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
    std::deque<Direct> needDirect;
    void settleDirect();
    bool sending = false; // in sendWaiting()
};

} // namespace ftp
