#pragma once
// Opening a file for reading by its path below a folder, so that what is read
// is what lies in that folder's tree: the path is walked one name at a time
// from the folder's descriptor with O_NOFOLLOW (on Windows from its handle,
// reparse points not followed), and a symbolic link or junction on the way is
// followed only while what it names stays below the folder. A link swapped
// in between a check and the read cannot lead outside. Thread-safe.

#include <string>

namespace platform {

// What OpenBelow found; Fd >= 0 (a descriptor of the C runtime) is the
// caller's to close.
struct TOpenedFile {
    int Fd = -1;
    // errno; EXDEV: a link on the way leads outside the folder; EBUSY: another
    // program holds the file without sharing it (Windows)
    int Error = 0;
};

// root: the folder (itself reached as named, links included); relative: a
// path below it ("img/logo.png"). followOutside: plain open() of root +
// relative, every link followed wherever it leads. Opened O_RDONLY,
// O_NONBLOCK (a FIFO swapped in does not hang), O_CLOEXEC; on Windows sharing
// reading, writing and deleting with others. The caller checks that it is a
// regular file (LookAtDescriptor).
TOpenedFile OpenBelow(const std::string& root, const std::string& relative, bool followOutside);

// The folder of OpenBelow reached once for many files: root is opened as
// named when this is made, and what Open() reads must lie below where it led
// then (a folder put in its place meanwhile is not walked). Opening the root
// again for every file costs Windows an open and a query of its path, under
// Wine about 0.2 ms a file. Open() is thread-safe.
class TFolderBelow {
public:
    TFolderBelow(const std::string& root, bool followOutside);
    ~TFolderBelow();
    TFolderBelow(const TFolderBelow&) = delete;
    TFolderBelow& operator=(const TFolderBelow&) = delete;

    // As OpenBelow(root, relative, followOutside); the root's own error
    // (gone, not a folder) when it could not be opened.
    TOpenedFile Open(const std::string& relative) const;

private:
    std::string root_;
    bool followOutside_;
    int error_ = 0;
#ifdef _WIN32
    void* rootHandle_ = nullptr; // INVALID_HANDLE_VALUE or the folder's
    std::wstring rootReal_;      // where it leads, links resolved, "\\?\" form
#else
    int rootFd_ = -1;
#endif
};

} // namespace platform
