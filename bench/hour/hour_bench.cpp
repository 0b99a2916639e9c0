// The scripted hour, compressed: 200 files owed by an earlier run, the
// server down for 30 minutes (nothing listens: connection refused), a wrong
// password for 10 (the port leads to a server that refuses it), then fixed
// (the port leads to the right one) for the last 20. The front end of
// wendlemoor-sync runs it with every wait, retry and pause scaled by the
// same factor; the figures are the lines said on standard output (pane 1)
// and written to the target's history, which is printed too.
#include "engine/SyncState.h"
#include "frontend/HistoryLog.h"
#include "headless/SyncHeadless.h"
#include "tests/support/FtpServer.h"
#include "tests/support/TempDir.h"

#include <QCoreApplication>
#include <QTimer>

#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <map>
#include <mutex>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

namespace {

// A loopback port that is closed (connection refused) or forwards each
// connection to another port.
class TSwitchedPort {
public:
    // Binding to port 0 lets the system choose a free port; getsockname then tells which. The
    // number is kept, so that it can go into the configuration and be opened again after Close.
    TSwitchedPort() {
        listen(0);
        sockaddr_in a{};
        socklen_t n = sizeof a;
        ::getsockname(fd_, reinterpret_cast<sockaddr*>(&a), &n);
        port_ = ntohs(a.sin_port);
    }
    // The acceptor must be stopped first, as it adds to relays_. Each join then waits until that
    // connection has ended at one of its sides.
    ~TSwitchedPort() {
        close();
        for (auto& t : relays_)
            t.join();
    }
    int Port() const { return port_; }
    // close joins the old acceptor, so target_ changes while no thread reads it. stop_ must be
    // false before the new thread starts, or its loop would end at once. Connections already
    // relayed stay with their old target.
    void ForwardTo(int port) {
        close();
        target_ = port;
        listen(port_);
        stop_ = false;
        acceptor_ = std::thread([this] { accept(); });
    }
    void Close() { close(); }

private:
    void listen(int port) {
        fd_ = ::socket(AF_INET, SOCK_STREAM, 0);
        // Lets the same port be bound again while earlier connections on it still linger.
        const int one = 1;
        ::setsockopt(fd_, SOL_SOCKET, SO_REUSEADDR, &one, sizeof one);
        sockaddr_in a{};
        a.sin_family = AF_INET;
        a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        a.sin_port = htons(std::uint16_t(port));
        if (::bind(fd_, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0 || ::listen(fd_, 16) != 0) {
            std::perror("bind");
            std::exit(1);
        }
    }
    // Joins before closing the descriptor, so the acceptor never polls a closed one. A second call
    // does nothing, as the thread is no longer joinable and fd_ is -1.
    void close() {
        stop_ = true;
        if (acceptor_.joinable())
            acceptor_.join();
        if (fd_ >= 0)
            ::close(fd_);
        fd_ = -1;
    }
    void accept() {
        while (!stop_) {
            pollfd p{fd_, POLLIN, 0};
            // Wakes every 20 ms even when nobody connects, so that the loop notices stop_ soon.
            if (::poll(&p, 1, 20) <= 0)
                continue;
            const int client = ::accept(fd_, nullptr, nullptr);
            if (client < 0)
                continue;
            const int server = ::socket(AF_INET, SOCK_STREAM, 0);
            sockaddr_in a{};
            a.sin_family = AF_INET;
            a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
            a.sin_port = htons(std::uint16_t(target_));
            if (::connect(server, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0) {
                ::close(client);
                ::close(server);
                continue;
            }
            // The descriptors are captured by value, as the loop's variables are gone by the time
            // the thread uses them; the thread closes both. While the acceptor runs, nothing else
            // touches relays_.
            relays_.emplace_back([client, server] {
                pollfd fds[2] = {{client, POLLIN, 0}, {server, POLLIN, 0}};
                char buf[16384];
                for (bool open = true; open;) {
                    // After a second without traffic poll returns 0, no revents are set and the
                    // loop simply waits again.
                    if (::poll(fds, 2, 1000) < 0)
                        break;
                    for (int k = 0; k < 2 && open; ++k) {
                        if (!(fds[k].revents & (POLLIN | POLLHUP | POLLERR)))
                            continue;
                        const ssize_t n = ::read(fds[k].fd, buf, sizeof buf);
                        // Copies to the other side: 1 - k turns 0 into 1 and 1 into 0. End of
                        // stream, an error or a short write ends the relay for both sides.
                        open = n > 0 && ::write(fds[1 - k].fd, buf, size_t(n)) == n;
                    }
                }
                ::close(client);
                ::close(server);
            });
        }
    }

    int fd_ = -1, port_ = 0, target_ = 0;
    std::atomic<bool> stop_{true};
    std::thread acceptor_;
    std::vector<std::thread> relays_;
};

// A final newline adds no empty line: "a\nb\n" gives two lines and an empty text none.
std::vector<std::string> LinesOf(const std::string& text) {
    std::vector<std::string> out;
    std::istringstream in(text);
    for (std::string line; std::getline(in, line);)
        out.push_back(line);
    return out;
}

// A file that cannot be opened reads as an empty string.
std::string Slurp(const std::string& path) {
    std::ifstream in(path, std::ios::binary);
    std::stringstream s;
    s << in.rdbuf();
    return s.str();
}

// Runs the front end until done, or for ms then a termination.
int Run(SyncHeadless::TOptions options, int ms, const std::function<void(double)>& phase) {
    // Stays -1 if the loop ends without the front end having reported a code.
    int code = -1;
    SyncHeadless::TSyncHeadless front(std::move(options), [&](int c) {
        code = c;
        QCoreApplication::exit(0);
    });
    // Start is put off until the event loop runs, because a QCoreApplication::exit called before
    // exec would have no effect and the loop would then never end.
    QTimer::singleShot(0, &front, [&] { front.Start(); });
    QTimer end;
    // With ms at 0 no timer is set, and the front end has to finish by itself.
    if (ms > 0) {
        end.setSingleShot(true);
        QObject::connect(&end, &QTimer::timeout, [&] { front.Terminate(); });
        end.start(ms);
    }
    // Called just before the loop starts, so timers set in it count from about the same moment as
    // the end timer.
    if (phase)
        phase(0);
    QCoreApplication::exec();
    return code;
}

} // namespace

int main(int argc, char** argv) {
    QCoreApplication app(argc, argv);
    const double scale = argc > 1 ? std::atof(argv[1]) : 0.01;
    // Turns seconds of the scripted hour into real milliseconds: at scale 0.01 the 3600 seconds
    // become 36,000 ms. Fractions are cut off.
    const auto scaled = [scale](double seconds) { return int(seconds * 1000 * scale); };

    testsupport::FtpServer right;
    testsupport::FtpServer::Options wrongOptions;
    // The configuration below carries the password of right, so this server refuses the login.
    wrongOptions.password = "another password";
    testsupport::FtpServer wrong(wrongOptions);
    TSwitchedPort port;
    // The constructor has already fixed the port number for the configuration; from here on
    // connections to it are refused.
    port.Close();

    testsupport::TempDir site{"wendlemoor-hour-site"};
    for (int i = 0; i < 200; ++i)
        site.write("page" + std::to_string(i) + ".html", "<p>" + std::to_string(i) + "</p>");
    testsupport::TempDir home{"wendlemoor-hour"};
    const std::string ini = home.write(
        "wendlemoor.ini", "[Site]\nHostname=127.0.0.1:" + std::to_string(port.Port()) +
                              "\nUsername=" + right.user() + "\nPassword=" + right.password() +
                              "\nLocaldir=" + site.path() + "\nHostdir=/\nFilename=*.*\n");
    // Both runs use this folder, which is how the hour starts with the files owed by the setup.
    const std::string state = home / "state";
    const std::string out1 = home / "setup.out", out2 = home / "hour.out", err = home / "hour.err";

    SyncHeadless::TOptions o;
    o.ConfigPath = ini;
    o.SecretWait = std::chrono::milliseconds(200);
    o.Engine.StateFolder = state;
    o.Engine.FtpTimeout = 2;
    // The setup: one pass while the server is down owes all 200 files.
    {
        // A copy of the shared options, so the streams and StopAfterPass set here do not leak into
        // the hour. As the run stops after its pass, it needs no time limit.
        SyncHeadless::TOptions setup = o;
        setup.StopAfterPass = true;
        setup.Out = std::fopen(out1.c_str(), "w");
        setup.Err = std::fopen((home / "setup.err").c_str(), "w");
        Run(setup, 0, nullptr);
        // Closing flushes what was written, so the files can be read back in full.
        std::fclose(setup.Out);
        std::fclose(setup.Err);
    }
    std::string logPath;
    // The history is recognised by its extension. The hour adds to the same file, since its state
    // folder and configuration are unchanged.
    for (const auto& e : std::filesystem::directory_iterator(state))
        if (e.path().extension() == ".log")
            logPath = e.path().string();
    // Marks where the setup's lines end, to tell them from the hour's later on.
    const std::size_t setupLogLines = LinesOf(Slurp(logPath)).size();

    // The hour.
    o.StopAfterPass = false;
    o.Engine.PauseScale = scale;
    // At scale 0.01 the shortest retry delay of 10 s becomes 100 ms and the longest of 300 s
    // becomes 3,000 ms.
    o.Engine.RetryDelayMin = std::chrono::milliseconds(scaled(10));
    o.Engine.RetryDelayMax = std::chrono::milliseconds(scaled(300));
    o.Out = std::fopen(out2.c_str(), "w");
    o.Err = std::fopen(err.c_str(), "w");
    const auto began = std::chrono::steady_clock::now();
    Run(o, scaled(3600), [&](double) {
        // At scale 0.01 the port opens to the wrong server after 18,000 ms and moves to the right
        // one after 24,000 ms. Both timers fire in the front end's own event loop.
        QTimer::singleShot(scaled(30 * 60), [&] { port.ForwardTo(wrong.port()); });
        QTimer::singleShot(scaled(40 * 60), [&] { port.ForwardTo(right.port()); });
    });
    std::fclose(o.Out);
    std::fclose(o.Err);
    const double took =
        std::chrono::duration<double>(std::chrono::steady_clock::now() - began).count();

    const auto pane1 = LinesOf(Slurp(out2));
    const auto history = LinesOf(Slurp(logPath));
    // Skips the setup's lines; this relies on the history only growing between the two reads.
    const std::vector<std::string> hour(history.begin() + long(setupLogLines), history.end());
    std::size_t sent = 0;
    // Each file found counts as 1. Only the server with the right password is looked at, and only
    // for the presence of the names.
    for (int i = 0; i < 200; ++i)
        sent += std::filesystem::exists(right.path("page" + std::to_string(i) + ".html"));
    std::map<std::string, int> causes;
    // Counts the lines that begin with one of the two causes; a cause never said gets no entry and
    // is not printed.
    for (const auto& line : pane1)
        for (const char* cause : {"Cannot connect to ", "Login refused by "})
            if (line.rfind(cause, 0) == 0)
                ++causes[cause];

    std::printf("scripted hour at scale %g (%.1f s): 200 files owed; down 30 min, wrong password "
                "10 min, then fixed\n",
                scale, took);
    std::printf("  pane 1 (standard output): %zu lines\n", pane1.size());
    std::printf("  history of the hour:      %zu lines (%zu more from the setup run)\n",
                hour.size(), setupLogLines);
    std::printf("  standard error:           %zu lines\n", LinesOf(Slurp(err)).size());
    for (const auto& [cause, n] : causes)
        std::printf("  said \"%s...\": %d time(s)\n", cause.c_str(), n);
    std::printf("  files on the server at the end: %zu of 200\n", sent);
    std::printf("\nThe history of the hour (%s):\n", logPath.c_str());
    for (const auto& line : hour)
        std::printf("  %s\n", line.c_str());
    // Succeeds only if all 200 files arrived and standard output stayed below 100 lines, so a
    // flood of repeated messages fails the run too.
    return sent == 200 && pane1.size() < 100 ? 0 : 1;
}
