// The state's journal: a save of known changes appends them, a load applies
// them; a crash or power loss at any byte of a save leaves the previous or
// the new state; a damaged journal is set aside and never used.

#include "engine/SyncState.h"

#include "tests/support/TempDir.h"

#include <gtest/gtest.h>

#include <csignal>
#include <filesystem>
#include <functional>
#include <random>
#include <string>
#include <sys/wait.h>
#include <unistd.h>
#include <vector>

namespace fs = std::filesystem;
using SyncState::LoadResult;
using SyncState::TState;
using SyncState::TStateStore;
using SyncState::TTarget;

namespace {

const TTarget kTarget = TTarget::FromFields("ftp.example.org", "bob", "/home/bob/site", "/www/");

std::string page(int i) {
    char name[96];
    std::snprintf(name, sizeof name, "/home/bob/site/d%03d/e%d/page_%06d.html", i / 1000,
                  (i / 100) % 10, i);
    return name;
}

TState siteState(int files) {
    TState s;
    for (int i = 0; i < files; ++i)
        s.KnownFiles.Set(page(i), {1'600'000'000'000'000'000 + i * 7'919'000'017LL, 1000 + i});
    s.LastPassStart = 1'700'000'000'000'000'000;
    return s;
}

// The k-th save of a run of early passes: one file written again, one new,
// every seventh a file gone, the owed set and the pass start moved on; now
// and then a file refused or let go, a store that may be resumed or done, a
// file sent (or sent again) or its record dropped.
void changeFor(int k, TState& s) {
    if (k % 4 == 1)
        s.RefusedFiles.insert(page(k));
    else if (k % 8 == 3)
        s.RefusedFiles.clear();
    if (k % 5 == 2)
        s.Resumable[page(k)] = {".page.wendlemoor-part", 2049, 1000u + unsigned(k), 8 << 20, k};
    else if (k % 5 == 4)
        s.Resumable.erase(page(k - 2));
    s.KnownFiles.Set(page(k % 300), {2'000'000'000'000'000'000 + k, 5000 + k});
    s.KnownFiles.Set("/home/bob/site/new/n" + std::to_string(k) + ".html", {k, k});
    if (k % 7 == 0)
        s.KnownFiles.Erase(page(300 + k));
    if (k % 3 != 1)
        s.SentFiles.Set(page(k % 20), {platform::TFileTime(k) * 1'000'000'000, 5000 + k});
    if (k % 6 == 5)
        s.SentFiles.Erase(page((k + 7) % 20));
    if (k % 3 == 0)
        s.PendingFiles.insert("/home/bob/site/new/n" + std::to_string(k) + ".html");
    else
        s.PendingFiles.clear();
    s.LastPassStart = 1'800'000'000'000'000'000 + k;
}

// How many of changeFor's saves a state holds.
int savesIn(const TState& s) {
    constexpr platform::TFileTime kBase = 1'800'000'000'000'000'000;
    return s.LastPassStart < kBase ? 0 : int(s.LastPassStart - kBase) + 1;
}

// A state saved whole and loaded back, as the engine holds it after a start.
TState loadedState(TStateStore& store, int files) {
    EXPECT_TRUE(store.Save(kTarget, siteState(files)).Ok);
    LoadResult r = store.Load(kTarget);
    EXPECT_EQ(r.Status, LoadResult::EStatus::Loaded) << r.Reason;
    return std::move(r.State);
}

LoadResult loadFresh(const testsupport::TempDir& dir) {
    TStateStore other(dir.path()); // a program started again
    return other.Load(kTarget);
}

void save(TStateStore& store, TState& s) {
    const SyncState::SaveResult r = store.Save(kTarget, s);
    ASSERT_TRUE(r.Ok) << r.Message;
    s.KnownFiles.ChangesSaved();
    s.SentFiles.ChangesSaved();
}

} // namespace

// Known changes go to the journal; the state file is not rewritten; a program
// started again reads the same state, and so does this store's next load.
TEST(StateJournal, knownChangesAreAppended_theStateFileStays_andReadBackRight) {
    testsupport::TempDir dir;
    TStateStore store(dir.path());
    TState s = loadedState(store, 2000);
    const std::string whole = testsupport::readFile(store.FilePath(kTarget));
    for (int k = 0; k < 40; ++k) {
        changeFor(k, s);
        save(store, s);
        const LoadResult r = loadFresh(dir);
        ASSERT_EQ(r.Status, LoadResult::EStatus::Loaded) << r.Reason;
        ASSERT_EQ(r.State, s) << "after save " << k;
        EXPECT_TRUE(r.Warning.empty()) << r.Warning;
    }
    EXPECT_EQ(testsupport::readFile(store.FilePath(kTarget)), whole);
    EXPECT_LT(fs::file_size(store.JournalPath(kTarget)), 40u * 200);
    EXPECT_EQ(store.Load(kTarget).State, s);
    // A save with nothing new still records the pass start.
    s.LastPassStart += 1;
    save(store, s);
    EXPECT_EQ(loadFresh(dir).State, s);
}

// Past its limit the journal is folded into a whole write and starts afresh;
// a state whose changes are not known (fresh from elsewhere) is written whole.
TEST(StateJournal, pastItsLimit_theStateIsWrittenWholeAndTheJournalStartsAfresh) {
    testsupport::TempDir dir;
    TStateStore store(dir.path());
    store.JournalLimit = 1500;
    TState s = loadedState(store, 500);
    int whole = 0;
    std::string before = testsupport::readFile(store.FilePath(kTarget));
    for (int k = 0; k < 60; ++k) {
        changeFor(k, s);
        save(store, s);
        const std::string now = testsupport::readFile(store.FilePath(kTarget));
        if (now != before) {
            ++whole;
            EXPECT_FALSE(fs::exists(store.JournalPath(kTarget)));
            before = now;
        }
        if (fs::exists(store.JournalPath(kTarget))) {
            EXPECT_LE(fs::file_size(store.JournalPath(kTarget)), 1500u);
        }
        ASSERT_EQ(loadFresh(dir).State, s) << "after save " << k;
    }
    EXPECT_GE(whole, 3);

    TState fresh = siteState(10);
    ASSERT_TRUE(store.Save(kTarget, fresh).Ok);
    EXPECT_FALSE(fs::exists(store.JournalPath(kTarget)));
    EXPECT_EQ(loadFresh(dir).State, fresh);
}

// A save cut at any byte (a crash or power loss in the middle of the append,
// the rest of the record never written or written as garbage) leaves the
// state before it; whole, the state after it. The next save then appends
// after the last sound record.
TEST(StateJournal, aSaveCutAtAnyByte_leavesThePreviousOrTheNewState) {
    testsupport::TempDir dir;
    TStateStore store(dir.path());
    TState s = loadedState(store, 300);
    for (int k = 0; k < 3; ++k) {
        changeFor(k, s);
        save(store, s);
    }
    const TState previous = s;
    const std::string journal = store.JournalPath(kTarget);
    const std::string before = testsupport::readFile(journal);
    changeFor(3, s);
    save(store, s);
    const std::string after = testsupport::readFile(journal);
    ASSERT_GT(after.size(), before.size());
    std::mt19937 random(7);
    for (std::size_t cut = before.size(); cut <= after.size(); ++cut) {
        SCOPED_TRACE(cut);
        for (bool garbage : {false, true}) {
            std::string bytes = after.substr(0, cut);
            if (garbage && cut < after.size()) {
                bytes.resize(after.size());
                for (std::size_t i = cut; i < bytes.size(); ++i)
                    bytes[i] = char(random());
            }
            dir.write(fs::path(journal).filename().string(), bytes);
            const LoadResult r = loadFresh(dir);
            ASSERT_EQ(r.Status, LoadResult::EStatus::Loaded) << r.Reason;
            EXPECT_TRUE(r.Warning.empty()) << r.Warning;
            ASSERT_EQ(r.State, cut == after.size() ? s : previous);
        }
    }
    // After a cut, the next save goes where the cut record began.
    dir.write(fs::path(journal).filename().string(), after.substr(0, after.size() - 3));
    TStateStore restarted(dir.path());
    LoadResult r = restarted.Load(kTarget);
    ASSERT_EQ(r.State, previous);
    changeFor(4, r.State);
    ASSERT_TRUE(restarted.Save(kTarget, r.State).Ok);
    EXPECT_EQ(loadFresh(dir).State, r.State);
}

// Files changed behind the store's back (another copy wrote the state
// whole, or took the journal away, or cut it) are not written on: the save
// writes the state whole, and what is read back is what was saved.
TEST(StateJournal, filesChangedBehindTheStore_areNotWrittenOn) {
    testsupport::TempDir dir;
    const std::string name = SyncState::StateFileName(kTarget);
    const std::vector<std::pair<const char*, std::function<void(TStateStore&)>>> cases = {
        {"the state written whole by another copy",
         [](TStateStore& store) {
             TStateStore other(store.Folder());
             ASSERT_TRUE(other.Save(kTarget, siteState(10)).Ok);
         }},
        {"the journal taken away",
         [](TStateStore& store) { fs::remove(store.JournalPath(kTarget)); }},
        {"the journal cut short",
         [](TStateStore& store) { fs::resize_file(store.JournalPath(kTarget), 30); }},
    };
    for (const auto& [what, meddle] : cases) {
        SCOPED_TRACE(what);
        TStateStore store(dir.path());
        TState s = loadedState(store, 300);
        changeFor(0, s);
        save(store, s);
        meddle(store);
        const std::string before = testsupport::readFile(store.FilePath(kTarget));
        changeFor(1, s);
        save(store, s);
        EXPECT_TRUE(testsupport::readFile(store.FilePath(kTarget)) != before);
        EXPECT_FALSE(fs::exists(store.JournalPath(kTarget)));
        EXPECT_TRUE(loadFresh(dir).State == s);
        changeFor(2, s); // the journal starts again from the new file
        save(store, s);
        EXPECT_TRUE(fs::exists(store.JournalPath(kTarget)));
        EXPECT_TRUE(loadFresh(dir).State == s);
    }
}

// A journal left from before the last whole write (a crash between the
// rename and its removal) holds nothing new: it is dropped, not applied.
TEST(StateJournal, aJournalOlderThanTheStateFile_isDroppedNotApplied) {
    testsupport::TempDir dir;
    TStateStore store(dir.path());
    TState s = loadedState(store, 300);
    changeFor(1, s);
    save(store, s);
    const std::string stale = testsupport::readFile(store.JournalPath(kTarget));
    TState whole = siteState(50);
    ASSERT_TRUE(store.Save(kTarget, whole).Ok);
    dir.write(fs::path(store.JournalPath(kTarget)).filename().string(), stale);
    const LoadResult r = loadFresh(dir);
    ASSERT_EQ(r.Status, LoadResult::EStatus::Loaded) << r.Reason;
    EXPECT_EQ(r.State, whole);
    EXPECT_TRUE(r.Warning.empty());
    EXPECT_FALSE(fs::exists(store.JournalPath(kTarget)));
}

// A journal of version 1 (the owed files its only part beside the known
// ones) is applied; the next save writes the state whole, not on after it.
TEST(StateJournal, aVersion1Journal_isApplied_andTheNextSaveWritesWhole) {
    testsupport::TempDir dir;
    TStateStore store(dir.path());
    TState s = loadedState(store, 50);
    const std::string file = testsupport::readFile(store.FilePath(kTarget));
    const auto fixed = [](std::string& out, std::uint64_t v, int bytes) {
        for (int i = 0; i < bytes; ++i)
            out.push_back(char((v >> (8 * i)) & 0xFF));
    };
    const auto crc = [](const std::string& data) {
        std::uint32_t c = 0xFFFFFFFFu;
        for (const unsigned char b : data) {
            c ^= b;
            for (int i = 0; i < 8; ++i)
                c = (c >> 1) ^ (0x82F63B78u & (0u - (c & 1u)));
        }
        return c ^ 0xFFFFFFFFu;
    };
    std::string journal = "WMJOURN\n";
    fixed(journal, 1, 4);
    fixed(journal, file.size(), 8);
    journal.append(file, file.size() - 4, 4);
    fixed(journal, crc(journal), 4);
    // Pass start, one change (page 3: time 2 after none before, size 7), the
    // owed files whole: one, page 3.
    const std::string path = page(3);
    std::string body;
    fixed(body, 1'900'000'000'000'000'000, 8);
    body += '\x01';
    body += '\x00';
    body += char(path.size());
    body += path;
    body += "\x01\x04\x0e";
    body += std::string("\x01\x01\x00", 3);
    body += char(path.size());
    body += path;
    std::string record;
    fixed(record, body.size(), 4);
    record += body;
    fixed(record, crc(record), 4);
    dir.write(fs::path(store.JournalPath(kTarget)).filename().string(), journal + record);

    TStateStore later(dir.path());
    LoadResult r = later.Load(kTarget);
    ASSERT_EQ(r.Status, LoadResult::EStatus::Loaded) << r.Reason;
    EXPECT_TRUE(r.Warning.empty()) << r.Warning;
    s.KnownFiles.Set(path, {2, 7});
    s.PendingFiles = {path};
    s.LastPassStart = 1'900'000'000'000'000'000;
    EXPECT_EQ(r.State, s);
    changeFor(1, r.State);
    ASSERT_TRUE(later.Save(kTarget, r.State).Ok);
    EXPECT_NE(testsupport::readFile(store.FilePath(kTarget)), file);
    EXPECT_FALSE(fs::exists(store.JournalPath(kTarget)));
    EXPECT_EQ(loadFresh(dir).State, r.State);
}

// Damage the journal cannot have from a crash: a record changed in the
// middle, a header that is not one, a version this program does not read.
// Set aside, named, never used: the state as last written whole is loaded.
TEST(StateJournal, aDamagedJournal_isSetAsideAndNeverUsed) {
    testsupport::TempDir dir;
    TStateStore store(dir.path());
    const TState base = loadedState(store, 300);
    TState s = base;
    for (int k = 0; k < 3; ++k) {
        changeFor(k, s);
        save(store, s);
    }
    const std::string journal = store.JournalPath(kTarget);
    const std::string good = testsupport::readFile(journal);
    std::string middle = good, header = good, version = good;
    middle[40] ^= 0x01; // inside the first record, two follow
    header[3] = 'X';
    version[8] = 9;
    const struct {
        const char* what;
        std::string bytes;
        const char* why;
    } cases[] = {
        {"a record changed in the middle", middle, "is damaged (checksum mismatch at byte 28)"},
        {"not a journal", header, "has a damaged header"},
        {"cut in its header", good.substr(0, 10), "is truncated"},
        {"another version", version, "has format version 9"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        dir.write(fs::path(journal).filename().string(), c.bytes);
        const LoadResult r = loadFresh(dir);
        ASSERT_EQ(r.Status, LoadResult::EStatus::Loaded) << r.Reason;
        EXPECT_EQ(r.State, base);
        EXPECT_NE(r.Warning.find("The state file's journal " + journal + " " + c.why),
                  std::string::npos)
            << r.Warning;
        EXPECT_NE(r.Warning.find("set aside as " + journal + ".bad"), std::string::npos);
        EXPECT_FALSE(fs::exists(journal));
    }
    EXPECT_EQ(testsupport::readFile(journal + ".bad"), middle);
    EXPECT_TRUE(fs::exists(journal + ".bad.3"));

    // A damaged state file takes its journal aside with it.
    dir.write(fs::path(journal).filename().string(), good);
    dir.write(fs::path(store.FilePath(kTarget)).filename().string(), "damaged");
    const LoadResult bad = loadFresh(dir);
    EXPECT_EQ(bad.Status, LoadResult::EStatus::Bad);
    EXPECT_NE(bad.Reason.find("its journal as " + journal + ".bad.4"), std::string::npos)
        << bad.Reason;
}

// Killed at random moments while saving early pass after early pass (folds
// included): whatever moment it was, the state read back is one of those
// saved, whole.
TEST(StateJournal, killedWhileSaving_leavesOneOfTheSavedStates) {
    testsupport::TempDir dir;
    const auto stateAfter = [](int saves) {
        TState s = siteState(600);
        for (int k = 0; k < saves; ++k)
            changeFor(k, s);
        return s;
    };
    {
        TStateStore store(dir.path());
        ASSERT_TRUE(store.Save(kTarget, siteState(600)).Ok);
    }
    std::mt19937 random(20240612);
    int saves = 0; // what the last round left
    for (int round = 0; round < 100; ++round) {
        // The child tells when it has loaded and when each save is done, so
        // the kill falls among the saves however slow the machine (a
        // sanitizer build, two loaded cores).
        int told[2];
        ASSERT_EQ(::pipe(told), 0);
        const pid_t child = ::fork();
        ASSERT_GE(child, 0);
        if (child == 0) {
            ::close(told[0]);
            TStateStore store(dir.path());
            store.JournalLimit = 4000;
            LoadResult r = store.Load(kTarget);
            if (r.Status != LoadResult::EStatus::Loaded)
                ::_exit(2);
            for (int k = savesIn(r.State);; ++k) {
                if (::write(told[1], "s", 1) != 1)
                    ::_exit(3);
                changeFor(k, r.State);
                if (!store.Save(kTarget, r.State).Ok)
                    ::_exit(1);
                r.State.KnownFiles.ChangesSaved();
            }
        }
        ::close(told[1]);
        // Every other round past a first save of its own, so that saves add up.
        char byte = 0;
        for (int i = 0; i < 1 + round % 2; ++i)
            ASSERT_EQ(::read(told[0], &byte, 1), 1) << "the child ended in round " << round;
        ::usleep(std::uniform_int_distribution<useconds_t>(0, 4000)(random));
        ::kill(child, SIGKILL);
        ::close(told[0]);
        int status = 0;
        ASSERT_EQ(::waitpid(child, &status, 0), child);
        ASSERT_TRUE(WIFSIGNALED(status)) << "the child ended by itself in round " << round;

        const LoadResult r = loadFresh(dir);
        ASSERT_EQ(r.Status, LoadResult::EStatus::Loaded) << r.Reason;
        ASSERT_TRUE(r.Warning.empty()) << r.Warning;
        saves = savesIn(r.State);
        ASSERT_EQ(r.State, stateAfter(saves)) << "round " << round;
    }
    EXPECT_GT(saves, 0);
}
