// TFtpClient::Stat: one file's size and time, on each kind of server the
// suite runs, and what odd replies give: never a size or time the server did
// not say, a missing file as missing, the connection usable after.

#include "ftp/FtpClient.h"

#include "tests/support/FtpServer.h"
#include "tests/support/ScriptedFtpPeer.h"
#include "tests/support/SftpServer.h"
#include "tests/support/VsftpdServer.h"

#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <functional>
#include <memory>
#include <string>
#include <vector>

#include <sys/stat.h>

namespace fs = std::filesystem;
using testsupport::ScriptedFtpPeer;

// Checks what Stat and StatAll report, first on live FTP and SFTP servers and then against a
// scripted peer that sends chosen replies. The return value says whether the question was
// answered, while a separate flag says whether the file is there, so a missing file is a
// successful call. A size the server did not give is -1 and a time it did not give is 0. The last
// test asks for several files in one call and then proves that the questions are sent without
// waiting for the first answer.
TEST(FtpStat, sizeAndTimeOfAFile_missingOneIsMissing_onEveryServer) {
    struct Server {
        std::string name;
        // Holds servers of different classes behind one pointer type, so they fit in one table and
        // run as long as it exists.
        std::shared_ptr<void> keep;
        std::function<void(ftp::TFtpClient&)> setUp;
        std::function<std::string(const std::string&)> path;
        // False where Stat gives no time; the expected Modify is then 0 and not the file's time on
        // disk.
        bool tellsTimes;
    };
    std::vector<Server> servers;
    {
        auto s = std::make_shared<testsupport::FtpServer>();
        servers.push_back({"pyftpdlib", s,
                           [s](ftp::TFtpClient& c) {
                               c.HostName = s->hostPort();
                               c.UserName = s->user();
                               c.PassWord = s->password();
                           },
                           [s](const std::string& r) { return s->path(r); }, true});
    }
    // An empty text means vsftpd can run here. Otherwise it is left out and the remaining servers
    // are still tested.
    if (testsupport::VsftpdServer::Unavailable().empty()) {
        auto s = std::make_shared<testsupport::VsftpdServer>("", "");
        // Sets the address alone, so the client logs in with its default user name and password.
        servers.push_back({"vsftpd", s, [s](ftp::TFtpClient& c) { c.HostName = s->hostPort(); },
                           [s](const std::string& r) { return s->path(r); }, true});
    }
    {
        auto s = std::make_shared<testsupport::SftpServer>();
        servers.push_back({"sftp", s,
                           [s](ftp::TFtpClient& c) {
                               c.HostName = "sftp://" + s->hostPort();
                               c.UserName = s->user();
                               c.PassWord = s->password();
                               c.KnownHostsFile = s->knownHostsFile();
                           },
                           [s](const std::string& r) { return s->path(r); }, false});
    }
    for (const Server& s : servers) {
        SCOPED_TRACE(s.name);
        fs::create_directories(s.path("www"));
        // The unnamed stream closes at the end of this statement, so all twelve bytes are on disk
        // before stat() and the server look at the file.
        std::ofstream(s.path("www/page.html")) << "twelve bytes";
        struct stat st {};
        // The time on the server's disk is the reference for Modify.
        ASSERT_EQ(::stat(s.path("www/page.html").c_str(), &st), 0);
        ftp::TFtpClient c;
        c.Timeout = 5;
        s.setUp(c);
        ASSERT_TRUE(c.Connect()) << c.ErrorMessage();
        for (int round = 0; round < 2; ++round) { // the connection serves on after a miss
            ftp::TRemoteEntry e;
            bool exists = false;
            ASSERT_TRUE(c.Stat("/www/page.html", e, exists)) << c.ErrorMessage();
            EXPECT_TRUE(exists);
            EXPECT_EQ(e.Size, 12);
            EXPECT_EQ(e.Modify, s.tellsTimes ? std::int64_t(st.st_mtime) : 0);
            // exists is still true from the call before, so Stat has to set it to false itself for
            // the next check to pass.
            EXPECT_TRUE(c.Stat("/www/none.html", e, exists)) << c.ErrorMessage();
            EXPECT_FALSE(exists);
            EXPECT_FALSE(fs::exists(s.path("www/none.html"))) << "asking makes no file";
        }
        c.Quit();
    }
}

// MLST where offered, else SIZE and MDTM: each reply taken for what it says
// and no more.
TEST(FtpStat, oddRepliesGiveNoSizeOrTimeTheServerDidNotSay) {
    struct Case {
        const char* what;
        std::string size, mdtm;
        bool exists;
        // -1 stands for a size and 0 for a time that the reply did not give.
        std::int64_t wantSize, wantModify;
        // When empty, FEAT does not list MLST and the client asks SIZE and MDTM instead.
        std::string mlst = {}; // a reply to MLST, which FEAT then offers
        // False where the reply cannot be used: the call itself must then fail, which is not the
        // same as reporting a missing file.
        bool ok = true;
    };
    const std::string listing = "250-Listing /www/page.html\r\n";
    // 20240102030405 is 2 January 2024, 03:04:05 UTC: 1704153600 for midnight plus 11045 seconds
    // gives 1704164645. A fraction such as .250 is dropped. A folder does not count as an existing
    // file. One usable answer is enough for existence: with SIZE refused by 502, the MDTM reply
    // still shows the file is there, and its size stays -1.
    const Case cases[] = {
        {"MLST", "", "", true, 3, 1704164645,
         listing + " type=file;size=3;modify=20240102030405; /www/page.html\r\n250 End\r\n"},
        {"MLST of a folder", "", "", false, -1, 0,
         listing + " type=dir;modify=20240102030405; /www/page.html\r\n250 End\r\n"},
        {"MLST without facts", "", "", false, -1, 0, listing + "250 End\r\n", false},
        {"MLST of nothing", "", "", false, -1, 0, "550 No such file\r\n"},
        {"both said", "213 12\r\n", "213 20240102030405\r\n", true, 12, 1704164645},
        {"fractions of a second", "213 12\r\n", "213 20240102030405.250\r\n", true, 12, 1704164645},
        {"no SIZE", "502 Not implemented\r\n", "213 20240102030405\r\n", true, -1, 1704164645},
        {"no MDTM", "213 12\r\n", "502 Not implemented\r\n", true, 12, 0},
        {"garbage time", "213 12\r\n", "213 yesterday\r\n", true, 12, 0},
        {"negative size", "213 -5\r\n", "213 20240102030405\r\n", true, -1, 1704164645},
        {"missing", "550 No such file\r\n", "550 No such file\r\n", false, -1, 0},
    };
    for (const Case& k : cases) {
        SCOPED_TRACE(k.what);
        ScriptedFtpPeer peer;
        ScriptedFtpPeer::Action feat, size, mdtm, mlst;
        // Offers MLST just for rows that script a reply to it, which decides the path Stat takes.
        feat.reply = "211-Features:\r\n SIZE\r\n MDTM\r\n" +
                     std::string(k.mlst.empty() ? "" : " MLST size*;modify*;type*;\r\n") +
                     "211 End\r\n";
        size.reply = k.size;
        mdtm.reply = k.mdtm;
        mlst.reply = k.mlst;
        peer.on("FEAT", feat);
        peer.on("SIZE", size);
        peer.on("MDTM", mdtm);
        peer.on("MLST", mlst);
        ftp::TFtpClient c;
        c.Timeout = 5;
        c.HostName = peer.hostPort();
        c.UserName = "u";
        c.PassWord = "p";
        ASSERT_TRUE(c.Connect()) << c.ErrorMessage();
        ftp::TRemoteEntry e;
        // Starts as the opposite of the expected value, so a Stat that leaves it untouched fails
        // the check.
        bool exists = !k.exists;
        ASSERT_EQ(c.Stat("/www/page.html", e, exists), k.ok) << c.ErrorMessage();
        // For an unusable reply it is enough that an error text is set; the values and counts
        // below are skipped.
        if (!k.ok) {
            EXPECT_NE(c.ErrorMessage(), "");
            continue;
        }
        EXPECT_EQ(exists, k.exists);
        // For a missing file the entry is not looked at, so the size and time in those rows are
        // not compared.
        if (k.exists) {
            EXPECT_EQ(e.Size, k.wantSize);
            EXPECT_EQ(e.Modify, k.wantModify);
        }
        // One MLST replaces both older questions. Even its 550 is final: the client does not go on
        // to ask SIZE.
        EXPECT_EQ(peer.count("MLST"), k.mlst.empty() ? 0 : 1);
        EXPECT_EQ(peer.count("SIZE"), k.mlst.empty() ? 1 : 0);
    }
}

// Many files: each answered for itself, and on our dialogue the questions go
// together (the peer holds back its first answer and still receives the rest).
TEST(FtpStat, manyFilesAnsweredEachAndAskedTogether) {
    testsupport::FtpServer server;
    fs::create_directories(server.path("www"));
    std::ofstream(server.path("www/a.txt")) << "aa";
    std::ofstream(server.path("www/c.txt")) << "cccc";
    ftp::TFtpClient c;
    c.Timeout = 5;
    c.HostName = server.hostPort();
    c.UserName = server.user();
    c.PassWord = server.password();
    ASSERT_TRUE(c.Connect()) << c.ErrorMessage();
    std::vector<ftp::TFtpClient::TStat> got;
    // Succeeds although /www/b.txt was not created: a missing file is an answer, not an error.
    ASSERT_TRUE(c.StatAll({"/www/a.txt", "/www/b.txt", "/www/c.txt"}, got)) << c.ErrorMessage();
    // Results stand in the order of the paths asked, one for each, with the missing file keeping
    // its place in the middle.
    ASSERT_EQ(got.size(), 3u);
    EXPECT_TRUE(got[0].Known && got[0].Exists);
    EXPECT_EQ(got[0].Entry.Size, 2);
    // Known tells a file reported missing from one that got no answer.
    EXPECT_TRUE(got[1].Known && !got[1].Exists);
    EXPECT_TRUE(got[2].Known && got[2].Exists);
    EXPECT_EQ(got[2].Entry.Size, 4);

#ifndef _WIN32
    ScriptedFtpPeer peer;
    ScriptedFtpPeer::Action feat, held;
    // MLST is offered so that the client asks with the very command whose reply is held back.
    feat.reply = "211-Features:\r\n MLST size*;modify*;type*;\r\n211 End\r\n";
    held.withhold = true;
    peer.on("FEAT", feat);
    peer.on("MLST", held);
    ftp::TFtpClient p;
    // Keeps the wait for the withheld answer short, so StatAll gives up soon.
    p.Timeout = 2;
    p.HostName = peer.hostPort();
    p.UserName = "u";
    p.PassWord = "p";
    ASSERT_TRUE(p.Connect()) << p.ErrorMessage();
    EXPECT_FALSE(p.StatAll({"/a", "/b", "/c"}, got)); // the first answer never comes
    // Had the client waited for each reply before asking again, the peer would have received /a
    // and nothing after it.
    EXPECT_TRUE(peer.waitFor("MLST /c"));
#endif
}
