#pragma once
// Profile (INI) file: [section] lines each followed by key=value lines.
// Section and key names compare without regard to letter case; sections are
// listed in file order; values are read as typed; a write keeps every other
// line as it was and replaces the file only once the new copy is complete.
// Only a regular file of at most 16 MiB without NUL bytes is read, and only
// where no other user may change it (the file and its folder belong to us or
// root, group and others may not write them); anything else reads as empty
// and is never written.
// Every write re-reads the file under an flock of "<file>.lock", so two
// processes saving different sections at once both keep theirs; the first
// write makes a missing folder (mode 0700).

#include <functional>
#include <stdexcept>
#include <string>
#include <unordered_map>
#include <utility>
#include <vector>

namespace platform {

// The file as it was when read once: answers any number of reads without
// touching the disk again (start-up lists the sections and loads the first
// from one read). Reads behave as TIniFile's. Immutable: any thread.
class TIniSnapshot {
public:
    std::string ReadString(const std::string& section, const std::string& key,
                           const std::string& defaultValue) const;
    const std::vector<std::string>& ReadSections() const { return sections_; }
    bool SectionExists(const std::string& section) const;
    bool ValueExists(const std::string& section, const std::string& key) const;
    std::string SectionSpelling(const std::string& section) const;
    // Why the file was not read although it is there, in one line naming it
    // ("" when it was read, or is missing): not a regular file, larger than
    // a configuration could be, not text, unreadable, or in a place another
    // user may change. The snapshot is then empty.
    const std::string& Error() const { return error_; }

private:
    friend class TIniFile;
    struct LineRef {
        std::size_t offset, length; // into data_, which may move
    };
    const std::vector<LineRef>* keyLinesOf(const std::string& section) const;

    std::string data_;
    std::string error_;
    std::vector<std::string> sections_;                         // first spelling, file order
    std::unordered_map<std::string, std::size_t> sectionIndex_; // folded name -> index
    // Per section (all parts of one name together): its key lines in file order.
    std::vector<std::vector<LineRef>> keyLines_;
};

// The framework's write error: "Impossible d'écrire dans <file>".
class EIniFileException : public std::runtime_error {
public:
    using std::runtime_error::runtime_error;
};

class TIniFile {
public:
    using KeyValues = std::vector<std::pair<std::string, std::string>>;

    explicit TIniFile(std::string fileName);

    const std::string& FileName() const { return fileName_; }

    // Reading never fails: a missing file, section or key yields the default.
    std::string ReadString(const std::string& section, const std::string& key,
                           const std::string& defaultValue) const;
    std::vector<std::string> ReadSections() const;
    bool SectionExists(const std::string& section) const;
    bool ValueExists(const std::string& section, const std::string& key) const;
    // The section's name as spelled in the file, or the argument when absent.
    std::string SectionSpelling(const std::string& section) const;

    // Reads the whole file once (linear in its size).
    TIniSnapshot Snapshot() const;

    // Writes one key; raises EIniFileException naming the file when refused.
    // A name or value holding a line break (or a section name holding "]", a
    // key name holding "=") would change the file's structure and is refused
    // with std::invalid_argument before anything is written.
    void WriteString(const std::string& section, const std::string& key, const std::string& value);
    // Writes several keys of one section in a single replace of the file, so
    // a refused write leaves none of them written.
    void WriteStrings(const std::string& section, const KeyValues& values);
    // Removes one key line if present; raises like WriteString.
    void DeleteKey(const std::string& section, const std::string& key);

    // Test seam: called with the path of the complete new copy just before it
    // replaces the file. Throwing from it aborts the write (the copy is removed).
    static void SetBeforeReplaceHook(std::function<void(const std::string& tempPath)> hook);

private:
    std::string fileName_;
};

} // namespace platform
