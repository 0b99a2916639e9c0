/*
 * Walks a relative path from the root's descriptor one name at a time, with a stack of open folder
 * descriptors and a queue of names still to visit. The opens refuse links, so a link shows up as
 * an error; its target is then read and its names go to the front of the queue. ".." pops the
 * stack instead of being passed to the kernel. With followOutside a plain open() replaces the
 * walk.
 */
#include "platform/OpenBelow.h"

#include <cerrno>
#include <climits>
#include <cstdlib>
#include <deque>
#include <vector>

#include <fcntl.h>
#include <unistd.h>

namespace platform {

namespace {

constexpr int kMaxLinks = 40; // as the kernel's own limit

// Empty names are dropped, so "a//b/" gives a and b. Inserting them in reverse keeps their order:
// "a/b" before a waiting x makes a, b, x.
void pushFront(std::deque<std::string>& todo, const std::string& path) {
    std::vector<std::string> parts;
    std::size_t start = 0;
    while (start <= path.size()) {
        std::size_t end = path.find('/', start);
        if (end == std::string::npos)
            end = path.size();
        if (end > start)
            parts.push_back(path.substr(start, end - start));
        start = end + 1;
    }
    for (auto it = parts.rbegin(); it != parts.rend(); ++it)
        todo.push_front(*it);
}

// The folders walked so far, root first; closes what it holds.
struct FolderStack {
    std::vector<int> fds;
    ~FolderStack() {
        for (int fd : fds)
            ::close(fd);
    }
    // Keeps fds[0], the walk's descriptor of the root, so that an absolute link can start again
    // from it.
    void toRoot() {
        while (fds.size() > 1) {
            ::close(fds.back());
            fds.pop_back();
        }
    }
};

std::string realPath(const std::string& path) {
    // With a null buffer realpath() allocates the result, hence the free(). A failure becomes "",
    // which below() rejects.
    char* real = ::realpath(path.c_str(), nullptr);
    if (!real)
        return {};
    std::string out(real);
    std::free(real);
    return out;
}

// The part of an absolute path below rootReal ("" for the root itself), or
// false when it is not below it.
bool below(const std::string& path, const std::string& rootReal, std::string& rest) {
    if (path.empty() || path[0] != '/')
        return false;
    if (rootReal == "/") {
        rest = path.substr(1);
        return true;
    }
    // The prefix must end at a name's end: "/srv/ab" is not below "/srv/a".
    if (path.compare(0, rootReal.size(), rootReal) != 0 ||
        (path.size() > rootReal.size() && path[rootReal.size()] != '/') ||
        path.size() < rootReal.size())
        return false;
    // Keeps the leading "/", which pushFront() drops.
    rest = path.substr(rootReal.size());
    return true;
}

constexpr int fileFlags = O_RDONLY | O_NOCTTY | O_NONBLOCK | O_CLOEXEC;

} // namespace

TOpenedFile OpenBelow(const std::string& root, const std::string& relative, bool followOutside) {
    return TFolderBelow(root, followOutside).Open(relative);
}

TFolderBelow::TFolderBelow(const std::string& root, bool followOutside)
    : root_(root), followOutside_(followOutside) {
    if (followOutside)
        return;
    rootFd_ = ::open(root.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    // Kept because errno will have changed by the time Open() reports it.
    if (rootFd_ < 0)
        error_ = errno;
}

TFolderBelow::~TFolderBelow() {
    if (rootFd_ >= 0)
        ::close(rootFd_);
}

TOpenedFile TFolderBelow::Open(const std::string& relative) const {
    TOpenedFile out;
    const std::string& root = root_;
    if (followOutside_) {
        std::string path = root;
        if (!path.empty() && path.back() != '/')
            path += '/';
        out.Fd = ::open((path + relative).c_str(), fileFlags);
        out.Error = out.Fd < 0 ? errno : 0;
        return out;
    }
    if (rootFd_ < 0) {
        out.Error = error_;
        return out;
    }
    FolderStack stack;
    // The walk's own descriptor of the root: the stack closes what it holds.
    const int rootFd = ::fcntl(rootFd_, F_DUPFD_CLOEXEC, 0);
    if (rootFd < 0) {
        out.Error = errno;
        return out;
    }
    stack.fds.push_back(rootFd);
    std::string rootReal; // only needed for absolute links
    std::deque<std::string> todo;
    pushFront(todo, relative);
    int links = 0;
    while (!todo.empty()) {
        const std::string name = std::move(todo.front());
        todo.pop_front();
        if (name == ".")
            continue;
        if (name == "..") {
            // Only the root is left, so ".." would climb out of it.
            if (stack.fds.size() == 1) {
                out.Error = EXDEV;
                return out;
            }
            ::close(stack.fds.back());
            stack.fds.pop_back();
            continue;
        }
        // Decided by the queue, so a final link's own names take over this role once they are
        // queued.
        const bool last = todo.empty();
        const int flags = last ? fileFlags | O_NOFOLLOW
                               : O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC;
        int fd;
        do {
            fd = ::openat(stack.fds.back(), name.c_str(), flags);
        } while (fd < 0 && errno == EINTR);
        if (fd >= 0) {
            if (last) {
                out.Fd = fd;
                return out;
            }
            stack.fds.push_back(fd);
            continue;
        }
        // Saved before readlinkat() can overwrite it. A link gives ELOOP as the last name and
        // ENOTDIR where O_DIRECTORY is asked; a regular file in mid-path also gives ENOTDIR, but
        // has no target to read, so this error is returned.
        const int err = errno;
        char target[PATH_MAX];
        const ssize_t n = err == ELOOP || err == ENOTDIR
                              ? ::readlinkat(stack.fds.back(), name.c_str(), target, sizeof target)
                              : -1;
        if (n <= 0) {
            out.Error = err;
            return out;
        }
        // A target that fills the buffer may have been cut short, so it is refused. The count
        // covers the whole walk, which ends a cycle of links at the 41st.
        if (++links > kMaxLinks || std::size_t(n) >= sizeof target) {
            out.Error = ELOOP;
            return out;
        }
        std::string link(target, std::size_t(n));
        if (link[0] == '/') {
            // Absolute: only a path that names a place below the root is
            // walked, from the root, with every step checked again.
            if (rootReal.empty())
                rootReal = realPath(root);
            std::string rest;
            // The link's own text is tried first, then its resolved form, which also matches when
            // the link spells the root differently. A textual match is not final: below "/srv/a",
            // "/srv/a/../b" passes here and then fails at the ".." in the walk.
            if (rootReal.empty() || (!below(link, rootReal, rest) &&
                                     !below(realPath(link), rootReal, rest))) {
                out.Error = EXDEV;
                return out;
            }
            stack.toRoot();
            link = rest;
        }
        // A relative target continues from the folder holding the link, still on top of the stack.
        pushFront(todo, link);
        if (todo.empty()) {
            // The link names the root itself: not a file.
            out.Error = EISDIR;
            return out;
        }
    }
    out.Error = EISDIR; // the path names the root
    return out;
}

} // namespace platform
