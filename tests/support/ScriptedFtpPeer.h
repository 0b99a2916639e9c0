#pragma once
// A fake FTP server on 127.0.0.1 (ephemeral port) for faults a real server
// will not produce on demand. It runs on its own thread, serves one control
// connection at a time (another one while the client keeps the served one
// open is counted and closed; one after the client closed it waits its turn),
// answers the usual login and passive-store dialogue by itself, and follows a
// script for chosen commands:
//
//   testsupport::ScriptedFtpPeer peer;
//   peer.on("PASS", {.reply = "230-Welcome\n230 Logged in\n"});    // bare LF, multi-line
//   peer.on("STOR", {.stallAfter = 64 * 1024});                    // stop reading the data
//   peer.on("STOR", {.withholdFinal = true});                      // the next STOR after that
//   peer.always("TYPE", {.delay = std::chrono::milliseconds(300)});
//   client.HostName = peer.hostPort();
//   ... EXPECT_EQ(peer.commands(), (std::vector<std::string>{"USER u", ...}));
//
// on() scripts the next occurrence of a command (queued per command);
// always() every occurrence not otherwise scripted. "" stands for the
// greeting. The peer closes everything and ends its thread when destroyed,
// or by itself after maxLifetime.

#include <atomic>
#include <chrono>
#include <cstdint>
#include <deque>
#include <functional>
#include <map>
#include <mutex>
#include <string>
#include <thread>
#include <utility>
#include <vector>

namespace testsupport {

class ScriptedFtpPeer {
public:
    using ms = std::chrono::milliseconds;
    using Clock = std::chrono::steady_clock;

    struct Action {
        std::string reply; // sent as is (the caller picks CRLF or bare LF); empty: the usual reply
        ms delay{0};       // before the reply
        bool withhold = false; // never reply; go on reading commands
        bool close = false;    // close the control connection instead of replying
        bool hangUp = false;   // close it after the reply (for STOR: after the final reply)
        // STOR only (reply above is the preliminary 150 reply; a 4xx or 5xx
        // there refuses the store without taking data):
        std::int64_t stallAfter = -1; // stop reading the data after this many bytes
        std::int64_t dropAfter = -1;  // close the data connection after this many bytes
        std::size_t paceBytes = 0;    // read at most this many bytes ...
        ms paceInterval{0};           // ... per interval (a slow link)
        int receiveBuffer = 0;        // SO_RCVBUF of the data connection, 0: system default
        std::string finalReply;       // empty: "226 Transfer complete.\r\n"
        ms finalDelay{0};
        bool withholdFinal = false;
        bool closeAfterData = false; // close the control connection instead of the final reply
    };

    struct Stored {
        std::string name;      // argument of STOR, bytes as received
        std::string bytes;     // data received on its data connection
        bool complete = false; // the client closed the data connection
    };

    explicit ScriptedFtpPeer(ms maxLifetime = ms(60000));
    ~ScriptedFtpPeer();
    ScriptedFtpPeer(const ScriptedFtpPeer&) = delete;
    ScriptedFtpPeer& operator=(const ScriptedFtpPeer&) = delete;

    void on(const std::string& command, Action action);
    void always(const std::string& command, Action action);
    // LIST, NLST and MLSD not otherwise scripted: what lister returns for the
    // verb and the folder asked (the argument without "-a"-like options, else
    // the folder the last CWD named) goes over the data connection. Called
    // on the peer's thread, with no lock of the peer held. Unset: 502.
    using Lister = std::function<std::string(const std::string& verb, const std::string& folder)>;
    void listings(Lister lister);

    int port() const { return port_; }
    std::string hostPort() const { return "127.0.0.1:" + std::to_string(port_); }

    std::vector<std::string> commands() const;  // lines received, line end removed
    int count(const std::string& prefix) const; // commands beginning with prefix
    int connections() const; // control connections, including any refused while one was served
    // Served control connections that have ended (closed by the client, or
    // by the peer as scripted).
    int connectionsEnded() const;
    std::vector<Stored> stored() const;
    // The files the peer holds by name: what each store (STOR, APPE) left,
    // cut ones included, as SIZE, RNFR + RNTO and DELE have changed them.
    // CWD and MKD succeed for any folder unless scripted.
    std::map<std::string, std::string> files() const;
    // When the peer last received a data byte (stalls and slow links are timed from it).
    Clock::time_point lastDataReceived() const;
    // Waits (bounded) until a command beginning with prefix has arrived n times.
    bool waitFor(const std::string& prefix, int n = 1, ms timeout = ms(5000)) const;

private:
    void run();
    void serve(int ctrl);
    bool nextAction(const std::string& command, Action& out);
    bool send(int fd, const std::string& text);
    bool sleepFor(ms d, int ctrl);
    bool readLine(int ctrl, std::string& line);
    bool serveStore(int ctrl, const std::string& name, const Action& a, bool scripted,
                    bool append);
    std::string fileReply(const std::string& verb, const std::string& arg);
    void record(std::string line);
    void drainCommands(int ctrl, Clock::time_point until);
    void closeData();
    void refuseExtra(int ctrl);
    bool serveListing(int ctrl, const std::string& verb, const std::string& arg);

    std::atomic<bool> stop_{false};
    Clock::time_point deadline_;
    int listenFd_ = -1;
    int dataListenFd_ = -1;
    int port_ = 0;
    std::string inbuf_;

    mutable std::mutex mutex_;
    std::map<std::string, std::deque<Action>> once_;
    std::map<std::string, Action> always_;
    std::vector<std::string> commands_;
    std::vector<Stored> stored_;
    std::map<std::string, std::string> files_;
    std::string renameFrom_;
    Lister lister_;
    std::string cwd_ = "/";
    int connections_ = 0;
    int connectionsEnded_ = 0;
    Clock::time_point lastData_{};

    std::thread thread_;
};

} // namespace testsupport
