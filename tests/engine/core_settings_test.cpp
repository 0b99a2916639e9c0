// The keys of a configuration section without a field: what each value
// gives, what a bad value says, and that writing them back reads the same.
#include "engine/SyncEngineConfig.h"

#include <gtest/gtest.h>

#include <functional>

#include <map>
#include <optional>
#include <string>
#include <vector>

namespace {

using SyncEngine::TFirstPass;
using SyncEngine::TSectionOptions;
using SyncEngine::TVerify;

// Feeds the reader from a plain map in place of a configuration file. The lookup keeps two cases
// apart: a key that is missing gives nullopt, while a key written with nothing after it gives an
// empty string. The Exclude cases below depend on that difference.
TSectionOptions Read(const std::map<std::string, std::string>& keys,
                     std::vector<std::string>& warnings) {
    return SyncEngine::ReadSectionOptions(
        [&](const std::string& key) -> std::optional<std::string> {
            const auto it = keys.find(key);
            if (it == keys.end())
                return std::nullopt;
            return it->second;
        },
        warnings);
}

// With an empty map the lookup answers nullopt for each key asked, so what comes back is the set
// of defaults, and a missing key is no reason for a warning. Exclude stays without a value here,
// which is not the same as an empty list of patterns.
TEST(SectionOptions, noKeys_giveTheDefaults) {
    std::vector<std::string> warnings;
    const TSectionOptions o = Read({}, warnings);
    EXPECT_TRUE(warnings.empty());
    EXPECT_TRUE(o.Watch);
    EXPECT_EQ(o.Connections, 1);
    EXPECT_TRUE(o.TempUpload);
    EXPECT_EQ(o.Verify, TVerify::vfSize);
    EXPECT_FALSE(o.CreateFolders);
    EXPECT_FALSE(o.DotFiles);
    EXPECT_FALSE(o.Exclude.has_value());
    EXPECT_EQ(o.FirstPass, TFirstPass::fpToday);
    EXPECT_FALSE(o.PreserveTimes);
    EXPECT_FALSE(o.FollowLinksOutside);
    EXPECT_FALSE(o.DeleteRemote);
    EXPECT_FALSE(o.KeepRemoteChanges);
}

TEST(SectionOptions, eachValue_givesItsOptionOrSaysWhyTheDefaultIsUsed) {
    // One key, one value, a predicate on the options read and the exact warning expected. The
    // predicates are generic lambdas, so each can name its parameter auto& and still fit the
    // std::function that takes a const TSectionOptions&.
    struct Case {
        const char* key;
        const char* value;
        std::function<bool(const TSectionOptions&)> holds;
        const char* warning; // "" none
    };
    // A number out of range is moved to the nearer end: 0 becomes 1, and 99999999999, too big for
    // 32 bits, becomes 8. The twenty-digit negative value does not fit 64 bits either, yet it has
    // to be reported as out of range and not as "not a number". In an Exclude list a bad pattern
    // is dropped alone, so "*.tmp;../up" still gives "*.tmp".
    const Case cases[] = {
        {"Watch", "0", [](auto& o) { return !o.Watch; }, ""},
        {"Watch", "yes", [](auto& o) { return o.Watch; },
         "Watch=yes is neither 0 nor 1; watching stays on"},
        {"Connections", "4", [](auto& o) { return o.Connections == 4; }, ""},
        {"Connections", "0", [](auto& o) { return o.Connections == 1; },
         "Connections=0 is outside 1 to 8; using 1"},
        {"Connections", "99999999999", [](auto& o) { return o.Connections == 8; },
         "Connections=99999999999 is outside 1 to 8; using 8"},
        {"Connections", "-99999999999999999999", [](auto& o) { return o.Connections == 1; },
         "Connections=-99999999999999999999 is outside 1 to 8; using 1"},
        {"Connections", "four", [](auto& o) { return o.Connections == 1; },
         "Connections=four is not a number; using 1"},
        {"TempUpload", "0", [](auto& o) { return !o.TempUpload; }, ""},
        {"TempUpload", "2", [](auto& o) { return o.TempUpload; },
         "TempUpload=2 is neither 0 nor 1; files are stored under a temporary name and renamed "
         "into place"},
        {"CreateFolders", "1", [](auto& o) { return o.CreateFolders; }, ""},
        {"DotFiles", "1", [](auto& o) { return o.DotFiles; }, ""},
        {"PreserveTimes", "1", [](auto& o) { return o.PreserveTimes; }, ""},
        {"DeleteRemote", "1", [](auto& o) { return o.DeleteRemote; }, ""},
        {"KeepRemoteChanges", "yes", [](auto& o) { return !o.KeepRemoteChanges; },
         "KeepRemoteChanges=yes is neither 0 nor 1; files changed on the server are replaced"},
        {"FollowLinksOutside", "true", [](auto& o) { return !o.FollowLinksOutside; },
         "FollowLinksOutside=true is neither 0 nor 1; links that leave the local folder are not "
         "followed"},
        {"Verify", "hash", [](auto& o) { return o.Verify == TVerify::vfHash; }, ""},
        {"Verify", "md5", [](auto& o) { return o.Verify == TVerify::vfSize; },
         "Verify=md5 is not size or hash; the size is checked"},
        {"FirstPass", "compare", [](auto& o) { return o.FirstPass == TFirstPass::fpCompare; }, ""},
        {"FirstPass", "all", [](auto& o) { return o.FirstPass == TFirstPass::fpAll; }, ""},
        {"FirstPass", "everything", [](auto& o) { return o.FirstPass == TFirstPass::fpToday; },
         "FirstPass=everything is not today, compare or all; the first pass sends the files "
         "written today"},
        {"Exclude", "", [](auto& o) { return o.Exclude == std::string(); }, ""},
        {"Exclude", "*.tmp;.git/", [](auto& o) { return o.Exclude == "*.tmp;.git/"; }, ""},
        {"Exclude", "*.tmp;../up", [](auto& o) { return o.Exclude == "*.tmp"; },
         "Exclude pattern ../up names nothing below the local folder (an empty, \".\" or "
         "\"..\" part); it is left out"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(std::string(c.key) + "=" + c.value);
        std::vector<std::string> warnings;
        const TSectionOptions o = Read({{c.key, c.value}}, warnings);
        EXPECT_TRUE(c.holds(o));
        // The whole list is compared, so a second warning, or one where none is expected, fails
        // the case as surely as a wrong text does. The list is created afresh for each case, which
        // keeps an earlier warning from being counted again.
        EXPECT_EQ(warnings,
                  *c.warning ? std::vector<std::string>{c.warning} : std::vector<std::string>{});
    }
}

// The fields set here differ from their defaults (6 connections against 1, the hash check against
// the size check), because a value lost on the way out or back would otherwise be replaced by an
// equal default and go unnoticed.
TEST(SectionOptions, writtenValues_readBackTheSame) {
    TSectionOptions o;
    o.Watch = false;
    o.Connections = 6;
    o.TempUpload = false;
    o.Verify = TVerify::vfHash;
    o.CreateFolders = true;
    o.DotFiles = true;
    o.Exclude = "*.tmp;/cache/";
    o.FirstPass = TFirstPass::fpCompare;
    o.PreserveTimes = true;
    o.FollowLinksOutside = true;
    o.TrustedCertificate = "AB:CD";
    o.TrustedHostKey = "SHA256:xyz";
    std::map<std::string, std::string> keys;
    for (const auto& [key, value] : SyncEngine::SectionOptionValues(o))
        keys[key] = value;
    std::vector<std::string> warnings;
    const TSectionOptions back = Read(keys, warnings);
    EXPECT_TRUE(warnings.empty());
    // Both sides are compared as written pairs of key and value, so a setting that was written but
    // not read back shows up as its default on the left. Exclude is then compared once more as an
    // optional.
    EXPECT_EQ(SyncEngine::SectionOptionValues(back), SyncEngine::SectionOptionValues(o));
    EXPECT_EQ(back.Exclude, o.Exclude);
}

} // namespace
