// Times an unthreaded walk of a generated tree (OnFound only counts) against
// `find DIR -type f -newer REF` on the same tree, warm caches, best of a few
// runs, and prints the peak memory of this process and the heap in use during
// the walk.
//
//   bench_search [--files N] [--folders N] [--runs N] [--dir PARENT]

#include "bench/support/TreeBench.h"
#include "search/FindFile.h"

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fcntl.h>
#include <filesystem>
#include <malloc.h>
#include <spawn.h>
#include <string>
#include <sys/resource.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

extern char** environ;

namespace {

using Clock = std::chrono::steady_clock;

std::size_t heapInUse() {
    return mallinfo2().uordblks;
}

struct WalkResult {
    double seconds;
    long found;
    std::size_t heapPeak; // above the heap in use before Execute()
};

WalkResult walk(const std::string& root) {
    FindFile::TFindFile ff;
    ff.SetLocation(root);
    long found = 0;
    std::size_t base = 0, peak = 0;
    ff.OnFound = [&](FindFile::TFindFile*, const std::string&, platform::TSearchRec&) {
        // Sampled, so the measuring does not weigh on the timing.
        if ((++found & 1023) == 0) {
            const std::size_t now = heapInUse();
            if (now > base && now - base > peak)
                peak = now - base;
        }
    };
    base = heapInUse();
    const auto t0 = Clock::now();
    ff.Execute();
    const auto t1 = Clock::now();
    return {std::chrono::duration<double>(t1 - t0).count(), found, peak};
}

struct FindResult {
    double seconds;
    long lines;
};

FindResult runFind(const std::string& root, const std::string& ref) {
    int out[2];
    if (::pipe(out) != 0) {
        std::perror("pipe");
        std::exit(1);
    }
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    posix_spawn_file_actions_adddup2(&actions, out[1], 1);
    posix_spawn_file_actions_addclose(&actions, out[0]);
    posix_spawn_file_actions_addclose(&actions, out[1]);
    std::string a0 = "find", a2 = "-type", a3 = "f", a4 = "-newer";
    std::string a1 = root, a5 = ref;
    char* args[] = {a0.data(), a1.data(), a2.data(), a3.data(), a4.data(), a5.data(), nullptr};
    pid_t pid = 0;
    const auto t0 = Clock::now();
    if (posix_spawnp(&pid, "find", &actions, nullptr, args, environ) != 0) {
        std::perror("find");
        std::exit(1);
    }
    posix_spawn_file_actions_destroy(&actions);
    ::close(out[1]);
    long lines = 0;
    char buf[65536];
    for (ssize_t n; (n = ::read(out[0], buf, sizeof buf)) > 0;)
        for (ssize_t k = 0; k < n; ++k)
            lines += buf[k] == '\n';
    ::close(out[0]);
    int status = 0;
    ::waitpid(pid, &status, 0);
    const auto t1 = Clock::now();
    return {std::chrono::duration<double>(t1 - t0).count(), lines};
}

long maxRssKiB() {
    rusage u{};
    ::getrusage(RUSAGE_SELF, &u);
    return u.ru_maxrss;
}

} // namespace

int main(int argc, char** argv) {
    const benchsupport::TTreeOptions o = benchsupport::ParseTreeOptions(argc, argv);
    std::string root = o.parent + "/wm-bench-XXXXXX";
    if (!::mkdtemp(root.data())) {
        std::perror("mkdtemp");
        return 1;
    }
    // Older than every file, so find lists all of them as the walk reports all.
    const std::string ref = root + "/ref";
    std::string tree = root + "/tree";
    ::close(::open(ref.c_str(), O_CREAT | O_WRONLY, 0644));
    const timespec old[2] = {{1000000000, 0}, {1000000000, 0}};
    ::utimensat(AT_FDCWD, ref.c_str(), old, 0);
    ::mkdir(tree.c_str(), 0755);

    std::printf("tree: %ld files in %ld folders under %s\n", o.files,
                benchsupport::MakeTree(tree, o.files, o.folders), tree.c_str());
    const long rssBefore = maxRssKiB();

    // One untimed round of each warms the caches.
    walk(tree);
    runFind(tree, ref);
    WalkResult bestWalk{1e9, 0, 0};
    FindResult bestFind{1e9, 0};
    std::size_t heapPeak = 0;
    for (int r = 0; r < o.runs; ++r) {
        const WalkResult w = walk(tree);
        const FindResult f = runFind(tree, ref);
        if (w.seconds < bestWalk.seconds)
            bestWalk = w;
        if (f.seconds < bestFind.seconds)
            bestFind = f;
        heapPeak = std::max(heapPeak, w.heapPeak);
    }

    std::printf("walk (Execute, unthreaded): %.3f s, %ld entries\n", bestWalk.seconds,
                bestWalk.found);
    std::printf("find -type f -newer REF:    %.3f s, %ld entries\n", bestFind.seconds,
                bestFind.lines);
    std::printf("ratio walk/find:            %.2fx (time, lower is better; aim <= 1.0x)\n",
                bestWalk.seconds / bestFind.seconds);
    std::printf("peak RSS: %ld KiB (%ld KiB before the walks)\n", maxRssKiB(), rssBefore);
    std::printf("heap in use during the walk, above its start: %zu bytes\n", heapPeak);

    std::error_code ec;
    std::filesystem::remove_all(root, ec);
    return bestWalk.found == o.files && bestFind.lines == o.files ? 0 : 1;
}
