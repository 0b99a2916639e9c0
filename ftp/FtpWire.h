#pragma once
// FTP and FTP over TLS on a dialogue of our own (libcurl sends each command
// after the previous reply and fixes the sequence per transfer): one
// control connection, a data connection per store, commands sent together
// where every server we test against takes them so (see README), and each
// reply matched to the command it answers, so that the dialogue is never out
// of step. TFtpClient runs its ftp://, ftpes:// and ftps:// operations here.
// Private to ftp/.

#include "ftp/FtpConnection.h"
#include "ftp/FtpControl.h"
#include "ftp/FtpData.h"
#include "ftp/FtpLink.h"
#include "ftp/FtpTls.h"

#include <atomic>
#include <chrono>
#include <cstdint>
#include <functional>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

namespace ftp::detail {

class Wire {
public:
    Wire(Connection& connection, Tls& tls);
    ~Wire();
    Wire(const Wire&) = delete;
    Wire& operator=(const Wire&) = delete;

    // Pass thread. Each returns true on success, false with the failure set
    // on the connection struct.
    // A fresh control connection to c.at and the login; anything open goes first.
    bool connect();
    // The transfer type of the next stores; TYPE goes out with the first
    // store that needs it.
    bool typeSet(bool binary);
    // STOR `remote` with `size` bytes read from `fd`; from `offset` on, APPE
    // of the rest (the server holds that many bytes of the file already).
    // `ahead` go out while the data connection is made (a rename of the
    // previous file, say), their replies in `aheadReplies` before STOR goes.
    bool put(int fd, std::int64_t size, const std::string& remote, std::int64_t offset = 0,
             const std::vector<std::string>& ahead = {},
             std::vector<Reply>* aheadReplies = nullptr);
    // After put(): the bytes of the file the server took (offset included).
    std::int64_t bytesStored() const { return stored_; }
    // TYPE I is in force on this connection (a SIZE needs it); noteBinary()
    // after the caller sent it itself.
    bool binaryInForce() const { return typeSent_ == 'I'; }
    void noteBinary() { typeSent_ = 'I'; }
    // Commands sent together, one reply taken for each, in order (a
    // refusal is a reply like any other); false when the connection failed.
    // With passiveBehind, EPSV goes behind them and its answer is kept for
    // the next put(): a size check or a rename costs the next store nothing.
    bool exchange(const std::vector<std::string>& commands, std::vector<Reply>& replies,
                  bool passiveBehind = false);
    // A command answered over a data connection (LIST, MLSD): what came.
    // False with the failure set when the command or the transfer failed.
    bool receive(const std::string& command, std::string& data);
    bool quit();
    // Closes whatever is open, without a goodbye.
    void drop();

    // In place of quit(): the control connection stays open for the next
    // connect() to the same server with the same login, which takes it over
    // at once. Meanwhile a thread of its own sends NOOP every `keepAlive`,
    // says nothing to the display, and ends the connection with QUIT after
    // `closeAfter` without work, or when the server has closed it.
    void hold(std::chrono::milliseconds keepAlive, std::chrono::milliseconds closeAfter);
    // Any thread: a held connection ends now (QUIT), without waiting here.
    void release();
    // Pass thread: the same, waiting for the goodbye (2 s at most).
    void endHold() { stopKeeper(Stop::Release); }
    // Pass thread, before connect(): takes over the held connection when it
    // is still there and c.at and the login are the same; else false.
    bool resume();

    // False, with the failure set, when no operation can run now; else the
    // idle clock starts for the operation.
    bool ready();

    // Any thread.
    void abort();
    bool connected() const { return connected_; }

    // The last put() failed on its data connection (refused or broken, a
    // 425 or 426 reply) with the control connection in step: the same store
    // may work when tried again.
    bool dataFailed() const { return dataFailed_; }
    // No command goes before the last one's reply on this server.
    bool oneAtATime() const { return oneAtATime_; }
    // The last put() failed on the local file (errno), or 0.
    int readErrno() const { return readErrno_; }

private:
    // put() once, on the connection as it stands.
    bool store(int fd, std::int64_t size, const std::string& remote, std::int64_t offset,
               const std::vector<std::string>& ahead, std::vector<Reply>* aheadReplies);
    // The one state of the control connection, changed only by setState().
    enum class State { Closed, Ready, Broken };
    void setState(State s);
    void say(const std::string& line);

    // The control connection cannot go on: the failure (abort, time-out or a
    // lost connection) is set and everything closed.
    bool broken(Io why);
    // A fresh connection in place of one out of step; the failure stays.
    void restart();
    // `ok`, unless replies are still owed: the connection then starts afresh.
    bool settled(bool ok);
    bool refusedBy(const Reply& r);
    bool login();
    bool startControlTls();
    // The reply to a command that is no transfer (preliminary ones and a
    // stray end of transfer passed over).
    Io answer(Reply& r);
    Io sendAndReply(const std::string& command, Reply& r);
    // The data connection's address (passive) or listener (active), with
    // TYPE sent along when due. False with the failure set.
    bool openData(Channel& data, int& listener, const std::vector<std::string>& ahead,
                  std::vector<Reply>* aheadReplies, const std::string& store, bool& storeSent,
                  bool& holdData);
    // The final reply of a store (its preliminary ones passed over).
    Io storeReply(Reply& r);
    bool connectData(Channel& data, int port, std::size_t aheadLeft,
                     std::vector<Reply>* aheadReplies, bool storeSent);
    // command: the STOR to send first, "" when it went already; holdData:
    // no byte goes on the data connection before the store's 1xx reply.
    bool transfer(Channel& data, int listener, int fd, std::int64_t size,
                  const std::string& command, bool holdData);
    // The data connection's TLS, when the scheme has it: started, and false
    // with `why` set when it could not be.
    bool startDataTls(Channel& data, std::string& why);
    // Active mode: the data connection, when the server is what made it.
    int acceptData(int listener);
    // A data connection on its way to a transfer: accepted (active mode),
    // then its TLS handshake where the scheme has one. Stores and listings
    // open theirs so.
    struct DataLeg {
        enum class Phase { Accepting, Handshake, Open, Closing, Gone };
        DataLeg(Channel& data, int listening)
            : ch(data), listener(listening),
              phase(listening >= 0 ? Phase::Accepting : Phase::Handshake) {}
        Channel& ch;
        int listener;
        Phase phase;
        bool tlsStarted = false;
        bool certificateRefused = false;
        std::string error; // why it ended early
    };
    // Its TLS handshake begins, or without TLS it is open at once.
    void legStart(DataLeg& leg);
    // What it waits for while it opens (fd -1: nothing yet).
    pollfd legWait(const DataLeg& leg) const;
    // One event while it opens: the connection accepted, a handshake step.
    void legStep(DataLeg& leg);
    // A file on its way out: what was read of it and not yet sent.
    struct Outgoing {
        std::vector<char> buf;
        std::size_t len = 0, off = 0;
        std::int64_t sent = 0;
        bool ended = false; // all of it read
    };
    bool push(DataLeg& leg, int fd, std::int64_t size, Outgoing& out);
    bool storeEnded(const Reply& final, const DataLeg& leg, std::int64_t sent, std::int64_t size);
    void dataFailure(std::string text, int code = 0);
    SSL_SESSION* controlSession();

    // What a held connection must match to be taken over (the password
    // included; kept in memory only).
    std::string heldKey() const;
    void keep(std::chrono::milliseconds keepAlive, std::chrono::milliseconds closeAfter,
              std::chrono::milliseconds limit);
    enum class Stop { None, Resume, Release };
    void stopKeeper(Stop how);
    void closeControl();

    Connection& c;
    Tls& tls_;
    Link link_;
    Control control_;
    SSL_CTX* ctx_ = nullptr;
    std::string sni_;

    State state_ = State::Closed;
    std::atomic<bool> connected_{false};
    bool binary_ = true;
    int typeSent_ = 0; // 'I' or 'A' once TYPE went out on this connection
    bool oneAtATime_ = false; // the server takes no commands sent ahead
    std::string stepKey_;     // heldKey() of the server oneAtATime_ is of
    bool storeWithPassive_ = false; // the last store went in one write with its EPSV
    bool storeBegun_ = false; // the last store's 1xx reply came
    bool trial_ = false;
    int trialsWorked_ = 0; // stores that worked one command at a time after failing sent ahead // the next store goes one command at a time, to see
    bool epsvRefused_ = false;
    bool eprtRefused_ = false;
    bool dataFailed_ = false;
    bool quitting_ = false;
    std::int64_t stored_ = 0; // bytes the server took in the last put()
    int prefetchedPort_ = 0;  // a passive port asked for behind other commands

    // The held connection and its keeper thread.
    std::thread keeper_;
    std::mutex keeperMutex_; // guards stop_ against release() from any thread
    Stop stop_ = Stop::None;
    bool held_ = false;   // the keeper runs: Abort() releases instead of cutting
    int wakeKeeper_ = -1; // eventfd
    bool quiet_ = false;  // no display while held: the pass that owned it is gone
    std::string key_;     // heldKey() of the open connection
    // The TLS session of the last control connection, resumed by the next one
    // to the same server with the same trust.
    SSL_SESSION* lastSession_ = nullptr;
    std::string lastSessionKey_;
    int readErrno_ = 0;
};

} // namespace ftp::detail
