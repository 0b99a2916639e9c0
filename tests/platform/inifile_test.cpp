/*
 * Checks how INI files are read and rewritten by putting exact bytes into a temporary folder,
 * going through TIniFile and comparing the values or the resulting bytes. Reads are asked of both
 * the file object and a Snapshot, which must agree. The write tests rely on a replacement copy
 * made beside the target, a ".lock" file, and a hook that runs between finishing the copy and
 * replacing the old file. That hook is shared by the whole process, so its fixture clears it after
 * each test. The concurrency test starts this same program twice and passes each child its file
 * and identity through environment variables.
 */
#include "platform/IniFile.h"

#include <QCoreApplication>
#include <QProcess>
#include <QProcessEnvironment>
#include <gtest/gtest.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <memory>
#include <sstream>
#include <sys/stat.h>
#include <tuple>
#include <unistd.h>

namespace fs = std::filesystem;
using platform::EIniFileException;
using platform::TIniFile;

namespace {

// Owns one temporary folder for the length of a test body. Declared first in a test, it is
// destroyed after the objects that use its files.
class TempDir {
public:
    TempDir() {
        std::string pattern = (fs::temp_directory_path() / "inifile-XXXXXX").string();
        // mkdtemp creates the folder with mode 0700. The tests need this, since a configuration in
        // a folder that others may write to is refused.
        if (::mkdtemp(pattern.data()) == nullptr)
            throw std::runtime_error("mkdtemp failed");
        path_ = pattern;
    }
    // Errors go into ec because a destructor must not throw. Only the top folder gets its owner
    // permissions back here; folders below it keep the mode the test left them.
    ~TempDir() {
        std::error_code ec;
        fs::permissions(path_, fs::perms::owner_all, fs::perm_options::add, ec);
        fs::remove_all(path_, ec);
    }
    // Only builds the path; nothing is created, so it also serves for files that must be absent.
    std::string file(const std::string& name) const { return (path_ / name).string(); }
    // Lists the top level alone, sorted because directory order is unspecified. Tests compare the
    // whole list to show that no temporary copy was left behind.
    std::vector<std::string> entries() const {
        std::vector<std::string> names;
        for (const auto& e : fs::directory_iterator(path_))
            names.push_back(e.path().filename().string());
        std::sort(names.begin(), names.end());
        return names;
    }

private:
    fs::path path_;
};

// Binary mode keeps CR, LF and the byte-order mark as given. The stream closes on return, so the
// data is in the file before the caller opens it again.
void writeFile(const std::string& path, const std::string& data) {
    std::ofstream out(path, std::ios::binary | std::ios::trunc);
    out << data;
}

std::string readFile(const std::string& path) {
    std::ifstream in(path, std::ios::binary);
    std::ostringstream s;
    s << in.rdbuf();
    return s.str();
}

// Expects text with bare LF ends: with "\r\n" as eol, "a\nb" becomes "a\r\nb". A CR already in the
// text would be doubled.
std::string withEol(const std::string& lfText, const std::string& eol) {
    std::string out;
    for (char c : lfText) {
        if (c == '\n')
            out += eol;
        else
            out += c;
    }
    return out;
}

// A file as people leave them: comments, blank lines, stray text, odd spacing.
const char* const kSample = "; written by hand\n"
                            "[Site]\n"
                            "Hostname = ftp.example.org   \n"
                            "Localdir=c:\\\n"
                            "Hostdir=\t\\www\n"
                            "this line means nothing\n"
                            "=no name\n"
                            "Empty=\n"
                            "Eq=a=b\n"
                            "Note=\xC3\xA9t\xC3\xA9 \xE2\x82\xAC\n"
                            "Hostname=second one is ignored\n"
                            "\n"
                            "[Default]\n"
                            "HOSTNAME=other\n"
                            "[\xC3\x89T\xC3\x89]\n"
                            "Key=upper\n";

struct ReadCase {
    const char* section;
    const char* key;
    // The marker appears nowhere in the sample, so getting it back means the key was not found,
    // while an empty string means it was found with no value.
    const char* expected; // with default "<none>"
};

const ReadCase kReads[] = {
    {"Site", "Hostname", "ftp.example.org"}, // blanks trimmed, first key wins
    {"SITE", "hostNAME", "ftp.example.org"}, // names without regard to case
    {"Site", "Localdir", "c:\\"},            // backslashes kept
    {"Site", "Hostdir", "\\www"},            // tab trimmed too
    {"Site", "Empty", ""},                   // present but empty is not missing
    {"Site", "Eq", "a=b"},                   // only the first "=" splits
    {"Site", "Note", "\xC3\xA9t\xC3\xA9 \xE2\x82\xAC"},
    {"Site", "Password", "<none>"}, // missing key
    {"Site", "this line means nothing", "<none>"},
    {"Default", "Hostname", "other"},
    {"Nowhere", "Hostname", "<none>"},     // missing section
    {"\xC3\xA9t\xC3\xA9", "key", "upper"}, // non-ASCII names fold too
};

// The parameter is the line end to use; the instantiation further down supplies LF and CRLF.
class IniReadTest : public ::testing::TestWithParam<const char*> {};

TEST_P(IniReadTest, tableOfReads_sameForEveryLineEnd) {
    TempDir dir;
    const std::string path = dir.file("w.ini");
    std::string data = withEol(kSample, GetParam());
    if (std::string(GetParam()) == "\r\n")
        data = "\xEF\xBB\xBF" + data; // editors on Windows add a byte-order mark
    writeFile(path, data);
    // Both readers are set up from the same unchanged file, so a difference between them below can
    // only come from their lookup code.
    const TIniFile ini(path);
    const platform::TIniSnapshot snap = ini.Snapshot();
    for (const ReadCase& c : kReads) {
        EXPECT_EQ(ini.ReadString(c.section, c.key, "<none>"), c.expected)
            << "[" << c.section << "] " << c.key;
        EXPECT_EQ(snap.ReadString(c.section, c.key, "<none>"), c.expected)
            << "snapshot [" << c.section << "] " << c.key;
        // This compares the two readers with each other; whether the answer is right follows from
        // the two value checks above.
        EXPECT_EQ(snap.ValueExists(c.section, c.key), ini.ValueExists(c.section, c.key));
    }
    // Names come back in file order and in the file's own spelling, even though lookups ignore
    // case.
    const std::vector<std::string> sections{"Site", "Default", "\xC3\x89T\xC3\x89"};
    EXPECT_EQ(ini.ReadSections(), sections);
    EXPECT_EQ(snap.ReadSections(), sections);
    // The braced list copies snap, so the loop also covers a copied snapshot next to a newly taken
    // one.
    for (const platform::TIniSnapshot& reader : {snap, ini.Snapshot()}) {
        EXPECT_TRUE(reader.SectionExists("default"));
        // A prefix of a name must not count as that name.
        EXPECT_FALSE(reader.SectionExists("Defaul"));
        EXPECT_EQ(reader.SectionSpelling("SITE"), "Site");
    }
    EXPECT_TRUE(ini.SectionExists("default"));
    EXPECT_FALSE(ini.SectionExists("Defaul"));
    EXPECT_EQ(ini.SectionSpelling("SITE"), "Site");
}

// Sections listed once per name, where "one name" is exactly the case-blind
// compare of reads: Unicode folding for valid UTF-8, bytes otherwise.
TEST(IniRead, sectionsOfOneFoldedName_listedOnceInFileOrder) {
    TempDir dir;
    const std::string path = dir.file("w.ini");
    // Some literals are split after an escape because the next letter is a hex digit: "\x9F"
    // followed directly by "e" would be read as one longer escape.
    writeFile(path, "[k]\nA=1\n"
                    "[\xE2\x84\xAA]\nA=2\nB=kelvin\n" // KELVIN SIGN folds to k
                    "[stra\xC3\x9F"
                    "e]\n" // ß has no one-letter fold
                    "[STRASSE]\n"
                    "[\xCE\xA3\xCE\x91\xCE\xA3]\n"          // ΣΑΣ
                    "[\xCF\x83\xCE\xB1\xCF\x82]\nC=sigma\n" // σας: final sigma folds to σ
                    "[\xFF"
                    "A]\nD=raw\n"
                    "[\xFF"
                    "a]\nD=second\n" // not UTF-8: ASCII letters still fold
                    "[\xC3\xBF]\n"); // ÿ is not the raw byte 0xFF
    const TIniFile ini(path);
    // Nine headers give six names: the Kelvin sign joins "k", the second sigma spelling joins the
    // first, and the two raw-byte names differ only in an ASCII letter. Each group keeps the
    // spelling of its first header.
    const std::vector<std::string> expected{"k",
                                            "stra\xC3\x9F"
                                            "e",
                                            "STRASSE",
                                            "\xCE\xA3\xCE\x91\xCE\xA3",
                                            "\xFF"
                                            "A",
                                            "\xC3\xBF"};
    EXPECT_EQ(ini.ReadSections(), expected);
    const platform::TIniSnapshot snap = ini.Snapshot();
    EXPECT_EQ(snap.ReadSections(), expected);
    // For "K" the key "a" stands in both parts and the earlier 1 wins over 2, while "b" exists
    // only in the later part and is still found. The lone byte 0xFF matches neither the longer raw
    // name nor the two-byte letter.
    for (const auto& [section, key, value] :
         std::vector<std::tuple<std::string, std::string, std::string>>{
             {"K", "a", "1"},      // first of the merged parts wins
             {"k", "b", "kelvin"}, // later parts of one name still count
             {"\xCE\xA3\xCE\x91\xCE\xA3", "c", "sigma"},
             {"\xFF"
              "a",
              "d", "raw"},
             {"\xFF", "d", "<none>"}}) {
        EXPECT_EQ(ini.ReadString(section, key, "<none>"), value) << section;
        EXPECT_EQ(snap.ReadString(section, key, "<none>"), value) << section;
    }
    EXPECT_EQ(snap.SectionSpelling("\xE2\x84\xAA"), "k");
}

INSTANTIATE_TEST_SUITE_P(LineEnds, IniReadTest, ::testing::Values("\n", "\r\n"));

TEST(IniRead, missingFile_givesDefaultsAndNoSections) {
    TempDir dir;
    // Opening a file that does not exist must not throw; each read then falls back to its default.
    const TIniFile ini(dir.file("absent.ini"));
    EXPECT_EQ(ini.ReadString("Default", "Filename", "*.*"), "*.*");
    EXPECT_TRUE(ini.ReadSections().empty());
    EXPECT_FALSE(ini.ValueExists("Default", "Filename"));
}

TEST(IniRead, veryLongLine_readWhole) {
    TempDir dir;
    const std::string path = dir.file("w.ini");
    // Two MiB is far beyond a usual line buffer yet below the 16 MiB limit on files, so the value
    // must come back uncut.
    const std::string big(2 * 1024 * 1024, 'x');
    writeFile(path, "[A]\nBig=" + big + "\nAfter=1");
    const TIniFile ini(path);
    EXPECT_EQ(ini.ReadString("A", "Big", ""), big);
    EXPECT_EQ(ini.ReadString("A", "After", ""), "1"); // last line without a line end
}

// Only a regular file of a sane size that holds text is read: anything else
// reads as empty, at once (a FIFO without a writer never blocks), with a
// one-line reason naming the file, and is never written.
TEST(IniRead, onlyASaneRegularFileIsRead_elseEmptyWithAReason) {
    TempDir dir;
    const std::string fifo = dir.file("fifo.ini");
    // A plain blocking open for reading would wait here for a writer that does not come, and the
    // test would hang.
    ASSERT_EQ(::mkfifo(fifo.c_str(), 0600), 0);
    const std::string big = dir.file("big.ini");
    // The value alone is one byte over 16 MiB, so the file exceeds the limit whatever the header
    // adds.
    writeFile(big, "[A]\nx=" + std::string((16 << 20) + 1, 'y') + "\n");
    const std::string nul = dir.file("nul.ini");
    // The explicit length is needed because a string built from a bare literal stops at the first
    // NUL: four bytes of header, four of the key line and three more make 11.
    writeFile(nul, std::string("[A]\nx=1\n\0\x01\xfe", 11));
    const std::string folder = dir.file("folder.ini");
    fs::create_directory(folder);
    const struct {
        std::string path;
        const char* reason;
    } cases[] = {
        {"/dev/zero", "is not a regular file"},
        {fifo, "is not a regular file"},
        {folder, "is not a regular file"},
        {big, "is larger than 16 MiB"},
        {nul, "holds NUL bytes"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.path);
        const TIniFile ini(c.path);
        const platform::TIniSnapshot snap = ini.Snapshot();
        EXPECT_TRUE(snap.ReadSections().empty());
        EXPECT_EQ(snap.Error(),
                  "The configuration file " + c.path + " " + c.reason + "; it was not read");
        EXPECT_EQ(ini.ReadString("A", "x", "<none>"), "<none>");
    }
    // A rewrite starts from what was read. With the file read as empty it would drop the existing
    // lines, so the write must be refused and the bytes stay as they are.
    EXPECT_THROW(TIniFile(nul).WriteString("A", "x", "2"), EIniFileException);
    EXPECT_EQ(readFile(nul), std::string("[A]\nx=1\n\0\x01\xfe", 11));
    EXPECT_THROW(TIniFile(fifo).WriteString("A", "x", "2"), EIniFileException);
    // An empty Error lets a caller tell a file that is simply absent from one that was refused.
    EXPECT_EQ(TIniFile(dir.file("absent.ini")).Snapshot().Error(), "") << "missing is no error";
}

// A configuration that another user could change (through its folder, or
// the file itself) is neither read nor written: it could send the user's
// files and password elsewhere.
TEST(IniSafety, placeAnotherUserMayChange_neitherReadNorWritten) {
    TempDir dir;
    const std::string shared = dir.file("shared");
    fs::create_directory(shared);
    ::chmod(shared.c_str(), 01777);
    // The file itself is in order; the mode of the folder is the cause. The sticky bit in 1777
    // does not help, since others can still create files there.
    const std::string inShared = shared + "/w.ini";
    writeFile(inShared, "[A]\nx=1\n");
    // The opposite case: the folder is private and only the file's own mode is too open. chmod
    // sets that mode because the umask would trim it at creation.
    const std::string loose = dir.file("loose.ini");
    writeFile(loose, "[A]\nx=1\n");
    ::chmod(loose.c_str(), 0666);
    // One reason serves both messages: the read error wraps it in an English sentence, the write
    // error puts it after the French prefix.
    const struct {
        std::string path;
        std::string reason;
    } cases[] = {
        {inShared, "its folder " + shared +
                       " may be written by other users (mode 1777) (make it yours alone: chmod "
                       "700 " +
                       shared + ")"},
        {loose, "the file may be written by other users (mode 0666) (make it yours alone: chmod "
                "600 " +
                    loose + ")"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.path);
        const TIniFile ini(c.path);
        EXPECT_TRUE(ini.Snapshot().ReadSections().empty());
        EXPECT_EQ(ini.Snapshot().Error(),
                  "The configuration file " + c.path + " " + c.reason + "; it was not read");
        try {
            TIniFile(c.path).WriteString("A", "x", "2");
            ADD_FAILURE() << "written";
        } catch (const EIniFileException& e) {
            EXPECT_EQ(std::string(e.what()),
                      "Impossible d'écrire dans " + c.path + ": " + c.reason);
        }
        EXPECT_EQ(readFile(c.path), "[A]\nx=1\n");
        // The refusal must come before the lock is taken, so not even a lock file appears in such
        // a place.
        EXPECT_FALSE(fs::exists(c.path + ".lock"));
    }
    // Only root can give a folder to another user, so this part runs for root alone.
    if (::geteuid() == 0) {
        // A folder that belongs to someone else, however private.
        const std::string theirs = dir.file("theirs");
        fs::create_directory(theirs);
        writeFile(theirs + "/w.ini", "[A]\nx=1\n");
        ASSERT_EQ(::chown(theirs.c_str(), 65534, 65534), 0);
        const std::string error = TIniFile(theirs + "/w.ini").Snapshot().Error();
        EXPECT_NE(error.find("its folder " + theirs + " belongs to another user ("),
                  std::string::npos)
            << error;
        EXPECT_THROW(TIniFile(theirs + "/w.ini").WriteString("A", "x", "2"), EIniFileException);
    }
}

TEST(IniWrite, replacesInPlaceAndAppendsAtEndOfSection_keepingEveryOtherLine) {
    TempDir dir;
    const std::string path = dir.file("w.ini");
    writeFile(path, "; top comment\n"
                    "[Site]\n"
                    "hostname = old\n"
                    "odd line\n"
                    "Username=bob\n"
                    "\n"
                    "; about Other\n"
                    "[Other]\n"
                    "Hostname=keep\n");
    TIniFile ini(path);
    // The key is found despite its case and keeps the spelling it has in the file. Only its line
    // is rebuilt, so "hostname = old" loses the spaces around "=".
    ini.WriteString("SITE", "Hostname", "new.example.org");
    // A new key goes after the last non-blank line of its section, here after "Username=bob". The
    // blank line and the comment about the next section therefore stay together.
    ini.WriteString("Site", "Filename", "*.htm");
    ini.WriteString("Fresh", "Hostdir", "/www/");
    EXPECT_EQ(readFile(path), "; top comment\n"
                              "[Site]\n"
                              "hostname=new.example.org\n"
                              "odd line\n"
                              "Username=bob\n"
                              "Filename=*.htm\n"
                              "\n"
                              "; about Other\n"
                              "[Other]\n"
                              "Hostname=keep\n"
                              "[Fresh]\n"
                              "Hostdir=/www/\n");

    // Section and key are matched without regard to case here too, and the whole line goes, so
    // that "bob" is no longer found in the file.
    ini.DeleteKey("site", "USERNAME");
    ini.DeleteKey("Site", "Absent"); // no-op
    EXPECT_EQ(ini.ReadString("Site", "Username", "<none>"), "<none>");
    EXPECT_EQ(ini.ReadString("Site", "Filename", ""), "*.htm");
    EXPECT_EQ(readFile(path).find("bob"), std::string::npos);
}

TEST(IniWrite, createsFile_andKeepsCrlfAndMissingFinalLineEnd) {
    TempDir dir;
    const std::string fresh = dir.file("fresh.ini");
    // The pairs are written in the order given, and a file that did not exist yet gets LF line
    // ends.
    TIniFile(fresh).WriteStrings("Default", {{"Hostname", "h"}, {"Localdir", "c:\\"}});
    EXPECT_EQ(readFile(fresh), "[Default]\nHostname=h\nLocaldir=c:\\\n");

    const std::string crlf = dir.file("crlf.ini");
    // The single CRLF after the header sets the style for new lines. The last line must first be
    // given its missing end, or "y=2" would be glued to "x=1".
    writeFile(crlf, "\xEF\xBB\xBF[A]\r\nx=1"); // no line end after the last line
    TIniFile ini(crlf);
    ini.WriteString("A", "y", "2");
    ini.WriteString("B", "z", "3");
    EXPECT_EQ(readFile(crlf), "\xEF\xBB\xBF[A]\r\nx=1\r\ny=2\r\n[B]\r\nz=3\r\n");
}

TEST(IniWrite, keepsModeAndFollowsSymbolicLink) {
    TempDir dir;
    const std::string real = dir.file("real.ini");
    const std::string link = dir.file("link.ini");
    writeFile(real, "[A]\nx=1\n");
    ::chmod(real.c_str(), 0640);
    fs::create_symlink(real, link);
    // Replacing the path as given would turn the link into a regular file and leave the real one
    // unchanged, so the link has to be resolved before the replacement.
    TIniFile(link).WriteString("A", "x", "2");
    EXPECT_TRUE(fs::is_symlink(link));
    EXPECT_EQ(readFile(real), "[A]\nx=2\n");
    struct stat st {};
    ASSERT_EQ(::stat(real.c_str(), &st), 0);
    // The copy is a new file, so the old mode has to be carried over to it; the mask removes the
    // file type bits from st_mode.
    EXPECT_EQ(st.st_mode & 07777, 0640u);
    // The write lock sits beside the real file, shared by every link to it.
    EXPECT_EQ(dir.entries(), (std::vector<std::string>{"link.ini", "real.ini", "real.ini.lock"}));
}

TEST(IniWrite, lineBreaksInNamesOrValues_refusedBeforeWriting) {
    TempDir dir;
    const std::string path = dir.file("w.ini");
    writeFile(path, "[A]\nx=1\n");
    TIniFile ini(path);
    // Written as it stands, this value would end its line and open a section of its own.
    EXPECT_THROW(ini.WriteString("A", "x", "v\n[Evil]\nPassword=p"), std::invalid_argument);
    EXPECT_THROW(ini.WriteString("A]\n[B", "x", "v"), std::invalid_argument);
    // The line would be "x=y=v", which reads back as key "x" with value "y=v", because the first
    // "=" splits.
    EXPECT_THROW(ini.WriteString("A", "x=y", "v"), std::invalid_argument);
    EXPECT_THROW(ini.WriteString("A", "[B]", "v"), std::invalid_argument);
    // The names and values are checked as a batch before writing: the valid first pair must not
    // reach the file when the second is refused. A lone CR counts as a line break too.
    EXPECT_THROW(ini.WriteStrings("A", {{"ok", "1"}, {"bad", "a\rb"}}), std::invalid_argument);
    EXPECT_EQ(readFile(path), "[A]\nx=1\n");
}

// The exact error text names the file; nothing is written and no copy is left.
TEST(IniWrite, refusedWrites_raiseTheWriteErrorNamingTheFile) {
    TempDir dir;

    const std::string readOnly = dir.file("ro.ini");
    writeFile(readOnly, "[A]\nx=1\n");
    ::chmod(readOnly.c_str(), 0444); // refused by its mode even for root
    try {
        // Replacing a file needs write permission on its folder, not on the file, so the read-only
        // mode has to be checked explicitly.
        TIniFile(readOnly).WriteStrings("A", {{"x", "2"}, {"y", "3"}});
        ADD_FAILURE() << "no error for a read-only file";
    } catch (const EIniFileException& e) {
        EXPECT_STREQ(e.what(), ("Impossible d'écrire dans " + readOnly).c_str());
    }
    EXPECT_EQ(readFile(readOnly), "[A]\nx=1\n");
    EXPECT_THROW(TIniFile(readOnly).DeleteKey("A", "x"), EIniFileException);

    // A folder that cannot exist (its parent is a regular file): refused for
    // every user, root included.
    const std::string plain = dir.file("plain");
    writeFile(plain, "");
    const std::string under = plain + "/w.ini";
    try {
        TIniFile(under).WriteString("A", "x", "1");
        ADD_FAILURE() << "no error for an impossible folder";
    } catch (const EIniFileException& e) {
        EXPECT_STREQ(e.what(), ("Impossible d'écrire dans " + under).c_str());
    }
    // Neither refused write leaves a lock file or a copy.
    EXPECT_EQ(dir.entries(), (std::vector<std::string>{"plain", "ro.ini"}));
}

TEST(IniWrite, firstWrite_makesTheMissingFolderPrivate) {
    TempDir dir;
    // Both folder levels are missing, so the first write has to create the parent as well; the
    // mode is checked on the innermost one.
    const std::string path = dir.file("config/wendlemoor/w.ini");
    TIniFile(path).WriteString("A", "x", "1");
    EXPECT_EQ(readFile(path), "[A]\nx=1\n");
    struct stat st {};
    ASSERT_EQ(::stat(dir.file("config/wendlemoor").c_str(), &st), 0);
    EXPECT_EQ(st.st_mode & 07777, 0700u);
}

TEST(IniWrite, readOnlyFolder_raisesTheWriteError) {
    if (::geteuid() == 0)
        GTEST_SKIP() << "root writes into read-only folders; covered by the impossible folder";
    TempDir dir;
    const std::string sub = dir.file("locked");
    fs::create_directory(sub);
    const std::string path = sub + "/w.ini";
    ::chmod(sub.c_str(), 0555);
    // With mode 0555 the folder can be entered and listed, but no file can be created in it.
    EXPECT_THROW(TIniFile(path).WriteString("A", "x", "1"), EIniFileException);
    ::chmod(sub.c_str(), 0755);
    EXPECT_FALSE(fs::exists(path));
}

class IniInterruptTest : public ::testing::Test {
protected:
    // TearDown also runs after a failed assertion. Without it a later write would call a hook
    // whose captured local variables no longer exist.
    void TearDown() override { TIniFile::SetBeforeReplaceHook({}); }
};

TEST_F(IniInterruptTest, failureBeforeReplace_leavesOldFileAndNoCopy) {
    TempDir dir;
    const std::string path = dir.file("w.ini");
    writeFile(path, "[A]\nx=old\n");
    std::string seenTemp;
    // The hook receives the path of the finished copy while the old file is still in place. Its
    // exception must reach the caller after the copy has been removed.
    TIniFile::SetBeforeReplaceHook([&](const std::string& temp) {
        seenTemp = temp;
        EXPECT_EQ(readFile(temp), "[A]\nx=new\n"); // the copy is complete by now
        throw EIniFileException("interrupted");
    });
    EXPECT_THROW(TIniFile(path).WriteString("A", "x", "new"), EIniFileException);
    // A rename over the old file works only within one file system, which a copy in the same
    // folder ensures.
    EXPECT_EQ(fs::path(seenTemp).parent_path(), fs::path(path).parent_path());
    EXPECT_EQ(readFile(path), "[A]\nx=old\n");
    // The lock file stays behind after the failure; only the temporary copy is removed.
    EXPECT_EQ(dir.entries(), (std::vector<std::string>{"w.ini", "w.ini.lock"}));
}

TEST_F(IniInterruptTest, processDyingBeforeReplace_leavesOldFile) {
    // In this style the child starts the test program anew instead of continuing from a fork,
    // which suits a process that may have other threads.
    GTEST_FLAG_SET(death_test_style, "threadsafe");
    TempDir dir;
    const std::string path = dir.file("w.ini");
    writeFile(path, "[A]\nx=old\n");
    // _exit runs no destructors or exit handlers, so nothing is tidied up as it would be after an
    // exception. Status 7 shows that the write reached the hook.
    EXPECT_EXIT(
        {
            TIniFile::SetBeforeReplaceHook([](const std::string&) { ::_exit(7); });
            TIniFile(path).WriteString("A", "x", "new");
        },
        ::testing::ExitedWithCode(7), "");
    EXPECT_EQ(TIniFile(path).ReadString("A", "x", ""), "old");
}

// Two processes saving their own sections at once, many rounds each: with the
// read-modify-replace under one lock, the last file holds every section. The
// padding makes each rewrite slow enough for the writers to overlap.
constexpr int kRaceRounds = 150;

TEST(IniConcurrency, twoProcessesSavingOwnSections_loseNothing) {
    TempDir dir;
    const std::string path = dir.file("w.ini");
    writeFile(path, "[Padding]\nText=" + std::string(2 * 1024 * 1024, 'p') + "\n");
    QProcessEnvironment env = QProcessEnvironment::systemEnvironment();
    env.insert("WENDLEMOOR_INI_RACE_FILE", QString::fromStdString(path));
    std::vector<std::unique_ptr<QProcess>> children;
    for (const char* id : {"a", "b"}) {
        // The insert replaces the previous id. Each child keeps the environment it was given, so
        // the same object can be reused for the next one.
        env.insert("WENDLEMOOR_INI_RACE_ID", id);
        auto child = std::make_unique<QProcess>();
        child->setProcessEnvironment(env);
        child->setProcessChannelMode(QProcess::ForwardedChannels);
        // Runs this same program with a filter that selects the writer alone. applicationFilePath
        // needs a QCoreApplication object to exist already.
        child->start(QCoreApplication::applicationFilePath(),
                     {"--gtest_filter=IniConcurrency.writerChild"});
        children.push_back(std::move(child));
    }
    // Waiting starts only after both children are running; waiting inside the loop above would run
    // them one after the other. The limit is two minutes for each wait.
    for (auto& child : children) {
        ASSERT_TRUE(child->waitForFinished(120000));
        EXPECT_EQ(child->exitStatus(), QProcess::NormalExit);
        EXPECT_EQ(child->exitCode(), 0);
    }
    const platform::TIniSnapshot snap = TIniFile(path).Snapshot();
    // One padding section and 150 from each writer make 301. An update overwritten by the other
    // process would show up as a smaller number.
    EXPECT_EQ(snap.ReadSections().size(), std::size_t(1 + 2 * kRaceRounds));
    for (const char* id : {"a", "b"})
        for (int round = 0; round < kRaceRounds; ++round)
            EXPECT_EQ(snap.ReadString(std::string(id) + std::to_string(round), "Round", ""),
                      std::to_string(round))
                << id << round;
}

// The body of one writer above; does nothing when run on its own.
TEST(IniConcurrency, writerChild) {
    const char* file = std::getenv("WENDLEMOOR_INI_RACE_FILE");
    const char* id = std::getenv("WENDLEMOOR_INI_RACE_ID");
    // Without both variables, as in an ordinary run of the suite, there is no file to work on and
    // the test skips.
    if (!file || !id)
        GTEST_SKIP() << "run by twoProcessesSavingOwnSections_loseNothing";
    TIniFile ini(file);
    // The id and round form names such as "a0" and "b149", which the writers do not share, so a
    // missing section means a lost rewrite and not a clash of names.
    for (int round = 0; round < kRaceRounds; ++round)
        ini.WriteStrings(std::string(id) + std::to_string(round),
                         {{"Round", std::to_string(round)}, {"Hostname", "h"}});
}

} // namespace
