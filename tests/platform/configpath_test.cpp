#include "platform/ConfigPath.h"

#include "tests/support/TempDir.h"

#include <gtest/gtest.h>

#include <cstdlib>
#include <filesystem>
#include <optional>
#include <sys/stat.h>
#include <unistd.h>

namespace {

// Sets or clears an environment variable for one test.
class ScopedEnv {
public:
    ScopedEnv(const char* name, std::optional<std::string> value) : name_(name) {
        if (const char* old = std::getenv(name))
            old_ = old;
        if (value)
            ::setenv(name, value->c_str(), 1);
        else
            ::unsetenv(name);
    }
    ~ScopedEnv() {
        if (old_)
            ::setenv(name_, old_->c_str(), 1);
        else
            ::unsetenv(name_);
    }
    ScopedEnv(const ScopedEnv&) = delete;
    ScopedEnv& operator=(const ScopedEnv&) = delete;

private:
    const char* name_;
    std::optional<std::string> old_;
};

struct Case {
    const char* what;
    mode_t exeMode;
    bool iniBeside;
    std::optional<std::string> xdg; // relative to the temp folder unless it starts with "!"
    const char* expected;           // relative to the temp folder
};

// Modes are checked as the bits read, so a read-only folder counts as such for
// root too, whom access() would let write anywhere.
const Case kCases[] = {
    {"writable folder", 0755, false, "cfg", "bin/wendlemoor.ini"},
    {"read-only folder holding the file", 0555, true, "cfg", "bin/wendlemoor.ini"},
    {"read-only folder", 0555, false, "cfg", "cfg/wendlemoor/wendlemoor.ini"},
    {"folder without search right", 0655, false, "cfg", "cfg/wendlemoor/wendlemoor.ini"},
    {"no XDG_CONFIG_HOME", 0555, false, std::nullopt, "home/.config/wendlemoor/wendlemoor.ini"},
    {"relative XDG_CONFIG_HOME ignored", 0555, false, "!rel/cfg",
     "home/.config/wendlemoor/wendlemoor.ini"},
};

TEST(ConfigPath, tableOfLayouts) {
    for (const Case& c : kCases) {
        SCOPED_TRACE(c.what);
        testsupport::TempDir dir;
        const std::string bin = dir.mkdir("bin");
        if (c.iniBeside)
            dir.write("bin/wendlemoor.ini", "[Default]\n");
        ::chmod(bin.c_str(), c.exeMode);
        ScopedEnv home("HOME", dir / "home");
        std::optional<std::string> xdg = c.xdg;
        if (xdg)
            xdg = (*xdg)[0] == '!' ? xdg->substr(1) : dir / *xdg;
        ScopedEnv config("XDG_CONFIG_HOME", xdg);

        EXPECT_EQ(platform::ConfigFilePath(bin), dir / c.expected);
        EXPECT_EQ(platform::ConfigFilePath(bin + "/"), dir / c.expected);
        // Choosing makes nothing: the folder comes with the first write.
        EXPECT_FALSE(std::filesystem::exists(dir / "cfg"));
        EXPECT_FALSE(std::filesystem::exists(dir / "home"));
        ::chmod(bin.c_str(), 0755);
    }
}

TEST(ConfigPath, missingOrPlainFileExeFolder_usesTheUserFolder) {
    testsupport::TempDir dir;
    ScopedEnv config("XDG_CONFIG_HOME", dir / "cfg");
    const std::string plain = dir.write("plain", "");
    for (const std::string& exeDir : {dir / "absent", plain})
        EXPECT_EQ(platform::ConfigFilePath(exeDir), dir / "cfg/wendlemoor/wendlemoor.ini");
}

// An installed program never keeps its configuration beside itself, for root
// neither (who may write into /usr/bin); nor does one whose folder is not the
// user's own, however writable.
TEST(ConfigPath, installFolderOrFolderOfAnotherUser_usesTheUserFolder) {
    testsupport::TempDir dir;
    ScopedEnv config("XDG_CONFIG_HOME", dir / "cfg");
    const std::string xdg = dir / "cfg/wendlemoor/wendlemoor.ini";
    for (const char* installed : {"/usr/bin", "/usr/local/bin", "/bin", "/opt/wendlemoor/bin"})
        EXPECT_EQ(platform::ConfigFilePath(installed), xdg) << installed;
    if (::geteuid() != 0)
        return; // only root can give a folder away
    const std::string other = dir.mkdir("other");
    ASSERT_EQ(::chown(other.c_str(), 65534, 65534), 0);
    ::chmod(other.c_str(), 0777);
    EXPECT_EQ(platform::ConfigFilePath(other), xdg);
    // One that already holds the file is still taken (the file is then read
    // only if its place is safe).
    dir.write("other/wendlemoor.ini", "[Default]\n");
    EXPECT_EQ(platform::ConfigFilePath(other), other + "/wendlemoor.ini");
}

TEST(ConfigPath, folderOfAnotherUser_notWritableByItsBitsEvenForRoot) {
    if (::geteuid() != 0)
        GTEST_SKIP() << "needs root to give a folder away";
    testsupport::TempDir dir;
    const std::string other = dir.mkdir("other");
    ASSERT_EQ(::chown(other.c_str(), 65534, 65534), 0);
    ::chmod(other.c_str(), 0755);
    EXPECT_FALSE(platform::FolderIsWritable(other));
    ::chmod(other.c_str(), 0757);
    EXPECT_TRUE(platform::FolderIsWritable(other));
}

} // namespace
