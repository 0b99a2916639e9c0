// What a pass queues, where it sends it, and what it remembers, driven with
// search records built by hand (no file system, no network).

#include "engine/SyncPass.h"

#include "platform/DateTime.h"

#include <gtest/gtest.h>

#include <climits>
#include <cstdlib>
#include <ctime>
#include <string>
#include <unistd.h>
#include <vector>

using platform::TFileTime;
using SyncPass::TSyncPass;

namespace {

constexpr TFileTime kSecond = 1'000'000'000;

// A UTC moment from its calendar parts.
TFileTime utc(int y, int mo, int d, int h, int mi, int s, int ms = 0) {
    std::tm tm{};
    tm.tm_year = y - 1900;
    tm.tm_mon = mo - 1;
    tm.tm_mday = d;
    tm.tm_hour = h;
    tm.tm_min = mi;
    tm.tm_sec = s;
    return static_cast<TFileTime>(timegm(&tm)) * kSecond + TFileTime{ms} * 1'000'000;
}

platform::TSearchRec rec(const std::string& name, TFileTime lastWrite, std::int64_t size = 10) {
    platform::TSearchRec r;
    r.Name = name;
    r.Size = size;
    r.Attr = platform::faArchive;
    r.FindData.ftLastWriteTime = lastWrite;
    r.Time = platform::DateTimeToFileDate(platform::FileTimeToDateTime(lastWrite));
    return r;
}

// The rule as first written: the packed local time against a local pass
// start, and a path seen before is never new again.
bool oldRuleChanged(const platform::TSearchRec& r, TFileTime previousPassStart, bool known,
                    bool firstSearch) {
    const double packed = platform::FileDateToDateTime(r.Time);
    const double boundary = platform::FileTimeToDateTime(previousPassStart);
    return packed > boundary || (!known && !firstSearch);
}

// A moment of 2026, n seconds after a fixed origin: packed times clamp before 1980.
TFileTime T(std::int64_t n) {
    return utc(2026, 6, 1, 0, 0, 0) + n * kSecond;
}

bool queued(const TSyncPass& p, const std::string& local) {
    for (const auto& e : p.SendList)
        if (e.LocalFileName == local)
            return true;
    return false;
}

// Sets TZ for one test and puts the old zone back.
class ScopedTimeZone {
public:
    explicit ScopedTimeZone(const char* tz) {
        if (const char* old = std::getenv("TZ"))
            old_ = old, hadOld_ = true;
        setenv("TZ", tz, 1);
        tzset();
    }
    ~ScopedTimeZone() {
        if (hadOld_)
            setenv("TZ", old_.c_str(), 1);
        else
            unsetenv("TZ");
        tzset();
    }

private:
    std::string old_;
    bool hadOld_ = false;
};

} // namespace

TEST(PassDecisions, firstPassSendsTodaysFilesAndLaterPassesSendChangedAndNewOnes) {
    const TFileTime midnight = platform::DateTimeToFileTime(platform::Date());
    TSyncPass p;
    p.ResetFirstPass();
    EXPECT_EQ(p.PassStart, midnight);
    EXPECT_TRUE(p.FirstSearch);

    const TFileTime pass1 = midnight + 3600 * kSecond;
    p.BeginPass("/site", "/www/", pass1);
    EXPECT_EQ(p.PreviousPassStart, midnight);
    auto lines = p.EntryFound("/site", rec("today.txt", midnight + 60 * kSecond));
    EXPECT_EQ(lines, std::vector<std::string>{"changed : today.txt"});
    EXPECT_TRUE(p.EntryFound("/site", rec("old.txt", midnight - 60 * kSecond)).empty());
    EXPECT_TRUE(p.EntryFound("/site", rec("Case.txt", midnight - 60 * kSecond)).empty());
    EXPECT_EQ(p.FileCount, 3);
    ASSERT_EQ(p.SendList.size(), 1u);
    EXPECT_EQ(p.SendList[0].LocalFileName, "/site/today.txt");
    EXPECT_EQ(p.SendList[0].HostFileName, "/www/today.txt");
    p.PassCompleted();
    EXPECT_FALSE(p.FirstSearch);
    EXPECT_EQ(p.FileCount, 0);
    EXPECT_EQ(p.KnownFiles.size(), 3u);

    const TFileTime pass2 = pass1 + 100 * kSecond;
    p.BeginPass("/site", "/www/", pass2);
    EXPECT_EQ(p.PreviousPassStart, pass1);
    EXPECT_TRUE(p.SendList.empty());
    EXPECT_TRUE(p.EntryFound("/site", rec("today.txt", midnight + 60 * kSecond)).empty());
    EXPECT_TRUE(p.EntryFound("/site", rec("old.txt", midnight - 60 * kSecond)).empty());
    // Rewritten after the previous pass began.
    EXPECT_EQ(p.EntryFound("/site", rec("Case.txt", pass1 + kSecond)),
              std::vector<std::string>{"changed : Case.txt"});
    // Copied in with an old stamp: new to the program, so sent.
    EXPECT_EQ(p.EntryFound("/site", rec("copied.txt", midnight - 86400 * kSecond)),
              std::vector<std::string>{"changed : copied.txt"});
    // Differs from a known file only in letter case: another file.
    EXPECT_EQ(p.EntryFound("/site", rec("case.txt", midnight - 60 * kSecond)),
              std::vector<std::string>{"changed : case.txt"});
    EXPECT_EQ(p.SendList.size(), 3u);
    p.PassCompleted();
    EXPECT_EQ(p.KnownFiles.size(), 5u);
    EXPECT_EQ(p.KnownFiles.count("/site/Case.txt"), 1u);
    EXPECT_EQ(p.KnownFiles.count("/site/case.txt"), 1u);
}

TEST(PassDecisions, remotePathIsTheRemoteFolderPlusThePathBelowTheLocalFolder) {
    struct Case {
        const char* localField;
        const char* remoteField;
        const char* folder; // as the search reports it
        const char* name;
        const char* local;
        const char* remote;
        const char* line;
    };
    const Case cases[] = {
        {"/site", "/www/", "/site", "a.png", "/site/a.png", "/www/a.png", "changed : a.png"},
        {"/site/", "/www/", "/site", "a.png", "/site/a.png", "/www/a.png", "changed : a.png"},
        {"/site", "/www/", "/site/img", "a.png", "/site/img/a.png", "/www/img/a.png",
         "changed : img/a.png"},
        {"/site/", "/", "/site/img/deep", "a b.png", "/site/img/deep/a b.png", "/img/deep/a b.png",
         "changed : img/deep/a b.png"},
        {"/site/./x/..", "/www/", "/site/img", "a", "/site/img/a", "/www/img/a", "changed : img/a"},
        {"/", "/www/", "/", "a", "/a", "/www/a", "changed : a"},
        {"/", "/www/", "/srv/site", "a", "/srv/site/a", "/www/srv/site/a", "changed : srv/site/a"},
        // A remote field without its trailing "/" still yields a proper path.
        {"/site", "/www", "/site/img", "a", "/site/img/a", "/www/img/a", "changed : img/a"},
        // A local name may hold "*" and "\" on this system; they travel as they are.
        {"/site", "/www/", "/site", "a*b\\c", "/site/a*b\\c", "/www/a*b\\c", "changed : a*b\\c"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(std::string(c.localField) + " | " + c.folder + " | " + c.name);
        TSyncPass p;
        p.FirstSearch = false;
        p.BeginPass(c.localField, c.remoteField, 1000 * kSecond);
        const auto lines = p.EntryFound(c.folder, rec(c.name, 1 * kSecond));
        ASSERT_EQ(p.SendList.size(), 1u);
        EXPECT_EQ(p.SendList[0].LocalFileName, c.local);
        EXPECT_EQ(p.SendList[0].HostFileName, c.remote);
        EXPECT_EQ(lines, std::vector<std::string>{c.line});
    }
}

TEST(PassDecisions, relativeLocalFolderIsTakenAgainstTheCurrentFolder) {
    char* cwd = getcwd(nullptr, 0);
    ASSERT_NE(cwd, nullptr);
    const std::string here = cwd;
    std::free(cwd);

    TSyncPass p;
    p.FirstSearch = false;
    p.BeginPass("site", "/www/", 1000 * kSecond);
    EXPECT_EQ(p.RelativeFolder(here + "/site"), "");
    EXPECT_EQ(p.RelativeFolder(here + "/site/img"), "img/");
    // The search may hand back the folder as it was typed.
    p.EntryFound("site/img", rec("a.png", kSecond));
    ASSERT_EQ(p.SendList.size(), 1u);
    EXPECT_EQ(p.SendList[0].HostFileName, "/www/img/a.png");
}

// Neither may reach an FTP command line: a path above the remote folder, a
// name that would end the command early.
TEST(PassDecisions, entryThatCannotBeSentSafelyIsReportedAndNotQueued) {
    const std::pair<const char*, const char*> cases[] = {
        {"/other", "a"}, {"/site", "a\r\nDELE b"}, {"/site/x", "a\nb"}};
    for (const auto& [folder, name] : cases) {
        SCOPED_TRACE(folder);
        TSyncPass p;
        p.FirstSearch = false;
        p.BeginPass("/site", "/www/", 1000 * kSecond);
        const auto lines = p.EntryFound(folder, rec(name, kSecond));
        EXPECT_TRUE(p.SendList.empty());
        EXPECT_EQ(lines.size(), 1u);
        EXPECT_EQ(p.KnownFiles.size(), 1u);
    }
}

// The first pass of the day decides by time alone, which isolates the
// comparison: a full-precision UTC moment against the boundary.
TEST(PassDecisions, timeIsComparedAtFullPrecisionInUtc) {
    ScopedTimeZone paris("Europe/Paris");
    struct Case {
        const char* what;
        TFileTime boundary;
        TFileTime written;
        bool changed;
    };
    const Case cases[] = {
        // 10:14:58.500 and 10:14:59.100 pack to the same 2-second slot.
        {"same packed slot, later", utc(2026, 6, 1, 8, 14, 58, 500),
         utc(2026, 6, 1, 8, 14, 59, 100), true},
        {"same packed slot, earlier", utc(2026, 6, 1, 8, 14, 58, 500),
         utc(2026, 6, 1, 8, 14, 58, 400), false},
        {"equal is not later", utc(2026, 6, 1, 8, 14, 58, 500), utc(2026, 6, 1, 8, 14, 58, 500),
         false},
        // Boundary 02:50 CEST; the clocks go back at 03:00; written at 02:10 CET.
        {"repeated hour after fall-back", utc(2026, 10, 25, 0, 50, 0), utc(2026, 10, 25, 1, 10, 0),
         true},
        {"first 02:10, before the boundary", utc(2026, 10, 25, 0, 50, 0),
         utc(2026, 10, 25, 0, 10, 0), false},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        TSyncPass p;
        p.ResetFirstPass();
        p.PassStart = c.boundary;
        p.BeginPass("/site", "/www/", c.boundary + 3600 * kSecond);
        const auto r = rec("f", c.written);
        p.EntryFound("/site", r);
        EXPECT_EQ(queued(p, "/site/f"), c.changed);
        if (c.changed) { // the old rule misses every one of these
            EXPECT_FALSE(oldRuleChanged(r, c.boundary, false, true));
        }
    }
}

// The user saves just after a pass began: its packed time is not later than
// that start, and the next pass must still send it.
TEST(PassDecisions, fileSavedInTheSamePackedSlotAsThePassStartIsSentNextPass) {
    TSyncPass p;
    p.FirstSearch = false;
    const TFileTime start1 = utc(2026, 6, 1, 8, 14, 58, 500);
    p.BeginPass("/site", "/www/", start1);
    p.EntryFound("/site/img", rec("logo.png", utc(2026, 5, 1, 0, 0, 0), 100)); // new, sent
    p.PassCompleted();

    p.BeginPass("/site", "/www/", start1 + 5 * kSecond);
    const auto saved = rec("logo.png", utc(2026, 6, 1, 8, 14, 59, 100), 100);
    EXPECT_FALSE(oldRuleChanged(saved, start1, true, false));
    EXPECT_EQ(p.EntryFound("/site/img", saved), std::vector<std::string>{"changed : img/logo.png"});
}

TEST(PassDecisions, fileWrittenInTheRepeatedHourIsSentNextPass) {
    ScopedTimeZone paris("Europe/Paris");
    TSyncPass p;
    p.FirstSearch = false;
    const TFileTime start1 = utc(2026, 10, 25, 0, 50, 0); // 02:50 CEST
    p.BeginPass("/site", "/www/", start1);
    p.EntryFound("/site", rec("a.html", utc(2026, 10, 1, 0, 0, 0)));
    p.PassCompleted();

    p.BeginPass("/site", "/www/", utc(2026, 10, 25, 1, 20, 0));    // 02:20 CET
    const auto saved = rec("a.html", utc(2026, 10, 25, 1, 10, 0)); // 02:10 CET
    EXPECT_FALSE(oldRuleChanged(saved, start1, true, false));
    p.EntryFound("/site", saved);
    EXPECT_TRUE(queued(p, "/site/a.html"));
}

TEST(PassDecisions, abortedPassCommitsNothingAndTheNextPassStartsFromTheSameBoundary) {
    TSyncPass p;
    p.FirstSearch = false;
    const TFileTime t1 = T(1000), t2 = T(2000), t3 = T(3000);
    p.BeginPass("/site", "/www/", t1);
    p.EntryFound("/site", rec("a", T(10)));
    p.EntryFound("/site", rec("c", T(10)));
    p.PassCompleted();
    const auto knownBefore = p.KnownFiles;

    // Aborted pass 2 sees: c written between t1 and t2, a replaced, b new.
    p.BeginPass("/site", "/www/", t2);
    const auto c = rec("c", t1 + 500 * kSecond);
    p.EntryFound("/site", c);
    p.EntryFound("/site", rec("a", T(5), 99));
    p.EntryFound("/site", rec("b", T(5)));
    p.EntryFound("/site", rec("b", T(6))); // reported twice (a link loop)
    const int countSeen = p.FileCount;
    p.PassAborted();
    EXPECT_EQ(p.FileCount, countSeen);
    EXPECT_FALSE(p.FirstSearch);
    EXPECT_EQ(p.KnownFiles.size(), knownBefore.size());
    for (const auto& [path, k] : knownBefore) {
        SCOPED_TRACE(path);
        ASSERT_EQ(p.KnownFiles.count(path), 1u);
        EXPECT_EQ(p.KnownFiles.at(path).LastWrite, k.LastWrite);
        EXPECT_EQ(p.KnownFiles.at(path).Size, k.Size);
    }

    p.BeginPass("/site", "/www/", t3);
    EXPECT_EQ(p.PreviousPassStart, t1);
    // Had the aborted pass committed, c would be known and older than t2.
    EXPECT_FALSE(oldRuleChanged(c, t2, true, false));
    p.EntryFound("/site", c);
    p.EntryFound("/site", rec("a", T(5), 99));
    p.EntryFound("/site", rec("b", T(6)));
    EXPECT_EQ(p.SendList.size(), 3u);
}

// A full pass forgets the known files it no longer finds, so the record does
// not grow without bound; what is still owed, and what lies in a folder the
// search could not read, is kept. An early pass forgets nothing.
TEST(PassDecisions, fullPassForgetsKnownFilesNoLongerFound_keepsOwedAndUnreadFolders) {
    TSyncPass p;
    p.FirstSearch = false;
    p.BeginPass("/site", "/www/", T(1000));
    for (const char* name : {"a", "b", "c"})
        p.EntryFound("/site", rec(name, T(10)));
    for (const char* name : {"x", "y"})
        p.EntryFound("/site/locked", rec(name, T(10)));
    p.SearchCompleted();
    p.PassCompleted();
    ASSERT_EQ(p.KnownFiles.size(), 5u);
    p.StateChanged = false;

    // An early pass sees one folder only: the others are not gone.
    p.BeginPass("/site", "/www/", T(2000));
    p.EntryFound("/site", rec("a", T(10)));
    p.PassCompleted();
    EXPECT_EQ(p.KnownFiles.size(), 5u);

    // b and c deleted, b owed; a written again; locked/ could not be listed,
    // and its x is owed.
    p.PendingFiles.insert("/site/b");
    p.PendingFiles.insert("/site/locked/x");
    p.BeginPass("/site", "/www/", T(3000));
    p.EntryFound("/site", rec("a", T(2500)));
    p.FolderNotSearched("/site/locked");
    p.SearchCompleted();
    p.PassCompleted();
    EXPECT_EQ(p.KnownFiles.count("/site/a"), 1u);
    EXPECT_EQ(p.KnownFiles.count("/site/c"), 0u) << "deleted: forgotten";
    EXPECT_EQ(p.KnownFiles.count("/site/b"), 0u) << "deleted: owed no more, forgotten";
    EXPECT_EQ(p.PendingFiles.count("/site/b"), 0u);
    EXPECT_EQ(p.KnownFiles.count("/site/locked/x"), 1u);
    EXPECT_EQ(p.KnownFiles.count("/site/locked/y"), 1u);
    EXPECT_EQ(p.PendingFiles.count("/site/locked/x"), 1u) << "still owed";
    EXPECT_TRUE(p.StateChanged);

    // Once locked/ is read again and its files are gone, they go too.
    p.BeginPass("/site", "/www/", T(4000));
    p.EntryFound("/site", rec("a", T(2500)));
    p.SearchCompleted();
    EXPECT_EQ(p.KnownFiles.count("/site/locked/x"), 0u);
    EXPECT_EQ(p.KnownFiles.count("/site/a"), 1u);
}

TEST(PassDecisions, abortedFirstPassLeavesTheNextPassAFirstPassFromMidnight) {
    TSyncPass p;
    p.ResetFirstPass();
    const TFileTime midnight = p.PassStart;
    p.BeginPass("/site", "/www/", midnight + 3600 * kSecond);
    p.EntryFound("/site", rec("old", midnight - kSecond));
    p.PassAborted();
    EXPECT_TRUE(p.FirstSearch);
    EXPECT_TRUE(p.KnownFiles.empty());

    p.BeginPass("/site", "/www/", midnight + 7200 * kSecond);
    EXPECT_EQ(p.PreviousPassStart, midnight);
    p.EntryFound("/site", rec("old", midnight - kSecond));
    p.EntryFound("/site", rec("new", midnight + kSecond));
    ASSERT_EQ(p.SendList.size(), 1u);
    EXPECT_EQ(p.SendList[0].LocalFileName, "/site/new");
}

TEST(PassDecisions, knownFileReplacedByAnOlderCopyOrAnotherSizeIsSent) {
    struct Case {
        const char* what;
        TFileTime written;
        std::int64_t size;
        bool changed;
    };
    const TFileTime seen = T(500);
    const Case cases[] = {
        {"unchanged", seen, 10, false},
        {"older copy, same size", T(100), 10, true},
        {"restored with the same time, other size", seen, 11, true},
        {"one nanosecond apart", seen + 1, 10, true},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        TSyncPass p;
        p.FirstSearch = false;
        p.BeginPass("/site", "/www/", T(1000));
        p.EntryFound("/site", rec("f", seen, 10));
        p.PassCompleted();
        p.BeginPass("/site", "/www/", T(2000));
        const auto r = rec("f", c.written, c.size);
        p.EntryFound("/site", r);
        EXPECT_EQ(queued(p, "/site/f"), c.changed);
        if (c.changed) {
            EXPECT_FALSE(oldRuleChanged(r, T(1000), true, false));
        }
        EXPECT_EQ(p.KnownFiles.at("/site/f").LastWrite, c.written);
        EXPECT_EQ(p.KnownFiles.at("/site/f").Size, c.size);
    }
}

TEST(PassDecisions, pendingFileIsQueuedAgainWithItsOwnLine) {
    TSyncPass p;
    p.FirstSearch = false;
    p.BeginPass("/site", "/www/", 1000 * kSecond);
    p.EntryFound("/site/sub", rec("f", 10 * kSecond));
    p.PassCompleted();
    p.PendingFiles.insert("/site/sub/f");

    p.BeginPass("/site", "/www/", 2000 * kSecond);
    EXPECT_EQ(p.EntryFound("/site/sub", rec("f", 10 * kSecond)),
              std::vector<std::string>{"pending : sub/f"});
    // Pending and written again: the "changed" line says it all.
    EXPECT_EQ(p.EntryFound("/site/sub", rec("f", 1500 * kSecond)),
              std::vector<std::string>{"changed : sub/f"});
    EXPECT_EQ(p.SendList.size(), 2u);
}

TEST(PassDecisions, pauseIsTwoMillisecondsPerEntryAndAtLeastOneSecond) {
    const std::pair<std::int32_t, int> cases[] = {{0, 1000},    {300, 1000},
                                                  {500, 1000},  {501, 1002},
                                                  {1200, 2400}, {2'000'000'000, 2'147'483'647}};
    for (const auto& [count, pause] : cases) {
        TSyncPass p;
        p.FileCount = count;
        EXPECT_EQ(p.PauseMs(), pause) << count;
    }
}

// A pass that compares: the server's copy decides. Missing, another size, or
// older there than the local file by more than the slack is sent; with
// CompareTimes (times kept on the server) any other time is too.
TEST(PassDecisions, aComparingPassSendsWhatIsMissingResizedOrOlderThere) {
    struct Case {
        const char* what;
        bool present;
        std::int64_t size;
        std::int64_t offset; // seconds of the server's time after the local one; no time: INT64_MIN
        bool compareTimes;
        std::int64_t slack;
        bool sent;
    };
    constexpr std::int64_t none = INT64_MIN;
    const std::vector<Case> cases = {
        {"missing", false, 10, 0, false, 2, true},
        {"another size", true, 11, 3600, false, 2, true},
        {"same, newer there", true, 10, 3600, false, 2, false},
        {"same time", true, 10, 0, false, 2, false},
        {"older within the slack", true, 10, -2, false, 2, false},
        {"older past the slack", true, 10, -3, false, 2, true},
        {"older within a wide slack", true, 10, -50, false, 100, false},
        {"no time there", true, 10, none, false, 2, false},
        {"kept times, newer there", true, 10, 1, true, 2, true},
        {"kept times, the same", true, 10, 0, true, 2, false},
        {"kept times, no time there", true, 10, none, true, 2, false},
    };
    const std::int64_t local = T(0) / kSecond;
    for (const Case& c : cases) {
        TSyncPass p;
        p.BeginPass("/site", "/www/", T(1000));
        p.RemoteTree.emplace();
        if (c.present)
            (*p.RemoteTree)["sub/f.txt"] = {c.size, c.offset == none ? 0 : local + c.offset};
        p.CompareTimes = c.compareTimes;
        p.TimeSlack = c.slack;
        p.EntryFound("/site/sub", rec("f.txt", T(0) + 400'000'000)); // not on a whole second
        EXPECT_EQ(queued(p, "/site/sub/f.txt"), c.sent) << c.what;
    }
}
