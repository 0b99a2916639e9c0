// TFtpClient against every FTP server we test on: pyftpdlib, vsftpd, ProFTPD
// and Pure-FTPd, plain and over TLS where the server offers it. Each store
// costs the same dialogue on each: EPSV and STOR, TYPE once per connection.

#include "ftp/FtpClient.h"
#include "ftp/FtpControl.h"
#include "ftp/FtpData.h"
#include "ftp/FtpSystem.h"
#include "ftp/FtpWire.h"
#include "tests/ftp/FtpTestUtil.h"
#include "tests/support/FtpServer.h"
#include "tests/support/PackagedFtpServer.h"
#include "tests/support/TlsFiles.h"
#include "tests/support/VsftpdServer.h"

#include <filesystem>
#include <fstream>
#include <functional>
#include <gtest/gtest.h>
#include <map>
#include <memory>
#include <thread>


using testsupport::PackagedFtpServer;
using testsupport::readFile;
using testsupport::TempDir;

namespace {

// The set is built on the first call and then shared, so the certificates given to the servers and
// the CA file given to the clients come from the same TlsFiles object.
testsupport::TlsFiles& certs() {
    static testsupport::TlsFiles files;
    return files;
}

// One running server, whatever its kind: where to log in and where its files land.
struct Served {
    std::string name, host, user, password, folder; // folder: remote, where stores may go
    // Maps a path as the server sees it, such as "www/f0.bin", to the file on the local disk, so
    // that tests can check stored bytes without going through FTP.
    std::function<std::string(const std::string&)> path;
    // Holds the server object without naming its type; shared_ptr<void> still destroys it as what
    // it was created as. The lambda in path shares the ownership, so a server lives until the last
    // copy of its Served is gone.
    std::shared_ptr<void> keep;
};

// Starts each available server and returns them all running at once. Reasons for missing ones are
// appended to skipped, which is not cleared here, so callers pass a fresh vector for each pass.
std::vector<Served> everyServer(bool tls, std::vector<std::string>& skipped) {
    std::vector<Served> out;
    const std::string scheme = tls ? "ftpes://" : "";
    {
        testsupport::FtpServer::Options o;
        if (tls) {
            o.tls = "explicit";
            o.tlsCert = certs().cert("good");
            o.tlsKey = certs().key("good");
        }
        auto s = std::make_shared<testsupport::FtpServer>(o);
        // Made straight on the disk, before any client logs in: the stores go to /www/ and none of
        // the tests creates that folder over FTP.
        std::filesystem::create_directories(s->path("www"));
        out.push_back({"pyftpdlib", scheme + s->hostPort(), s->user(), s->password(), "/www/",
                       [s](const std::string& r) { return s->path(r); }, s});
    }
    {
        // An empty reason means the server can be run; otherwise the reason ends up in the skipped
        // list and the tests go on with the others.
        if (auto why = testsupport::VsftpdServer::Unavailable(); why.empty()) {
            auto s = tls ? std::make_shared<testsupport::VsftpdServer>(certs().cert("good"),
                                                                       certs().key("good"))
                         : std::make_shared<testsupport::VsftpdServer>("", "");
            // User and password stay empty here. probe::Session::open turns that into an anonymous
            // login, and the log checks then look for USER rather than PASS as the end of the
            // login.
            out.push_back({"vsftpd", scheme + s->hostPort(), "", "", "/www/",
                           [s](const std::string& r) { return s->path(r); }, s});
        } else {
            skipped.push_back("vsftpd: " + why);
        }
    }
    for (auto kind : {PackagedFtpServer::ProFtpd, PackagedFtpServer::PureFtpd}) {
        if (auto why = PackagedFtpServer::Unavailable(kind); !why.empty()) {
            skipped.push_back(why);
            continue;
        }
        auto s = tls ? std::make_shared<PackagedFtpServer>(kind, certs().cert("good"),
                                                           certs().key("good"))
                     : std::make_shared<PackagedFtpServer>(kind);
        s->mkdir("www");
        out.push_back({PackagedFtpServer::Name(kind), scheme + s->hostPort(), s->user(),
                       s->password(), "/www/", [s](const std::string& r) { return s->path(r); },
                       s});
    }
    return out;
}

// Has to run before Connect or parseHost uses the settings. The CA file is set for plain servers
// as well, so callers need not tell the two cases apart.
void loginTo(ftp::TFtpClient& c, const Served& s) {
    c.HostName = s.host;
    c.UserName = s.user;
    c.PassWord = s.password;
    c.CaFile = certs().caFile();
    c.Timeout = 10;
}

// The dialogue's own layer with a client's settings, for its operations below the face.
struct WireRig {
    // The body runs after all members are built, so conn already exists when the host is parsed
    // into conn.at. A failed parse is kept in parsed, because a constructor cannot use ASSERT;
    // each test checks it before connecting.
    explicit WireRig(const Served& s) {
        rec.attach(settings);
        loginTo(settings, s);
        std::string err;
        parsed = ftp::detail::parseHost(s.host, "ftp", conn.at, err);
    }
    // Declaration order matters from here down: conn is built from settings, tls from conn, and
    // wire from both. Members are initialised in this order and destroyed in reverse, so moving
    // one up would hand out a reference to something not built yet.
    ftp::TFtpClient settings;
    ftptest::Recorder rec;
    ftp::detail::Connection conn{settings};
    ftp::detail::Tls tls{conn};
    ftp::detail::Wire wire{conn, tls};
    bool parsed = false;
};

// Runs the whole sequence twice, plain and then over TLS, with one connection per server. It
// checks the bytes on the server's disk as well as the exact list of commands sent, so an extra
// round trip fails the test even when the files are right.
TEST(FtpServers, storesArriveByteForByte_withTheSameDialogueOnEveryServer) {
    for (bool tls : {false, true}) {
        std::vector<std::string> skipped;
        for (const Served& s : everyServer(tls, skipped)) {
            SCOPED_TRACE(s.name + (tls ? " over TLS" : ""));
            ftp::TFtpClient c;
            ftptest::Recorder rec;
            rec.attach(c);
            loginTo(c, s);
            TempDir local;
            ASSERT_TRUE(c.Connect()) << c.ErrorMessage() << "\n" << rec.all();
            // Checked before the first store: the transfer type must already be settled when
            // Connect returns.
            ASSERT_TRUE(c.TypeSet());
            // The sizes cover the edges: an ordinary block, an empty file that sends no data yet
            // must still exist afterwards, 3 << 20 = 3145728 bytes that need many writes, and a
            // single byte. The second argument differs for each non-empty one.
            const std::vector<std::string> contents = {ftptest::binaryBytes(4096, 1), "",
                                                       ftptest::binaryBytes(3 << 20, 2),
                                                       ftptest::binaryBytes(1, 3)};
            for (size_t i = 0; i < contents.size(); ++i) {
                c.LocalFileName = local.write("f" + std::to_string(i), contents[i]);
                c.HostFileName = s.folder + "f" + std::to_string(i) + ".bin";
                ASSERT_TRUE(c.Put()) << c.ErrorMessage() << "\n" << rec.all();
            }
            // A refusal keeps the connection in step for the next store.
            c.HostFileName = s.folder + "missing/x.bin";
            // The folder "missing" does not exist, so the server has to refuse the store.
            // LocalFileName still names the last file of the loop, and it stays so for after.bin
            // below.
            EXPECT_FALSE(c.Put());
            // Servers choose different codes for this refusal, so only the class is compared: 550
            // / 100 and 553 / 100 both give 5.
            EXPECT_EQ(c.LastResponseCode() / 100, 5) << c.ErrorMessage();
            EXPECT_TRUE(c.Connected());
            c.HostFileName = s.folder + "after.bin";
            EXPECT_TRUE(c.Put()) << c.ErrorMessage() << "\n" << rec.all();
            EXPECT_TRUE(c.Quit()) << c.ErrorMessage();
            for (size_t i = 0; i < contents.size(); ++i)
                EXPECT_EQ(readFile(s.path("www/f" + std::to_string(i) + ".bin")), contents[i]);
            // after.bin was stored from the local file left over from the loop, hence the last
            // contents, the single byte.
            EXPECT_EQ(readFile(s.path("www/after.bin")), contents.back());

            std::vector<std::string> afterLogin;
            // Turns true after the line that ends the login has been looked at, so that line
            // itself is not collected. With an anonymous user no PASS is expected, and USER ends
            // the login instead.
            bool in = false;
            for (const auto& l : rec.with("> ")) {
                // The search starts at index 2 to pass over the blank in "> ". So "> STOR
                // /www/f0.bin" is cut to "> STOR", while "> QUIT" has no further blank and is kept
                // whole.
                if (in)
                    afterLogin.push_back(l.substr(0, l.find(' ', 2)));
                in = in || l.starts_with("> PASS") || (s.user.empty() && l.starts_with("> USER"));
            }
            std::vector<std::string> expected;
            // On a TLS connection the protection of the data channel is negotiated once, between
            // the login and the first EPSV.
            if (tls)
                expected = {"> PBSZ", "> PROT"};
            // The two extra rounds are the refused store and after.bin; a refusal costs the same
            // EPSV and STOR as a success. With four contents that makes 6 rounds, or 12 commands,
            // plus one TYPE and one QUIT: 14 plain, 16 over TLS.
            for (size_t i = 0; i < contents.size() + 2; ++i) {
                expected.push_back("> EPSV");
                if (i == 0)
                    expected.push_back("> TYPE");
                expected.push_back("> STOR");
            }
            expected.push_back("> QUIT");
            EXPECT_EQ(afterLogin, expected) << rec.all();
            if (tls) {
                EXPECT_EQ(rec.with("TLS connection: ").size(), 1u);
            }
        }
        for (const auto& why : skipped)
            std::cout << "[ SKIPPED  ] " << why << "\n";
    }
}

} // namespace

// What each server takes before it has answered the command before. The
// dialogue's pipelines rest on these; the others are printed, for the README's
// table of what each server accepts.
namespace probe {

using ftp::detail::Channel;
using ftp::detail::Control;
using ftp::detail::Io;
using ftp::detail::Link;
using ftp::detail::Reply;

// A bare control connection for the pipeline probes, with no TLS, so it fits only servers from
// everyServer(false, ...). Call open first; after that, exchange can send without reading or read
// without sending, which lets a probe place commands and replies at chosen moments.
struct Session {
    Link link;
    // Needs link, so it must stay declared after it. The callback drops the log lines, as the
    // probes judge by reply codes and files.
    Control control{link, [](const std::string&) {}};
    std::vector<Reply> data;

    // Sends the commands together, then reads n replies (preliminary ones count).
    std::vector<int> exchange(const std::vector<std::string>& commands, int n,
                              std::vector<Reply>* replies = nullptr) {
        link.start(std::chrono::milliseconds(5000)); // each step has its own time
        // With no commands this step is skipped and only replies are read; with n = 0 the commands
        // go out and their replies stay queued for a later call. Whoever sends that way must later
        // ask for the right count, or each following exchange reads its predecessor's replies.
        if (!commands.empty() && control.send(commands) != Io::Ok)
            return {};
        std::vector<int> codes;
        // A timeout or a lost connection ends the loop early, and the codes read so far are
        // returned. The shorter vector then differs from the expected one, so callers need no
        // separate error check.
        for (int i = 0; i < n; ++i) {
            Reply r;
            if (control.reply(r) != Io::Ok)
                break;
            // Only the returned code is normalised; the Reply appended below keeps the server's
            // own. Replies are added to the caller's vector without clearing it, which is why the
            // probes call r.clear() before using it again.
            codes.push_back(r.code == 125 ? 150 : r.code); // either opens the transfer
            if (replies)
                replies->push_back(r);
        }
        return codes;
    }
    bool open(const Served& s) {
        link.start(std::chrono::milliseconds(5000));
        const auto colon = s.host.rfind(':');
        std::vector<ftp::detail::Address> a;
        std::string err;
        // The steps are chained with ||, so the first failure stops the rest. The empty exchange
        // at the end reads the 220 greeting; left unread, it would be taken for the answer to
        // USER.
        if (ftp::detail::resolve(link, s.host.substr(0, colon), std::stoi(s.host.substr(colon + 1)),
                                 a, err) != Io::Ok ||
            control.ch.connect(a[0].sa(), a[0].len, err) != Io::Ok ||
            exchange({}, 1) != std::vector{220})
            return false;
        const auto user = exchange({"USER " + (s.user.empty() ? "anonymous" : s.user)}, 1);
        return (user == std::vector{230} ||
                (user == std::vector{331} &&
                 exchange({"PASS " + s.password}, 1) == std::vector{230})) &&
               exchange({"TYPE I"}, 1) == std::vector{200};
    }
    // A data connection to the port the 229 reply names.
    bool connect(Channel& ch, const Reply& epsv) {
        ftp::detail::Address at;
        std::string err;
        link.start(std::chrono::milliseconds(5000));
        // A 229 reply names a port and no address, so the host is taken from the peer of the
        // control connection. The check for lines comes first because epsv() returns an empty
        // Reply when nothing was read, and last() needs a line.
        return !epsv.lines.empty() &&
               ftp::detail::peerAt(control.ch.fd(), ftp::detail::epsvPort(epsv.last()), at) &&
               ch.connect(at.sa(), at.len, err) == Io::Ok;
    }
    // Without an answer this gives an empty Reply, which connect then turns into false, so a
    // probe's ASSERT on connect covers this failure too.
    Reply epsv() {
        std::vector<Reply> r;
        exchange({"EPSV"}, 1, &r);
        return r.empty() ? Reply{} : r[0];
    }
    bool send(Channel& ch, const std::string& bytes) {
        std::string err;
        link.start(std::chrono::milliseconds(5000));
        // In stream mode the end of the file is the end of the connection. Without shutting down
        // the writing side the server would wait for more bytes, and its 226 would not come.
        return ch.writeAll(bytes, err) == Io::Ok && ch.shutdownWrite() == Io::Ok;
    }
};

} // namespace probe

// Works on plain connections, since probe::Session does no TLS. The probes build on each other: a
// is renamed to b, c to d, b to b2, so changing the order or the names of one affects those after
// it.
TEST(FtpServers, pipelines_theOnesInUseAcceptedByEveryServer) {
    std::vector<std::string> skipped;
    const std::string bytes = ftptest::binaryBytes(200000, 9);
    for (const Served& s : everyServer(false, skipped)) {
        SCOPED_TRACE(s.name);
        // accepts holds the verdict per probe. seen keeps the reply codes of some of them, to be
        // printed when the verdict is no.
        std::map<std::string, bool> accepts;
        std::map<std::string, std::vector<int>> seen;
        // A missing file reads as "(none)", which cannot equal the 200000 test bytes, so a
        // comparison simply fails. In the printed summary a size of 6 bytes is therefore a missing
        // file.
        auto file = [&](const std::string& n) {
            std::error_code ec;
            return std::filesystem::exists(s.path("www/" + n), ec) ? readFile(s.path("www/" + n))
                                                                   : std::string("(none)");
        };
        {
            probe::Session p;
            ASSERT_TRUE(p.open(s));
            // In use: TYPE rides with the first EPSV.
            std::vector<probe::Reply> r;
            // r[0] is the 229 that the first data connection uses below; the replies must come in
            // the order the commands were sent.
            EXPECT_EQ(p.exchange({"EPSV", "TYPE I"}, 2, &r), (std::vector{229, 200}));

            // Storing over that EPSV, with STOR sent before the data connection.
            probe::Channel d(p.link);
            // Sent with n = 0: the 150 may come only once the data connection stands, so waiting
            // for it here could block until the time runs out.
            EXPECT_EQ(p.exchange({"STOR /www/a"}, 0), std::vector<int>{});
            ASSERT_TRUE(p.connect(d, r[0]));
            p.send(d, bytes);
            // The exchange is on the left of || so that it always runs and takes the store's
            // replies off the control connection. The file is looked at only if the codes differ
            // from 150 and 226.
            accepts["STOR before the data connection"] =
                p.exchange({}, 2) == std::vector{150, 226} || file("a") == bytes;
            d.close();

            // The renames of a safe replace, and the next EPSV behind them.
            r.clear();
            const auto rn = p.exchange({"RNFR /www/a", "RNTO /www/b", "EPSV"}, 3, &r);
            accepts["RNFR+RNTO+EPSV"] = rn == std::vector{350, 250, 229};
            // STOR before the bytes: pyftpdlib drops a data connection that
            // speaks first, and c would at times be missing under load.
            probe::Channel d2(p.link);
            EXPECT_EQ(p.exchange({"STOR /www/c"}, 0), std::vector<int>{});
            ASSERT_TRUE(p.connect(d2, r.back()));
            p.send(d2, bytes);
            // The codes are not judged here, but the two replies must be read, or the SIZE below
            // would get them as its answer. Whether the store worked is seen from the contents of
            // c.
            p.exchange({}, 2);
            d2.close();
            // Right codes alone are not enough: b proves that the rename took effect, and c that
            // the port from the EPSV sent behind it was usable.
            accepts["RNFR+RNTO+EPSV"] =
                accepts["RNFR+RNTO+EPSV"] && file("b") == bytes && file("c") == bytes;

            // The size check with the next EPSV.
            r.clear();
            // r[0] must be exactly "213 200000" for the file just stored, and r.back() is the 229
            // for the data connection that follows.
            const auto sz = p.exchange({"SIZE /www/c", "EPSV"}, 2, &r);
            accepts["SIZE+EPSV"] =
                sz == std::vector{213, 229} && r[0].last() == "213 " + std::to_string(bytes.size());

            // A rename sent while the next store's data connection stands.
            probe::Channel d3(p.link);
            // Unlike the stores above, this one connects and sends all its bytes before STOR is
            // sent. A server may object to that, so the result is only printed.
            ASSERT_TRUE(p.connect(d3, r.back()));
            p.send(d3, bytes);
            // Four replies for three commands, because STOR gives two: 350, 250, then 150 and 226.
            const auto before = p.exchange({"RNFR /www/c", "RNTO /www/d", "STOR /www/e"}, 4);
            d3.close();
            seen["RNFR+RNTO before STOR, data connected"] = before;
            accepts["RNFR+RNTO before STOR, data connected"] =
                before == std::vector{350, 250, 150, 226} && file("d") == bytes &&
                file("e") == bytes;

            // A rename answered while the next store's data connection is
            // made, its STOR sent after the rename's replies.
            {
                // The EPSV is answered before the renames are sent, so the port is known and
                // connecting can overlap with the server's work on them. Both rename replies are
                // read before STOR goes out, which keeps the two store replies apart in after.
                const probe::Reply e = p.epsv();
                probe::Channel dn(p.link);
                p.exchange({"RNFR /www/b", "RNTO /www/b2"}, 0);
                ASSERT_TRUE(p.connect(dn, e));
                const auto renamed = p.exchange({}, 2);
                const auto stored = p.exchange({"STOR /www/e3"}, 0);
                p.send(dn, bytes);
                const auto after = p.exchange({}, 2);
                dn.close();
                seen["RNFR+RNTO while the data connection is made"] = after;
                accepts["RNFR+RNTO while the data connection is made"] =
                    renamed == std::vector{350, 250} && after == std::vector{150, 226} &&
                    file("b2") == bytes && file("e3") == bytes;
            }

            // A command sent behind the data, before the store's final reply.
            const probe::Reply e = p.epsv();
            probe::Channel d4(p.link);
            ASSERT_TRUE(p.connect(d4, e));
            p.exchange({"STOR /www/f"}, 0);
            p.send(d4, bytes);
            r.clear();
            // Three replies are due: 150 and 226 of the store, then 213. A server that looked up
            // the size before the store was finished would give another order or a smaller number,
            // and either counts as no.
            const auto behind = p.exchange({"SIZE /www/f"}, 3, &r);
            d4.close();
            seen["SIZE before the 226"] = behind;
            accepts["SIZE before the 226"] =
                behind == std::vector{150, 226, 213} && file("f") == bytes &&
                r.back().last() == "213 " + std::to_string(bytes.size());
        }
        {
            // A fresh login, so a reply that one of the probes above left unread cannot be counted
            // here.
            probe::Session p;
            ASSERT_TRUE(p.open(s));
            // A command during the transfer (the data connection still open).
            const probe::Reply e = p.epsv();
            probe::Channel d(p.link);
            ASSERT_TRUE(p.connect(d, e));
            p.exchange({"STOR /www/g"}, 0);
            std::string err;
            // Writes the first 1000 bytes without shutting down, which keeps the transfer open.
            // The pauses around NOOP give the server time to start the transfer and to meet the
            // command before the remaining 199000 bytes and the end of data arrive.
            d.writeAll(bytes.substr(0, 1000), err);
            std::this_thread::sleep_for(std::chrono::milliseconds(100));
            p.exchange({"NOOP"}, 0);
            std::this_thread::sleep_for(std::chrono::milliseconds(100));
            p.send(d, bytes.substr(1000));
            const auto during = p.exchange({}, 3);
            d.close();
            seen["NOOP during the transfer"] = during;
            // Yes means that the answer to NOOP comes after the store has finished. A server that
            // answers in the middle of the transfer gives 150, 200, 226 and is printed as NO
            // together with those codes.
            accepts["NOOP during the transfer"] =
                during == std::vector{150, 226, 200} && file("g") == bytes;
        }
        {
            // Login in one go.
            probe::Session p;
            // Session::open is not used because it waits for the greeting. Here USER and PASS go
            // out before anything is read, so the 220 is the first of the three replies.
            p.link.start(std::chrono::milliseconds(5000));
            const auto colon = s.host.rfind(':');
            std::vector<ftp::detail::Address> a;
            std::string err;
            ASSERT_EQ(ftp::detail::resolve(p.link, s.host.substr(0, colon),
                                           std::stoi(s.host.substr(colon + 1)), a, err),
                      probe::Io::Ok);
            ASSERT_EQ(p.control.ch.connect(a[0].sa(), a[0].len, err), probe::Io::Ok);
            // (vsftpd's anonymous login wants no password: not asked there.)
            if (!s.user.empty())
                accepts["USER+PASS"] = p.exchange({"USER " + s.user, "PASS " + s.password}, 3) ==
                                       std::vector{220, 331, 230};
        }
        // Only these two verdicts can fail the test; the others are printed. A probe that never
        // set its entry counts as false, since operator[] creates it that way.
        EXPECT_TRUE(accepts["RNFR+RNTO+EPSV"]);
        EXPECT_TRUE(accepts["SIZE+EPSV"]);
        std::cout << "[ ACCEPTS  ] " << s.name << ":";
        for (const auto& [what, yes] : accepts) {
            std::cout << " " << what << (yes ? " yes" : " NO");
            if (!yes && seen.count(what)) {
                std::cout << " (";
                for (int code : seen[what])
                    std::cout << code << " ";
                std::cout << file(what == "NOOP during the transfer" ? "g"
                                  : what == "SIZE before the 226"    ? "f"
                                                                     : "e")
                                 .size()
                          << " bytes)";
            }
            std::cout << ";";
        }
        std::cout << "\n";
    }
    for (const auto& why : skipped)
        std::cout << "[ SKIPPED  ] " << why << "\n";
}

// The dialogue's own operations below the client's face, on every server: a
// store resumed with APPE, commands sent together with a reply each (a
// refusal among them), and a listing over a data connection.
TEST(FtpServers, wireOperations_resumeExchangeAndListingOnEveryServer) {
    for (bool tls : {false, true}) {
        std::vector<std::string> skipped;
        for (const Served& s : everyServer(tls, skipped)) {
            SCOPED_TRACE(s.name + (tls ? " over TLS" : ""));
            WireRig rig(s);
            auto& wire = rig.wire;
            auto& conn = rig.conn;
            auto& rec = rig.rec;
            ASSERT_TRUE(rig.parsed);
            ASSERT_TRUE(wire.connect()) << conn.error << "\n" << rec.all();

            const std::string bytes = ftptest::binaryBytes(300000, 5);
            TempDir local;
            // The first 120000 of the 300000 bytes. Storing this and then the whole file from
            // offset 120000 leaves 180000 bytes for the resumed part.
            const std::string half = local.write("half", bytes.substr(0, 120000));
            const std::string whole = local.write("whole", bytes);
            auto put = [&](const std::string& file, std::int64_t offset) {
                int fd = -1;
                std::int64_t size = 0;
                // EXPECT and not ASSERT, because ASSERT returns without a value and this lambda
                // returns a bool. The descriptor is closed whatever the store's result, and before
                // that result is returned.
                EXPECT_EQ(ftp::sys::OpenUploadFile(file, fd, size), 0);
                const bool ok = wire.put(fd, size, s.folder + "r.bin", offset);
                ftp::sys::CloseUploadFile(fd);
                return ok;
            };
            ASSERT_TRUE(put(half, 0)) << conn.error << "\n" << rec.all();
            ASSERT_TRUE(put(whole, 120000)) << conn.error << "\n" << rec.all();
            EXPECT_EQ(wire.bytesStored(), 300000);
            EXPECT_EQ(readFile(s.path("www/r.bin")), bytes);
            // The store at offset 0 must not use APPE and the resumed one must, so exactly one is
            // logged. Appending from a wrong offset would show in the comparison of the bytes
            // above.
            EXPECT_EQ(rec.with("> APPE ").size(), 1u);

            std::vector<ftp::detail::Reply> r;
            // exchange returns true although DELE is refused, because its result tells whether the
            // replies arrived, not whether they were good. Each code has to be checked, and the
            // renames behind the refusal must still be carried out.
            ASSERT_TRUE(wire.exchange({"SIZE " + s.folder + "r.bin", "DELE " + s.folder + "none",
                                       "RNFR " + s.folder + "r.bin", "RNTO " + s.folder + "s.bin"},
                                      r))
                << conn.error;
            ASSERT_EQ(r.size(), 4u);
            EXPECT_EQ(r[0].last(), "213 300000");
            EXPECT_EQ(r[1].code, 550);
            EXPECT_EQ(r[2].code, 350);
            EXPECT_EQ(r[3].code, 250);
            EXPECT_TRUE(wire.connected());
            EXPECT_EQ(readFile(s.path("www/s.bin")), bytes);

            std::string listing;
            ASSERT_TRUE(wire.receive("LIST " + s.folder, listing)) << conn.error << "\n"
                                                                   << rec.all();
            EXPECT_NE(listing.find("s.bin"), std::string::npos) << listing;
            // Servers differ here: some refuse, others report success with an empty list. Both
            // pass; only a success with text fails. The string still holds the first listing, so
            // this also relies on receive replacing it.
            EXPECT_FALSE(wire.receive("LIST " + s.folder + "missing/", listing) &&
                         !listing.empty());
            EXPECT_TRUE(wire.connected()) << rec.all();
            EXPECT_TRUE(wire.quit()) << conn.error;
        }
    }
}

// A folder as each server lists it: dot files (which vsftpd's LIST hides
// without -a), names with spaces in a folder whose path has one too (listed
// from inside it), and times to the second from MLSD or MDTM.
TEST(FtpServers, listings_dotFilesSpacesAndTimesOnEveryServer) {
    std::vector<std::string> skipped;
    for (const Served& s : everyServer(false, skipped)) {
        SCOPED_TRACE(s.name);
        const std::string dir = s.path("www/list dir");
        std::filesystem::create_directories(dir + "/sub folder");
        // The temporary stream is closed at the end of the statement, so the file is complete on
        // the disk, 4 bytes here and 3 in the next, before its time is set below. Writing after
        // that would replace the time.
        std::ofstream(dir + "/.htaccess") << "deny";
        std::ofstream(dir + "/a b.txt") << "abc";
        const std::int64_t when = 1'600'000'000;
        for (const char* f : {"/.htaccess", "/a b.txt"})
            testsupport::setFileTime(dir + f, std::chrono::system_clock::from_time_t(when));
        ftp::TFtpClient c;
        ftptest::Recorder rec;
        rec.attach(c);
        loginTo(c, s);
        ASSERT_TRUE(c.Connect()) << c.ErrorMessage() << rec.all();
        std::vector<ftp::TRemoteEntry> entries;
        ASSERT_TRUE(c.List(s.folder + "list dir/", entries)) << c.ErrorMessage() << rec.all();
        std::map<std::string, ftp::TRemoteEntry> byName;
        for (const auto& e : entries)
            byName[e.Name] = e;
        // The two files and the subfolder. Entries for "." or ".." would raise the count and fail
        // here.
        ASSERT_EQ(byName.size(), 3u) << rec.all();
        EXPECT_EQ(byName[".htaccess"].Size, 4);
        EXPECT_EQ(byName["a b.txt"].Size, 3);
        EXPECT_TRUE(byName["sub folder"].Folder);
        EXPECT_EQ(c.ListingRefused(), 0u);
        std::vector<std::int64_t> times;
        // One name does not exist, yet the call as a whole must succeed: the missing file gets -1
        // in its own place, so the times still line up with the names.
        const bool mdtm =
            c.ModifyTimes({s.folder + "list dir/.htaccess", s.folder + "list dir/a b.txt",
                           s.folder + "list dir/none"},
                          times);
        ASSERT_TRUE(mdtm) << c.ErrorMessage() << rec.all();
        EXPECT_EQ(times, (std::vector<std::int64_t>{when, when, -1}));
        // A value of 0 is taken as a listing that gave no time, and nothing is compared then. A
        // time shifted by the local time zone would fail the comparison.
        if (byName["a b.txt"].Modify != 0) {
            EXPECT_EQ(byName["a b.txt"].Modify, when) << "MLSD in UTC";
        }
        // The folder is entered once, without the trailing slash that was passed to List.
        EXPECT_EQ(rec.with("> CWD " + s.folder + "list dir").size(), 1u) << rec.all();
        // Back where it logged in: a relative name lands where it did.
        TempDir local;
        c.LocalFileName = local.write("rel", "relative");
        // Relative on purpose. If List had left the session inside "list dir", this name would be
        // looked up below that folder and would not end in www/rel.txt.
        c.HostFileName = "www/rel.txt";
        ASSERT_TRUE(c.Put()) << c.ErrorMessage() << rec.all();
        EXPECT_EQ(readFile(s.path("www/rel.txt")), "relative");
        EXPECT_TRUE(c.Quit());
    }
}

// A safe replace in three waits a file: the size check with the next EPSV
// behind it, the rename of the file before sent while the next data
// connection is made, and the store of the next file's temporary copy.
TEST(FtpServers, safeReplacePipelined_threeWaitsAFileOnEveryServer) {
    std::vector<std::string> skipped;
    for (const Served& s : everyServer(false, skipped)) {
        SCOPED_TRACE(s.name);
        WireRig rig(s);
        auto& wire = rig.wire;
        auto& conn = rig.conn;
        auto& rec = rig.rec;
        ASSERT_TRUE(rig.parsed);
        ASSERT_TRUE(wire.connect()) << conn.error;
        const std::string tmp = s.folder + ".tmp";
        TempDir local;
        std::vector<std::string> contents;
        std::vector<ftp::detail::Reply> r;
        const int files = 3;
        for (int i = 0; i < files; ++i) {
            // Gives 5000, 75000 and 145000 bytes. With a different length for each file, a size
            // reply that belongs to another one cannot pass the check below.
            contents.push_back(ftptest::binaryBytes(5000 + 70000 * i, static_cast<unsigned>(i)));
            const std::string file = local.write("f" + std::to_string(i), contents.back());
            // Empty for the first file, which has nothing before it to rename. For i = 1 it holds
            // RNFR /www/.tmp0 and RNTO /www/f0. That file's size has been checked in the round
            // before, so no unchecked copy takes a final name.
            std::vector<std::string> ahead;
            if (i > 0)
                ahead = {"RNFR " + tmp + std::to_string(i - 1),
                         "RNTO " + s.folder + "f" + std::to_string(i - 1)};
            std::vector<ftp::detail::Reply> renamed;
            int fd = -1;
            std::int64_t size = 0;
            EXPECT_EQ(ftp::sys::OpenUploadFile(file, fd, size), 0);
            const bool stored = wire.put(fd, size, tmp + std::to_string(i), 0, ahead, &renamed);
            ftp::sys::CloseUploadFile(fd);
            ASSERT_TRUE(stored) << conn.error << "\n" << rec.all();
            ASSERT_EQ(renamed.size(), ahead.size());
            // RNFR answers 350 and RNTO 250. For the first file the loop does not run, as the size
            // check above has shown that renamed is empty.
            for (size_t k = 0; k < renamed.size(); ++k)
                EXPECT_EQ(renamed[k].code, k == 0 ? 350 : 250) << rec.all();
            // With true as the last argument an EPSV follows SIZE in the same exchange, as the log
            // checked below shows. The next put uses it and so sends none of its own.
            ASSERT_TRUE(wire.exchange({"SIZE " + tmp + std::to_string(i)}, r, true));
            EXPECT_EQ(r.at(0).last(), "213 " + std::to_string(contents.back().size()));
        }
        // No store follows the last file, so its rename needs an exchange of its own. The EPSV
        // sent behind its size check is left unused.
        ASSERT_TRUE(wire.exchange({"RNFR " + tmp + std::to_string(files - 1),
                                   "RNTO " + s.folder + "f" + std::to_string(files - 1)},
                                  r));
        EXPECT_EQ(r.at(1).code, 250);
        EXPECT_TRUE(wire.quit());
        for (int i = 0; i < files; ++i) {
            EXPECT_EQ(readFile(s.path("www/f" + std::to_string(i))), contents[i]);
            EXPECT_FALSE(std::filesystem::exists(s.path("www/.tmp" + std::to_string(i))));
        }
        // One EPSV a file, each behind a size check but the first.
        std::vector<std::string> verbs;
        for (const auto& l : rec.with("> "))
            verbs.push_back(l.substr(2, l.find(' ', 2) - 2));
        // Three rounds of STOR, SIZE, EPSV, RNFR, RNTO and the final QUIT make 16. Only the end is
        // compared because the login before it differs between servers.
        const std::vector<std::string> tail(verbs.end() - 16, verbs.end());
        EXPECT_EQ(tail, (std::vector<std::string>{"STOR", "SIZE", "EPSV", "RNFR", "RNTO", "STOR",
                                                  "SIZE", "EPSV", "RNFR", "RNTO", "STOR", "SIZE",
                                                  "EPSV", "RNFR", "RNTO", "QUIT"}))
            << rec.all();
        // Four for three files: one ahead of the first store and one behind each of the three size
        // checks.
        EXPECT_EQ(std::count(verbs.begin(), verbs.end(), "EPSV"), files + 1);
    }
}

// The safe replace as the upload runs it, plain and over TLS: each file's
// size check goes in the same write as the next store's commands, its
// rename with the store after that, so a file costs one EPSV and no
// exchange of its own; a rename the server refuses decides its own file.
TEST(FtpServers, safeReplaceRidesWithTheNextStores_onEveryServer) {
    for (const bool tls : {false, true}) {
        std::vector<std::string> skipped;
        for (const Served& s : everyServer(tls, skipped)) {
            SCOPED_TRACE(s.name + (tls ? " over TLS" : ""));
            ftp::TFtpClient c;
            ftptest::Recorder rec;
            rec.attach(c);
            loginTo(c, s);
            ASSERT_TRUE(c.Connect()) << c.ErrorMessage();
            ASSERT_TRUE(c.TypeSet());
            // ReplaceLater is used without a fallback below, so the test stops here if the
            // connection does not offer it.
            ASSERT_TRUE(c.CanReplaceLater());
            TempDir local;
            const int files = 4, refused = 2; // its final name lies in no folder
            std::vector<std::string> contents;
            // Index 2 gives "/www/none/f2". The folder does not exist, so its temporary copy is
            // stored normally and the rename is what gets refused.
            auto finalName = [&](int i) {
                return s.folder + (i == refused ? "none/f" : "f") + std::to_string(i);
            };
            for (int i = 0; i < files; ++i) {
                contents.push_back(ftptest::binaryBytes(3000 + 50000 * i, unsigned(i) + 7));
                c.LocalFileName = local.write("f" + std::to_string(i), contents.back());
                c.HostFileName = s.folder + ".t" + std::to_string(i);
                ASSERT_TRUE(c.Put()) << c.ErrorMessage() << "\n" << rec.all();
                // Only queues the replacement: true does not mean that the file has its final
                // name. The refused file must get true here as well, and its failure appears in
                // its outcome.
                ASSERT_TRUE(c.ReplaceLater(c.HostFileName, finalName(i)));
            }
            // The last files have no later store to carry their size check and rename, so this has
            // to run before the outcomes are collected.
            c.FinishReplaces();
            std::map<std::string, ftp::TFtpClient::TReplaceOutcome> got;
            // Takes outcomes until none is left. They are keyed by the temporary name, so the
            // checks do not depend on the order in which they arrive.
            for (ftp::TFtpClient::TReplaceOutcome r; c.TakeReplaceOutcome(r);)
                got[r.From] = r;
            ASSERT_EQ(got.size(), std::size_t(files)) << rec.all();
            for (int i = 0; i < files; ++i) {
                const auto& r = got[s.folder + ".t" + std::to_string(i)];
                EXPECT_EQ(r.Ok, i != refused) << i << ": " << r.Error;
                // Holds for the refused file too: its 103000 bytes were sent, and only the rename
                // failed.
                EXPECT_EQ(r.Sent, std::int64_t(contents[i].size()));
                if (i == refused)
                    EXPECT_GE(r.Code, 400) << r.Error;
                else
                    EXPECT_EQ(readFile(s.path("www/f" + std::to_string(i))), contents[i]);
            }
            EXPECT_TRUE(c.Quit());
            std::vector<std::string> verbs;
            for (const auto& l : rec.with("> "))
                verbs.push_back(l.substr(2, l.find(' ', 2) - 2));
            // One for each store and no spare one after the last, unlike the hand-built sequence
            // in the test before, which needs files + 1.
            EXPECT_EQ(std::count(verbs.begin(), verbs.end(), "EPSV"), files) << rec.all();
            EXPECT_EQ(std::count(verbs.begin(), verbs.end(), "SIZE"), files);
            // The refused file counts here as well: its RNTO is sent and answered with an error,
            // and the renames of the other files are neither dropped nor repeated.
            EXPECT_EQ(std::count(verbs.begin(), verbs.end(), "RNTO"), files);
        }
    }
}
