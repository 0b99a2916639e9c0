/*
 * Translates a section's text values into TSectionOptions and back. Tables tie key names to struct
 * fields, and reading and writing walk the same tables, so a key added to one is handled both
 * ways. Reading starts from a default-constructed TSectionOptions and changes a field only for a
 * value it accepts, so a bad value costs one warning and not the whole section. Nothing is kept
 * between calls: values come through the caller's read function, and warnings are appended to the
 * caller's list.
 */
#include "engine/SyncEngineConfig.h"

#include "search/Exclusions.h"

#include <algorithm>
#include <cerrno>
#include <climits>
#include <cstdlib>
#include <iterator>

namespace SyncEngine {

namespace {

// A key of 0 or 1, and what its default means for the warning.
struct TFlagKey {
    const char* Key;
    // A pointer to member, so one loop can serve every flag.
    bool TSectionOptions::*Field;
    // Ends the warning after "; ". It is plain text, not derived from the field's default, so the
    // two must be changed together.
    const char* DefaultMeans;
};
const TFlagKey kFlags[] = {
    {"Watch", &TSectionOptions::Watch, "watching stays on"},
    {"FollowLinksOutside", &TSectionOptions::FollowLinksOutside,
     "links that leave the local folder are not followed"},
    {"TempUpload", &TSectionOptions::TempUpload,
     "files are stored under a temporary name and renamed into place"},
    {"CreateFolders", &TSectionOptions::CreateFolders, "missing remote folders are not created"},
    {"DotFiles", &TSectionOptions::DotFiles, "names beginning with \".\" are left out"},
    {"PreserveTimes", &TSectionOptions::PreserveTimes, "the server's file times are not set"},
    {"DeleteRemote", &TSectionOptions::DeleteRemote, "nothing is deleted on the server"},
    {"KeepRemoteChanges", &TSectionOptions::KeepRemoteChanges,
     "files changed on the server are replaced"},
};

// A key that takes one of a few words; the first is the default.
template <class T> struct TWordKey {
    const char* Key;
    T TSectionOptions::*Field;
    // Must not be empty: WordOf() falls back on the first word.
    std::vector<std::pair<const char*, T>> Words;
    const char* DefaultMeans;
};

// The match is exact, case included. A value that matches no word leaves the field as it was.
template <class T>
void ReadWord(const TWordKey<T>& k, const std::optional<std::string>& value, TSectionOptions& o,
              std::vector<std::string>& warnings) {
    if (!value)
        return;
    for (const auto& [word, v] : k.Words) {
        if (*value == word) {
            o.*k.Field = v;
            return;
        }
    }
    std::string allowed;
    // For FirstPass this builds "today, compare or all", for Verify "size or hash".
    for (std::size_t i = 0; i < k.Words.size(); ++i)
        allowed += std::string(i == 0                    ? ""
                               : i + 1 == k.Words.size() ? " or "
                                                         : ", ") +
                   k.Words[i].first;
    warnings.push_back(std::string(k.Key) + "=" + *value + " is not " + allowed + "; " +
                       k.DefaultMeans);
}

template <class T> std::string WordOf(const TWordKey<T>& k, const TSectionOptions& o) {
    for (const auto& [word, v] : k.Words)
        if (o.*k.Field == v)
            return word;
    // Reached only when the field holds a value the table has no word for.
    return k.Words.front().first;
}

const TWordKey<TVerify> kVerify{"Verify",
                                &TSectionOptions::Verify,
                                {{"size", TVerify::vfSize}, {"hash", TVerify::vfHash}},
                                "the size is checked"};
const TWordKey<TFirstPass> kFirstPass{"FirstPass",
                                      &TSectionOptions::FirstPass,
                                      {{"today", TFirstPass::fpToday},
                                       {"compare", TFirstPass::fpCompare},
                                       {"all", TFirstPass::fpAll}},
                                      "the first pass sends the files written today"};

void ReadConnections(const std::optional<std::string>& value, TSectionOptions& o,
                     std::vector<std::string>& warnings) {
    if (!value)
        return;
    const std::string& text = *value;
    // strtol sets errno on failure but does not clear it on success, so an old error would be
    // taken for one of this call.
    errno = 0;
    char* end = nullptr;
    const long n = std::strtol(text.c_str(), &end, 10);
    // Empty text needs its own test, because end then points at the closing '\0' as after a good
    // number. "4x" stops at the x and is refused.
    if (text.empty() || *end != '\0' || (errno != 0 && errno != ERANGE)) {
        warnings.push_back("Connections=" + text + " is not a number; using 1");
        return;
    }
    // A number too large for a long is out of range like any other.
    o.Connections = int(std::clamp<long>(n, 1, kMaxConnections));
    // "0" becomes 1 with a warning. On ERANGE strtol has returned the largest or smallest long,
    // which the clamp has already brought to the nearer limit.
    if (errno == ERANGE || o.Connections != n)
        warnings.push_back("Connections=" + text + " is outside 1 to " +
                           std::to_string(kMaxConnections) + "; using " +
                           std::to_string(o.Connections));
}

} // namespace

TSectionOptions
ReadSectionOptions(const std::function<std::optional<std::string>(const std::string& key)>& read,
                   std::vector<std::string>& warnings) {
    TSectionOptions o;
    for (const TFlagKey& k : kFlags) {
        const std::optional<std::string> value = read(k.Key);
        // The field still holds its default here, so a value that repeats it needs no work. With
        // Watch on by default, "1" is skipped, "0" switches it off and "yes" is warned about.
        if (!value || *value == (o.*k.Field ? "1" : "0"))
            continue;
        if (*value == "0" || *value == "1")
            o.*k.Field = *value == "1";
        else
            warnings.push_back(std::string(k.Key) + "=" + *value + " is neither 0 nor 1; " +
                               k.DefaultMeans);
    }
    ReadConnections(read("Connections"), o, warnings);
    ReadWord(kVerify, read("Verify"), o, warnings);
    ReadWord(kFirstPass, read("FirstPass"), o, warnings);
    // A pattern that names nothing is said and dropped; the others stand.
    o.Exclude = read("Exclude");
    // An absent key stays nullopt, distinct from a key that is present.
    if (o.Exclude)
        o.Exclude = FindFile::UsableExcludePatterns(*o.Exclude, warnings);
    o.TrustedCertificate = read("TrustedCertificate").value_or("");
    o.TrustedHostKey = read("TrustedHostKey").value_or("");
    return o;
}

std::vector<std::pair<std::string, std::string>> SectionOptionValues(const TSectionOptions& o) {
    std::vector<std::pair<std::string, std::string>> out;
    for (const TFlagKey& k : kFlags)
        out.emplace_back(k.Key, o.*k.Field ? "1" : "0");
    out.emplace_back("Connections", std::to_string(o.Connections));
    out.emplace_back(kVerify.Key, WordOf(kVerify, o));
    out.emplace_back(kFirstPass.Key, WordOf(kFirstPass, o));
    // Skipped when unset, so writing does not turn an absent key into a present one.
    if (o.Exclude)
        out.emplace_back("Exclude", *o.Exclude);
    out.emplace_back("TrustedCertificate", o.TrustedCertificate);
    out.emplace_back("TrustedHostKey", o.TrustedHostKey);
    return out;
}

void ApplySectionOptions(const TSectionOptions& options, TPassSettings& settings) {
    // The cast selects the TSectionOptions part of settings: all of it is replaced, defaults
    // included, and the other pass settings stay.
    static_cast<TSectionOptions&>(settings) = options;
}

} // namespace SyncEngine
