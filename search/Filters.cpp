/*
 * Decides which directory entries pass the search's filters and builds the list of targets a
 * search starts from. The free functions keep no state: TFindFile calls BuildTargetList when a
 * search starts without include files, then runs the attribute, date and mask tests on the entries
 * it meets. TContentMatcher does hold state, the prepared text and a read buffer, so one object
 * must not be used by two threads at once. Letter case is folded for ASCII letters only.
 */
#include "search/Filters.h"

#include "platform/FileIo.h"
#include "platform/Paths.h"

#include <algorithm>
#include <cerrno>
#include <cmath>
#include <cstring>
#include <string_view>

namespace FindFile {

namespace {

constexpr char upper(char c) {
    return (c >= 'a' && c <= 'z') ? static_cast<char>(c - 32) : c;
}
constexpr char lower(char c) {
    return (c >= 'A' && c <= 'Z') ? static_cast<char>(c + 32) : c;
}

bool equalsIgnoreCase(std::string_view a, std::string_view b) {
    if (a.size() != b.size())
        return false;
    for (std::size_t k = 0; k < a.size(); ++k)
        if (upper(a[k]) != upper(b[k]))
            return false;
    return true;
}

// 0 passes this test and the next one as well, so InDateWindow rules out 0 as "no bound" before
// asking either.
bool isDateOnly(platform::TDateTime d) {
    return d == std::trunc(d);
}
bool isTimeOnly(platform::TDateTime d) {
    return std::trunc(d) == 0;
}
platform::TDateTime datePart(platform::TDateTime d) {
    return std::trunc(d);
}
// Time of day in whole milliseconds: taking the fraction off a date-time
// leaves an error of about a microsecond, enough to push a moment that equals
// a time-of-day bound just outside it.
long long timeMs(platform::TDateTime d) {
    // Noon, the fraction 0.5, becomes 43200000. Rounding instead of cutting off absorbs an error
    // to either side.
    return std::llround((d - std::trunc(d)) * 86400000.0);
}

} // namespace

// Cuts one part after another off the front of its own copy of location. The body runs at least
// once, so an empty location gives the current folder, as does an empty part between two others; a
// trailing ";" adds nothing. With the mask "report", "/a;/b" gives "/a/report.*" and
// "/b/report.*".
std::vector<std::string> BuildTargetList(std::string location, std::string mask) {
    if (mask.empty())
        mask = "*.*";
    else if (mask.find('.') == std::string::npos)
        mask += ".*";

    std::vector<std::string> targets;
    do {
        const auto cut = location.find(';');
        std::string part = location.substr(0, cut);
        location.erase(0, cut == std::string::npos ? std::string::npos : cut + 1);
        std::string target = platform::IncludeTrailingPathDelimiter(
            platform::ExpandFileName(part.empty() ? "." : part));
        target += mask;
        if (std::find(targets.begin(), targets.end(), target) == targets.end())
            targets.push_back(std::move(target));
    } while (!location.empty() && location != ";");
    return targets;
}

TFileAttributes EntryAttributes(int attr) {
    TFileAttributes set;
    if (attr & platform::faArchive)
        set.insert(ffArchive);
    if (attr & platform::faReadOnly)
        set.insert(ffReadonly);
    if (attr & platform::faHidden)
        set.insert(ffHidden);
    if (attr & platform::faSysFile)
        set.insert(ffSystem);
    if (attr & platform::faDirectory)
        set.insert(ffDirectory);
    return set;
}

// Without exact, one shared attribute is enough, and an entry with no attribute set passes
// whatever is wanted. With exact, a read-only archive file fails when only ffArchive is wanted.
bool AttributesMatch(int attr, TFileAttributes wanted, bool exact) {
    const TFileAttributes set = EntryAttributes(attr);
    if (exact)
        return set == wanted;
    return set.empty() || set.intersects(wanted);
}

bool InDateWindow(platform::TDateTime value, platform::TDateTime before,
                  platform::TDateTime after) {
    if (before != 0) {
        // A date-only bound takes in its whole day: with before = 45000, the value 45000.75 has
        // the date part 45000 and passes, though it is the larger number.
        if (isDateOnly(before)) {
            if (datePart(value) > before)
                return false;
        } else if (isTimeOnly(before)) {
            // A time-only bound looks at the time of day on whatever date: with before = 0.5,
            // 45000.75 fails and 45001.25 passes.
            if (timeMs(value) > timeMs(before))
                return false;
        } else if (value > before) {
            return false;
        }
    }
    if (after != 0) {
        if (isDateOnly(after)) {
            if (datePart(value) < after)
                return false;
        } else if (isTimeOnly(after)) {
            if (timeMs(value) < timeMs(after))
                return false;
        } else if (value < after) {
            return false;
        }
    }
    return true;
}

bool MatchesMask(std::string_view path, std::string_view mask) {
    const auto split = [](std::string_view s, std::string_view& folder, std::string_view& name) {
        const auto slash = s.rfind(platform::PathDelim);
        folder = slash == std::string_view::npos ? std::string_view{} : s.substr(0, slash + 1);
        name = s.substr(folder.size());
    };
    std::string_view pathFolder, pathName, maskFolder, maskName;
    split(path, pathFolder, pathName);
    split(mask, maskFolder, maskName);

    // No drive letters here: the mask's folder part must end the path's.
    if (!maskFolder.empty()) {
        if (maskFolder.size() > pathFolder.size())
            return false;
        if (!equalsIgnoreCase(pathFolder.substr(pathFolder.size() - maskFolder.size()), maskFolder))
            return false;
    }

    if (maskName.empty())
        return true;
    // For "a*.txt" and "abc.txt": "a" matches, the mask stays at "*" while "b" and "c" are
    // consumed, the name's dot moves the mask on to its own dot, and the rest matches letter by
    // letter.
    std::size_t i = 0, j = 0;
    while (i < maskName.size() && j < pathName.size()) {
        const char c = upper(pathName[j]);
        const char m = upper(maskName[i]);
        if (c == m || (c != '.' && m == '?')) {
            ++i;
            ++j;
        } else if (c == '.') {
            if (m == '?') {
                ++i; // "?" matches nothing before a dot
            } else if (m == '*') {
                while (i < maskName.size() && maskName[i] != '.')
                    ++i;
            } else {
                return false;
            }
        } else if (m == '*') {
            ++j;
        } else {
            return false;
        }
    }
    // Wildcards left at the end of the mask can match nothing, so "abc*" takes "abc". Characters
    // left over in the name mean no match.
    while (i < maskName.size() && (maskName[i] == '*' || maskName[i] == '?'))
        ++i;
    return i == maskName.size() && j == pathName.size();
}

TContentMatcher::TContentMatcher(std::string text, bool ignoreCase)
    : text_(std::move(text)), ignoreCase_(ignoreCase) {
    if (ignoreCase_)
        for (char& c : text_)
            c = lower(c);
}

// Needs a non-empty text_, which FileContains has checked, since the branch that ignores case
// reads text_[0]. That branch lowers only the file's bytes; the constructor has already lowered
// the text.
bool TContentMatcher::Search(const char* data, std::size_t n) const {
    const std::size_t len = text_.size();
    if (n < len)
        return false;
    if (!ignoreCase_)
        return std::string_view(data, n).find(text_) != std::string_view::npos;
    const char first = text_[0];
    const char firstUpper = upper(first);
    for (std::size_t k = 0; k + len <= n; ++k) {
        if (data[k] != first && data[k] != firstUpper)
            continue;
        std::size_t t = 1;
        while (t < len && lower(data[k + t]) == text_[t])
            ++t;
        if (t == len)
            return true;
    }
    return false;
}

bool TContentMatcher::FileContains(const std::string& path) {
    if (text_.empty())
        return true;
    // Plain read-only open: others may go on reading and writing the file.
    platform::TFileReader file;
    if (const int err = file.Open(path))
        throw EFindFileError(path + "\n\rCannot open file: " + std::strerror(err));

    // The last len-1 bytes of each block stay in front of the next one, so a
    // text that crosses a block boundary is still seen whole.
    const std::size_t carry = text_.size() - 1;
    buffer_.resize(carry + BlockSize);
    std::size_t have = 0;
    bool found = false;
    for (;;) {
        const long got = file.Read(buffer_.data() + have, BlockSize);
        if (got <= 0)
            break;
        const std::size_t n = have + static_cast<std::size_t>(got);
        if (Search(buffer_.data(), n)) {
            found = true;
            break;
        }
        // For a 5-byte text the last 4 bytes move to the front and the next block lands behind
        // them. A whole match cannot fit in that tail, so none is missed or seen twice. After
        // short reads n can be below carry; then everything is kept. The two ranges may overlap,
        // hence memmove.
        have = std::min(carry, n);
        std::memmove(buffer_.data(), buffer_.data() + n - have, have);
    }
    return found;
}

} // namespace FindFile
