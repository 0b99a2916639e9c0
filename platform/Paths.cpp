/*
 * Path handling as plain string work: a path is cut into names, the list of names is compared or
 * folded, and the pieces are joined again. Nothing here looks at the file system apart from the
 * getcwd() that gives relative paths their base. The names are string_views into the path they
 * were cut from, so callers of components() keep that string alive and unchanged while they use
 * the list.
 */
#include "platform/Paths.h"

#include <cerrno>
#include <string_view>
#include <unistd.h>
#include <vector>

namespace platform {

namespace {

// Doubles the buffer (256, 512, ...) while getcwd() reports ERANGE; any other failure gives an
// empty string, which ExpandFileName has to handle.
std::string currentDirectory() {
    std::string buf(256, '\0');
    for (;;) {
        if (::getcwd(buf.data(), buf.size())) {
            buf.resize(std::char_traits<char>::length(buf.c_str()));
            return buf;
        }
        if (errno != ERANGE)
            return {};
        buf.resize(buf.size() * 2);
    }
}

// The names between delimiters, empty ones left out.
std::vector<std::string_view> components(std::string_view path) {
    std::vector<std::string_view> parts;
    std::size_t pos = 0;
    while (pos < path.size()) {
        std::size_t next = path.find(PathDelim, pos);
        if (next == std::string_view::npos)
            next = path.size();
        if (next > pos)
            parts.push_back(path.substr(pos, next - pos));
        // After the last name next equals path.size(), so pos ends one past it and the loop stops.
        pos = next + 1;
    }
    return parts;
}

} // namespace

std::string ExpandFileName(const std::string& path) {
    std::string full;
    if (path.empty() || path.front() != PathDelim) {
        full = currentDirectory();
        // A deleted current directory leaves nothing to resolve against:
        // fold the relative path as it stands.
        if (!full.empty())
            full += PathDelim;
    }
    full += path;

    const bool absolute = !full.empty() && full.front() == PathDelim;
    std::vector<std::string_view> kept;
    for (std::string_view part : components(full)) {
        if (part == ".")
            continue;
        // "/a/../../b" gives "/b": the first ".." removes "a", the second finds nothing to remove.
        // A relative "../../a" keeps both, as a kept ".." must not be cancelled by the next one.
        if (part == "..") {
            if (!kept.empty() && kept.back() != "..")
                kept.pop_back();
            else if (!absolute)
                kept.push_back(part);
            continue; // ".." above the root stays at the root
        }
        kept.push_back(part);
    }

    std::string result;
    result.reserve(full.size());
    if (absolute)
        result += PathDelim;
    for (std::size_t i = 0; i < kept.size(); ++i) {
        if (i > 0)
            result += PathDelim;
        result += kept[i];
    }
    // Without the test on kept, the root "/" would come out as "//".
    if (!path.empty() && path.back() == PathDelim && !kept.empty())
        result += PathDelim;
    if (result.empty() && !absolute)
        result.push_back('.');
    return result;
}

std::string ExtractFilePath(const std::string& path) {
    const std::size_t slash = path.rfind(PathDelim);
    return slash == std::string::npos ? std::string() : path.substr(0, slash + 1);
}

std::string ExtractFileName(const std::string& path) {
    const std::size_t slash = path.rfind(PathDelim);
    return slash == std::string::npos ? path : path.substr(slash + 1);
}

// From "/a/b/x" to "/a/c/y" the folders share one name, "a"; one "../" leaves "b", then "c/" and
// "y" follow: "../c/y".
std::string ExtractRelativePath(const std::string& baseName, const std::string& destName) {
    const std::string basePath = ExtractFilePath(baseName);
    const std::string destPath = ExtractFilePath(destName);
    const std::vector<std::string_view> base = components(basePath);
    const std::vector<std::string_view> dest = components(destPath);

    std::size_t common = 0;
    while (common < base.size() && common < dest.size() && base[common] == dest[common])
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
    if (!path.empty() && path.back() == PathDelim)
        return path;
    return path + PathDelim;
}

std::string ExcludeTrailingPathDelimiter(const std::string& path) {
    // The size test keeps a lone "/" whole.
    if (path.size() > 1 && path.back() == PathDelim)
        return path.substr(0, path.size() - 1);
    return path;
}

bool IsPathDelimiter(const std::string& s, std::size_t index) {
    return index < s.size() && s[index] == PathDelim;
}

} // namespace platform
