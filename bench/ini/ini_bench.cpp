// Start-up's reading of the configuration file (list the sections, load the
// first) with N sections, against reading the same file into memory and
// against cat(1) on it, best of a few runs, warm caches.
//
// ini_bench [--sections N] [--runs K]

#include "platform/IniFile.h"

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>
#include <unistd.h>

namespace fs = std::filesystem;
using Clock = std::chrono::steady_clock;

namespace {

const char* const kKeys[] = {"Hostname", "Username", "Localdir", "Hostdir", "Filename"};

template <class F> double best(int runs, F&& f) {
    double b = 1e30;
    for (int i = 0; i < runs; ++i) {
        const auto t0 = Clock::now();
        f();
        b = std::min(b, std::chrono::duration<double>(Clock::now() - t0).count());
    }
    return b;
}

} // namespace

int main(int argc, char** argv) {
    int sections = 30'000;
    int runs = 5;
    for (int i = 1; i + 1 < argc; i += 2) {
        const std::string a = argv[i];
        if (a == "--sections")
            sections = std::atoi(argv[i + 1]);
        else if (a == "--runs")
            runs = std::max(1, std::atoi(argv[i + 1]));
    }
    const fs::path path =
        fs::temp_directory_path() / ("wendlemoor-ini-bench-" + std::to_string(getpid()) + ".ini");
    {
        std::ofstream out(path);
        for (int i = 0; i < sections; ++i)
            out << "[Site " << i << "]\nHostname=ftp" << i << ".example.org\nUsername=user" << i
                << "\nLocaldir=/home/user/sites/site" << i << "\nHostdir=/www/\nFilename=*.*\n\n";
    }
    const platform::TIniFile ini(path.string());
    std::size_t found = 0;

    const double startup = best(runs, [&] {
        const platform::TIniSnapshot snap = ini.Snapshot();
        const auto& names = snap.ReadSections();
        for (const char* key : kKeys)
            found += snap.ReadString(names.front(), key, "").size();
    });
    // As the window reads today: one read of the file per call.
    const double perCall = best(runs, [&] {
        const auto names = ini.ReadSections();
        for (const char* key : kKeys)
            found += ini.ReadString(names.front(), key, "").size();
    });
    const double inMemory = best(runs, [&] {
        std::ifstream in(path, std::ios::binary);
        std::ostringstream s;
        s << in.rdbuf();
        found += s.str().size();
    });
    const std::string cat = "cat '" + path.string() + "' > /dev/null";
    const double catTime = best(runs, [&] {
        if (std::system(cat.c_str()) != 0)
            std::exit(1);
    });
    const auto size = fs::file_size(path);
    fs::remove(path);

    std::printf("sections              %d (%.1f MB)\n", sections, double(size) / 1e6);
    std::printf("start-up, one read    %.4f s (snapshot: list the sections, load the first)\n",
                startup);
    std::printf("start-up, per call    %.4f s (a read of the file for each of 6 calls)\n", perCall);
    std::printf("read into memory      %.4f s\n", inMemory);
    std::printf("cat                   %.4f s (whole process)\n", catTime);
    // Time ratios, lower is better. The aims keep start-up within a few
    // hundredths of a second at 30,000 sections, where it is now.
    std::printf("ratio start-up/read   %.1fx (aim <= 20x)\n", startup / inMemory);
    std::printf("ratio start-up/cat    %.1fx (aim <= 15x)\n", startup / catTime);
    std::printf("ratio one read/per call %.2fx (aim <= 0.5x: start-up reads the file once)\n",
                startup / perCall);
    return found == 0;
}
