// Several connections share one upload: whatever becomes of the connections
// (refused at the start, lost on the way, all of them lost), every queued
// file ends sent, owed or refused with its cause, and nothing is given up
// for a folder another connection is making.

#include "engine/SyncPass.h"
#include "engine/SyncUploadLedger.h"

#include "ftp/FtpClient.h"
#include "search/FindFile.h"
#include "tests/support/FtpServer.h"
#include "tests/support/ScriptedFtpPeer.h"
#include "tests/support/TempDir.h"
#include "tests/support/VsftpdServer.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <condition_variable>
#include <filesystem>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

using namespace std::chrono_literals;
using SyncPass::TOutcome;
using SyncPass::TUploadLedger;
using testsupport::ScriptedFtpPeer;
using testsupport::TempDir;

namespace {

const auto kOld = std::chrono::system_clock::now() - std::chrono::hours(72);

// The pass over a local folder, uploaded over several clients at once.
class Rig {
public:
    SyncPass::TSyncPass pass;
    std::vector<std::unique_ptr<ftp::TFtpClient>> clients;
    std::mutex linesMutex;
    std::vector<std::pair<int, std::string>> lines;

    explicit Rig(std::size_t n) {
        pass.Running = true;
        pass.FirstSearch = false;
        for (std::size_t k = 0; k < n; ++k) {
            clients.push_back(std::make_unique<ftp::TFtpClient>());
            clients.back()->Timeout = 10;
        }
    }
    void walk(const std::string& local, const std::string& remote = "/www/") {
        FindFile::TFindFile search;
        search.OnFound = [this](FindFile::TFindFile*, const std::string& folder,
                                platform::TSearchRec& entry) { pass.EntryFound(folder, entry); };
        pass.BeginPass(local, remote, platform::FileTimeNow());
        search.SetLocation(local);
        search.SetFilename("*.*");
        search.Execute();
    }
    std::uint64_t upload() {
        std::vector<ftp::TFtpClient*> raw;
        for (auto& c : clients)
            raw.push_back(c.get());
        const auto errors = pass.Upload(
            raw,
            [this](const std::string& t, int p) {
                std::lock_guard lock(linesMutex);
                lines.emplace_back(p, t);
            },
            platform::FileTimeNow());
        pass.PassCompleted();
        return errors;
    }
    std::vector<std::string> pane(int p) {
        std::lock_guard lock(linesMutex);
        std::vector<std::string> out;
        for (const auto& [pane, text] : lines)
            if (pane == p)
                out.push_back(text);
        return out;
    }
};

template <typename Set> ScriptedFtpPeer::Action action(Set set) {
    ScriptedFtpPeer::Action a;
    set(a);
    return a;
}

std::string nameOf(int i) {
    return "f" + std::to_string(100 + i) + ".txt";
}

// Opens when told, or after a bound: a test that fails here must not hang.
class Gate {
public:
    void open() {
        std::lock_guard lock(m_);
        open_ = true;
        cv_.notify_all();
    }
    void wait() {
        std::unique_lock lock(m_);
        cv_.wait_for(lock, 30s, [this] { return open_; });
    }

private:
    std::mutex m_;
    std::condition_variable cv_;
    bool open_ = false;
};

} // namespace

// The ledger alone: a file given back goes to the next taker before the
// queue; one given back too often stays owed with its cause; what a
// connection holds when it leaves is the others'; what nobody took is owed
// with the last cause.
TEST(UploadLedger, everyFileEndsSettledGivenBackOrOwedWithItsCause) {
    const platform::TCancelRef none;
    TUploadLedger ledger(5);
    EXPECT_EQ(ledger.Take(0, none, false), 0u);
    EXPECT_EQ(ledger.Take(0, none, false), 1u);
    EXPECT_EQ(ledger.Take(1, none, false), 2u);
    ledger.Settle(0, TOutcome::Sent);
    ledger.GiveBack(1, "lost");
    EXPECT_EQ(ledger.Take(1, none, false), 1u); // given back: first
    ledger.Settle(1, TOutcome::Sent);
    EXPECT_EQ(ledger.Take(0, none, false), 3u);
    ledger.Leave(0, "421 gone"); // held 3: back to the others
    EXPECT_EQ(ledger.Take(1, none, false), 3u);
    ledger.Settle(3, TOutcome::Refused, "no permission");
    ledger.Leave(1, "closed"); // still held: 2; never taken: 4
    const auto r = ledger.Close();
    ASSERT_EQ(r.size(), 5u);
    EXPECT_EQ(r[0].Outcome, TOutcome::Sent);
    EXPECT_EQ(r[1].Outcome, TOutcome::Sent);
    EXPECT_EQ(r[2].Outcome, TOutcome::NotTaken);
    EXPECT_EQ(r[2].Cause, "closed");
    EXPECT_EQ(r[3].Outcome, TOutcome::Refused);
    EXPECT_EQ(r[3].Cause, "no permission");
    EXPECT_EQ(r[4].Outcome, TOutcome::NotTaken);
    EXPECT_EQ(r[4].Cause, "closed");

    TUploadLedger poison(1);
    for (int i = 0; i < TUploadLedger::kTries; ++i) {
        ASSERT_EQ(poison.Take(i, none, false), 0u);
        poison.GiveBack(0, "reset " + std::to_string(i));
    }
    EXPECT_FALSE(poison.Take(9, none, true)); // settled: nothing to wait for
    EXPECT_EQ(poison.Close()[0].Outcome, TOutcome::Owed);

    auto stop = std::make_shared<platform::TCancelToken>();
    TUploadLedger stopped(2);
    stop->Cancel();
    EXPECT_FALSE(stopped.Take(0, stop, false));
}

// A connection with nothing left to take waits while another holds a file
// that may come back, and takes it when it does; it stops waiting once
// nothing is out.
TEST(UploadLedger, anIdleConnectionWaitsForWhatAnotherMayGiveBack) {
    const platform::TCancelRef none;
    TUploadLedger ledger(2);
    ASSERT_EQ(ledger.Take(0, none, false), 0u);
    ASSERT_EQ(ledger.Take(0, none, false), 1u);
    EXPECT_FALSE(ledger.Take(1, none, false));
    std::vector<std::size_t> took;
    std::thread idle([&] {
        while (auto i = ledger.Take(1, none, true)) {
            took.push_back(*i);
            ledger.Settle(*i, TOutcome::Sent);
        }
    });
    ledger.Settle(0, TOutcome::Sent);
    ledger.Leave(0, "connection lost"); // 1 goes back, to the waiting one
    idle.join();
    EXPECT_EQ(took, std::vector<std::size_t>{1});
    const auto r = ledger.Close();
    EXPECT_EQ(r[1].Outcome, TOutcome::Sent);
}

// Four connections: one refused at its greeting (a server's client limit),
// one lost at its first store, one lost after the data of its second; the
// one that stays sends every file, each byte for byte, once the others
// are gone. The stores are held until the faults have happened, so each
// fault meets a file in hand.
TEST(UploadConnections, filesOfConnectionsRefusedOrLostGoToTheOthers) {
    TempDir site;
    constexpr int kFiles = 24;
    for (int i = 0; i < kFiles; ++i)
        site.write(nameOf(i), "content of " + nameOf(i), kOld);
    ScriptedFtpPeer refused, lostAtFirst, lostAtSecond, steady;
    refused.on("", action([](auto& a) {
        a.reply = "421 There are too many connected users, please try later.\r\n";
        a.hangUp = true;
    }));
    lostAtFirst.on("STOR", action([](auto& a) { a.close = true; }));
    lostAtSecond.on("STOR", {});
    lostAtSecond.on("STOR", action([](auto& a) { a.closeAfterData = true; }));
    ScriptedFtpPeer* peers[] = {&refused, &lostAtFirst, &lostAtSecond, &steady};

    Rig rig(4);
    for (std::size_t k = 0; k < 4; ++k) {
        rig.clients[k]->HostName = peers[k]->hostPort();
        rig.clients[k]->UserName = "u";
        rig.clients[k]->PassWord = "p";
    }
    Gate faultsDone;
    std::mutex m;
    int lostStores = 0; // of the two connections that die: 1 + 2 stores begun
    rig.pass.OnStore = [&](std::size_t k, const SyncPass::TSendEntry* e) {
        if (!e)
            return;
        if (k == 1 || k == 2) {
            std::lock_guard lock(m);
            if (++lostStores == 3)
                faultsDone.open();
            return;
        }
        faultsDone.wait();
    };
    rig.walk(site.path());
    ASSERT_EQ(rig.pass.SendList.size(), std::size_t(kFiles));
    EXPECT_EQ(rig.upload(), 0u) << testing::PrintToString(rig.pane(2));
    EXPECT_EQ(rig.pane(1).back(), "Sent " + std::to_string(kFiles) + " files")
        << testing::PrintToString(rig.pane(1));
    EXPECT_TRUE(rig.pass.PendingFiles.empty());
    // Said without --verbose: a refusal at the start is no quiet fault.
    const auto p1 = rig.pane(1);
    EXPECT_NE(std::find_if(p1.begin(), p1.end(),
                           [](const std::string& l) {
                               return l.rfind("1 of 4 connections could not log in (421 ", 0) == 0;
                           }),
              p1.end())
        << testing::PrintToString(p1);
    EXPECT_GE(lostAtFirst.count("STOR"), 1);
    EXPECT_GE(lostAtSecond.count("STOR"), 2);
    const auto held = steady.files();
    for (int i = 0; i < kFiles; ++i) {
        const auto it = held.find("/www/" + nameOf(i));
        ASSERT_NE(it, held.end()) << nameOf(i);
        EXPECT_EQ(it->second, "content of " + nameOf(i));
    }
}

// When every connection is lost, no file is dropped: each is owed, named
// with its cause, and stays pending for the next pass.
TEST(UploadConnections, whenEveryConnectionIsLostEachFileIsOwedAndNamed) {
    TempDir site;
    constexpr int kFiles = 10;
    for (int i = 0; i < kFiles; ++i)
        site.write(nameOf(i), "x", kOld);
    ScriptedFtpPeer a, b;
    a.on("STOR", action([](auto& x) { x.close = true; }));
    b.on("STOR", action([](auto& x) { x.close = true; }));
    Rig rig(2);
    ScriptedFtpPeer* peers[] = {&a, &b};
    for (std::size_t k = 0; k < 2; ++k) {
        rig.clients[k]->HostName = peers[k]->hostPort();
        rig.clients[k]->UserName = "u";
        rig.clients[k]->PassWord = "p";
    }
    rig.walk(site.path());
    EXPECT_EQ(rig.upload(), std::uint64_t(kFiles));
    const auto p1 = rig.pane(1);
    EXPECT_EQ(p1.back(), "Sent none of 10 files: 10 owed");
    for (int i = 0; i < kFiles; ++i) {
        const auto named = std::find_if(p1.begin(), p1.end(), [&](const std::string& l) {
            return l.rfind("owed : " + nameOf(i) + " (", 0) == 0 && l.size() > 12 + nameOf(i).size();
        });
        EXPECT_NE(named, p1.end()) << nameOf(i) << testing::PrintToString(p1);
    }
    EXPECT_EQ(rig.pass.PendingFiles.size(), std::size_t(kFiles));
}

// CreateFolders=1 over eight connections into folders the server lacks: a
// store refused while another connection makes its folder is stored once
// the folder is there, never given up as refused.
TEST(UploadConnections, aFolderAnotherConnectionIsMakingIsWaitedFor) {
    std::shared_ptr<void> keep;
    std::function<std::string(const std::string&)> path;
    std::function<void(ftp::TFtpClient&)> setUp;
    if (testsupport::VsftpdServer::Unavailable().empty()) {
        auto s = std::make_shared<testsupport::VsftpdServer>("", "");
        keep = s;
        path = [s](const std::string& r) { return s->path(r); };
        setUp = [s](ftp::TFtpClient& c) { c.HostName = s->hostPort(); };
    } else {
        auto s = std::make_shared<testsupport::FtpServer>();
        std::filesystem::create_directories(s->path("www"));
        keep = s;
        path = [s](const std::string& r) { return s->path(r); };
        setUp = [s](ftp::TFtpClient& c) {
            c.HostName = s->hostPort();
            c.UserName = s->user();
            c.PassWord = s->password();
        };
    }
    TempDir site;
    // Few files per folder, so that several connections meet each new folder.
    constexpr int kFolders = 40, kPerFolder = 8;
    for (int f = 0; f < kFolders; ++f)
        for (int i = 0; i < kPerFolder; ++i)
            site.write("d" + std::to_string(f) + "/sub/" + nameOf(i), nameOf(i), kOld);
    Rig rig(8);
    for (auto& c : rig.clients)
        setUp(*c);
    rig.pass.UploadOptions.CreateFolders = true;
    rig.walk(site.path());
    EXPECT_EQ(rig.upload(), 0u) << testing::PrintToString(rig.pane(1));
    EXPECT_TRUE(rig.pass.RefusedFiles.empty());
    EXPECT_TRUE(rig.pass.PendingFiles.empty());
    for (int f = 0; f < kFolders; ++f)
        for (int i = 0; i < kPerFolder; ++i)
            EXPECT_TRUE(std::filesystem::exists(
                path("www/d" + std::to_string(f) + "/sub/" + nameOf(i))));
}
