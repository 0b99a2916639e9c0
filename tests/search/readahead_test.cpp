// The walk with folders listed ahead on helper threads: the same events with
// the same records in the same order as the walk alone, whatever the helpers'
// timing; and a cancel ends it and its helpers.

#include "TempTree.h"
#include "search/FindFile.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <filesystem>
#include <string>
#include <sys/stat.h>
#include <thread>
#include <unistd.h>
#include <vector>

using namespace FindFile;
using searchtest::TempTree;

namespace {

// Every event of a walk, with all that a pass reads of each record.
std::vector<std::string> walk(TFindFile& ff, unsigned threads, std::size_t from) {
    std::vector<std::string> events;
    ff.ReadAheadThreads = threads;
    ff.ReadAheadFrom = from;
    ff.OnFound = [&](TFindFile*, const std::string& folder, platform::TSearchRec& r) {
        events.push_back("found " + folder + " " + r.Name + " attr " + std::to_string(r.Attr) +
                         " size " + std::to_string(r.Size) + " time " +
                         std::to_string(r.FindData.ftLastWriteTime) + " packed " +
                         std::to_string(r.Time) + " id " + std::to_string(r.FindData.ino) +
                         (r.FindData.symlink ? " link" : ""));
    };
    ff.OnNewFolder = [&](TFindFile*, const std::string& folder, bool&) {
        events.push_back("folder " + folder);
    };
    ff.OnFolderError = [&](TFindFile*, const std::string& folder, int error) {
        events.push_back("error " + folder + " " + std::to_string(error));
    };
    ff.OnLinkOutside = [&](TFindFile*, const std::string& path, const std::string& target) {
        events.push_back("outside " + path + " -> " + target);
    };
    // Without the power to read past permissions, as a user runs it; the
    // helpers are made by this thread and inherit that.
    std::thread([&] {
        ASSERT_TRUE(searchtest::DropPermissionOverride());
        ff.Execute();
    }).join();
    EXPECT_FALSE(ff.Aborted());
    return events;
}

} // namespace

TEST(FindFileReadAhead, sameEventsRecordsAndOrderAsTheWalkAlone) {
    TempTree tree;
    TempTree outside;
    outside.file("o/far.txt");
    for (int a = 0; a < 6; ++a)
        for (int b = 0; b < 5; ++b) {
            const std::string folder = "d" + std::to_string(a) + "/e" + std::to_string(b);
            for (int f = 0; f < 12; ++f)
                tree.file(folder + "/page_" + std::to_string(f) + (f % 3 ? ".html" : ".txt"),
                          std::string(std::size_t(f * 7), 'x'));
            tree.dir(folder + "/empty");
        }
    tree.file("top.html");
    tree.file(".hidden/inside.txt");
    tree.file("d0/.dot.txt");
    tree.file("locked/secret.txt");
    ::chmod(tree.path("locked").c_str(), 0200); // not listable
    ::chmod(tree.path("d1/e1/page_1.html").c_str(), 0444);
    ::mkfifo(tree.path("d2/pipe").c_str(), 0600);
    std::filesystem::create_symlink(tree.path("top.html"), tree.path("d3/to-top.html"));
    std::filesystem::create_directory_symlink(tree.path("d4"), tree.path("d3/to-d4"));
    std::filesystem::create_directory_symlink(tree.path("d5"), tree.path("d5/e0/up"));
    std::filesystem::create_directory_symlink(outside.path("o"), tree.path("d2/away"));
    std::filesystem::create_symlink(tree.path("gone"), tree.path("d2/dangling"));

    for (const char* mask : {"*.*", "*.txt"}) {
        SCOPED_TRACE(mask);
        TFindFile ff;
        ff.SetLocation(tree.root());
        ff.SetFilename(mask);
        const std::vector<std::string> alone = walk(ff, 0, 0);
        ASSERT_GT(alone.size(), 200u);
        for (unsigned threads : {1u, 3u})
            for (std::size_t from : {std::size_t(0), std::size_t(4)})
                for (int round = 0; round < 4; ++round) {
                    SCOPED_TRACE(std::to_string(threads) + " helpers from folder " +
                                 std::to_string(from) + ", round " + std::to_string(round));
                    ASSERT_EQ(walk(ff, threads, from), alone);
                }
    }
}

// A walk cancelled from its own handler ends, helpers and all, as aborted.
TEST(FindFileReadAhead, cancelEndsTheWalkAndItsHelpers) {
    TempTree tree;
    for (int a = 0; a < 40; ++a)
        for (int f = 0; f < 30; ++f)
            tree.file("d" + std::to_string(a) + "/f" + std::to_string(f));
    TFindFile ff;
    ff.SetLocation(tree.root());
    ff.ReadAheadThreads = 3;
    ff.ReadAheadFrom = 0;
    auto cancel = std::make_shared<platform::TCancelToken>();
    ff.CancelToken = cancel;
    int found = 0;
    ff.OnFound = [&](TFindFile*, const std::string&, platform::TSearchRec&) {
        if (++found == 100)
            cancel->Cancel();
    };
    ff.Execute();
    EXPECT_TRUE(ff.Aborted());
    EXPECT_FALSE(ff.Busy());
    EXPECT_EQ(found, 100);
}

#ifdef __linux__
// A wide folder of leaves (no folder below the one where the read-ahead
// begins has subfolders of its own) is read ahead too: the helpers run
// while the walk is in the later leaves.
TEST(FindFileReadAhead, wideFoldersOfLeavesAreReadAhead) {
    auto threadsNow = [] {
        std::size_t n = 0;
        for ([[maybe_unused]] const auto& t : std::filesystem::directory_iterator("/proc/self/task"))
            ++n;
        return n;
    };
    TempTree tree;
    for (int a = 0; a < 30; ++a)
        for (int f = 0; f < 5; ++f)
            tree.file("d" + std::to_string(a) + "/f" + std::to_string(f));
    TFindFile ff;
    ff.SetLocation(tree.root());
    ff.ReadAheadThreads = 3;
    ff.ReadAheadFrom = 4;
    const std::size_t before = threadsNow();
    std::size_t during = 0;
    ff.OnFound = [&](TFindFile*, const std::string& folder, platform::TSearchRec&) {
        if (folder.size() > 4 && folder.compare(folder.size() - 4, 4, "/d20") == 0)
            during = std::max(during, threadsNow());
    };
    ff.Execute();
    EXPECT_EQ(during, before + 3);
}
#endif
