// The known set: look-ups by folder and name as listings come (in the last
// order, another order, with names new and gone), by full path, and the
// changes it notes for the next save.

#include "engine/KnownFiles.h"
#include "platform/Paths.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <map>
#include <random>
#include <set>
#include <string>
#include <vector>

using SyncPass::TKnownFile;
using SyncPass::TKnownFiles;

namespace {

// A path in the platform's form: "/" stands for its delimiter.
std::string P(std::string path) {
    std::replace(path.begin(), path.end(), '/', platform::PathDelim);
    return path;
}

// The set's entries as a plain map, for comparing with what it should hold.
std::map<std::string, TKnownFile> asMap(const TKnownFiles& set) {
    std::map<std::string, TKnownFile> out;
    for (const auto& [path, value] : set)
        EXPECT_TRUE(out.emplace(path, value).second) << path << " twice";
    return out;
}

std::map<std::string, const TKnownFile*> changesOf(const TKnownFiles& set) {
    std::map<std::string, const TKnownFile*> out;
    set.ForEachChange([&](std::string_view folder, std::string_view name, const TKnownFile* v) {
        EXPECT_TRUE(out.emplace(std::string(folder) + std::string(name), v).second);
    });
    return out;
}

// A pass over one folder: each name looked up and recorded as a pass does.
void listFolder(TKnownFiles& set, std::map<std::string, TKnownFile>& model,
                const std::string& folder, const std::vector<std::string>& names,
                std::int64_t stamp) {
    for (const std::string& name : names) {
        const std::string path = (folder == P("/") ? folder : folder + P("/")) + name;
        const TKnownFiles::TSlot slot = set.Look(folder, name);
        const TKnownFile* was = set.At(slot);
        const auto it = model.find(path);
        ASSERT_EQ(was != nullptr, it != model.end()) << path;
        if (was) {
            EXPECT_EQ(*was, it->second) << path;
        }
        const TKnownFile seen{stamp, std::int64_t(name.size())};
        set.Put(slot, name, seen);
        model[path] = seen;
    }
}

} // namespace

// Listings in the last order, reversed, shuffled, with names added and
// taken out in between: every look-up finds what was recorded, in folders
// small and large, and the root.
TEST(KnownFiles, lookUpsFindWhatWasRecordedWhateverTheListingOrder) {
    for (int size : {3, 40, 1000}) {
        SCOPED_TRACE(size);
        TKnownFiles set;
        std::map<std::string, TKnownFile> model;
        std::vector<std::string> names;
        for (int i = 0; i < size; ++i)
            names.push_back("page_" + std::to_string(i) + ".html");
        std::mt19937 random(size);
        for (int pass = 0; pass < 6; ++pass) {
            SCOPED_TRACE(pass);
            if (pass == 2)
                std::reverse(names.begin(), names.end());
            if (pass == 3)
                std::shuffle(names.begin(), names.end(), random);
            if (pass == 4) { // some go, some come
                for (int i = 0; i < size / 3 + 1; ++i) {
                    ASSERT_TRUE(set.Erase(P("/site/img/") + names.back()));
                    model.erase(P("/site/img/") + names.back());
                    names.pop_back();
                }
                for (int i = 0; i < size / 2 + 1; ++i)
                    names.insert(names.begin() + std::ptrdiff_t(random() % (names.size() + 1)),
                                 "new_" + std::to_string(i));
            }
            listFolder(set, model, P("/site/img"), names, pass);
            listFolder(set, model, P("/"), {"top.html"}, pass);
            EXPECT_EQ(set.size(), model.size());
            EXPECT_EQ(asMap(set), model);
        }
        set.ChangesSaved(); // drops what was taken out
        EXPECT_EQ(asMap(set), model);
        for (const auto& [path, value] : model)
            EXPECT_EQ(set.at(path), value) << path;
    }
}

// Full paths as state files may hold them: the root's files, a path without
// a folder, doubled slashes, a file named as a folder of other files.
TEST(KnownFiles, fullPathsComeBackAsTheyWereGiven) {
    std::vector<std::string> paths = {"/top",   "bare",  "/a//b", "/l/a",
                                      "/l/a/b", "/l/a/", "//x",   "/sp ace/\xc3\xbc\x01"};
    for (auto& p : paths)
        p = P(p);
    TKnownFiles set;
    for (std::size_t i = 0; i < paths.size(); ++i)
        EXPECT_TRUE(set.Set(paths[i], {std::int64_t(i), 1}));
    EXPECT_FALSE(set.Set(P("/l/a"), {99, 1})); // already there: replaced
    std::map<std::string, TKnownFile> expected;
    for (std::size_t i = 0; i < paths.size(); ++i)
        expected[paths[i]] = {std::int64_t(i), 1};
    expected[P("/l/a")] = {99, 1};
    EXPECT_EQ(asMap(set), expected);
    EXPECT_EQ(set.count(P("/l")), 0u);
    EXPECT_EQ(set.count(P("/a/b")), 0u);
    EXPECT_THROW(set.at(P("/nothing")), std::out_of_range);
    // A search names the root by its delimiter and folders without theirs.
    EXPECT_EQ(*set.At(set.Look(P("/"), "top")), (TKnownFile{0, 1}));
    EXPECT_EQ(*set.At(set.Look(P("/l/a"), "b")), (TKnownFile{4, 1}));
    EXPECT_EQ(*set.At(set.Look(P("/l/a/"), "b")), (TKnownFile{4, 1}));
}

// What changed since the last save: each entry once, as it is now; a
// removal as none; nothing after the save, and the changes are known only
// once a save has written the whole set.
TEST(KnownFiles, changesSinceTheLastSave_eachOnceAsItIsNow) {
    TKnownFiles set{{P("/s/a"), {1, 1}}, {P("/s/b"), {2, 2}}, {P("/s/c"), {3, 3}}};
    EXPECT_FALSE(set.ChangesKnown());
    set.ChangesSaved();
    EXPECT_TRUE(set.ChangesKnown());
    EXPECT_EQ(set.ChangeCount(), 0u);

    set.Set(P("/s/a"), {10, 1});
    set.Set(P("/s/a"), {11, 1});
    set.Erase(P("/s/b"));
    set.Set(P("/t/new"), {5, 5});
    set.Erase(P("/t/new"));
    set[P("/s/c")].Size = 30;
    const auto changes = changesOf(set);
    ASSERT_EQ(changes.size(), 4u);
    EXPECT_EQ(*changes.at(P("/s/a")), (TKnownFile{11, 1}));
    EXPECT_EQ(changes.at(P("/s/b")), nullptr);
    EXPECT_EQ(changes.at(P("/t/new")), nullptr);
    EXPECT_EQ(*changes.at(P("/s/c")), (TKnownFile{3, 30}));

    set.ChangesSaved();
    EXPECT_EQ(set.ChangeCount(), 0u);
    EXPECT_EQ(asMap(set),
              (std::map<std::string, TKnownFile>{{P("/s/a"), {11, 1}}, {P("/s/c"), {3, 30}}}));
    set.Set(P("/s/b"), {2, 2}); // back again
    EXPECT_EQ(changesOf(set).size(), 1u);
    set.clear();
    EXPECT_FALSE(set.ChangesKnown());
    EXPECT_TRUE(set.empty());
}

// What a pass did not mark goes, but what the caller keeps, through passes
// that mark some twice, take entries out and put them back, add new ones and
// save in between (which drops what was taken out): the per-folder counts
// that let a fully found folder be passed over must never pass over one
// that holds an entry unmarked.
TEST(KnownFiles, forgetUnseen_takesWhatThePassDidNotMark_butWhatIsKept) {
    TKnownFiles set;
    std::map<std::string, TKnownFile> model;
    const std::vector<std::string> folders = {P("/s/big"), P("/s/small"), P("/s/locked"), P("/")};
    std::mt19937 rng(19);
    const auto chance = [&rng](int percent) { return int(rng() % 100) < percent; };
    int added = 0;
    const auto addOne = [&](bool marked, std::uint32_t pass) {
        const std::string& folder = folders[rng() % folders.size()];
        const std::string name = (chance(10) ? "k" : "f") + std::to_string(added++);
        const TKnownFiles::TSlot slot = set.Look(folder, name);
        const TKnownFiles::TSlot at = set.Put(slot, name, {added, added});
        if (marked)
            set.MarkSeen(at, pass);
        return (folder == P("/") ? folder : folder + P("/")) + name;
    };
    for (int i = 0; i < 60; ++i)
        model[addOne(false, 0)] = {};
    for (std::uint32_t pass = 1; pass <= 40; ++pass) {
        SCOPED_TRACE(pass);
        std::set<std::string> marked;
        for (const std::string& folder : folders) {
            std::vector<std::string> names;
            for (const auto& [path, value] : asMap(set))
                if (path.rfind(folder == P("/") ? folder : folder + P("/"), 0) == 0 &&
                    path.find(platform::PathDelim, folder.size() + 1) == std::string::npos)
                    names.push_back(path.substr(folder == P("/") ? 1 : folder.size() + 1));
            for (const std::string& name : names) {
                const std::string path = (folder == P("/") ? folder : folder + P("/")) + name;
                if (folder == P("/s/locked") && pass % 3 == 0)
                    continue; // a folder that could not be listed
                if (!chance(85))
                    continue;
                const TKnownFiles::TSlot slot = set.Look(folder, name);
                set.MarkSeen(slot, pass);
                if (chance(20))
                    set.MarkSeen(slot, pass); // a link loop reports it twice
                marked.insert(path);
                if (chance(5)) { // taken out and back: unmarked now
                    set.EraseAt(slot);
                    set.Set(path, {1, 1});
                    marked.erase(path);
                }
            }
        }
        for (int i = 0; i < 3; ++i) {
            const bool mark = chance(50);
            const std::string path = addOne(mark, pass);
            model[path] = {};
            if (mark)
                marked.insert(path);
        }
        const auto keep = [](std::string_view, std::string_view name) { return name[0] == 'k'; };
        const auto keepFolder = [&](std::string_view folder) {
            return pass % 3 == 0 && folder == P("/s/locked/");
        };
        std::size_t expectGone = 0;
        for (auto it = model.begin(); it != model.end();) {
            const std::string name = it->first.substr(it->first.rfind(platform::PathDelim) + 1);
            const bool locked = pass % 3 == 0 && it->first.rfind(P("/s/locked/"), 0) == 0;
            if (marked.count(it->first) || name[0] == 'k' || locked) {
                ++it;
            } else {
                it = model.erase(it);
                ++expectGone;
            }
        }
        EXPECT_EQ(set.ForgetUnseen(pass, keepFolder, keep), expectGone);
        std::set<std::string> have, want;
        for (const auto& [path, value] : asMap(set))
            have.insert(path);
        for (const auto& [path, value] : model)
            want.insert(path);
        ASSERT_EQ(have, want);
        if (pass % 4 == 0)
            set.ChangesSaved();
        for (int i = 0; i < 2; ++i)
            model[addOne(false, 0)] = {};
    }
}
