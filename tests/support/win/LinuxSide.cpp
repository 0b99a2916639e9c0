// LinuxSide.h under Wine: each call a command the test broker runs on the
// Linux side, as the user it runs as.
#include "tests/support/LinuxSide.h"

#include "tests/support/Daemon.h"

#include <sstream>
#include <stdexcept>
#include <vector>

namespace testsupport {

namespace {

bool succeeds(const std::vector<std::string>& command) {
    // Starts as a failure, so a status that is never filled in does not read as success.
    int status = -1;
    RunCommand(command, &status);
    return status == 0;
}

// The error quotes the program and the last argument, so callers put the path last.
void mustSucceed(const std::vector<std::string>& command) {
    if (!succeeds(command))
        throw std::runtime_error("the Linux side could not " + command[0] + " " + command.back());
}

std::string firstLine(const std::string& out) {
    // Without a line end, find gives npos and the whole text is kept.
    return out.substr(0, out.find('\n'));
}

} // namespace

// Wine maps / to Z:.
std::string LinuxPath(const std::string& path) {
    if (path.size() < 2 || (path[0] != 'Z' && path[0] != 'z') || path[1] != ':')
        throw std::runtime_error(path + " is not on Z:, where the Linux side can see it");
    std::string out = path.substr(2);
    for (char& c : out)
        if (c == '\\')
            c = '/';
    // Z:\srv\a becomes /srv/a, and a bare Z: becomes the root.
    return out.empty() ? "/" : out;
}

std::string LocalPath(const std::string& linuxPath) {
    std::string out = "Z:" + linuxPath;
    for (char& c : out)
        if (c == '/')
            c = '\\';
    return out;
}

std::string LinuxEnv(const std::string& name) {
    // printenv prints nothing for an unset variable, so unset and empty both come back as an empty
    // string.
    return firstLine(RunCommand({"/usr/bin/printenv", name}));
}

bool LinuxCanRun(const std::string& linuxPath) {
    return succeeds({"/usr/bin/test", "-x", linuxPath});
}

bool LinuxExists(const std::string& linuxPath) {
    // test -e follows links, so a dangling link counts as absent.
    return succeeds({"/usr/bin/test", "-e", linuxPath});
}

bool LinuxIsRoot() {
    return firstLine(RunCommand({"/usr/bin/id", "-u"})) == "0";
}

std::optional<LinuxAccount> LinuxAccountNamed(const std::string& name) {
    // name:password:uid:gid:gecos:home:shell
    std::istringstream line(firstLine(RunCommand({"/usr/bin/getent", "passwd", name})));
    std::vector<std::string> fields;
    for (std::string f; std::getline(line, f, ':');)
        fields.push_back(f);
    // An unknown name prints nothing and leaves no fields. getent also takes a number as a uid, so
    // the name is compared: asking for "0" finds root's line but returns nullopt. Six fields reach
    // as far as home; the shell is not needed.
    if (fields.size() < 6 || fields[0] != name)
        return std::nullopt;
    return LinuxAccount{fields[0], fields[5], unsigned(std::stoul(fields[2])),
                        unsigned(std::stoul(fields[3]))};
}

std::optional<LinuxAccount> LinuxAccountOfUs() {
    return LinuxAccountNamed(firstLine(RunCommand({"/usr/bin/id", "-un"})));
}

void LinuxHandTo(const std::string& linuxPath, const LinuxAccount& owner) {
    mustSucceed({"/bin/chown", std::to_string(owner.uid) + ":" + std::to_string(owner.gid), "--",
                 linuxPath});
}

void LinuxHandToFolderOwner(const std::string& linuxPath) {
    // /srv/a gives /srv, while /a gives an empty parent, which stands for the root below.
    const std::string parent = linuxPath.substr(0, linuxPath.find_last_of('/'));
    mustSucceed({"/bin/chown", "--reference=" + (parent.empty() ? "/" : parent), "--", linuxPath});
}

void LinuxSetMode(const std::string& linuxPath, unsigned mode) {
    std::ostringstream octal;
    // chmod reads its digits as octal: 0755 is 493 in decimal and must be sent as 755.
    octal << std::oct << mode;
    mustSucceed({"/bin/chmod", octal.str(), "--", linuxPath});
}

std::string LinuxMakeTempFolder(const std::string& linuxTemplate) {
    int status = -1;
    const std::string made = firstLine(RunCommand({"/bin/mktemp", "-d", linuxTemplate}, &status));
    if (status != 0 || made.empty())
        throw std::runtime_error("the Linux side could not make a folder like " + linuxTemplate);
    return made;
}

void LinuxMakeFolder(const std::string& linuxPath, unsigned mode) {
    std::ostringstream octal;
    octal << std::oct << mode;
    // With -p, the mode goes to the last folder only; parents made on the way get the default one,
    // and a folder that already exists keeps its own.
    mustSucceed({"/bin/mkdir", "-p", "-m", octal.str(), "--", linuxPath});
}

void LinuxRemoveTree(const std::string& linuxPath) {
    // The status is not looked at, so a tree that could not be removed raises no error here.
    RunCommand({"/bin/rm", "-rf", "--", linuxPath});
}

// As hex: the broker's answer is text.
std::string LinuxReadFile(const std::string& linuxPath) {
    int status = -1;
    // -An leaves out the offsets, and -v keeps od from folding repeated lines into a "*", which
    // would end the parsing loop early. An empty file gives empty output, so only the status tells
    // it from a failed read.
    const std::string hex = RunCommand({"/usr/bin/od", "-An", "-v", "-tx1", "--", linuxPath}, &status);
    if (status != 0)
        throw std::runtime_error("the Linux side cannot read " + linuxPath);
    std::string out;
    std::istringstream in(hex);
    // Each two-digit group becomes one byte: "41 0a" gives an A and a line feed.
    for (unsigned byte; in >> std::hex >> byte;)
        out += char(byte);
    return out;
}

} // namespace testsupport
