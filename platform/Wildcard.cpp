/*
 * Matches file names against masks of * and ? in one scan that remembers just the last star, so
 * nothing recurses. Case is folded for ASCII letters alone, and ? takes one byte.
 */
#include "platform/DirSearch.h"

namespace platform {

namespace {

char lowerAscii(char c) {
    return (c >= 'A' && c <= 'Z') ? static_cast<char>(c - 'A' + 'a') : c;
}

bool globMatch(std::string_view name, std::string_view mask) {
    std::size_t i = 0, j = 0;
    std::size_t star = std::string::npos, mark = 0;
    while (j < name.size()) {
        if (i < mask.size() && mask[i] != '*' &&
            (mask[i] == '?' || lowerAscii(mask[i]) == lowerAscii(name[j]))) {
            ++i;
            ++j;
        } else if (i < mask.size() && mask[i] == '*') {
            star = i++;
            mark = j;
        } else if (star != std::string::npos) {
            // The last star swallows one more byte and the rest is retried. For "a*c" on "abcbc"
            // the mask runs out at the second b, so the star grows until the final c fits.
            i = star + 1;
            j = ++mark;
        } else {
            return false;
        }
    }
    while (i < mask.size() && mask[i] == '*')
        ++i;
    return i == mask.size();
}

} // namespace

bool MatchesWildcard(std::string_view name, std::string_view mask) {
    if (globMatch(name, mask))
        return true;
    // "abc.*" also stands for "abc", and "*.*" for every name.
    const std::size_t n = mask.size();
    if (n >= 2 && mask[n - 2] == '.' && mask[n - 1] == '*' &&
        name.find('.') == std::string_view::npos)
        return globMatch(name, mask.substr(0, n - 2));
    return false;
}

} // namespace platform
