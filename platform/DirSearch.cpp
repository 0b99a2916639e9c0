#include "platform/DirSearch.h"

#include <atomic>
#include <cerrno>
#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <sys/sysmacros.h>
#include <unistd.h>

namespace platform {

struct DirHandle {
    DIR* dir = nullptr;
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

// What the search yields for one name; filled by statEntry.
struct EntryStat {
    bool directory = false;
    bool writable = false;
    std::int64_t size = 0;
    TFileTime created = 0, accessed = 0, written = 0;
    std::uint64_t dev = 0, ino = 0;
};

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
    return true;
}

// Reads on to the next entry that matches; fills rec. 0 or an error number.
int advance(TSearchRec& rec) {
    DirHandle& h = *rec.Handle;
    const int fd = ::dirfd(h.dir);
    for (;;) {
        errno = 0;
        const dirent* e = ::readdir(h.dir);
        if (!e)
            return errno != 0 ? errno : ENOENT;
        const char* name = e->d_name;
        if (name[0] == '.' &&
            ((name[1] == '\0' || (name[1] == '.' && name[2] == '\0')) || !(h.attr & faHidden)))
            continue;
        // Cheap refusals before any system call.
        switch (e->d_type) {
        case DT_FIFO:
        case DT_SOCK:
        case DT_CHR:
        case DT_BLK:
            continue;
        case DT_DIR:
            if (!(h.attr & faDirectory))
                continue;
            break;
        default:
            break;
        }
        const std::size_t len = std::char_traits<char>::length(name);
        if (!MatchesWildcard(std::string_view(name, len), h.mask))
            continue;
        EntryStat st;
        if (!statEntry(fd, name, st))
            continue;
        bool symlink = e->d_type == DT_LNK;
        if (e->d_type == DT_UNKNOWN) {
            struct stat own {};
            symlink = ::fstatat(fd, name, &own, AT_SYMLINK_NOFOLLOW) == 0 && S_ISLNK(own.st_mode);
        }

        int attr = st.directory ? faDirectory : faArchive;
        if (!st.writable)
            attr |= faReadOnly;
        if (name[0] == '.')
            attr |= faHidden;
        // Entries with a special flag come only when that flag is asked for.
        if ((attr & (faHidden | faSysFile | faDirectory)) & ~h.attr)
            continue;

        rec.Name.assign(name, len);
        rec.Attr = attr;
        rec.Size = st.size;
        rec.Time = DateTimeToFileDate(FileTimeToDateTime(st.written));
        rec.FindData.ftCreationTime = st.created;
        rec.FindData.ftLastAccessTime = st.accessed;
        rec.FindData.ftLastWriteTime = st.written;
        rec.FindData.dev = st.dev;
        rec.FindData.ino = st.ino;
        rec.FindData.symlink = symlink;
        return 0;
    }
}

} // namespace

int FindFirst(const std::string& pathMask, int attr, TSearchRec& rec) {
    FindClose(rec);
    const std::size_t slash = pathMask.rfind('/');
    const bool bare = slash == std::string::npos;
    const std::string folder = bare         ? std::string(1, '.')
                               : slash == 0 ? std::string(1, '/')
                                            : pathMask.substr(0, slash);
    auto handle = std::make_shared<DirHandle>();
    handle->mask = bare ? pathMask : pathMask.substr(slash + 1);
    handle->attr = attr;

    const int fd = ::open(folder.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    if (fd < 0)
        return errno != 0 ? errno : ENOENT;
    handle->dir = ::fdopendir(fd);
    if (!handle->dir) {
        const int err = errno;
        ::close(fd);
        return err != 0 ? err : ENOENT;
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

} // namespace platform
