#include "engine/RemoteTree.h"

#include "platform/CancelToken.h"

#include <cctype>
#include <chrono>
#include <cmath>
#include <filesystem>
#include <fstream>
#include <random>
#include <vector>

namespace SyncEngine {

namespace {

// "MFMT", "MDTM": a FEAT line of that word, in any letter case.
bool offered(const std::vector<std::string>& features, const std::string& word) {
    for (const auto& f : features) {
        if (f.size() < word.size() || (f.size() > word.size() && f[word.size()] != ' '))
            continue;
        bool same = true;
        for (std::size_t i = 0; i < word.size() && same; ++i)
            same = std::toupper(static_cast<unsigned char>(f[i])) == word[i];
        if (same)
            return true;
    }
    return false;
}

std::int64_t nowSeconds() {
    using namespace std::chrono;
    return duration_cast<seconds>(system_clock::now().time_since_epoch()).count();
}

// Depth first, only into folders the server listed (a listing of a missing
// SFTP folder would end the connection).
void walk(ftp::TFtpClient& c, const std::string& remote, const TRemoteTreeLimits& limits,
          TRemoteTree& tree) {
    struct Folder {
        std::string rel; // "" or "a/b/"
        std::size_t depth;
    };
    std::vector<Folder> todo{{"", 0}};
    std::vector<ftp::TRemoteEntry> entries;
    std::size_t listed = 0;
    while (!todo.empty()) {
        const Folder at = std::move(todo.back());
        todo.pop_back();
        if (platform::IsCancelled(c.CancelToken)) {
            tree.Failure = "Aborted";
            return;
        }
        if (!c.List(remote + at.rel, entries)) {
            // A remote folder that is not there holds nothing.
            if (at.rel.empty() && c.Connected() && c.LastResponseCode() == 550)
                tree.Missing = true;
            else
                tree.Failure = c.ErrorMessage();
            return;
        }
        ++tree.Folders;
        tree.Refused += c.ListingRefused();
        listed += entries.size();
        if (listed > limits.MaxEntries) {
            tree.Failure = "more than " + std::to_string(limits.MaxEntries) + " entries under " +
                           remote;
            return;
        }
        for (auto& e : entries) {
            if (e.Folder) {
                if (at.depth + 1 > limits.MaxDepth) {
                    tree.Failure = "folders nested more than " + std::to_string(limits.MaxDepth) +
                                   " deep under " + remote + ", as in a loop";
                    return;
                }
                todo.push_back({at.rel + e.Name + "/", at.depth + 1});
            } else if (!SyncPass::IsTemporaryName(e.Name)) {
                tree.Timed = tree.Timed || e.Modify != 0;
                tree.Files[at.rel + e.Name] = {e.Size, e.Modify};
            }
        }
    }
}

// LIST gives no time to the second: MDTM does, where the server has it.
void askTimes(ftp::TFtpClient& c, const std::string& remote, TRemoteTree& tree) {
    std::vector<std::string> paths;
    std::vector<SyncPass::TRemoteFile*> files;
    for (auto& [rel, file] : tree.Files) {
        paths.push_back(remote + rel);
        files.push_back(&file);
    }
    std::vector<std::int64_t> times;
    if (!c.ModifyTimes(paths, times))
        return;
    for (std::size_t i = 0; i < files.size(); ++i)
        if (times[i] > 0) {
            files[i]->Modify = times[i];
            tree.Timed = true;
        }
}

// A server that lists times in its own zone is found by a file stored now:
// its listed time against the time it was sent, to the quarter hour (what
// is left over is the clocks' difference, not a zone).
void measureZone(ftp::TFtpClient& c, const std::string& remote, bool byMdtm, TRemoteTree& tree) {
    // An empty local file to store: a name in the temporary folder (the C
    // runtime's tmpfile() of Windows writes to the drive's root).
    std::error_code ec;
    const std::filesystem::path local =
        std::filesystem::temp_directory_path(ec) /
        ("wendlemoor-clock-" + std::to_string(std::random_device{}()));
    if (ec || !std::ofstream(local, std::ios::binary))
        return;
    const std::u8string name = local.u8string();
    const std::string path = remote + kClockProbeName;
    c.LocalFileName.assign(name.begin(), name.end());
    c.LocalFileDescriptor = -1;
    c.HostFileName = path;
    c.ResumeOffset = 0;
    c.AskSizeAfterStore = false;
    const bool stored = c.TypeSet() && c.Put();
    const std::int64_t sent = nowSeconds();
    std::filesystem::remove(local, ec);
    if (!stored)
        return;
    std::int64_t listed = 0;
    if (byMdtm) {
        std::vector<std::int64_t> times;
        if (c.ModifyTimes({path}, times) && times[0] > 0)
            listed = times[0];
    } else {
        std::vector<ftp::TRemoteEntry> entries;
        if (c.List(remote, entries))
            for (const auto& e : entries)
                if (e.Name == kClockProbeName)
                    listed = e.Modify;
    }
    c.Delete(path);
    if (listed <= 0)
        return;
    const std::int64_t ahead = listed - sent;
    const std::int64_t zone = std::llround(double(ahead) / 900.0) * 900;
    if (std::llabs(ahead - zone) > 120)
        return;
    tree.Slack = std::llabs(ahead - zone) + 2;
    if (zone == 0)
        return;
    tree.ZoneOffset = zone;
    for (auto& [rel, file] : tree.Files)
        if (file.Modify != 0)
            file.Modify -= zone;
}

} // namespace

TRemoteTree ListRemoteTree(ftp::TFtpClient& c, const std::string& remote,
                           const TRemoteTreeLimits& limits, bool mayStore) {
    TRemoteTree tree;
    std::vector<std::string> features;
    if (!c.Features(features)) {
        tree.Failure = c.ErrorMessage();
        return tree;
    }
    tree.CanSetTimes = offered(features, "MFMT");
    walk(c, remote, limits, tree);
    if (!tree.Failure.empty() || tree.Missing || tree.Files.empty())
        return tree;
    const bool byMdtm = !tree.Timed;
    if (byMdtm)
        askTimes(c, remote, tree);
    if (tree.Timed && mayStore && !platform::IsCancelled(c.CancelToken))
        measureZone(c, remote, byMdtm, tree);
    return tree;
}

} // namespace SyncEngine
