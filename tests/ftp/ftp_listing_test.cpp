// Listing lines as real servers send them, and the names a listing must
// never hand on.
#include "ftp/FtpClient.h"
#include "ftp/FtpListing.h"
#include "tests/ftp/FtpTestUtil.h"
#include "tests/support/ScriptedFtpPeer.h"

#include <gtest/gtest.h>

#include <algorithm>

#include <string>
#include <vector>

namespace {

// Checks the listing parsers on single lines, then on whole listings, then through a TFtpClient
// that talks to a scripted peer. The single-line tests are tables: each row goes through
// ParseListLine or ParseMlsdLine, and the entry is compared only when parser and row agree that
// the line is taken. ParseListing gets whole texts, where the count in Refused and the TooMany
// flag matter as much as the entries. The last two tests script the peer's replies before Connect,
// call List, and then compare the LIST and CWD commands the peer received, so the order of
// commands is pinned down along with the result.
struct ListCase {
    const char* server;
    std::string line;
    bool taken;
    std::string name;
    // Rows that stop after the name expect a plain file of unknown size that is no link. Rows with
    // taken false can leave the rest out, since their fields are not compared.
    bool folder = false;
    // -1 means no size is known. A link's line shows 7, the length of its target "a b.txt", yet
    // the row expects -1, as that number says nothing about the file behind it.
    std::int64_t size = -1;
    bool link = false;
};

// The name is all that follows the time or year, with inner runs of spaces kept: "big  file.bin"
// must come back with both of its spaces. For a link, the name ends before " -> ".
TEST(FtpListing, listLinesOfEachServerGiveNameKindAndSize) {
    // Columns cannot simply be counted from the left, as the "no group" row has one fewer. Nor
    // will the first month name do: in the "owner Jan" row it would give the date "Jan 12" and the
    // size 1000, where the size is 12 and the date "Jan  5".
    const std::vector<ListCase> cases = {
        // As each server listed one folder ("LIST -a"; pyftpdlib: "LIST").
        {"vsftpd", "drwxr-xr-x    3 0        0            4096 Jan 05 01:42 .", true, ".", true,
         4096},
        {"vsftpd", "drwxr-xr-x    3 102      105          4096 Jan 05 01:42 ..", true, "..", true,
         4096},
        {"vsftpd", "-rw-r--r--    1 0        0               4 Jan 05 01:42 .htaccess", true,
         ".htaccess", false, 4},
        {"vsftpd", "-rw-r--r--    1 0        0               3 Jan 05 01:42 a b.txt", true,
         "a b.txt", false, 3},
        {"vsftpd", "lrwxrwxrwx    1 0        0               7 Jan 05 01:42 link -> a b.txt", true,
         "link", false, -1, true},
        {"vsftpd", "-rw-r--r--    1 0        0               6 Sep 13  2020 old.bin", true,
         "old.bin", false, 6},
        {"vsftpd", "drwxr-xr-x    2 0        0            4096 Jan 05 01:42 sub folder", true,
         "sub folder", true, 4096},
        {"ProFTPD", "drwxr-xr-x   3 tester   105          4096 Jan  5 01:42 ..", true, "..", true,
         4096},
        {"ProFTPD", "-rw-r--r--   1 0        0               3 Jan  5 01:42 a b.txt", true,
         "a b.txt", false, 3},
        {"ProFTPD", "-rw-r--r--   1 0        0               6 Sep 13  2020 old.bin", true,
         "old.bin", false, 6},
        {"Pure-FTPd", "drwxr-xr-x    3 102        ftp              4096 Jan  5 01:42 ..", true,
         "..", true, 4096},
        {"Pure-FTPd", "lrwxrwxrwx    1 0          0                   7 Jan  5 01:42 link -> a b.txt",
         true, "link", false, -1, true},
        {"Pure-FTPd", "drwxr-xr-x    2 0          0                4096 Jan  5 01:42 sub folder",
         true, "sub folder", true, 4096},
        {"pyftpdlib", "-rw-r--r--   1 root     root            3 Jan 05 01:43 a b.txt", true,
         "a b.txt", false, 3},
        {"pyftpdlib", "-rw-r--r--   1 root     root            6 Sep 13  2020 old.bin", true,
         "old.bin", false, 6},
        {"pyftpdlib", "-rw-r--r--   1 tester   tester   150000000 Sep 13  2020 big  file.bin",
         true, "big  file.bin", false, 150000000},
        {"inetutils", "total 24", false, ""},
        {"inetutils", "drwx------  3 102   105   4096 Jan  5 02:07 .", true, ".", true, 4096},
        {"inetutils", "-rw-r--r--  1 root  root     4 Jan  5 02:07 .htaccess", true, ".htaccess",
         false, 4},
        {"inetutils", "-rw-r--r--  1 root  root     3 Jan  5 02:07 a b.txt", true, "a b.txt", false,
         3},
        {"inetutils", "lrwxrwxrwx  1 root  root     7 Jan  5 02:07 link -> a b.txt", true, "link",
         false, -1, true},
        {"inetutils", "-rw-r--r--  1 root  root     6 Sep 13  2020 old.bin", true, "old.bin", false,
         6},
        {"inetutils", "drwxr-xr-x  2 root  root  4096 Jan  5 02:07 sub folder", true, "sub folder",
         true, 4096},
        {"other ls", "-rw-r--r-- 1 tester tester 3 Jan  5 01:07 ünïcode ✓", true, "ünïcode ✓",
         false, 3},
        {"Windows", "01-05-27  01:07PM       <DIR>          sub dir", true, "sub dir", true, -1},
        {"Windows", "01-05-27  01:07PM                   12 a b.txt", true, "a b.txt", false, 12},
        {"Windows", "01-05-2027  13:07                 4096 a.txt", true, "a.txt", false, 4096},
        // Forms of other hosts: no group, an owner named like a month, ISO
        // dates, an ACL mark.
        {"no group", "-rw-r--r--   1 owner        12 Jan  5 01:07 a.txt", true, "a.txt", false, 12},
        {"owner Jan", "-rw-r--r-- 1 1000 Jan 12 Jan  5 01:07 a.txt", true, "a.txt", false, 12},
        {"long-iso", "-rw-r--r-- 1 u g 12 2027-01-05 01:07 a.txt", true, "a.txt", false, 12},
        {"acl", "-rw-r--r--+ 1 u g 12 Jan  5 01:07 a.txt", true, "a.txt", false, 12},
        // Not files nor folders, or not understood: left out.
        {"device", "crw-rw-rw-   1 root     root       1,   3 Jan  5 01:07 null", false, ""},
        {"pipe", "prw-r--r--   1 u g 0 Jan  5 01:07 fifo", false, ""},
        {"no name", "-rw-r--r-- 1 u g 12 Jan  5 01:07", false, ""},
        {"size not a count", "-rw-r--r-- 1 u g 1x2 Jan  5 01:07 a", false, ""},
        {"garbage", "hello world", false, ""},
        {"windows, bad size", "01-05-27  01:07PM  -12 a", false, ""},
    };
    for (const auto& c : cases) {
        // A new entry for each row, so that no field left by the row before can make this one
        // pass.
        ftp::TRemoteEntry e;
        const bool taken = ftp::ParseListLine(c.line, e);
        EXPECT_EQ(taken, c.taken) << c.server << ": " << c.line;
        // A line rightly left out has no fields to compare, and a wrong verdict has already been
        // reported above.
        if (!taken || !c.taken)
            continue;
        EXPECT_EQ(e.Name, c.name) << c.server << ": " << c.line;
        EXPECT_EQ(e.Folder, c.folder) << c.server << ": " << c.line;
        EXPECT_EQ(e.Size, c.size) << c.server << ": " << c.line;
        EXPECT_EQ(e.Link, c.link) << c.server << ": " << c.line;
        // This holds for rows with a year or a full ISO date too: LIST names no time zone, so
        // Modify stays 0, which stands for no time.
        EXPECT_EQ(e.Modify, 0) << "minutes in the server's zone are no time to compare";
    }
}

// The first space ends the facts, and all after it is the name: "type=file;size=1; a;b=c d" gives
// "a;b=c d". Fact names and the type are matched whatever their case, as the "fractions" row
// shows, and its .123 is dropped from the time.
TEST(FtpListing, mlsdLinesOfEachServerGiveTimesInUtc) {
    // 2027-01-05 is day 20823 after 1970-01-01: 20823 * 86400 = 1799107200, and 01:07 adds 4020
    // seconds.
    const std::int64_t at = 1799111220; // 2027-01-05 01:07:00 UTC
    struct Case {
        const char* server;
        std::string line;
        bool taken;
        std::string name;
        bool folder;
        // The two fields mark "unknown" differently: -1 for a size that is missing or no count, 0
        // for a time that is missing or no date. A folder sent with "sizd=4096" has no size fact
        // and gets -1; "20271305010700" has month 13 and gets 0. The entry is still taken in both
        // cases.
        std::int64_t size, modify;
    };
    // ParseListLine hands on ".", ".." and links, but ParseMlsdLine turns down cdir, pdir and the
    // OS.unix link types itself. That is why ListCase has a link column and this table has none.
    const std::vector<Case> cases = {
        {"pyftpdlib",
         "modify=20270105010700;perm=radfwMT;size=3;type=file;unique=fe00ga820c6; a b.txt", true,
         "a b.txt", false, 3, at},
        {"pyftpdlib",
         "modify=20270105010700;perm=eldfmMTcp;size=4096;type=dir;unique=fe00ga820c0; sub folder",
         true, "sub folder", true, 4096, at},
        {"ProFTPD",
         "modify=20270105010700;perm=adfr;size=4;type=file;unique=FE00UA820E8;UNIX.group=0;"
         "UNIX.groupname=105;UNIX.mode=0644;UNIX.owner=0;UNIX.ownername=tester; .htaccess",
         true, ".htaccess", false, 4, at},
        {"ProFTPD",
         "modify=20270105010700;perm=adfr;size=7;type=OS.unix=symlink;unique=FE00UA820E9;"
         "UNIX.mode=0777; link",
         false, "", false, 0, 0},
        {"ProFTPD",
         "modify=20270105010700;perm=fle;type=cdir;unique=FE00UA820E6;UNIX.mode=0755; .", false,
         "", false, 0, 0},
        {"Pure-FTPd",
         "type=dir;sizd=4096;modify=20270105010700;UNIX.mode=0755;UNIX.uid=0;UNIX.gid=0;"
         "unique=fe00ga8e1a8; sub folder",
         true, "sub folder", true, -1, at},
        {"Pure-FTPd",
         "type=OS.unix=slink:;size=7;modify=20270105010700;UNIX.mode=0777;unique=fe00ga820f0; link",
         false, "", false, 0, 0},
        {"fractions", "Type=File;Size=7;Modify=20270105010700.123; x", true, "x", false, 7, at},
        {"no time", "type=file;size=7; x", true, "x", false, 7, 0},
        {"bad time", "type=file;size=7;modify=20271305010700; x", true, "x", false, 7, 0},
        {"negative size", "type=file;size=-7; x", true, "x", false, -1, 0},
        {"name with ;=", "type=file;size=1; a;b=c d", true, "a;b=c d", false, 1, 0},
        {"cdir", "type=cdir;modify=20270105010700; /www", false, "", false, 0, 0},
        {"pdir", "type=pdir;modify=20270105010700; ..", false, "", false, 0, 0},
        {"link", "type=OS.unix=slink:/www/a;size=5; l", false, "", false, 0, 0},
        {"no name", "type=file;size=1;", false, "", false, 0, 0},
    };
    for (const auto& c : cases) {
        ftp::TRemoteEntry e;
        const bool taken = ftp::ParseMlsdLine(c.line, e);
        EXPECT_EQ(taken, c.taken) << c.server << ": " << c.line;
        if (!taken || !c.taken)
            continue;
        EXPECT_EQ(e.Name, c.name) << c.line;
        EXPECT_EQ(e.Folder, c.folder) << c.line;
        EXPECT_EQ(e.Size, c.size) << c.line;
        EXPECT_EQ(e.Modify, c.modify) << c.line;
    }
}

// A name that climbs out, names a path or carries control bytes is left out
// and counted; "." and ".." are only left out; links are not followed.
TEST(FtpListing, namesNoEntryCanHaveAreLeftOutAndCounted) {
    const std::string unix =
        "total 3\r\n"
        "drwxr-xr-x 2 u g 4096 Jan  5 01:07 .\r\n"
        "drwxr-xr-x 2 u g 4096 Jan  5 01:07 ..\r\n"
        "drwxr-xr-x 2 u g 4096 Jan  5 01:07 ../../etc\r\n"
        "-rw-r--r-- 1 u g 1 Jan  5 01:07 a/b\r\n"
        "-rw-r--r-- 1 u g 1 Jan  5 01:07 bell\x07\r\n"
        "-rw-r--r-- 1 u g 1 Jan  5 01:07 esc\x1b[2J\r\n"
        "lrwxrwxrwx 1 u g 1 Jan  5 01:07 up -> ..\r\n"
        "-rw-r--r-- 1 u g 1 Jan  5 01:07 kept\n"; // a bare LF ends a line too
    // The second argument picks the line format: false reads LIST lines, true reads MLSD lines.
    const auto parsed = ftp::ParseListing(unix, false);
    ASSERT_EQ(parsed.Entries.size(), 1u);
    EXPECT_EQ(parsed.Entries[0].Name, "kept");
    // The four are "../../etc", "a/b" and the two names with control bytes. "total 3", ".", ".."
    // and the link go without being counted, so an ordinary listing does not look as if something
    // had been refused.
    EXPECT_EQ(parsed.Refused, 4u);
    EXPECT_FALSE(parsed.TooMany);

    // Here ".." comes with type=dir, not pdir, so its type does not give it away and the name
    // itself has to. It is dropped uncounted; "../../etc" and the DEL byte make up the two that
    // are refused.
    const std::string mlsd = "type=dir; ..\r\ntype=dir; ../../etc\r\ntype=file;size=1; \x7f\r\n"
                             "type=dir; x\r\n";
    const auto m = ftp::ParseListing(mlsd, true);
    ASSERT_EQ(m.Entries.size(), 1u);
    EXPECT_EQ(m.Entries[0].Name, "x");
    EXPECT_EQ(m.Refused, 2u);

    // IsEntryName says no to "." and ".." as well, although ParseListing does not count those two
    // as refused.
    for (const char* name : {"", ".", "..", "a/b", "/", "tab\tname", "nl\n"})
        EXPECT_FALSE(ftp::IsEntryName(name)) << name;
    // Only "/" parts a path here, so a backslash is an ordinary character. Three dots are a plain
    // name, and a leading "-" is no reason to refuse one.
    for (const char* name : {"...", ".htaccess", "a b", "ünï", "a\\b", "-a"})
        EXPECT_TRUE(ftp::IsEntryName(name)) << name;
}

TEST(FtpListing, aListingPastItsBoundsIsCut) {
    std::string text;
    for (int i = 0; i < 11; ++i)
        text += "type=file;size=1; f" + std::to_string(i) + "\r\n";
    // The third argument is the most entries to keep. Eleven lines against a bound of 11 just fit:
    // reaching the bound does not set TooMany, only going past it does.
    const auto atBound = ftp::ParseListing(text, true, 11);
    EXPECT_FALSE(atBound.TooMany);
    EXPECT_EQ(atBound.Entries.size(), 11u);
    // With a bound of 10 the eleventh line sets TooMany and the first ten entries stay. A caller
    // has to look at the flag, because the entries alone do not tell that the list is cut.
    const auto past = ftp::ParseListing(text, true, 10);
    EXPECT_TRUE(past.TooMany);
    EXPECT_EQ(past.Entries.size(), 10u);
    // A line past its bound is left out, counted, and the next one read.
    const std::string huge = "type=file;size=1; " + std::string(ftp::kMaxListingLine, 'n') +
                             "\r\ntype=file;size=1; after\r\n";
    // The name alone fills kMaxListingLine, and the 18 characters of facts before it take the line
    // past the bound.
    const auto cut = ftp::ParseListing(huge, true);
    ASSERT_EQ(cut.Entries.size(), 1u);
    EXPECT_EQ(cut.Entries[0].Name, "after");
    EXPECT_EQ(cut.Refused, 1u);
}

// No time is -1 here, whereas an entry from a listing uses 0 for it. A caller that puts a reply's
// time into an entry has to mind the difference.
TEST(FtpListing, mdtmRepliesGiveUtcSecondsOrNone) {
    EXPECT_EQ(ftp::ParseMdtmReply("213 20270105010700"), 1799111220);
    EXPECT_EQ(ftp::ParseMdtmReply("213 20270105010700.5"), 1799111220);
    EXPECT_EQ(ftp::ParseMdtmReply("550 No such file"), -1);
    EXPECT_EQ(ftp::ParseMdtmReply("213 yesterday"), -1);
    // One second before 1970 would be -1 in seconds, the same value as "none", so times before
    // 1970 cannot be told from a missing one.
    EXPECT_EQ(ftp::ParseMdtmReply("213 19691231235959"), -1);
}

// Without MLSD: LIST -a first; a server that refuses it gets a bare LIST
// from then on, said once. A folder with a space in its path is listed from
// inside it, and the client goes back to where it logged in.
TEST(FtpListing, aRefusedListDashAFallsBackOnceAndSpacesGoByCwd) {
    testsupport::ScriptedFtpPeer peer;
    // The features name SIZE but no MLSD, which puts List on the LIST path.
    peer.always("FEAT", {.reply = "211-Features:\r\n SIZE\r\n211 End\r\n"});
    // on() scripts a single reply, so the first LIST is refused and the next one gets the listing
    // below.
    peer.on("LIST", {.reply = "501 No options here\r\n"});
    peer.listings([](std::string, std::string folder) {
        std::replace(folder.begin(), folder.end(), '/', '_'); // the folder asked, as a name
        // The name tells which folder was really listed: "/www" comes back as "in _www". With its
        // slashes left in, the name would be refused. The "../up" line is there to be refused and
        // is the one ListingRefused reports.
        return "-rw-r--r-- 1 u g 3 Jan  5 01:07 in " + folder + "\r\n" +
               "drwxr-xr-x 2 u g 4096 Jan  5 01:07 ../up\r\n";
    });
    ftp::TFtpClient c;
    ftptest::Recorder rec;
    rec.attach(c);
    c.HostName = peer.hostPort();
    c.UserName = "u";
    c.PassWord = "p";
    c.Timeout = 5;
    ASSERT_TRUE(c.Connect()) << c.ErrorMessage();
    std::vector<ftp::TRemoteEntry> entries;
    ASSERT_TRUE(c.List("/www/", entries)) << c.ErrorMessage() << rec.all();
    ASSERT_EQ(entries.size(), 1u) << rec.all();
    EXPECT_EQ(entries[0].Name, "in _www");
    EXPECT_EQ(c.ListingRefused(), 1u);
    // The refusal of -a is remembered from the List before, so this one sends a bare LIST at once.
    // The space keeps the path out of the LIST line: the client enters the folder with CWD
    // instead.
    ASSERT_TRUE(c.List("/www/a b/", entries)) << c.ErrorMessage() << rec.all();
    ASSERT_EQ(entries.size(), 1u);
    EXPECT_EQ(entries[0].Name, "in _www_a b");
    EXPECT_TRUE(c.Quit());
    std::vector<std::string> dialogue;
    // Only LIST and CWD are compared, so the login and the commands for the data connection can
    // change without touching this test.
    for (const auto& l : peer.commands())
        if (l.rfind("LIST", 0) == 0 || l.rfind("CWD", 0) == 0)
            dialogue.push_back(l);
    EXPECT_EQ(dialogue, (std::vector<std::string>{"LIST -a /www", "LIST /www", "CWD /www/a b",
                                                  "LIST", "CWD /"}));
    // Two listings ran without -a, but the notice belongs to the change and appears once.
    EXPECT_EQ(rec.with("The server refused LIST -a").size(), 1u);
}

// A server that takes "-a /www" for one name answers with nothing: the
// folder is asked again from inside it, where "LIST -a" is understood.
TEST(FtpListing, anEmptyAnswerToListDashAWithAPathIsAskedAgainFromInside) {
    testsupport::ScriptedFtpPeer peer;
    peer.always("FEAT", {.reply = "211-Features:\r\n SIZE\r\n211 End\r\n"});
    // The answer depends on the last command the peer has recorded, so the peer must record a
    // command before it asks for the listing. Only "LIST -a /www" gets nothing; any other LIST
    // gets the one hidden file.
    peer.listings([&peer](const std::string&, const std::string&) {
        const auto said = peer.commands();
        if (!said.empty() && said.back() == "LIST -a /www")
            return std::string();
        return std::string("-rw-r--r-- 1 u g 4 Jan  5 01:07 .htaccess\r\n");
    });
    ftp::TFtpClient c;
    c.HostName = peer.hostPort();
    c.UserName = "u";
    c.PassWord = "p";
    c.Timeout = 5;
    ASSERT_TRUE(c.Connect()) << c.ErrorMessage();
    std::vector<ftp::TRemoteEntry> entries;
    // The empty listing came with a success reply, so no error code leads to the second try; the
    // lack of any line does.
    ASSERT_TRUE(c.List("/www/", entries)) << c.ErrorMessage();
    ASSERT_EQ(entries.size(), 1u);
    EXPECT_EQ(entries[0].Name, ".htaccess");
    EXPECT_TRUE(c.Quit());
    std::vector<std::string> dialogue;
    for (const auto& l : peer.commands())
        if (l.rfind("LIST", 0) == 0 || l.rfind("CWD", 0) == 0)
            dialogue.push_back(l);
    // -a stays in the second LIST, unlike after a 501: the option was not refused, and a bare LIST
    // might hide .htaccess. The last CWD takes the client back to the folder it logged in to.
    EXPECT_EQ(dialogue, (std::vector<std::string>{"LIST -a /www", "CWD /www", "LIST -a", "CWD /"}));
}

} // namespace
