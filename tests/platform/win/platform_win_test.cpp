// The Windows platform layer against the real system calls (run under Wine
// here): attributes and times of the search, reparse points, paths with
// drive letters, safe saves, locks, the Credential Manager, the tree watch
// and where the configuration file goes.
#include "platform/ConfigPath.h"
#include "platform/DirSearch.h"
#include "platform/FileIdentity.h"
#include "platform/FileIo.h"
#include "platform/FileLock.h"
#include "platform/OpenBelow.h"
#include "platform/Paths.h"
#include "platform/SecretStore.h"
#include "platform/TreeWatch.h"
#include "platform/win/WinText.h"
#include "tests/support/Daemon.h"
#include "tests/support/Links.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <functional>
#include <filesystem>
#include <fstream>
#include <map>
#include <random>
#include <thread>
#include <vector>
#include <io.h>
#include <windows.h>
#include <dbt.h>
#include <wincred.h>
#include <knownfolders.h>
#include <shlobj.h>

using namespace platform;
namespace fs = std::filesystem;

namespace {

class WinTree : public ::testing::Test {
protected:
    void SetUp() override {
        std::random_device rd;
        root_ = fs::temp_directory_path() / ("wendlemoor-win-" + std::to_string(rd()));
        fs::create_directories(root_);
        rootText_ = win::Narrow(root_.wstring());
    }
    void TearDown() override {
        std::error_code ec;
        for (const auto& e : fs::recursive_directory_iterator(root_, ec))
            ::SetFileAttributesW(e.path().c_str(), FILE_ATTRIBUTE_NORMAL);
        fs::remove_all(root_, ec);
    }
    std::string path(const std::string& rel) const { return rootText_ + "\\" + rel; }
    void file(const std::string& rel, const std::string& data = "x", DWORD attr = 0) {
        std::ofstream(fs::path(win::Wide(path(rel))), std::ios::binary) << data;
        if (attr) {
            ASSERT_TRUE(::SetFileAttributesW(win::Wide(path(rel)).c_str(), attr));
        }
    }
    std::map<std::string, TSearchRec> list(const std::string& mask, int attr) const {
        std::map<std::string, TSearchRec> out;
        TSearchRec rec;
        if (FindFirst(rootText_ + "\\" + mask, attr, rec) == 0) {
            do {
                TSearchRec copy = rec;
                copy.Handle.reset();
                out[rec.Name] = copy;
            } while (FindNext(rec) == 0);
        }
        FindClose(rec);
        return out;
    }

    fs::path root_;
    // Tests compare this text with the folder names the tree watch reports, so it must be spelled
    // just as it is passed to Start.
    std::string rootText_;
};

TEST_F(WinTree, search_reportsTheRealAttributes) {
    file("plain.txt");
    file("ro.txt", "x", FILE_ATTRIBUTE_READONLY);
    file("hid.txt", "x", FILE_ATTRIBUTE_HIDDEN);
    file("sys.txt", "x", FILE_ATTRIBUTE_SYSTEM);
    fs::create_directory(win::Wide(path("sub")));

    const auto all = list("*.*", faAnyFile);
    // Four files and one folder. If the search passed on the "." and ".." entries, there would be
    // seven.
    ASSERT_EQ(all.size(), 5u);
    EXPECT_TRUE(all.at("ro.txt").Attr & faReadOnly);
    EXPECT_FALSE(all.at("plain.txt").Attr & faReadOnly);
    EXPECT_TRUE(all.at("hid.txt").Attr & faHidden);
    EXPECT_TRUE(all.at("sys.txt").Attr & faSysFile);
    EXPECT_TRUE(all.at("sub").Attr & faDirectory);
    EXPECT_NE(all.at("sub").FindData.ino, 0u) << "a folder needs its identity for loop checks";

    // Without the flags asked for, the flagged entries stay out, as on Windows.
    const auto plain = list("*.*", faReadOnly | faArchive);
    EXPECT_EQ(plain.count("hid.txt") + plain.count("sys.txt") + plain.count("sub"), 0u);
    // plain.txt is not read-only and is listed all the same: the flags asked for admit entries,
    // they don't demand a flag.
    EXPECT_EQ(plain.count("plain.txt") + plain.count("ro.txt"), 2u);
}

TEST_F(WinTree, search_reportsSizeAndTimesOfTheFile) {
    file("big.bin", std::string(70000, 'b'));
    // FILE_WRITE_ATTRIBUTES is enough access for SetFileTime, and the contents stay as they are.
    const HANDLE h = ::CreateFileW(win::Wide(path("big.bin")).c_str(), FILE_WRITE_ATTRIBUTES, 0,
                                   nullptr, OPEN_EXISTING, 0, nullptr);
    ASSERT_NE(h, INVALID_HANDLE_VALUE);
    // 2021-03-04 05:06:08.1234567 UTC in 100 ns units since 1601.
    const std::int64_t ticks = 132592203681234567LL;
    // FILETIME takes the low 32 bits first, then the high ones.
    FILETIME ft{DWORD(ticks & 0xFFFFFFFF), DWORD(ticks >> 32)};
    ASSERT_TRUE(::SetFileTime(h, nullptr, nullptr, &ft));
    ::CloseHandle(h);

    const auto all = list("BIG.*", faAnyFile); // masks ignore letter case
    ASSERT_EQ(all.size(), 1u);
    // The key is the name as it is on disk, not as the mask spells it.
    const TSearchRec& r = all.at("big.bin");
    EXPECT_EQ(r.Size, 70000);
    // 116444736000000000 is the distance from 1601 to 1970 in 100 ns units. The rest,
    // 16147467681234567, times 100 gives 1614746768123456700 nanoseconds since 1970.
    EXPECT_EQ(r.FindData.ftLastWriteTime, (ticks - 116444736000000000LL) * 100);
    // The expected value goes through the conversions instead of being written out, so the check
    // holds in whatever time zone the machine is set to.
    EXPECT_EQ(r.Time, DateTimeToFileDate(FileTimeToDateTime(r.FindData.ftLastWriteTime)));
}

TEST_F(WinTree, search_followsAFileLinkAndSkipsADanglingOne) {
    file("target.txt", "twelve bytes");
    if (!::CreateSymbolicLinkW(win::Wide(path("link.txt")).c_str(),
                               win::Wide(path("target.txt")).c_str(), 0) ||
        !::CreateSymbolicLinkW(win::Wide(path("dangling.txt")).c_str(),
                               win::Wide(path("gone.txt")).c_str(), 0))
        GTEST_SKIP() << "this system makes no symbolic links for us (error "
                     << ::GetLastError() << ")";
    // GetFileAttributesW looks at the link itself and not at its target, so a failure here means
    // that there is no link.
    if (::GetFileAttributesW(win::Wide(path("link.txt")).c_str()) == INVALID_FILE_ATTRIBUTES)
        GTEST_SKIP() << "CreateSymbolicLinkW said yes but made no link (Wine 8 does so)";
    const auto all = list("*.*", faAnyFile);
    ASSERT_TRUE(all.count("link.txt"));
    EXPECT_TRUE(all.at("link.txt").FindData.symlink);
    EXPECT_EQ(all.at("link.txt").Size, 12) << "the record describes the target";
    // gone.txt was not made, so there is no target whose size and times a record could give.
    EXPECT_FALSE(all.count("dangling.txt"));
    EXPECT_EQ(RealPath(path("link.txt")), RealPath(path("target.txt")));
}

TEST(WinPaths, driveLettersBackslashesAndLetterCase) {
    EXPECT_EQ(PathDelim, '\\');
    // ".." takes "site" away again and "." drops out, which leaves www and img.
    EXPECT_EQ(ExpandFileName("C:\\site\\..\\www\\.\\img"), "C:\\www\\img");
    EXPECT_EQ(ExpandFileName("C:/site/img/"), "C:\\site\\img\\");
    EXPECT_EQ(ExtractFilePath("C:\\site\\index.html"), "C:\\site\\");
    // "C:index.html" lies in the current folder of drive C. Adding a backslash would turn that
    // into the root of the drive.
    EXPECT_EQ(ExtractFilePath("C:index.html"), "C:");
    EXPECT_EQ(ExtractFileName("C:\\site\\index.html"), "index.html");
    // The root keeps its backslash for the same reason: "C:" alone is the drive's current folder.
    EXPECT_EQ(ExcludeTrailingPathDelimiter("C:\\"), "C:\\");
    EXPECT_EQ(ExcludeTrailingPathDelimiter("C:\\site\\"), "C:\\site");
    EXPECT_EQ(IncludeTrailingPathDelimiter("C:\\site"), "C:\\site\\");
    // "Site" and "site" count as one folder, as do the two drive letters; what is left keeps the
    // spelling of the second path.
    EXPECT_EQ(ExtractRelativePath("C:\\Site\\", "c:\\site\\img\\a.png"), "img\\a.png");
    EXPECT_EQ(ExtractRelativePath("C:\\site\\x\\", "C:\\site\\a.png"), "..\\a.png");
    // No chain of ".." leads from one drive to another, so the target comes back whole.
    EXPECT_EQ(ExtractRelativePath("C:\\site\\", "D:\\a.png"), "D:\\a.png");
}

TEST_F(WinTree, atomicWrite_replacesTheFileAndLeavesNoCopy) {
    const std::string target = path("wendlemoor.ini");
    ASSERT_EQ(WriteFileAtomically(target, "old"), 0);
    // Windows replaces no file that another keeps open: the save fails and
    // the old contents stay whole, no copy left.
    const HANDLE reader = ::CreateFileW(win::Wide(target).c_str(), GENERIC_READ,
                                        FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE,
                                        nullptr, OPEN_EXISTING, 0, nullptr);
    ASSERT_NE(reader, INVALID_HANDLE_VALUE);
    // The result is only stored here, because the reader must be closed before an ASSERT can leave
    // the test.
    const int whileOpen = WriteFileAtomically(target, "lost");
    ::CloseHandle(reader);
    std::string back;
    // A system that lets the replacement through returns 0, and there is then no old text to
    // check. The save below overwrites "lost" in that case.
    if (whileOpen != 0) {
        EXPECT_EQ(whileOpen, EACCES);
        ASSERT_EQ(ReadWholeFile(target, back), 0);
        EXPECT_EQ(back, "old");
    }
    EXPECT_EQ(WriteFileAtomically(target, "new contents \xc3\xa9"), 0);
    ASSERT_EQ(ReadWholeFile(target, back), 0);
    EXPECT_EQ(back, "new contents \xc3\xa9");
    // The count is the target alone; a temporary copy left beside it by one of the saves would
    // make it 2.
    EXPECT_EQ(std::distance(fs::directory_iterator(root_), fs::directory_iterator()), 1);
    // A save makes no missing folders; that is left to ForceDirectories.
    EXPECT_EQ(WriteFileAtomically(path("missing\\a.ini"), "x"), ENOENT);
    EXPECT_EQ(ReadWholeFile(path("none.txt"), back), ENOENT);
}

TEST_F(WinTree, atomicWrite_refusesAReadOnlyFileAndMakesFolders) {
    file("ro.ini", "x", FILE_ATTRIBUTE_READONLY);
    EXPECT_EQ(CheckReplaceable(path("ro.ini")), EACCES);
    EXPECT_EQ(CheckReplaceable(path("none.ini")), ENOENT);
    // One call makes three levels, none of which existed before.
    EXPECT_EQ(ForceDirectories(path("a\\b\\c"), 0700), 0);
    EXPECT_TRUE(IsFolder(path("a\\b\\c")));
    file("plain");
    // "plain" is a file, so nothing can be made below it, and the error says so instead of
    // reporting a missing path.
    EXPECT_EQ(ForceDirectories(path("plain\\sub"), 0700), ENOTDIR);
}

TEST_F(WinTree, fileNamesOutsideTheAnsiCodePageRoundTrip) {
    const std::string name = "\xe6\x97\xa5\xe6\x9c\xac-\xc3\xa9t\xc3\xa9.txt"; // "日本-été.txt"
    ASSERT_EQ(WriteFileAtomically(path(name), "x"), 0);
    const auto all = list("*.*", faAnyFile);
    // The search must give back the very bytes the file was saved under. A detour through a code
    // page without these characters would replace some of them, and the lookup would miss.
    EXPECT_TRUE(all.count(name));
}

TEST_F(WinTree, lock_isExclusiveAndItsContentsStayReadable) {
    const std::string file = path("target.lock");
    TFileLock first;
    ASSERT_EQ(first.Lock(file, false), TFileLock::EResult::Acquired);
    ASSERT_TRUE(first.WriteContents("4242\n"));
    TFileLock second;
    // Both objects live in one process, so the lock belongs to the object that took it and not to
    // the process.
    EXPECT_EQ(second.Lock(file, false), TFileLock::EResult::Held);
    EXPECT_EQ(second.ReadContents(), "4242\n") << "who holds it can be named";
    first.Unlock();
    // The lock file still exists at this point, so it is the lock that counts and not the presence
    // of the file.
    EXPECT_EQ(second.Lock(file, false), TFileLock::EResult::Acquired);
}

// What OpenBelow opened, read to its end; or its error.
struct TRead {
    int error = 0;
    std::string data;
};

// The result has either an error and no data, or error 0 and what was read. The descriptor belongs
// to the caller, so it is closed here after the loop, which ends when _read returns 0 or less.
TRead readBelow(const std::string& root, const std::string& relative, bool followOutside = false) {
    const TOpenedFile f = OpenBelow(root, relative, followOutside);
    TRead r;
    if (f.Fd < 0) {
        r.error = f.Error;
        return r;
    }
    char buf[256];
    int n;
    while ((n = ::_read(f.Fd, buf, sizeof buf)) > 0)
        r.data.append(buf, std::size_t(n));
    ::_close(f.Fd);
    return r;
}

// "site" is the root handed to OpenBelow. outside.txt and the elsewhere folder are its neighbours:
// they exist and can be read, so a refusal comes from where they lie. The base SetUp must run
// first, because path() needs its root.
class WinBelow : public WinTree {
protected:
    void SetUp() override {
        WinTree::SetUp();
        fs::create_directories(win::Wide(path("site\\sub")));
        fs::create_directories(win::Wide(path("elsewhere")));
        file("site\\a.txt", "in a");
        file("site\\sub\\b.txt", "in b");
        file("outside.txt", "outside");
        file("elsewhere\\c.txt", "else c");
    }
    void TearDown() override {
        // Links go first, through the helper that belongs to them, so that the base clean-up meets
        // only ordinary files and folders.
        for (const std::string& l : links_)
            testsupport::RemoveLink(l);
        WinTree::TearDown();
    }
    std::string site() const { return path("site"); }
    // The target is passed on as written: a relative one counts from the folder of the link, not
    // from the test's root. The full path is noted for TearDown.
    void link(const std::string& target, const std::string& rel) {
        testsupport::MakeLink(target, path(rel));
        links_.push_back(path(rel));
    }

private:
    std::vector<std::string> links_;
};

TEST_F(WinBelow, openBelow_readsFilesBelowTheFolderAndRefusesTheRest) {
    // What decides is where a path ends. "sub\..\a.txt" comes back to site and opens, while
    // "sub\..\..\outside.txt" climbs one level more and gives EXDEV, although the file exists.
    // ENOENT is kept for a name below the folder that isn't there.
    struct Case {
        const char* relative;
        int error;
        const char* data;
    } cases[] = {
        {"a.txt", 0, "in a"},
        {"sub\\b.txt", 0, "in b"},
        {"sub/b.txt", 0, "in b"},
        {"SUB\\B.TXT", 0, "in b"}, // names compare as the file system compares them
        {"sub\\..\\a.txt", 0, "in a"},
        {"..\\outside.txt", EXDEV, ""},
        {"sub\\..\\..\\outside.txt", EXDEV, ""},
        {"sub", EISDIR, ""},
        {"nosuch.txt", ENOENT, ""},
        {"a.txt:hidden", EINVAL, ""}, // a stream of the file, not a name below the folder
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.relative);
        const TRead r = readBelow(site(), c.relative);
        EXPECT_EQ(r.error, c.error);
        // A refused path must also hand back no data.
        EXPECT_EQ(r.data, c.data);
    }
}

// Links and junctions are followed while they lead below the folder; one that
// leads outside is refused unless followOutside says so. The folder itself
// may be named through a link: what counts is where it leads.
TEST_F(WinBelow, openBelow_followsLinksOnlyWhileTheyStayBelowTheFolder) {
    link("sub\\b.txt", "site\\to_b");
    link(path("site\\a.txt"), "site\\abs_a");
    link("sub", "site\\dir_in");
    link(path("outside.txt"), "site\\out");
    // Counted from site, "..\outside.txt" is the file beside it, so a relative link can lead out
    // just as an absolute one can.
    link("..\\outside.txt", "site\\rel_out");
    link(path("elsewhere"), "site\\dir_out");
    link(path("site"), "site_link");
    struct Case {
        const char* relative;
        int error;         // followOutside=false
        const char* data;  // followOutside=true reads this whatever the error
    } cases[] = {
        {"to_b", 0, "in b"},
        {"abs_a", 0, "in a"},
        {"dir_in\\b.txt", 0, "in b"},
        {"out", EXDEV, "outside"},
        {"rel_out", EXDEV, "outside"},
        {"dir_out\\c.txt", EXDEV, "else c"},
    };
    // With site_link as the root, abs_a leads to a path beginning with site and not with
    // site_link. It counts as below only if both the root and the target are resolved before they
    // are compared.
    for (const std::string& root : {site(), path("site_link")}) {
        for (const Case& c : cases) {
            SCOPED_TRACE(root + " " + c.relative);
            const TRead r = readBelow(root, c.relative);
            EXPECT_EQ(r.error, c.error);
            EXPECT_EQ(r.data, c.error ? "" : c.data);
            const TRead followed = readBelow(root, c.relative, true);
            EXPECT_EQ(followed.error, 0);
            EXPECT_EQ(followed.data, c.data);
        }
    }
}

// A file another program holds without sharing is busy, not refused: the
// next pass tries it again.
TEST_F(WinBelow, openBelow_fileHeldWithoutSharingIsBusyUntilLetGo) {
    // Share mode 0 makes other attempts to read the file fail until this handle is closed.
    const HANDLE held = ::CreateFileW(win::Wide(path("site\\a.txt")).c_str(), GENERIC_READ, 0,
                                      nullptr, OPEN_EXISTING, 0, nullptr);
    ASSERT_NE(held, INVALID_HANDLE_VALUE);
    EXPECT_EQ(readBelow(site(), "a.txt").error, EBUSY);
    ::CloseHandle(held);
    EXPECT_EQ(readBelow(site(), "a.txt").data, "in a");
}

// A file whose path is past the old 260-character limit is read where the
// system can say where it lies; where it cannot, that is an error of
// reading (owed, tried again), never a link leading outside.
TEST_F(WinBelow, pathPastTheOldLimit_readOrAnErrorNeverOutside) {
    std::string rel;
    for (char c = 'a'; c < 'i'; ++c)
        rel += std::string(40, c) + "\\";
    ASSERT_TRUE(fs::create_directories(win::WidePath(site() + "\\" + rel)));
    rel += "deep.txt";
    ASSERT_GT(site().size() + rel.size(), 300u);
    {
        std::ofstream out(fs::path(win::WidePath(site() + "\\" + rel)), std::ios::binary);
        out << "deep";
    }
    const TRead r = readBelow(site(), rel);
    EXPECT_NE(r.error, EXDEV);
    if (r.error == 0)
        EXPECT_EQ(r.data, "deep");
    else
        EXPECT_EQ(r.error, EIO);
    // The C++ library's walk stops at the old limit: the Linux side takes
    // the deep part away (Z: is its /).
    std::string deep = site() + "\\" + std::string(40, 'a');
    ASSERT_EQ(deep.rfind("Z:", 0), 0u);
    deep.erase(0, 2);
    std::replace(deep.begin(), deep.end(), '\\', '/');
    int status = -1;
    testsupport::RunCommand({"/bin/rm", "-rf", "--", deep}, &status);
    EXPECT_EQ(status, 0);
}

// The look of an open file: its identity is the volume's serial and the
// file's index (the one FileIdOf gives), its time the FILETIME to 100 ns;
// LookAgain reads the same without the volume's query.
TEST_F(WinBelow, lookAtDescriptor_identitySizeAndTimesOfTheOpenFile) {
    constexpr std::int64_t ticks = 133'000'000'001'234'567LL; // 100 ns since 1601
    const FILETIME ft{DWORD(ticks & 0xFFFFFFFF), DWORD(std::uint64_t(ticks) >> 32)};
    const HANDLE h = ::CreateFileW(win::Wide(path("site\\a.txt")).c_str(), FILE_WRITE_ATTRIBUTES,
                                   FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE, nullptr,
                                   OPEN_EXISTING, 0, nullptr);
    ASSERT_NE(h, INVALID_HANDLE_VALUE);
    ASSERT_TRUE(::SetFileTime(h, nullptr, nullptr, &ft));
    ::CloseHandle(h);

    auto look = [&](const std::string& relative) {
        const TOpenedFile f = OpenBelow(site(), relative, false);
        TFileLook l;
        EXPECT_GE(f.Fd, 0) << relative;
        EXPECT_TRUE(f.Fd >= 0 && LookAtDescriptor(f.Fd, l));
        // A look again (the volume taken from the earlier one) sees the same.
        TFileLook again;
        EXPECT_TRUE(f.Fd >= 0 && LookAgain(f.Fd, l, again));
        EXPECT_EQ(again, l) << relative;
        if (f.Fd >= 0)
            ::_close(f.Fd);
        return l;
    };
    const TFileLook a = look("a.txt");
    TFileId byName;
    ASSERT_TRUE(FileIdOf(path("site\\a.txt"), true, byName));
    EXPECT_EQ(a.Id, byName);
    EXPECT_TRUE(a.Regular);
    EXPECT_EQ(a.Size, 4);
    EXPECT_EQ(a.LastWrite, (ticks - 116444736000000000LL) * 100);
    EXPECT_EQ(look("a.txt"), a) << "nothing changed";
    EXPECT_NE(look("sub\\b.txt").Id, a.Id);

    // Another file under the name is another identity; a write is another look.
    ASSERT_TRUE(::MoveFileExW(win::Wide(path("site\\sub\\b.txt")).c_str(),
                              win::Wide(path("site\\a.txt")).c_str(), MOVEFILE_REPLACE_EXISTING));
    const TFileLook replaced = look("a.txt");
    EXPECT_NE(replaced.Id, a.Id);
    file("site\\a.txt", "in a, longer");
    const TFileLook written = look("a.txt");
    EXPECT_EQ(written.Id, replaced.Id);
    EXPECT_EQ(written.Size, 12);
    EXPECT_NE(written, replaced);
}

// A login is filed by what it opens; another port or user is another one.
TEST(WinSecrets, credentialManager_writeReadRemove_byWhatItOpens) {
    // Stored credentials outlive the process, so the process id keeps entries left by another run
    // out of the way.
    SecretStore store("wendlemoor-test-" + std::to_string(::GetCurrentProcessId()));
    const platform::TSecretKey key{"ftp", "ftp.example.org", 21, "bob", "Wendlemoor: Site"};
    const std::string password = "p\xc3\xa4ss w\xc3\xb6rd \xe2\x82\xac";
    ASSERT_EQ(store.Write(key, password).status, SecretResult::Ok);
    const SecretResult read = store.Read(key);
    EXPECT_EQ(read.status, SecretResult::Ok);
    EXPECT_EQ(read.secret, password);
    platform::TSecretKey other = key;
    other.Port = 2121;
    EXPECT_EQ(store.Read(other).status, SecretResult::NotFound);
    // Starting again from key puts the port back, so that only the user differs.
    other = key;
    other.User = "eve";
    EXPECT_EQ(store.Read(other).status, SecretResult::NotFound);
    EXPECT_EQ(store.ReadEarlier("Site").status, SecretResult::NotFound);
    // This also tidies up: without it the entry would stay in the user's Credential Manager.
    EXPECT_EQ(store.Remove(key).status, SecretResult::Ok);
    EXPECT_EQ(store.Read(key).status, SecretResult::NotFound);
    EXPECT_EQ(store.Remove(key).status, SecretResult::NotFound);
}

// Servers tell "Bob" from "bob"; the Credential Manager does not: each keeps
// its own password, and one filed by an earlier version under the name as
// typed is still found by its own user only.
TEST(WinSecrets, credentialManager_usersThatDifferByLetterCaseKeepTheirOwn) {
    const std::string service = "wendlemoor-test-case-" + std::to_string(::GetCurrentProcessId());
    SecretStore store(service);
    platform::TSecretKey bob{"ftp", "ftp.example.org", 21, "Bob", "Wendlemoor: Site"};
    platform::TSecretKey lower = bob;
    lower.User = "bob";
    ASSERT_EQ(store.Write(bob, "of Bob").status, SecretResult::Ok);
    ASSERT_EQ(store.Write(lower, "of bob").status, SecretResult::Ok);
    EXPECT_EQ(store.Read(bob).secret, "of Bob");
    EXPECT_EQ(store.Read(lower).secret, "of bob");
    EXPECT_EQ(store.Remove(bob).status, SecretResult::Ok);
    EXPECT_EQ(store.Read(bob).status, SecretResult::NotFound);
    EXPECT_EQ(store.Read(lower).secret, "of bob");
    EXPECT_EQ(store.Remove(lower).status, SecretResult::Ok);

    // As an earlier version filed Carol's: the target names her as typed.
    std::wstring name = win::Wide(service + ":ftp://Carol@ftp.example.org:21");
    std::wstring user = L"Carol";
    std::wstring blob = L"of Carol";
    CREDENTIALW cred{};
    cred.Type = CRED_TYPE_GENERIC;
    cred.TargetName = name.data();
    cred.UserName = user.data();
    cred.CredentialBlob = reinterpret_cast<LPBYTE>(blob.data());
    cred.CredentialBlobSize = DWORD(blob.size() * sizeof(wchar_t));
    cred.Persist = CRED_PERSIST_LOCAL_MACHINE;
    ASSERT_TRUE(::CredWriteW(&cred, 0));
    platform::TSecretKey carol = bob;
    carol.User = "Carol";
    EXPECT_EQ(store.Read(carol).secret, "of Carol");
    carol.User = "CAROL";
    EXPECT_EQ(store.Read(carol).status, SecretResult::NotFound);
    carol.User = "Carol";
    EXPECT_EQ(store.Remove(carol).status, SecretResult::Ok);
    EXPECT_EQ(store.Read(carol).status, SecretResult::NotFound);
}

// Gathers changes until seen accepts the sum or ten seconds are over. One action may be reported
// in several batches, so the batches are added up in all, which the caller can inspect afterwards.
bool waitFor(TTreeWatch& watch, const std::function<bool(const TTreeChanges&)>& seen,
             TTreeChanges& all) {
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(10);
    while (std::chrono::steady_clock::now() < deadline) {
        // The wait is cut into pieces of at most 200 ms and its result is not used: after a
        // timeout the loop just takes what there is and looks again.
        watch.WaitForChange(std::chrono::steady_clock::now() + std::chrono::milliseconds(200));
        TTreeChanges c = watch.TakeChanges();
        all.Folders.insert(all.Folders.end(), c.Folders.begin(), c.Folders.end());
        all.NewFolders.insert(all.NewFolders.end(), c.NewFolders.begin(), c.NewFolders.end());
        all.Troubles.insert(all.Troubles.end(), c.Troubles.begin(), c.Troubles.end());
        all.Overflow = all.Overflow || c.Overflow;
        if (seen(all))
            return true;
    }
    return false;
}

bool has(const std::vector<std::string>& v, const std::string& s) {
    return std::find(v.begin(), v.end(), s) != v.end();
}

TEST_F(WinTree, treeWatch_namesChangedAndNewFoldersAndSkipsDotFolders) {
    auto watch = NewTreeWatch();
    ASSERT_TRUE(watch->Start(rootText_));
    EXPECT_TRUE(watch->Active());

    // The dot folder is changed before index.html, so its changes are already made when the wait
    // for the root begins.
    fs::create_directories(win::Wide(path(".git")));
    file(".git\\index", "ignored");
    file("index.html", "html");
    TTreeChanges all;
    EXPECT_TRUE(waitFor(*watch, [&](const TTreeChanges& c) { return has(c.Folders, rootText_); },
                        all));
    for (const auto& f : all.Folders)
        EXPECT_EQ(f.find(".git"), std::string::npos) << f;

    fs::create_directories(win::Wide(path("new")));
    // Emptied so that an earlier report can't satisfy the next wait.
    all = {};
    EXPECT_TRUE(waitFor(
        *watch, [&](const TTreeChanges& c) { return has(c.NewFolders, path("new")); }, all));
    // Written only after the new folder was reported, so this checks that the watch covers folders
    // made after Start.
    file("new\\a.txt");
    all = {};
    EXPECT_TRUE(waitFor(
        *watch, [&](const TTreeChanges& c) { return has(c.Folders, path("new")); }, all));
    watch->Stop();
    EXPECT_FALSE(watch->Active());
}

TEST_F(WinTree, treeWatch_seesFoldersThatWereThereBeforeItStarted) {
    if (testsupport::UnderWine())
        GTEST_SKIP() << "Wine 8 watches only the subfolders made after the watch began";
    fs::create_directories(win::Wide(path("img")));
    auto watch = NewTreeWatch();
    ASSERT_TRUE(watch->Start(rootText_));
    file("img\\logo.png", "png");
    TTreeChanges all;
    EXPECT_TRUE(waitFor(*watch, [&](const TTreeChanges& c) { return has(c.Folders, path("img")); },
                        all));
}

TEST_F(WinTree, treeWatch_saysWhenTheRootGoes) {
    const std::string site = path("site");
    fs::create_directories(win::Wide(site));
    auto watch = NewTreeWatch();
    ASSERT_TRUE(watch->Start(site));
    // The root is renamed, not deleted: its contents live on, but the watched path is gone.
    ASSERT_TRUE(::MoveFileW(win::Wide(site).c_str(), win::Wide(path("moved")).c_str()));
    TTreeChanges all;
    EXPECT_TRUE(waitFor(
        *watch,
        [](const TTreeChanges& c) {
            for (const auto& t : c.Troubles)
                if (t.Kind == TWatchTroubleKind::RootGone)
                    return true;
            return false;
        },
        all));
    // Stop was not called; losing the root ends the watch by itself.
    EXPECT_FALSE(watch->Active());
    EXPECT_FALSE(NewTreeWatch()->Start(path("none")));
}

// An eject asks every holder of a handle on the drive to let go, by a
// message to the window it registered; the watch's read holds the root open
// until then. Windows sends that message only for a real drive, so the test
// sends it as Windows would.
TEST_F(WinTree, treeWatch_letsGoOfTheRootWhenItsDriveIsToBeRemoved) {
    const std::string site = path("stick");
    fs::create_directories(win::Wide(site));
    auto watch = NewTreeWatch();
    ASSERT_TRUE(watch->Start(site));
    // This process's notice: the message windows of every process are listed.
    auto ours = [] {
        HWND w = nullptr;
        while ((w = ::FindWindowExW(HWND_MESSAGE, w, L"WendlemoorRemovalNotice", nullptr))) {
            DWORD pid = 0;
            ::GetWindowThreadProcessId(w, &pid);
            if (pid == ::GetCurrentProcessId())
                return w;
        }
        return HWND(nullptr);
    };
    HWND notice = nullptr;
    for (int i = 0; i < 200 && !notice; ++i) {
        notice = ours();
        if (!notice)
            std::this_thread::sleep_for(std::chrono::milliseconds(50));
    }
    ASSERT_NE(notice, nullptr);
    // Held: no one may have the folder to themselves.
    auto alone = [&] {
        const HANDLE h = ::CreateFileW(win::Wide(site).c_str(), FILE_LIST_DIRECTORY, 0, nullptr,
                                       OPEN_EXISTING, FILE_FLAG_BACKUP_SEMANTICS, nullptr);
        if (h == INVALID_HANDLE_VALUE)
            return false;
        ::CloseHandle(h);
        return true;
    };
    EXPECT_FALSE(alone());

    DEV_BROADCAST_HANDLE asked{};
    asked.dbch_size = sizeof asked;
    asked.dbch_devicetype = DBT_DEVTYP_HANDLE;
    // The removal is granted (TRUE) and the handle is closed before the reply.
    EXPECT_EQ(::SendMessageW(notice, WM_DEVICECHANGE, DBT_DEVICEQUERYREMOVE,
                             reinterpret_cast<LPARAM>(&asked)),
              TRUE);
    EXPECT_TRUE(alone());
    TTreeChanges all;
    EXPECT_TRUE(waitFor(
        *watch,
        [](const TTreeChanges& c) {
            for (const auto& t : c.Troubles)
                if (t.Kind == TWatchTroubleKind::RootGone &&
                    t.Text.find("is being removed") != std::string::npos)
                    return true;
            return false;
        },
        all));
    EXPECT_FALSE(watch->Active());
    // The next full pass starts the watch again once the drive is back.
    EXPECT_TRUE(watch->Start(site));
    EXPECT_TRUE(watch->Active());
}

// A change notice may give a short 8.3 name; the watch hands on the long one.
TEST_F(WinTree, longRelative_expandsShortNamesBelowTheRoot) {
    fs::create_directories(win::Wide(path("a long folder name")));
    file("a long folder name\\the file with a long name.txt");
    // The short names of the two levels below the root.
    auto shortName = [](const std::string& full) {
        std::wstring out(MAX_PATH, L'\0');
        out.resize(::GetShortPathNameW(win::Wide(full).c_str(), out.data(), MAX_PATH));
        const std::string text = win::Narrow(out);
        return text.substr(text.rfind('\\') + 1);
    };
    const std::string shortRel = shortName(path("a long folder name")) + "\\" +
                                 shortName(path("a long folder name\\the file with a long name.txt"));
    if (shortRel.find('~') == std::string::npos)
        GTEST_SKIP() << "this volume makes no short names: " << shortRel;
    EXPECT_EQ(win::LongRelative(rootText_, shortRel),
              "a long folder name\\the file with a long name.txt");
    EXPECT_EQ(win::LongRelative(rootText_, "GONE~1.TXT"), "GONE~1.TXT");
    EXPECT_EQ(win::LongRelative(rootText_, "plain.txt"), "plain.txt");
}

TEST_F(WinTree, configFile_besideAPortableCopyElseInAppData) {
    const std::string portable = path("portable");
    fs::create_directories(win::Wide(portable));
    EXPECT_EQ(ConfigFilePath(portable), portable + "\\wendlemoor.ini");
    std::string slashed = portable;
    std::replace(slashed.begin(), slashed.end(), '\\', '/');
    EXPECT_EQ(ConfigFilePath(slashed), portable + "\\wendlemoor.ini");

    // Where installers put programs is never the settings' place, writable or
    // not, named with either separator (Qt gives the program's folder with "/").
    auto known = [](REFKNOWNFOLDERID id) {
        wchar_t* folder = nullptr;
        std::string out;
        if (::SHGetKnownFolderPath(id, 0, nullptr, &folder) == S_OK)
            out = win::Narrow(folder);
        ::CoTaskMemFree(folder);
        return out;
    };
    ASSERT_FALSE(known(FOLDERID_ProgramFiles).empty());
    // The per-user installer's folder (%LOCALAPPDATA%\\Programs).
    for (const std::string& programs :
         {known(FOLDERID_ProgramFiles), known(FOLDERID_LocalAppData) + "\\Programs"}) {
        // There and writable, as a copy installed there is under Wine.
        const std::string installed = programs + "\\Wendlemoor-config-test";
        std::error_code ec;
        const bool made = fs::create_directories(win::Wide(installed), ec);
        std::string qtForm = installed;
        std::replace(qtForm.begin(), qtForm.end(), '\\', '/');
        for (const std::string& dir : {installed, qtForm}) {
            const std::string inAppData = ConfigFilePath(dir);
            EXPECT_TRUE(inAppData.ends_with("\\Wendlemoor\\wendlemoor.ini"))
                << dir << " -> " << inAppData;
            EXPECT_FALSE(inAppData.starts_with(installed)) << dir << " -> " << inAppData;
        }
        if (made)
            fs::remove_all(win::Wide(installed), ec);
    }
}

} // namespace
