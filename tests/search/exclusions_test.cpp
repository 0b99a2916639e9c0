// The exclusion rule on its own: what each kind of pattern leaves out, the
// dot-name rule and its defaults, and patterns that name nothing.

#include "search/Exclusions.h"

#include <gtest/gtest.h>

#include <optional>
#include <string>
#include <vector>

using FindFile::TExclusions;

namespace {

struct Case {
    const char* relative;
    bool folder;
    bool excluded;
};

void expectCases(const TExclusions& rule, const std::vector<Case>& cases, const char* what) {
    for (const auto& c : cases)
        EXPECT_EQ(rule.Excludes(c.relative, c.folder), c.excluded)
            << what << ": " << c.relative << (c.folder ? "/" : "");
}

TEST(Exclusions, eachKindOfPattern) {
    std::vector<std::string> warnings;
    const TExclusions rule = TExclusions::Make(
        false, " *.tmp ; *~;cache/;img/*.psd;/build;DOCS/Draft/;node_modules", &warnings);
    EXPECT_TRUE(warnings.empty());
    expectCases(rule,
                {
                    // a name at any depth, files and folders, letter case aside,
                    // "*" across the dots of a name
                    {"x.tmp", false, true},
                    {"a/b/x.b.TMP", false, true},
                    {"x.tmp.bak", false, false},
                    {"index.html~", false, true},
                    {"deep/node_modules", true, true},
                    {"deep/node_modules", false, true},
                    // folders only
                    {"cache", true, true},
                    {"www/cache", true, true},
                    {"www/cache", false, false},
                    // a path below the root, part by part, ending where it ends
                    {"img/a.psd", false, true},
                    {"IMG/a.PSD", false, true},
                    {"www/img/a.psd", false, false},
                    {"img/sub/a.psd", false, false},
                    {"img/a.png", false, false},
                    {"build", true, true},
                    {"build", false, true},
                    {"src/build", true, false},
                    {"docs/draft", true, true},
                    {"docs/draft", false, false},
                    {"docs", true, false},
                    // the dot rule: a name beginning with "." at any depth
                    {".htaccess", false, true},
                    {"www/.git", true, true},
                    {"www/a.txt", false, false},
                },
                "patterns");
    EXPECT_TRUE(rule.ExcludesFolderOrAbove("www/cache/sub"));
    EXPECT_TRUE(rule.ExcludesFolderOrAbove("a/.hidden/b"));
    EXPECT_TRUE(rule.ExcludesFolderOrAbove("cache"));
    EXPECT_FALSE(rule.ExcludesFolderOrAbove("www/img/sub"));
}

TEST(Exclusions, dotNamesAndTheVersionControlDefault) {
    // No key: dot names only, or with DotFiles the version-control folders.
    expectCases(TExclusions(), {{".profile", false, true}, {"a.txt", false, false}}, "default");
    expectCases(TExclusions::Make(true, std::nullopt),
                {{".htaccess", false, false},
                 {"www/.well-known", true, false},
                 {".git", true, true},
                 {"sub/.svn", true, true},
                 {".hg", true, true},
                 {".git", false, false}, // a submodule's .git file is a file
                 {"x.tmp", false, false}},
                "DotFiles, no Exclude key");
    // An Exclude= key, even empty, replaces that default.
    expectCases(TExclusions::Make(true, std::string()), {{".git", true, false}}, "empty key");
    expectCases(TExclusions::Make(true, std::string("*.tmp")),
                {{".git", true, false}, {"a.tmp", false, true}}, "own key");
    EXPECT_TRUE(TExclusions::Make(false, std::nullopt) == TExclusions());
    EXPECT_FALSE(TExclusions::Make(true, std::nullopt) == TExclusions::Make(true, std::string()));
}

TEST(Exclusions, patternThatNamesNothingIsSaidAndDropped) {
    std::vector<std::string> warnings;
    const TExclusions rule =
        TExclusions::Make(true, std::string("a/../b;*.tmp;/;x//y;./z;;  ;sub/"), &warnings);
    ASSERT_EQ(warnings.size(), 4u) << ::testing::PrintToString(warnings);
    EXPECT_EQ(warnings[0], "Exclude pattern a/../b names nothing below the local folder (an "
                           "empty, \".\" or \"..\" part); it is left out");
    expectCases(rule, {{"a.tmp", false, true}, {"sub", true, true}, {"b", false, false}},
                "the usable ones");

    std::vector<std::string> said;
    EXPECT_EQ(FindFile::UsableExcludePatterns("*.tmp; cache/", said), "*.tmp; cache/");
    EXPECT_TRUE(said.empty());
    EXPECT_EQ(FindFile::UsableExcludePatterns("*.tmp;a/../b; cache/ ;/", said), "*.tmp;cache/");
    EXPECT_EQ(said.size(), 2u);
}

} // namespace
