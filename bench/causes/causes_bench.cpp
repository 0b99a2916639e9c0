// Thirty scripted minutes of lasting causes, compressed: a first run of a
// site with subfolders the server lacks (CreateFolders=0) for 15 minutes;
// then the folders are made and four large files saved onto a disk that is
// full, for 10 minutes; then the disk has room. wendlemoor-sync's front end
// runs it (start, --verbose) against vsftpd serving a 1 MiB tmpfs, with
// every pause, wait and retry scaled by the same factor. The figures are the
// lines of pane 1 (standard output), of pane 2 and of the causes on
// standard error, of the history, and the commands the server received.
#include "headless/SyncHeadless.h"
#include "tests/support/TempDir.h"
#include "tests/support/VsftpdServer.h"

#include <QCoreApplication>
#include <QTimer>

#include <pwd.h>
#include <sys/mount.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <map>
#include <sstream>
#include <string>
#include <vector>

namespace {

// A file that cannot be opened gives no lines, the same as an empty one, and a final newline adds
// no empty line at the end.
std::vector<std::string> LinesOf(const std::string& path) {
    std::vector<std::string> out;
    std::ifstream in(path, std::ios::binary);
    for (std::string line; std::getline(in, line);)
        out.push_back(line);
    return out;
}

// The commands in vsftpd's protocol log, by verb.
std::map<std::string, int> Commands(const std::vector<std::string>& log) {
    std::map<std::string, int> verbs;
    const std::string mark = "FTP command: Client \"127.0.0.1\", \"";
    for (const auto& line : log) {
        const auto at = line.find(mark);
        if (at == std::string::npos)
            continue;
        // A log line ending in "STOR sub1/p0.html" is cut to start at STOR and then at the space,
        // giving STOR. A command without an argument, such as "PWD", is cut at its closing quote
        // instead.
        const std::string command = line.substr(at + mark.size());
        ++verbs[command.substr(0, command.find_first_of(" \""))];
    }
    return verbs;
}

// The ftp account owns the mount's root, and mode 0755 lets no other ordinary account write there.
// Mounting needs root; false leaves the reason in errno for the caller's perror.
bool Mount(const std::string& where, const std::string& size, bool again) {
    const passwd* ftp = getpwnam("ftp");
    const std::string data = "size=" + size + ",mode=0755,uid=" + std::to_string(ftp->pw_uid) +
                             ",gid=" + std::to_string(ftp->pw_gid);
    // A remount changes the size limit of the tmpfs in place and keeps the files in it, so what
    // was uploaded before minute 25 is still there for the count at the end.
    return ::mount("tmpfs", where.c_str(), "tmpfs", again ? MS_REMOUNT : 0, data.c_str()) == 0;
}

// Only the last folder of the path is given to the ftp account, so a nested path would need a call
// for each level.
void MakeServerFolder(const std::string& path) {
    const passwd* ftp = getpwnam("ftp");
    std::filesystem::create_directories(path);
    if (::chown(path.c_str(), ftp->pw_uid, ftp->pw_gid) != 0)
        std::perror("chown");
}

} // namespace

int main(int argc, char** argv) {
    QCoreApplication app(argc, argv);
    const double scale = argc > 1 ? std::atof(argv[1]) : 0.01;
    // Script seconds to real milliseconds, with the fraction dropped: at the default 0.01, minute
    // 15 is 900 * 1000 * 0.01 = 9000 ms, and a 10 second retry delay is 100 ms.
    const auto scaled = [scale](double seconds) { return int(seconds * 1000 * scale); };
    // Exit code 2 means the bench could not run here; 1 is kept for a run that ended with the
    // wrong files on the server.
    if (const std::string why = testsupport::VsftpdServer::Unavailable(); !why.empty()) {
        std::fprintf(stderr, "causes_bench: %s\n", why.c_str());
        return 2;
    }
    testsupport::VsftpdServer server("", "");
    const std::string www = server.path("www");
    if (!Mount(www, "1m", false)) {
        std::perror("mount tmpfs (root needed)");
        return 2;
    }
    // Gone before the server's root is removed, however the run ends.
    struct TUnmount {
        std::string at;
        // Locals are destroyed in reverse order, so this runs before the server's destructor only
        // as long as it is declared after the server.
        ~TUnmount() { ::umount(at.c_str()); }
    } unmount{www};

    testsupport::TempDir site{"wendlemoor-causes-site"};
    // These three lie at the top of the site and need no subfolder on the server, unlike the
    // twenty that follow.
    for (const char* name : {"index.html", "style.css", "about.html"})
        site.write(name, std::string("<p>") + name + "</p>");
    for (int i = 0; i < 10; ++i) {
        site.write("sub1/p" + std::to_string(i) + ".html", "<p>one " + std::to_string(i) + "</p>");
        site.write("sub2/q" + std::to_string(i) + ".html", "<p>two " + std::to_string(i) + "</p>");
    }
    testsupport::TempDir home{"wendlemoor-causes"};
    const std::string ini = home.write(
        "wendlemoor.ini", "[Site]\nHostname=" + server.hostPort() +
                              "\nUsername=anonymous\nPassword=\nLocaldir=" + site.path() +
                              "\nHostdir=/www\nFilename=*.*\n");
    const std::string out = home / "out", err = home / "err";

    SyncHeadless::TOptions o;
    o.ConfigPath = ini;
    o.SecretWait = std::chrono::milliseconds(200);
    o.StopAfterPass = false;
    o.Verbose = true;
    o.Engine.StateFolder = home / "state";
    // Not scaled, unlike the delays below: it stays 2 at every scale, as SecretWait stays 200 ms.
    o.Engine.FtpTimeout = 2;
    o.Engine.PauseScale = scale;
    o.Engine.RetryDelayMin = std::chrono::milliseconds(scaled(10));
    o.Engine.RetryDelayMax = std::chrono::milliseconds(scaled(300));
    o.Engine.UploadQuiet = std::chrono::milliseconds(scaled(1));
    o.Out = std::fopen(out.c_str(), "w");
    o.Err = std::fopen(err.c_str(), "w");

    std::size_t logAtFull = 0, logAtRoom = 0, tempOnFullDisk = 0;
    const auto began = std::chrono::steady_clock::now();
    {
        // The callback ends the event loop below. The enclosing block destroys the front end
        // before its two output files are closed.
        SyncHeadless::TSyncHeadless front(o, [](int) { QCoreApplication::exit(0); });
        // Started from the event loop, not directly, because QCoreApplication::exit does nothing
        // while no loop is running and an early end would be lost.
        QTimer::singleShot(0, &front, [&] { front.Start(); });
        // Minute 15: the folders made on the server; large files saved onto its full disk.
        QTimer::singleShot(scaled(15 * 60), [&] {
            // Read before the folders are made, so that the commands they lead to count towards
            // the full disk phase.
            logAtFull = std::size_t(server.count("FTP command"));
            MakeServerFolder(www + "/sub1");
            MakeServerFolder(www + "/sub2");
            // Each file is 1,200,000 bytes and the disk holds 1,048,576, so not one of them fits
            // even alone. All four, 4.8 million bytes, fit in the later 20 MiB.
            for (int i = 0; i < 4; ++i)
                site.write("big" + std::to_string(i) + ".bin",
                           std::string(1'200'000, char('a' + i)));
        });
        // Minute 25: room again.
        QTimer::singleShot(scaled(25 * 60), [&] {
            logAtRoom = std::size_t(server.count("FTP command"));
            // Counted before the remount, while the disk is still full.
            for (const auto& e : std::filesystem::recursive_directory_iterator(www))
                tempOnFullDisk +=
                    e.path().filename().string().find(".wendlemoor-part") != std::string::npos;
            if (!Mount(www, "20m", true))
                std::perror("remount");
        });
        // The loop keeps running after this call, until the front end's callback ends it.
        QTimer::singleShot(scaled(30 * 60), [&] { front.Terminate(); });
        QCoreApplication::exec();
    }
    // Closing flushes what is still buffered; LinesOf reads both files by path further down.
    std::fclose(o.Out);
    std::fclose(o.Err);
    const double took =
        std::chrono::duration<double>(std::chrono::steady_clock::now() - began).count();

    std::vector<std::string> log;
    {
        std::istringstream in(server.log());
        for (std::string s; std::getline(in, s);)
            log.push_back(s);
    }
    // The history is found by its extension, so the figures rely on one .log file in the state
    // folder.
    std::string history;
    for (const auto& e : std::filesystem::directory_iterator(home / "state"))
        if (e.path().extension() == ".log")
            history = e.path().string();
    std::size_t stderrLines = 0, pane2 = 0;
    // Both kinds of line share this file. A line starting with the program's prefix is a cause,
    // and the rest belongs to pane 2.
    for (const auto& line : LinesOf(err))
        (line.rfind("wendlemoor-sync: ", 0) == 0 ? stderrLines : pane2) += 1;
    std::size_t onServer = 0, temporary = 0;
    // This has to happen while the tmpfs is still mounted, as the uploaded files exist only there.
    for (const auto& e : std::filesystem::recursive_directory_iterator(www)) {
        if (!e.is_regular_file())
            continue;
        const std::string name = e.path().filename().string();
        (name.find(".wendlemoor-part") != std::string::npos ? temporary : onServer) += 1;
    }
    const std::size_t commandsTotal = std::size_t(server.count("FTP command"));

    std::printf("30 scripted minutes at scale %g (%.1f s): subfolders missing for 15 min "
                "(CreateFolders=0), then a full disk for 10 min, then room\n",
                scale, took);
    std::printf("  pane 1 (standard output):       %zu lines\n", LinesOf(out).size());
    std::printf("  pane 2 (--verbose):              %zu lines\n", pane2);
    std::printf("  causes on standard error:        %zu lines\n", stderrLines);
    std::printf("  history:                         %zu lines, %ju bytes\n",
                LinesOf(history).size(), std::uintmax_t(std::filesystem::file_size(history)));
    // The counts are running totals, so each phase is a difference: totals of 200, 350 and 500
    // would print as 200, 150 and 150.
    std::printf("  commands the server received:    %zu (%zu while folders were missing, %zu "
                "while the disk was full, %zu after)\n",
                commandsTotal, logAtFull, logAtRoom - logAtFull, commandsTotal - logAtRoom);
    std::printf("  by verb:");
    for (const auto& [verb, n] : Commands(log))
        std::printf(" %s %d", verb.c_str(), n);
    std::printf("\n  temporary files of ours on the full disk at minute 25: %zu\n", tempOnFullDisk);
    std::printf("  files on the server at the end: %zu of 27, temporary files left: %zu\n",
                onServer, temporary);
    // Being set is enough, whatever the value.
    if (std::getenv("CAUSES_BENCH_SHOW")) {
        std::printf("\nPane 1:\n");
        for (const auto& line : LinesOf(out))
            std::printf("  %s\n", line.c_str());
    }
    std::printf("\nStandard error without pane 2:\n");
    for (const auto& line : LinesOf(err))
        if (line.rfind("wendlemoor-sync: ", 0) == 0)
            std::printf("  %s\n", line.c_str());
    // 27 is the 3 top pages, the 20 in sub1 and sub2 and the 4 large files, so a change to the
    // site above must change it here and in the line printed above.
    return onServer == 27 && temporary == 0 ? 0 : 1;
}
