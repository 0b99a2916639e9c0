// Times starting a tree watch on a generated tree against `inotifywait -r -m`
// setting up on the same tree (until it prints "Watches established"), best of
// a few runs each, warm caches, and the CPU time an idle watch uses.
//
//   watch_bench [--files N] [--folders N] [--runs N] [--idle SECONDS] [--dir PARENT]

#include "bench/support/TreeBench.h"
#include "platform/TreeWatch.h"

#include <chrono>
#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fcntl.h>
#include <filesystem>
#include <spawn.h>
#include <string>
#include <sys/resource.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <thread>
#include <unistd.h>
#include <vector>

extern char** environ;

namespace {

using Clock = std::chrono::steady_clock;

void fail(const std::string& what) {
    std::perror(what.c_str());
    std::exit(1);
}

// User and system time of the whole process, so work done on any of its threads counts.
// RUSAGE_SELF leaves child processes out, so inotifywait's time does not enter.
double cpuSeconds() {
    rusage u{};
    ::getrusage(RUSAGE_SELF, &u);
    return static_cast<double>(u.ru_utime.tv_sec + u.ru_stime.tv_sec) +
           static_cast<double>(u.ru_utime.tv_usec + u.ru_stime.tv_usec) / 1e6;
}

struct StartResult {
    double seconds;
    std::size_t watches;
};

// Leaves the watch running, so the caller stops it before the next start. The second clock reading
// comes before WatchCount(), which is thus not timed.
StartResult startOurs(platform::TTreeWatch& watch, const std::string& tree) {
    const auto t0 = Clock::now();
    if (!watch.Start(tree)) {
        for (const auto& t : watch.TakeChanges().Troubles)
            std::fprintf(stderr, "%s\n", t.Text.c_str());
        std::exit(1);
    }
    const auto t1 = Clock::now();
    return {std::chrono::duration<double>(t1 - t0).count(), watch.WatchCount()};
}

// Seconds from spawning inotifywait until it says its watches are set up;
// the process is ended by its PID afterwards.
double startInotifywait(const std::string& tree) {
    int err[2];
    if (::pipe(err) != 0)
        fail("pipe");
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    // The child's stderr becomes the pipe and its stdout is dropped. The copy to 2 has to come
    // before the closes, which would leave nothing to copy.
    posix_spawn_file_actions_adddup2(&actions, err[1], 2);
    posix_spawn_file_actions_addopen(&actions, 1, "/dev/null", O_WRONLY, 0);
    posix_spawn_file_actions_addclose(&actions, err[0]);
    posix_spawn_file_actions_addclose(&actions, err[1]);
    std::string a0 = "inotifywait", a1 = "-r", a2 = "-m", a3 = tree;
    char* args[] = {a0.data(), a1.data(), a2.data(), a3.data(), nullptr};
    pid_t pid = 0;
    const auto t0 = Clock::now();
    if (posix_spawnp(&pid, "inotifywait", &actions, nullptr, args, environ) != 0)
        fail("inotifywait (package inotify-tools)");
    // The parent's write end is closed too before the first read: were it kept, a child that exits
    // early would never bring the read to an end, and the loop would hang.
    posix_spawn_file_actions_destroy(&actions);
    ::close(err[1]);
    std::string said;
    char buf[4096];
    bool ready = false;
    // The message may arrive split over two reads, so the whole text so far is searched each time.
    // The loop also ends when the child's stderr closes, with ready still false.
    for (ssize_t n; !ready && (n = ::read(err[0], buf, sizeof buf)) > 0;) {
        said.append(buf, static_cast<std::size_t>(n));
        ready = said.find("Watches established") != std::string::npos;
    }
    // Read before the signal and the wait, so ending the process is not timed.
    const auto t1 = Clock::now();
    ::kill(pid, SIGTERM);
    ::close(err[0]);
    int status = 0;
    ::waitpid(pid, &status, 0);
    if (!ready) {
        std::fprintf(stderr, "inotifywait did not set up its watches:\n%s\n", said.c_str());
        std::exit(1);
    }
    return std::chrono::duration<double>(t1 - t0).count();
}

} // namespace

int main(int argc, char** argv) {
    const benchsupport::TTreeOptions o =
        benchsupport::ParseTreeOptions(argc, argv, {{"--idle", 10}});
    const long idleSeconds = o.extra.at("--idle");
    // mkdtemp makes the folder and writes its real name over the X's in place; MakeTree() needs it
    // to exist, as it makes only what lies below.
    std::string root = o.parent + "/wm-watch-bench-XXXXXX";
    if (!::mkdtemp(root.data()))
        fail("mkdtemp");
    std::printf("tree: %ld files in %ld folders under %s\n", o.files,
                benchsupport::MakeTree(root, o.files, o.folders), root.c_str());

    auto watch = platform::NewTreeWatch();
    // One untimed round of each warms the caches.
    startOurs(*watch, root);
    watch->Stop();
    startInotifywait(root);

    double ours = 1e9, theirs = 1e9, oursCpu = 0;
    std::size_t watches = 0;
    for (int r = 0; r < o.runs; ++r) {
        const double cpu0 = cpuSeconds();
        const StartResult s = startOurs(*watch, root);
        const double cpu = cpuSeconds() - cpu0;
        watch->Stop();
        // The CPU time kept is that of the fastest start, not the lowest seen, so both printed
        // figures describe one run.
        if (s.seconds < ours) {
            ours = s.seconds;
            oursCpu = cpu;
        }
        watches = s.watches;
        theirs = std::min(theirs, startInotifywait(root));
    }
    std::printf("Start (watches set up):         %.4f s, %zu folders watched, CPU %.4f s\n", ours,
                watches, oursCpu);
    std::printf("inotifywait -r -m, established: %.4f s\n", theirs);
    std::printf("ratio Start/inotifywait:        %.2fx (time, lower is better; aim <= 1.0x)\n",
                ours / theirs);

    if (idleSeconds > 0) {
        // The CPU reading comes after the start, so setting up is left out. With 10 s of idling,
        // 0.005 s of CPU gives 0.00050, just at the aim.
        startOurs(*watch, root);
        const double cpu0 = cpuSeconds();
        std::this_thread::sleep_for(std::chrono::seconds(idleSeconds));
        const double cpu = cpuSeconds() - cpu0;
        watch->Stop();
        // Its anchor is the time itself: CPU time / wall time.
        std::printf("idle watch over %ld s: CPU %.6f s, ratio CPU / wall time %.5f (aim <= "
                    "0.0005, 0.05 %% of one core)\n",
                    idleSeconds, cpu, cpu / double(idleSeconds));
    }

    // With ec given, a tree that cannot be removed does not change the exit code.
    std::error_code ec;
    std::filesystem::remove_all(root, ec);
    return 0;
}
