#include "platform/TreeWatchInotify.h"

#include "platform/Paths.h"

#include <algorithm>
#include <cerrno>
#include <condition_variable>
#include <cstdint>
#include <cstring>
#include <map>
#include <mutex>
#include <set>
#include <string_view>
#include <system_error>
#include <thread>
#include <unordered_map>
#include <unordered_set>
#include <utility>
#include <vector>

#include <dirent.h>
#include <fcntl.h>
#include <poll.h>
#include <sys/eventfd.h>
#include <sys/inotify.h>
#include <sys/stat.h>
#include <unistd.h>

namespace platform {

namespace {

// IN_MODIFY is left out on purpose: a file being written is not done yet, and
// IN_CLOSE_WRITE follows. IN_MOVED_FROM is needed to drop folders moved away.
constexpr std::uint32_t kTreeEvents = IN_CLOSE_WRITE | IN_MOVED_TO | IN_CREATE | IN_ATTRIB |
                                      IN_MOVED_FROM | IN_DELETE_SELF | IN_MOVE_SELF | IN_ONLYDIR;
// The chosen root may itself be a link; folders below it are never followed.
constexpr std::uint32_t kRootMask = kTreeEvents;
constexpr std::uint32_t kFolderMask = kTreeEvents | IN_DONT_FOLLOW;
// A folder above the root only tells when it moves: the root's paths go with it.
constexpr std::uint32_t kAboveMask = IN_MOVE_SELF | IN_DELETE_SELF | IN_ONLYDIR | IN_MASK_ADD;
constexpr std::uint32_t kSelfGone = IN_DELETE_SELF | IN_MOVE_SELF | IN_UNMOUNT | IN_IGNORED;

bool IsDotName(std::string_view name) {
    return !name.empty() && name.front() == '.';
}

std::string ChildPath(const std::string& folder, std::string_view name) {
    std::string path = folder;
    if (path != "/")
        path += PathDelim;
    path += name;
    return path;
}

std::string ParentPath(const std::string& path) {
    const std::size_t slash = path.rfind(PathDelim);
    return slash == 0 || slash == std::string::npos ? std::string("/") : path.substr(0, slash);
}

// True when an ancestor of path (or path itself, when self) is in the set.
bool UnderAny(const std::set<std::string>& folders, const std::string& path, bool self) {
    if (self && folders.count(path))
        return true;
    for (std::string p = path; p.size() > 1;) {
        p = ParentPath(p);
        if (folders.count(p))
            return true;
    }
    return false;
}

// "?" when it cannot be read, as when no descriptor is left to read it with.
std::string SystemValue(const char* name) {
    const std::string path = std::string("/proc/sys/fs/inotify/") + name;
    const int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
    if (fd < 0)
        return "?";
    char text[32];
    const ssize_t n = ::read(fd, text, sizeof text);
    ::close(fd);
    std::size_t len = n > 0 ? static_cast<std::size_t>(n) : 0;
    while (len > 0 && (text[len - 1] == '\n' || text[len - 1] == ' '))
        --len;
    return len == 0 ? "?" : std::string(text, len);
}

std::string ErrorText(int error) {
    return std::system_category().message(error);
}

// What one read of events gathered, merged into the shared state at once.
struct TBatch : TTreeChanges {
    bool Saved = false; // a file closed after writing, or something moved in
    bool Empty() const { return TTreeChanges::Empty() && !Saved; }
};

} // namespace

struct TTreeWatchInotify::Impl {
    TTreeWatchOptions opts;
    TWatchSkip nextSkip; // set by SetSkip, taken by Start
    TWatchSkip skip;     // read by the reading thread while it runs

    // Whether the watch leaves out path (below the root or the root's own).
    bool Skipped(const std::string& path, bool folder) const {
        const std::size_t from = root == "/" ? 1 : root.size() + 1;
        if (path.size() <= from)
            return false;
        const std::string_view relative = std::string_view(path).substr(from);
        if (skip)
            return skip(relative, folder);
        const auto slash = relative.rfind(PathDelim);
        return IsDotName(slash == std::string_view::npos ? relative : relative.substr(slash + 1));
    }

    // Owned by the reading thread while it runs, else by the controlling thread.
    int inotifyFd = -1;
    int wakeFd = -1;
    std::string root;
    int rootWd = -1;
    std::unordered_map<int, std::string> folderOf; // watch -> folder
    std::map<std::string, int> watchOf;            // folder -> watch; a subtree is a range
    std::unordered_set<int> above;                 // watches on the folders above the root
    bool limitHit = false;
    int lastError = 0; // of the last refused watch
    bool live = false; // false once the root went: the reading thread ends

    std::thread reader;
    std::atomic<bool> stopping{false};
    std::atomic<bool> active{false};
    std::atomic<std::size_t> watchCount{0};

    // Shared between the reading thread and the engine, under mu.
    std::mutex mu;
    std::condition_variable changed;
    std::set<std::string> folders;
    std::set<std::string> newFolders;
    bool overflow = false;
    bool saved = false;
    std::vector<TWatchTrouble> troubles;
    unsigned troubleKindsSeen = 0;
    std::uint64_t arrivals = 0;
    std::uint64_t arrivalsSeen = 0;
    std::string injected;
    const std::shared_ptr<TSavedLooks> savedLooks = std::make_shared<TSavedLooks>();

    // Read at once: a writer that starts again after its close makes the
    // look differ from what a later read sees.
    void NoteSaved(const std::string& path) {
        struct stat st {};
        if (::fstatat(AT_FDCWD, path.c_str(), &st, AT_SYMLINK_NOFOLLOW) != 0 ||
            !S_ISREG(st.st_mode))
            return;
        savedLooks->Put(
            path, {std::uint64_t(st.st_dev), std::uint64_t(st.st_ino), std::int64_t(st.st_size),
                   std::int64_t(st.st_mtim.tv_sec) * 1'000'000'000 + st.st_mtim.tv_nsec});
    }

    void Trouble(TBatch& b, TWatchTroubleKind kind, std::string text) {
        b.Troubles.push_back({kind, std::move(text)});
    }

    void CountWatches() { watchCount.store(folderOf.size(), std::memory_order_relaxed); }

    // Returns false when the folder got no watch; a refusal for lack of
    // watches is reported (once) and sets limitHit.
    bool AddWatch(const std::string& folder, std::uint32_t mask, TBatch& b) {
        int wd = -1;
        int error = ENOSPC;
        const bool known = watchOf.count(folder) != 0;
        if (opts.MaxWatches == 0 || known || folderOf.size() < opts.MaxWatches) {
            wd = ::inotify_add_watch(inotifyFd, folder.c_str(), mask);
            error = errno;
        }
        if (wd < 0) {
            lastError = error;
            if (error == ENOSPC || error == ENOMEM) {
                if (!limitHit) {
                    const std::string limit = opts.MaxWatches != 0
                                                  ? std::to_string(opts.MaxWatches) + " (set)"
                                                  : SystemValue("max_user_watches");
                    Trouble(b, TWatchTroubleKind::WatchLimit,
                            "the folder tree needs more watches than the system allows "
                            "(fs.inotify.max_user_watches = " +
                                limit + "): " + std::to_string(folderOf.size()) +
                                " folders watched, " + folder + " and others not");
                }
                limitHit = true;
            }
            // Otherwise gone again, not a folder, or not readable: the search
            // finds nothing there either.
            return false;
        }
        auto [it, fresh] = folderOf.try_emplace(wd, folder);
        if (!fresh && it->second != folder) {
            // The same folder under a new name: a move we saw only in part.
            auto old = watchOf.find(it->second);
            if (old != watchOf.end() && old->second == wd)
                watchOf.erase(old);
            it->second = folder;
        }
        watchOf[folder] = wd;
        CountWatches();
        return true;
    }

    // Watches top and every folder below it. A folder is listed only after it
    // has its watch, so what is made in it meanwhile is either listed or
    // reported by an event. visited, when given, collects the folders seen.
    void AddTree(const std::string& top, bool isRoot, TBatch& b,
                 std::set<std::string>* visited = nullptr) {
        std::vector<std::string> pending{top};
        bool first = true;
        while (!pending.empty()) {
            const std::string folder = std::move(pending.back());
            pending.pop_back();
            const bool asRoot = first && isRoot;
            first = false;
            if (!AddWatch(folder, asRoot ? kRootMask : kFolderMask, b)) {
                if (limitHit)
                    return; // the rest cannot be watched either
                continue;
            }
            if (visited)
                visited->insert(folder);
            const int fd = ::open(folder.c_str(),
                                  O_RDONLY | O_DIRECTORY | O_CLOEXEC | (asRoot ? 0 : O_NOFOLLOW));
            if (fd < 0)
                continue;
            DIR* dir = ::fdopendir(fd);
            if (dir == nullptr) {
                ::close(fd);
                continue;
            }
            while (const dirent* e = ::readdir(dir)) {
                const std::string_view name = e->d_name;
                if (name == "." || name == "..")
                    continue;
                bool isFolder = e->d_type == DT_DIR;
                if (e->d_type == DT_UNKNOWN) {
                    struct stat st {};
                    isFolder = ::fstatat(fd, e->d_name, &st, AT_SYMLINK_NOFOLLOW) == 0 &&
                               S_ISDIR(st.st_mode);
                }
                if (!isFolder)
                    continue;
                std::string child = ChildPath(folder, name);
                if (!Skipped(child, true))
                    pending.push_back(std::move(child));
            }
            ::closedir(dir);
        }
    }

    void Forget(int wd) {
        auto it = folderOf.find(wd);
        if (it == folderOf.end())
            return;
        auto named = watchOf.find(it->second);
        if (named != watchOf.end() && named->second == wd)
            watchOf.erase(named);
        folderOf.erase(it);
        CountWatches();
    }

    // Drops the watches of folder and everything below it.
    void DropTree(const std::string& folder) {
        std::vector<int> gone;
        auto it = watchOf.find(folder);
        if (it != watchOf.end())
            gone.push_back(it->second);
        const std::string prefix = folder + PathDelim;
        for (it = watchOf.lower_bound(prefix);
             it != watchOf.end() && it->first.compare(0, prefix.size(), prefix) == 0; ++it)
            gone.push_back(it->second);
        for (int wd : gone) {
            ::inotify_rm_watch(inotifyFd, wd);
            Forget(wd);
        }
    }

    // After lost events: watch what appeared unseen, drop what went unseen.
    void Relist(TBatch& b) {
        std::set<std::string> visited;
        limitHit = false;
        AddTree(root, true, b, &visited);
        if (limitHit)
            return; // an unfinished listing cannot tell what went
        std::vector<int> gone;
        for (const auto& [wd, folder] : folderOf) {
            auto named = watchOf.find(folder);
            if (!visited.count(folder) || named == watchOf.end() || named->second != wd)
                gone.push_back(wd);
        }
        for (int wd : gone) {
            ::inotify_rm_watch(inotifyFd, wd);
            Forget(wd);
        }
    }

    void RootGone(TBatch& b) {
        Trouble(b, TWatchTroubleKind::RootGone, root + " was moved or deleted");
        live = false;
    }

    void Handle(int wd, std::uint32_t mask, std::string_view name, TBatch& b) {
        if (mask & IN_Q_OVERFLOW) {
            b.Overflow = true;
            Trouble(b, TWatchTroubleKind::Overflow,
                    "too many changes at once: the system dropped change events "
                    "(fs.inotify.max_queued_events = " +
                        SystemValue("max_queued_events") + ")");
            Relist(b);
            return;
        }
        if (above.count(wd)) {
            if (mask & kSelfGone)
                RootGone(b);
            return;
        }
        auto it = folderOf.find(wd);
        if (it == folderOf.end())
            return; // a watch already dropped
        if (wd == rootWd && (mask & kSelfGone)) {
            RootGone(b);
            return;
        }
        if (mask & IN_IGNORED) {
            Forget(wd);
            return;
        }
        // A folder below the root that went is handled by its parent's event.
        if ((mask & kSelfGone) || name.empty())
            return;
        const std::string folder = it->second; // a copy: the maps change below
        const std::string path = ChildPath(folder, name);
        if (Skipped(path, (mask & IN_ISDIR) != 0))
            return;
        if (mask & IN_ISDIR) {
            if (mask & (IN_CREATE | IN_MOVED_TO)) {
                AddTree(path, false, b);
                b.NewFolders.push_back(path);
                // A folder made may be filled next; one moved in is whole.
                b.Saved = b.Saved || (mask & IN_MOVED_TO) != 0;
            } else if (mask & IN_MOVED_FROM) {
                DropTree(path);
            }
            return;
        }
        if (mask & (IN_CLOSE_WRITE | IN_MOVED_TO | IN_CREATE | IN_ATTRIB))
            b.Folders.push_back(folder);
        if (mask & (IN_CLOSE_WRITE | IN_MOVED_TO)) {
            b.Saved = true;
            NoteSaved(path);
        }
    }

    void Decode(const char* bytes, std::size_t size, TBatch& b) {
        std::size_t at = 0;
        while (live && at + sizeof(inotify_event) <= size) {
            inotify_event ev;
            std::memcpy(&ev, bytes + at, sizeof ev); // injected records need not be aligned
            const std::size_t nameAt = at + sizeof ev;
            if (ev.len > size - nameAt)
                return; // a torn record: nothing the kernel sends
            const char* name = bytes + nameAt;
            Handle(ev.wd, ev.mask, std::string_view(name, ::strnlen(name, ev.len)), b);
            at = nameAt + ev.len;
        }
    }

    void Merge(TBatch& b) {
        if (b.Empty())
            return;
        {
            std::lock_guard lock(mu);
            folders.insert(b.Folders.begin(), b.Folders.end());
            newFolders.insert(b.NewFolders.begin(), b.NewFolders.end());
            overflow = overflow || b.Overflow;
            saved = saved || b.Saved;
            for (auto& t : b.Troubles) {
                const unsigned bit = 1u << static_cast<unsigned>(t.Kind);
                if (troubleKindsSeen & bit)
                    continue;
                troubleKindsSeen |= bit;
                troubles.push_back(std::move(t));
            }
            ++arrivals;
        }
        changed.notify_all();
    }

    void Run() {
        alignas(inotify_event) char buffer[64 * 1024];
        pollfd fds[2] = {{inotifyFd, POLLIN, 0}, {wakeFd, POLLIN, 0}};
        while (live && !stopping.load()) {
            if (::poll(fds, 2, -1) < 0) {
                if (errno == EINTR)
                    continue;
                break;
            }
            TBatch b;
            if (fds[1].revents & POLLIN) {
                std::uint64_t count = 0;
                (void)!::read(wakeFd, &count, sizeof count);
                std::string records;
                {
                    std::lock_guard lock(mu);
                    records.swap(injected);
                }
                Decode(records.data(), records.size(), b);
            }
            if (live && (fds[0].revents & POLLIN)) {
                const ssize_t n = ::read(inotifyFd, buffer, sizeof buffer);
                if (n > 0)
                    Decode(buffer, static_cast<std::size_t>(n), b);
            }
            if (!live)
                CloseWatches();
            Merge(b);
        }
    }

    void CloseWatches() {
        active = false;
        if (inotifyFd >= 0)
            ::close(inotifyFd);
        inotifyFd = -1;
        folderOf.clear();
        watchOf.clear();
        above.clear();
        rootWd = -1;
        CountWatches();
    }

    void Stop() {
        if (reader.joinable()) {
            stopping = true;
            const std::uint64_t one = 1;
            (void)!::write(wakeFd, &one, sizeof one);
            reader.join();
        }
        CloseWatches();
        if (wakeFd >= 0)
            ::close(wakeFd);
        wakeFd = -1;
        live = false;
    }

    bool Start(const std::string& given) {
        Stop();
        skip = nextSkip;
        {
            std::lock_guard lock(mu);
            folders.clear();
            newFolders.clear();
            overflow = false;
            saved = false;
            troubles.clear();
            troubleKindsSeen = 0;
            arrivals = arrivalsSeen = 0;
            injected.clear();
        }
        savedLooks->Clear();
        stopping = false;
        limitHit = false;
        TBatch b;
        root = given.empty() ? std::string() : ExcludeTrailingPathDelimiter(ExpandFileName(given));
        if (root.empty()) {
            Trouble(b, TWatchTroubleKind::RootGone, "no local folder to watch");
            Merge(b);
            return false;
        }
        inotifyFd = ::inotify_init1(IN_NONBLOCK | IN_CLOEXEC);
        if (inotifyFd >= 0)
            wakeFd = ::eventfd(0, EFD_NONBLOCK | EFD_CLOEXEC);
        if (inotifyFd < 0 || wakeFd < 0) {
            const int error = errno;
            Trouble(b, TWatchTroubleKind::NoInstance,
                    "cannot watch " + root + ": " +
                        (error == EMFILE
                             ? "no inotify instance left "
                               "(fs.inotify.max_user_instances = " +
                                   SystemValue("max_user_instances") + ") or too many open files"
                             : ErrorText(error)));
            Stop();
            Merge(b);
            return false;
        }
        live = true;
        AddTree(root, true, b);
        auto r = watchOf.find(root);
        if (r == watchOf.end()) {
            if (!limitHit)
                Trouble(b, TWatchTroubleKind::RootGone,
                        "cannot watch " + root + ": " + ErrorText(lastError));
            Stop();
            Merge(b);
            return false;
        }
        rootWd = r->second;
        for (std::string p = ParentPath(root); p != "/"; p = ParentPath(p)) {
            const int wd = ::inotify_add_watch(inotifyFd, p.c_str(), kAboveMask);
            if (wd >= 0 && !folderOf.count(wd))
                above.insert(wd);
        }
        active = true;
        Merge(b);
        reader = std::thread([this] { Run(); });
        return true;
    }
};

TTreeWatchInotify::TTreeWatchInotify(const TTreeWatchOptions& options)
    : d(std::make_unique<Impl>()) {
    d->opts = options;
}

TTreeWatchInotify::~TTreeWatchInotify() {
    d->Stop();
}

void TTreeWatchInotify::SetSkip(TWatchSkip skip) {
    d->nextSkip = std::move(skip);
}

bool TTreeWatchInotify::Start(const std::string& root) {
    return d->Start(root);
}

void TTreeWatchInotify::Stop() {
    d->Stop();
}

bool TTreeWatchInotify::Active() const {
    return d->active.load();
}

std::size_t TTreeWatchInotify::WatchCount() const {
    return d->watchCount.load(std::memory_order_relaxed);
}

TTreeChanges TTreeWatchInotify::TakeChanges() {
    TTreeChanges out;
    std::lock_guard lock(d->mu);
    for (const auto& f : d->newFolders)
        if (!UnderAny(d->newFolders, f, false))
            out.NewFolders.push_back(f);
    for (const auto& f : d->folders)
        if (!UnderAny(d->newFolders, f, true))
            out.Folders.push_back(f);
    out.Overflow = d->overflow;
    out.Troubles = std::move(d->troubles);
    d->folders.clear();
    d->newFolders.clear();
    d->overflow = false;
    d->troubles.clear();
    return out;
}

TWaitResult TTreeWatchInotify::WaitForChange(Clock::time_point deadline,
                                             const std::atomic<bool>* cancel) {
    std::unique_lock lock(d->mu);
    for (;;) {
        if (cancel != nullptr && cancel->load())
            return TWaitResult::Cancelled;
        if (d->arrivals != d->arrivalsSeen) {
            d->arrivalsSeen = d->arrivals;
            return TWaitResult::Changed;
        }
        if (Clock::now() >= deadline)
            return TWaitResult::TimedOut;
        if (deadline == Clock::time_point::max())
            d->changed.wait(lock);
        else
            d->changed.wait_until(lock, deadline);
    }
}

void TTreeWatchInotify::Wake() {
    { std::lock_guard lock(d->mu); }
    d->changed.notify_all();
}

bool TTreeWatchInotify::TakeSaves() {
    std::lock_guard lock(d->mu);
    return std::exchange(d->saved, false);
}

std::shared_ptr<const TSavedLooks> TTreeWatchInotify::SavedLooks() const {
    return d->savedLooks;
}

void TTreeWatchInotify::InjectEvents(std::string records) {
    if (!Active())
        return;
    {
        std::lock_guard lock(d->mu);
        d->injected += records;
    }
    const std::uint64_t one = 1;
    (void)!::write(d->wakeFd, &one, sizeof one);
}

std::unique_ptr<TTreeWatch> NewTreeWatch(const TTreeWatchOptions& options) {
    return std::make_unique<TTreeWatchInotify>(options);
}

} // namespace platform
