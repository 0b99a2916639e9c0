/*
 * Checks the wildcard matching and the FindFirst, FindNext, FindClose enumeration against real
 * folders on disk. A fixture gives each of its tests a new temporary tree and removes it
 * afterwards; its list helper runs one enumeration to the end and hands back the records by name
 * for comparison. FindFirst and FindNext return 0 while there is an entry and non-zero when there
 * is none, and a record must keep its Handle between the calls. On Linux a further test lists one
 * large folder with and without read-ahead helpers and expects identical records in identical
 * order.
 */
#include "platform/DirSearch.h"

#include <gtest/gtest.h>

#include <cstdlib>
#include <ctime>
#include <fcntl.h>
#include <filesystem>
#include <functional>
#include <map>
#include <set>
#include <stdexcept>
#include <sys/stat.h>
#include <unistd.h>
#include <vector>

using namespace platform;
namespace fs = std::filesystem;

namespace {

// The hex escapes end at '-' and '.', which are not hex digits. A byte 0xff occurs nowhere in
// valid UTF-8, so a search that decoded names would lose or change this one.
constexpr const char* kOddName = "caf\xe9-\xff.bin"; // not UTF-8

class TempTree : public ::testing::Test {
protected:
    void SetUp() override {
        std::string pattern = (fs::temp_directory_path() / "dirsearch-XXXXXX").string();
        // mkdtemp replaces the X's in place, so pattern holds the real name only after the call.
        if (::mkdtemp(pattern.data()) == nullptr)
            throw std::runtime_error("mkdtemp failed");
        root_ = pattern;
    }
    void TearDown() override {
        std::error_code ec;
        // Gives the owner full rights to each folder before the iterator steps into it, or a
        // folder left at mode 0 could not be emptied. Links are passed over, because permissions()
        // would change their target.
        for (const auto& e : fs::recursive_directory_iterator(root_, ec))
            if (e.is_directory(ec) && !e.is_symlink(ec))
                fs::permissions(e.path(), fs::perms::owner_all, fs::perm_options::add, ec);
        fs::remove_all(root_, ec);
    }

    std::string path(const std::string& name) const { return root_ + "/" + name; }

    // The umask can take bits away from the mode given to open, so fchmod sets it again exactly. A
    // new file made with 0444 can still be written through this descriptor. A failing ASSERT
    // leaves this helper only, not the test that called it.
    void file(const std::string& name, const std::string& content = "x", mode_t mode = 0644) {
        const int fd = ::open(path(name).c_str(), O_WRONLY | O_CREAT | O_TRUNC, mode);
        ASSERT_GE(fd, 0) << name;
        ASSERT_EQ(::write(fd, content.data(), content.size()),
                  static_cast<ssize_t>(content.size()));
        ::fchmod(fd, mode);
        ::close(fd);
    }

    // The entries FindFirst/FindNext yield, by name.
    std::map<std::string, TSearchRec> list(const std::string& mask, int attr) const {
        std::map<std::string, TSearchRec> out;
        TSearchRec rec;
        if (FindFirst(root_ + "/" + mask, attr, rec) == 0) {
            do {
                // The map would silently merge an entry listed twice, so it is looked up before it
                // is stored.
                EXPECT_FALSE(out.count(rec.Name)) << "twice: " << rec.Name;
                // The stored copy gives up its Handle, so the results do not hold on to the
                // enumeration; rec keeps its own, which FindNext needs.
                TSearchRec copy = rec;
                copy.Handle.reset();
                out[rec.Name] = copy;
            } while (FindNext(rec) == 0);
        }
        FindClose(rec);
        return out;
    }

    static std::set<std::string> names(const std::map<std::string, TSearchRec>& m) {
        std::set<std::string> s;
        for (const auto& [k, v] : m)
            s.insert(k);
        return s;
    }

    // A folder of every kind of entry the search meets.
    void mixedTree() {
        // The five bytes of "hello" are the size later expected through linkfile.
        file("a.txt", "hello");
        file("ro.txt", "r", 0444);
        file(".hidden");
        file(kOddName);
        fs::create_directory(path("sub"));
        fs::create_directory(path(".git"));
        // The fifo and the link to nowhere are there to be left out: neither is a file or a
        // folder.
        ASSERT_EQ(::mkfifo(path("fifo").c_str(), 0644), 0);
        fs::create_symlink(path("nowhere"), path("dangle"));
        fs::create_directory_symlink(path("sub"), path("linkdir"));
        fs::create_symlink(path("a.txt"), path("linkfile"));
    }

    std::string root_;
};

} // namespace

// A trailing .* also matches a name without a dot: README passes *.* and abc passes abc.*, while
// abcd fails, as the part before it must match in full. A ? needs exactly one character, so the
// empty name fails it, though * accepts that name.
TEST(MatchesWildcard, starQuestionMarkAndTrailingDotStar) {
    struct Case {
        const char* name;
        const char* mask;
        bool match;
    } cases[] = {
        {"readme.txt", "*.*", true},
        {"README", "*.*", true},
        {"abc", "abc.*", true},
        {"abc.d", "abc.*", true},
        {"abc.", "abc.*", true},
        {"abcd", "abc.*", false},
        {"ABC.TXT", "abc.txt", true},
        {"abc.txt", "ABC.*", true},
        {"a.b.c", "*.c", true},
        {"a.b.c", "*.b", false},
        {"x.tar.gz", "*.gz", true},
        {"a", "?", true},
        {"ab", "?", false},
        {"", "?", false},
        {"abc", "a*c", true},
        {"abxxc", "a*c", true},
        {"abcx", "a*c", false},
        {"ab.c", "?b.*", true},
        {"abc", "*", true},
        {"", "*", true},
        {"abc", "", false},
        {"aXbXc", "a*b*c", true},
        {"aXbX", "a*b*c", false},
        {"file", "*.txt", false},
        {"\xc3\x84", "\xc3\xa4", false}, // only ASCII letters fold
        {kOddName, "*.BIN", true},
        {"a*b", "a*b", true},
        {".profile", "*.*", true},
    };
    for (const Case& c : cases)
        EXPECT_EQ(MatchesWildcard(c.name, c.mask), c.match)
            << "'" << c.name << "' against '" << c.mask << "'";
}

TEST_F(TempTree, yieldsFilesAndFoldersOnly_followingLinks) {
    mixedTree();
    const auto all = list("*.*", 0x37);
    EXPECT_EQ(names(all), (std::set<std::string>{".git", ".hidden", "a.txt", kOddName, "linkdir",
                                                 "linkfile", "ro.txt", "sub"}));
    struct Want {
        const char* name;
        int attr;
    } wants[] = {
        {"a.txt", faArchive},
        {"ro.txt", faArchive | faReadOnly},
        {".hidden", faArchive | faHidden},
        {".git", faDirectory | faHidden},
        {"sub", faDirectory},
        {"linkdir", faDirectory},
        {"linkfile", faArchive},
        {kOddName, faArchive},
    };
    // at() throws for a name that was not listed, which fails the test instead of reading a wrong
    // record.
    for (const Want& w : wants)
        EXPECT_EQ(all.at(w.name).Attr, w.attr) << w.name;

    // A link is reported as what it points to, with the target's identity:
    // the search compares it with the folders on its path.
    struct stat sub {};
    ASSERT_EQ(::stat(path("sub").c_str(), &sub), 0);
    EXPECT_EQ(all.at("linkdir").FindData.dev, sub.st_dev);
    EXPECT_EQ(all.at("linkdir").FindData.ino, sub.st_ino);
    EXPECT_EQ(all.at("sub").FindData.ino, sub.st_ino);
    // The size of the target's content, not the length of the path stored in the link.
    EXPECT_EQ(all.at("linkfile").Size, 5);
    EXPECT_EQ(all.at("linkfile").FindData.ino, all.at("a.txt").FindData.ino);
}

// The walker decides where links may lead; it must be able to tell them apart.
TEST_F(TempTree, linksAreMarked_everythingElseIsNot) {
    mixedTree();
    for (const auto& [name, rec] : list("*.*", 0x37))
        EXPECT_EQ(rec.FindData.symlink, name == "linkdir" || name == "linkfile") << name;
}

TEST_F(TempTree, attributeFilter_specialFlagsOnlyWhenAskedFor) {
    mixedTree();
    const std::set<std::string> plainFiles{"a.txt", kOddName, "linkfile", "ro.txt"};
    const std::set<std::string> dirs{"linkdir", "sub"};
    // Hidden entries and folders appear only when their flag is given, and plain files appear in
    // every case. An entry with both marks needs both flags: .git is missing under faDirectory
    // alone and under faHidden alone.
    struct Case {
        int attr;
        std::set<std::string> want;
    } cases[] = {
        {0x00, plainFiles}, // read-only and archive are not special
        {faArchive | faReadOnly, plainFiles},
        {faHidden, {".hidden", "a.txt", kOddName, "linkfile", "ro.txt"}},
        {faDirectory, {"a.txt", kOddName, "linkdir", "linkfile", "ro.txt", "sub"}},
        {faDirectory | faHidden,
         {".git", ".hidden", "a.txt", kOddName, "linkdir", "linkfile", "ro.txt", "sub"}},
    };
    for (const Case& c : cases)
        EXPECT_EQ(names(list("*.*", c.attr)), c.want) << "attr " << c.attr;
}

TEST_F(TempTree, maskSelectsNamesWithoutRegardToCase) {
    mixedTree();
    file("B.TXT");
    file("notes");
    EXPECT_EQ(names(list("*.TXT", 0x37)), (std::set<std::string>{"a.txt", "B.TXT", "ro.txt"}));
    EXPECT_EQ(names(list("notes.*", 0x37)), (std::set<std::string>{"notes"}));
    // One ? stands for one character, so ro.txt is left out.
    EXPECT_EQ(names(list("?.txt", 0x37)), (std::set<std::string>{"a.txt", "B.TXT"}));
    // Nothing matches: non-zero, and the enumeration is already released.
    TSearchRec rec;
    EXPECT_NE(FindFirst(path("*.none"), 0x37, rec), 0);
    EXPECT_EQ(rec.Handle, nullptr);
    EXPECT_NE(FindNext(rec), 0);
}

TEST_F(TempTree, timesAtFullPrecision_packedTimeInLocalTime) {
    file("t.dat");
    // utimensat takes the access time first and the modification time second; the two differ so
    // that a mix-up would show.
    const timespec times[2] = {{1'600'000'000, 111'222'333}, {1'623'760'496, 123'456'789}};
    ASSERT_EQ(::utimensat(AT_FDCWD, path("t.dat").c_str(), times, 0), 0);
    // Read after the file was made, so the creation time may lie slightly below it; the check
    // further down allows 60 seconds.
    const TFileTime before = FileTimeNow();

    // Copied by value, because the map that list returns is gone at the end of this statement.
    const TSearchRec rec = list("t.dat", 0x37).at("t.dat");
    // Times count nanoseconds since 1970, here 1600000000111222333. The LL is needed, as the
    // product does not fit an int.
    EXPECT_EQ(rec.FindData.ftLastAccessTime, 1'600'000'000LL * 1'000'000'000 + 111'222'333);
    EXPECT_EQ(rec.FindData.ftLastWriteTime, 1'623'760'496LL * 1'000'000'000 + 123'456'789);
    EXPECT_EQ(rec.Time, DateTimeToFileDate(FileTimeToDateTime(rec.FindData.ftLastWriteTime)));
    // Birth time or status change: either way set when the file was made, now.
    EXPECT_GT(rec.FindData.ftCreationTime, before - 60LL * 1'000'000'000);
    EXPECT_LE(rec.FindData.ftCreationTime, FileTimeNow());
}

TEST_F(TempTree, sizeOverTwoGiBStaysPositive) {
    const int fd = ::open(path("big.img").c_str(), O_WRONLY | O_CREAT, 0644);
    ASSERT_GE(fd, 0);
    // 3221225477 bytes, above the 2147483647 a signed 32-bit number holds; cut to 32 bits it would
    // read as -1073741819.
    const off_t size = (3LL << 30) + 5; // sparse: no disk space used
    // The result is kept until the descriptor is closed, so the skip below leaks nothing.
    const bool grown = ::ftruncate(fd, size) == 0;
    ::close(fd);
    if (!grown)
        GTEST_SKIP() << "this file system refuses a 3 GiB sparse file";
    EXPECT_EQ(list("*.*", 0x37).at("big.img").Size, size);
}

TEST_F(TempTree, folderThatCannotBeOpenedYieldsNothing) {
    file("a.txt");
    TSearchRec rec;
    EXPECT_NE(FindFirst(path("missing/*.*"), 0x37, rec), 0);
    EXPECT_NE(FindFirst(path("a.txt/*.*"), 0x37, rec), 0); // not a folder
    EXPECT_EQ(rec.Handle, nullptr);

    fs::create_directory(path("locked"));
    // Written before the chmod, since without any rights on the folder an ordinary user could not
    // create a file in it.
    file("locked/inside.txt");
    ASSERT_EQ(::chmod(path("locked").c_str(), 0), 0);
    // Returns a bool instead of using EXPECT, because for root it runs in a child process that can
    // report only through its exit code.
    const auto lockedOut = [this] {
        TSearchRec r;
        if (FindFirst(path("locked/*.*"), 0x37, r) == 0)
            return false;
        // Still listed in its parent: the search decides what to do with it.
        return list("*.*", 0x37).count("locked") == 1;
    };
    if (::geteuid() != 0) {
        EXPECT_TRUE(lockedOut());
        return;
    }
    // Root reads any folder whatever its permissions: look as nobody instead.
    ASSERT_EQ(::chmod(root_.c_str(), 0755), 0);
    // Nobody needs the search right on every folder above the tree. For /tmp/dirsearch-x that
    // means /tmp; the loop ends at the root, and the tree's own folder has just been set to 0755.
    for (fs::path p = fs::path(root_).parent_path(); p != p.root_path(); p = p.parent_path()) {
        struct stat st {};
        if (::stat(p.c_str(), &st) != 0 || !(st.st_mode & S_IXOTH))
            GTEST_SKIP() << "nobody cannot reach " << p;
    }
    // Giving up root cannot be undone, so it happens in a child process. The group goes first,
    // since after setuid the right to change it is lost. Exit code 2 means the change of user
    // failed, 1 that the folder was not locked out as expected.
    EXPECT_EXIT(
        {
            if (::setgid(65534) != 0 || ::setuid(65534) != 0)
                std::_Exit(2);
            std::_Exit(lockedOut() ? 0 : 1);
        },
        ::testing::ExitedWithCode(0), "");
}

TEST_F(TempTree, rootAndCloseAreSafe) {
    TSearchRec rec;
    // With this mask the folder part is the root itself, the case where cutting the path at its
    // last slash leaves nothing before it.
    ASSERT_EQ(FindFirst("/*.*", 0x37, rec), 0);
    EXPECT_FALSE(rec.Name.empty());
    EXPECT_EQ(rec.Name.find('/'), std::string::npos);
    FindClose(rec);
    // A second close must do no harm, and a closed record must end the enumeration, not read on.
    FindClose(rec);
    EXPECT_NE(FindNext(rec), 0);
}

#ifdef __linux__
namespace {

// Each record as a line, in the order listed, with all a pass reads of it.
std::vector<std::string> records(const std::string& pathMask, int attr, TDirReadAhead* ahead,
                                 const std::function<void()>& afterFirst = {}) {
    std::vector<std::string> out;
    TSearchRec rec;
    if (FindFirst(pathMask, attr, rec, ahead) == 0) {
        // Runs while the enumeration is open with its first record in hand, so a caller can hold
        // the walk there and wait for the helpers.
        if (afterFirst)
            afterFirst();
        do {
            out.push_back(rec.Name + " attr " + std::to_string(rec.Attr) + " size " +
                          std::to_string(rec.Size) + " time " + std::to_string(rec.Time) + " " +
                          std::to_string(rec.FindData.ftCreationTime) + " " +
                          std::to_string(rec.FindData.ftLastAccessTime) + " " +
                          std::to_string(rec.FindData.ftLastWriteTime) + " id " +
                          std::to_string(rec.FindData.dev) + ":" +
                          std::to_string(rec.FindData.ino) + (rec.FindData.symlink ? " link" : ""));
        } while (FindNext(rec) == 0);
    }
    FindClose(rec);
    return out;
}

// Until the helpers have stat-ed something (they will: the runs wait for them).
bool helpersHaveStated(const TDirReadAhead& ahead) {
    // Waits at least 60 seconds in all before giving up, so helpers that never start fail the test
    // instead of hanging it.
    for (int i = 0; i < 60'000 && ahead.StatedByHelpers() == 0; ++i)
        ::usleep(1000);
    return ahead.StatedByHelpers() > 0;
}

} // namespace

// A large folder's status calls are shared out among the helpers, whether the
// walk lists it or a helper does, and it yields the same records in the same
// order as one thread alone.
TEST_F(TempTree, largeFolderIsStatedOnHelpers_sameRecordsInOrder) {
    // Mixes the cases over 5000 names: every 97th is hidden (.f1, .f98), every 50th is read-only,
    // and sizes run from 0 to 6 bytes. f3 stays a visible file, which the link below needs.
    for (int i = 0; i < 5000; ++i)
        file((i % 97 == 1 ? ".f" : "f") + std::to_string(i), std::string(std::size_t(i % 7), 'x'),
             i % 50 == 0 ? 0444 : 0644);
    fs::create_directory(path("sub"));
    ASSERT_EQ(::mkfifo(path("fifo").c_str(), 0644), 0);
    fs::create_symlink(path("f3"), path("to-f3"));
    fs::create_symlink(path("gone"), path("dangling"));
    fs::create_directory_symlink(path("sub"), path("to-sub"));

    const struct {
        const char* mask;
        int attr;
    } cases[] = {{"*.*", faAnyFile}, {"*.*", faArchive | faReadOnly}, {"f1*", faAnyFile}};
    for (const auto& c : cases) {
        SCOPED_TRACE(std::string(c.mask) + " attr " + std::to_string(c.attr));
        const std::string pathMask = path(c.mask);
        const std::vector<std::string> alone = records(pathMask, c.attr, nullptr);
        // Guards against comparing two short lists. Even f1* gives 1099 names: 1111 numbers below
        // 5000 begin with 1, and 12 of those files have the hidden spelling, which does not start
        // with f.
        ASSERT_GT(alone.size(), 1000u);
        {
            TDirReadAhead ahead(3);
            // Stays true if the callback never runs. The callback waits for the helpers only with
            // the *.* masks, whose second character is a dot; for f1* only the records are
            // compared.
            bool stated = true;
            EXPECT_EQ(records(pathMask, c.attr, &ahead,
                              [&] { stated = c.mask[1] != '.' || helpersHaveStated(ahead); }),
                      alone);
            EXPECT_TRUE(stated) << "listed by the walk";
        }
        {
            // A new object, so its count starts afresh and owes nothing to the block above.
            TDirReadAhead ahead(3);
            // path("") is the tree's folder with a slash at the end, which is cut off here. The
            // folder is announced and the helpers are waited for before the walk asks for it, so
            // the work has begun without the walk.
            ahead.Expect({path("").substr(0, path("").size() - 1)});
            EXPECT_TRUE(helpersHaveStated(ahead)) << "listed by a helper";
            EXPECT_EQ(records(pathMask, c.attr, &ahead), alone);
        }
    }
}
#endif
