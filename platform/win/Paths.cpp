/*
 * Takes path strings apart and joins them, accepting both slashes as delimiters. Only
 * ExpandFileName asks the system to resolve a path; the others work on the text alone and never
 * check that a file exists. They share two measures: where the last name starts and how long the
 * root is, the part that must not be trimmed or climbed out of.
 */
#include "platform/Paths.h"

#include "platform/win/WinText.h"

#include <string_view>
#include <vector>
#include <windows.h>

namespace platform {

namespace {

bool isDelim(char c) {
    return c == '\\' || c == '/';
}

// Where the last name begins: after the last delimiter or drive colon.
std::size_t nameStart(const std::string& path) {
    const std::size_t p = path.find_last_of("\\/:");
    // "C:a.txt" splits after the colon into "C:" and "a.txt"; without any delimiter the whole path
    // is the name.
    return p == std::string::npos ? 0 : p + 1;
}

// The names between delimiters, empty ones left out.
std::vector<std::string_view> components(std::string_view path) {
    // The parts are views into the caller's string, which must outlive them.
    std::vector<std::string_view> parts;
    std::size_t pos = 0;
    while (pos < path.size()) {
        std::size_t next = path.find_first_of("\\/", pos);
        if (next == std::string_view::npos)
            next = path.size();
        if (next > pos)
            parts.push_back(path.substr(pos, next - pos));
        pos = next + 1;
    }
    return parts;
}

bool sameName(std::string_view a, std::string_view b) {
    const std::wstring wa = win::Wide(a), wb = win::Wide(b);
    // Compares without regard to case and independently of the user's locale.
    return ::CompareStringOrdinal(wa.data(), int(wa.size()), wb.data(), int(wb.size()), TRUE) ==
           CSTR_EQUAL;
}

// "C:\", "\\server\share\" or "\": the part of an absolute path no ".." leaves.
std::size_t rootLength(const std::string& path) {
    // "C:\a" has a root of 3, but "C:a", relative to the drive's current folder, one of 2.
    if (path.size() >= 2 && path[1] == ':')
        return path.size() >= 3 && isDelim(path[2]) ? 3 : 2;
    if (path.size() >= 2 && isDelim(path[0]) && isDelim(path[1])) {
        // In "\\srv\pub\x" the delimiters are found at 5 and 9, so the root is the first 10
        // characters.
        std::size_t server = path.find_first_of("\\/", 2);
        if (server == std::string::npos)
            return path.size();
        std::size_t share = path.find_first_of("\\/", server + 1);
        return share == std::string::npos ? path.size() : share + 1;
    }
    return !path.empty() && isDelim(path[0]) ? 1 : 0;
}

} // namespace

std::string ExpandFileName(const std::string& path) {
    const std::wstring in = win::Wide(path.empty() ? std::string(".") : path);
    // The first call returns the room needed with the terminating null, the second the length
    // without it; resize then drops the null.
    DWORD n = ::GetFullPathNameW(in.c_str(), 0, nullptr, nullptr);
    if (n == 0)
        return path;
    std::wstring out(n, L'\0');
    n = ::GetFullPathNameW(in.c_str(), n, out.data(), nullptr);
    out.resize(n);
    std::string result = win::Narrow(out);
    // GetFullPathName keeps a trailing delimiter but folds a trailing "."; the
    // Linux rule keeps the delimiter only when the input had one.
    if (!path.empty() && !isDelim(path.back()) && result.size() > rootLength(result) &&
        result.back() == '\\')
        result.pop_back();
    return result;
}

std::string ExtractFilePath(const std::string& path) {
    return path.substr(0, nameStart(path));
}

std::string ExtractFileName(const std::string& path) {
    return path.substr(nameStart(path));
}

std::string ExtractRelativePath(const std::string& baseName, const std::string& destName) {
    // The last name of baseName is dropped, so a base folder needs a trailing delimiter: "C:\a\b"
    // counts as b in "C:\a\".
    const std::string basePath = ExtractFilePath(baseName);
    const std::string destPath = ExtractFilePath(destName);
    // Another drive or share: no relative path leads there.
    const std::size_t baseRoot = rootLength(basePath), destRoot = rootLength(destPath);
    if (!sameName(std::string_view(basePath).substr(0, baseRoot),
                  std::string_view(destPath).substr(0, destRoot)))
        return destName;
    const std::vector<std::string_view> base = components(std::string_view(basePath).substr(baseRoot));
    const std::vector<std::string_view> dest = components(std::string_view(destPath).substr(destRoot));

    // From "C:\a\b\x" to "C:\a\c\y" one name is common, so one ".." and then "c" and "y" give
    // "..\c\y".
    std::size_t common = 0;
    while (common < base.size() && common < dest.size() && sameName(base[common], dest[common]))
        ++common;

    std::string result;
    for (std::size_t i = common; i < base.size(); ++i) {
        result += "..";
        result += PathDelim;
    }
    for (std::size_t i = common; i < dest.size(); ++i) {
        result += dest[i];
        result += PathDelim;
    }
    result += ExtractFileName(destName);
    return result;
}

std::string IncludeTrailingPathDelimiter(const std::string& path) {
    if (!path.empty() && isDelim(path.back()))
        return path;
    return path + PathDelim;
}

std::string ExcludeTrailingPathDelimiter(const std::string& path) {
    // Removes one delimiter at most, and none from a root: "C:\a\" becomes "C:\a", "C:\" stays.
    if (path.size() > 1 && isDelim(path.back()) && path.size() > rootLength(path))
        return path.substr(0, path.size() - 1);
    return path;
}

bool IsPathDelimiter(const std::string& s, std::size_t index) {
    return index < s.size() && isDelim(s[index]);
}

} // namespace platform
