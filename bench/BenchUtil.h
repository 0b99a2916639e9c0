/*
 * Times work on a steady clock, makes repeatable test content, escapes strings for curl and
 * reduces a list of round times to one figure, so that benchmarks can compare two programs over
 * the same files.
 */
#pragma once
// Small helpers shared by the upload benchmarks.

#include <algorithm>
#include <chrono>
#include <cstddef>
#include <string>
#include <vector>

namespace benchutil {

using Clock = std::chrono::steady_clock;

inline double seconds(Clock::time_point start) {
    return std::chrono::duration<double>(Clock::now() - start).count();
}

// Incompressible, reproducible content.
inline std::string randomBytes(std::size_t size, unsigned seed) {
    std::string s(size, '\0');
    unsigned x = seed;
    for (auto& c : s) {
        x = x * 1103515245u + 12345u;
        // Takes bits 16 to 23, as the low bits of this generator repeat with short periods.
        c = static_cast<char>(x >> 16);
    }
    return s;
}

// A value for a curl config file.
inline std::string quoted(const std::string& s) {
    std::string out = "\"";
    for (char c : s) {
        if (c == '"' || c == '\\')
            out += '\\';
        out += c;
    }
    return out + "\"";
}

// Sorts its own copy and needs at least one value: {3, 1, 2} gives 2, {4, 1} gives 2.5.
inline double median(std::vector<double> v) {
    std::sort(v.begin(), v.end());
    return v.size() % 2 ? v[v.size() / 2] : (v[v.size() / 2 - 1] + v[v.size() / 2]) / 2;
}

inline double best(const std::vector<double>& v) {
    return *std::min_element(v.begin(), v.end());
}

} // namespace benchutil
