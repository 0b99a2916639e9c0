// The operations a whole-file upload is built from (a store from the
// caller's descriptor, from an offset, the size on the server, rename over
// an existing file, remove, folders), each against the real servers the
// program meets: pyftpdlib, vsftpd over TLS and an SFTP server.

#include "ftp/FtpClient.h"
#include "tests/ftp/FtpTestUtil.h"
#include "tests/support/FtpServer.h"
#include "tests/support/ScriptedFtpPeer.h"
#include "tests/support/SftpServer.h"
#include "tests/support/TempDir.h"
#include "tests/support/TlsFiles.h"
#include "tests/support/VsftpdServer.h"

#include <gtest/gtest.h>

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <functional>
#include <map>
#include <chrono>
#include <memory>
#include <string>

using testsupport::readFile;
using testsupport::TempDir;

namespace {

// The function-local static is made on the first call and shared from then on, so the certificate
// vsftpd presents and the CaFile its client checks it against come from the same set.
testsupport::TlsFiles& certs() {
    static testsupport::TlsFiles files;
    return files;
}

// One running server and a client set up for it; path() is where the
// server keeps a remote name under its root.
struct Peer {
    // More than a label for the trace: the upload test compares this text to choose what it
    // expects of each server.
    std::string name;
    // A shared_ptr<void> keeps the deleter of the type it was made from, so unrelated server
    // classes fit one field and are still destroyed properly. The two functions below hold copies
    // of the same pointer.
    std::shared_ptr<void> server;
    // Must run before Connect, since it fills in the host, whose prefix picks the protocol, and
    // whatever login or trust files that server needs.
    std::function<void(ftp::TFtpClient&)> setUp;
    std::function<std::string(const std::string&)> path;
};

Peer pyftpdlib() {
    auto s = std::make_shared<testsupport::FtpServer>();
    std::filesystem::create_directories(s->path("www"));
    return {"pyftpdlib", s,
            [s](ftp::TFtpClient& c) {
                c.HostName = s->hostPort();
                c.UserName = s->user();
                c.PassWord = s->password();
            },
            [s](const std::string& rel) { return s->path(rel); }};
}

// Makes no www folder, unlike the other two; the test creates it for whichever peer lacks it.
Peer vsftpd() {
    auto s = std::make_shared<testsupport::VsftpdServer>(certs().cert("good"), certs().key("good"));
    return {"vsftpd", s,
            [s](ftp::TFtpClient& c) {
                c.HostName = "ftpes://" + s->hostPort();
                c.CaFile = certs().caFile();
            },
            [s](const std::string& rel) { return s->path(rel); }};
}

Peer sftp() {
    auto s = std::make_shared<testsupport::SftpServer>();
    std::filesystem::create_directories(s->path("www"));
    return {"sftp", s,
            [s](ftp::TFtpClient& c) {
                c.HostName = "sftp://" + s->hostPort();
                c.UserName = s->user();
                c.PassWord = s->password();
                c.KnownHostsFile = s->knownHostsFile();
            },
            [s](const std::string& rel) { return s->path(rel); }};
}

std::vector<Peer> peers() {
    std::vector<Peer> out{pyftpdlib(), sftp()};
    // An empty text means vsftpd can be run here; otherwise the list holds just the first two
    // peers.
    if (testsupport::VsftpdServer::Unavailable().empty())
        out.push_back(vsftpd());
    return out;
}

} // namespace

TEST(FtpUploadOps, storeFromADescriptorThenSizeThenRenameOverTheOldFile_onEveryServer) {
    // The steps in one round build on each other: the file stored first is renamed, then listed
    // and given a time, and the session stays open until Quit.
    for (Peer& p : peers()) {
        SCOPED_TRACE(p.name);
        ftp::TFtpClient c;
        ftptest::Recorder rec;
        rec.attach(c);
        p.setUp(c);
        TempDir local;
        const std::string bytes = ftptest::binaryBytes(70001);
        // No error when the folder is already there, so this serves all the peers alike.
        std::filesystem::create_directories(std::filesystem::path(p.path("www")));
        std::ofstream(p.path("www/page.html")) << "old page";
        ASSERT_TRUE(c.Connect()) << c.ErrorMessage() << rec.all();

        const int fd = ::open(local.write("page.html", bytes).c_str(), O_RDONLY);
        c.LocalFileDescriptor = fd;
        // A bare name, not the path under the temporary folder: the right bytes can come only from
        // the descriptor.
        c.LocalFileName = "page.html";
        // Stored beside the page under another name, so the old page stays readable until the
        // rename.
        c.HostFileName = "/www/.page.html.part";
        ASSERT_TRUE(c.Put()) << c.ErrorMessage() << rec.all();
        EXPECT_EQ(c.BytesStored(), 70001);
        // Moving by 0 from the current position changes nothing, but fails with -1 if Put had
        // closed the descriptor.
        EXPECT_NE(::lseek(fd, 0, SEEK_CUR), -1) << "the caller's descriptor stays open";
        EXPECT_EQ(readFile(p.path("www/page.html")), "old page");

        std::int64_t size = -1;
        ASSERT_TRUE(c.Size("/www/.page.html.part", size)) << c.ErrorMessage() << rec.all();
        EXPECT_EQ(size, 70001);
        const bool sftp = p.name == "sftp";
        if (!sftp) {
            // A missing file is a plain failure that leaves the session usable. Reply codes such
            // as 550 belong to FTP, so SFTP is left out.
            EXPECT_FALSE(c.Size("/www/none.html", size));
            EXPECT_EQ(c.LastResponseCode(), 550) << c.ErrorMessage();
            EXPECT_TRUE(c.Connected());
        }

        ASSERT_TRUE(c.Rename("/www/.page.html.part", "/www/page.html"))
            << c.ErrorMessage() << rec.all();
        EXPECT_EQ(readFile(p.path("www/page.html")), bytes);
        EXPECT_FALSE(std::filesystem::exists(p.path("www/.page.html.part")));
        // SFTP version 3 renames only to a free name: said, once.
        EXPECT_EQ(rec.all().find("the replace is not atomic here") != std::string::npos, sftp);

        // Resume: the server holds the first part; the rest is appended.
        ::lseek(fd, 0, SEEK_SET);
        // With -1 the client goes back to reading the file that LocalFileName names.
        c.LocalFileDescriptor = -1;
        c.LocalFileName = local.write("head", bytes.substr(0, 30000));
        c.HostFileName = "/www/.big.part";
        ASSERT_TRUE(c.Put()) << c.ErrorMessage() << rec.all();
        c.LocalFileDescriptor = fd;
        // The descriptor was rewound to 0 and LocalFileName still names the 30000-byte head. The
        // result is whole only if Put reads the descriptor from byte 30000 on: 30000 + 40001 =
        // 70001.
        c.ResumeOffset = 30000;
        ASSERT_TRUE(c.Put()) << c.ErrorMessage() << rec.all();
        // Left set, the offset would also apply to the small relative upload at the end.
        c.ResumeOffset = 0;
        // The count includes the part already on the server, not just the 40001 bytes sent now.
        EXPECT_EQ(c.BytesStored(), 70001);
        EXPECT_EQ(readFile(p.path("www/.big.part")), bytes);
        ::close(fd);
        // The number is closed now and may be reused by another file, and the last Put must read
        // by name.
        c.LocalFileDescriptor = -1;

        ASSERT_TRUE(c.Delete("/www/.big.part")) << c.ErrorMessage() << rec.all();
        EXPECT_FALSE(std::filesystem::exists(p.path("www/.big.part")));
        EXPECT_FALSE(c.Delete("/www/.big.part"));
        EXPECT_TRUE(c.Connected());

        // Starts as true so that the call has to clear it, which it does even on SFTP, where it
        // returns false.
        bool exists = true;
        // The return value says whether the question could be answered, and exists carries the
        // answer. Over SFTP it stays unanswered, before and after the folder is made.
        EXPECT_EQ(c.FolderExists("/www/new", exists), !sftp) << c.ErrorMessage() << rec.all();
        EXPECT_FALSE(exists);
        ASSERT_TRUE(c.MakeFolder("/www/new")) << c.ErrorMessage() << rec.all();
        EXPECT_EQ(c.FolderExists("/www/new", exists), !sftp) << c.ErrorMessage() << rec.all();
        EXPECT_EQ(exists, !sftp);
        EXPECT_TRUE(std::filesystem::is_directory(p.path("www/new")));
        EXPECT_FALSE(c.MakeFolder("/www/new"));
        // The folder as the server lists it; a time given to a file.
        std::vector<ftp::TRemoteEntry> entries;
        ASSERT_TRUE(c.List("/www/", entries)) << c.ErrorMessage() << rec.all();
        std::map<std::string, ftp::TRemoteEntry> byName;
        for (const auto& e : entries)
            byName[e.Name] = e;
        // Checked with count first, because operator[] would insert an empty entry for a missing
        // name.
        ASSERT_EQ(byName.count("page.html"), 1u) << rec.all();
        EXPECT_EQ(byName["page.html"].Size, 70001);
        EXPECT_FALSE(byName["page.html"].Folder);
        EXPECT_TRUE(byName["new"].Folder);
        EXPECT_EQ(byName.count("."), 0u);
        const std::int64_t when = 1'600'000'000;
        const bool timed = c.SetTime("/www/page.html", when);
        EXPECT_EQ(timed, p.name != "vsftpd") << c.ErrorMessage() << rec.all();
        struct stat st {};
        ASSERT_EQ(::stat(p.path("www/page.html").c_str(), &st), 0);
        // Ties the return value to the disk: a true result must have set exactly this time, and a
        // false one must not have.
        EXPECT_EQ(st.st_mtime == when, timed);
        ASSERT_TRUE(c.List("/www", entries)) << c.ErrorMessage();
        for (const auto& e : entries) {
            if (e.Name == "page.html" && p.name == "pyftpdlib") {
                EXPECT_EQ(e.Modify, when) << "MLSD says the time in UTC";
            }
        }
        // Back in the login folder: a relative name lands where it did.
        c.LocalFileName = local.write("rel", "relative");
        // Without a leading slash the name depends on the session's current folder; had List left
        // it in /www, this would aim at www/www/rel.txt.
        c.HostFileName = "www/rel.txt";
        ASSERT_TRUE(c.Put()) << c.ErrorMessage() << rec.all();
        EXPECT_EQ(readFile(p.path("www/rel.txt")), "relative");
        EXPECT_TRUE(c.Quit()) << c.ErrorMessage();
    }
}

// The hash of what arrived, by the best command offered, and the same
// digest of the local file.
TEST(FtpUploadOps, remoteHashTakesTheBestCommandOfferedAndMatchesTheLocalDigest) {
    testsupport::FtpServer server; // offers HASH (SHA-256), XSHA256, XSHA1, XMD5
    std::filesystem::create_directories(server.path("www"));
    TempDir local;
    const std::string path = local.write("f.bin", ftptest::binaryBytes(50000));
    // Written straight into the server's root, so the hash is tested without relying on an upload.
    std::ofstream(server.path("www/f.bin"), std::ios::binary) << readFile(path);
    ftp::TFtpClient c;
    c.HostName = server.hostPort();
    c.UserName = server.user();
    c.PassWord = server.password();
    ASSERT_TRUE(c.Connect()) << c.ErrorMessage();
    std::string algorithm, hex;
    ASSERT_TRUE(c.RemoteHash("/www/f.bin", algorithm, hex)) << c.ErrorMessage();
    EXPECT_EQ(algorithm, "SHA-256");
    const int fd = ::open(path.c_str(), O_RDONLY);
    EXPECT_EQ(ftp::FileHash(fd, "SHA-256"), hex);
    // One HASH command was enough, with no second try.
    EXPECT_EQ(server.count("<- HASH /www/f.bin"), 1);
    EXPECT_FALSE(c.RemoteHash("/www/none.bin", algorithm, hex));
    EXPECT_TRUE(c.Connected());
    ::close(fd);

    // Digests as other tools print them.
    const std::string check = local.write("check", "123456789");
    // One descriptor serves three digests in turn, so each FileHash must cover the file from its
    // start, wherever the call before left the offset.
    const int cfd = ::open(check.c_str(), O_RDONLY);
    EXPECT_EQ(ftp::FileHash(cfd, "CRC32"), "cbf43926");
    EXPECT_EQ(ftp::FileHash(cfd, "MD5"), "25f9e794323b453885f5181f1b624d0b");
    EXPECT_EQ(ftp::FileHash(cfd, "SHA-1"), "f7c3bc1d808e04732adf679965ccc34ca7ae3441");
    ::close(cfd);
}

TEST(FtpUploadOps, remoteHashChoosesItsAlgorithmOrSaysNoneIsOffered) {
    struct Case {
        // An empty algorithm marks the case where nothing usable is offered; its command is empty
        // too, so no reply is scripted.
        std::string feat, command, reply, algorithm;
        std::vector<std::string> sent; // after FEAT
    };
    // The order of the FEAT lines does not decide: SHA-256 is chosen over the starred SHA-1, which
    // takes an OPTS first, and XMD5 wins though XCRC is listed before it.
    const std::vector<Case> cases = {
        {" HASH SHA-1*;SHA-256;MD5\r\n", "HASH",
         "213 SHA-256 0-1 " + std::string(64, 'A') + " /f\r\n", "SHA-256",
         {"OPTS HASH SHA-256", "HASH /f"}},
        {" XCRC\r\n XMD5\r\n", "XMD5", "250 " + std::string(32, 'b') + "\r\n", "MD5", {"XMD5 /f"}},
        {" XCRC\r\n", "XCRC", "250 0a0b0c0d\r\n", "CRC32", {"XCRC /f"}},
        {" SIZE\r\n", "", "", "", {}},
    };
    for (const Case& k : cases) {
        SCOPED_TRACE(k.feat);
        testsupport::ScriptedFtpPeer peer;
        testsupport::ScriptedFtpPeer::Action feat, hash;
        feat.reply = "211-Features:\r\n" + k.feat + "211 End\r\n";
        peer.on("FEAT", feat);
        hash.reply = k.reply;
        if (!k.command.empty())
            peer.on(k.command, hash);
        peer.always("OPTS", [] {
            testsupport::ScriptedFtpPeer::Action a;
            a.reply = "200 OK\r\n";
            return a;
        }());
        ftp::TFtpClient c;
        c.HostName = peer.hostPort();
        c.UserName = "u";
        c.PassWord = "p";
        ASSERT_TRUE(c.Connect()) << c.ErrorMessage();
        std::string algorithm, hex;
        // Offering no hash gives false with an empty error message, so a caller can tell it from a
        // failure.
        EXPECT_EQ(c.RemoteHash("/f", algorithm, hex), !k.algorithm.empty()) << c.ErrorMessage();
        EXPECT_EQ(algorithm, k.algorithm);
        EXPECT_EQ(c.ErrorMessage(), "");
        std::vector<std::string> after;
        bool seen = false;
        for (const auto& line : peer.commands()) {
            if (seen)
                after.push_back(line);
            // Updated after the test above, so FEAT itself is not collected. For USER, PASS, FEAT,
            // OPTS HASH SHA-256, HASH /f the list gets the last two, and Connect may send nothing
            // of its own after FEAT.
            seen = seen || line == "FEAT";
        }
        EXPECT_EQ(after, k.sent);
        // The first case replies with 64 capital A's, which must come back as small letters; with
        // no hash offered there is nothing to loop over.
        for (char ch : hex)
            EXPECT_FALSE(ch >= 'A' && ch <= 'F') << "lower case";
    }
}
