/*
 * Turns listing text and MDTM replies into entries and UTC times. ParseListing cuts the text into
 * lines, hands them to ParseMlsdLine or ParseListLine as its caller chose, and filters out links
 * and impossible names before it stores an entry. ParseListLine picks the Windows or the Unix
 * parser by the first character. The functions share no state. An entry counts only when its
 * parser returned true, since a parser may write to it before finding the line unusable.
 */
#include "ftp/FtpListing.h"

#include <algorithm>
#include <cctype>
#include <cstring>

namespace ftp {

namespace {

// False for an empty string, so a checked string always gives stoi or stoll a digit to read.
// Taking unsigned char keeps bytes above 0x7f from reaching isdigit as negative values.
bool allDigits(const std::string& s) {
    return !s.empty() && std::all_of(s.begin(), s.end(), [](unsigned char c) { return isdigit(c); });
}

std::string lower(std::string s) {
    std::transform(s.begin(), s.end(), s.begin(), [](unsigned char c) { return char(tolower(c)); });
    return s;
}

// A decimal count without sign, -1 when it is none or does not fit.
std::int64_t count(const std::string& s) {
    // Eighteen nines fit in a signed 64-bit number, so stoll cannot throw; any longer string gives
    // -1, even one padded with zeros.
    if (!allDigits(s) || s.size() > 18)
        return -1;
    return std::stoll(s);
}

// "YYYYMMDDHHMMSS", perhaps with ".sss" after it.
std::int64_t timeval(const std::string& v) {
    // Only the first 14 characters are checked and read: "20240102030405.123" gives 1704164645,
    // the fraction dropped.
    if (v.size() < 14 || !allDigits(v.substr(0, 14)))
        return -1;
    auto n = [&](std::size_t at, std::size_t len) { return std::stoi(v.substr(at, len)); };
    return UtcSeconds(n(0, 4), n(4, 2), n(6, 2), n(8, 2), n(10, 2), n(12, 2));
}

struct Token {
    std::size_t begin, end;
};

// Keeps offsets instead of copies, because the parsers must find where the name starts in the
// untouched line. Runs of spaces separate tokens; tabs do not.
std::vector<Token> tokens(const std::string& line) {
    std::vector<Token> out;
    std::size_t at = 0;
    while (at < line.size()) {
        while (at < line.size() && line[at] == ' ')
            ++at;
        if (at == line.size())
            break;
        const std::size_t end = std::min(line.find(' ', at), line.size());
        out.push_back({at, end});
        at = end;
    }
    return out;
}

bool isMonth(const std::string& s) {
    static const char* const months[] = {"jan", "feb", "mar", "apr", "may", "jun",
                                         "jul", "aug", "sep", "oct", "nov", "dec"};
    const std::string l = lower(s);
    return std::any_of(std::begin(months), std::end(months), [&](const char* m) { return l == m; });
}

// Checks the shape only, so "99:99" passes: the time serves to recognise a date and is not
// converted.
bool isClock(const std::string& s) { // "01:07", "1:07"
    const std::size_t colon = s.find(':');
    return colon != std::string::npos && colon >= 1 && colon <= 2 && s.size() == colon + 3 &&
           allDigits(s.substr(0, colon)) && allDigits(s.substr(colon + 1));
}

bool isIsoDate(const std::string& s) { // "2027-01-05"
    return s.size() == 10 && s[4] == '-' && s[7] == '-' && allDigits(s.substr(0, 4)) &&
           allDigits(s.substr(5, 2)) && allDigits(s.substr(8, 2));
}

// "-rw-r--r-- 1 owner group 12 Jan  5 01:07 name": the size stands right
// before the date, whatever fields come between the mode and it; the name
// begins one space after the time or year.
bool parseUnix(const std::string& line, TRemoteEntry& e) {
    // Reading line[0] relies on ParseListLine having turned empty lines away.
    const char kind = line[0];
    if (kind != '-' && kind != 'd' && kind != 'l')
        return false; // devices, pipes, sockets, "total 12"
    const std::vector<Token> t = tokens(line);
    auto text = [&](std::size_t i) { return line.substr(t[i].begin, t[i].end - t[i].begin); };
    if (t.empty() || t[0].end - t[0].begin < 10)
        return false;
    std::size_t last = 0; // the token the name follows
    std::int64_t size = -1;
    // Starts at 2 so that the token before the date is never the mode. In the line above, "Jan" is
    // token 5, so token 4 is the size 12 and token 7, the clock, is the one the name follows. The
    // search stops at the first date with a count before it, so a date inside the name is not
    // reached.
    for (std::size_t i = 2; i + 1 < t.size() && last == 0; ++i) {
        const std::string word = text(i);
        if (isMonth(word) && i + 2 < t.size()) {
            const std::string day = text(i + 1), when = text(i + 2);
            if (day.size() <= 2 && allDigits(day) &&
                (isClock(when) || (when.size() == 4 && allDigits(when))))
                last = i + 2;
        } else if (isIsoDate(word) && isClock(text(i + 1))) {
            last = i + 1;
        }
        if (last != 0) {
            size = count(text(i - 1));
            if (size < 0)
                last = 0; // an owner named like a month: the date comes later
        }
    }
    if (last == 0 || t[last].end + 1 >= line.size())
        return false;
    e = TRemoteEntry{};
    // Cut from the line and not from the tokens, so spaces inside the name or at its start are
    // kept.
    e.Name = line.substr(t[last].end + 1);
    e.Folder = kind == 'd';
    e.Link = kind == 'l';
    e.Size = size;
    if (e.Link) {
        const std::size_t arrow = e.Name.find(" -> ");
        if (arrow != std::string::npos)
            e.Name.resize(arrow);
        e.Size = -1; // the link's own length
    }
    return !e.Name.empty();
}

// "01-05-27  01:07PM       <DIR>          name", "01-05-2027  13:07  12 name".
bool parseWindows(const std::string& line, TRemoteEntry& e) {
    const std::vector<Token> t = tokens(line);
    if (t.size() < 4)
        return false;
    auto text = [&](std::size_t i) { return line.substr(t[i].begin, t[i].end - t[i].begin); };
    const std::string date = text(0);
    // The length test comes first because it guards the fixed indexes after it. It leaves two or
    // four characters for the year.
    const bool dateOk = (date.size() == 8 || date.size() == 10) && date[2] == '-' &&
                        date[5] == '-' && allDigits(date.substr(0, 2)) &&
                        allDigits(date.substr(3, 2)) && allDigits(date.substr(6));
    std::string clock = lower(text(1));
    // The am/pm mark can be dropped, as the clock is only matched and Modify stays 0.
    if (clock.size() > 2 && (clock.compare(clock.size() - 2, 2, "am") == 0 ||
                             clock.compare(clock.size() - 2, 2, "pm") == 0))
        clock.resize(clock.size() - 2);
    if (!dateOk || !isClock(clock))
        return false;
    const std::string what = text(2);
    e = TRemoteEntry{};
    std::size_t at = t[2].end;
    if (lower(what) == "<dir>") {
        e.Folder = true;
        at = t[3].begin; // the name stands in a column of its own
    } else {
        e.Size = count(what);
        if (e.Size < 0)
            return false;
        // Steps over the single space after the size; further spaces belong to the name.
        ++at;
    }
    if (at >= line.size())
        return false;
    e.Name = line.substr(at);
    return true;
}

} // namespace

std::int64_t UtcSeconds(int year, int month, int day, int hour, int min, int sec) {
    // Second 60 is let through for leap seconds and comes out as the first second of the next
    // minute.
    if (year < 1970 || year > 9999 || month < 1 || month > 12 || day < 1 || day > 31 || hour > 23 ||
        min > 59 || sec > 60 || hour < 0 || min < 0 || sec < 0)
        return -1;
    // Years are counted from March, which puts the leap day at the end of a year and lets one
    // formula give the day of the year for every month.
    const int y = year - (month <= 2 ? 1 : 0);
    const int era = y / 400;
    const int yoe = y - era * 400;
    const int doy = (153 * (month + (month > 2 ? -3 : 9)) + 2) / 5 + day - 1;
    const int doe = yoe * 365 + yoe / 4 - yoe / 100 + doy;
    // An era is 400 years of 146097 days; 719468 moves the origin to 1970. For 1970-01-01, y is
    // 1969, era 4, yoe 369, doy 306 and doe 135080, so days is 584388 + 135080 - 719468 = 0.
    const std::int64_t days = std::int64_t(era) * 146097 + doe - 719468;
    return days * 86400 + hour * 3600 + min * 60 + sec;
}

bool ParseMlsdLine(const std::string& line, TRemoteEntry& e) {
    // Facts hold no space; the name is all after the first one.
    const std::size_t space = line.find(' ');
    if (space == std::string::npos || space + 1 >= line.size())
        return false;
    e = TRemoteEntry{};
    e.Name = line.substr(space + 1);
    std::string type;
    std::size_t at = 0;
    while (at < space) {
        // Capped at the space, so a ';' in the name is never taken for the end of a fact. Facts
        // without '=' or with an unknown key are passed over, and a modify value that does not
        // parse becomes 0, the mark for "not said".
        const std::size_t end = std::min(line.find(';', at), space);
        const std::string fact = line.substr(at, end - at);
        const std::size_t eq = fact.find('=');
        if (eq != std::string::npos) {
            const std::string key = lower(fact.substr(0, eq));
            const std::string value = fact.substr(eq + 1);
            if (key == "type")
                type = lower(value);
            else if (key == "size")
                e.Size = count(value);
            else if (key == "modify")
                e.Modify = std::max<std::int64_t>(timeval(value), 0);
        }
        at = end + 1;
    }
    // Without a type fact, type stays empty and the line is refused.
    e.Folder = type == "dir";
    return type == "file" || e.Folder;
}

bool ParseListLine(const std::string& line, TRemoteEntry& e) {
    if (line.empty())
        return false;
    // Windows lines begin with the date, Unix lines with a letter or '-' for the kind of entry.
    if (isdigit(static_cast<unsigned char>(line[0])))
        return parseWindows(line, e);
    return parseUnix(line, e);
}

bool IsEntryName(const std::string& name) {
    if (name.empty() || name == "." || name == "..")
        return false;
    // With signed char, the bytes of UTF-8 names above 0x7f would be negative and fail the test
    // against 0x20.
    return std::none_of(name.begin(), name.end(),
                        [](unsigned char c) { return c == '/' || c < 0x20 || c == 0x7f; });
}

TParsedListing ParseListing(const std::string& text, bool mlsd, std::size_t maxEntries) {
    TParsedListing out;
    std::size_t at = 0;
    std::string line;
    while (at < text.size()) {
        std::size_t end = text.find('\n', at);
        if (end == std::string::npos)
            end = text.size();
        // Tested before the copy, so an overlong line costs no memory. The length still includes a
        // CR.
        if (end - at > kMaxListingLine) {
            ++out.Refused;
            at = end + 1;
            continue;
        }
        line.assign(text, at, end - at);
        at = end + 1;
        if (!line.empty() && line.back() == '\r')
            line.pop_back();
        TRemoteEntry e;
        // Links and lines not understood are dropped without counting as Refused. The parser runs
        // first, so e.Link is read only from an entry it accepted.
        if (!(mlsd ? ParseMlsdLine(line, e) : ParseListLine(line, e)) || e.Link)
            continue;
        if (!IsEntryName(e.Name)) {
            // "." and ".." are in every "LIST -a"; anything else is not a name.
            if (e.Name != "." && e.Name != "..")
                ++out.Refused;
            continue;
        }
        // Reached only with one more valid entry in hand: a folder of exactly maxEntries is
        // complete and leaves TooMany false.
        if (out.Entries.size() == maxEntries) {
            out.TooMany = true;
            break;
        }
        out.Entries.push_back(std::move(e));
    }
    return out;
}

std::int64_t ParseMdtmReply(const std::string& reply) {
    // 18 is the four characters of "213 " and the 14 digits of the time.
    if (reply.size() < 18 || reply.compare(0, 4, "213 ") != 0)
        return -1;
    return timeval(reply.substr(4));
}

} // namespace ftp
