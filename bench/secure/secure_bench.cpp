// Upload throughput over FTPS (explicit TLS) and SFTP: TFtpClient against the
// curl command line with the same protocol options, each over one connection
// to the same loopback server, rounds interleaved in one run. Prints medians
// and bests of both sides and the ratios.

#include "bench/BenchUtil.h"
#include "ftp/FtpClient.h"
#include "tests/support/FtpServer.h"
#include "tests/support/SftpServer.h"
#include "tests/support/TempDir.h"
#include "tests/support/TlsFiles.h"
#include "tests/support/VsftpdServer.h"

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <functional>
#include <memory>
#include <pwd.h>
#include <string>
#include <unistd.h>
#include <vector>

namespace {

using benchutil::best;
using benchutil::Clock;
using benchutil::median;
using benchutil::quoted;
using benchutil::randomBytes;
using benchutil::seconds;
// Uploads the same local files through TFtpClient and through curl, and compares the times. main
// writes the files, then for each protocol starts a server and describes it in a Target, whose
// callbacks refer to that server and so must not outlive it. run makes the folders, alternates
// viaClient and viaCurl over several rounds into separate remote folders, has check compare sizes,
// and passes the times to report. A failed upload or a size mismatch exits with 1 before that
// protocol's figures are printed.
constexpr int SmallFiles = 1000;
constexpr int SmallSize = 4096;
// main spreads the small files over d0 up to d9 with this number and makeFolders creates the same
// set, so both must use it. It has to be at least 1, since the big file goes into d0.
constexpr int Folders = 10;

struct Upload {
    // The remote path must start with "/": the URL and the server path are both built by cutting
    // off its first character.
    std::string local, remote; // remote: absolute path on the server
};

// One protocol under test: how to set up the client, how to speak to curl,
// and where the server keeps a remote path.
struct Target {
    std::string name;
    std::string hostName; // for TFtpClient
    // Called after HostName is set and before Connect(), so login and trust settings belong here.
    std::function<void(ftp::TFtpClient&)> configure;
    // Each line needs its own newline, because viaCurl appends the upload entries directly after
    // this text.
    std::string curlOptions; // lines of a curl config file
    std::string urlBase;     // URL prefix a remote path (without its "/") is appended to
    std::function<std::string(const std::string&)> serverPath;
};

// The time runs from before Connect() until Quit() returns, so connection setup and login count,
// as they do for the curl process.
double viaClient(const Target& t, const std::vector<Upload>& files) {
    ftp::TFtpClient client;
    client.HostName = t.hostName;
    t.configure(client);
    auto start = Clock::now();
    if (!client.Connect() || !client.TypeSet()) {
        std::fprintf(stderr, "%s: connect failed: %s\n", t.name.c_str(),
                     client.ErrorMessage().c_str());
        std::exit(1);
    }
    for (const auto& f : files) {
        client.LocalFileName = f.local;
        client.HostFileName = f.remote;
        if (!client.Put()) {
            std::fprintf(stderr, "%s: put %s failed: %s\n", t.name.c_str(), f.remote.c_str(),
                         client.ErrorMessage().c_str());
            std::exit(1);
        }
    }
    client.Quit();
    return seconds(start);
}

// One curl process; it keeps its connection across the URLs of its config.
double viaCurl(const Target& t, const std::vector<Upload>& files,
               const testsupport::TempDir& work) {
    std::string config = work / "curl.cfg";
    {
        // Each call overwrites the same config file. The inner block closes it before curl reads
        // it, and writing it stays outside the timed part.
        std::ofstream out(config);
        out << "silent\nshow-error\nfail\n" << t.curlOptions;
        for (const auto& f : files) {
            out << "upload-file = " << quoted(f.local) << "\n";
            // curl pairs each upload-file with the url that follows. For FTPS,
            // "/www/curl/d3/f13.bin" loses its slash and lands after "/%2F", where the encoded
            // slash makes the path start at the server's root.
            out << "url = " << quoted(t.urlBase + f.remote.substr(1)) << "\n";
        }
    }
    auto start = Clock::now();
    // Starts as a failure value, so the run passes only if RunCommand stores a 0.
    int status = -1;
    // --disable must come first among curl's arguments to keep a user's .curlrc from changing the
    // options under test.
    testsupport::RunCommand({"curl", "--disable", "-K", config}, &status);
    double took = seconds(start);
    if (status != 0) {
        std::fprintf(stderr, "%s: curl failed (status %d)\n", t.name.c_str(), status);
        std::exit(1);
    }
    return took;
}

// Compares sizes, not contents. A file missing on the server makes file_size throw, which nothing
// here catches, so the program ends there too.
void check(const Target& t, const std::vector<Upload>& files) {
    for (const auto& f : files) {
        if (std::filesystem::file_size(t.serverPath(f.remote)) !=
            std::filesystem::file_size(f.local)) {
            std::fprintf(stderr, "%s: size differs: %s\n", t.name.c_str(), f.remote.c_str());
            std::exit(1);
        }
    }
}

// Returns a copy with the remote paths moved below top: "/d3/f13.bin" under "/www/client" becomes
// "/www/client/d3/f13.bin". top must not end in a slash.
std::vector<Upload> under(const std::vector<Upload>& files, const std::string& top) {
    std::vector<Upload> out = files;
    for (auto& f : out)
        f.remote = top + f.remote;
    return out;
}

// files and mib are totals for one round. 1000 files in 2.0 s print as 500 files/s, and 2.0 s
// against curl's 2.5 s gives a ratio of 0.80, meaning the client was faster.
void report(const std::string& what, double client, double curl, double files, double mib) {
    std::printf("%-34s TFtpClient %8.3f s %8.1f files/s %7.1f MiB/s | curl %8.3f s %8.1f "
                "files/s %7.1f MiB/s | ratio %.2fx\n",
                what.c_str(), client, files / client, mib / client, curl, files / curl, mib / curl,
                client / curl);
}

// Makes the folders of the uploads on the server, owned as the server's
// user needs them (vsftpd writes as "ftp").
void makeFolders(const Target& t, const std::string& top, bool forFtpUser) {
    for (int d = 0; d < Folders; ++d) {
        std::string dir = t.serverPath(top + "/d" + std::to_string(d));
        std::filesystem::create_directories(dir);
        // Only the d folders change owner, not the parents created along with them. Without an
        // "ftp" account the step is skipped, and a failed chown is reported but does not stop the
        // run.
        if (forFtpUser)
            if (const passwd* pw = getpwnam("ftp"))
                if (chown(dir.c_str(), pw->pw_uid, pw->pw_gid) != 0)
                    std::perror("chown");
    }
}

void run(const Target& t, const std::string& top, bool forFtpUser, int rounds,
         const std::vector<Upload>& small, const std::vector<Upload>& big,
         const testsupport::TempDir& work, std::size_t bigSize) {
    makeFolders(t, top + "/client", forFtpUser);
    makeFolders(t, top + "/curl", forFtpUser);
    std::vector<double> clientSmall, curlSmall, clientBig, curlBig;
    for (int r = 0; r < rounds; ++r) {
        // Alternate who goes first, so neither always meets a warm server.
        bool clientFirst = r % 2 == 0;
        for (int side = 0; side < 2; ++side) {
            // In round 0 clientFirst is true, so side 0 is the client and side 1 is curl. In round
            // 1 the comparison fails for side 0, so curl goes first. Each side still runs once per
            // round.
            if ((side == 0) == clientFirst) {
                clientSmall.push_back(viaClient(t, under(small, top + "/client")));
                clientBig.push_back(viaClient(t, under(big, top + "/client/d0")));
            } else {
                curlSmall.push_back(viaCurl(t, under(small, top + "/curl"), work));
                curlBig.push_back(viaCurl(t, under(big, top + "/curl/d0"), work));
            }
        }
    }
    // Every round writes to the same remote paths, so this sees what the last round left. It stays
    // out of the timed loop.
    for (const char* side : {"/client", "/curl"}) {
        check(t, under(small, top + side));
        check(t, under(big, top + side + "/d0"));
    }
    // The small set is 1000 * 4096 = 4096000 bytes, or about 3.91 MiB. That product is computed as
    // int, so much larger constants would need a wider type.
    const double smallMiB = SmallFiles * SmallSize / 1048576.0, bigMiB = bigSize / 1048576.0;
    const std::string bigName = std::to_string(bigSize >> 20) + " MiB";
    // The "1000 x 4 KiB" in these labels is plain text and must be changed together with
    // SmallFiles and SmallSize.
    report(t.name + " 1000 x 4 KiB, median", median(clientSmall), median(curlSmall), SmallFiles,
           smallMiB);
    report(t.name + " 1000 x 4 KiB, best", best(clientSmall), best(curlSmall), SmallFiles,
           smallMiB);
    report(t.name + " " + bigName + ", median", median(clientBig), median(curlBig), 1, bigMiB);
    report(t.name + " " + bigName + ", best", best(clientBig), best(curlBig), 1, bigMiB);
    // Shows this protocol's figures before the next one starts, even when stdout is a pipe and
    // buffered in blocks.
    std::fflush(stdout);
}

} // namespace

int main(int argc, char** argv) {
    // Zero, negative or non-numeric input becomes 1, so median and best always have at least one
    // sample.
    int rounds = argc > 1 ? std::max(1, std::atoi(argv[1])) : 5;
    // The second argument is in MiB, 1024 by default. The multiplication is done in 64 bits: 16
    // gives 16777216 bytes.
    std::size_t bigSize = (argc > 2 ? std::max(1, std::atoi(argv[2])) : 1024) * (1ull << 20);
    testsupport::TempDir local("wendlemoor-bench");
    testsupport::TlsFiles tls;

    std::vector<Upload> small, big;
    // File 13 becomes d3/f13.bin. With 1000 files and 10 folders, each folder receives 100.
    for (int i = 0; i < SmallFiles; ++i) {
        std::string rel = "d";
        rel.append(std::to_string(i % Folders))
            .append("/f")
            .append(std::to_string(i))
            .append(".bin");
        small.push_back(
            {local.write(std::string("small/").append(rel), randomBytes(SmallSize, i + 1)),
             "/" + rel});
    }
    big.push_back({local.write("big.bin", randomBytes(bigSize, 7)), "/big.bin"});
    std::printf("%d rounds, loopback, one connection per side and round; "
                "ratio = TFtpClient time / curl time, lower is better (aim <= 1.1x)\n",
                rounds);

    {
        // vsftpd where it can run (root), pyftpdlib's TLS handler otherwise.
        std::unique_ptr<testsupport::VsftpdServer> vsftpd;
        std::unique_ptr<testsupport::FtpServer> pyftpd;
        Target t;
        // Requires TLS and pins curl to version 1.2. nocwd makes it send full paths instead of
        // changing folder for each file, and cacert lets it verify the server against the same CA
        // file the client is given.
        const std::string tlsOptions = "ssl-reqd\ntlsv1.2\ntls-max = 1.2\nftp-method = nocwd\n"
                                       "cacert = " +
                                       quoted(tls.caFile()) + "\n";
        std::string top;
        if (testsupport::VsftpdServer::Unavailable().empty()) {
            vsftpd = std::make_unique<testsupport::VsftpdServer>(tls.cert("good"), tls.key("good"));
            t.name = "FTPS vsftpd";
            t.hostName = "ftpes://" + vsftpd->hostPort();
            t.urlBase = "ftp://" + vsftpd->hostPort() + "/%2F";
            t.serverPath = [&](const std::string& p) { return vsftpd->path(p.substr(1)); };
            t.curlOptions = tlsOptions;
            top = "/www";
        } else {
            testsupport::FtpServer::Options o;
            o.tls = "explicit";
            o.tlsCert = tls.cert("good");
            o.tlsKey = tls.key("good");
            pyftpd = std::make_unique<testsupport::FtpServer>(o);
            t.name = "FTPS pyftpdlib";
            t.hostName = "ftpes://" + pyftpd->hostPort();
            t.urlBase = "ftp://" + pyftpd->hostPort() + "/%2F";
            t.serverPath = [&](const std::string& p) { return pyftpd->path(p.substr(1)); };
            // This server takes a login, so curl gets the same user and password that configure
            // hands to the client.
            t.curlOptions =
                tlsOptions + "user = " + quoted(pyftpd->user() + ":" + pyftpd->password()) + "\n";
            top = "";
        }
        const std::string user = pyftpd ? pyftpd->user() : "",
                          pass = pyftpd ? pyftpd->password() : "";
        // Captures by reference; user, pass and tls all live until run() has returned.
        t.configure = [&](ftp::TFtpClient& c) {
            c.CaFile = tls.caFile();
            c.UserName = user;
            c.PassWord = pass;
        };
        // The folders are handed to the "ftp" user only when vsftpd was started.
        run(t, top, vsftpd != nullptr, rounds, small, big, local, bigSize);
    }
    {
        testsupport::SftpServer server;
        Target t;
        t.name = "SFTP asyncssh";
        t.hostName = "sftp://" + server.hostPort();
        // No "%2F" here: curl treats the path of an sftp URL as absolute already.
        t.urlBase = "sftp://" + server.hostPort() + "/";
        t.serverPath = [&](const std::string& p) { return server.path(p.substr(1)); };
        // substr(7) drops the length of a "SHA256:" prefix, since curl expects the bare base64
        // hash. curl checks the host key by this value, the client by the known hosts file set
        // below.
        t.curlOptions = "user = " + quoted(server.user() + ":" + server.password()) +
                        "\nhostpubsha256 = " + server.hostKeyFingerprint().substr(7) + "\n";
        t.configure = [&](ftp::TFtpClient& c) {
            c.UserName = server.user();
            c.PassWord = server.password();
            c.KnownHostsFile = server.knownHostsFile();
        };
        run(t, "", false, rounds, small, big, local, bigSize);
    }
    return 0;
}
