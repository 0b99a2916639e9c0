/*
 * Checks how the state of a target is named, encoded, saved, loaded and locked. A TTarget gives
 * the file name, TState goes through Encode and Decode, and TStateStore puts those bytes on disk
 * and reads them back, setting a bad file aside under a ".bad" name. Several tests build files by
 * hand, patching bytes at fixed offsets and then renewing length and checksum in that order, so
 * they are tied to the layout of the format. Others fork children that run out of file size, are
 * killed while saving or hold a lock, and the parent waits for the child's end before it judges
 * what is left on disk.
 */
#include "engine/SyncState.h"
#include "engine/SyncStateLock.h"

#include "tests/support/NoFreeDescriptor.h"
#include "tests/support/TempDir.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cctype>
#include <csignal>
#include <cstdlib>
#include <filesystem>
#include <random>
#include <set>
#include <string_view>
#include <sys/resource.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>
#include <fstream>
#include <unordered_set>

namespace fs = std::filesystem;
using SyncState::LoadResult;
using SyncState::TState;
using SyncState::TStateStore;
using SyncState::TTarget;
using SyncState::TTargetLock;

namespace {

// The target most of the tests below use. Forked children use the same constant, so parent and
// child agree on the state file and on the lock.
const TTarget kTarget = TTarget::FromFields("ftp.example.org", "bob", "/home/bob/site", "/www/");

// Bare names in sorted order, since a directory is listed in no fixed order. Names that begin with
// a dot are included, so a temporary copy left behind by a save makes a comparison with the one
// expected name fail.
std::vector<std::string> entries(const std::string& folder) {
    std::vector<std::string> names;
    for (const auto& e : fs::directory_iterator(folder))
        names.push_back(e.path().filename().string());
    std::sort(names.begin(), names.end());
    return names;
}

// Paths as a web site has them: a few folders deep, many files per folder.
TState siteState(int files, platform::TFileTime base) {
    // File 1234 becomes /home/bob/site/d001/e2/page_001234.html with size 2234. The running number
    // in the name keeps paths unique, and sizes run from 1000 to 50999.
    TState s;
    char name[96];
    for (int i = 0; i < files; ++i) {
        std::snprintf(name, sizeof name, "/home/bob/site/d%03d/e%d/page_%06d.html", i / 1000,
                      (i / 100) % 10, i);
        s.KnownFiles[name] = {base + platform::TFileTime(i) * 7'919'000'017, 1000 + i % 50'000};
    }
    // One step beyond the time of the last file, so the pass start is later than each known write
    // time.
    s.LastPassStart = base + platform::TFileTime(files) * 7'919'000'017;
    return s;
}

TEST(StateTarget, typedFieldsNormalised_andNamesReadableUniqueAndBounded) {
    struct HostCase {
        const char* typed;
        const char* host;
    };
    for (const HostCase& c : {HostCase{"FTP.Example.org", "ftp.example.org:21"},
                              {" ftp.example.org:021 ", "ftp.example.org:21"},
                              {"h:2121", "h:2121"},
                              {"[::1]:2121", "[::1]:2121"},
                              {"[::1]", "[::1]:21"},
                              {"::1", "[::1]:21"},
                              {"ftp://h", "h:21"},
                              {"FTPES://H:5330", "ftpes://h:5330"},
                              {"ftps://h", "ftps://h:990"},
                              {"sftp://[::1]", "sftp://[::1]:22"},
                              {"", ""}})
        EXPECT_EQ(TTarget::FromFields(c.typed, "u", "/l", "/r/").Host, c.host) << c.typed;

    // The "." part, the backslash and the missing end slashes are all tidied away, so this target
    // equals the one typed out in full below. Two spellings of the same place must share one state
    // file, or the second would start without the first one's history.
    const TTarget t = TTarget::FromFields("ftp.example.org", "bob", "/home/bob/./site", "\\www");
    EXPECT_EQ(t.LocalFolder, "/home/bob/site/");
    EXPECT_EQ(t.RemoteFolder, "/www/");
    EXPECT_EQ(t, TTarget::FromFields("FTP.example.org:21", "bob", "/home/bob/site/", "/www/"));
    const std::string name = SyncState::StateFileName(t);
    // The last 22 characters are a 16-character tail and ".state". The tail is left out of the
    // comparison and the readable head is pinned.
    EXPECT_EQ(name.substr(0, name.size() - 22), "bob@ftp.example.org_21-home_bob_site-");
    EXPECT_EQ(name.substr(name.size() - 6), ".state");

    // Any one field differing gives another file; hostile fields give a safe name.
    const std::string longFolder = "/" + std::string(900, 'x') + "/\xFF\n../..";
    // The head checked above holds no remote folder, so the pair /www/ and /www/old/ can differ in
    // the tail alone. The last entry combines an overlong host, a user that begins with a dot and
    // a path with a line break, a byte that is not UTF-8 and "..".
    const TTarget others[] = {
        TTarget::FromFields("ftp.example.org:2121", "bob", "/home/bob/site", "/www/"),
        TTarget::FromFields("ftp.example.org", "Bob", "/home/bob/site", "/www/"),
        TTarget::FromFields("ftp.example.org", "bob", "/home/bob/site2", "/www/"),
        TTarget::FromFields("ftp.example.org", "bob", "/home/bob/site", "/www/old/"),
        TTarget::FromFields("ftp.example.org", "bob", "/", "/"),
        TTarget::FromFields(std::string(300, 'h'), ".hidden/../\xC3\xA9", longFolder, "/"),
    };
    // The set starts with the first target's name, so a clash with that one is found as well as a
    // clash among the others.
    std::set<std::string> names{name};
    for (const TTarget& other : others) {
        const std::string n = SyncState::StateFileName(other);
        EXPECT_TRUE(names.insert(n).second) << n;
        // The limit leaves room for endings such as ".lock" and ".bad.1" below the 255 bytes that
        // common file systems allow for a name.
        EXPECT_LE(n.size(), 180u) << n;
        EXPECT_NE(n[0], '.');
        // The characters are taken as unsigned char because std::isalnum is undefined for negative
        // values, which bytes above 0x7F would be where char is signed. A slash is not in the
        // allowed set, so a name cannot lead out of the state folder.
        for (unsigned char c : n)
            EXPECT_TRUE(std::isalnum(c) || c == '.' || c == '_' || c == '-' || c == '@') << n;
    }
}

// An FTPS target's file carries its scheme, host and port; one written
// under the name an older version gave it (the scheme in the host, the port
// read as 21) is taken over with all it holds, not lost.
TEST(StateStore, stateUnderTheNameAnOlderVersionGaveATargetIsTakenOver) {
    testsupport::TempDir dir;
    const TTarget target =
        TTarget::FromFields("ftpes://127.0.0.1:5330", "syncuser", "/home/u/site", "/www/");
    const std::string name = SyncState::StateFileName(target);
    EXPECT_EQ(name.rfind("syncuser@ftpes_127.0.0.1_5330-home_u_site-", 0), 0u) << name;
    {
        // As the older version wrote it.
        TTarget old = target;
        // The host as the older reading had it: the whole typed text in brackets, as if it were an
        // IPv6 address, followed by port 21. Save records this target in the file, so the later
        // load has to accept the old spelling inside the file and not just the old file name.
        old.Host = "[ftpes://127.0.0.1:5330]:21";
        TStateStore store(dir.path());
        TState s;
        s.PendingFiles = {"/home/u/site/a.txt"};
        s.LastPassStart = 42;
        ASSERT_TRUE(store.Save(old, s).Ok);
        const std::string written = entries(dir.path()).front();
        std::string oldName = written;
        // Today's naming turns "://" into one underscore and the older one wrote three, so the
        // name made by Save is stretched to the older form before the file is renamed. Everything
        // after that point, the tail included, stays as it was.
        oldName.replace(oldName.find("@_ftpes_"), 8, "@_ftpes___");
        EXPECT_EQ(oldName.rfind("syncuser@_ftpes___127.0.0.1_5330__21-", 0), 0u) << oldName;
        fs::rename(dir / written, dir / oldName);
        // The log shares the state file's name up to the ending, so 6 characters (".state") are
        // cut off and ".log" is added. The stream is a temporary, closed at the end of this
        // statement, so the text is on disk before the load.
        std::ofstream(dir / (oldName.substr(0, oldName.size() - 6) + ".log")) << "history\n";
    }
    TStateStore store(dir.path());
    const LoadResult loaded = store.Load(target);
    ASSERT_EQ(loaded.Status, LoadResult::EStatus::Loaded) << loaded.Reason;
    EXPECT_EQ(loaded.State.PendingFiles, std::unordered_set<std::string>{"/home/u/site/a.txt"});
    EXPECT_EQ(loaded.State.LastPassStart, 42);
    const std::string log = name.substr(0, name.size() - 6) + ".log";
    // Load itself has moved both files to the new name, before any save. The log comes first
    // because the names are sorted.
    EXPECT_EQ(entries(dir.path()), (std::vector<std::string>{log, name}));
    EXPECT_EQ(testsupport::readFile(dir / log), "history\n");
    ASSERT_TRUE(store.Save(target, loaded.State).Ok);
    EXPECT_EQ(store.Load(target).State.PendingFiles, loaded.State.PendingFiles);
}

TEST(StateFormat, oddPathsAndValues_roundTrip) {
    TState s;
    s.LastPassStart = -1; // before 1970 is a moment too
    // The neighbouring times INT64_MIN and INT64_MAX lie further apart than a signed 64-bit
    // difference can hold, so a coder that stores differences has to cope with wrapping. The long
    // paths need a length of more than two bytes, and one path is a beginning of another, which
    // tests the sharing of prefixes.
    s.KnownFiles = {
        {"/l/a", {0, 0}},
        {"/l/a/b", {INT64_MIN, INT64_MAX}}, // a path that extends the one before
        {"/l/\xFF\xFE not UTF-8\n\t\r", {INT64_MAX, 5'000'000'000}},
        {"/l/" + std::string(70'000, 'z'), {-5, 1}},
        {std::string("/l/\x01\x7F", 5), {1, -1}},
    };
    s.PendingFiles = {"/l/a", "/l/\xFF", std::string(100'000, 'p'), ""};
    s.RefusedFiles = {"/l/a/b", "/l/\x01"};
    s.Resumable = {{"/l/big", {"/www/.big.wendlemoor-part", 2049, UINT64_MAX, 5'000'000'000, -3}},
                   {"/l/bigger", {"", 0, 0, 0, INT64_MAX}}};
    TState back;
    // Decode returns an empty string on success. Otherwise it returns the end of a sentence, such
    // as "is damaged (bad records)", which Load puts after the file's path.
    ASSERT_EQ(SyncState::Decode(SyncState::Encode(s), back), "");
    EXPECT_EQ(back, s);
    ASSERT_EQ(SyncState::Decode(SyncState::Encode(TState{}), back), "");
    EXPECT_EQ(back, TState{});
}

TEST(StateFormat, siteTree_takesLessThanItsPathsPlus24BytesPerFile) {
    const TState s = siteState(20'000, 1'700'000'000'000'000'000);
    std::size_t pathBytes = 0;
    for (const auto& [path, known] : s.KnownFiles)
        pathBytes += path.size();
    // Each path here is 39 characters long, so the limit is 20,000 * (39 + 24) = 1,260,000 bytes.
    // The allowance of 24 bytes per file has to cover the time, the size, the lengths and the
    // header.
    const std::size_t size = SyncState::Encode(s).size();
    EXPECT_LE(size, pathBytes + 24 * s.KnownFiles.size());
}

TEST(StateStore, saveThenLoad_givesTheSameState_inAPrivateFolderMadeOnDemand) {
    testsupport::TempDir dir;
    TStateStore store(dir / "state/wendlemoor");
    // A folder that does not exist yet counts as no state and not as an error; it is made by the
    // first save.
    EXPECT_EQ(store.Load(kTarget).Status, LoadResult::EStatus::Absent);
    TState s = siteState(500, 1'600'000'000'000'000'000);
    s.PendingFiles = {"/home/bob/site/d000/e0/page_000001.html"};
    const SyncState::SaveResult saved = store.Save(kTarget, s);
    ASSERT_TRUE(saved.Ok) << saved.Message;
    struct stat st {};
    ASSERT_EQ(::stat(store.Folder().c_str(), &st), 0);
    // The folder's mode is compared in full, special bits included, while for the file it is
    // enough that group and others have no rights at all.
    EXPECT_EQ(st.st_mode & 07777, 0700u);
    ASSERT_EQ(::stat(store.FilePath(kTarget).c_str(), &st), 0);
    EXPECT_EQ(st.st_mode & 077, 0u);

    const LoadResult loaded = store.Load(kTarget);
    ASSERT_EQ(loaded.Status, LoadResult::EStatus::Loaded) << loaded.Reason;
    EXPECT_EQ(loaded.State, s);

    // The second save replaces an existing file with a smaller state. The dropped entry must not
    // come back, and the folder must hold the one state file and no copy beside it.
    s.KnownFiles.Erase((*s.KnownFiles.begin()).first);
    ASSERT_TRUE(store.Save(kTarget, s).Ok);
    EXPECT_EQ(store.Load(kTarget).State, s);
    EXPECT_EQ(entries(store.Folder()), std::vector<std::string>{SyncState::StateFileName(kTarget)});
}

// A state file as version 1 wrote it (no target recorded): two known files,
// one of them owed, and the last pass start.
const std::string kVersion1File("\x57\x4d\x53\x54\x41\x54\x45\x0a\x01\x00\x00\x00\x86\x00\x00\x00"
                                "\x00\x00\x00\x00\x00\xd0\x17\xc7\x2c\x9d\x97\x17\x02\x00\x00\x00"
                                "\x00\x00\x00\x00\x01\x00\x00\x00\x00\x00\x00\x00\x00\x1b\x2f\x68"
                                "\x6f\x6d\x65\x2f\x62\x6f\x62\x2f\x73\x69\x74\x65\x2f\x69\x6d\x67"
                                "\x2f\x6c\x6f\x67\x6f\x2e\x70\x6e\x67\x80\xa0\x87\xea\xaf\xc5\xce"
                                "\x97\x2f\x06\x10\x09\x6e\x64\x65\x78\x2e\x68\x74\x6d\x6c\xff\x9f"
                                "\xb7\x87\xe9\x05\x0e\x00\x1b\x2f\x68\x6f\x6d\x65\x2f\x62\x6f\x62"
                                "\x2f\x73\x69\x74\x65\x2f\x69\x6d\x67\x2f\x6c\x6f\x67\x6f\x2e\x70"
                                "\x6e\x67\x83\xdf\x27\x98",
                                134);

// The state names its target and serves only it: a file copied from another
// target is set aside like a damaged one. A file of version 1, which names
// none, is still read as the target's own, and written again as version 2.
TEST(StateStore, recordsItsTarget_servesOnlyIt_readsVersion1) {
    testsupport::TempDir dir;
    TStateStore store(dir.path());
    const TTarget other = TTarget::FromFields("ftp.example.org", "eve", "/home/eve/site", "/www/");
    const TState s = siteState(10, 1'600'000'000'000'000'000);
    ASSERT_TRUE(store.Save(other, s).Ok);
    // The copy has the right name and a sound checksum, so nothing but the target recorded inside
    // can give it away. Loading it moves the copy aside, which frees the name for the version 1
    // file written further down, and leaves the other target's own file alone.
    fs::copy_file(store.FilePath(other), store.FilePath(kTarget));
    const LoadResult copied = store.Load(kTarget);
    EXPECT_EQ(copied.Status, LoadResult::EStatus::Bad);
    EXPECT_NE(copied.Reason.find("The state file " + store.FilePath(kTarget) +
                                 " was written for another target (eve@ftp.example.org:21/www/ "
                                 "from /home/eve/site/); it was set aside as "),
              std::string::npos)
        << copied.Reason;
    const LoadResult own = store.Load(other);
    ASSERT_EQ(own.Status, LoadResult::EStatus::Loaded) << own.Reason;
    EXPECT_EQ(own.State, s);

    dir.write(SyncState::StateFileName(kTarget), kVersion1File);
    const LoadResult old = store.Load(kTarget);
    ASSERT_EQ(old.Status, LoadResult::EStatus::Loaded) << old.Reason;
    EXPECT_EQ(old.State.LastPassStart, 1'700'000'200'000'000'000);
    ASSERT_EQ(old.State.KnownFiles.size(), 2u);
    EXPECT_EQ(old.State.KnownFiles.at("/home/bob/site/index.html").Size, 7);
    EXPECT_EQ(old.State.KnownFiles.at("/home/bob/site/img/logo.png").LastWrite,
              1'700'000'100'000'000'000);
    EXPECT_EQ(old.State.PendingFiles,
              std::unordered_set<std::string>{"/home/bob/site/img/logo.png"});
    ASSERT_TRUE(store.Save(kTarget, old.State).Ok);
    // Byte 8 is the low byte of the version number. Saving writes the newest format, 4, whatever
    // version the state was read from.
    EXPECT_EQ(testsupport::readFile(store.FilePath(kTarget))[8], '\x04');
    EXPECT_EQ(store.Load(kTarget).State, old.State);
}

// CRC-32C, as the state file's last four bytes hold it.
std::uint32_t Crc32c(const std::string& data) {
    // Works through the data bit by bit, lowest bit first, with the reversed polynomial; the
    // register starts as all ones and is inverted at the end. It is independent of the encoder's
    // own checksum, so both would have to go wrong in the same way for an error to pass.
    std::uint32_t c = 0xFFFFFFFFu;
    for (unsigned char b : data) {
        c ^= b;
        for (int k = 0; k < 8; ++k)
            c = (c & 1) ? (c >> 1) ^ 0x82F63B78u : c >> 1;
    }
    return c ^ 0xFFFFFFFFu;
}

// The encoded state as an older version wrote it: the newest encoding less
// the trailing counts of parts that version lacks (each none, a byte each).
std::string OlderVersion(const TState& s, char version, std::size_t countsDropped) {
    std::string old = SyncState::Encode(s);
    // Takes off the 4 checksum bytes together with the trailing counts. Each count is one byte
    // only while its part is empty, so the state passed in must have no entries in the parts being
    // dropped.
    old.erase(old.size() - 4 - countsDropped, 4 + countsDropped);
    old[8] = version;
    // The stored length covers the whole file, including the 4 checksum bytes still to be added.
    // For a 500-byte encoding with 3 counts dropped, 493 bytes are left and 497 is written. The
    // checksum covers this field, so the length has to be in place before it is computed.
    const std::uint64_t total = old.size() + 4;
    for (int i = 0; i < 8; ++i)
        old[12 + std::size_t(i)] = char((total >> (8 * i)) & 0xFF);
    const std::uint32_t crc = Crc32c(old);
    for (int i = 0; i < 4; ++i)
        old.push_back(char((crc >> (8 * i)) & 0xFF));
    return old;
}

// Version 2 (the target, no refused files) and version 3 (no sent files)
// are read: nothing of them is taken for sent by this program. Refused and
// sent files survive a save and a load.
TEST(StateStore, readsVersions2And3_keepsRefusedAndSentFiles) {
    testsupport::TempDir dir;
    TStateStore store(dir.path());
    TState s = siteState(5, 1'600'000'000'000'000'000);
    s.PendingFiles = {"/home/bob/site/a"};
    // These bytes come straight from Encode and not through Save, which is handed the target
    // separately, so the state has to carry the target that the file will record.
    s.Target = kTarget;
    // Version 2 ends three counts earlier than the newest format and version 3 one count earlier.
    // The second file is written over the first, under the same name.
    for (const auto& [version, dropped] : {std::pair{'\x02', 3u}, std::pair{'\x03', 1u}}) {
        dir.write(SyncState::StateFileName(kTarget), OlderVersion(s, version, dropped));
        const LoadResult old = store.Load(kTarget);
        ASSERT_EQ(old.Status, LoadResult::EStatus::Loaded) << old.Reason;
        EXPECT_EQ(old.State, s);
        EXPECT_TRUE(old.State.SentFiles.empty());
    }

    s.RefusedFiles = {"/home/bob/site/unreadable"};
    s.SentFiles.Set("/home/bob/site/page_1.html", {1'700'000'000'000'000'000, 1001});
    s.SentFiles.Set("/home/bob/site/img/a.png", {0, 7});
    ASSERT_TRUE(store.Save(kTarget, s).Ok);
    const LoadResult back = store.Load(kTarget);
    EXPECT_EQ(back.State.RefusedFiles, s.RefusedFiles);
    EXPECT_EQ(back.State.SentFiles, s.SentFiles);
    EXPECT_EQ(back.State.SentFiles.size(), 2u);
}

TEST(StateStore, defaultFolder_followsXdgStateHome) {
    const char* old = std::getenv("XDG_STATE_HOME");
    // Copied before the first setenv, which may invalidate the pointer that getenv returned. The
    // pointer is later used just to tell a variable that was unset from one that was empty, so the
    // environment is restored as it was for the tests that follow.
    const std::string saved = old ? old : "";
    ::setenv("XDG_STATE_HOME", "/x/state", 1);
    EXPECT_EQ(TStateStore::DefaultFolder(), "/x/state/wendlemoor");
    ::setenv("XDG_STATE_HOME", "relative", 1);
    // The XDG rules call for an absolute path, so a relative value is passed over and the default
    // below HOME is used.
    EXPECT_EQ(TStateStore::DefaultFolder(),
              std::string(std::getenv("HOME")) + "/.local/state/wendlemoor");
    if (old)
        ::setenv("XDG_STATE_HOME", saved.c_str(), 1);
    else
        ::unsetenv("XDG_STATE_HOME");
}

// Each way a state file can be bad: named in the reason, set aside under a
// fresh ".bad" name, never deleted, and the next load starts afresh.
TEST(StateStore, badFiles_reportedAndSetAside) {
    const std::string good = SyncState::Encode(siteState(50, 1'600'000'000'000'000'000));
    std::string otherVersion = good;
    // One above the newest version. The checksum is not renewed, so this case also shows that the
    // version is judged before the checksum: otherwise the reason would be damage.
    otherVersion[8] = 5;
    std::string flipped = good;
    // A bit in the middle changes neither the length nor the header, so the checksum alone can
    // notice it.
    flipped[good.size() / 2] ^= 0x10;
    struct BadCase {
        const char* what;
        std::string bytes;
        const char* reason;
    };
    // The cases also fix the order of the checks. Five bytes that agree with the magic so far are
    // called truncated, while text that disagrees is no state file. Missing or extra bytes are
    // found by the stored length and named as such, although the checksum would not match either.
    const BadCase cases[] = {
        {"empty", "", "is empty"},
        {"cut in the magic", good.substr(0, 5), "is truncated"},
        {"cut in the header", good.substr(0, 30), "is truncated"},
        {"cut in the records", good.substr(0, good.size() / 2), "is truncated"},
        {"last byte missing", good.substr(0, good.size() - 1), "is truncated"},
        {"text", "[Default]\nHostname=x\n", "is not a state file"},
        {"other version", otherVersion, "has format version 5, this program reads versions 1 to 4"},
        {"flipped bit", flipped, "is damaged (checksum mismatch)"},
        {"trailing data", good + "x", "is damaged (data after its end)"},
    };
    testsupport::TempDir dir;
    TStateStore store(dir.path());
    const std::string path = store.FilePath(kTarget);
    for (const BadCase& c : cases) {
        SCOPED_TRACE(c.what);
        dir.write(SyncState::StateFileName(kTarget), c.bytes);
        const LoadResult r = store.Load(kTarget);
        EXPECT_EQ(r.Status, LoadResult::EStatus::Bad);
        EXPECT_EQ(r.State, TState{});
        EXPECT_NE(r.Reason.find("The state file " + path + " " + c.reason), std::string::npos)
            << r.Reason;
        EXPECT_NE(r.Reason.find("set aside as " + path + ".bad"), std::string::npos) << r.Reason;
        EXPECT_FALSE(fs::exists(path));
        // The first load has moved the bad file away, so the second finds nothing and the next
        // case can be written under the same name.
        EXPECT_EQ(store.Load(kTarget).Status, LoadResult::EStatus::Absent);
    }
    // Every bad copy is kept under its own name.
    const std::vector<std::string> kept = entries(dir.path());
    ASSERT_EQ(kept.size(), std::size(cases));
    // The first copy gets plain ".bad" and the later ones a number from 1 up, so ".bad.3" is the
    // fourth case. With nine cases the numbers stay at one digit, which keeps the sorted order
    // equal to the order of writing.
    EXPECT_EQ(kept[0], SyncState::StateFileName(kTarget) + ".bad");
    EXPECT_EQ(kept[1], SyncState::StateFileName(kTarget) + ".bad.1");
    EXPECT_EQ(testsupport::readFile(path + ".bad.3"), cases[3].bytes);
}

TEST(StateStore, folderInTheFilesPlace_reportedAndSetAside) {
    testsupport::TempDir dir;
    TStateStore store(dir.path());
    const std::string path = store.FilePath(kTarget);
    dir.mkdir(SyncState::StateFileName(kTarget));
    const LoadResult r = store.Load(kTarget);
    EXPECT_EQ(r.Status, LoadResult::EStatus::Bad);
    EXPECT_NE(r.Reason.find(path + " is not a regular file"), std::string::npos) << r.Reason;
    // The folder is renamed as it stands, which clears the name for the next save without deleting
    // anything inside it.
    EXPECT_TRUE(fs::is_directory(path + ".bad"));
}

// A read that fails (here: no file descriptor left) says so and leaves the
// file where it is: the state may be good, and the next read takes it.
TEST(StateStore, readThatFails_saidAndLeftForTheNextRead) {
    testsupport::TempDir dir;
    TStateStore store(dir.path());
    const TState s = siteState(20, 1'600'000'000'000'000'000);
    ASSERT_TRUE(store.Save(kTarget, s).Ok);
    // Declared outside the block so that the result outlives the shortage of descriptors. The
    // checks that follow list the folder and read the file again, which needs descriptors to be
    // free.
    LoadResult r;
    {
        const testsupport::NoFreeDescriptor busy;
        r = store.Load(kTarget);
    }
    // Unreadable is kept apart from Bad because Bad moves the file aside. A passing shortage would
    // otherwise cost the target a good state.
    EXPECT_EQ(r.Status, LoadResult::EStatus::Unreadable);
    EXPECT_EQ(r.Reason, "The state file " + store.FilePath(kTarget) +
                            " cannot be read (Too many open files)");
    EXPECT_EQ(entries(dir.path()), std::vector<std::string>{SyncState::StateFileName(kTarget)});
    const LoadResult again = store.Load(kTarget);
    ASSERT_EQ(again.Status, LoadResult::EStatus::Loaded) << again.Reason;
    EXPECT_EQ(again.State, s);
}

// CRC-32C bit by bit, as its definition reads, to re-seal hand-made files.
std::uint32_t referenceCrc32c(std::string_view data) {
    std::uint32_t c = 0xFFFFFFFFu;
    for (unsigned char b : data) {
        c ^= b;
        for (int k = 0; k < 8; ++k)
            c = (c & 1) ? (c >> 1) ^ 0x82F63B78u : c >> 1;
    }
    return ~c;
}

// Re-seals bytes (length and checksum) so that only their records are wrong.
std::string sealed(std::string body) {
    // Takes the bytes without their checksum, and at least 20 of them, since the length is written
    // at offsets 12 to 19. A body of 44 bytes gets the length 48. The checksum is computed last
    // because it covers the length.
    const std::uint64_t total = body.size() + 4;
    for (int i = 0; i < 8; ++i)
        body[12 + std::size_t(i)] = char((total >> (8 * i)) & 0xFF);
    const std::uint32_t crc = referenceCrc32c(body);
    for (int i = 0; i < 4; ++i)
        body.push_back(char((crc >> (8 * i)) & 0xFF));
    return body;
}

TEST(StateFormat, damagedRecordsUnderASoundChecksum_rejectedNeverOverrun) {
    // The published check value for this checksum, tested first so that a mistake in the helper is
    // not taken for a fault in the decoder.
    ASSERT_EQ(referenceCrc32c("123456789"), 0xE3069283u);
    TState s = siteState(3, 0);
    s.PendingFiles = {"/p"};
    const std::string good = SyncState::Encode(s);
    TState back;
    // Resealing unchanged bytes must give a valid file. That shows the helper's seal is accepted,
    // so the rejections below come from the records and not from a wrong length or checksum.
    ASSERT_EQ(SyncState::Decode(sealed(good.substr(0, good.size() - 4)), back), "");
    // Records cut anywhere, counts that promise more than is there, a shared
    // prefix longer than the path before it, a path given twice.
    for (std::size_t cut = 44; cut < good.size() - 4; ++cut)
        EXPECT_EQ(SyncState::Decode(sealed(good.substr(0, cut)), back), "is damaged (bad records)")
            << cut;
    std::string counts = good.substr(0, good.size() - 4);
    // The low byte of the number of known files, raised from 3 to 200. The decoder has to stop at
    // the end of the data and not trust the number.
    counts[28] = char(200);
    std::string prefix = good.substr(0, good.size() - 4);
    prefix[48] = 5; // the first path shares 5 bytes with nothing (after 4 empty target fields)
    std::string twice = SyncState::Encode(TState{});
    twice = twice.substr(0, twice.size() - 4);
    twice[36] = 2;
    twice += std::string("\x00\x01x\x01\x00", 5); // "x", then all of "x" again
    for (const std::string& bytes : {counts, prefix, twice})
        EXPECT_EQ(SyncState::Decode(sealed(bytes), back), "is damaged (bad records)");
}

TEST(StateStore, failedSaves_nameTheFileAndKeepTheOldState) {
    testsupport::TempDir dir;
    const TState old = siteState(10, 0);

    // A folder that cannot be made, for any user.
    const std::string plain = dir.write("plain", "");
    TStateStore nowhere(plain + "/state");
    // The path leads through a regular file, so making the folder fails even for root, whom
    // missing permissions would not stop.
    const SyncState::SaveResult r = nowhere.Save(kTarget, old);
    EXPECT_FALSE(r.Ok);
    EXPECT_EQ(r.Message, "Cannot write the state file " + nowhere.FilePath(kTarget) +
                             ": its folder cannot be made (Not a directory)");

    // A disk that fills up in the middle of the write: a file size limit in a
    // child process makes write() fail the same way, for root too.
    TStateStore store(dir / "state");
    ASSERT_TRUE(store.Save(kTarget, old).Ok);
    const pid_t child = ::fork();
    ASSERT_GE(child, 0);
    // By default SIGXFSZ ends the process at the first write past the limit. With the signal
    // ignored, write() fails with "File too large" instead and Save gets to report it. All this
    // happens in a child because the lowered limit would otherwise stay in force for the tests
    // that follow.
    if (child == 0) {
        ::signal(SIGXFSZ, SIG_IGN);
        const rlimit limit{4096, 4096};
        ::setrlimit(RLIMIT_FSIZE, &limit);
        const SyncState::SaveResult full = store.Save(kTarget, siteState(5000, 0));
        // The child answers through its exit status, since a failed check recorded in its own copy
        // of the test framework would never reach the parent. It leaves with _exit, so the exit
        // handlers and buffered output inherited from the parent are not run or written a second
        // time.
        const bool named = full.Message == "Cannot write the state file " +
                                               store.FilePath(kTarget) + ": File too large";
        ::_exit(!full.Ok && named ? 0 : 1);
    }
    int status = 0;
    ASSERT_EQ(::waitpid(child, &status, 0), child);
    EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0);
    EXPECT_EQ(store.Load(kTarget).State, old);
    // The half-written copy must be gone as well, not just the old state intact.
    EXPECT_EQ(entries(store.Folder()), std::vector<std::string>{SyncState::StateFileName(kTarget)});
}

// A process killed at a random moment of a loop of saves leaves a state that
// loads and is one of those it wrote; the copies it leaves are cleared by the
// next save.
TEST(StateStore, killedWhileSaving_leavesTheOldOrTheNewState) {
    testsupport::TempDir dir;
    TStateStore store(dir.path());
    // State k is told apart by its boundary and its contents.
    const auto stateFor = [](int k) {
        // The number of files varies with k, so states of different length replace one another: k
        // = 8 gives 2300 files, and the first save with k = -1 gives 1700. Odd values, -1 among
        // them, also add a pending file.
        TState s = siteState(2000 + (k % 7) * 300, platform::TFileTime(k) * 1'000'000'000);
        // Replaces the value siteState set, so that a loaded state tells which k it was written
        // with.
        s.LastPassStart = k;
        if (k % 2)
            s.PendingFiles.insert("/pending/" + std::to_string(k));
        return s;
    };
    // Saved before the first child starts, so that there is a state to load even if that child is
    // killed before its first save is done.
    ASSERT_TRUE(store.Save(kTarget, stateFor(-1)).Ok);
    std::mt19937 random(20240611);
    for (int round = 0; round < 200; ++round) {
        // Each round counts from its own thousand, 3000 for round 3, so a state found afterwards
        // can be traced to the round that wrote it.
        const int first = round * 1000;
        const pid_t child = ::fork();
        ASSERT_GE(child, 0);
        if (child == 0) {
            // Has no end of its own: the child stops when it is killed or, with status 1, when a
            // save fails.
            for (int k = first;; ++k)
                if (!store.Save(kTarget, stateFor(k)).Ok)
                    ::_exit(1);
        }
        ::usleep(std::uniform_int_distribution<useconds_t>(0, 6000)(random));
        ::kill(child, SIGKILL);
        int status = 0;
        ASSERT_EQ(::waitpid(child, &status, 0), child);
        // A child that ended through a failed save has exited and was not signalled, so this tells
        // the two apart. The wait also makes sure that nothing is still writing when the state is
        // loaded.
        ASSERT_TRUE(WIFSIGNALED(status)) << "a save failed in round " << round;

        const LoadResult r = store.Load(kTarget);
        ASSERT_EQ(r.Status, LoadResult::EStatus::Loaded) << r.Reason;
        // Rebuilds the expected state from the number found in the loaded one. A mixture of two
        // saves would match no single k and fail here.
        EXPECT_EQ(r.State, stateFor(int(r.State.LastPassStart))) << "round " << round;
    }
    ASSERT_TRUE(store.Save(kTarget, stateFor(1)).Ok);
    EXPECT_EQ(entries(dir.path()), std::vector<std::string>{SyncState::StateFileName(kTarget)});
}

// A lock child: takes the lock for the target, says so on the pipe, then
// waits to be killed.
pid_t holdLockInChild(const std::string& folder) {
    // Returns the child's pid once the lock is held, or -1 if any step failed. On success the
    // caller has to kill the child and wait for it.
    int fds[2];
    if (::pipe(fds) != 0)
        return -1;
    const pid_t child = ::fork();
    if (child == 0) {
        ::close(fds[0]);
        // The lock lives in r, so the child must not leave this scope: it pauses for good, and the
        // lock ends with the process.
        auto r = TTargetLock::Acquire(folder, kTarget);
        const char ok = r.Status == TTargetLock::AcquireResult::EStatus::Acquired ? 'y' : 'n';
        if (::write(fds[1], &ok, 1) != 1)
            ::_exit(1);
        for (;;)
            ::pause();
    }
    ::close(fds[1]);
    char ok = 'n';
    // Blocks until the child has written its answer or is gone. The parent has closed its own
    // write end, so a child that dies early gives end of file here and not an endless wait.
    const bool told = ::read(fds[0], &ok, 1) == 1 && ok == 'y';
    ::close(fds[0]);
    // If fork failed, child is -1, and kill with -1 would signal every process the user may reach;
    // hence the test for a positive pid.
    if (!told && child > 0) {
        ::kill(child, SIGKILL);
        ::waitpid(child, nullptr, 0);
        return -1;
    }
    return child;
}

TEST(TargetLock, secondProcess_refusedWithTheHoldersPid_untilTheHolderDies) {
    using EStatus = TTargetLock::AcquireResult::EStatus;
    testsupport::TempDir dir;
    const std::string folder = dir / "state";
    const pid_t holder = holdLockInChild(folder);
    ASSERT_GT(holder, 0);

    auto refused = TTargetLock::Acquire(folder, kTarget);
    EXPECT_EQ(refused.Status, EStatus::Held);
    EXPECT_EQ(refused.HolderPid, holder);
    EXPECT_FALSE(refused.Lock);
    // Another target is free meanwhile.
    const TTarget other = TTarget::FromFields("ftp.example.org", "bob", "/home/bob/site", "/old/");
    EXPECT_EQ(TTargetLock::Acquire(folder, other).Status, EStatus::Acquired);

    ::kill(holder, SIGKILL);
    // kill returns before the process has ended. Waiting for it makes sure that the lock has been
    // released when it is asked for again.
    ASSERT_EQ(::waitpid(holder, nullptr, 0), holder);
    auto mine = TTargetLock::Acquire(folder, kTarget);
    ASSERT_EQ(mine.Status, EStatus::Acquired) << mine.Error;
    EXPECT_EQ(mine.Lock->FileName(), folder + "/" + SyncState::StateFileName(kTarget) + ".lock");
    EXPECT_EQ(testsupport::readFile(mine.Lock->FileName()), std::to_string(::getpid()) + "\n");

    // Within one process too, a second holder is refused until the first goes.
    auto again = TTargetLock::Acquire(folder, kTarget);
    EXPECT_EQ(again.Status, EStatus::Held);
    EXPECT_EQ(again.HolderPid, ::getpid());
    // Ownership moves to the new object, so destroying the emptied one must not release the lock:
    // the next attempt is still refused. It becomes free when the block below destroys the last
    // owner.
    TTargetLock moved = std::move(*mine.Lock);
    mine.Lock.reset();
    EXPECT_EQ(TTargetLock::Acquire(folder, kTarget).Status, EStatus::Held);
    { TTargetLock gone = std::move(moved); }
    EXPECT_EQ(TTargetLock::Acquire(folder, kTarget).Status, EStatus::Acquired);
}

// A state folder another user may change is refused before anything is
// written in it; a link planted at the lock's or the state's name is never
// followed, and what it leads to stays as it was.
TEST(StateSafety, folderOthersMayChangeRefused_linksNeverFollowed) {
    using EStatus = TTargetLock::AcquireResult::EStatus;
    testsupport::TempDir dir;
    const std::string shared = dir.mkdir("shared");
    ::chmod(shared.c_str(), 01777);
    // The same sentence serves both ways in: the lock reports it as it is, and a save puts the
    // file it could not write in front.
    const std::string why = "The state folder " + shared +
                            " may be written by other users (mode 1777): make it yours alone "
                            "(chmod 700 " +
                            shared + ")";
    const auto refused = TTargetLock::Acquire(shared, kTarget);
    EXPECT_EQ(refused.Status, EStatus::Refused);
    EXPECT_EQ(refused.Error, why);
    TStateStore sharedStore(shared);
    const SyncState::SaveResult saved = sharedStore.Save(kTarget, siteState(3, 0));
    EXPECT_FALSE(saved.Ok);
    EXPECT_EQ(saved.Message,
              "Cannot write the state file " + sharedStore.FilePath(kTarget) + ": " + why);
    // Unreadable and not Bad, because setting a file aside would itself change something in the
    // folder that was refused.
    EXPECT_EQ(sharedStore.Load(kTarget).Status, LoadResult::EStatus::Unreadable);
    EXPECT_TRUE(entries(shared).empty()) << "nothing written";
    // Giving a folder to another user takes root, so this part is left out for anyone else.
    if (::geteuid() == 0) {
        const std::string theirs = dir.mkdir("theirs");
        ASSERT_EQ(::chown(theirs.c_str(), 65534, 65534), 0);
        const auto r = TTargetLock::Acquire(theirs, kTarget);
        EXPECT_EQ(r.Status, EStatus::Refused);
        EXPECT_NE(r.Error.find(theirs + " belongs to another user ("), std::string::npos)
            << r.Error;
        EXPECT_TRUE(entries(theirs).empty());
    }

    const std::string folder = dir.mkdir("state");
    ::chmod(folder.c_str(), 0700);
    const std::string victim = dir.write("victim.txt", "precious");
    const std::string name = SyncState::StateFileName(kTarget);
    // The lock file normally receives the holder's pid. Had the link been followed, that text
    // would have ended up in victim.txt.
    fs::create_symlink(victim, folder + "/" + name + ".lock");
    const auto linked = TTargetLock::Acquire(folder, kTarget);
    EXPECT_EQ(linked.Status, EStatus::Refused);
    EXPECT_EQ(linked.Error, "Cannot lock " + folder + "/" + name +
                                ".lock: it is a symbolic link, which is never followed; remove it");
    fs::create_symlink(victim, folder + "/" + name);
    TStateStore store(folder);
    const LoadResult r = store.Load(kTarget);
    EXPECT_EQ(r.Status, LoadResult::EStatus::Bad);
    EXPECT_NE(r.Reason.find(store.FilePath(kTarget) + " is a symbolic link"), std::string::npos)
        << r.Reason;
    // The link itself is renamed, not the file it points to. is_symlink looks at the entry without
    // following it, and the last check shows that the file behind both links kept its text.
    EXPECT_TRUE(fs::is_symlink(store.FilePath(kTarget) + ".bad"));
    EXPECT_EQ(testsupport::readFile(victim), "precious");
}

TEST(TargetLock, folderThatCannotBeMade_failsNamingTheLockFile) {
    testsupport::TempDir dir;
    const std::string plain = dir.write("plain", "");
    auto r = TTargetLock::Acquire(plain + "/state", kTarget);
    // Failed stands for an error from the system, here a folder that cannot be made below a
    // regular file, while Refused in the test above stands for a folder or link that was found but
    // not accepted.
    EXPECT_EQ(r.Status, TTargetLock::AcquireResult::EStatus::Failed);
    EXPECT_EQ(r.Error, "Cannot lock " + plain + "/state/" + SyncState::StateFileName(kTarget) +
                           ".lock: its folder cannot be made (Not a directory)");
}

} // namespace
