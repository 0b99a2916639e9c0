/*
 * Decides which files and folders a search leaves out, from a ";"-separated pattern list and a
 * switch for names that begin with a dot. Make parses the list once into patterns split at the
 * delimiters, and Excludes then tests one relative path against them. Excludes does not look at
 * whether a parent folder is left out; ExcludesFolderOrAbove does that by asking about each
 * leading part in turn. UsableExcludePatterns runs the same parser to reduce a list to the
 * patterns Make accepts.
 */
#include "search/Exclusions.h"

#include "platform/DirSearch.h"
#include "platform/Paths.h"

#include <cstddef>

namespace FindFile {

namespace {

// "/" everywhere, and the system's own delimiter ("\\" on Windows), in
// patterns and paths alike.
constexpr char kDelims[] = {'/', platform::PathDelim, '\0'};

bool isDelim(char c) {
    return c == '/' || c == platform::PathDelim;
}

// What DotFiles=1 leaves out when the section names no patterns of its own.
constexpr const char* kVersionControlFolders = ".git/;.svn/;.hg/";

// Strips blanks and tabs at both ends; text made of nothing else comes back empty, which
// ForEachPattern then skips.
std::string_view Trimmed(std::string_view s) {
    const auto first = s.find_first_not_of(" \t");
    if (first == std::string_view::npos)
        return {};
    const auto last = s.find_last_not_of(" \t");
    return s.substr(first, last - first + 1);
}

// Calls each(pattern) for every non-empty pattern of a ";"-list.
template <class F> void ForEachPattern(std::string_view text, F each) {
    // The list " *.o ; ;build/" yields "*.o" and "build/". The views passed on point into the
    // caller's text and are valid only as long as it is.
    while (!text.empty()) {
        const auto cut = text.find(';');
        const std::string_view one = Trimmed(text.substr(0, cut));
        text = cut == std::string_view::npos ? std::string_view{} : text.substr(cut + 1);
        if (!one.empty())
            each(one);
    }
}

// A part of a pattern against a part of a path, as the file mask matches.
bool PartMatches(std::string_view name, const std::string& mask) {
    // The platform's matcher takes strings; one per thread keeps the walk
    // free of allocations.
    thread_local std::string scratch;
    // Assigning reuses the capacity left by earlier names, so only a longer name than before has
    // to allocate.
    scratch.assign(name);
    return platform::MatchesWildcard(scratch, mask);
}

} // namespace

TExclusions TExclusions::Make(bool dotNames, const std::optional<std::string>& patterns,
                              std::vector<std::string>* warnings) {
    TExclusions rule;
    rule.dotNames_ = dotNames;
    // A list that is given but empty differs from none at all: it yields no patterns, so even the
    // version control folders are searched.
    const std::string_view text = patterns
                                      ? std::string_view(*patterns)
                                      : std::string_view(dotNames ? kVersionControlFolders : "");
    ForEachPattern(text, [&](std::string_view one) {
        TPattern p;
        std::string_view rest = one;
        // The delimiters at the ends are flags, not parts: "build/" matches folders only, and
        // "/build" matches only directly below the root. They come off before the split, which
        // would otherwise see empty parts.
        if (isDelim(rest.back())) {
            p.FoldersOnly = true;
            rest.remove_suffix(1);
        }
        if (!rest.empty() && isDelim(rest.front())) {
            p.Anchored = true;
            rest.remove_prefix(1);
        }
        bool usable = !rest.empty();
        while (usable) {
            const auto slash = rest.find_first_of(kDelims);
            const std::string_view part = rest.substr(0, slash);
            // Paths are compared as written, without resolving "." or "..", so one such part
            // rejects the whole pattern. An inner empty part, as in "a//b", does the same, and so
            // does a lone "/", which has nothing left to split.
            if (part.empty() || part == "." || part == "..")
                usable = false;
            else
                p.Parts.emplace_back(part);
            if (slash == std::string_view::npos)
                break;
            rest.remove_prefix(slash + 1);
        }
        if (!usable) {
            if (warnings)
                warnings->push_back("Exclude pattern " + std::string(one) +
                                    " names nothing below the local folder (an empty, \".\" or "
                                    "\"..\" part); it is left out");
            return;
        }
        // A pattern of several parts counts from the root even without a leading delimiter:
        // "src/gen" matches that folder but not "lib/src/gen".
        p.Anchored = p.Anchored || p.Parts.size() > 1;
        rule.patterns_.push_back(std::move(p));
    });
    return rule;
}

bool TExclusions::Excludes(std::string_view relative, bool folder) const {
    const auto slash = relative.find_last_of(kDelims);
    const std::string_view name =
        slash == std::string_view::npos ? relative : relative.substr(slash + 1);
    // The dot rule comes before the patterns and looks at the last name alone, so ".cache/x" is
    // not excluded by it here.
    if (!dotNames_ && !name.empty() && name.front() == '.')
        return true;
    for (const TPattern& p : patterns_) {
        if (p.FoldersOnly && !folder)
            continue;
        // A pattern that is not anchored has exactly one part, tested against the last name at any
        // depth: "*.o" matches "a.o" and "src/a.o".
        if (!p.Anchored) {
            if (PartMatches(name, p.Parts.front()))
                return true;
            continue;
        }
        // Part by part from the root; the path must end where the pattern does.
        std::string_view rest = relative;
        std::size_t k = 0;
        for (; k < p.Parts.size() && !rest.empty(); ++k) {
            const auto cut = rest.find_first_of(kDelims);
            if (!PartMatches(rest.substr(0, cut), p.Parts[k]))
                break;
            rest = cut == std::string_view::npos ? std::string_view{} : rest.substr(cut + 1);
        }
        if (k == p.Parts.size() && rest.empty())
            return true;
    }
    return false;
}

bool TExclusions::ExcludesFolderOrAbove(std::string_view relative) const {
    // For "a/b/c" this asks about "a", "a/b" and "a/b/c", each as a folder, and stops at the first
    // one excluded. Empty parts from doubled or leading delimiters are skipped.
    for (std::size_t at = 0; at < relative.size();) {
        const auto cut = relative.find_first_of(kDelims, at);
        const std::size_t end = cut == std::string_view::npos ? relative.size() : cut;
        if (end > at && Excludes(relative.substr(0, end), true))
            return true;
        at = end + 1;
    }
    return false;
}

std::string UsableExcludePatterns(const std::string& text, std::vector<std::string>& warnings) {
    // The caller's list may already hold warnings, so only growth beyond this count means that a
    // pattern was rejected.
    const std::size_t before = warnings.size();
    TExclusions::Make(true, text, &warnings);
    if (warnings.size() == before)
        return text;
    // Again one by one, keeping each usable pattern as it was written.
    std::string kept;
    ForEachPattern(text, [&](std::string_view one) {
        // The first pass has already reported each bad pattern; this list only shows whether the
        // single pattern failed. "*.o; ../x ;tmp/" thus returns "*.o;tmp/" with one warning added.
        std::vector<std::string> ignored;
        TExclusions::Make(true, std::string(one), &ignored);
        if (ignored.empty())
            kept.append(kept.empty() ? "" : ";").append(one);
    });
    return kept;
}

} // namespace FindFile
