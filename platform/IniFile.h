#pragma once
// Profile (INI) file: [section] lines each followed by key=value lines.
// Section and key names compare without regard to letter case; sections are
// listed in file order; values are read as typed; a write keeps every other
// line as it was and replaces the file only once the new copy is complete.

#include <stdexcept>
#include <string>
#include <vector>

namespace platform {

// The framework's write error: "Impossible d'écrire dans <file>".
class EIniFileException : public std::runtime_error {
public:
    using std::runtime_error::runtime_error;
};

class TIniFile {
public:
    explicit TIniFile(std::string fileName);

    const std::string& FileName() const { return fileName_; }

    // Reading never fails: a missing file, section or key yields the default.
    std::string ReadString(const std::string& section, const std::string& key,
                           const std::string& defaultValue) const;
    std::vector<std::string> ReadSections() const;
    bool SectionExists(const std::string& section) const;

    // Writes one key; raises EIniFileException naming the file when refused.
    void WriteString(const std::string& section, const std::string& key, const std::string& value);
    // Removes one key line if present; raises like WriteString.
    void DeleteKey(const std::string& section, const std::string& key);

private:
    std::string fileName_;
};

} // namespace platform
