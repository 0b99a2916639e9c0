// The known set: look-ups by folder and name as listings come (in the last
// order, another order, with names new and gone), by full path, and the
// changes it notes for the next save.

#include "engine/KnownFiles.h"
#include "platform/Paths.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <map>
#include <random>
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
    std::vector<std::string> paths = {"/top", "bare", "/a//b", "/l/a", "/l/a/b", "/l/a/",
                                      "//x", "/sp ace/\xc3\xbc\x01"};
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
    EXPECT_EQ(asMap(set), (std::map<std::string, TKnownFile>{{P("/s/a"), {11, 1}}, {P("/s/c"), {3, 30}}}));
    set.Set(P("/s/b"), {2, 2}); // back again
    EXPECT_EQ(changesOf(set).size(), 1u);
    set.clear();
    EXPECT_FALSE(set.ChangesKnown());
    EXPECT_TRUE(set.empty());
}
