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

} // namespace benchtree
