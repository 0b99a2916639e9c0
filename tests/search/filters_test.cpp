// The filter functions on their own: tables of cases, and the content test
// on small files.

#include "TempTree.h"
#include "platform/DateTime.h"
#include "platform/DirSearch.h"
#include "search/Filters.h"

#include <gtest/gtest.h>

#include <filesystem>
#include <string>
#include <unistd.h>

using namespace FindFile;
using platform::EncodeDate;
using platform::EncodeTime;

namespace {

// Checks the search filters one by one, mostly with tables whose rows give the input and the
// expected answer of a single call. The mask, date, attribute and delimiter tables work on values
// alone. The target list table runs with the current folder moved into a temporary tree, because
// empty and relative locations are completed from it, and the content tests write small files into
// such a tree and search them. The table checks are EXPECTs that print the row, so one wrong row
// doesn't hide the others.
struct MaskCase {
    const char* path;
    // What stands up to the last "/" is the folder part, the rest the name part; either may be
    // empty.
    const char* mask;
    bool match;
};

TEST(MatchesMask, Table) {
    // For "x.tmp.bak" and "*.TMP", "*" takes "x" and ".TMP" meets ".tmp", but ".bak" is left over,
    // so there is no match. In the folder part the leading "/" of "/cache/" makes a folder name
    // begin there, which is why "/data/mycache/" fails.
    const MaskCase cases[] = {
        // name part: "*" never crosses a dot, a mask "." must meet a name "."
        {"/a/README", "*", true},
        {"/a/README.TXT", "*", false},
        {"/a/README.TXT", "*.*", true},
        {"/a/README", "*.*", false},
        {"/a/x.tmp", "*.TMP", true},
        {"/a/x.tmp.bak", "*.TMP", false},
        {"/a/ABC.TXT", "AB?.TXT", true},
        {"/a/AB.TXT", "AB?.TXT", true}, // "?" matches nothing before a dot
        {"/a/ABCD.TXT", "AB?.TXT", false},
        {"/a/ABC.TXT", "A?C.*", true},
        {"/a/AC.TXT", "A?C.*", false},
        {"/a/abc.txt", "ABC.TXT", true}, // letter case ignored
        {"/a/abc.txt", "abd.txt", false},
        {"/a/a.b.c", "*.*.*", true},
        {"/a/a.b.c", "*.c", false},
        {"/a/anything", "", true},     // empty name part matches all
        {"/a/x:y.txt", "x:y.*", true}, // ":" is an ordinary character
        // folder part: the path's folder must end with the mask's
        {"/data/cache/x.dat", "/cache/*.*", true},
        {"/cache/y.gif", "/cache/*.*", true},
        {"/data/Cache/x.dat", "/CACHE/*.*", true},
        {"/data/mycache/x.dat", "/cache/*.*", false},
        {"/data/cache/sub/x.dat", "/cache/*.*", false},
        {"/x.dat", "/cache/*.*", false}, // mask folder longer than the path's
        {"/data/cache/x.dat", "data/cache/", true},
        {"/data/cache/x.dat", "/data/", false},
        // no drive rule here: "C:" is part of a name
        {"/C:/cache/y.gif", "C:/cache/*.*", true},
        {"/D:/cache/y.gif", "C:/cache/*.*", false},
    };
    for (const auto& c : cases)
        EXPECT_EQ(MatchesMask(c.path, c.mask), c.match) << c.path << " ~ " << c.mask;
}

TEST(InDateWindow, Table) {
    // A date is a whole number of days and a time a fraction of a day: 12:30 adds 0.5208, and day
    // + 1 is the next midnight.
    const double day = EncodeDate(2024, 3, 15);
    const double t1400 = EncodeTime(14, 0, 0, 0);
    const double t2359 = EncodeTime(23, 59, 0, 0);
    const double full = day + EncodeTime(12, 30, 0, 0);
    struct Case {
        const char* what;
        // A bound of 0 is no bound. A bound without a fraction is a date and covers its whole day,
        // one below 1 is a time that holds on any day, and one with both parts is compared as a
        // moment.
        double value, before, after;
        bool in;
    } cases[] = {
        {"no bounds", full, 0, 0, true},
        {"date-only before keeps its whole day", day + t2359, day, 0, true},
        {"date-only before, next day", day + 1 + EncodeTime(0, 0, 1, 0), day, 0, false},
        {"date-only after, that day's midnight", day, 0, day, true},
        {"date-only after, day before at 23:59", day - 1 + t2359, 0, day, false},
        {"time-only after at its minute", day + t1400, 0, t1400, true},
        {"time-only after, any day", day - 100 + EncodeTime(15, 0, 0, 0), 0, t1400, true},
        {"time-only after, a second early", day + EncodeTime(13, 59, 59, 0), 0, t1400, false},
        {"time-only before, inclusive", day + t1400, t1400, 0, true},
        {"time-only before, later", day + EncodeTime(14, 0, 1, 0), t1400, 0, false},
        {"full before, equal", full, full, 0, true},
        {"full before, a millisecond later", full + EncodeTime(0, 0, 0, 1), full, 0, false},
        {"full after, equal", full, 0, full, true},
        {"full after, earlier", full - EncodeTime(0, 0, 0, 1), 0, full, false},
        {"both, inside", full, full + 1, full - 1, true},
        {"both, after the upper", full + 2, full + 1, full - 1, false},
        {"both, before the lower", full - 2, full + 1, full - 1, false},
        {"time window 09:00..17:00, 08:00", day + EncodeTime(8, 0, 0, 0), EncodeTime(17, 0, 0, 0),
         EncodeTime(9, 0, 0, 0), false},
    };
    for (const auto& c : cases)
        EXPECT_EQ(InDateWindow(c.value, c.before, c.after), c.in) << c.what;
}

TEST(AttributesMatch, Table) {
    using namespace platform;
    // The folder flag is not in this set, so a plain folder fails here while a folder that also
    // has the archive flag gets in through that one.
    const TFileAttributes defaults{ffArchive, ffReadonly, ffHidden, ffSystem};
    const TFileAttributes archive{ffArchive};
    struct Case {
        const char* what;
        int attr;
        TFileAttributes wanted;
        // Without exact, one shared flag is enough, and an entry with no flag passes too. With
        // exact, the flags must equal the set: archive plus read-only fails against archive
        // because of the extra flag.
        bool exact, match;
    } cases[] = {
        {"plain folder, default set", faDirectory, defaults, false, false},
        {"folder with archive flag", faDirectory | faArchive, defaults, false, true},
        {"file with no flag", 0, defaults, false, true},
        {"archive file", faArchive, defaults, false, true},
        {"read-only file", faReadOnly, defaults, false, true},
        {"hidden file", faHidden, defaults, false, true},
        {"volume flag is ignored", faVolumeID, archive, false, true},
        {"folder when folders asked for", faDirectory, TFileAttributes{ffDirectory}, false, true},
        {"exact: archive only", faArchive, archive, true, true},
        {"exact: archive and read-only", faArchive | faReadOnly, archive, true, false},
        {"exact: no flag against archive", 0, archive, true, false},
        {"exact: no flag against empty set", 0, TFileAttributes{}, true, true},
    };
    for (const auto& c : cases)
        EXPECT_EQ(AttributesMatch(c.attr, c.wanted, c.exact), c.match) << c.what;
}

TEST(StripTrailingDelimiter, Table) {
    // "/" stays, because without it the root would become an empty path. "/a/b:/" does lose its
    // slash, as a colon is an ordinary character here.
    const std::pair<const char*, const char*> cases[] = {
        {"/data/", "/data"}, {"/data", "/data"},  {"/", "/"}, {"", ""},
        {"a/", "a"},         {"/a/b:/", "/a/b:"},
    };
    for (const auto& [in, out] : cases)
        EXPECT_EQ(StripTrailingDelimiter(in), out) << in;
}

class BuildTargetListTest : public ::testing::Test {
protected:
    void SetUp() override {
        // The current folder belongs to the whole process, so it is noted before the change and
        // put back for later tests.
        saved_ = std::filesystem::current_path();
        std::filesystem::current_path(tree_.root());
    }
    // Runs before tree_ is destroyed, so the process has left the folder by the time it is
    // removed.
    void TearDown() override { std::filesystem::current_path(saved_); }
    searchtest::TempTree tree_;
    std::filesystem::path saved_;
};

TEST_F(BuildTargetListTest, Table) {
    // Read back from the system instead of taken from tree_, since the temporary path may lead
    // through a link and be spelled differently.
    const std::string cwd = std::filesystem::current_path().string();
    using V = std::vector<std::string>;
    // In "/a;;/b" the empty middle part means the current folder, while empty parts at the end, as
    // in "/a;;", are dropped. "/a;/a/" gives one target, since both name the same folder once the
    // slash is gone. A mask without a dot gets ".*", and an empty one becomes "*.*".
    struct Case {
        const char* location;
        const char* mask;
        V targets;
    } cases[] = {
        {"/a;/b", "*.txt", V{"/a/*.txt", "/b/*.txt"}},
        {"/a/", "x.txt", V{"/a/x.txt"}},
        {"/a", "", V{"/a/*.*"}},
        {"/a", "abc", V{"/a/abc.*"}},
        {"/a;/a/", "*.*", V{"/a/*.*"}},
        {"/a;/A", "*.*", V{"/a/*.*", "/A/*.*"}}, // distinct folders on Linux
        {"/a;", "*.*", V{"/a/*.*"}},
        {"/a;;", "*.*", V{"/a/*.*"}},
        {"", "*.*", V{cwd + "/*.*"}},
        {"sub", "*.*", V{cwd + "/sub/*.*"}},
        {"/a;;/b", "*.*", V{"/a/*.*", cwd + "/*.*", "/b/*.*"}},
        {"/a/../b", "*.*", V{"/b/*.*"}},
        {"/", "*.*", V{"/*.*"}},
        {"/x:y", "*.*", V{"/x:y/*.*"}},
    };
    for (const auto& c : cases)
        EXPECT_EQ(BuildTargetList(c.location, c.mask), c.targets)
            << "location '" << c.location << "' mask '" << c.mask << "'";
}

// --- content test ---------------------------------------------------------

class ContentTest : public ::testing::Test {
protected:
    // A file of n filler bytes with text written at offset.
    std::string fileWith(const std::string& text, std::size_t offset, std::size_t n = 5000) {
        std::string content(n, '.');
        // Replaces as many filler bytes as text has, so the file keeps its length n as long as
        // offset plus text fits into it.
        content.replace(offset, text.size(), text);
        // The counter gives each file a new name, so one test can make several.
        return tree_.file("f" + std::to_string(count_++), content);
    }
    searchtest::TempTree tree_;
    int count_ = 0;
};

TEST_F(ContentTest, FindsTextWhereverItStands) {
    const std::string text = "NEEDLE";
    // 4094 crosses the first block boundary, 4091 ends exactly on it.
    for (std::size_t offset : {0u, 100u, 4090u, 4091u, 4094u, 4095u, 4096u, 4994u}) {
        // A new matcher for each offset. At 4994 the six letters fill bytes 4994 to 4999, the very
        // end of the file.
        TContentMatcher m(text, false);
        EXPECT_TRUE(m.FileContains(fileWith(text, offset))) << "offset " << offset;
    }
    // One matcher reads three files in turn, so a half-finished match from one must not carry over
    // into the next.
    TContentMatcher m(text, false);
    EXPECT_FALSE(m.FileContains(fileWith("NEEDL", 4094)));
    EXPECT_FALSE(m.FileContains(tree_.file("empty", "")));
    // Across the second boundary of a three-block file, with the same matcher.
    EXPECT_TRUE(m.FileContains(fileWith(text, 8190, 10000)));
}

TEST_F(ContentTest, LetterCaseRules) {
    // Placed across the first block boundary, so that letter case is also checked where the text
    // is split.
    const std::string file = fileWith("NeEdLe", 4093);
    EXPECT_TRUE(TContentMatcher("needle", true).FileContains(file));
    EXPECT_TRUE(TContentMatcher("NEEDLE", true).FileContains(file));
    EXPECT_FALSE(TContentMatcher("needle", false).FileContains(file));
    EXPECT_TRUE(TContentMatcher("NeEdLe", false).FileContains(file));
    // Only ASCII letters fold; other bytes compare as they are.
    const std::string bytes = tree_.file("bytes", std::string("a\xC3\xA9z"));
    EXPECT_TRUE(TContentMatcher(std::string("A\xC3\xA9Z"), true).FileContains(bytes));
    // C3 89 is the capital of C3 A9 in UTF-8, yet it doesn't match, while the A and Z around it
    // would.
    EXPECT_FALSE(TContentMatcher(std::string("A\xC3\x89Z"), true).FileContains(bytes));
}

TEST_F(ContentTest, TextLongerThanABlockAndBinaryContent) {
    // Only the first and last bytes differ from the long run of "q", so a match that loses count
    // in between would miss the end. The text is longer than a block and lies in bytes 3000 to
    // 8999.
    std::string big(6000, 'q');
    big[0] = 'S';
    big.back() = 'E';
    EXPECT_TRUE(TContentMatcher(big, false).FileContains(fileWith(big, 3000, 12000)));
    // The length is given because a C string would end at the zero byte and leave just "a".
    std::string zeros("a\0b", 3);
    EXPECT_TRUE(TContentMatcher(zeros, false).FileContains(fileWith(zeros, 4095)));
}

TEST_F(ContentTest, FileThatCannotBeOpenedRaises) {
    TContentMatcher m("x", true);
    // An exception keeps "could not be read" apart from "does not contain the text", which is
    // false.
    EXPECT_THROW(m.FileContains(tree_.path("missing")), EFindFileError);
}

} // namespace
