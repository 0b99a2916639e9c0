// Upload throughput: TFtpClient against the curl command line, both over one
// control connection to the same pyftpdlib server on loopback, in one run.
// Prints the median and the best of N rounds for each side, files/s, MiB/s
// and the time ratio TFtpClient / curl (lower is better).

#include "bench/BenchUtil.h"
#include "ftp/FtpClient.h"
#include "tests/support/FtpServer.h"
#include "tests/support/TempDir.h"

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <string>
#include <vector>
namespace {

using benchutil::best;
using benchutil::Clock;
using benchutil::median;
using benchutil::quoted;
using benchutil::randomBytes;
using benchutil::seconds;
// The labels given to report in main spell out these counts and sizes by hand, so change both
// together.
constexpr int SmallFiles = 1000;
constexpr int SmallSize = 4096;
constexpr int Folders = 10;
constexpr std::size_t BigSize = 256u << 20;

struct Upload {
    std::string local, remote; // remote: absolute path on the server
};

// One Connect, every Put, one Quit.
double viaClient(const testsupport::FtpServer& server, const std::vector<Upload>& files) {
    ftp::TFtpClient client;
    client.HostName = server.hostPort();
    client.UserName = server.user();
    client.PassWord = server.password();
    // The clock starts before the login and stops after Quit, since curl's time in viaCurl also
    // covers its login and its end.
    auto start = Clock::now();
    if (!client.Connect() || !client.TypeSet()) {
        std::fprintf(stderr, "connect failed: %s\n", client.ErrorMessage().c_str());
        std::exit(1);
    }
    // The same client object serves every file; only the two names change between calls, so no
    // login is repeated.
    for (const auto& f : files) {
        client.LocalFileName = f.local;
        client.HostFileName = f.remote;
        if (!client.Put()) {
            std::fprintf(stderr, "put %s failed: %s\n", f.remote.c_str(),
                         client.ErrorMessage().c_str());
            std::exit(1);
        }
    }
    client.Quit();
    return seconds(start);
}

// One curl process; it keeps its connection across the URLs of its config.
double viaCurl(const testsupport::FtpServer& server, const std::vector<Upload>& files,
               const testsupport::TempDir& work) {
    // The config is written before the clock starts, and the inner block closes the stream so that
    // curl finds the whole file on disk.
    std::string config = work / "curl.cfg";
    {
        std::ofstream out(config);
        // With nocwd curl sends the full path with the upload command instead of changing folder
        // first, which saves round trips per file.
        out << "silent\nshow-error\nfail\nftp-method = nocwd\n";
        out << "user = " << quoted(server.user() + ":" + server.password()) << "\n";
        for (const auto& f : files) {
            // curl pairs each upload-file with a url in the order they appear, so the two lines
            // must stay together.
            out << "upload-file = " << quoted(f.local) << "\n";
            // A plain path in an FTP URL is relative to the login folder; the leading %2F makes it
            // absolute. "/curl/d3/f13.bin" ends up as "/%2Fcurl/d3/f13.bin".
            out << "url = " << quoted("ftp://" + server.hostPort() + "/%2F" + f.remote.substr(1))
                << "\n";
        }
    }
    auto start = Clock::now();
    int status = -1;
    // --disable has to be the first argument: only there does it keep curl from reading the user's
    // own .curlrc.
    testsupport::RunCommand({"curl", "--disable", "-K", config}, &status);
    double t = seconds(start);
    if (status != 0) {
        std::fprintf(stderr, "curl failed (status %d)\n", status);
        std::exit(1);
    }
    return t;
}

// Compares sizes, not contents. A remote file that is missing makes file_size throw, which ends
// the run as well.
void check(const testsupport::FtpServer& server, const std::vector<Upload>& files) {
    for (const auto& f : files) {
        auto remote = server.path(f.remote.substr(1));
        if (std::filesystem::file_size(remote) != std::filesystem::file_size(f.local)) {
            std::fprintf(stderr, "size differs: %s\n", f.remote.c_str());
            std::exit(1);
        }
    }
}

// Moves the remote side below a folder of its own and keeps the local side: with top "client",
// "/d3/f13.bin" becomes "/client/d3/f13.bin". So the two programs never write to the same remote
// file.
std::vector<Upload> under(const std::vector<Upload>& files, const std::string& top) {
    std::vector<Upload> out = files;
    for (auto& f : out)
        f.remote = "/" + top + f.remote;
    return out;
}

void report(const char* what, double client, double curl, double files, double mib) {
    std::printf("%-22s TFtpClient %8.3f s %9.1f files/s %8.1f MiB/s | curl %8.3f s %9.1f "
                "files/s %8.1f MiB/s | ratio %.2fx\n",
                what, client, files / client, mib / client, curl, files / curl, mib / curl,
                client / curl);
}

} // namespace

int main(int argc, char** argv) {
    // atoi gives 0 for text that is no number, so such an argument means one round.
    int rounds = argc > 1 ? std::max(1, std::atoi(argv[1])) : 3;
    testsupport::FtpServer server;
    testsupport::TempDir local("wendlemoor-bench");

    std::vector<Upload> small, big;
    for (int i = 0; i < SmallFiles; ++i) {
        // Appended piecewise: GCC 12 warns falsely on "literal" + std::string&&.
        std::string rel = "d";
        rel.append(std::to_string(i % Folders))
            .append("/f")
            .append(std::to_string(i))
            .append(".bin");
        // The seed differs per file, so no two neighbours share their content, yet every run sends
        // the same bytes.
        small.push_back(
            {local.write(std::string("small/").append(rel), randomBytes(SmallSize, i + 1)),
             "/" + rel});
    }
    big.push_back({local.write("big.bin", randomBytes(BigSize, 7)), "/big.bin"});
    // Neither side is told to create folders, so they must exist before the first upload. This
    // also creates the parents of /client/big.bin and /curl/big.bin.
    for (const char* top : {"client", "curl"})
        for (int d = 0; d < Folders; ++d)
            std::filesystem::create_directories(
                server.path(std::string(top) + "/d" + std::to_string(d)));

    std::vector<double> clientSmall, curlSmall, clientBig, curlBig;
    for (int r = 0; r < rounds; ++r) {
        // Alternate who goes first, so neither always meets a warm server.
        bool clientFirst = r % 2 == 0;
        for (int side = 0; side < 2; ++side) {
            // In round 0 side 0 is the client and side 1 is curl; in round 1 the test turns around
            // and curl goes first.
            if ((side == 0) == clientFirst) {
                clientSmall.push_back(viaClient(server, under(small, "client")));
                clientBig.push_back(viaClient(server, under(big, "client")));
            } else {
                curlSmall.push_back(viaCurl(server, under(small, "curl"), local));
                curlBig.push_back(viaCurl(server, under(big, "curl"), local));
            }
        }
    }
    // Every round writes to the same remote paths, so this looks at what the last round left,
    // outside the timed part.
    check(server, under(small, "client"));
    check(server, under(small, "curl"));
    check(server, under(big, "client"));
    check(server, under(big, "curl"));

    std::printf("%d rounds, pyftpdlib on loopback, one control connection each\n", rounds);
    // 1000 * 4096 / 1048576 is about 3.9 MiB for the small files; the big one is 256 MiB.
    const double smallMiB = SmallFiles * SmallSize / 1048576.0, bigMiB = BigSize / 1048576.0;
    report("1000 x 4 KiB, median", median(clientSmall), median(curlSmall), SmallFiles, smallMiB);
    report("1000 x 4 KiB, best", best(clientSmall), best(curlSmall), SmallFiles, smallMiB);
    report("256 MiB, median", median(clientBig), median(curlBig), 1, bigMiB);
    report("256 MiB, best", best(clientBig), best(curlBig), 1, bigMiB);
    std::printf("(ratio = TFtpClient time / curl time, lower is better; aim <= 1.1x)\n");
    return 0;
}
