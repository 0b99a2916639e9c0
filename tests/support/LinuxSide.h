#pragma once
// What a server fixture does to the Linux side of the machine: who runs
// there, whose a file is, what is installed. On Linux these are the calls
// themselves; under Wine each is a command that the test broker
// (tests/support/broker.py) runs, so that the same fixture starts the same
// server for a Windows test.
//
// Paths here are the Linux side's ("/tmp/x"); LinuxPath() turns a path of
// this process (under Wine "Z:\tmp\x") into one, LocalPath() back.

#include <optional>
#include <string>

namespace testsupport {

std::string LinuxPath(const std::string& path);
std::string LocalPath(const std::string& linuxPath);

// A variable of the Linux side's environment, empty when unset.
std::string LinuxEnv(const std::string& name);

bool LinuxCanRun(const std::string& linuxPath);
bool LinuxExists(const std::string& linuxPath);
// Servers that change to another user must start as root.
bool LinuxIsRoot();

struct LinuxAccount {
    std::string name, home;
    unsigned uid = 0, gid = 0;
};
std::optional<LinuxAccount> LinuxAccountNamed(const std::string& name);
// The account the servers start as (under Wine: the broker's).
std::optional<LinuxAccount> LinuxAccountOfUs();

// These throw when the Linux side refuses.
void LinuxHandTo(const std::string& linuxPath, const LinuxAccount& owner);
// As the file's folder's owner would have made it.
void LinuxHandToFolderOwner(const std::string& linuxPath);
void LinuxSetMode(const std::string& linuxPath, unsigned mode);
// mkdtemp(): the template ends in XXXXXX; returns the folder made.
std::string LinuxMakeTempFolder(const std::string& linuxTemplate);
void LinuxMakeFolder(const std::string& linuxPath, unsigned mode);
void LinuxRemoveTree(const std::string& linuxPath);
// A file's bytes, read where Windows could not name it ("what?.txt").
std::string LinuxReadFile(const std::string& linuxPath);

} // namespace testsupport
