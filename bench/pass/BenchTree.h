#pragma once
// The generated tree the benchmarks walk: folders of 100 pages, ten folders
// per group, so it looks like a web site ("d000/e3/page_000345.html").

#include <cstdio>
#include <filesystem>
#include <fstream>

namespace benchtree {

constexpr int kPerFolder = 100;
constexpr int kFoldersPerGroup = 10;

inline void MakeTree(const std::filesystem::path& root, int files) {
    char name[64];
    for (int i = 0; i < files; ++i) {
        std::snprintf(name, sizeof name, "d%03d/e%d", i / (kPerFolder * kFoldersPerGroup),
                      (i / kPerFolder) % kFoldersPerGroup);
        const std::filesystem::path folder = root / name;
        if (i % kPerFolder == 0)
            std::filesystem::create_directories(folder);
        std::snprintf(name, sizeof name, "page_%06d.html", i);
        std::ofstream(folder / name) << i;
    }
}

// Wide instead: `folders` folders side by side under the root, each holding
// `perFolder` files and no folder ("w0042/f000123.dat").
inline void MakeWideTree(const std::filesystem::path& root, int folders, int perFolder) {
    char name[64];
    for (int d = 0; d < folders; ++d) {
        std::snprintf(name, sizeof name, "w%04d", d);
        const std::filesystem::path folder = root / name;
        std::filesystem::create_directories(folder);
        for (int i = 0; i < perFolder; ++i) {
            std::snprintf(name, sizeof name, "f%06d.dat", i);
            std::ofstream(folder / name) << i;
        }
    }
}

} // namespace benchtree
