/*
 * Turns stat results for paths and open descriptors into the same device-and-inode pair, so an
 * identity got by name compares with one got from a descriptor; no state is kept between calls.
 */
#include "platform/FileIdentity.h"

#include <cstdlib>
#include <sys/stat.h>

namespace platform {

std::string SpellingOnDisk(const std::string& path) {
    return path;
}

std::string RealPath(const std::string& path) {
    // Given a null buffer, realpath allocates the result with malloc, hence the free below, which
    // does nothing after a failure.
    char* real = ::realpath(path.c_str(), nullptr);
    std::string result = real ? std::string(real) : std::string();
    std::free(real);
    return result;
}

bool FileIdOf(const std::string& path, bool follow, TFileId& id) {
    struct stat st {};
    // A dangling link fails here with follow, yet yields its own identity without it.
    if ((follow ? ::stat(path.c_str(), &st) : ::lstat(path.c_str(), &st)) != 0)
        return false;
    id.Device = static_cast<std::uint64_t>(st.st_dev);
    id.Index = static_cast<std::uint64_t>(st.st_ino);
    return true;
}

bool IsFolder(const std::string& path) {
    struct stat st {};
    return ::stat(path.c_str(), &st) == 0 && S_ISDIR(st.st_mode);
}

} // namespace platform

namespace platform {

bool LookAtDescriptor(int fd, TFileLook& look) {
    struct stat st {};
    if (::fstat(fd, &st) != 0)
        return false;
    look.Id = {static_cast<std::uint64_t>(st.st_dev), static_cast<std::uint64_t>(st.st_ino)};
    look.Regular = S_ISREG(st.st_mode);
    look.Size = st.st_size;
    // Seconds are cast before multiplying, so the product is computed in TFileTime: 2 s and 5 ns
    // give 2000000005.
    look.LastWrite = TFileTime(st.st_mtim.tv_sec) * 1'000'000'000 + st.st_mtim.tv_nsec;
    look.Changed = TFileTime(st.st_ctim.tv_sec) * 1'000'000'000 + st.st_ctim.tv_nsec;
    return true;
}

bool LookAgain(int fd, const TFileLook&, TFileLook& look) {
    return LookAtDescriptor(fd, look); // fstat tells the device at no extra cost
}

} // namespace platform
