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
#include <cstdint>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <optional>
#include <sstream>
#include <stdexcept>
#include <string>
#include <string_view>
#include <system_error>

#ifdef _WIN32
#include <random>
#include <windows.h>
#else
#include <fcntl.h>
#include <sys/stat.h>
#endif

namespace testsupport {

// A path of ours (UTF-8 bytes) as the standard library takes it: on Windows a
// narrow path would be read in the ANSI code page.
inline std::filesystem::path fsPath(const std::string& path) {
#ifdef _WIN32
    return std::filesystem::path(std::u8string(path.begin(), path.end()));
#else
    return std::filesystem::path(path);
#endif
}

inline std::string readFile(const std::string& path) {
    std::ifstream in(fsPath(path), std::ios::binary);
    if (!in)
        throw std::runtime_error("cannot read " + path);
    std::ostringstream out;
    out << in.rdbuf();
    return out.str();
}

// Sets the last-write (and last-access) time to the given moment, nanoseconds kept.
inline void setFileTime(const std::string& path, std::chrono::system_clock::time_point when) {
    auto ns = std::chrono::duration_cast<std::chrono::nanoseconds>(when.time_since_epoch()).count();
#ifdef _WIN32
    const std::int64_t ticks = ns / 100 + 116444736000000000LL; // 100 ns since 1601
    FILETIME ft{DWORD(ticks & 0xFFFFFFFF), DWORD(std::uint64_t(ticks) >> 32)};
    const HANDLE h = ::CreateFileW(fsPath(path).c_str(), FILE_WRITE_ATTRIBUTES,
                                   FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE, nullptr,
                                   OPEN_EXISTING, FILE_FLAG_BACKUP_SEMANTICS, nullptr);
    const bool ok = h != INVALID_HANDLE_VALUE && ::SetFileTime(h, nullptr, &ft, &ft);
    if (h != INVALID_HANDLE_VALUE)
        ::CloseHandle(h);
    if (!ok)
        throw std::runtime_error("SetFileTime " + path);
#else
    timespec ts[2];
    ts[0].tv_sec = ts[1].tv_sec = static_cast<time_t>(ns / 1000000000);
    ts[0].tv_nsec = ts[1].tv_nsec = static_cast<long>(ns % 1000000000);
    if (ns < 0 && ts[0].tv_nsec != 0) {
        ts[0].tv_sec = ts[1].tv_sec = ts[0].tv_sec - 1;
        ts[0].tv_nsec = ts[1].tv_nsec = ts[0].tv_nsec + 1000000000;
    }
    if (utimensat(AT_FDCWD, path.c_str(), ts, 0) != 0)
        throw std::system_error(errno, std::generic_category(), "utimensat " + path);
#endif
}

class TempDir {
public:
    explicit TempDir(std::string_view prefix = "wendlemoor") {
#ifdef _WIN32
        // Under the test run's %TMP% (scripts/windows puts it on Z:, which
        // the Linux side sees at /).
        std::random_device random;
        for (int attempt = 0; path_.empty(); ++attempt) {
            const std::filesystem::path p = std::filesystem::temp_directory_path() /
                                            (std::string(prefix) + "-" + std::to_string(random()));
            std::error_code ec;
            if (std::filesystem::create_directory(p, ec)) {
                const std::u8string u = p.u8string();
                path_.assign(u.begin(), u.end());
            } else if (attempt > 100) {
                throw std::system_error(ec, "create_directory " + p.string());
            }
        }
#else
        const char* base = std::getenv("TMPDIR");
        std::string pattern =
            std::string(base && *base ? base : "/tmp") + "/" + std::string(prefix) + "-XXXXXX";
        if (!mkdtemp(pattern.data()))
            throw std::system_error(errno, std::generic_category(), "mkdtemp");
        path_ = pattern;
#endif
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
    std::string operator/(std::string_view rel) const {
#ifdef _WIN32
        std::string native(rel);
        for (char& c : native)
            if (c == '/')
                c = '\\';
        return path_ + "\\" + native;
#else
        return path_ + "/" + std::string(rel);
#endif
    }

    // Makes a folder (and its parents); returns its full path.
    std::string mkdir(std::string_view rel) const {
        std::string full = *this / rel;
        std::filesystem::create_directories(fsPath(full));
        return full;
    }

    // Writes bytes to a file (parents made as needed), optionally with a given
    // last-write time; returns its full path.
    std::string write(std::string_view rel, std::string_view bytes,
                      std::optional<std::chrono::system_clock::time_point> mtime = {}) const {
        std::string full = *this / rel;
        std::filesystem::create_directories(fsPath(full).parent_path());
        std::ofstream out(fsPath(full), std::ios::binary | std::ios::trunc);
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
