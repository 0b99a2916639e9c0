/*
 * Wraps the POSIX file calls, reporting most failures as errno values or the header's negative
 * codes. ReadWholeFile and ReadPrivateFile open first, inspect the descriptor and then read
 * through appendAll, so the checks and the bytes concern the same file. WriteFileAtomically fills
 * a temporary sibling, syncs it and renames it into place; RemoveDeadAtomicCopies depends on the
 * form of that sibling's name. WriteLogAt instead changes a file in place, after comparing it with
 * a stamp such as StampOf fills.
 */
#include "platform/FileIo.h"

#include <atomic>
#include <cerrno>
#include <climits>
#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <limits>
#include <dirent.h>
#include <fcntl.h>
#include <grp.h>
#include <pwd.h>
#include <sys/stat.h>
#include <unistd.h>

namespace platform {

namespace {

// Loops because write may accept only part of the data: if 4 of 10 bytes go out, the next round
// offers the remaining 6.
int writeAll(int fd, std::string_view data) {
    while (!data.empty()) {
        const ssize_t n = ::write(fd, data.data(), data.size());
        if (n < 0 && errno == EINTR)
            continue;
        if (n < 0)
            return errno;
        // Zero bytes accepted would repeat forever, so it counts as an I/O error.
        if (n == 0)
            return EIO;
        data.remove_prefix(std::size_t(n));
    }
    return 0;
}

// Reads fd to its end onto out. 0 or an errno value.
// Reads to the end; EFBIG once out holds more than maxBytes (a file that
// grows while read, or one that tells no size).
int appendAll(int fd, std::string& out,
              std::uint64_t maxBytes = std::numeric_limits<std::uint64_t>::max()) {
    char buf[1 << 16];
    for (;;) {
        const ssize_t n = ::read(fd, buf, sizeof buf);
        if (n < 0 && errno == EINTR)
            continue;
        if (n <= 0)
            return n < 0 ? errno : 0;
        out.append(buf, std::size_t(n));
        // Tested after the append, so out can exceed the limit by up to one buffer before EFBIG;
        // exactly maxBytes bytes still pass.
        if (out.size() > maxBytes)
            return EFBIG;
    }
}

} // namespace

int ReadWholeFile(const std::string& path, std::string& out, const TReadOptions& options) {
    out.clear();
    int flags = O_RDONLY | O_CLOEXEC;
    if (options.NoFollow)
        flags |= O_NOFOLLOW;
    // O_NONBLOCK keeps the open from waiting for a FIFO's writer, and O_NOCTTY keeps a terminal
    // from becoming the controlling one.
    if (options.RegularOnly)
        flags |= O_NONBLOCK | O_NOCTTY; // looked at before anything is read
    const int fd = ::open(path.c_str(), flags);
    if (fd < 0)
        return errno;
    struct stat st {};
    if (::fstat(fd, &st) != 0) {
        // Saved first, because close may overwrite errno.
        const int err = errno;
        ::close(fd);
        return err;
    }
    if (options.RegularOnly && !S_ISREG(st.st_mode)) {
        ::close(fd);
        return kNotRegularFile;
    }
    if (S_ISREG(st.st_mode)) {
        // Refuses a long file before memory is reserved or anything read; appendAll checks again
        // in case the file grows after this point.
        if (std::uint64_t(st.st_size) > options.MaxBytes) {
            ::close(fd);
            return EFBIG;
        }
        out.reserve(std::size_t(st.st_size));
    }
    // Non-blocking mode was needed only for the open; the reads below go back to the ordinary
    // mode.
    if (options.RegularOnly)
        ::fcntl(fd, F_SETFL, ::fcntl(fd, F_GETFL) & ~O_NONBLOCK);
    const int err = appendAll(fd, out, options.MaxBytes);
    ::close(fd);
    // A failed read leaves out empty, so a caller never sees partial contents.
    if (err != 0)
        out.clear();
    return err;
}

TFileReader::~TFileReader() {
    Close();
}

int TFileReader::Open(const std::string& path) {
    // Reopening releases the earlier descriptor, which would otherwise leak.
    Close();
    // O_NONBLOCK so that a FIFO swapped in after the listing cannot hang us.
    fd_ = ::open(path.c_str(), O_RDONLY | O_CLOEXEC | O_NOCTTY | O_NONBLOCK);
    return fd_ < 0 ? errno : 0;
}

long TFileReader::Read(char* buffer, std::size_t want) {
    ssize_t n;
    do {
        n = ::read(fd_, buffer, want);
    } while (n < 0 && errno == EINTR);
    return long(n);
}

void TFileReader::Close() {
    if (fd_ >= 0)
        ::close(fd_);
    // Marks the reader closed, so that a second Close, or the destructor after one, does not close
    // a number the system may have given to another file.
    fd_ = -1;
}

namespace {

// A group that holds nobody but us: the private group of a user.
bool groupIsOurs(gid_t gid) {
    const passwd* pw = ::getpwuid(::geteuid());
    const group* gr = ::getgrgid(gid);
    // Three things must hold: gid is our primary group, the group bears our user name, and its
    // member list names nobody else. A failed lookup counts as not ours.
    if (pw == nullptr || gr == nullptr || gid != pw->pw_gid ||
        std::strcmp(gr->gr_name, pw->pw_name) != 0)
        return false;
    for (char** member = gr->gr_mem; *member != nullptr; ++member)
        if (std::strcmp(*member, pw->pw_name) != 0)
            return false;
    return true;
}

std::string octal(mode_t mode) {
    char buf[8];
    std::snprintf(buf, sizeof buf, "%04o", unsigned(mode & 07777));
    return buf;
}

} // namespace

std::string OthersMayWrite(const std::string& path) {
    struct stat st {};
    if (::stat(path.c_str(), &st) != 0)
        return {};
    // The owner is tested before the mode, since an owner can grant itself write permission
    // whatever the bits say. Root is accepted as owner.
    if (st.st_uid != ::geteuid() && st.st_uid != 0) {
        const passwd* owner = ::getpwuid(st.st_uid);
        return "belongs to another user (" +
               (owner ? std::string(owner->pw_name) : "uid " + std::to_string(st.st_uid)) + ")";
    }
    if (st.st_mode & S_IWOTH)
        return "may be written by other users (mode " + octal(st.st_mode) + ")";
    if ((st.st_mode & S_IWGRP) && !groupIsOurs(st.st_gid)) {
        const group* gr = ::getgrgid(st.st_gid);
        return "may be written by the group " +
               (gr ? std::string(gr->gr_name) : std::to_string(st.st_gid)) + " (mode " +
               octal(st.st_mode) + ")";
    }
    return {};
}

std::string FolderOf(const std::string& path) {
    const auto slash = path.rfind('/');
    if (slash == std::string::npos)
        return ".";
    // "/a" gives "/", "a/b" gives "a", and a bare "a" has already given ".".
    return slash == 0 ? "/" : path.substr(0, slash);
}

int ForceDirectories(const std::string& path, mode_t mode) {
    struct stat st {};
    if (::stat(path.c_str(), &st) == 0)
        return S_ISDIR(st.st_mode) ? 0 : ENOTDIR;
    if (errno != ENOENT)
        return errno;
    // The recursion climbs until it meets an existing folder, then makes the missing ones on the
    // way back. For "a/b/" the parent is "a/b", so that is made first and the final mkdir meets
    // EEXIST.
    std::string parent = FolderOf(path);
    while (parent.size() > 1 && parent.back() == '/')
        parent.pop_back();
    if (parent != path && parent != "." && parent != "/")
        if (const int err = ForceDirectories(parent, mode))
            return err;
    // EEXIST is tolerated because another process or thread may have made the folder since the
    // stat.
    if (::mkdir(path.c_str(), mode) != 0 && errno != EEXIST)
        return errno;
    return 0;
}

std::string ReplaceTarget(const std::string& path) {
    struct stat lst {};
    if (::lstat(path.c_str(), &lst) == 0 && S_ISLNK(lst.st_mode)) {
        char resolved[PATH_MAX];
        if (::realpath(path.c_str(), resolved) == nullptr)
            return {};
        return resolved;
    }
    return path;
}

int CheckReplaceable(const std::string& path) {
    struct stat st {};
    if (::stat(path.c_str(), &st) != 0)
        return errno;
    // The mode bit as well as access(): a privileged user may write anything,
    // but a file marked read-only is still never replaced.
    return S_ISREG(st.st_mode) && (st.st_mode & S_IWUSR) != 0 && ::access(path.c_str(), W_OK) == 0
               ? 0
               : EACCES;
}

std::optional<mode_t> ModeOf(const std::string& path) {
    struct stat st {};
    if (::stat(path.c_str(), &st) != 0)
        return std::nullopt;
    // Drops the file type bits: 0100644 becomes 0644.
    return st.st_mode & 07777;
}

void RemoveDeadAtomicCopies(const std::string& path) {
    const std::string folder = FolderOf(path);
    DIR* dir = ::opendir(folder.c_str());
    if (!dir)
        return;
    const std::string name = path.substr(path.rfind('/') == std::string::npos ? 0 : path.rfind('/') + 1);
    const std::string prefix = name + ".tmp-";
    while (const dirent* e = ::readdir(dir)) {
        const std::string_view entry = e->d_name;
        if (entry.substr(0, prefix.size()) != prefix)
            continue;
        const std::string rest(entry.substr(prefix.size()));
        // atol stops at the dash, so "77-3" gives 77. Text without a leading number gives 0, which
        // the test below rejects; kill would take 0 to mean our own process group.
        const pid_t pid = pid_t(std::atol(rest.c_str()));
        // Signal 0 delivers nothing and only probes for the process. Just ESRCH proves it gone;
        // EPERM means it lives under another user, so its copy stays.
        if (pid > 0 && pid != ::getpid() && ::kill(pid, 0) != 0 && errno == ESRCH)
            ::unlink((folder + "/" + std::string(entry)).c_str());
    }
    ::closedir(dir);
}

int ReadPrivateFile(const std::string& path, std::string& out, EPrivacy& privacy) {
    out.clear();
    const int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
    if (fd < 0)
        return errno;
    struct stat st {};
    if (::fstat(fd, &st) != 0) {
        const int err = errno;
        ::close(fd);
        return err;
    }
    // Mode bits come before ownership: another user's file that is also group-readable reports
    // OthersMayRead.
    privacy = (st.st_mode & (S_IRGRP | S_IROTH)) ? EPrivacy::OthersMayRead
              : st.st_uid != ::geteuid()         ? EPrivacy::OtherOwner
                                                 : EPrivacy::Private;
    // A file that is not private returns 0 with out empty, so callers must look at privacy as well
    // as the result.
    const int err = privacy == EPrivacy::Private ? appendAll(fd, out) : 0;
    ::close(fd);
    return err;
}

pid_t CurrentProcessId() {
    return ::getpid();
}

int RenameToFreeName(const std::string& from, const std::string& to) {
    if (NameExists(to))
        return EEXIST;
    // link() would refuse an existing name atomically, but not for a folder.
    return ::rename(from.c_str(), to.c_str()) == 0 ? 0 : errno;
}

bool NameExists(const std::string& path) {
    struct stat st {};
    return ::lstat(path.c_str(), &st) == 0;
}

int StampOf(const std::string& path, TFileStamp& stamp) {
    struct stat st {};
    // lstat makes a symbolic link fail the regular-file test below instead of stamping its target.
    if (::lstat(path.c_str(), &st) != 0)
        return errno;
    if (!S_ISREG(st.st_mode))
        return kNotRegularFile;
    stamp.Device = std::uint64_t(st.st_dev);
    stamp.Index = std::uint64_t(st.st_ino);
    stamp.Size = std::uint64_t(st.st_size);
    return 0;
}

int WriteLogAt(const std::string& path, const TFileStamp& stamp, std::uint64_t offset,
               std::string_view data) {
    const int fd = ::open(path.c_str(), O_WRONLY | O_CLOEXEC | O_NOFOLLOW);
    // With O_NOFOLLOW a link at the name gives ELOOP; like a vanished name, it means the stamped
    // file is no longer there.
    if (fd < 0)
        return errno == ENOENT || errno == ELOOP ? kNotTheSameFile : errno;
    int err = 0;
    struct stat st {};
    // Compares identity on the open descriptor, so a later rename cannot redirect the write. Size
    // only has to reach offset, as writing past the end would leave a gap of zeros. With offset
    // 100 and a file of 130 bytes, the last 30 are cut; 50 bytes of data then make it 150.
    if (::fstat(fd, &st) != 0)
        err = errno;
    else if (!S_ISREG(st.st_mode) || std::uint64_t(st.st_dev) != stamp.Device ||
             std::uint64_t(st.st_ino) != stamp.Index || std::uint64_t(st.st_size) < offset)
        err = kNotTheSameFile;
    else if (std::uint64_t(st.st_size) > offset && ::ftruncate(fd, off_t(offset)) != 0)
        err = errno;
    while (err == 0 && !data.empty()) {
        const ssize_t n = ::pwrite(fd, data.data(), data.size(), off_t(offset));
        if (n < 0 && errno == EINTR)
            continue;
        if (n <= 0) {
            err = n < 0 ? errno : EIO;
            break;
        }
        data.remove_prefix(std::size_t(n));
        // Advances together with data, because pwrite does not move the file position.
        offset += std::uint64_t(n);
    }
    if (err == 0 && ::fdatasync(fd) != 0)
        err = errno;
    // close can report a late write error, but an earlier error takes precedence.
    if (::close(fd) != 0 && err == 0)
        err = errno;
    return err;
}

int RemoveFile(const std::string& path) {
    return ::unlink(path.c_str()) == 0 ? 0 : errno;
}

std::string AtomicCopyPrefix(const std::string& path, pid_t pid) {
    return path + ".tmp-" + std::to_string(pid) + "-";
}

int WriteFileAtomically(const std::string& path, std::string_view data, const TAtomicWrite& how) {
    // Shared by all threads, so two concurrent writes of one path in this process get different
    // numbers.
    static std::atomic<unsigned> counter{0};
    const std::string prefix = AtomicCopyPrefix(path, ::getpid());
    std::string temp;
    int fd = -1;
    int err = 0;
    // O_EXCL refuses an existing name, such as one left by an ended process that had the same id;
    // only that case moves on to the next number.
    for (int attempt = 0; attempt < 100 && fd < 0; ++attempt) {
        temp = prefix + std::to_string(counter++);
        fd = ::open(temp.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, how.CreateMode);
        err = fd < 0 ? errno : 0;
        if (fd < 0 && err != EEXIST)
            break;
    }
    if (fd < 0)
        return err;

    // fchmod is not subject to the umask, unlike the mode given to open.
    if (how.ExactMode && ::fchmod(fd, *how.ExactMode) != 0)
        err = errno;
    if (err == 0)
        err = writeAll(fd, data);
    // Must precede the rename, or a crash could leave the new name on a file whose data never
    // reached the disk.
    if (err == 0 && ::fsync(fd) != 0)
        err = errno;
    if (::close(fd) != 0 && err == 0)
        err = errno;
    if (err != 0) {
        ::unlink(temp.c_str());
        return err;
    }
    // Runs after the close, so the callback sees the finished copy while path still holds the old
    // contents.
    if (how.BeforeReplace) {
        try {
            how.BeforeReplace(temp);
        } catch (...) {
            ::unlink(temp.c_str());
            throw;
        }
    }
    if (::rename(temp.c_str(), path.c_str()) != 0) {
        err = errno;
        ::unlink(temp.c_str());
        return err;
    }
    // Make the rename itself durable; a failure here leaves a complete file.
    const int dir = ::open(FolderOf(path).c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    if (dir >= 0) {
        ::fsync(dir);
        ::close(dir);
    }
    return 0;
}

} // namespace platform
