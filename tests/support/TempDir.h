#pragma once
// A temporary folder for one test, removed with everything in it when the
// object goes. Paths are byte strings, so names that are not UTF-8 work.
//
//   testsupport::TempDir dir;
//   std::string f = dir.write("img/logo.png", "bytes");      // makes img/
//   dir.write("old.txt", "x", std::chrono::sys_seconds{std::chrono::seconds{1000000000}});
//   dir.setMtime("old.txt", std::chrono::system_clock::now() - std::chrono::hours{1});
//   std::string text = testsupport::readFile(dir.path() + "/old.txt");

#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <optional>
#include <sstream>
#include <stdexcept>
#include <string>
#include <string_view>
#include <system_error>

#include <fcntl.h>
#include <sys/stat.h>

namespace testsupport {

inline std::string readFile(const std::string& path) {
    std::ifstream in(path, std::ios::binary);
    if (!in)
        throw std::runtime_error("cannot read " + path);
    std::ostringstream out;
    out << in.rdbuf();
    return out.str();
}

// Sets the last-write (and last-access) time to the given moment, nanoseconds kept.
inline void setFileTime(const std::string& path, std::chrono::system_clock::time_point when) {
    auto ns = std::chrono::duration_cast<std::chrono::nanoseconds>(when.time_since_epoch()).count();
    timespec ts[2];
    ts[0].tv_sec = ts[1].tv_sec = static_cast<time_t>(ns / 1000000000);
    ts[0].tv_nsec = ts[1].tv_nsec = static_cast<long>(ns % 1000000000);
    if (ns < 0 && ts[0].tv_nsec != 0) {
        ts[0].tv_sec = ts[1].tv_sec = ts[0].tv_sec - 1;
        ts[0].tv_nsec = ts[1].tv_nsec = ts[0].tv_nsec + 1000000000;
    }
    if (utimensat(AT_FDCWD, path.c_str(), ts, 0) != 0)
        throw std::system_error(errno, std::generic_category(), "utimensat " + path);
}

class TempDir {
public:
    explicit TempDir(std::string_view prefix = "wendlemoor") {
        const char* base = std::getenv("TMPDIR");
        std::string pattern =
            std::string(base && *base ? base : "/tmp") + "/" + std::string(prefix) + "-XXXXXX";
        if (!mkdtemp(pattern.data()))
            throw std::system_error(errno, std::generic_category(), "mkdtemp");
        path_ = pattern;
    }
    ~TempDir() {
        std::error_code ec;
        // Read-only folders made by a test must not keep their contents alive.
        for (auto it = std::filesystem::recursive_directory_iterator(
                 path_, std::filesystem::directory_options::skip_permission_denied, ec);
             !ec && it != std::filesystem::recursive_directory_iterator(); it.increment(ec)) {
            if (it->is_directory(ec) && !it->is_symlink(ec))
                std::filesystem::permissions(it->path(), std::filesystem::perms::owner_all,
                                             std::filesystem::perm_options::add, ec);
        }
        std::filesystem::permissions(path_, std::filesystem::perms::owner_all,
                                     std::filesystem::perm_options::add, ec);
        std::filesystem::remove_all(path_, ec);
    }
    TempDir(const TempDir&) = delete;
    TempDir& operator=(const TempDir&) = delete;

    const std::string& path() const { return path_; }
    // Full path of a relative name inside the folder.
    std::string operator/(std::string_view rel) const { return path_ + "/" + std::string(rel); }

    // Makes a folder (and its parents); returns its full path.
    std::string mkdir(std::string_view rel) const {
        std::string full = *this / rel;
        std::filesystem::create_directories(full);
        return full;
    }

    // Writes bytes to a file (parents made as needed), optionally with a given
    // last-write time; returns its full path.
    std::string write(std::string_view rel, std::string_view bytes,
                      std::optional<std::chrono::system_clock::time_point> mtime = {}) const {
        std::string full = *this / rel;
        std::filesystem::create_directories(std::filesystem::path(full).parent_path());
        std::ofstream out(full, std::ios::binary | std::ios::trunc);
        out.write(bytes.data(), static_cast<std::streamsize>(bytes.size()));
        out.close();
        if (!out)
            throw std::runtime_error("cannot write " + full);
        if (mtime)
            setFileTime(full, *mtime);
        return full;
    }

    void setMtime(std::string_view rel, std::chrono::system_clock::time_point when) const {
        setFileTime(*this / rel, when);
    }

private:
    std::string path_;
};

} // namespace testsupport
