#pragma once
// What a search leaves out below the root of its tree: names beginning with
// "." (unless they are asked for) and the user's exclusion patterns. The walk
// and the tree watch ask the same rule, so an early pass and a full pass
// leave out the same entries; a folder left out is neither entered nor
// watched.
//
// Patterns, ";"-separated, spaces around each ignored:
//   *.tmp      without "/": a name at any depth (a file or a folder)
//   cache/     a trailing "/": folders only, at any depth
//   img/*.psd  with another "/": a path below the root, part by part
//   /build/    a leading "/" anchors a single name at the root
// Wildcards are the file mask's ("*" any run, "?" one character, "x.*" also
// matches "x"), letter case aside; "*" never crosses a "/". On Windows "\"
// separates parts as "/" does, in patterns and paths. The TFindFile
// exclusion masks (ExcludeFiles) do not serve here: their "*" stops at a "."
// of the name, so "*.tmp" would keep a.b.tmp and "*~" keep index.html~.

#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace FindFile {

class TExclusions {
public:
    // Leaves out names beginning with "." and nothing else.
    TExclusions() = default;

    // dotNames: names beginning with "." are searched too. patterns: nothing
    // (no Exclude= key) leaves out .git/, .svn/ and .hg/ when dotNames is set,
    // nothing more otherwise. A pattern that names no entry (a part that is
    // empty, "." or "..") is dropped and said in warnings, when given.
    static TExclusions Make(bool dotNames, const std::optional<std::string>& patterns,
                            std::vector<std::string>* warnings = nullptr);

    bool DotNames() const { return dotNames_; }
    // Nothing to look at but the first character of a name.
    bool OnlyDotRule() const { return patterns_.empty(); }

    // relative: the entry's path below the root, "/"-separated (or by the
    // system's delimiter), without a leading one ("img/a.png"). Any thread: the rule never changes.
    bool Excludes(std::string_view relative, bool folder) const;
    // True when a folder on the way from the root down to relative, or
    // relative itself, is left out: for a search that starts below the root.
    bool ExcludesFolderOrAbove(std::string_view relative) const;

    bool operator==(const TExclusions&) const = default;

private:
    struct TPattern {
        std::vector<std::string> Parts; // one for a name at any depth
        bool Anchored = false;          // Parts from the root down
        bool FoldersOnly = false;
        bool operator==(const TPattern&) const = default;
    };
    bool dotNames_ = false;
    std::vector<TPattern> patterns_;
};

// The usable patterns of an Exclude= value: text itself when all are, else
// those left joined by ";". Each one dropped is said in warnings.
std::string UsableExcludePatterns(const std::string& text, std::vector<std::string>& warnings);

} // namespace FindFile
