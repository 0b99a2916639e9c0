#include "platform/IniFile.h"

#include "platform/FileIo.h"
#include "platform/FileLock.h"

#include <QList>
#include <QString>
#include <QUtf8StringView>

#include <cerrno>
#include <climits>
#include <cstdlib>
#include <cstring>
#include <fcntl.h>
#include <string_view>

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

// A key that two names share exactly when sameName holds for them: ASCII
// letters lowered byte by byte, valid UTF-8 folded code point by code point as
// QString's case-insensitive compare does, other bytes kept.
std::string foldedName(std::string_view s) {
    std::string out(s);
    for (char& c : out)
        c = lowerAscii(c);
    if (isAscii(s))
        return out;
    const QUtf8StringView u(s.data(), qsizetype(s.size()));
    if (!u.isValidUtf8())
        return out;
    QList<uint> points = QString::fromUtf8(u).toUcs4();
    for (uint& c : points)
        c = QChar::toCaseFolded(char32_t(c));
    return QString::fromUcs4(reinterpret_cast<const char32_t*>(points.constData()), points.size())
        .toStdString();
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

// Far beyond any real file (30,000 configurations take 4 MB), and short of
// what a device or a file of random bytes would make us hold.
constexpr std::uint64_t kMaxFileBytes = 16 << 20;

// Why the file or its folder is not ours alone, or "". Both the path as named
// and a link's target count: either could be swapped by their writer.
std::string notPrivate(const std::string& path, const std::string& target) {
    for (const std::string& p : {FolderOf(path), FolderOf(target)})
        if (const std::string why = OthersMayWrite(p); !why.empty())
            return "its folder " + p + " " + why + " (make it yours alone: chmod 700 " + p + ")";
    if (const std::string why = OthersMayWrite(target); !why.empty())
        return "the file " + why + " (make it yours alone: chmod 600 " + target + ")";
    return {};
}

// Reads a configuration file as a reader may take it: a regular file of a
// sane size holding text, in a place only we may change. Returns false when
// the file is missing or refused; `why` then says why it was refused ("" when
// it is simply missing), and tells a writer not to clobber it.
bool readAll(const std::string& path, std::string& out, std::string* why = nullptr) {
    std::string reason;
    out.clear();
    TReadOptions how;
    how.RegularOnly = true;
    how.MaxBytes = kMaxFileBytes;
    const int err = ReadWholeFile(path, out, how);
    if (err == kNotRegularFile)
        reason = "is not a regular file";
    else if (err == EFBIG)
        reason = "is larger than " + std::to_string(kMaxFileBytes >> 20) + " MiB";
    else if (err != 0 && err != ENOENT)
        reason = std::string("cannot be read (") + std::strerror(err) + ")";
    else if (err == 0 && out.find('\0') != std::string::npos)
        reason = "holds NUL bytes";
    else if (err == 0) {
        const std::string target = ReplaceTarget(path);
        reason = notPrivate(path, target.empty() ? path : target);
    }
    if (!reason.empty() || err != 0)
        out.clear();
    if (why)
        *why = reason;
    return err == 0 && reason.empty();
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

[[noreturn]] void refuse(const std::string& fileName, const std::string& why = {}) {
    throw EIniFileException("Impossible d'écrire dans " + fileName +
                            (why.empty() ? "" : ": " + why));
}

// Reads, edits and replaces the file as one step under the write lock, so a
// section another process saved meanwhile is kept. edit returns false when
// there is nothing to write. A refusal anywhere raises the write error and
// leaves the file as it was.
void modify(const std::string& fileName, const std::function<bool(Document&)>& edit) {
    // Through a symbolic link to its target, so that the link survives.
    const std::string target = ReplaceTarget(fileName);
    if (target.empty())
        refuse(fileName);

    // Refuse a read-only file, or a place another user may change, before
    // leaving a lock file beside it.
    const int before = CheckReplaceable(target);
    if (before != 0 && (before != ENOENT || // first write: make the folder
                        ForceDirectories(FolderOf(target), 0700) != 0))
        refuse(fileName);
    if (const std::string why = notPrivate(fileName, target); !why.empty())
        refuse(fileName, why);

    // Serialises every read-modify-replace of one file across processes. The
    // lock lives on a sibling that is never replaced: the file itself changes
    // with every write.
    TFileLock lock;
    if (lock.Lock(target + ".lock", true) != TFileLock::EResult::Acquired)
        refuse(fileName);
    const int now = CheckReplaceable(target);
    const bool exists = now == 0;
    if (now != 0 && now != ENOENT)
        refuse(fileName);

    Document doc;
    if (exists) {
        std::string data;
        std::string why;
        if (!readAll(target, data, &why) && !why.empty())
            refuse(fileName, why); // writing would lose what we could not read
        doc = split(data);
    }
    if (!edit(doc))
        return;

    TAtomicWrite how;
    if (exists)
        how.ExactMode = ModeOf(target);
    how.BeforeReplace = beforeReplaceHook();
    if (WriteFileAtomically(target, join(doc), how) != 0)
        refuse(fileName);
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
    return Snapshot().ReadSections();
}

bool TIniFile::SectionExists(const std::string& section) const {
    return Snapshot().SectionExists(section);
}

bool TIniFile::ValueExists(const std::string& section, const std::string& key) const {
    return findKey(load(fileName_), section, key) >= 0;
}

std::string TIniFile::SectionSpelling(const std::string& section) const {
    return Snapshot().SectionSpelling(section);
}

TIniSnapshot TIniFile::Snapshot() const {
    TIniSnapshot snap;
    std::string why;
    if (!readAll(fileName_, snap.data_, &why) && !why.empty())
        snap.error_ = "The configuration file " + fileName_ + " " + why + "; it was not read";
    // Lines as split() cuts them, read in place: no copy per line.
    const std::string_view data = snap.data_;
    std::size_t at = data.substr(0, kBom.size()) == kBom ? kBom.size() : 0;
    std::vector<TIniSnapshot::LineRef>* keys = nullptr;
    while (at < data.size()) {
        const auto nl = data.find('\n', at);
        std::size_t end = nl == std::string_view::npos ? data.size() : nl;
        const std::size_t next = nl == std::string_view::npos ? data.size() : nl + 1;
        if (nl != std::string_view::npos && end > at && data[end - 1] == '\r')
            --end;
        const std::string_view text = data.substr(at, end - at);
        const Parsed p = parse(text);
        if (p.kind == Kind::Section) {
            const auto [it, fresh] =
                snap.sectionIndex_.try_emplace(foldedName(p.name), snap.sections_.size());
            if (fresh) {
                snap.sections_.emplace_back(p.name);
                snap.keyLines_.emplace_back();
            }
            keys = &snap.keyLines_[it->second];
        } else if (keys && p.kind == Kind::Key) {
            keys->push_back({at, end - at});
        }
        at = next;
    }
    return snap;
}

const std::vector<TIniSnapshot::LineRef>*
TIniSnapshot::keyLinesOf(const std::string& section) const {
    const auto it = sectionIndex_.find(foldedName(section));
    return it == sectionIndex_.end() ? nullptr : &keyLines_[it->second];
}

std::string TIniSnapshot::ReadString(const std::string& section, const std::string& key,
                                     const std::string& defaultValue) const {
    if (const auto* lines = keyLinesOf(section))
        for (const LineRef& line : *lines) // the first key of a name wins
            if (const Parsed p = parse(std::string_view(data_).substr(line.offset, line.length));
                sameName(p.name, key))
                return std::string(p.value);
    return defaultValue;
}

bool TIniSnapshot::SectionExists(const std::string& section) const {
    return keyLinesOf(section) != nullptr;
}

bool TIniSnapshot::ValueExists(const std::string& section, const std::string& key) const {
    if (const auto* lines = keyLinesOf(section))
        for (const LineRef& line : *lines)
            if (sameName(parse(std::string_view(data_).substr(line.offset, line.length)).name, key))
                return true;
    return false;
}

std::string TIniSnapshot::SectionSpelling(const std::string& section) const {
    const auto it = sectionIndex_.find(foldedName(section));
    return it == sectionIndex_.end() ? section : sections_[it->second];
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
        return true;
    });
}

void TIniFile::DeleteKey(const std::string& section, const std::string& key) {
    Document current = load(fileName_);
    if (findKey(current, section, key) < 0)
        return; // nothing to remove: leave the file untouched
    modify(fileName_, [&](Document& doc) {
        bool removed = false;
        for (long at; (at = findKey(doc, section, key)) >= 0; removed = true)
            doc.lines.erase(doc.lines.begin() + at);
        return removed;
    });
}

void TIniFile::SetBeforeReplaceHook(std::function<void(const std::string&)> hook) {
    beforeReplaceHook() = std::move(hook);
}

} // namespace platform
