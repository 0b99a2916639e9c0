#pragma once
// What the benchmarks over a generated tree share: their options and the tree.
//
//   bench_x [--files N] [--folders N] [--runs N] [--dir PARENT] [extra options]

#include <cstdio>
#include <cstdlib>
#include <fcntl.h>
#include <filesystem>
#include <map>
#include <string>
#include <sys/stat.h>
#include <unistd.h>
#include <vector>

namespace benchsupport {

struct TTreeOptions {
    long files = 100000;
    long folders = 1000;
    int runs = 5;
    std::string parent = std::filesystem::temp_directory_path().string();
    std::map<std::string, long> extra; // "--name" -> value; defaults from the caller
};

// Reads "--name value" pairs; an unknown name or too small a tree ends the
// program with a message. extra names the benchmark's own whole-number
// options with their defaults.
inline TTreeOptions ParseTreeOptions(int argc, char** argv,
                                     std::map<std::string, long> extra = {}) {
    TTreeOptions o;
    o.extra = std::move(extra);
    for (int i = 1; i + 1 < argc; i += 2) {
        const std::string key = argv[i];
        if (key == "--files")
            o.files = std::atol(argv[i + 1]);
        else if (key == "--folders")
            o.folders = std::atol(argv[i + 1]);
        else if (key == "--runs")
            o.runs = std::atoi(argv[i + 1]);
        else if (key == "--dir")
            o.parent = argv[i + 1];
        else if (o.extra.count(key))
            o.extra[key] = std::atol(argv[i + 1]);
        else {
            std::fprintf(stderr, "unknown option %s\n", key.c_str());
            std::exit(2);
        }
    }
    if (o.files < 1 || o.folders < 11 || o.runs < 1) {
        std::fprintf(stderr, "need --files >= 1, --folders >= 11, --runs >= 1\n");
        std::exit(2);
    }
    return o;
}

// Ten top folders, the rest spread below them (two levels); files spread
// evenly over all folders. Returns the folder count made.
inline long MakeTree(const std::string& root, long files, long folders) {
    std::vector<std::string> dirs;
    const long top = 10;
    for (long t = 0; t < top; ++t)
        dirs.push_back(root + "/top" + std::to_string(t));
    for (long s = 0; s < folders - top; ++s)
        dirs.push_back(dirs[static_cast<std::size_t>(s % top)] + "/sub" + std::to_string(s));
    for (const auto& d : dirs)
        if (::mkdir(d.c_str(), 0755) != 0) {
            std::perror(d.c_str());
            std::exit(1);
        }
    for (long f = 0; f < files; ++f) {
        const std::string p =
            dirs[static_cast<std::size_t>(f % folders)] + "/file" + std::to_string(f) + ".dat";
        const int fd = ::open(p.c_str(), O_CREAT | O_WRONLY | O_TRUNC, 0644);
        if (fd < 0 || ::write(fd, "x", 1) != 1) {
            std::perror(p.c_str());
            std::exit(1);
        }
        ::close(fd);
    }
    return static_cast<long>(dirs.size());
}

} // namespace benchsupport
