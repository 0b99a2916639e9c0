// The tree watch on real folders with real inotify, and the early-pass gate
// with a clock of its own. Waits are bounded: they end as soon as the event
// looked for has been read, and give up after a few seconds.

#include "platform/TreeWatchInotify.h"
#include "tests/support/TempDir.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstring>
#include <fcntl.h>
#include <filesystem>
#include <functional>
#include <mutex>
#include <optional>
#include <set>
#include <string>
#include <string_view>
#include <sys/inotify.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <thread>
#include <unistd.h>
#include <vector>

using namespace platform;
using namespace std::chrono_literals;
namespace fs = std::filesystem;

namespace {

using Clock = std::chrono::steady_clock;

// Everything the watch handed over during a test, gathered.
struct TSeen {
    // Sets, because the same folder may come up in several takes and a test asks just whether it
    // came up at all. The paths are absolute, in the form At() builds.
    std::set<std::string> Folders;
    std::set<std::string> NewFolders;
    // Counts takes with the overflow flag set, not overflows: two that land in the same take add
    // 1.
    int Overflows = 0;
    std::vector<TWatchTrouble> Troubles;

    int TroublesOf(TWatchTroubleKind kind) const {
        return static_cast<int>(std::count_if(Troubles.begin(), Troubles.end(),
                                              [&](const auto& t) { return t.Kind == kind; }));
    }
};

// Builds the raw bytes of one inotify event, a header and then the name, for InjectEvents. The
// length covers the name, its closing zero and padding up to a multiple of four: "a" gives
// (1+1+3)/4*4 = 4 and "abcd" gives 8. An event without a name is the bare header with length 0.
std::string Record(int wd, std::uint32_t mask, const std::string& name = {}) {
    inotify_event ev{};
    ev.wd = wd;
    ev.mask = mask;
    ev.len = name.empty() ? 0 : static_cast<std::uint32_t>((name.size() + 1 + 3) / 4 * 4);
    // Filled with zeros first, so the name's terminator and padding need no step of their own.
    std::string bytes(sizeof ev + ev.len, '\0');
    std::memcpy(bytes.data(), &ev, sizeof ev);
    std::memcpy(bytes.data() + sizeof ev, name.data(), name.size());
    return bytes;
}

// Shared ground for the tests on real folders: a temporary tree, a watch over its "site" folder,
// and what that watch has handed over so far. A test changes the tree, then uses WaitUntil to see
// something arrive or Settle to show that nothing more is coming.
class TreeWatchTest : public ::testing::Test {
protected:
    // Must stay the first member: root and mark are made from it, and the watch, declared later,
    // is destroyed before it.
    testsupport::TempDir tmp{"treewatch"};
    std::string root = tmp.mkdir("site");
    // Exists before the watch starts, so it gets a watch of its own and is part of the WatchCount
    // figures the tests expect.
    std::string mark = tmp.mkdir("site/mark");
    std::unique_ptr<TTreeWatchInotify> watch;
    TSeen seen;
    int marks = 0;

    // Puts a new instance in place of any earlier one, so descriptors and pending changes start
    // afresh. A failed ASSERT here leaves this helper, not the test that called it.
    void StartWatch(TTreeWatchOptions options = {}) {
        watch = std::make_unique<TTreeWatchInotify>(options);
        ASSERT_TRUE(watch->Start(root));
        ASSERT_TRUE(watch->Active());
    }

    // An empty path gives the root without a trailing slash, the spelling in which the watch
    // reports it.
    std::string At(const std::string& rel) const { return rel.empty() ? root : root + "/" + rel; }

    // The slash added to the folder keeps "site/ab" from counting as inside "site/a". Searching
    // backwards from position 0 can match just at the start, so it is a prefix test.
    static bool Inside(const std::string& path, const std::string& folder) {
        return path == folder || path.rfind(folder + "/", 0) == 0;
    }

    // Gathers one take, checking that a take never names anything inside a
    // folder it also reports as new (that one is searched whole).
    void Gather() {
        // The check runs on one take before it is merged, because across takes the same folder may
        // rightly be new in one and changed in a later one.
        TTreeChanges c = watch->TakeChanges();
        for (const auto& n : c.NewFolders) {
            for (const auto& f : c.Folders)
                EXPECT_FALSE(Inside(f, n)) << f << " with new " << n;
            for (const auto& m : c.NewFolders)
                EXPECT_TRUE(m == n || !Inside(m, n)) << m << " with new " << n;
        }
        seen.Folders.insert(c.Folders.begin(), c.Folders.end());
        seen.NewFolders.insert(c.NewFolders.begin(), c.NewFolders.end());
        seen.Overflows += c.Overflow ? 1 : 0;
        for (auto& t : c.Troubles)
            seen.Troubles.push_back(std::move(t));
    }

    // Gathers before it waits, so a condition already met returns at once, and gathers again after
    // the last wait, so a late arrival still counts. What was seen piles up: an old match
    // satisfies the condition unless Forget was called. The condition runs once per turn and may
    // have side effects, as those calling TakeSaves do.
    bool WaitUntil(const std::function<bool(const TSeen&)>& done) {
        const auto giveUp = Clock::now() + 5s;
        for (;;) {
            Gather();
            if (done(seen))
                return true;
            if (Clock::now() >= giveUp)
                return false;
            // Waits in slices of 50 ms at most, so a condition that depends on something other
            // than a new arrival is still asked again. The result is not needed, as the next turn
            // gathers either way.
            watch->WaitForChange(std::min(giveUp, Clock::now() + 50ms));
        }
    }

    bool WaitForFolder(const std::string& folder) {
        return WaitUntil([&](const TSeen& s) { return s.Folders.count(folder) != 0; });
    }

    // Moves a file into a watched folder and waits for it: the kernel keeps
    // one queue in order, so every event of what was done before has been
    // read by then. A move from an unwatched folder is one event, so nothing
    // of the marker comes later; its folder is then taken out of what was seen.
    void Settle(const std::string& in = {}) {
        // The folder must be watched and must not be in seen.Folders already; otherwise the wait
        // below ends at the first take and proves nothing about the order of events.
        const std::string folder = in.empty() ? mark : in;
        // A fresh number for every marker, so a move does not land on an earlier marker's file.
        const std::string name = "m" + std::to_string(++marks);
        tmp.write("marks/" + name, "m");
        fs::rename(tmp / ("marks/" + name), folder + "/" + name);
        ASSERT_TRUE(WaitForFolder(folder)) << "marker in " << folder << " never reported";
        // Takes out real changes in that folder as well, so a test cannot check the marker's own
        // folder after settling in it.
        seen.Folders.erase(folder);
    }

    // Clears what was gathered, not what the watch still holds. Call Settle first, or events of an
    // earlier step turn up in the next one.
    void Forget() { seen = TSeen{}; }
};

TEST_F(TreeWatchTest, FileEvents_reportTheFoldersThatChanged) {
    tmp.write("site/a/b/old.txt", "old");
    tmp.write("site/a/keep.txt", "keep");
    tmp.write("site/a/gone.txt", "gone");
    tmp.write("site/a/.hidden/x", "x");
    tmp.write("outside/moved.txt", "moved");
    tmp.write("elsewhere/x", "x");
    // A link inside the tree to a folder outside it. The last case writes behind it and expects
    // silence, so the watch must not follow it.
    fs::create_directory_symlink(tmp / "elsewhere", At("linked"));
    StartWatch();

    struct Case {
        const char* what;
        std::function<void()> act;
        std::set<std::string> folders; // relative to the root
    };
    // The cases run in order on one tree and lean on each other: the file moved in as moved.txt is
    // the one renamed to m2.txt in the next case.
    const std::vector<Case> cases = {
        {"written and closed", [&] { tmp.write("site/a/b/new.txt", "new"); }, {"a/b"}},
        {"written in the root", [&] { tmp.write("site/top.txt", "top"); }, {""}},
        {"time set to an old date",
         [&] { tmp.setMtime("site/a/keep.txt", std::chrono::sys_seconds{1000000000s}); },
         {"a"}},
        {"hard link made",
         [&] { ASSERT_EQ(::link(At("a/b/old.txt").c_str(), At("hard.txt").c_str()), 0); },
         {""}},
        {"symbolic link made",
         [&] { ASSERT_EQ(::symlink("b/old.txt", At("a/soft.txt").c_str()), 0); },
         {"a"}},
        {"moved in from outside",
         [&] { fs::rename(tmp / "outside/moved.txt", At("a/b/moved.txt")); },
         {"a/b"}},
        {"renamed inside a folder",
         [&] { fs::rename(At("a/b/moved.txt"), At("a/b/m2.txt")); },
         {"a/b"}},
        {"deleted", [&] { fs::remove(At("a/gone.txt")); }, {}},
        {"a name beginning with a dot", [&] { tmp.write("site/a/.swp", "x"); }, {}},
        {"inside a folder beginning with a dot", [&] { tmp.write("site/a/.hidden/y", "y"); }, {}},
        {"behind a link to a folder", [&] { tmp.write("elsewhere/y", "y"); }, {}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        Settle();
        Forget();
        c.act();
        std::set<std::string> expected;
        for (const auto& rel : c.folders)
            expected.insert(At(rel));
        // With nothing expected there is nothing to wait for, and the marker below alone shows
        // that the event was read and left out.
        if (!expected.empty()) {
            EXPECT_TRUE(WaitUntil([&](const TSeen& s) {
                // A superset is enough to end the wait, and both ranges come sorted from std::set,
                // as std::includes needs.
                return std::includes(s.Folders.begin(), s.Folders.end(), expected.begin(),
                                     expected.end());
            }));
        }
        // Brings in whatever else the action caused, so the exact comparison that follows also
        // catches a folder reported by mistake.
        Settle();
        EXPECT_EQ(seen.Folders, expected);
        EXPECT_TRUE(seen.NewFolders.empty());
        EXPECT_TRUE(seen.Troubles.empty());
    }
}

// Which changes count as a save done, the ones that skip the quiet period.
TEST_F(TreeWatchTest, SavesAreCloseAfterWriteAndMovesIn_notOtherChanges) {
    tmp.write("site/a/old.txt", "old");
    tmp.write("outside/in.txt", "in");
    tmp.write("outside/folder/x.txt", "x");
    StartWatch();
    struct Case {
        const char* what;
        std::function<void()> act;
        bool saved;
    };
    const std::vector<Case> cases = {
        {"written and closed", [&] { tmp.write("site/a/new.txt", "new"); }, true},
        {"a temporary file renamed over the old one",
         [&] {
             // The temporary name begins with a dot, which the rule in force leaves out, so the
             // save expected here is the rename onto old.txt.
             tmp.write("site/a/.old.txt.swp", "v2");
             fs::rename(At("a/.old.txt.swp"), At("a/old.txt"));
         },
         true},
        {"moved in from outside", [&] { fs::rename(tmp / "outside/in.txt", At("in.txt")); }, true},
        {"a folder moved in", [&] { fs::rename(tmp / "outside/folder", At("folder")); }, true},
        {"time set", [&] { tmp.setMtime("site/a/old.txt", std::chrono::sys_seconds{1000000000s}); },
         false},
        {"a folder made", [&] { fs::create_directory(At("made")); }, false},
        {"a symbolic link made",
         [&] { ASSERT_EQ(::symlink("old.txt", At("a/soft.txt").c_str()), 0); }, false},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        Settle(); // the marker is a move in: its save is taken here
        // Taking the flag also clears it. Without this call the marker's own move would make each
        // case look like a save.
        watch->TakeSaves();
        c.act();
        // A change that is no save is seen by the marker that follows it.
        if (c.saved)
            EXPECT_TRUE(WaitUntil([&](const TSeen&) { return watch->TakeSaves(); }));
        else {
            // The change has to be read before the flag is asked; otherwise a false answer could
            // just mean that the event was still in the queue.
            ASSERT_TRUE(WaitUntil([&](const TSeen& s) { return !s.Folders.empty() ||
                                                               !s.NewFolders.empty(); }));
            EXPECT_FALSE(watch->TakeSaves());
        }
        Forget();
    }
}

// The look of a file as lstat gives it now.
std::optional<TSavedLook> LookNow(const std::string& path) {
    // Using lstat describes a link itself and not its target. A missing file gives no value.
    struct stat st {};
    if (::lstat(path.c_str(), &st) != 0)
        return std::nullopt;
    // The time is in nanoseconds, with the seconds widened before the product so that it is worked
    // out in 64 bits: 1000000000 s becomes 10^18, below the limit of about 9.2 * 10^18.
    return TSavedLook{std::uint64_t(st.st_dev), std::uint64_t(st.st_ino), std::int64_t(st.st_size),
                      std::int64_t(st.st_mtim.tv_sec) * 1'000'000'000 + st.st_mtim.tv_nsec};
}

// A save notes the file's look then; writes still under way, times set,
// links and skipped names note nothing, and a file saved again is noted anew.
TEST_F(TreeWatchTest, ASaveNotesHowTheFileLookedThen) {
    tmp.write("site/a/old.txt", "old");
    tmp.write("outside/in.txt", "in");
    StartWatch();
    // The same handle is read again after the second Start at the end, so a restart has to empty
    // this very object.
    const auto looks = watch->SavedLooks();
    ASSERT_TRUE(looks);
    const auto saved = [&] { return WaitUntil([&](const TSeen&) { return watch->TakeSaves(); }); };

    tmp.write("site/a/new.txt", "new");
    ASSERT_TRUE(saved());
    // Two missing values would compare equal, but the file exists, so LookNow has a value and an
    // entry not noted fails here.
    EXPECT_EQ(looks->Find(At("a/new.txt")), LookNow(At("a/new.txt")));

    tmp.write("site/a/.old.txt.swp", "v2");
    fs::rename(At("a/.old.txt.swp"), At("a/old.txt"));
    fs::rename(tmp / "outside/in.txt", At("in.txt"));
    // The link is made outside and moved in, so it arrives by a move just as in.txt does. Being a
    // link is what keeps it from being noted.
    ASSERT_EQ(::symlink("old.txt", (tmp / "outside/link").c_str()), 0);
    fs::rename(tmp / "outside/link", At("a/link"));
    // An event carries no size or time, so a look can be taken only once the event is read. The
    // move of in.txt must therefore be read before its time is changed below.
    Settle();
    // Left open on purpose: the data reaches the file at once, but the event for a finished write
    // comes with the close.
    const int fd = ::open(At("a/new.txt").c_str(), O_WRONLY | O_APPEND);
    ASSERT_GE(fd, 0);
    ASSERT_EQ(::write(fd, " more", 5), 5);
    tmp.setMtime("site/in.txt", std::chrono::sys_seconds{1000000000s});
    Settle();
    EXPECT_EQ(looks->Find(At("a/old.txt")), LookNow(At("a/old.txt")));
    EXPECT_FALSE(looks->Find(At("a/.old.txt.swp")));
    EXPECT_FALSE(looks->Find(At("a/link")));
    // Noted when it was moved in, before its time was set.
    ASSERT_TRUE(looks->Find(At("in.txt")));
    EXPECT_NE(looks->Find(At("in.txt")), LookNow(At("in.txt")));
    // Still open for writing: the look is that of its first close.
    ASSERT_TRUE(looks->Find(At("a/new.txt")));
    // "new" is 3 bytes. The file on disk already has 8, with the 5 bytes of " more" that are not
    // closed yet.
    EXPECT_EQ(looks->Find(At("a/new.txt"))->Size, 3);

    ASSERT_EQ(::close(fd), 0);
    // Compares the looks rather than asking TakeSaves, whose flag the moves and markers above have
    // already set.
    EXPECT_TRUE(WaitUntil(
        [&](const TSeen&) { return looks->Find(At("a/new.txt")) == LookNow(At("a/new.txt")); }));

    // A new start forgets what the last one noted.
    ASSERT_TRUE(watch->Start(root));
    EXPECT_EQ(looks->Size(), 0u);
}

TEST(SavedLooks, KeepsTheNewestUpToItsCapacity) {
    TSavedLooks looks(3);
    // Looks differ in size alone, which is enough to tell a second Put of the same path from the
    // first.
    const auto look = [](std::int64_t size) { return TSavedLook{1, 2, size, 3}; };
    for (const char* path : {"/a", "/b", "/c"})
        looks.Put(path, look(1));
    looks.Put("/a", look(2)); // saved again: the newest now
    // The order from oldest to newest is now b, c, a, so a fourth path pushes out b, although /a
    // was put in first.
    looks.Put("/d", look(1));
    EXPECT_EQ(looks.Size(), 3u);
    EXPECT_FALSE(looks.Find("/b"));
    EXPECT_EQ(looks.Find("/a"), look(2));
    EXPECT_EQ(looks.Find("/c"), look(1));
    EXPECT_EQ(looks.Find("/d"), look(1));
    // The order is c, a, d, so c goes. Looking a path up does not renew it: if it did, the lookups
    // above would have left /a the oldest.
    looks.Put("/e", look(1));
    EXPECT_FALSE(looks.Find("/c"));
    EXPECT_TRUE(looks.Find("/a"));
}

TEST_F(TreeWatchTest, FileStillBeingWritten_isReportedOnlyOnceClosed) {
    tmp.write("site/a/log.txt", "");
    StartWatch();
    const int fd = ::open(At("a/log.txt").c_str(), O_WRONLY | O_TRUNC);
    ASSERT_GE(fd, 0);
    ASSERT_EQ(::write(fd, "half", 4), 4);
    // The marker comes after the write in the queue, so by now the write has been read, and the
    // check below shows it was held back rather than late.
    Settle();
    EXPECT_EQ(seen.Folders.count(At("a")), 0u);
    ::close(fd);
    EXPECT_TRUE(WaitForFolder(At("a")));
}

TEST_F(TreeWatchTest, NewFolderWithFilesAlreadyInside_isReportedWholeAndWatched) {
    // Three levels prepared outside the tree. Moving p in raises an event for p alone, so q and r
    // can be found just by listing it.
    tmp.write("outside/p/q/r/ready.txt", "ready");
    tmp.mkdir("site/a");
    StartWatch();

    struct Case {
        const char* what;
        std::function<void()> make;
        std::string folder;     // reported as new
        std::string deepFolder; // later written into
    };
    const std::vector<Case> cases = {
        {"made and filled at once",
         [&] {
             // Made in quick succession, so the inner folders may exist before n has a watch and
             // then raise no event. The watch has to find them by listing n.
             fs::create_directories(At("n/deep/er"));
             tmp.write("site/n/deep/er/f.txt", "f");
             tmp.write("site/n/g.txt", "g");
         },
         "n", "n/deep/er"},
        {"moved in from outside", [&] { fs::rename(tmp / "outside/p", At("a/p")); }, "a/p",
         "a/p/q/r"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        Settle();
        Forget();
        c.make();
        EXPECT_TRUE(WaitUntil([&](const TSeen& s) { return s.NewFolders.count(At(c.folder)); }));
        Settle();
        // Folders made in it after its watch may come in later takes, but
        // nothing outside it.
        for (const auto& f : seen.Folders)
            EXPECT_TRUE(Inside(f, At(c.folder))) << f;
        for (const auto& f : seen.NewFolders)
            EXPECT_TRUE(Inside(f, At(c.folder))) << f;
        Forget();

        // Writes at the deepest level, which is reported just when the listing put a watch on
        // every folder down to it.
        tmp.write("site/" + c.deepFolder + "/later.txt", "later");
        EXPECT_TRUE(WaitForFolder(At(c.deepFolder)));
    }

    Settle();
    Forget();
    // A whole tree under a dot name: neither the folder nor what is in it may be reported, so a
    // marker stands in for the wait.
    tmp.write("site/.cache/x/y", "y");
    tmp.write("site/.cache/x/z", "z");
    Settle();
    EXPECT_TRUE(seen.NewFolders.empty());
    EXPECT_TRUE(seen.Folders.empty());
}

// The skip decides what is watched and what counts, with paths below the
// root: here dot names are in, folders named "cache" and *.tmp files out.
TEST_F(TreeWatchTest, Skip_leavesOutWhatTheSearchLeavesOut_fromTheNextStart) {
    tmp.write("site/a/cache/old.txt", "old");
    tmp.write("site/cache/old.txt", "old");
    tmp.write("site/.hidden/x", "x");
    StartWatch();
    // The root, mark, a, a/cache and cache. The folder .hidden gets no watch.
    EXPECT_EQ(watch->WatchCount(), 5u) << "the dot rule until a skip is set";

    std::vector<std::string> asked;
    std::mutex askedMutex;
    watch->SetSkip([&](std::string_view relative, bool folder) {
        const std::lock_guard lock(askedMutex);
        asked.emplace_back(relative);
        const auto slash = relative.rfind('/');
        // The rule looks at the last part of the path: "a/cache" gives "cache", and a path without
        // a slash is itself the name.
        const std::string_view name =
            slash == std::string_view::npos ? relative : relative.substr(slash + 1);
        // Folders and files have separate rules, so a file named "cache" or a folder named "x.tmp"
        // stays in.
        return folder ? name == "cache" : name.ends_with(".tmp");
    });
    EXPECT_EQ(watch->WatchCount(), 5u) << "the running watch keeps its rule";
    ASSERT_TRUE(watch->Start(root));
    EXPECT_EQ(watch->WatchCount(), 4u) << "site, mark, a and .hidden";
    {
        // The path asked about starts below the root and has no leading slash.
        const std::lock_guard lock(askedMutex);
        EXPECT_NE(std::find(asked.begin(), asked.end(), "a/cache"), asked.end())
            << ::testing::PrintToString(asked);
    }

    struct Case {
        const char* what;
        std::function<void()> act;
        std::set<std::string> folders, newFolders;
    };
    // Order matters here too: the last case writes into n/cache, which the case before it made.
    const std::vector<Case> cases = {
        {"a name beginning with a dot", [&] { tmp.write("site/a/.htaccess", "x"); }, {"a"}, {}},
        {"inside a folder beginning with a dot",
         [&] { tmp.write("site/.hidden/y", "y"); },
         {".hidden"},
         {}},
        {"a file left out", [&] { tmp.write("site/a/x.tmp", "x"); }, {}, {}},
        {"inside a folder left out", [&] { tmp.write("site/a/cache/new.txt", "n"); }, {}, {}},
        {"a new folder left out", [&] { tmp.write("site/n/cache/f.txt", "f"); }, {}, {"n"}},
        {"written in the folder left out inside it",
         [&] { tmp.write("site/n/cache/g.txt", "g"); },
         {},
         {}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        Settle();
        Forget();
        c.act();
        std::set<std::string> folders, newFolders;
        for (const auto& rel : c.folders)
            folders.insert(At(rel));
        for (const auto& rel : c.newFolders)
            newFolders.insert(At(rel));
        if (!folders.empty() || !newFolders.empty()) {
            EXPECT_TRUE(WaitUntil([&](const TSeen& s) {
                return std::includes(s.Folders.begin(), s.Folders.end(), folders.begin(),
                                     folders.end()) &&
                       std::includes(s.NewFolders.begin(), s.NewFolders.end(), newFolders.begin(),
                                     newFolders.end());
            }));
        }
        Settle();
        EXPECT_EQ(seen.Folders, folders);
        EXPECT_EQ(seen.NewFolders, newFolders);
    }
    // The 4 from the restart and n.
    EXPECT_EQ(watch->WatchCount(), 5u) << "n is watched, n/cache is not";
}

TEST_F(TreeWatchTest, FoldersRemovedMovedAndMadeAgain_keepTheWatchRight) {
    tmp.write("site/a/sub/f.txt", "f");
    StartWatch();
    const std::size_t watches = watch->WatchCount();
    EXPECT_EQ(watches, 4u); // root, mark, a, a/sub

    // The new folders have the old names but are different folders to the kernel, which drops a
    // watch together with its deleted folder. The watch has to give up the old descriptors and
    // take new ones for the same paths.
    fs::remove_all(At("a"));
    fs::create_directories(At("a/sub"));
    EXPECT_TRUE(WaitUntil([&](const TSeen& s) { return s.NewFolders.count(At("a")); }));
    Settle();
    tmp.write("site/a/sub/again.txt", "again");
    EXPECT_TRUE(WaitForFolder(At("a/sub")));
    // Settled before counting, so that the events of the removed folders have been read. An equal
    // count then means that no dead watch was kept.
    Settle();
    EXPECT_EQ(watch->WatchCount(), watches);

    Forget();
    // An inotify watch follows the folder and not its path. Unless the watch drops or renames its
    // entries, writes below b would still be reported under a.
    fs::rename(At("a"), At("b"));
    EXPECT_TRUE(WaitUntil([&](const TSeen& s) { return s.NewFolders.count(At("b")); }));
    Settle();
    tmp.write("site/b/sub/moved.txt", "moved");
    EXPECT_TRUE(WaitForFolder(At("b/sub")));
    Settle();
    EXPECT_EQ(seen.Folders.count(At("a/sub")), 0u);
    EXPECT_EQ(watch->WatchCount(), watches);

    Settle();
    Forget();
    // Out of the tree, but the kernel's watches would still be attached. The write that follows
    // shows that they were taken off.
    fs::rename(At("b"), tmp / "out");
    tmp.write("out/sub/away.txt", "away");
    Settle();
    // The message is built just when the check fails, and then the set does have a first element.
    EXPECT_TRUE(seen.Folders.empty()) << *seen.Folders.begin();
    // Without b and b/sub, the root and mark remain.
    EXPECT_EQ(watch->WatchCount(), watches - 2);
}

TEST_F(TreeWatchTest, RootGone_isReportedOnceAndAFreshStartWatchesAgain) {
    struct Case {
        const char* what;
        std::function<void()> act;
    };
    const std::vector<Case> cases = {
        {"deleted", [&] { fs::remove_all(root); }},
        {"moved", [&] { fs::rename(root, tmp / "site-moved"); }},
        {"a folder above it moved", [&] { fs::rename(tmp / "up", tmp / "up-moved"); }},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        std::error_code ec;
        // Clears what earlier cases left, so each rename has a free target. The first round also
        // removes mark, so Settle has no default folder to use in this test.
        fs::remove_all(tmp / "site-moved", ec);
        fs::remove_all(tmp / "up-moved", ec);
        fs::remove_all(tmp / "up", ec);
        fs::remove_all(tmp / "site", ec);
        // The word "above" in the case's text picks the setup: rewording that text changes where
        // the root is made. There the root lies one folder deeper, so that its parent can be
        // moved.
        root = std::string(c.what).find("above") != std::string::npos ? tmp.mkdir("up/site")
                                                                      : tmp.mkdir("site");
        tmp.write(fs::relative(root, tmp.path()).string() + "/sub/f.txt", "f");
        Forget();
        StartWatch();

        // Deleting or moving the root raises an event on the root itself. Moving the folder above
        // it does not, so that case needs the watch to notice the loss in another way.
        c.act();
        EXPECT_TRUE(WaitUntil([](const TSeen& s) { return !s.Troubles.empty(); }));
        EXPECT_FALSE(watch->Active());
        EXPECT_EQ(watch->WatchCount(), 0u);
        ASSERT_EQ(seen.Troubles.size(), 1u);
        EXPECT_EQ(seen.Troubles[0].Kind, TWatchTroubleKind::RootGone);
        EXPECT_NE(seen.Troubles[0].Text.find(root), std::string::npos) << seen.Troubles[0].Text;

        // Puts the tree back at the old path, parents included, and then starts the same instance
        // again to show that it is still usable.
        fs::create_directories(root + "/sub");
        ASSERT_TRUE(watch->Start(root));
        Forget();
        tmp.write(fs::relative(root, tmp.path()).string() + "/sub/back.txt", "back");
        EXPECT_TRUE(WaitForFolder(root + "/sub"));
        EXPECT_TRUE(seen.Troubles.empty());
    }
}

TEST_F(TreeWatchTest, InjectedWatchLimit_isReportedOnceAndFoldersBeyondItAreNotWatched) {
    // Would otherwise compete for one of the three watches. With it gone, the markers go into the
    // root.
    fs::remove(mark);
    for (const char* f : {"a", "b", "c", "d"})
        tmp.mkdir(std::string("site/") + f);
    StartWatch({.MaxWatches = 3});
    // The root and two of the four. Which two depends on the order of listing, so the test counts
    // folders and does not name them.
    EXPECT_EQ(watch->WatchCount(), 3u);
    EXPECT_TRUE(WaitUntil([](const TSeen& s) { return !s.Troubles.empty(); }));
    ASSERT_EQ(seen.Troubles.size(), 1u);
    EXPECT_EQ(seen.Troubles[0].Kind, TWatchTroubleKind::WatchLimit);
    EXPECT_NE(seen.Troubles[0].Text.find("max_user_watches"), std::string::npos);

    for (const char* f : {"a", "b", "c", "d"})
        tmp.write(std::string("site/") + f + "/x.txt", "x");
    Settle(root);
    EXPECT_EQ(seen.Folders.size(), 2u); // root and two of the four

    // A folder made later is still named, to be searched, but gets no watch.
    Settle(root);
    Forget();
    tmp.write("site/e/y.txt", "y");
    EXPECT_TRUE(WaitUntil([&](const TSeen& s) { return s.NewFolders.count(At("e")); }));
    // The folder was named when it was made. A later write in it goes unseen, as it has no watch.
    tmp.write("site/e/z.txt", "z");
    Settle(root);
    EXPECT_EQ(seen.Folders.count(At("e")), 0u);
    // Forget emptied the list, so an entry here would be a second report of the same limit.
    EXPECT_TRUE(seen.Troubles.empty());
    EXPECT_TRUE(watch->Active());
}

TEST_F(TreeWatchTest, Overflow_isReportedEachTimeWithOneTroubleAndTheTreeIsListedAgain) {
    tmp.mkdir("site/a/sub");
    StartWatch();
    const std::size_t watches = watch->WatchCount();

    // A move-away the watch never saw the other half of: root is the first
    // watch of a fresh instance, so its descriptor is 1.
    watch->InjectEvents(Record(1, IN_MOVED_FROM | IN_ISDIR, "a"));
    Settle();
    // The folders a and a/sub are still on disk but no longer watched, which sets up the gap that
    // listing the tree again has to close.
    EXPECT_EQ(watch->WatchCount(), watches - 2);

    // The kernel gives an overflow the descriptor -1, as it belongs to no single watch.
    watch->InjectEvents(Record(-1, IN_Q_OVERFLOW));
    EXPECT_TRUE(WaitUntil([](const TSeen& s) { return s.Overflows > 0; }));
    EXPECT_EQ(watch->WatchCount(), watches);
    // Sent after the first one was taken: both in one take would raise the count by 1.
    watch->InjectEvents(Record(-1, IN_Q_OVERFLOW));
    EXPECT_TRUE(WaitUntil([](const TSeen& s) { return s.Overflows > 1; }));
    EXPECT_EQ(seen.TroublesOf(TWatchTroubleKind::Overflow), 1);
    EXPECT_EQ(seen.Troubles.size(), 1u);

    tmp.write("site/a/sub/f.txt", "f");
    EXPECT_TRUE(WaitForFolder(At("a/sub")));
    EXPECT_TRUE(watch->Active());
}

TEST_F(TreeWatchTest, StartRefused_saysWhyAndWatchesNothing) {
    tmp.write("site/file.txt", "x");
    struct Case {
        const char* what;
        std::string root;
    };
    for (const Case& c :
         {Case{"missing", tmp / "nothing"}, Case{"a file", At("file.txt")}, Case{"empty", ""}}) {
        SCOPED_TRACE(c.what);
        // An instance of its own for each case, as a refused Start leaves its trouble waiting in
        // that instance.
        TTreeWatchInotify w;
        EXPECT_FALSE(w.Start(c.root));
        EXPECT_FALSE(w.Active());
        const TTreeChanges changes = w.TakeChanges();
        ASSERT_EQ(changes.Troubles.size(), 1u);
        EXPECT_EQ(changes.Troubles[0].Kind, TWatchTroubleKind::RootGone);
        EXPECT_NE(changes.Troubles[0].Text.find(c.root), std::string::npos)
            << changes.Troubles[0].Text;
    }

    // No descriptor left: the process's limit set to the lowest free one.
    rlimit saved{};
    ASSERT_EQ(::getrlimit(RLIMIT_NOFILE, &saved), 0);
    // The system hands out the lowest free number, so dup finds it. The limit is one above the
    // highest number allowed: with 0 to 4 open, dup gives 5, and a limit of 5 leaves none to take.
    const int lowestFree = ::dup(0);
    ASSERT_GE(lowestFree, 0);
    ::close(lowestFree);
    // Lowers the soft limit alone. The hard limit stays, so the old value can be set again.
    rlimit tight = saved;
    tight.rlim_cur = static_cast<rlim_t>(lowestFree);
    ASSERT_EQ(::setrlimit(RLIMIT_NOFILE, &tight), 0);
    TTreeWatchInotify w;
    const bool started = w.Start(root);
    // Restored before the result is checked, so that nothing after Start runs without a free
    // descriptor.
    ASSERT_EQ(::setrlimit(RLIMIT_NOFILE, &saved), 0);
    EXPECT_FALSE(started);
    const TTreeChanges changes = w.TakeChanges();
    ASSERT_EQ(changes.Troubles.size(), 1u);
    EXPECT_EQ(changes.Troubles[0].Kind, TWatchTroubleKind::NoInstance);
    // The same error code stands for a full process and for too many inotify instances of the
    // user, so the text names the instance setting here as well.
    EXPECT_NE(changes.Troubles[0].Text.find("max_user_instances"), std::string::npos);
}

TEST_F(TreeWatchTest, WaitForChange_endsAtTheDeadlineOrWhenCancelled) {
    StartWatch();
    const auto t0 = Clock::now();
    EXPECT_EQ(watch->WaitForChange(t0 + 20ms), TWaitResult::TimedOut);
    EXPECT_GE(Clock::now(), t0 + 20ms);

    std::atomic<bool> cancel{false};
    std::thread stopper([&] {
        std::this_thread::sleep_for(20ms);
        // Set before Wake, so the waiting side finds it when it looks.
        cancel = true;
        watch->Wake();
    });
    const auto t1 = Clock::now();
    // An EXPECT, not an ASSERT: leaving the test before the join would destroy a running thread,
    // which ends the program.
    EXPECT_EQ(watch->WaitForChange(t1 + 10s, &cancel), TWaitResult::Cancelled);
    // Well under the 10 s deadline, so the wait was ended by the cancel and not by time.
    EXPECT_LT(Clock::now(), t1 + 5s);
    stopper.join();

    // A rename from an unwatched folder is a single event.
    tmp.write("outside/f.txt", "f");
    fs::rename(tmp / "outside/f.txt", At("f.txt"));
    EXPECT_EQ(watch->WaitForChange(Clock::now() + 5s), TWaitResult::Changed);
    // Seen once: a second wait does not report the same arrival again.
    EXPECT_EQ(watch->WaitForChange(Clock::now() + 20ms), TWaitResult::TimedOut);
    // Waiting does not use the change up. It is still there to be taken, and the root is named
    // once.
    EXPECT_EQ(watch->TakeChanges().Folders, std::vector<std::string>{root});
}

TEST(ChangeGate, FiresAfterQuietOrAtTheLatestAfterLongest) {
    struct Case {
        const char* what;
        std::vector<int> eventsMs; // since the first event
        int quietMs, longestMs;
        int fireMs;
    };
    auto every = [](int step, int until) {
        std::vector<int> v;
        for (int t = 0; t <= until; t += step)
            v.push_back(t);
        return v;
    };
    // In the short burst the last event at 120 plus 100 gives 220. With events every 50 ms, each
    // one moves the time on until the cap of 1000 holds it, and at 1000 the gate is due.
    const std::vector<Case> cases = {
        {"one event", {0}, 100, 1000, 100},
        {"a short burst", {0, 50, 120}, 100, 1000, 220},
        {"a gap just under quiet", {0, 99}, 100, 1000, 199},
        {"a gap of exactly quiet", {0, 100, 150}, 100, 1000, 100},
        {"events without end", every(50, 3000), 100, 1000, 1000},
        {"other intervals", every(10, 500), 20, 60, 60},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        TChangeGate::Clock::time_point now{};
        TChangeGate gate({.Quiet = std::chrono::milliseconds(c.quietMs),
                          .Longest = std::chrono::milliseconds(c.longestMs),
                          .Now = [&] { return now; }});
        EXPECT_FALSE(gate.Open());
        EXPECT_EQ(gate.FireTime(), TChangeGate::Clock::time_point::max());
        // Sets both the start and the clock, an hour from the clock's zero, so that a gate
        // measuring from zero would give a wrong time.
        const auto start = now = TChangeGate::Clock::time_point{} + 1h;
        std::optional<int> fired;
        for (int t : c.eventsMs) {
            now = start + std::chrono::milliseconds(t);
            // Asked before the event is noted, so an event at the very moment of firing is too
            // late to delay it: with 0, 100, 150 the gate fires at 100.
            if (gate.Due()) {
                fired = static_cast<int>((gate.FireTime() - start) / 1ms);
                break;
            }
            gate.Note();
        }
        if (!fired) {
            // The burst ended before the gate was due, so the edge is tried from both sides: one
            // millisecond early is not due, the exact time is.
            now = gate.FireTime() - 1ms;
            EXPECT_FALSE(gate.Due());
            now = gate.FireTime();
            EXPECT_TRUE(gate.Due());
            fired = static_cast<int>((gate.FireTime() - start) / 1ms);
        }
        EXPECT_EQ(*fired, c.fireMs);

        // After the pass began, the next event opens a burst of its own.
        gate.Reset();
        EXPECT_FALSE(gate.Due());
        now += 5s;
        gate.Note();
        EXPECT_EQ(gate.FireTime(), now + std::chrono::milliseconds(c.quietMs));
    }
}

TEST(ChangeGate, ASaveFiresAtOnceWhateverTheBurstAroundIt) {
    using namespace std::chrono;
    struct Case {
        const char* what;
        std::vector<std::pair<int, bool>> events; // ms since the first, saved
        int fireMs;
    };
    // A save at 70 pulls the time forward from 140 to 70. Without a save, the last event at 60
    // plus 100 gives 160.
    const std::vector<Case> cases = {
        {"a save alone", {{0, true}}, 0},
        {"a save after other events", {{0, false}, {40, false}, {70, true}}, 70},
        {"events after a save do not hold it", {{0, true}, {0, false}}, 0},
        {"other events only keep the quiet", {{0, false}, {60, false}}, 160},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        TChangeGate::Clock::time_point now{};
        TChangeGate gate({.Quiet = 100ms, .Longest = 1s, .Now = [&] { return now; }});
        const auto start = TChangeGate::Clock::time_point{} + 1h;
        for (const auto& [ms, saved] : c.events) {
            now = start + milliseconds(ms);
            // Due is not asked between events here, so an event that comes after the save is still
            // noted and must leave the time as it is.
            gate.Note(saved);
        }
        EXPECT_EQ(duration_cast<milliseconds>(gate.FireTime() - start).count(), c.fireMs);
        // The next burst after the pass began starts without the save.
        gate.Reset();
        now += 5s;
        gate.Note();
        EXPECT_EQ(gate.FireTime(), now + 100ms);
    }
}

} // namespace
