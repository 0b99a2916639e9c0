// The unthreaded search over small temporary trees: order, what is reported
// and entered, the run state, aborting and failures, and the filter chain on
// real files.

#include "TempTree.h"
#include "platform/DateTime.h"
#include "search/FindFile.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <dirent.h>
#include <fcntl.h>
#include <filesystem>
#include <optional>
#include <string>
#include <sys/stat.h>
#include <thread>
#include <unistd.h>
#include <vector>

using namespace FindFile;
using searchtest::TempTree;

namespace {

// Runs a search and records what it reported, paths relative to the tree.
struct Recorder {
    // The handlers capture this recorder, so it must outlive each Execute() that uses them. The
    // root is copied from the tree, and a test may replace a single handler afterwards and leave
    // the others recording.
    explicit Recorder(TFindFile& ff, const TempTree& tree) : root(tree.root()) {
        // OnFound passes the folder without a trailing "/", which rel() puts back. With root "/t",
        // folder "/t/s1" and entry "b.txt" are recorded as "s1/b.txt".
        ff.OnFound = [this](TFindFile*, const std::string& folder, platform::TSearchRec& rec) {
            found.push_back(rel(folder) + rec.Name);
        };
        // The flag is left untouched, so each announced folder is entered unless a test installs
        // its own handler.
        ff.OnNewFolder = [this](TFindFile*, const std::string& folder, bool&) {
            folders.push_back(folder);
        };
        // The state is sampled inside the callback, because what Busy() and Aborted() say at that
        // moment is part of what the tests check.
        ff.OnComplete = [this](TFindFile* s) {
            ++completions;
            busyAtComplete = s->Busy();
            abortedAtComplete = s->Aborted();
        };
    }
    // The root itself gives "", so its entries are recorded by bare name. Below it the leading "/"
    // is dropped and one is appended: "/s1/deep" becomes "s1/deep/".
    std::string rel(const std::string& folder) const {
        EXPECT_EQ(folder.compare(0, root.size(), root), 0) << folder;
        std::string r = folder.substr(root.size());
        if (!r.empty())
            r = r.substr(1) + "/";
        return r;
    }
    std::string root;
    std::vector<std::string> found, folders;
    int completions = 0;
    // Both start at the opposite of what the tests expect after a run: a completion that never
    // fires leaves busy true and aborted false, and the check fails.
    bool busyAtComplete = true, abortedAtComplete = false;
};

// Takes a copy, so the recorded order survives. It is for tests where the directory's own order,
// which differs between file systems, must not matter.
std::vector<std::string> sorted(std::vector<std::string> v) {
    std::sort(v.begin(), v.end());
    return v;
}

// The platform's enumeration order: a folder's files, then its folders,
// depth first, each in the order the directory yields them.
void expectedWalk(const std::string& dir, const std::string& rel, std::vector<std::string>& files,
                  std::vector<std::string>& folders) {
    // The folder is recorded before its contents, and its files go straight into the list while
    // subfolders wait in subdirs. That delay puts a folder's own files ahead of everything below
    // it.
    folders.push_back(dir);
    std::vector<std::string> subdirs;
    DIR* d = ::opendir(dir.c_str());
    // A fatal assertion leaves only this call of the function, so a caller further up would carry
    // on with a shorter list.
    ASSERT_NE(d, nullptr);
    while (dirent* e = ::readdir(d)) {
        const std::string name = e->d_name;
        // This drops "." and "..", without which the recursion would not end, and also the dot
        // names that the search leaves out by default.
        if (name[0] == '.')
            continue;
        if (std::filesystem::is_directory(dir + "/" + name))
            subdirs.push_back(name);
        else
            files.push_back(rel + name);
    }
    ::closedir(d);
    // Recursion starts after the handle is closed, so only one directory is open at a time however
    // deep the tree is.
    for (const auto& s : subdirs)
        expectedWalk(dir + "/" + s, rel + s + "/", files, folders);
}

// In the date and size bounds 0 stands for no limit, so a new component filters by neither. The
// default mask "*.*" also takes names without a dot, as the size test shows with "s99".
TEST(FindFileProperties, DefaultsOfANewComponent) {
    TFindFile ff;
    EXPECT_EQ(ff.Filename(), "*.*");
    EXPECT_EQ(ff.Location(), "");
    EXPECT_TRUE(ff.IncludeFiles().empty());
    EXPECT_TRUE(ff.ExcludeFiles().empty());
    EXPECT_TRUE(ff.Subfolders);
    EXPECT_EQ(ff.Attributes, (TFileAttributes{ffArchive, ffReadonly, ffHidden, ffSystem}));
    EXPECT_FALSE(ff.ExactAttribute);
    for (double bound : {ff.ModifiedBefore, ff.ModifiedAfter, ff.CreatedBefore, ff.CreatedAfter,
                         ff.AccessedBefore, ff.AccessedAfter})
        EXPECT_EQ(bound, 0);
    EXPECT_EQ(ff.SizeMin, 0);
    EXPECT_EQ(ff.SizeMax, 0);
    EXPECT_EQ(ff.Containing, "");
    EXPECT_TRUE(ff.IgnoreCase);
    EXPECT_FALSE(ff.Threaded);
    EXPECT_EQ(ff.ThreadPriority(), platform::tpNormal);
    EXPECT_FALSE(ff.Busy());
    EXPECT_FALSE(ff.Aborted());
}

TEST(FindFileProperties, RefusedValuesRaiseTheirTextAndKeepTheOldValue) {
    TFindFile ff;
    // A valid value goes in first, so that the checks after each refusal can tell "kept the old
    // value" from "fell back to the default".
    ff.SetFilename("*.txt");
    try {
        ff.SetFilename("/x/*.txt");
        FAIL() << "no exception";
    } catch (const EFindFileError& e) {
        // The text is the refused value, then "\n\r" in that order, then the reason.
        EXPECT_STREQ(e.what(), "/x/*.txt\n\rInvalid filename specified");
    }
    EXPECT_EQ(ff.Filename(), "*.txt");
    EXPECT_THROW(ff.SetFilename("sub/a.txt"), EFindFileError);
    EXPECT_EQ(ff.Filename(), "*.txt");
    ff.SetFilename("x:y.txt"); // ":" is no folder mark here
    EXPECT_EQ(ff.Filename(), "x:y.txt");

    ff.SetLocation("/a;/b");
    // In "/a;/b?" only the second folder is bad, yet the whole string is refused and the first
    // part is not taken over either.
    for (const char* bad : {"/a/*", "/a;/b?", "*"}) {
        try {
            ff.SetLocation(bad);
            FAIL() << "no exception for " << bad;
        } catch (const EFindFileError& e) {
            EXPECT_EQ(std::string(e.what()),
                      std::string(bad) + "\n\rlocation cannot to be contained wildcards");
        }
        EXPECT_EQ(ff.Location(), "/a;/b");
    }

    const std::vector<std::string> list{"/a/*.txt", "/b/*.*"};
    ff.SetIncludeFiles(&list);
    ff.SetExcludeFiles(&list);
    EXPECT_EQ(ff.IncludeFiles(), list);
    EXPECT_EQ(ff.ExcludeFiles(), list);
    // A null list empties the masks instead of being an error.
    ff.SetIncludeFiles(nullptr);
    ff.SetExcludeFiles(nullptr);
    EXPECT_TRUE(ff.IncludeFiles().empty());
    EXPECT_TRUE(ff.ExcludeFiles().empty());
}

// The test framework builds a new fixture for each test, so neither files nor settings carry over.
// The tree is declared first and therefore destroyed last, after the component that searches it.
class FindFileTree : public ::testing::Test {
protected:
    TempTree tree;
    TFindFile ff;
};

TEST_F(FindFileTree, OwnEntriesBeforeSubfoldersDepthFirstInEnumerationOrder) {
    // The names are created out of alphabetical order, and the result is compared unsorted with
    // expectedWalk(), so a search that sorted its entries could fail here.
    for (const char* f : {"a.txt", "z.txt", "m.txt", "s1/b.txt", "s1/deep/c.txt", "s1/deep/d.txt",
                          "s1/e.txt", "s2/f.txt", "s3/g/h/i.txt", "s3/j.txt"})
        tree.file(f);
    tree.dir("s1/empty");
    ff.SetLocation(tree.root());
    Recorder r(ff, tree);
    ff.Execute();

    std::vector<std::string> files, folders;
    expectedWalk(tree.root(), "", files, folders);
    EXPECT_EQ(r.found, files);
    EXPECT_EQ(r.folders, folders); // announced without a trailing "/"
    // Root, s1, s1/deep, s1/empty, s2, s3, s3/g and s3/g/h make eight. The fixed count guards
    // against both walks missing the same folder.
    EXPECT_EQ(folders.size(), 8u);
    EXPECT_EQ(r.completions, 1);
    // Busy() is already false when OnComplete runs.
    EXPECT_FALSE(r.busyAtComplete);
    EXPECT_FALSE(r.abortedAtComplete);
}

TEST_F(FindFileTree, DotNamesAreNeitherReportedNorEntered) {
    tree.file("a.txt");
    tree.file(".profile");
    // The file's own name has no dot, so it can only stay out because its parent folder is not
    // entered.
    tree.file(".hidden/inside.txt");
    tree.file("sub/.x/y.txt");
    tree.file("sub/b.txt");
    ff.SetLocation(tree.root());
    Recorder r(ff, tree);
    ff.Execute();
    EXPECT_EQ(sorted(r.found), (std::vector<std::string>{"a.txt", "sub/b.txt"}));
    // No sorting is needed: the root has a single folder without a dot, so the order is fixed.
    EXPECT_EQ(r.folders, (std::vector<std::string>{tree.root(), tree.path("sub")}));
}

// Exclusions: a folder left out is neither reported nor entered; dot names
// come when asked for, and the version-control folders stay out by default.
TEST_F(FindFileTree, ExclusionsKeepFoldersUnenteredAndDotNamesComeOnRequest) {
    for (const char* f : {"a.txt", ".htaccess", "x.b.tmp", ".git/config", "cache/c.txt",
                          "www/cache/d.txt", "www/e.txt", "img/p.psd", "www/img/p.psd"})
        tree.file(f);
    ff.SetLocation(tree.root());
    ff.Attributes = {ffArchive, ffDirectory}; // folders that are entered are reported too
    Recorder r(ff, tree);
    ff.Exclusions = TExclusions::Make(true, std::string("*.tmp;cache/;img/*.psd"));
    ff.Execute();
    EXPECT_EQ(sorted(r.found),
              (std::vector<std::string>{".git", ".git/config", ".htaccess", "a.txt", "img", "www",
                                        "www/e.txt", "www/img", "www/img/p.psd"}));
    EXPECT_EQ(sorted(r.folders),
              (std::vector<std::string>{tree.root(), tree.path(".git"), tree.path("img"),
                                        tree.path("www"), tree.path("www/img")}));

    r.found.clear();
    // Without a list the default exclusions apply, so .git disappears again while .htaccess still
    // comes. The explicit list above replaced those defaults, which is why .git was entered there.
    ff.Exclusions = TExclusions::Make(true, std::nullopt);
    ff.Attributes = {ffArchive};
    ff.Execute();
    EXPECT_EQ(sorted(r.found), (std::vector<std::string>{".htaccess", "a.txt", "cache/c.txt",
                                                         "img/p.psd", "www/cache/d.txt",
                                                         "www/e.txt", "www/img/p.psd", "x.b.tmp"}));
}

// A search of a folder deep in the tree sees paths from TreeRoot: anchored
// patterns hold, and a target inside a folder left out is not searched.
TEST_F(FindFileTree, TreeRootAnchorsExclusionsOfASearchBelowIt) {
    for (const char* f : {"site/docs/draft/a.txt", "site/docs/b.txt", "site/docs/c.tmp"})
        tree.file(f);
    ff.TreeRoot = tree.path("site");
    // Both patterns begin at "docs/", so they match only if paths are taken from "site". Seen from
    // the Location, the file would be plain "c.tmp" and would slip through.
    ff.Exclusions = TExclusions::Make(false, std::string("docs/*.tmp;docs/draft/"));
    ff.SetLocation(tree.path("site/docs"));
    Recorder r(ff, tree);
    ff.Execute();
    EXPECT_EQ(r.found, std::vector<std::string>{"site/docs/b.txt"});

    r.found.clear();
    r.folders.clear();
    // Here the Location itself is an excluded folder. Nothing is announced or reported, but the
    // search still completes, which makes two completions over both runs.
    ff.SetLocation(tree.path("site/docs/draft"));
    ff.Execute();
    EXPECT_TRUE(r.found.empty());
    EXPECT_TRUE(r.folders.empty());
    EXPECT_EQ(r.completions, 2);
}

// The walk goes through the overridable operations, not the events directly.
class SkippingFindFile : public TFindFile {
public:
    std::vector<std::string> seen;
    int completions = 0;

protected:
    void DoFound(const std::string& folder, platform::TSearchRec& entry) override {
        // Plain concatenation gives the full path because of that delimiter; the handlers behind
        // OnFound get the folder without it.
        seen.push_back(folder + entry.Name); // folder still ends with "/"
    }
    // True means enter the folder, the reverse of the ignore flag of OnNewFolder. The length check
    // comes first because size() - 5 is unsigned and would wrap for a shorter string.
    bool DoNewFolder(const std::string& folder) override {
        return folder.size() < 5 || folder.compare(folder.size() - 5, 5, "skip/") != 0;
    }
    void DoComplete() override {
        ++completions;
        // The override only adds a count and then hands on to the base operation.
        TFindFile::DoComplete();
    }
};

TEST_F(FindFileTree, OverriddenOperationsDriveTheWalk) {
    tree.file("a.txt");
    tree.file("skip/b.txt");
    tree.file("keep/c.txt");
    SkippingFindFile sub;
    sub.SetLocation(tree.root());
    sub.Execute();
    EXPECT_EQ(sorted(sub.seen),
              (std::vector<std::string>{tree.path("a.txt"), tree.path("keep/c.txt")}));
    EXPECT_EQ(sub.completions, 1);
    EXPECT_FALSE(sub.Busy());
}

TEST_F(FindFileTree, NamesAreReportedByteForByte) {
    // Each hex escape ends at the first character that is no hex digit, here the space and the
    // ":", so the bytes are exactly E9 and FF.
    const std::string odd = "caf\xE9 \xFF:x.txt"; // not UTF-8, with ":" and a space
    tree.file(odd);
    ff.SetLocation(tree.root());
    // The upper-case mask must match the lower-case name, and "*" must span bytes that form no
    // valid UTF-8.
    ff.SetFilename("CAF*.TXT");
    Recorder r(ff, tree);
    ff.Execute();
    EXPECT_EQ(r.found, std::vector<std::string>{odd});
}

TEST_F(FindFileTree, MaskSubfoldersAndFolderEntries) {
    for (const char* f : {"abc", "abc.txt", "abcd.txt", "sub/abc.log", "sub/x.txt"})
        tree.file(f);
    tree.dir("abc.dir");
    ff.SetLocation(tree.root());
    // The added ".*" also accepts a name with no extension, so "abc" matches, while "abcd.txt"
    // does not because the part before the dot must be equal.
    ff.SetFilename("abc"); // searches abc.*; subfolders are entered whatever the mask
    Recorder r(ff, tree);
    ff.Execute();
    EXPECT_EQ(sorted(r.found), (std::vector<std::string>{"abc", "abc.txt", "sub/abc.log"}));

    // Folders are reported only when the attribute filter asks for them.
    r.found.clear();
    // With this attribute alone plain files drop out. The mask still applies to folder entries, so
    // "sub" is entered but not reported.
    ff.Attributes = {ffDirectory};
    ff.Execute();
    EXPECT_EQ(sorted(r.found), (std::vector<std::string>{"abc.dir"}));

    r.found.clear();
    ff.Attributes = {ffArchive, ffReadonly, ffHidden, ffSystem};
    ff.Subfolders = false;
    // The two searches before this one also recorded folders, so the list is emptied before
    // checking that only the root is announced.
    r.folders.clear();
    ff.Execute();
    EXPECT_EQ(sorted(r.found), (std::vector<std::string>{"abc", "abc.txt"}));
    EXPECT_EQ(r.folders, std::vector<std::string>{tree.root()});
}

TEST_F(FindFileTree, IgnoredFolderKeepsItsWholeSubtreeOut) {
    for (const char* f : {"a.txt", "tmp/b.txt", "tmp/deep/c.txt", "keep/d.txt", "keep/tmp/e.txt"})
        tree.file(f);
    ff.SetLocation(tree.root());
    Recorder r(ff, tree);
    // Replaces the recorder's handler, so it has to record the folder itself.
    ff.OnNewFolder = [&](TFindFile*, const std::string& folder, bool& ignore) {
        r.folders.push_back(folder);
        // The whole path is compared, so keep/tmp is still entered although its last name is the
        // same.
        ignore = folder == tree.path("tmp");
    };
    ff.Execute();
    EXPECT_EQ(sorted(r.found), (std::vector<std::string>{"a.txt", "keep/d.txt", "keep/tmp/e.txt"}));
    // The ignored folder is announced once, since that is how the handler gets to refuse it, but
    // nothing below it is announced.
    EXPECT_EQ(std::count(r.folders.begin(), r.folders.end(), tree.path("tmp/deep")), 0);
}

TEST_F(FindFileTree, LocationsIncludeFilesAndTheCurrentFolder) {
    tree.file("a/1.txt");
    tree.file("b/2.txt");
    tree.file("c/3.log");
    ff.Subfolders = false;
    Recorder r(ff, tree);

    // "b" appears twice, once with a trailing "/", and the list ends in an empty item. The repeat
    // is searched once, the empty item is skipped, and targets keep the given order, b before a.
    ff.SetLocation(tree.path("b") + ";" + tree.path("a") + ";" + tree.path("b") + "/;");
    ff.Execute();
    EXPECT_EQ(r.found, (std::vector<std::string>{"b/2.txt", "a/1.txt"}));

    // Include masks replace Location and Filename.
    r.found.clear();
    // The second mask matches nothing in a/, and b/2.txt from the Location must not turn up.
    const std::vector<std::string> include{tree.path("c/*.log"), tree.path("a/*.log")};
    ff.SetIncludeFiles(&include);
    ff.Execute();
    EXPECT_EQ(r.found, std::vector<std::string>{"c/3.log"});
    ff.SetIncludeFiles(nullptr);

    // An empty Location is the current folder.
    r.found.clear();
    // The current folder belongs to the whole process, so it is put back before the checks and
    // before the temporary tree goes away.
    const auto saved = std::filesystem::current_path();
    std::filesystem::current_path(tree.path("a"));
    ff.SetLocation("");
    ff.Execute();
    std::filesystem::current_path(saved);
    // The recorder strips the tree's root from the folder, so this also shows that an empty
    // Location is reported as an absolute path.
    EXPECT_EQ(r.found, std::vector<std::string>{"a/1.txt"});
}

TEST_F(FindFileTree, SecondExecuteWhileBusyDoesNothing) {
    tree.file("a.txt");
    tree.file("b.txt");
    ff.SetLocation(tree.root());
    Recorder r(ff, tree);
    bool busyInside = false;
    ff.OnFound = [&](TFindFile* s, const std::string&, platform::TSearchRec& rec) {
        busyInside = s->Busy();
        r.found.push_back(rec.Name);
        // If this call started a nested walk, files would be recorded more than twice or
        // completion would fire more than once.
        s->Execute();
    };
    ff.Execute();
    EXPECT_TRUE(busyInside);
    EXPECT_EQ(r.found.size(), 2u);
    EXPECT_EQ(r.completions, 1);
    EXPECT_FALSE(ff.Busy());
}

TEST_F(FindFileTree, AbortFromOnFoundOrAnotherThreadStopsAtTheNextEntry) {
    // Five files land in each of sub0 to sub3, so entries remain in the current folder, in other
    // folders and in the second target when the abort comes.
    for (int i = 0; i < 20; ++i)
        tree.file("sub" + std::to_string(i % 4) + "/f" + std::to_string(i));
    ff.SetLocation(tree.root() + ";" + tree.root() + "/sub0"); // a second target is not searched
    Recorder r(ff, tree);
    const bool fromOtherThread[] = {false, true};
    for (bool other : fromOtherThread) {
        r.found.clear();
        r.folders.clear();
        r.completions = 0;
        ff.OnFound = [&](TFindFile* s, const std::string&, platform::TSearchRec& rec) {
            r.found.push_back(rec.Name);
            // Joining inside the handler ensures that Abort() has taken effect before the walk
            // goes on, so the count of one is reliable in both variants.
            if (other)
                std::thread([s] { s->Abort(); }).join();
            else
                s->Abort();
        };
        ff.Execute();
        EXPECT_EQ(r.found.size(), 1u) << other;
        EXPECT_EQ(r.completions, 1);
        EXPECT_TRUE(r.abortedAtComplete);
        EXPECT_TRUE(ff.Aborted()); // kept until the next Execute
    }
    // The next search starts afresh.
    ff.OnFound = nullptr;
    // With no OnFound handler the walk simply runs through, and Execute() itself resets the
    // aborted state.
    ff.Execute();
    EXPECT_FALSE(ff.Aborted());
}

// A cancel is never cleared: one made before Execute() ends that search at
// once, and one made while the walk meets no matching entry stops it at the
// next folder, not at the next match.
TEST_F(FindFileTree, CancelTokenStopsTheWalkAtOnceAndIsNeverCleared) {
    for (int i = 0; i < 6; ++i)
        tree.file("sub" + std::to_string(i) + "/f.txt");
    ff.SetLocation(tree.root());
    // No file matches, so OnFound never runs and the stop must come from the folder step.
    ff.SetFilename("*.none");
    Recorder r(ff, tree);
    auto token = std::make_shared<platform::TCancelToken>();
    ff.CancelToken = token;
    ff.OnNewFolder = [&](TFindFile*, const std::string& folder, bool&) {
        r.folders.push_back(folder);
        // The root is the first folder and one of the six subfolders the second. A walk that
        // missed the cancel would announce seven.
        if (r.folders.size() == 2)
            token->Cancel();
    };
    ff.Execute();
    EXPECT_EQ(r.folders.size(), 2u);
    EXPECT_TRUE(r.abortedAtComplete);

    r.folders.clear();
    ff.Execute(); // the same token: still cancelled
    EXPECT_TRUE(r.folders.empty());
    EXPECT_TRUE(ff.Aborted());
    // A search that is cancelled before its first folder still fires OnComplete, so the count
    // reaches two.
    EXPECT_EQ(r.completions, 2);
}

TEST_F(FindFileTree, ExceptionInAHandlerEndsTheSearchAsAborted) {
    tree.file("a.txt");
    tree.file("sub/b.txt");
    ff.SetLocation(tree.root());
    Recorder r(ff, tree);
    // The first pass throws a standard exception, the second an int, which a handler for
    // std::exception alone would miss. OnFound still throws in the second pass, but the root is
    // announced before any entry, so the int comes first.
    for (int where = 0; where < 2; ++where) {
        r.completions = 0;
        if (where == 0)
            ff.OnFound = [](TFindFile*, const std::string&, platform::TSearchRec&) {
                throw std::runtime_error("handler failed");
            };
        else
            ff.OnNewFolder = [](TFindFile*, const std::string&, bool&) { throw 42; };
        EXPECT_NO_THROW(ff.Execute());
        EXPECT_EQ(r.completions, 1);
        EXPECT_TRUE(r.abortedAtComplete);
        // This also matters for the loop: a component left busy would ignore the next Execute().
        EXPECT_FALSE(ff.Busy());
    }
}

TEST_F(FindFileTree, LinkBackUpTheTreeIsNotEnteredAgain) {
    tree.file("a.txt");
    tree.file("sub/b.txt");
    tree.file("other/c.txt");
    // "up" leads to the root and "self" to its own folder, both on the path being walked, so
    // entering either would never end. "side" leads to a sibling, so c.txt is reported under both
    // paths.
    std::filesystem::create_directory_symlink(tree.root(), tree.path("sub/up"));
    std::filesystem::create_directory_symlink(".", tree.path("sub/self"));
    std::filesystem::create_directory_symlink("../other", tree.path("sub/side"));
    ff.SetLocation(tree.root());
    Recorder r(ff, tree);
    ff.Execute();
    // A link to a folder off the current path is an ordinary folder.
    EXPECT_EQ(sorted(r.found),
              (std::vector<std::string>{"a.txt", "other/c.txt", "sub/b.txt", "sub/side/c.txt"}));
    EXPECT_FALSE(ff.Aborted());
}

// A tree whose links lead inside and outside the searched folder "site".
class FindFileLinks : public FindFileTree {
protected:
    // The test framework calls this before each test body, so tests can add links or change
    // settings on top of it.
    void SetUp() override {
        tree.file("site/a.txt");
        tree.file("site/sub/b.txt");
        tree.file("secret.txt", "private");
        tree.file("outside/c.txt");
        link(tree.path("site/a.txt"), "site/in_file");
        // A relative target is resolved from the folder that holds the link, so "sub" here means
        // site/sub.
        link("sub", "site/in_dir");
        link("../secret.txt", "site/out_file");
        link("../outside", "site/out_dir");
        // Reached twice, through sub/ and through in_dir/: reported once.
        link("../../secret.txt", "site/sub/out_again");
        ff.SetLocation(tree.path("site"));
        ff.OnLinkOutside = [this](TFindFile*, const std::string& path, const std::string& target) {
            // The extra 1 skips the "/" after the root, giving lines such as "site/out_dir -> "
            // followed by the target.
            outside.push_back(path.substr(tree.root().size() + 1) + " -> " + target);
        };
    }
    // The target is stored as given, absolute or relative, while the second argument is always a
    // path below the tree's root.
    void link(const std::string& target, const std::string& rel) {
        std::filesystem::create_symlink(target, tree.path(rel));
    }
    // Resolves every link in the path, because the reported targets are real paths and the
    // temporary folder may itself be reached through a link.
    std::string real(const std::string& rel) {
        return std::filesystem::canonical(tree.path(rel)).string();
    }
    // Filled across searches and not emptied by Execute(); a test that compares two runs clears it
    // or counts the sum.
    std::vector<std::string> outside;
};

TEST_F(FindFileLinks, LinkInsideFollowed_LinkOutsideNotSentAndReportedOnce) {
    // Following this link would walk the entire file system, so it also checks that an outside
    // folder is not entered.
    link("/", "site/to_root");
    Recorder r(ff, tree);
    ff.Execute();
    EXPECT_EQ(sorted(r.found), (std::vector<std::string>{"site/a.txt", "site/in_dir/b.txt",
                                                         "site/in_file", "site/sub/b.txt"}));
    // out_again is met under sub/ and in_dir/, whichever comes first.
    std::vector<std::string> fixed;
    int again = 0;
    for (const auto& line : outside) {
        // Directory order decides whether the path starts with site/sub or site/in_dir, so only
        // the link's name and its target are matched.
        if (line.find("/out_again -> " + real("secret.txt")) != std::string::npos)
            ++again;
        else
            fixed.push_back(line);
    }
    EXPECT_EQ(again, 1) << ::testing::PrintToString(outside);
    EXPECT_EQ(sorted(fixed), (std::vector<std::string>{"site/out_dir -> " + real("outside"),
                                                       "site/out_file -> " + real("secret.txt"),
                                                       "site/to_root -> /"}));
    // One line for out_again plus the three fixed ones.
    EXPECT_EQ(outside.size(), 4u);
    EXPECT_FALSE(ff.Aborted());
}

TEST_F(FindFileLinks, FollowLinksOutside_sendsThemAll) {
    ff.FollowLinksOutside = true;
    Recorder r(ff, tree);
    ff.Execute();
    // With outside links followed, out_again counts as an ordinary file and appears under both
    // sub/ and in_dir/; the once-only rule concerns the outside reports.
    EXPECT_EQ(sorted(r.found),
              (std::vector<std::string>{"site/a.txt", "site/in_dir/b.txt", "site/in_dir/out_again",
                                        "site/in_file", "site/out_dir/c.txt", "site/out_file",
                                        "site/sub/b.txt", "site/sub/out_again"}));
    EXPECT_TRUE(outside.empty());
}

// The root is real-pathed: a Location reached through a link keeps its
// inside links, and a second search reports again.
TEST_F(FindFileLinks, LocationThroughALink_insideStillInside_reportedAgainNextSearch) {
    // Found paths keep the name "alias", while the inside or outside decision uses the resolved
    // folder.
    link("site", "alias");
    ff.SetLocation(tree.path("alias"));
    Recorder r(ff, tree);
    ff.Execute();
    EXPECT_EQ(sorted(r.found), (std::vector<std::string>{"alias/a.txt", "alias/in_dir/b.txt",
                                                         "alias/in_file", "alias/sub/b.txt"}));
    // out_file, out_dir and out_again are reported once each. The memory of what was reported
    // lasts for one search, so the second run adds three more.
    EXPECT_EQ(outside.size(), 3u);
    ff.Execute();
    EXPECT_EQ(outside.size(), 6u);
}

// A search of one folder judges links by the whole tree when TreeRoot names
// it: a link to a sibling folder's file is inside, not outside.
TEST_F(FindFileLinks, TreeRoot_linkInsideTheTreeButOutsideTheTargetIsFollowed) {
    // Seen from site/sub this resolves to site/a.txt, which lies above the searched folder but
    // inside "site".
    link("../a.txt", "site/sub/to_a");
    ff.SetLocation(tree.path("site/sub"));
    ff.Subfolders = false;
    Recorder r(ff, tree);
    ff.Execute();
    EXPECT_EQ(sorted(r.found), std::vector<std::string>{"site/sub/b.txt"});
    // The two are to_a and out_again. Once TreeRoot is set, only out_again remains outside.
    EXPECT_EQ(outside.size(), 2u) << "without TreeRoot the target is the whole tree";

    r.found.clear();
    outside.clear();
    ff.TreeRoot = tree.path("site");
    ff.Execute();
    EXPECT_EQ(sorted(r.found), (std::vector<std::string>{"site/sub/b.txt", "site/sub/to_a"}));
    EXPECT_EQ(outside, std::vector<std::string>{"site/sub/out_again -> " + real("secret.txt")});
}

TEST_F(FindFileTree, FifoIsNotReportedAndNothingHangs) {
    tree.file("a.txt", "needle");
    // Opening a pipe for reading waits until a writer appears, so it must be dropped before the
    // content test opens it.
    ASSERT_EQ(::mkfifo(tree.path("pipe").c_str(), 0600), 0);
    ff.SetLocation(tree.root());
    ff.Containing = "needle";
    Recorder r(ff, tree);
    ff.Execute();
    EXPECT_EQ(r.found, std::vector<std::string>{"a.txt"});
    EXPECT_FALSE(ff.Aborted());
}

// Runs the search on a thread that file permissions do bind, even as root.
void executeWithoutPermissionOverride(TFindFile& ff) {
    // A separate thread is used so that the test's own thread keeps its rights. Handlers run on
    // that thread too, and the join lets the caller read their results and makes the reference
    // capture valid.
    std::thread([&] {
        // On failure this leaves only the lambda, so the search is not run and the caller's checks
        // follow anyway.
        ASSERT_TRUE(searchtest::DropPermissionOverride());
        ff.Execute();
    }).join();
}

TEST_F(FindFileTree, UnreadableFolderYieldsNothingAndTheSearchGoesOn) {
    tree.file("a.txt");
    tree.file("locked/secret.txt");
    tree.file("z/b.txt");
    // Write-only: not listable, and not marked read-only (which would report it).
    ::chmod(tree.path("locked").c_str(), 0200);
    ff.SetLocation(tree.root());
    Recorder r(ff, tree);
    executeWithoutPermissionOverride(ff);
    // The folder that cannot be listed counts as empty: z is still searched and the run does not
    // end as aborted.
    EXPECT_EQ(sorted(r.found), (std::vector<std::string>{"a.txt", "z/b.txt"}));
    EXPECT_FALSE(ff.Aborted());
    EXPECT_EQ(r.completions, 1);
}

TEST_F(FindFileTree, FileThatCannotBeOpenedForTheContentTestAbortsTheSearch) {
    tree.file("a/locked.txt", "needle");
    ::chmod(tree.path("a/locked.txt").c_str(), 0);
    ff.SetLocation(tree.root());
    ff.Containing = "needle";
    Recorder r(ff, tree);
    executeWithoutPermissionOverride(ff);
    EXPECT_TRUE(r.found.empty());
    EXPECT_EQ(r.completions, 1);
    // Unlike a folder that cannot be listed, a file that cannot be opened here ends the whole
    // search.
    EXPECT_TRUE(r.abortedAtComplete);
    EXPECT_FALSE(ff.Busy());

    // The content test comes last: an earlier test that rejects the file
    // spares the search.
    const std::vector<std::string> exclude{"locked.*"};
    const struct {
        const char* what;
        std::int64_t sizeMin;
        bool exclude;
    } earlier[] = {{"size window", 100, false}, {"exclusion mask", 0, true}};
    for (const auto& e : earlier) {
        r.completions = 0;
        // Both filters are set in each pass, so only one can reject the file at a time. The file
        // has 6 bytes, so a minimum of 100 turns it away before it is opened.
        ff.SizeMin = e.sizeMin;
        ff.SetExcludeFiles(e.exclude ? &exclude : nullptr);
        executeWithoutPermissionOverride(ff);
        EXPECT_EQ(r.completions, 1);
        EXPECT_FALSE(r.abortedAtComplete) << e.what;
    }
}

TEST_F(FindFileTree, SizeWindowIs64BitAndFoldersPassIt) {
    tree.file("s99", std::string(99, 'x'));
    tree.file("s100", std::string(100, 'x'));
    tree.file("s101", std::string(101, 'x'));
    tree.dir("folder");
    // 3221225472 does not fit a signed 32-bit number; cut down to one it would be negative and
    // slip under any upper bound.
    const std::int64_t big = 3LL << 30; // sparse, over 2 GiB
    {
        const int fd = ::open(tree.path("big").c_str(), O_CREAT | O_WRONLY, 0644);
        ASSERT_GE(fd, 0);
        // Sets the length without writing data, so the test needs little disk space on file
        // systems that support sparse files.
        ASSERT_EQ(::ftruncate(fd, big), 0);
        ::close(fd);
    }
    ff.SetLocation(tree.root());
    ff.Subfolders = false;
    ff.Attributes = {ffArchive, ffDirectory};
    Recorder r(ff, tree);
    std::int64_t bigSize = 0;
    ff.OnFound = [&](TFindFile*, const std::string&, platform::TSearchRec& rec) {
        r.found.push_back(rec.Name);
        if (rec.Name == "big")
            bigSize = rec.Size;
    };
    using V = std::vector<std::string>;
    // Both bounds are inclusive and 0 means none: 100 to 100 keeps only s100. The minimum of
    // 2147483649 lies just beyond the signed 32-bit range, and the last maximum is one byte below
    // "big". "folder" appears in every row because sizes do not apply to folders.
    struct Case {
        std::int64_t min, max;
        V found;
    } cases[] = {
        {100, 0, V{"big", "folder", "s100", "s101"}},
        {0, 100, V{"folder", "s100", "s99"}},
        {100, 100, V{"folder", "s100"}},
        {0, 1LL << 30, V{"folder", "s100", "s101", "s99"}},
        {(2LL << 30) + 1, 0, V{"big", "folder"}},
        {0, (3LL << 30) - 1, V{"folder", "s100", "s101", "s99"}},
    };
    for (const auto& c : cases) {
        r.found.clear();
        ff.SizeMin = c.min;
        ff.SizeMax = c.max;
        ff.Execute();
        EXPECT_EQ(sorted(r.found), c.found) << c.min << ".." << c.max;
    }
    EXPECT_EQ(bigSize, big);
}

void setTimes(const std::string& path, platform::TDateTime write, platform::TDateTime access) {
    const auto ts = [](platform::TDateTime t) {
        // The file time counts nanoseconds here, so the division gives whole seconds and the
        // remainder the rest.
        const platform::TFileTime ns = platform::DateTimeToFileTime(t);
        return timespec{static_cast<time_t>(ns / 1000000000), static_cast<long>(ns % 1000000000)};
    };
    // The system call expects the access time first, the reverse of this function's parameters.
    const timespec times[2] = {ts(access), ts(write)};
    ASSERT_EQ(::utimensat(AT_FDCWD, path.c_str(), times, 0), 0);
}

TEST_F(FindFileTree, DateWindowsUseTheFullPrecisionFileTimes) {
    using platform::EncodeDate;
    using platform::EncodeTime;
    // One day is 1.0 and the time of day is the fraction, so adding whole numbers moves the date
    // and adding EncodeTime() sets the hour.
    const double day = EncodeDate(2024, 3, 15);
    const double oneMs = EncodeTime(0, 0, 0, 1);
    setTimes(tree.file("late"), day + EncodeTime(23, 59, 0, 0), day - 10);
    // One second past midnight on the next day, just outside a window whose end is the date alone.
    setTimes(tree.file("next"), day + 1 + EncodeTime(0, 0, 1, 0), day - 10);
    // 10:00:01.200 packs to 10:00:00; only the full time lies inside a
    // window that starts at 10:00:01.
    setTimes(tree.file("odd"), day - 5 + EncodeTime(10, 0, 1, 200), day + 5);
    setTimes(tree.file("afternoon"), day - 3 + EncodeTime(14, 0, 0, 500), day - 10);
    ff.SetLocation(tree.root());
    Recorder r(ff, tree);
    using V = std::vector<std::string>;
    // A bound holding only a date covers that whole day, so "late" at 23:59 passes and "next" does
    // not. A bound holding only a time ignores the date: after 14:00 keeps "afternoon" and "late".
    // With both parts, a start of 10:00:01.201 misses "odd" by one millisecond.
    struct Case {
        const char* what;
        // A 0 leaves that side open. setTimes() cannot set a creation time, so those rows use
        // dates well before and after the test run instead of exact limits.
        double modBefore, modAfter, accBefore, accAfter, creAfter;
        V found;
    } cases[] = {
        {"date-only before", day, 0, 0, 0, 0, V{"afternoon", "late", "odd"}},
        {"time-only after 14:00", 0, EncodeTime(14, 0, 0, 0), 0, 0, 0, V{"afternoon", "late"}},
        {"full after 10:00:01", 0, day - 5 + EncodeTime(10, 0, 1, 0), 0, 0, 0,
         V{"afternoon", "late", "next", "odd"}},
        {"full after 10:00:01.201", 0, day - 5 + EncodeTime(10, 0, 1, 200) + oneMs, 0, 0, 0,
         V{"afternoon", "late", "next"}},
        {"access after a date", 0, 0, 0, day, 0, V{"odd"}},
        {"access before a date", 0, 0, day, 0, 0, V{"afternoon", "late", "next"}},
        {"created from tomorrow on", 0, 0, 0, 0, platform::Date() + 2, V{}},
        {"created since a past day", 0, 0, 0, 0, day, V{"afternoon", "late", "next", "odd"}},
    };
    for (const auto& c : cases) {
        r.found.clear();
        // All five bounds are assigned in each pass, so no window is left over from the row
        // before.
        ff.ModifiedBefore = c.modBefore;
        ff.ModifiedAfter = c.modAfter;
        ff.AccessedBefore = c.accBefore;
        ff.AccessedAfter = c.accAfter;
        ff.CreatedAfter = c.creAfter;
        ff.Execute();
        EXPECT_EQ(sorted(r.found), c.found) << c.what;
    }
}

TEST_F(FindFileTree, ExclusionMasksAndContentTest) {
    tree.file("keep.txt", "hello Needle there");
    tree.file("x.tmp", "needle");
    tree.file("cache/y.gif", "needle");
    tree.file("data/cache/z.dat", "needle");
    tree.file("data/other.txt", "no match here");
    tree.file("data/caps.txt", "NEEDLE");
    ff.SetLocation(tree.root());
    Recorder r(ff, tree);
    const std::vector<std::string> exclude{"*.TMP", "/cache/*.*"};
    ff.SetExcludeFiles(&exclude);
    ff.Execute();
    EXPECT_EQ(sorted(r.found),
              (std::vector<std::string>{"data/caps.txt", "data/other.txt", "keep.txt"}));

    r.found.clear();
    // The masks still apply, so the files in the cache folders stay out although they contain the
    // word. IgnoreCase is on by default, so "Needle" and "NEEDLE" both match.
    ff.Containing = "needle";
    ff.Execute();
    EXPECT_EQ(sorted(r.found), (std::vector<std::string>{"data/caps.txt", "keep.txt"}));

    r.found.clear();
    ff.IgnoreCase = false;
    ff.Containing = "Needle";
    ff.Attributes = {ffArchive, ffDirectory}; // folders are never content-tested
    // Without the masks x.tmp and the cache files reach the content test, where their lower-case
    // "needle" fails the exact comparison. The cache folders themselves are now reported.
    ff.SetExcludeFiles(nullptr);
    ff.Execute();
    EXPECT_EQ(sorted(r.found),
              (std::vector<std::string>{"cache", "data", "data/cache", "keep.txt"}));
    EXPECT_FALSE(ff.Aborted());
}

TEST(FindFileRoot, RootFolderKeepsItsDelimiter) {
    TFindFile ff;
    // Folders are announced without their trailing "/", but stripping it here would leave an empty
    // string.
    ff.SetLocation("/");
    ff.SetFilename("no-such-name-here.xyz");
    // Keeps the search to the entries of "/" itself instead of walking the whole machine.
    ff.Subfolders = false;
    std::vector<std::string> folders;
    ff.OnNewFolder = [&](TFindFile*, const std::string& folder, bool&) {
        folders.push_back(folder);
    };
    ff.Execute();
    EXPECT_EQ(folders, std::vector<std::string>{"/"});
}

} // namespace
