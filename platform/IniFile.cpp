#include "platform/IniFile.h"

#include <QString>
#include <QUtf8StringView>

#include <atomic>
#include <cerrno>
#include <climits>
#include <cstdlib>
#include <fcntl.h>
#include <string_view>
#include <sys/stat.h>
#include <unistd.h>

namespace platform {

namespace {

std::function<void(const std::string&)>& beforeReplaceHook() {
    static std::function<void(const std::string&)> hook;
    return hook;
}

constexpr std::string_view kBom = "\xEF\xBB\xBF";

struct Line {
    std::string text; // without its line end
    std::string eol;  // "\n", "\r\n" or "" for a last line without one
};

struct Document {
    std::string bom;
    std::vector<Line> lines;
};

enum class Kind { Blank, Comment, Section, Key, Other };

struct Parsed {
    Kind kind = Kind::Other;
    std::string_view name;
    std::string_view value;
};

std::string_view trim(std::string_view s) {
    const auto blank = [](char c) { return c == ' ' || c == '\t'; };
    while (!s.empty() && blank(s.front()))
        s.remove_prefix(1);
    while (!s.empty() && blank(s.back()))
        s.remove_suffix(1);
    return s;
}

bool isAscii(std::string_view s) {
    for (unsigned char c : s)
        if (c >= 0x80)
            return false;
    return true;
}

char lowerAscii(char c) {
    return (c >= 'A' && c <= 'Z') ? char(c - 'A' + 'a') : c;
}

// Names compare without regard to letter case, non-ASCII letters included when
// both names are valid UTF-8; other bytes must match exactly.
bool sameName(std::string_view a, std::string_view b) {
    if (a.size() == b.size()) {
        bool equal = true;
        for (std::size_t i = 0; i < a.size() && equal; ++i)
            equal = lowerAscii(a[i]) == lowerAscii(b[i]);
        if (equal)
            return true;
    }
    if (isAscii(a) && isAscii(b))
        return false;
    const QUtf8StringView ua(a.data(), qsizetype(a.size()));
    const QUtf8StringView ub(b.data(), qsizetype(b.size()));
    if (!ua.isValidUtf8() || !ub.isValidUtf8())
        return false;
    return QString::fromUtf8(ua).compare(QString::fromUtf8(ub), Qt::CaseInsensitive) == 0;
}

Parsed parse(std::string_view text) {
    const std::string_view t = trim(text);
    if (t.empty())
        return {Kind::Blank, {}, {}};
    if (t.front() == ';' || t.front() == '#')
        return {Kind::Comment, {}, {}};
    if (t.front() == '[') {
        // A header without its "]" still opens a section named by the rest.
        std::string_view name = t.substr(1);
        const auto close = name.find(']');
        if (close != std::string_view::npos)
            name = name.substr(0, close);
        return {Kind::Section, trim(name), {}};
    }
    const auto eq = t.find('=');
    if (eq == std::string_view::npos || eq == 0)
        return {Kind::Other, {}, {}};
    return {Kind::Key, trim(t.substr(0, eq)), trim(t.substr(eq + 1))};
}

// Returns false when the file is missing; unreadable counts as missing too,
// except that `unreadable` tells a writer not to clobber it.
bool readAll(const std::string& path, std::string& out, bool* unreadable = nullptr) {
    if (unreadable)
        *unreadable = false;
    const int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
    if (fd < 0) {
        if (unreadable)
            *unreadable = errno != ENOENT;
        return false;
    }
    out.clear();
    char buf[65536];
    for (;;) {
        const ssize_t n = ::read(fd, buf, sizeof buf);
        if (n < 0 && errno == EINTR)
            continue;
        if (n < 0) {
            if (unreadable)
                *unreadable = true;
            ::close(fd);
            return false;
        }
        if (n == 0)
            break;
        out.append(buf, std::size_t(n));
    }
    ::close(fd);
    return true;
}

Document split(const std::string& data) {
    Document doc;
    std::string_view rest = data;
    if (rest.substr(0, kBom.size()) == kBom) {
        doc.bom = kBom;
        rest.remove_prefix(kBom.size());
    }
    while (!rest.empty()) {
        const auto nl = rest.find('\n');
        Line line;
        if (nl == std::string_view::npos) {
            line.text = rest;
            rest = {};
        } else {
            line.text = rest.substr(0, nl);
            line.eol.assign(1, '\n');
            rest.remove_prefix(nl + 1);
            if (!line.text.empty() && line.text.back() == '\r') {
                line.text.pop_back();
                line.eol = "\r\n";
            }
        }
        doc.lines.push_back(std::move(line));
    }
    return doc;
}

Document load(const std::string& path) {
    std::string data;
    if (!readAll(path, data))
        return {};
    return split(data);
}

std::string join(const Document& doc) {
    std::string out = doc.bom;
    for (const Line& l : doc.lines) {
        out += l.text;
        out += l.eol;
    }
    return out;
}

// New lines follow the file's own line ends.
std::string lineEnd(const Document& doc) {
    for (const Line& l : doc.lines)
        if (!l.eol.empty())
            return l.eol;
    return "\n";
}

// Index of the key's line inside a section of that name, or -1.
long findKey(const Document& doc, std::string_view section, std::string_view key) {
    bool inSection = false;
    for (std::size_t i = 0; i < doc.lines.size(); ++i) {
        const Parsed p = parse(doc.lines[i].text);
        if (p.kind == Kind::Section)
            inSection = sameName(p.name, section);
        else if (inSection && p.kind == Kind::Key && sameName(p.name, key))
            return long(i);
    }
    return -1;
}

void setKey(Document& doc, const std::string& section, const std::string& key,
            const std::string& value) {
    if (const long at = findKey(doc, section, key); at >= 0) {
        // Keep the key's spelling as the file has it.
        Line& line = doc.lines[std::size_t(at)];
        line.text = std::string(parse(line.text).name) + "=" + value;
        return;
    }
    const std::string eol = lineEnd(doc);
    // After the last key of the first section of that name, so that blank
    // lines and comments before the next section stay with that one.
    long insertAfter = -1;
    bool inSection = false;
    for (std::size_t i = 0; i < doc.lines.size(); ++i) {
        const Parsed p = parse(doc.lines[i].text);
        if (p.kind == Kind::Section) {
            if (insertAfter >= 0)
                break;
            inSection = sameName(p.name, section);
            if (inSection)
                insertAfter = long(i);
        } else if (inSection && p.kind == Kind::Key) {
            insertAfter = long(i);
        }
    }
    if (!doc.lines.empty() && doc.lines.back().eol.empty())
        doc.lines.back().eol = eol;
    Line keyLine{key + "=" + value, eol};
    if (insertAfter >= 0) {
        doc.lines.insert(doc.lines.begin() + insertAfter + 1, std::move(keyLine));
        return;
    }
    doc.lines.push_back(Line{"[" + section + "]", eol});
    doc.lines.push_back(std::move(keyLine));
}

bool hasAny(std::string_view s, std::string_view chars) {
    return s.find_first_of(chars) != std::string_view::npos;
}

const std::string_view kBreaks("\r\n\0", 3);

void checkSection(const std::string& section) {
    if (hasAny(section, kBreaks) || section.find(']') != std::string::npos)
        throw std::invalid_argument("Invalid configuration name: " + section);
}

void checkKey(const std::string& key) {
    const std::string_view t = trim(key);
    if (t.empty() || hasAny(key, kBreaks) || key.find('=') != std::string::npos || t[0] == '[' ||
        t[0] == ';' || t[0] == '#')
        throw std::invalid_argument("Invalid key name: " + key);
}

void checkValue(const std::string& key, const std::string& value) {
    if (hasAny(value, kBreaks))
        throw std::invalid_argument("The value of " + key + " cannot hold a line break");
}

[[noreturn]] void refuse(const std::string& fileName) {
    throw EIniFileException("Impossible d'écrire dans " + fileName);
}

bool writeAll(int fd, const std::string& data) {
    std::size_t done = 0;
    while (done < data.size()) {
        const ssize_t n = ::write(fd, data.data() + done, data.size() - done);
        if (n < 0 && errno == EINTR)
            continue;
        if (n <= 0)
            return false;
        done += std::size_t(n);
    }
    return true;
}

std::string folderOf(const std::string& path) {
    const auto slash = path.rfind('/');
    if (slash == std::string::npos)
        return ".";
    return slash == 0 ? "/" : path.substr(0, slash);
}

// The file as it is on disk and the place the new copy goes: through a
// symbolic link to its target, so that the link survives.
std::string resolveTarget(const std::string& path) {
    struct stat lst {};
    if (::lstat(path.c_str(), &lst) == 0 && S_ISLNK(lst.st_mode)) {
        char resolved[PATH_MAX];
        if (::realpath(path.c_str(), resolved) == nullptr)
            return {};
        return resolved;
    }
    return path;
}

// Reads, edits and replaces the file as one step; a refusal anywhere raises
// the write error and leaves the file as it was.
void modify(const std::string& fileName, const std::function<void(Document&)>& edit) {
    const std::string target = resolveTarget(fileName);
    if (target.empty())
        refuse(fileName);

    struct stat st {};
    const bool exists = ::stat(target.c_str(), &st) == 0;
    if (exists) {
        // The mode bit as well as access(): a privileged user may write
        // anything, but a file marked read-only is still never replaced.
        if (!S_ISREG(st.st_mode) || (st.st_mode & S_IWUSR) == 0 ||
            ::access(target.c_str(), W_OK) != 0)
            refuse(fileName);
    } else if (errno != ENOENT) {
        refuse(fileName);
    }

    Document doc;
    if (exists) {
        std::string data;
        bool unreadable = false;
        if (!readAll(target, data, &unreadable) && unreadable)
            refuse(fileName); // writing would lose what we could not read
        doc = split(data);
    }
    edit(doc);
    const std::string data = join(doc);

    static std::atomic<unsigned> counter{0};
    std::string temp;
    int fd = -1;
    for (int attempt = 0; attempt < 100 && fd < 0; ++attempt) {
        temp = target + ".tmp-" + std::to_string(::getpid()) + "-" + std::to_string(counter++);
        fd = ::open(temp.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0666);
        if (fd < 0 && errno != EEXIST)
            break;
    }
    if (fd < 0)
        refuse(fileName);

    bool ok = true;
    if (exists)
        ok = ::fchmod(fd, st.st_mode & 07777) == 0;
    ok = ok && writeAll(fd, data) && ::fsync(fd) == 0;
    ok = (::close(fd) == 0) && ok;
    if (!ok) {
        ::unlink(temp.c_str());
        refuse(fileName);
    }
    if (auto& hook = beforeReplaceHook()) {
        try {
            hook(temp);
        } catch (...) {
            ::unlink(temp.c_str());
            throw;
        }
    }
    if (::rename(temp.c_str(), target.c_str()) != 0) {
        ::unlink(temp.c_str());
        refuse(fileName);
    }
    // Make the rename itself durable; a failure here leaves a complete file.
    const int dir = ::open(folderOf(target).c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    if (dir >= 0) {
        ::fsync(dir);
        ::close(dir);
    }
}

} // namespace

TIniFile::TIniFile(std::string fileName) : fileName_(std::move(fileName)) {}

std::string TIniFile::ReadString(const std::string& section, const std::string& key,
                                 const std::string& defaultValue) const {
    const Document doc = load(fileName_);
    const long at = findKey(doc, section, key);
    if (at < 0)
        return defaultValue;
    return std::string(parse(doc.lines[std::size_t(at)].text).value);
}

std::vector<std::string> TIniFile::ReadSections() const {
    const Document doc = load(fileName_);
    std::vector<std::string> names;
    for (const Line& l : doc.lines) {
        const Parsed p = parse(l.text);
        if (p.kind != Kind::Section)
            continue;
        bool seen = false;
        for (const std::string& n : names)
            seen = seen || sameName(n, p.name);
        if (!seen)
            names.emplace_back(p.name);
    }
    return names;
}

bool TIniFile::SectionExists(const std::string& section) const {
    for (const std::string& n : ReadSections())
        if (sameName(n, section))
            return true;
    return false;
}

bool TIniFile::ValueExists(const std::string& section, const std::string& key) const {
    return findKey(load(fileName_), section, key) >= 0;
}

std::string TIniFile::SectionSpelling(const std::string& section) const {
    for (const std::string& n : ReadSections())
        if (sameName(n, section))
            return n;
    return section;
}

void TIniFile::WriteString(const std::string& section, const std::string& key,
                           const std::string& value) {
    WriteStrings(section, {{key, value}});
}

void TIniFile::WriteStrings(const std::string& section, const KeyValues& values) {
    checkSection(section);
    for (const auto& [key, value] : values) {
        checkKey(key);
        checkValue(key, value);
    }
    modify(fileName_, [&](Document& doc) {
        for (const auto& [key, value] : values)
            setKey(doc, section, key, value);
    });
}

void TIniFile::DeleteKey(const std::string& section, const std::string& key) {
    Document current = load(fileName_);
    if (findKey(current, section, key) < 0)
        return; // nothing to remove: leave the file untouched
    modify(fileName_, [&](Document& doc) {
        for (long at; (at = findKey(doc, section, key)) >= 0;)
            doc.lines.erase(doc.lines.begin() + at);
    });
}

void TIniFile::SetBeforeReplaceHook(std::function<void(const std::string&)> hook) {
    beforeReplaceHook() = std::move(hook);
}

} // namespace platform
