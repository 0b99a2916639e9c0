/*
 * Checks the path helpers as pure text functions, comparing each result with an exact expected
 * string. Most tests walk a table of inputs and expected outputs, and the failing input is printed
 * so that a row can be found. Only the expansion of relative paths depends on process state, so
 * that test uses a fixture which moves the process into a fresh folder and back again. The paths
 * in the tables need not exist on disk.
 */
#include "platform/Paths.h"

#include <gtest/gtest.h>

#include <filesystem>
#include <stdexcept>
#include <unistd.h>

using namespace platform;

namespace {

// Runs the test in a fresh folder so relative paths have a known base.
class PathsInTempDir : public ::testing::Test {
protected:
    void SetUp() override {
        old_ = std::filesystem::current_path();
        // mkdtemp overwrites the six X's in place, so the pattern must be a writable string;
        // afterwards it holds the real folder name.
        std::string pattern = (std::filesystem::temp_directory_path() / "paths-XXXXXX").string();
        if (::mkdtemp(pattern.data()) == nullptr)
            throw std::runtime_error("mkdtemp failed");
        // The system reports the current folder with symbolic links resolved, so the expected base
        // must be resolved too, or the comparisons would fail where the temporary folder is a
        // link.
        dir_ = std::filesystem::canonical(pattern).string();
        std::filesystem::create_directory(dir_ + "/sub");
        std::filesystem::current_path(dir_ + "/sub");
    }
    void TearDown() override {
        // Leave the folder before deleting it: the current folder belongs to the whole process,
        // and later tests would otherwise start in one that is gone.
        std::filesystem::current_path(old_);
        std::filesystem::remove_all(dir_);
    }
    std::filesystem::path old_;
    std::string dir_;
};

} // namespace

// A ".." at the root is absorbed: "/a/../../b/" drops "a", ignores the second "..", then adds "b".
// A final slash survives only if the input ends in one, so "/a/b/." gives "/a/b".
TEST(Paths, expandFileName_foldsAbsolutePaths) {
    struct Case {
        const char* in;
        const char* out;
    } cases[] = {
        {"/", "/"},
        {"//", "/"},
        {"/a//b", "/a/b"},
        {"/a/./b/", "/a/b/"},
        {"/a/b/.", "/a/b"},
        {"/a/b/..", "/a"},
        {"/a/b/../", "/a/"},
        {"/a/b/../../..", "/"},
        {"/../a", "/a"},
        {"/a/../../b/", "/b/"},
        {"/C:/site", "/C:/site"},
        {"/a/..b/c.", "/a/..b/c."},
        {"/caf\xe9/\xff", "/caf\xe9/\xff"},
    };
    for (const Case& c : cases)
        EXPECT_EQ(ExpandFileName(c.in), c.out) << c.in;
}

TEST_F(PathsInTempDir, expandFileName_resolvesRelativePathsAgainstTheCurrentFolder) {
    const std::string cwd = dir_ + "/sub";
    EXPECT_EQ(ExpandFileName(""), cwd);
    EXPECT_EQ(ExpandFileName("."), cwd);
    EXPECT_EQ(ExpandFileName("./"), cwd + "/");
    EXPECT_EQ(ExpandFileName("x/y"), cwd + "/x/y");
    EXPECT_EQ(ExpandFileName("x/../y/"), cwd + "/y/");
    EXPECT_EQ(ExpandFileName(".."), dir_);
    EXPECT_EQ(ExpandFileName("../"), dir_ + "/");
    // A drive letter has no meaning here, so "c:x" is an ordinary relative name.
    EXPECT_EQ(ExpandFileName("c:x"), cwd + "/c:x");
}

TEST(Paths, extractFilePathAndName_splitAtTheLastDelimiter) {
    struct Case {
        const char* in;
        const char* path;
        const char* name;
    } cases[] = {
        {"/a/b.txt", "/a/", "b.txt"}, {"/a/", "/a/", ""}, {"/", "/", ""},       {"b", "", "b"},
        {"C:b", "", "C:b"},           {"", "", ""},       {"a//b", "a//", "b"},
    };
    // In every row path and name joined give back the input, doubled slashes included.
    for (const Case& c : cases) {
        EXPECT_EQ(ExtractFilePath(c.in), c.path) << c.in;
        EXPECT_EQ(ExtractFileName(c.in), c.name) << c.in;
    }
}

// Each base folder not shared with the target costs one "../": from "/site/img/a/" to "/other/x"
// nothing is shared, so three steps up come before "other/x".
TEST(Paths, extractRelativePath_startsFromTheBaseFolder) {
    struct Case {
        const char* base;
        const char* dest;
        const char* out;
    } cases[] = {
        {"/site/", "/site/img/", "img/"},
        {"/site/", "/site/", ""},
        {"/", "/a/b/", "a/b/"},
        {"/site/", "/site/img/logo.png", "img/logo.png"},
        {"/site/index.html", "/site/img/logo.png", "img/logo.png"}, // the base's name is dropped
        {"/site/img/", "/site/doc/x", "../doc/x"},
        {"/site/img/a/", "/other/x", "../../../other/x"},
        {"/site/", "/sitex/a", "../sitex/a"}, // whole names, not a prefix of letters
        {"/Site/", "/site/a", "../site/a"},   // letter case counts on this file system
        {"/a//b/", "/a/b/c", "c"},
    };
    for (const Case& c : cases)
        EXPECT_EQ(ExtractRelativePath(c.base, c.dest), c.out) << c.base << " -> " << c.dest;
}

TEST(Paths, trailingDelimiterHelpers_keepTheRoot) {
    EXPECT_EQ(IncludeTrailingPathDelimiter("/a"), "/a/");
    EXPECT_EQ(IncludeTrailingPathDelimiter("/a/"), "/a/");
    // Empty becomes the root here, whereas ExpandFileName turns it into the current folder.
    EXPECT_EQ(IncludeTrailingPathDelimiter(""), "/");
    EXPECT_EQ(ExcludeTrailingPathDelimiter("/a/"), "/a");
    EXPECT_EQ(ExcludeTrailingPathDelimiter("/a//"), "/a/"); // one only
    EXPECT_EQ(ExcludeTrailingPathDelimiter("/"), "/");
    EXPECT_EQ(ExcludeTrailingPathDelimiter("a"), "a");
    EXPECT_EQ(ExcludeTrailingPathDelimiter(""), "");
    EXPECT_TRUE(IsPathDelimiter("/a/", 0));
    EXPECT_FALSE(IsPathDelimiter("/a/", 1));
    EXPECT_TRUE(IsPathDelimiter("/a/", 2));
    // Indexes count from zero, so 3 is just past the end and gives false.
    EXPECT_FALSE(IsPathDelimiter("/a/", 3));
    EXPECT_FALSE(IsPathDelimiter("", 0));
}
