// Saving and loading the state of a target whose known files are those of a
// real tree (filled by a first pass over it, as the engine fills them), best
// of a few runs, with the file's size per known file beyond the paths.
// run.sh times bench/pass's pass over the same tree in the same run and
// prints the ratios.
//
// state_bench --make-tree DIR --files N      generate the tree and stop
// state_bench --dir DIR [--runs K]           measure over an existing tree

#include "engine/SyncPass.h"
#include "engine/SyncState.h"
#include "bench/pass/BenchTree.h"
#include "search/FindFile.h"

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <ctime>
#include <string>
#include <unistd.h>

namespace fs = std::filesystem;
using Clock = std::chrono::steady_clock;

namespace {

double since(Clock::time_point t0) {
    return std::chrono::duration<double>(Clock::now() - t0).count();
}

// CPU time of this thread: what a save costs the pass thread, the disk's wait aside.
double threadCpu() {
    timespec ts{};
    clock_gettime(CLOCK_THREAD_CPUTIME_ID, &ts);
    return double(ts.tv_sec) + double(ts.tv_nsec) / 1e9;
}

// KnownFiles after a first pass over dir.
SyncState::TState stateOfTree(const std::string& dir) {
    SyncPass::TSyncPass pass;
    pass.Running = true;
    FindFile::TFindFile search;
    search.SetLocation(dir);
    search.SetFilename("*.*");
    search.OnFound = [&pass](FindFile::TFindFile*, const std::string& folder,
                             platform::TSearchRec& entry) { (void)pass.EntryFound(folder, entry); };
    pass.BeginPass(dir, "/www/", platform::FileTimeNow());
    search.Execute();
    pass.PassCompleted();
    SyncState::TState state;
    state.KnownFiles = std::move(pass.KnownFiles);
    // A few uploads owed, as after a failed pass.
    for (const auto& [path, known] : state.KnownFiles)
        if (state.PendingFiles.size() < state.KnownFiles.size() / 100)
            state.PendingFiles.insert(path);
    state.LastPassStart = pass.PassStart;
    return state;
}

} // namespace

int main(int argc, char** argv) {
    std::string dir, makeTree;
    int files = 100'000;
    int runs = 5;
    for (int i = 1; i + 1 < argc; i += 2) {
        const std::string a = argv[i];
        if (a == "--dir")
            dir = argv[i + 1];
        else if (a == "--make-tree")
            makeTree = argv[i + 1];
        else if (a == "--files")
            files = std::atoi(argv[i + 1]);
        else if (a == "--runs")
            runs = std::max(1, std::atoi(argv[i + 1]));
    }
    if (!makeTree.empty()) {
        benchtree::MakeTree(makeTree, files);
        return 0;
    }
    if (dir.empty()) {
        std::fprintf(stderr,
                     "usage: state_bench --dir DIR [--runs K] | --make-tree DIR --files N\n");
        return 2;
    }

    const SyncState::TState state = stateOfTree(dir);
    std::size_t pathBytes = 0;
    for (const auto& [path, known] : state.KnownFiles)
        pathBytes += path.size();
    const double known = double(state.KnownFiles.size());

    const fs::path folder =
        fs::temp_directory_path() / ("wendlemoor-state-bench-" + std::to_string(getpid()));
    SyncState::TStateStore store(folder.string());
    const auto target = SyncState::TTarget::FromFields("ftp.example.org", "bench", dir, "/www/");

    double bestEncode = 1e30, bestSave = 1e30, bestLoad = 1e30;
    std::size_t bytes = 0;
    for (int i = 0; i < runs; ++i) {
        auto t0 = Clock::now();
        bytes = SyncState::Encode(state).size();
        bestEncode = std::min(bestEncode, since(t0));

        t0 = Clock::now();
        const SyncState::SaveResult saved = store.Save(target, state);
        bestSave = std::min(bestSave, since(t0));
        if (!saved.Ok) {
            std::fprintf(stderr, "%s\n", saved.Message.c_str());
            return 1;
        }

        t0 = Clock::now();
        SyncState::LoadResult loaded = store.Load(target);
        bestLoad = std::min(bestLoad, since(t0));
        if (loaded.Status != SyncState::LoadResult::EStatus::Loaded ||
            loaded.State.KnownFiles.size() != state.KnownFiles.size()) {
            std::fprintf(stderr, "load failed: %s\n", loaded.Reason.c_str());
            return 1;
        }
    }
    // As the engine saves after an early pass: one known file changed.
    SyncState::TState changing = state;
    if (!store.Save(target, changing).Ok)
        return 1;
    changing.KnownFiles.ChangesSaved(); // as the engine does after each save
    std::vector<std::string> paths;
    for (auto it = changing.KnownFiles.begin(); paths.size() < 100; ++it)
        paths.push_back((*it).first);
    std::vector<double> oneCpu, oneWall;
    for (std::size_t i = 0; i < paths.size(); ++i) {
        SyncPass::TKnownFile k = changing.KnownFiles.at(paths[i]);
        k.LastWrite += 1'000'000'000;
        changing.KnownFiles.Set(paths[i], k);
        const double c0 = threadCpu();
        const auto t0 = Clock::now();
        const SyncState::SaveResult saved = store.Save(target, changing);
        oneWall.push_back(since(t0));
        oneCpu.push_back(threadCpu() - c0);
        if (!saved.Ok) {
            std::fprintf(stderr, "%s\n", saved.Message.c_str());
            return 1;
        }
        changing.KnownFiles.ChangesSaved();
    }
    std::sort(oneCpu.begin(), oneCpu.end());
    std::sort(oneWall.begin(), oneWall.end());
    if (!(store.Load(target).State == changing)) {
        std::fprintf(stderr, "the state saved after single changes differs\n");
        return 1;
    }
    store.Save(target, state);
    if (!(store.Load(target).State == state)) {
        std::fprintf(stderr, "the loaded state differs from the saved one\n");
        return 1;
    }
    fs::remove_all(folder);

    std::printf("known files           %zu (pending %zu)\n", state.KnownFiles.size(),
                state.PendingFiles.size());
    std::printf("encode (best of %d)    %.3f s\n", runs, bestEncode);
    std::printf("save (best of %d)      %.3f s (encode, write, fsync, rename, fsync folder)\n",
                runs, bestSave);
    std::printf("load (best of %d)      %.3f s (read, check, decode, fill the maps)\n", runs,
                bestLoad);
    std::printf("one file changed      %.1f ms CPU, %.1f ms wall (median of %zu saves)\n",
                1e3 * oneCpu[oneCpu.size() / 2], 1e3 * oneWall[oneWall.size() / 2], oneCpu.size());
    std::printf("file size             %zu bytes: %.1f per known file, paths %.1f, beyond the "
                "path %.1f\n",
                bytes, double(bytes) / known, double(pathBytes) / known,
                (double(bytes) - double(pathBytes)) / known);
    return 0;
}
