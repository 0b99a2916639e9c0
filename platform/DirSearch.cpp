#include "platform/DirSearch.h"

#include <atomic>
#include <cerrno>
#include <condition_variable>
#include <deque>
#include <dirent.h>
#include <fcntl.h>
#include <mutex>
#include <sys/stat.h>
#include <sys/sysmacros.h>
#include <thread>
#include <unistd.h>
#include <unordered_map>

namespace platform {

namespace {

// What the search yields for one name; filled by statEntry.
struct EntryStat {
    bool directory = false;
    bool writable = false;
    std::int64_t size = 0;
    TFileTime created = 0, accessed = 0, written = 0;
    std::int32_t packed = 0; // written, as the record's Time (on a helper when read ahead)
    std::uint64_t dev = 0, ino = 0;
};

} // namespace

// A folder as a helper read it: every entry that any FindFirst could yield,
// with what the system said of it.
struct TDirReadAhead::TListing {
    int openError = 0;     // the folder could not be opened: all there is
    int endError = ENOENT; // what ended the reading (ENOENT: the end)
    struct Entry {
        std::uint32_t nameAt, nameLength;
        unsigned char type; // d_type
        bool symlink;
        EntryStat st;
    };
    std::string names;
    std::vector<Entry> entries;
};

// An open folder; shared with the runs of its entries that helpers may still
// be asking about after the walk has closed it.
struct OpenDir {
    DIR* dir = nullptr;
    explicit OpenDir(DIR* d) : dir(d) {}
    OpenDir(const OpenDir&) = delete;
    OpenDir& operator=(const OpenDir&) = delete;
    ~OpenDir() { ::closedir(dir); }
};

// A run of names read from one folder, in its order, whose status calls are
// made by whichever thread comes first.
struct TDirReadAhead::TStatRun {
    enum : int { Free, Taken, Done };
    std::shared_ptr<OpenDir> dir;
    std::string names; // each followed by a NUL
    struct Item {
        std::uint32_t nameAt, nameLength;
        unsigned char type; // d_type
        bool ok = false;    // a directory or a regular file, reached
        bool symlink = false;
        EntryStat st;
    };
    std::vector<Item> items;
    std::atomic<int> state{Free};

    const char* name(const Item& i) const { return names.data() + i.nameAt; }
    void add(const char* name, std::size_t len, unsigned char type) {
        items.push_back({std::uint32_t(names.size()), std::uint32_t(len), type, false, false, {}});
        names.append(name, len);
        names += '\0';
    }
};

struct DirHandle {
    std::shared_ptr<OpenDir> dir;
    std::unique_ptr<TDirReadAhead::TListing> listing; // instead of dir
    std::size_t next = 0;                             // in listing, or in window.front()
    std::string mask;
    int attr = 0;
    // Names read from dir and not yet yielded, in runs; their status calls
    // are shared with ahead's helpers once the folder is found large.
    TDirReadAhead* ahead = nullptr;
    std::deque<std::shared_ptr<TDirReadAhead::TStatRun>> window;
    std::size_t namesRead = 0;
    bool large = false;
    bool ended = false;
    int endError = ENOENT;
};

namespace {

TFileTime toFileTime(std::int64_t sec, std::int64_t nsec) {
    return sec * 1'000'000'000 + nsec;
}

TFileTime toFileTime(const statx_timestamp& t) {
    return toFileTime(t.tv_sec, t.tv_nsec);
}

std::atomic<bool> haveStatx{true};

thread_local bool onHelper = false; // a read-ahead's own thread

// Follows links. False for anything that cannot be stat'ed (a dangling link)
// and for anything but a directory or a regular file.
bool statEntry(int dirFd, const char* name, EntryStat& out) {
    mode_t mode = 0;
    if (haveStatx.load(std::memory_order_relaxed)) {
        struct statx sx {};
        if (::statx(dirFd, name, AT_STATX_SYNC_AS_STAT, STATX_BASIC_STATS | STATX_BTIME, &sx) ==
            0) {
            mode = sx.stx_mode;
            out.size = static_cast<std::int64_t>(sx.stx_size);
            out.accessed = toFileTime(sx.stx_atime);
            out.written = toFileTime(sx.stx_mtime);
            out.created =
                (sx.stx_mask & STATX_BTIME) ? toFileTime(sx.stx_btime) : toFileTime(sx.stx_ctime);
            out.dev = ::makedev(sx.stx_dev_major, sx.stx_dev_minor);
            out.ino = sx.stx_ino;
        } else if (errno == ENOSYS) {
            haveStatx.store(false, std::memory_order_relaxed);
        } else {
            return false;
        }
    }
    if (!haveStatx.load(std::memory_order_relaxed)) {
        struct stat st {};
        if (::fstatat(dirFd, name, &st, 0) != 0)
            return false;
        mode = st.st_mode;
        out.size = static_cast<std::int64_t>(st.st_size);
        out.accessed = toFileTime(st.st_atim.tv_sec, st.st_atim.tv_nsec);
        out.written = toFileTime(st.st_mtim.tv_sec, st.st_mtim.tv_nsec);
        out.created = toFileTime(st.st_ctim.tv_sec, st.st_ctim.tv_nsec);
        out.dev = st.st_dev;
        out.ino = st.st_ino;
    }
    if (!S_ISDIR(mode) && !S_ISREG(mode))
        return false;
    out.directory = S_ISDIR(mode);
    out.writable = (mode & S_IWUSR) != 0;
    out.packed = DateTimeToFileDate(FileTimeToDateTime(out.written));
    return true;
}

// The refusals that need no status call: "." and "..", hidden names unless
// asked for, what is never yielded, folders unless asked for, the mask.
bool wanted(const char* name, std::size_t len, unsigned char type, const DirHandle& h) {
    if (name[0] == '.' &&
        ((name[1] == '\0' || (name[1] == '.' && name[2] == '\0')) || !(h.attr & faHidden)))
        return false;
    switch (type) {
    case DT_FIFO:
    case DT_SOCK:
    case DT_CHR:
    case DT_BLK:
        return false;
    case DT_DIR:
        if (!(h.attr & faDirectory))
            return false;
        break;
    default:
        break;
    }
    return MatchesWildcard(std::string_view(name, len), h.mask);
}

bool isLink(int dirFd, const char* name, unsigned char type) {
    if (type != DT_UNKNOWN)
        return type == DT_LNK;
    struct stat own {};
    return ::fstatat(dirFd, name, &own, AT_SYMLINK_NOFOLLOW) == 0 && S_ISLNK(own.st_mode);
}

constexpr std::size_t kRunNames = 256;
// A folder with more names to stat than this shares its status calls out.
constexpr std::size_t kLargeFolder = 2048;
// Runs read ahead of the one being yielded, in a large folder.
constexpr std::size_t kWindowRuns = 64;
static_assert(kLargeFolder % kRunNames == 0);

void statRun(TDirReadAhead::TStatRun& run) {
    const int fd = ::dirfd(run.dir->dir);
    for (auto& item : run.items) {
        const char* name = run.name(item);
        item.ok = statEntry(fd, name, item.st);
        if (item.ok)
            item.symlink = isLink(fd, name, item.type);
    }
}

// Fills rec for an entry the system described; false when attr refuses it.
bool fill(const char* name, std::size_t len, const EntryStat& st, bool symlink, const DirHandle& h,
          TSearchRec& rec) {
    int attr = st.directory ? faDirectory : faArchive;
    if (!st.writable)
        attr |= faReadOnly;
    if (name[0] == '.')
        attr |= faHidden;
    // Entries with a special flag come only when that flag is asked for.
    if ((attr & (faHidden | faSysFile | faDirectory)) & ~h.attr)
        return false;
    rec.Name.assign(name, len);
    rec.Attr = attr;
    rec.Size = st.size;
    rec.Time = st.packed;
    rec.FindData.ftCreationTime = st.created;
    rec.FindData.ftLastAccessTime = st.accessed;
    rec.FindData.ftLastWriteTime = st.written;
    rec.FindData.dev = st.dev;
    rec.FindData.ino = st.ino;
    rec.FindData.symlink = symlink;
    return true;
}

// Reads the next run of wanted names from dir; empty at the end.
std::shared_ptr<TDirReadAhead::TStatRun> readRun(DirHandle& h) {
    auto run = std::make_shared<TDirReadAhead::TStatRun>();
    run->dir = h.dir;
    while (!h.ended && run->items.size() < kRunNames) {
        errno = 0;
        const dirent* e = ::readdir(h.dir->dir);
        if (!e) {
            h.ended = true;
            h.endError = errno != 0 ? errno : ENOENT;
            break;
        }
        const std::size_t len = std::char_traits<char>::length(e->d_name);
        // Cheap refusals before any system call.
        if (wanted(e->d_name, len, e->d_type, h))
            run->add(e->d_name, len, e->d_type);
    }
    h.namesRead += run->items.size();
    return run;
}

// Reads runs into the window: one at a time in a small folder, enough to
// tell a large one, and in a large one as many as keep the helpers busy.
// False when there is nothing more.
bool refill(DirHandle& h) {
    std::vector<std::shared_ptr<TDirReadAhead::TStatRun>> fresh;
    const auto readUpTo = [&](std::size_t runs) {
        while (!h.ended && h.window.size() < runs) {
            auto run = readRun(h);
            if (run->items.empty())
                break;
            h.window.push_back(run);
            fresh.push_back(std::move(run));
        }
    };
    if (!h.ahead) {
        readUpTo(1);
    } else if (!h.large) {
        readUpTo(kLargeFolder / kRunNames);
        if (!h.ended) {
            h.large = true;
            readUpTo(kWindowRuns);
        }
    } else {
        readUpTo(kWindowRuns);
    }
    if (h.large && !fresh.empty())
        h.ahead->Share(fresh);
    return !h.window.empty();
}

// Reads on to the next entry that matches; fills rec. 0 or an error number.
int advance(TSearchRec& rec) {
    DirHandle& h = *rec.Handle;
    if (h.listing) {
        const TDirReadAhead::TListing& l = *h.listing;
        while (h.next < l.entries.size()) {
            const auto& e = l.entries[h.next++];
            const char* name = l.names.data() + e.nameAt;
            if (wanted(name, e.nameLength, e.type, h) &&
                fill(name, e.nameLength, e.st, e.symlink, h, rec))
                return 0;
        }
        return l.endError;
    }
    for (;;) {
        // A large folder's window is topped up at half, so the helpers have
        // runs to stat while the walk reads names.
        const bool low = h.large && !h.ended && h.window.size() <= kWindowRuns / 2;
        if ((h.window.empty() || low) && !refill(h))
            return h.endError;
        TDirReadAhead::TStatRun& run = *h.window.front();
        if (run.state.load(std::memory_order_acquire) != TDirReadAhead::TStatRun::Done) {
            if (h.ahead) {
                h.ahead->Finish(run);
            } else {
                statRun(run);
                run.state.store(TDirReadAhead::TStatRun::Done, std::memory_order_relaxed);
            }
        }
        while (h.next < run.items.size()) {
            const auto& item = run.items[h.next++];
            if (item.ok && fill(run.name(item), item.nameLength, item.st, item.symlink, h, rec))
                return 0;
        }
        h.window.pop_front();
        h.next = 0;
    }
}

// Opens folder for listing; 0 or an errno value.
int openFolder(const std::string& folder, std::shared_ptr<OpenDir>& dir) {
    const int fd = ::open(folder.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    if (fd < 0)
        return errno != 0 ? errno : ENOENT;
    DIR* d = ::fdopendir(fd);
    if (!d) {
        const int err = errno;
        ::close(fd);
        return err != 0 ? err : ENOENT;
    }
    dir = std::make_shared<OpenDir>(d);
    return 0;
}

// A helper's reading of folder: every entry advance() could yield for some
// attr and mask. Ends early (incomplete) once stop is set. A large folder's
// status calls are shared with the other helpers.
std::unique_ptr<TDirReadAhead::TListing>
readFolder(const std::string& folder, const std::atomic<bool>& stop, TDirReadAhead& ahead) {
    auto l = std::make_unique<TDirReadAhead::TListing>();
    std::shared_ptr<OpenDir> dir;
    if ((l->openError = openFolder(folder, dir)) != 0)
        return l;
    std::vector<std::shared_ptr<TDirReadAhead::TStatRun>> runs;
    std::size_t names = 0, sharedUpTo = 0;
    bool shared = false;
    const auto shareUpTo = [&](std::size_t end) {
        if (end > sharedUpTo)
            ahead.Share(
                {runs.begin() + std::ptrdiff_t(sharedUpTo), runs.begin() + std::ptrdiff_t(end)});
        sharedUpTo = end;
    };
    while (!stop.load(std::memory_order_relaxed)) {
        errno = 0;
        const dirent* e = ::readdir(dir->dir);
        if (!e) {
            l->endError = errno != 0 ? errno : ENOENT;
            break;
        }
        const char* name = e->d_name;
        if (name[0] == '.' && (name[1] == '\0' || (name[1] == '.' && name[2] == '\0')))
            continue;
        if (e->d_type == DT_FIFO || e->d_type == DT_SOCK || e->d_type == DT_CHR ||
            e->d_type == DT_BLK)
            continue;
        if (runs.empty() || runs.back()->items.size() == kRunNames) {
            if (shared)
                shareUpTo(runs.size());
            runs.push_back(std::make_shared<TDirReadAhead::TStatRun>());
            runs.back()->dir = dir;
        }
        runs.back()->add(name, std::char_traits<char>::length(name), e->d_type);
        if (++names == kLargeFolder) {
            shared = true;
            shareUpTo(runs.size()); // the last run is full here
        }
    }
    if (stop.load(std::memory_order_relaxed))
        return l;
    if (shared)
        shareUpTo(runs.size());
    for (const auto& run : runs) {
        if (shared)
            ahead.Finish(*run);
        else
            statRun(*run);
        for (const auto& item : run->items) {
            if (!item.ok)
                continue;
            TDirReadAhead::TListing::Entry entry{};
            entry.st = item.st;
            entry.nameAt = std::uint32_t(l->names.size());
            entry.nameLength = item.nameLength;
            entry.type = item.type;
            entry.symlink = item.symlink;
            l->names.append(run->name(item), item.nameLength);
            l->entries.push_back(entry);
        }
    }
    return l;
}

} // namespace

int FindFirst(const std::string& pathMask, int attr, TSearchRec& rec, TDirReadAhead* ahead) {
    FindClose(rec);
    const std::size_t slash = pathMask.rfind('/');
    const bool bare = slash == std::string::npos;
    const std::string folder = bare         ? std::string(1, '.')
                               : slash == 0 ? std::string(1, '/')
                                            : pathMask.substr(0, slash);
    auto handle = std::make_shared<DirHandle>();
    handle->mask = bare ? pathMask : pathMask.substr(slash + 1);
    handle->attr = attr;

    handle->ahead = ahead;
    if (ahead)
        handle->listing = ahead->Take(folder);
    if (handle->listing) {
        if (const int err = handle->listing->openError)
            return err;
    } else if (const int err = openFolder(folder, handle->dir)) {
        return err;
    }
    rec.Handle = std::move(handle);
    const int rc = advance(rec);
    if (rc != 0)
        FindClose(rec);
    return rc;
}

int FindNext(TSearchRec& rec) {
    if (!rec.Handle)
        return EBADF;
    return advance(rec);
}

void FindClose(TSearchRec& rec) {
    rec.Handle.reset();
}

// --- Read-ahead -------------------------------------------------------------

struct TDirReadAhead::Impl {
    enum class EState { Queued, Reading, Ready };
    struct TSlot {
        EState state = EState::Queued;
        std::unique_ptr<TListing> listing;
    };
    // Entries read and not yet taken, at most: a helper far ahead waits.
    static constexpr std::size_t kHeldMax = 64 * 1024;

    std::mutex mu;
    std::condition_variable work;  // helpers: something to read, or room again
    std::condition_variable ready; // the walk: a listing it waits for is done
    std::deque<std::string> queue; // next first; entries taken meanwhile are skipped
    std::unordered_map<std::string, TSlot> slots;
    std::size_t held = 0;
    std::atomic<bool> stopping{false};
    // Runs of large folders, before any folder: someone waits for them.
    std::deque<std::shared_ptr<TStatRun>> runs;
    std::condition_variable runDone;
    std::atomic<std::size_t> statedByHelpers{0};
    unsigned helpers = 0;
    std::vector<std::thread> threads;
};

TDirReadAhead::TDirReadAhead(unsigned threads) : d(std::make_unique<Impl>()) {
    d->helpers = threads;
}

void TDirReadAhead::StartHelpers() {
    if (d->threads.size() == d->helpers)
        return;
    for (unsigned i = 0; i < d->helpers; ++i)
        d->threads.emplace_back([this] { Run(); });
}

std::size_t TDirReadAhead::StatedByHelpers() const {
    return d->statedByHelpers.load();
}

void TDirReadAhead::Share(const std::vector<std::shared_ptr<TStatRun>>& runs) {
    {
        std::lock_guard lock(d->mu);
        StartHelpers();
        d->runs.insert(d->runs.end(), runs.begin(), runs.end());
    }
    d->work.notify_all();
}

void TDirReadAhead::Finish(TStatRun& run) {
    int expected = TStatRun::Free;
    if (run.state.compare_exchange_strong(expected, TStatRun::Taken)) {
        statRun(run);
        if (onHelper)
            d->statedByHelpers += run.items.size();
        run.state.store(TStatRun::Done, std::memory_order_release);
        return;
    }
    if (expected == TStatRun::Done)
        return;
    std::unique_lock lock(d->mu);
    d->runDone.wait(lock, [&] { return run.state.load() == TStatRun::Done; });
}

TDirReadAhead::~TDirReadAhead() {
    {
        std::lock_guard lock(d->mu);
        d->stopping = true;
    }
    d->work.notify_all();
    for (std::thread& t : d->threads)
        t.join();
}

void TDirReadAhead::Expect(const std::vector<std::string>& folders) {
    {
        std::lock_guard lock(d->mu);
        StartHelpers();
        for (auto f = folders.rbegin(); f != folders.rend(); ++f)
            if (d->slots.try_emplace(*f).second)
                d->queue.push_front(*f);
    }
    d->work.notify_all();
}

std::unique_ptr<TDirReadAhead::TListing> TDirReadAhead::Take(const std::string& folder) {
    std::unique_lock lock(d->mu);
    const auto it = d->slots.find(folder);
    if (it == d->slots.end())
        return nullptr;
    if (it->second.state == Impl::EState::Queued) {
        d->slots.erase(it); // no helper has begun it: listing it now is sooner
        return nullptr;
    }
    Impl::TSlot& slot = it->second;
    d->ready.wait(lock, [&] { return slot.state == Impl::EState::Ready; });
    std::unique_ptr<TListing> listing = std::move(slot.listing);
    d->slots.erase(folder);
    d->held -= listing->entries.size();
    lock.unlock();
    d->work.notify_one();
    return listing;
}

void TDirReadAhead::Run() {
    onHelper = true;
    std::unique_lock lock(d->mu);
    for (;;) {
        d->work.wait(lock, [this] {
            return d->stopping || !d->runs.empty() ||
                   (!d->queue.empty() && d->held < Impl::kHeldMax);
        });
        if (d->stopping)
            return;
        if (!d->runs.empty()) {
            const std::shared_ptr<TStatRun> run = std::move(d->runs.front());
            d->runs.pop_front();
            int expected = TStatRun::Free;
            if (!run->state.compare_exchange_strong(expected, TStatRun::Taken))
                continue; // its owner got there first
            lock.unlock();
            statRun(*run);
            d->statedByHelpers += run->items.size();
            lock.lock();
            run->state.store(TStatRun::Done, std::memory_order_release);
            d->runDone.notify_all();
            continue;
        }
        const std::string folder = std::move(d->queue.front());
        d->queue.pop_front();
        const auto it = d->slots.find(folder);
        if (it == d->slots.end() || it->second.state != Impl::EState::Queued)
            continue; // taken by the walk, or expected twice
        // The element outlives rehashing; only Take erases a slot being
        // read, once it is ready.
        Impl::TSlot& slot = it->second;
        slot.state = Impl::EState::Reading;
        lock.unlock();
        std::unique_ptr<TListing> listing = readFolder(folder, d->stopping, *this);
        lock.lock();
        d->held += listing->entries.size();
        slot.listing = std::move(listing);
        slot.state = Impl::EState::Ready;
        d->ready.notify_all();
    }
}

} // namespace platform
