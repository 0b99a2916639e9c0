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

struct DirHandle {
    DIR* dir = nullptr;
    std::unique_ptr<TDirReadAhead::TListing> listing; // instead of dir
    std::size_t next = 0;                             // in listing
    std::string mask;
    int attr = 0;

    DirHandle() = default;
    DirHandle(const DirHandle&) = delete;
    DirHandle& operator=(const DirHandle&) = delete;
    ~DirHandle() {
        if (dir)
            ::closedir(dir);
    }
};

namespace {

TFileTime toFileTime(std::int64_t sec, std::int64_t nsec) {
    return sec * 1'000'000'000 + nsec;
}

TFileTime toFileTime(const statx_timestamp& t) {
    return toFileTime(t.tv_sec, t.tv_nsec);
}

std::atomic<bool> haveStatx{true};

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

// Fills rec for an entry the system described; false when attr refuses it.
bool fill(const char* name, std::size_t len, const EntryStat& st, bool symlink,
          const DirHandle& h, TSearchRec& rec) {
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
    const int fd = ::dirfd(h.dir);
    for (;;) {
        errno = 0;
        const dirent* e = ::readdir(h.dir);
        if (!e)
            return errno != 0 ? errno : ENOENT;
        const char* name = e->d_name;
        const std::size_t len = std::char_traits<char>::length(name);
        // Cheap refusals before any system call.
        if (!wanted(name, len, e->d_type, h))
            continue;
        EntryStat st;
        if (!statEntry(fd, name, st))
            continue;
        if (fill(name, len, st, isLink(fd, name, e->d_type), h, rec))
            return 0;
    }
}

// Opens folder for listing; 0 or an errno value.
int openFolder(const std::string& folder, DIR*& dir) {
    const int fd = ::open(folder.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    if (fd < 0)
        return errno != 0 ? errno : ENOENT;
    dir = ::fdopendir(fd);
    if (!dir) {
        const int err = errno;
        ::close(fd);
        return err != 0 ? err : ENOENT;
    }
    return 0;
}

// A helper's reading of folder: every entry advance() could yield for some
// attr and mask. Ends early (incomplete) once stop is set.
std::unique_ptr<TDirReadAhead::TListing> readFolder(const std::string& folder,
                                                    const std::atomic<bool>& stop) {
    auto l = std::make_unique<TDirReadAhead::TListing>();
    DIR* dir = nullptr;
    if ((l->openError = openFolder(folder, dir)) != 0)
        return l;
    const int fd = ::dirfd(dir);
    while (!stop.load(std::memory_order_relaxed)) {
        errno = 0;
        const dirent* e = ::readdir(dir);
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
        TDirReadAhead::TListing::Entry entry{};
        if (!statEntry(fd, name, entry.st))
            continue;
        entry.nameAt = std::uint32_t(l->names.size());
        entry.nameLength = std::uint32_t(std::char_traits<char>::length(name));
        entry.type = e->d_type;
        entry.symlink = isLink(fd, name, e->d_type);
        l->names.append(name, entry.nameLength);
        l->entries.push_back(entry);
    }
    ::closedir(dir);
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
    std::vector<std::thread> threads;
};

TDirReadAhead::TDirReadAhead(unsigned threads) : d(std::make_unique<Impl>()) {
    for (unsigned i = 0; i < threads; ++i)
        d->threads.emplace_back([this] { Run(); });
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
    std::unique_lock lock(d->mu);
    for (;;) {
        d->work.wait(lock, [this] {
            return d->stopping || (!d->queue.empty() && d->held < Impl::kHeldMax);
        });
        if (d->stopping)
            return;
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
        std::unique_ptr<TListing> listing = readFolder(folder, d->stopping);
        lock.lock();
        d->held += listing->entries.size();
        slot.listing = std::move(listing);
        slot.state = Impl::EState::Ready;
        d->ready.notify_all();
    }
}

} // namespace platform
