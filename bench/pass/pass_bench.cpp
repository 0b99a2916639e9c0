// A pass over a tree of unchanged files (second pass: every file known,
// nothing to send), timed against `find DIR -type f -newer REF` on the same
// tree in the same run, warm caches, best of a few runs; in turn with it the
// same pass when one known file was deleted since (it is forgotten: the
// folders where a known file was not found are looked through). Also
// prints the heap held by KnownFiles per file beyond its path, and the peak
// RSS.
//
// pass_bench [--files N] [--runs K] [--dir DIR] [--threads T] [--queue] [--wide FxN]
// --wide: the generated tree is F folders side by side of N files each (a
// wide tree of leaves) instead of the site-like one of --files.
// --threads: folders listed ahead on T helper threads (default: as the engine
// does on this machine; 0: the walk alone). The CPU time of the pass (every
// thread) is printed beside find's.
// --queue: only the first pass over new files, the engine's own building of
// the queue of every file (best of K, each with a fresh state), and the peak RSS.
// Without --dir a tree is generated in a temporary folder and removed after.

#include "bench/pass/BenchTree.h"
#include "engine/SyncPass.h"
#include "engine/SyncTypes.h"
#include "platform/DateTime.h"
#include "search/FindFile.h"

#include <malloc.h>
#include <sys/resource.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <ctime>
#include <filesystem>
#include <fstream>
#include <iostream>
#include <string>
#include <unistd.h>
#include <vector>

namespace fs = std::filesystem;
using Clock = std::chrono::steady_clock;

namespace {

std::size_t heapInUse() {
    return mallinfo2().uordblks;
}

// Resident set now, after handing freed heap back to the system.
long rssKiB() {
    malloc_trim(0);
    long pages = 0, resident = 0;
    if (std::FILE* f = std::fopen("/proc/self/statm", "r")) {
        if (std::fscanf(f, "%ld %ld", &pages, &resident) != 2)
            resident = 0;
        std::fclose(f);
    }
    return resident * (sysconf(_SC_PAGESIZE) / 1024);
}

double cpuSeconds(int who) {
    rusage ru{};
    getrusage(who, &ru);
    return double(ru.ru_utime.tv_sec + ru.ru_stime.tv_sec) +
           double(ru.ru_utime.tv_usec + ru.ru_stime.tv_usec) / 1e6;
}

long peakRssKiB() {
    rusage ru{};
    getrusage(RUSAGE_SELF, &ru);
    return ru.ru_maxrss;
}

struct PassResult {
    double seconds = 0;
    double cpu = 0; // every thread of this process
    std::int32_t entries = 0;
    std::size_t queued = 0;
    long heapGrowth = 0; // at the end of the search, before the pass commits
};

PassResult runPass(SyncPass::TSyncPass& pass, FindFile::TFindFile& search, const std::string& dir) {
    const std::size_t h0 = heapInUse();
    const double c0 = cpuSeconds(RUSAGE_SELF);
    const auto t0 = Clock::now();
    pass.BeginPass(dir, "/www/", platform::FileTimeNow());
    search.Execute();
    PassResult r;
    r.heapGrowth = long(heapInUse()) - long(h0);
    r.queued = pass.SendList.size();
    r.entries = pass.FileCount;
    if (search.Aborted()) {
        pass.PassAborted();
    } else {
        pass.SearchCompleted(); // a full pass: what it no longer finds is forgotten
        pass.PassCompleted();
    }
    r.seconds = std::chrono::duration<double>(Clock::now() - t0).count();
    r.cpu = cpuSeconds(RUSAGE_SELF) - c0;
    return r;
}

// Wall seconds; cpu gets find's CPU seconds.
double runFind(const std::string& dir, const std::string& ref, double& cpu) {
    const std::string cmd = "find '" + dir + "' -type f -newer '" + ref + "' > /dev/null";
    const double c0 = cpuSeconds(RUSAGE_CHILDREN);
    const auto t0 = Clock::now();
    if (std::system(cmd.c_str()) != 0) {
        std::cerr << "find failed\n";
        std::exit(1);
    }
    cpu = cpuSeconds(RUSAGE_CHILDREN) - c0;
    return std::chrono::duration<double>(Clock::now() - t0).count();
}

// fdfind's answer to the same question (every file, hidden ones too, changed
// after the reference's time), on as many threads as it likes. Wall seconds,
// or -1 when it is not installed; cpu gets its CPU seconds.
double runFd(const std::string& dir, const std::string& after, double& cpu) {
    if (std::system("command -v fdfind > /dev/null") != 0)
        return -1;
    const std::string cmd =
        "fdfind -HI -t f --changed-after '" + after + "' . '" + dir + "' > /dev/null";
    const double c0 = cpuSeconds(RUSAGE_CHILDREN);
    const auto t0 = Clock::now();
    if (std::system(cmd.c_str()) != 0) {
        std::cerr << "fdfind failed\n";
        std::exit(1);
    }
    cpu = cpuSeconds(RUSAGE_CHILDREN) - c0;
    return std::chrono::duration<double>(Clock::now() - t0).count();
}

} // namespace

int main(int argc, char** argv) {
    int files = 100'000;
    int runs = 5;
    std::string dir;
    bool queueOnly = false;
    unsigned threads = SyncEngine::DefaultListingThreads();
    int wideFolders = 0, widePerFolder = 0;
    for (int i = 1; i < argc; ++i)
        if (std::string(argv[i]) == "--queue")
            queueOnly = true;
    for (int i = 1; i + 1 < argc; i += 2) {
        const std::string a = argv[i];
        if (a == "--queue") {
            --i;
            continue;
        }
        if (a == "--files")
            files = std::atoi(argv[i + 1]);
        else if (a == "--runs")
            runs = std::max(1, std::atoi(argv[i + 1]));
        else if (a == "--dir")
            dir = argv[i + 1];
        else if (a == "--threads")
            threads = unsigned(std::atoi(argv[i + 1]));
        else if (a == "--wide") // "1000x1000": folders side by side, files in each
            std::sscanf(argv[i + 1], "%dx%d", &wideFolders, &widePerFolder);
    }

    fs::path tmp;
    if (dir.empty()) {
        tmp = fs::temp_directory_path() / ("wendlemoor-bench-" + std::to_string(getpid()));
        fs::create_directories(tmp / "tree");
        if (wideFolders > 0) {
            benchtree::MakeWideTree(tmp / "tree", wideFolders, widePerFolder);
            files = wideFolders * widePerFolder;
        } else
            benchtree::MakeTree(tmp / "tree", files);
        dir = (tmp / "tree").string();
    }
    const fs::path ref = (tmp.empty() ? fs::temp_directory_path() : tmp) /
                         ("wendlemoor-bench-ref-" + std::to_string(getpid()));
    std::ofstream(ref).put('x');
    // Nothing in the tree may be newer than the reference, so find prints nothing.
    fs::last_write_time(ref, fs::file_time_type::clock::now() + std::chrono::hours(1));
    char refTime[32];
    const std::time_t inAnHour = std::time(nullptr) + 3600;
    std::strftime(refTime, sizeof refTime, "%Y-%m-%d %H:%M:%S", std::localtime(&inAnHour));

    SyncPass::TSyncPass pass;
    pass.FirstSearch = false;
    pass.Running = true;
    FindFile::TFindFile search;
    search.SetLocation(dir);
    search.SetFilename("*.*");
    search.ReadAheadThreads = threads; // as a full pass of the engine lists
    search.OnFound = [&pass](FindFile::TFindFile* sender, const std::string& folder,
                             platform::TSearchRec& entry) {
        if (!pass.Running) { // as the window does
            sender->Abort();
            return;
        }
        for (const auto& line : pass.EntryFound(folder, entry))
            (void)line;
    };

    if (queueOnly) {
        double best = 1e30;
        std::size_t queued = 0;
        for (int i = 0; i < runs; ++i) {
            SyncPass::TSyncPass fresh;
            fresh.FirstSearch = false;
            search.OnFound = [&fresh](FindFile::TFindFile*, const std::string& folder,
                                      platform::TSearchRec& entry) {
                for (const auto& line : fresh.EntryFound(folder, entry))
                    (void)line;
            };
            const PassResult r = runPass(fresh, search, dir);
            best = std::min(best, r.seconds);
            queued = r.queued;
        }
        // The anchor of program_bench.py's first STOR, which prints the ratio.
        std::printf("queue built %.3f s (best of %d), %zu files queued\n", best, runs, queued);
        std::printf("peak RSS %ld KiB\n", peakRssKiB());
        fs::remove(ref);
        if (!tmp.empty())
            fs::remove_all(tmp);
        return 0;
    }

    // First pass: every file is new and queued; it fills KnownFiles and warms caches.
    const std::size_t heapBefore = heapInUse();
    const PassResult first = runPass(pass, search, dir);
    std::vector<SyncPass::TSendEntry>().swap(pass.SendList);
    const std::size_t heapKnown = heapInUse() - heapBefore;
    std::size_t pathBytes = 0;
    for (const auto& [path, k] : pass.KnownFiles)
        pathBytes += path.size();
    const std::size_t known = pass.KnownFiles.size();
    double findCpu = 0;
    runFind(dir, ref.string(), findCpu);

    // The walk alone, to tell the search's share of a pass from the decisions'.
    FindFile::TFindFile walkOnly;
    walkOnly.SetLocation(dir);
    walkOnly.SetFilename("*.*");
    walkOnly.ReadAheadThreads = threads;
    walkOnly.OnFound = [](FindFile::TFindFile*, const std::string&, platform::TSearchRec&) {};

    double bestPass = 1e30, bestFind = 1e30, bestWalk = 1e30;
    double passCpu = 1e30, bestFindCpu = 1e30, bestForget = 1e30;
    double bestFd = 1e30, bestFdCpu = 1e30;
    std::int32_t entries = 0;
    std::size_t queued = 0;
    long heapDuringPass = 0;
    for (int i = 0; i < runs; ++i) {
        const PassResult r = runPass(pass, search, dir);
        heapDuringPass = std::max(heapDuringPass, r.heapGrowth);
        bestPass = std::min(bestPass, r.seconds);
        passCpu = std::min(passCpu, r.cpu);
        entries = r.entries;
        queued = r.queued;
        bestFind = std::min(bestFind, runFind(dir, ref.string(), findCpu));
        bestFindCpu = std::min(bestFindCpu, findCpu);
        double fdCpu = 0;
        if (const double fd = runFd(dir, refTime, fdCpu); fd >= 0) {
            bestFd = std::min(bestFd, fd);
            bestFdCpu = std::min(bestFdCpu, fdCpu);
        }
        const auto w0 = Clock::now();
        walkOnly.Execute();
        bestWalk = std::min(bestWalk, std::chrono::duration<double>(Clock::now() - w0).count());
        // A file deleted since the pass before, which the pass forgets; in
        // turn with the plain pass, so that both meet the same load.
        pass.KnownFiles[dir + "/deleted-since-" + std::to_string(i)] = {};
        bestForget = std::min(bestForget, runPass(pass, search, dir).seconds);
    }
    const bool forgotten = pass.KnownFiles.size() == known;

    const double perFile = known ? double(heapKnown) / double(known) : 0;
    const double pathPerFile = known ? double(pathBytes) / double(known) : 0;
    std::printf("files                 %d (first pass queued %zu, later passes saw %d, queued "
                "%zu)\n",
                int(known), first.queued, entries, queued);
    std::printf("pass (best of %d)      %.3f s\n", runs, bestPass);
    std::printf("pass, 1 file deleted  %.3f s (best of %d)%s: %.2fx the pass (aim <= 1.05x)\n",
                bestForget, runs, forgotten ? "" : ", NOT FORGOTTEN", bestForget / bestPass);
    std::printf("search alone (best)   %.3f s\n", bestWalk);
    std::printf("find -newer (best)    %.3f s\n", bestFind);
    std::printf("ratio pass/find       %.2fx (wall time, lower is better; aim <= 1.0x), %u "
                "listing threads\n",
                bestPass / bestFind, threads);
    std::printf("CPU pass / find       %.3f s / %.3f s: %.2fx (lower is better)\n", passCpu,
                bestFindCpu, passCpu / bestFindCpu);
    if (bestFd < 1e30)
        std::printf("fdfind (best)         %.3f s, CPU %.3f s: pass/fdfind %.2fx wall, %.2fx CPU\n",
                    bestFd, bestFdCpu, bestPass / bestFd, passCpu / bestFdCpu);
    std::printf("KnownFiles heap       %.1f bytes per file, of which path %.1f: %.1f beyond "
                "the path\n",
                perFile, pathPerFile, perFile - pathPerFile);
    std::printf("heap growth in a pass %ld bytes at most, before it commits\n", heapDuringPass);
    std::printf("RSS after the passes  %ld KiB\n", rssKiB());
    std::printf("peak RSS              %ld KiB (the first pass queues every file)\n", peakRssKiB());

    fs::remove(ref);
    if (!tmp.empty())
        fs::remove_all(tmp);
    return 0;
}
