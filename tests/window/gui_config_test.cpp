// Named configurations through the window: the list, loading, saving, and the
// passwords in the secret store (a throw-away keyring, see with-keyring).
#include "frontend/FrontEndCore.h"
#include "gui_fixture.h"
#include "platform/IniFile.h"
#include "platform/SecretStore.h"
#include "tests/support/ChildRun.h"
#include "tests/support/FakeSecretStore.h"
#include "tests/support/PumpUntil.h"
#include "tests/support/ScriptedFtpPeer.h"
#include "tests/support/StoredSecrets.h"
#include "window/Unit1.h"

#include <QAbstractItemView>
#include <QComboBox>
#include <QDateTime>
#include <QDir>
#include <QDirIterator>
#include <QElapsedTimer>
#include <QLineEdit>
#include <QPlainTextEdit>
#include <QProcess>
#include <QPushButton>
#include <QTemporaryDir>
#include <QTest>
#include <QTimer>

#include <algorithm>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <gtest/gtest.h>
#include <iostream>
#include <sstream>
#include <sys/stat.h>
#include <unistd.h>

using namespace std::chrono_literals;
using platform::SecretResult;
using platform::SecretStore;

namespace {

void WriteFile(const std::string& path, const std::string& bytes) {
    std::ofstream out(path, std::ios::binary | std::ios::trunc);
    out << bytes;
}

std::string ReadFile(const std::string& path) {
    std::ifstream in(path, std::ios::binary);
    std::ostringstream s;
    s << in.rdbuf();
    return s.str();
}

QString PaneText(const Unit1::TForm1& form) {
    return form.findChild<QPlainTextEdit*>("Memo1")->toPlainText();
}

bool inThrowAwayKeyring() {
    const char* marker = std::getenv("WENDLEMOOR_TEST_KEYRING");
    const char* bus = std::getenv("DBUS_SESSION_BUS_ADDRESS");
    return marker != nullptr && bus != nullptr && std::string(marker) == bus;
}

std::string childCase() {
    const char* c = std::getenv("WENDLEMOOR_GUI_CONFIG_CASE");
    return c ? c : "";
}

// A window on its own configuration file. Its secrets go to a service of its
// own, so tests running side by side in one keyring never meet.
struct ConfigWindow {
    QTemporaryDir dir;
    std::string path = dir.filePath("wendlemoor.ini").toStdString();
    std::string service = "wendlemoor-test-" + std::to_string(::getpid()) + "-" +
                          ::testing::UnitTest::GetInstance()->current_test_info()->name();
    std::vector<QString> errors;
    std::unique_ptr<Unit1::TForm1> form;

    explicit ConfigWindow(const std::string& ini) {
        if (!ini.empty())
            WriteFile(path, ini);
        Unit1::TForm1Options o;
        o.ConfigPath = path;
        o.SecretWait = 20s;
        o.SecretService = service;
        o.ErrorBox = [this](const QString& m) { errors.push_back(m); };
        o.BrowseFolder = [](QWidget*, const QString&, const QString&) { return QString(); };
        form = std::make_unique<Unit1::TForm1>(std::move(o));
        EXPECT_TRUE(waitPassword());
    }
    ~ConfigWindow() {
        for (const platform::TSecretKey& k : keys)
            store().Remove(k);
    }

    SecretStore store() const { return SecretStore(service, 20s); }
    // What the window files the password of a server and user under.
    platform::TSecretKey key(const std::string& host, const std::string& user) const {
        const auto k = FrontEnd::PasswordKey("Site", host, user);
        EXPECT_TRUE(k) << host;
        keys.push_back(k.value_or(platform::TSecretKey{}));
        return keys.back();
    }
    mutable std::vector<platform::TSecretKey> keys;
    QComboBox* combo() const { return form->findChild<QComboBox*>("ComboBoxCfg"); }
    QString field(const char* name) const {
        return form->findChild<QLineEdit*>(QString::fromLatin1(name))->text();
    }
    void set(const char* name, const QString& text) const {
        form->findChild<QLineEdit*>(QString::fromLatin1(name))->setText(text);
    }
    QStringList items() const {
        QStringList names;
        for (int i = 0; i < combo()->count(); ++i)
            names << combo()->itemText(i);
        return names;
    }
    bool waitPassword() const {
        return guitest::WaitUntil([this] { return !form->PasswordPending(); });
    }
    // Save returns at once; the store's answer comes to pane 1 later.
    void save() const {
        const auto answers = [this] {
            return PaneText(*form).count("saved in the secret store") +
                   PaneText(*form).count("was not saved");
        };
        const auto before = answers();
        form->findChild<QPushButton*>("ButtonSave")->click();
        EXPECT_TRUE(guitest::WaitUntil([&] { return answers() > before; }));
    }
    // The user drops the list down and chooses an entry with the keyboard,
    // as Qt sees a real choice (activated), the shown entry included.
    void pick(const QString& name) const {
        combo()->showPopup();
        QAbstractItemView* view = combo()->view();
        view->setCurrentIndex(combo()->model()->index(combo()->findText(name), 0));
        QTest::keyClick(view, Qt::Key_Return);
        EXPECT_TRUE(waitPassword());
    }
    // A save refused before the store is asked: the error box comes when the
    // write has been tried, off the UI thread.
    void saveRefused() {
        const std::size_t before = errors.size();
        form->findChild<QPushButton*>("ButtonSave")->click();
        EXPECT_TRUE(guitest::WaitUntil([&] { return errors.size() > before; }));
        EXPECT_TRUE(guitest::WaitUntil([&] { return form->IniWritesPending() == 0; }));
    }
    // The user drops the list down and picks an entry; the store answers.
    void choose(const QString& name) const {
        combo()->showPopup();
        combo()->setCurrentIndex(combo()->findText(name));
        combo()->hidePopup();
        EXPECT_TRUE(waitPassword());
    }
};

class GuiConfig : public ::testing::Test {
protected:
    void SetUp() override {
        if (!inThrowAwayKeyring())
            GTEST_SKIP() << "runs inside tests/support/with-keyring only";
    }
};

platform::TFileTime todayMidnight() {
    const QDateTime midnight(QDate::currentDate(), QTime(0, 0));
    return platform::TFileTime(midnight.toMSecsSinceEpoch()) * 1000000;
}

TEST_F(GuiConfig, start_listsSiteThenDefault_loadsSite_comboShowsSite_saveStoresUnderSite) {
    ConfigWindow w("[Site]\r\n"
                   "Hostname=site.example\r\n"
                   "Username=bob\r\n"
                   "Hostdir=\\www\r\n"
                   "Filename=*.htm\r\n"
                   "[Default]\r\n"
                   "Hostname=default.example\r\n");
    EXPECT_EQ(w.items(), (QStringList{"Site", "Default"}));
    // The box names the section the fields came from.
    EXPECT_EQ(w.combo()->currentText(), "Site");
    EXPECT_EQ(w.field("Edit1"), "site.example");
    EXPECT_EQ(w.field("Edit2"), "bob");
    EXPECT_EQ(w.field("Edit3"), "");
    EXPECT_EQ(w.field("Edit4"), QDir::homePath()); // no Localdir
    EXPECT_EQ(w.field("Edit5"), "/www/");
    EXPECT_EQ(w.field("Edit6"), "*.htm");

    // "Save" at once stores them back under Site; Default stays as it was.
    w.set("Edit3", "pw");
    w.save();
    EXPECT_TRUE(w.errors.empty());
    EXPECT_EQ(w.items(), (QStringList{"Site", "Default"}));
    const platform::TIniFile ini(w.path);
    EXPECT_EQ(ini.ReadString("Site", "Hostname", ""), "site.example");
    EXPECT_EQ(ini.ReadString("Site", "Hostdir", ""), "/www/");
    EXPECT_EQ(ini.ReadString("Site", "Localdir", ""), QDir::homePath().toStdString());
    EXPECT_EQ(ini.ReadString("Site", "Filename", ""), "*.htm");
    EXPECT_EQ(ini.ReadString("Default", "Hostname", ""), "default.example");
    EXPECT_EQ(w.store().Read(w.key("site.example", "bob")).secret, "pw");
    const std::string bytes = ReadFile(w.path);
    EXPECT_EQ(bytes.find("=pw"), std::string::npos);
    // The file's own line ends are kept for the new lines.
    EXPECT_EQ(std::count(bytes.begin(), bytes.end(), '\n'),
              std::count(bytes.begin(), bytes.end(), '\r'));
}

TEST_F(GuiConfig, emptyFile_defaultsThenFirstSaveCreatesDefault) {
    ConfigWindow w("");
    EXPECT_TRUE(w.items().isEmpty());
    EXPECT_EQ(w.combo()->currentText(), "Default");
    EXPECT_EQ(w.field("Edit5"), "/");
    EXPECT_EQ(w.field("Edit6"), "*.*");
    w.combo()->setEditText("");
    w.set("Edit1", "first-save.example");
    w.key("first-save.example", ""); // filed by the save, gone with the window
    w.save();                        // an empty name means Default
    EXPECT_EQ(w.items(), QStringList{"Default"});
    EXPECT_EQ(platform::TIniFile(w.path).ReadSections(), std::vector<std::string>{"Default"});
}

TEST_F(GuiConfig, saveUnderOtherCase_overwritesDefault_newNameAppendedForNextStart) {
    ConfigWindow w("[Default]\nHostname=old\n");
    w.combo()->setEditText("default");
    w.set("Edit1", "new.example");
    w.set("Edit3", "secret");
    w.save();
    EXPECT_EQ(w.items(), QStringList{"Default"});
    EXPECT_EQ(platform::TIniFile(w.path).ReadSections(), std::vector<std::string>{"Default"});
    EXPECT_EQ(platform::TIniFile(w.path).ReadString("Default", "Hostname", ""), "new.example");
    // Stored under the name as the file spells it, so loading "Default" finds it.
    EXPECT_EQ(w.store().Read(w.key("new.example", "")).secret, "secret");

    w.combo()->setEditText("Backup");
    w.set("Edit1", "backup.example");
    w.key("backup.example", "");
    w.save();
    EXPECT_EQ(w.items(), (QStringList{"Default", "Backup"}));
    EXPECT_TRUE(w.errors.empty());

    Unit1::TForm1Options o;
    o.ConfigPath = w.path;
    o.ErrorBox = [&](const QString& m) { w.errors.push_back(m); };
    o.SecretService = w.service;
    Unit1::TForm1 next(std::move(o));
    EXPECT_TRUE(guitest::WaitUntil([&] { return !next.PasswordPending(); }));
    EXPECT_EQ(next.findChild<QComboBox*>("ComboBoxCfg")->count(), 2);
    EXPECT_EQ(next.findChild<QComboBox*>("ComboBoxCfg")->itemText(1), "Backup");
}

TEST_F(GuiConfig, typingLoadsNothing_dropDownThenChooseLoadsAndResetsFirstPass) {
    ConfigWindow w("[Default]\nHostname=d\n[Site]\nHostname=s\nHostdir=\\www\n");
    ASSERT_EQ(w.field("Edit1"), "d");
    auto& form = *w.form;
    form.Pass().FirstSearch = false;
    form.Pass().PassStart = 12345;
    form.Pass().KnownFiles["/home/x/a.txt"] = {};
    QLineEdit* text = w.combo()->lineEdit();

    text->selectAll();
    QTest::keyClicks(text, "Site");
    EXPECT_EQ(w.combo()->currentText(), "Site");
    EXPECT_EQ(w.field("Edit1"), "d");
    EXPECT_FALSE(form.Pass().FirstSearch);

    w.combo()->setEditText("Default");
    w.choose("Site");
    EXPECT_EQ(w.field("Edit1"), "s");
    EXPECT_EQ(w.field("Edit5"), "/www/");
    EXPECT_TRUE(form.Pass().FirstSearch);
    EXPECT_EQ(form.Pass().PassStart, todayMidnight());
    EXPECT_EQ(form.Pass().KnownFiles.size(), 1u);

    // Dropped down and closed without a choice: the first typed character
    // loads the name it leaves (none here, so defaults); later ones nothing.
    form.Pass().FirstSearch = false;
    w.combo()->showPopup();
    w.combo()->hidePopup();
    text->selectAll();
    QTest::keyClicks(text, "D");
    EXPECT_EQ(w.field("Edit1"), "");
    EXPECT_EQ(w.field("Edit5"), "/");
    EXPECT_TRUE(form.Pass().FirstSearch);
    QTest::keyClicks(text, "efault");
    EXPECT_EQ(w.field("Edit1"), "");
}

// A configuration chosen while a pass runs: that pass ending must not undo
// the fresh first-pass state, or the next pass would send the new tree whole.
TEST_F(GuiConfig, chosenDuringAPass_nextPassIsStillAFirstPass) {
    testsupport::ScriptedFtpPeer peer;
    testsupport::TempDir local{"wendlemoor-site"};
    local.write("a.txt", "a");
    testsupport::ScriptedFtpPeer::Action stall;
    stall.withholdFinal = true;
    peer.on("STOR", stall);
    ConfigWindow w("[Default]\nHostname=" + peer.hostPort() +
                   "\nUsername=u\nPassword=pw\nLocaldir=" + local.path() +
                   "\n[Site]\nHostname=s\n");
    auto& form = *w.form;
    form.Engine().Options.FtpTimeout = 600;
    QPushButton* startStop = form.findChild<QPushButton*>("Button2");

    startStop->click();
    ASSERT_TRUE(guitest::WaitUntil([&] { return peer.count("STOR") == 1; }));
    w.choose("Site");
    EXPECT_EQ(w.field("Edit1"), "s");
    startStop->click(); // Stop: the stalled store fails and the pass completes
    ASSERT_TRUE(guitest::WaitUntil([&] { return !form.PassActive(); }));
    EXPECT_TRUE(form.Pass().FirstSearch);
    EXPECT_EQ(form.Pass().PassStart, todayMidnight());
}

// Loading fills every field at once; the password comes with the store's
// answer, and a pass started before it waits for it instead of logging in
// with the file's stale key.
TEST_F(GuiConfig, passStartedBeforeTheStoreAnswers_waitsAndLogsInWithTheStoredPassword) {
    testsupport::ScriptedFtpPeer peer;
    testsupport::TempDir local{"wendlemoor-site"};
    local.write("a.txt", "a");
    const QString host = QString::fromStdString(peer.hostPort());
    ConfigWindow w("[Default]\nHostname=d\nLocaldir=/old\n[Site]\nHostname=" + peer.hostPort() +
                   "\nUsername=u\nPassword=stale\nLocaldir=" + local.path() + "\n");
    ASSERT_EQ(w.store().Write(w.key(peer.hostPort(), "u"), "from-store").status, SecretResult::Ok);
    w.combo()->showPopup();
    w.combo()->setCurrentIndex(w.combo()->findText("Site"));
    w.combo()->hidePopup();
    EXPECT_EQ(w.field("Edit1") + " " + w.field("Edit4") + " " + w.field("Edit3"),
              host + " " + QString::fromStdString(local.path()) + " stale");
    ASSERT_TRUE(w.form->PasswordPending());

    w.form->findChild<QPushButton*>("Button3")->click(); // Start & Stop
    EXPECT_TRUE(w.form->Running());
    EXPECT_FALSE(w.form->PassActive()) << "held for the store's answer";
    ASSERT_TRUE(guitest::WaitUntil([&] { return !w.form->Running() && !w.form->PassActive(); }));
    EXPECT_EQ(w.field("Edit3"), "from-store");
    EXPECT_EQ(peer.count("PASS from-store"), 1);
    EXPECT_EQ(peer.count("PASS stale"), 0);
}

// Choosing the name already shown loads it again (throwing edits away), and
// leaves no flag behind that would make a later keystroke load a set.
TEST_F(GuiConfig, choosingTheShownItem_loadsItAgain_thenTypingLoadsNothing) {
    ConfigWindow w("[Site]\nHostname=s\n[Other]\nHostname=o\n");
    w.pick("Site");
    ASSERT_EQ(w.combo()->currentText(), "Site");
    w.set("Edit1", "edited");
    w.pick("Site");
    EXPECT_EQ(w.field("Edit1"), "s");

    w.set("Edit1", "edited");
    QTest::keyClicks(w.combo()->lineEdit(), "x");
    EXPECT_EQ(w.combo()->currentText(), "Sitex");
    EXPECT_EQ(w.field("Edit1"), "edited");

    w.pick("Other");
    EXPECT_EQ(w.field("Edit1"), "o");
}

TEST_F(GuiConfig, legacyPasswordKey_readWhenStoreHasNone_movedIntoStoreAtSave) {
    ConfigWindow w("; kept\n[Site]\nHostname=h\nPassword=legacy\nUsername=u\n");
    EXPECT_EQ(w.field("Edit3"), "legacy");

    w.combo()->setEditText("Site");
    w.save();
    EXPECT_TRUE(w.errors.empty());
    EXPECT_EQ(w.store().Read(w.key("h", "u")).secret, "legacy");
    // The keys without a field are written too, at their defaults.
    EXPECT_EQ(ReadFile(w.path), "; kept\n[Site]\nHostname=h\nUsername=u\n"
                                "Localdir=" +
                                    QDir::homePath().toStdString() +
                                    "\nHostdir=/\nFilename=*.*\nWatch=1\nFollowLinksOutside=0\n"
                                    "TempUpload=1\nCreateFolders=0\nDotFiles=0\nPreserveTimes=0\n"
                                    "DeleteRemote=0\nKeepRemoteChanges=0\n"
                                    "Connections=1\nVerify=size\nFirstPass=today\n"
                                    "TrustedCertificate=\nTrustedHostKey=\n");

    // The store's entry wins over a key an older version might write again.
    WriteFile(w.path, "[Site]\nHostname=h\nPassword=stale\n");
    ASSERT_EQ(w.store().Write(w.key("h", ""), "from-store").status, SecretResult::Ok);
    w.combo()->setEditText("Default");
    w.choose("Site");
    EXPECT_EQ(w.field("Edit3"), "from-store");
}

TEST_F(GuiConfig, refusedWrite_errorBoxNamesFile_nameStaysListed_nothingStored) {
    ConfigWindow w("[Default]\nHostname=d\n");
    ::chmod(w.path.c_str(), 0444);
    w.combo()->setEditText("NewOne");
    w.set("Edit3", "pw");
    w.saveRefused();
    ASSERT_EQ(w.errors.size(), 1u);
    EXPECT_EQ(w.errors[0], QString::fromStdString("Impossible d'écrire dans " + w.path));
    EXPECT_EQ(w.items(), (QStringList{"Default", "NewOne"}));
    EXPECT_EQ(ReadFile(w.path), "[Default]\nHostname=d\n");
    EXPECT_EQ(w.store().Read(w.key("d", "")).status, SecretResult::NotFound);
    ::chmod(w.path.c_str(), 0644);
}

TEST_F(GuiConfig, nameTheFileCannotHold_refusedAndNotListed) {
    ConfigWindow w("[Default]\nHostname=d\n");
    w.combo()->setEditText("a]b");
    w.saveRefused();
    ASSERT_EQ(w.errors.size(), 1u);
    EXPECT_EQ(w.items(), QStringList{"Default"});
    EXPECT_EQ(ReadFile(w.path), "[Default]\nHostname=d\n");
}

// A password is filed under the server and user it opens, with the
// configuration's name as its label: a section of the same name in another
// file, naming another server or user, gets nothing. An entry an earlier
// version filed under the name alone is never filled in (pane 1 says why);
// saving the same password takes it over.
TEST_F(GuiConfig, passwordFiledByWhatItOpens_earlierEntryOfTheNameNeverFilledIn) {
    ConfigWindow w("[Site]\nHostname=ftpes://Files.Example:990\nUsername=bob\n");
    w.key("ftpes://files.example:990", "bob");
    w.set("Edit3", "bobs-secret");
    w.combo()->setEditText("Site");
    w.save();
    const auto entries = testsupport::EntriesForServer("files.example");
    ASSERT_EQ(entries.size(), 1u);
    EXPECT_EQ(entries[0].Label, "Wendlemoor: Site");
    EXPECT_EQ(entries[0].Attributes.at("xdg:schema"), "org.gnome.keyring.NetworkPassword");
    EXPECT_EQ(entries[0].Attributes.at("protocol"), "ftpes");
    EXPECT_EQ(entries[0].Attributes.at("port"), "990");
    EXPECT_EQ(entries[0].Attributes.at("user"), "bob");
    EXPECT_EQ(
        ConfigWindow("[Site]\nHostname=ftpes://files.example:990\nUsername=bob\n").field("Edit3"),
        "bobs-secret");
    for (const char* other : {"[Site]\nHostname=evil.example:990\nUsername=bob\n",
                              "[Site]\nHostname=ftpes://files.example:990\nUsername=eve\n",
                              "[Site]\nHostname=files.example:990\nUsername=bob\n"})
        EXPECT_EQ(ConfigWindow(other).field("Edit3"), "") << other;

    ASSERT_TRUE(testsupport::StoreEarlierSecret(w.service, "Old", "old-secret"));
    ConfigWindow old("[Old]\nHostname=old.example\nUsername=carol\n");
    ASSERT_EQ(old.service, w.service);
    EXPECT_EQ(old.field("Edit3"), "");
    EXPECT_TRUE(guitest::WaitUntil([&] {
        return PaneText(*old.form).contains(
            "Password of Old saved by an earlier version not used: it does not say which server "
            "it is for. Type it and press Save in the window to keep it for "
            "ftp://carol@old.example:21");
    })) << PaneText(*old.form).toStdString();
    old.key("old.example", "carol");
    old.set("Edit3", "old-secret");
    old.combo()->setEditText("Old");
    old.save();
    EXPECT_TRUE(guitest::WaitUntil([&] {
        return !testsupport::EarlierSecretExists(w.service, "Old");
    })) << "taken over";
    EXPECT_EQ(old.store().Read(old.key("old.example", "carol")).secret, "old-secret");
}

// A configuration file the window may not take (a FIFO that would block the
// read for ever): the window opens, says why in pane 1, and saves nothing.
TEST_F(GuiConfig, fileItMayNotTake_windowOpensSaysWhyAndWritesNothing) {
    QTemporaryDir dir;
    const std::string path = dir.filePath("wendlemoor.ini").toStdString();
    ASSERT_EQ(::mkfifo(path.c_str(), 0600), 0);
    std::vector<QString> errors;
    Unit1::TForm1Options o;
    o.ConfigPath = path;
    o.SecretWait = 20s;
    o.SecretService = "wendlemoor-test-fifo-" + std::to_string(::getpid());
    o.ErrorBox = [&](const QString& m) { errors.push_back(m); };
    Unit1::TForm1 form(std::move(o));
    const QString why = QString::fromStdString("The configuration file " + path +
                                               " is not a regular file; it was not read");
    EXPECT_TRUE(guitest::WaitUntil([&] { return PaneText(form).contains(why); }))
        << PaneText(form).toStdString();
    form.findChild<QPushButton*>("ButtonSave")->click();
    // The write is tried off the UI thread; its refusal comes back to the box.
    ASSERT_TRUE(guitest::WaitUntil([&] { return !errors.empty(); }));
    EXPECT_TRUE(guitest::WaitUntil([&] { return form.IniWritesPending() == 0; }));
    ASSERT_EQ(errors.size(), 1u);
    EXPECT_EQ(errors[0], QString::fromStdString("Impossible d'écrire dans " + path));
    struct stat st {};
    ASSERT_EQ(::stat(path.c_str(), &st), 0);
    EXPECT_TRUE(S_ISFIFO(st.st_mode));
}

// When not run by the wrapper, run the suite above in a throw-away keyring.
TEST(GuiConfigSuite, passesInAThrowAwayKeyring) {
    if (inThrowAwayKeyring() || !childCase().empty())
        GTEST_SKIP() << "already inside the throw-away keyring";
    const auto script =
        std::filesystem::path(__FILE__).parent_path().parent_path() / "support" / "with-keyring";
    EXPECT_EQ(testsupport::RunThisTestAgain("GuiConfig.*", QProcessEnvironment::systemEnvironment(),
                                            {"bash", QString::fromStdString(script.string())}),
              0);
}

// No store reachable: the save says so, and the password lands in no file.
TEST(GuiConfigSuite, storeUnreachable_clearMessageAndNoPasswordInAnyFile) {
    if (!childCase().empty())
        GTEST_SKIP();
    QTemporaryDir home;
    ASSERT_TRUE(home.isValid());
    QProcessEnvironment env = QProcessEnvironment::systemEnvironment();
    env.insert("WENDLEMOOR_GUI_CONFIG_CASE", "nobus");
    env.insert("WENDLEMOOR_GUI_CONFIG_DIR", home.path() + "/config-folder");
    env.insert("DBUS_SESSION_BUS_ADDRESS", "unix:path=" + home.path() + "/no-such-bus");
    env.insert("HOME", home.path());
    env.insert("XDG_CONFIG_HOME", home.path() + "/config");
    env.insert("XDG_DATA_HOME", home.path() + "/data");
    env.remove("WENDLEMOOR_TEST_KEYRING");
    env.remove("DISPLAY");
    QDir().mkpath(home.path() + "/config-folder");
    EXPECT_EQ(testsupport::RunThisTestAgain("GuiConfigChild.*", env), 0);

    int files = 0;
    for (QDirIterator it(home.path(), QDir::Files | QDir::Hidden, QDirIterator::Subdirectories);
         it.hasNext();) {
        const QString file = it.next();
        ++files;
        EXPECT_EQ(ReadFile(file.toStdString()).find("typed-secret"), std::string::npos)
            << file.toStdString();
    }
    EXPECT_GE(files, 1) << "the configuration file at least";
}

TEST(GuiConfigChild, noBus_saveWritesOtherKeysAndSaysPasswordNotSaved) {
    if (childCase() != "nobus")
        GTEST_SKIP() << "run by storeUnreachable_clearMessageAndNoPasswordInAnyFile";
    const std::string path =
        std::string(std::getenv("WENDLEMOOR_GUI_CONFIG_DIR")) + "/wendlemoor.ini";
    WriteFile(path, "[Site]\nHostname=h\nPassword=old-in-clear\n");
    std::vector<QString> errors;
    Unit1::TForm1Options o;
    o.ConfigPath = path;
    o.SecretWait = 20s;
    o.ErrorBox = [&](const QString& m) { errors.push_back(m); };
    Unit1::TForm1 form(std::move(o));
    auto pane1 = [&] { return PaneText(form); };
    // Loading falls back to the file's key and says why.
    EXPECT_EQ(form.findChild<QLineEdit*>("Edit3")->text(), "old-in-clear");
    ASSERT_TRUE(guitest::WaitUntil([&] { return !form.PasswordPending(); }));
    EXPECT_TRUE(pane1().contains("unreachable")) << pane1().toStdString();
    EXPECT_EQ(form.findChild<QLineEdit*>("Edit3")->text(), "old-in-clear");

    // Saving a configuration without a key in the file: the password is
    // written nowhere, the rest is saved, and the user is told.
    form.findChild<QComboBox*>("ComboBoxCfg")->setEditText("Fresh");
    form.findChild<QLineEdit*>("Edit1")->setText("fresh.example");
    form.findChild<QLineEdit*>("Edit3")->setText("typed-secret");
    form.findChild<QPushButton*>("ButtonSave")->click();
    ASSERT_TRUE(guitest::WaitUntil([&] { return !errors.empty(); }));
    ASSERT_EQ(errors.size(), 1u);
    EXPECT_TRUE(errors[0].contains("password of Fresh was not saved")) << errors[0].toStdString();
    EXPECT_TRUE(errors[0].contains("unreachable")) << errors[0].toStdString();
    EXPECT_FALSE(errors[0].contains("in clear")) << errors[0].toStdString();
    EXPECT_TRUE(pane1().contains("password of Fresh was not saved"));
    const platform::TIniFile ini(path);
    EXPECT_EQ(ini.ReadString("Fresh", "Hostname", ""), "fresh.example");
    EXPECT_FALSE(ini.ValueExists("Fresh", "Password"));
    // The older key was not moved anywhere, so it stays for the next load.
    EXPECT_EQ(ini.ReadString("Site", "Password", ""), "old-in-clear");

    // Saving Site itself: the store cannot take it, so the clear key stays,
    // and the message says so.
    form.findChild<QComboBox*>("ComboBoxCfg")->setEditText("Site");
    form.findChild<QLineEdit*>("Edit3")->setText("typed-secret");
    form.findChild<QPushButton*>("ButtonSave")->click();
    ASSERT_TRUE(guitest::WaitUntil([&] { return errors.size() == 2; }));
    EXPECT_TRUE(errors[1].contains(QString::fromStdString(path) +
                                   " still holds an earlier password of Site in clear"))
        << errors[1].toStdString();
    EXPECT_EQ(ini.ReadString("Site", "Password", ""), "old-in-clear");
}

} // namespace

namespace {

int runAgainstFakeStore(const char* mode, const char* childCaseName, const QString& filter) {
    QProcessEnvironment env = QProcessEnvironment::systemEnvironment();
    env.insert("WENDLEMOOR_GUI_CONFIG_CASE", childCaseName);
    env.remove("WENDLEMOOR_TEST_KEYRING");
    return testsupport::RunAgainstFakeSecretStore(mode, env, filter);
}

} // namespace

TEST(GuiConfigSuite, storeThatNeverAnswers_windowStaysResponsiveAndCloses) {
    if (!childCase().empty())
        GTEST_SKIP();
    EXPECT_EQ(runAgainstFakeStore("silent", "silent", "GuiConfigChild.silent*"), 0);
}

TEST(GuiConfigChild, silent_windowAtOnce_timerNeverLate_passWaitsForTheBound_closeWorks) {
    if (childCase() != "silent")
        GTEST_SKIP() << "run by storeThatNeverAnswers_windowStaysResponsiveAndCloses";
    QTemporaryDir dir;
    testsupport::TempDir local{"wendlemoor-site"};
    const std::string path = dir.filePath("wendlemoor.ini").toStdString();
    WriteFile(path, "[Site]\nHostname=127.0.0.1:1\nLocaldir=" + local.path() + "\n");

    // The store's bound: what a call that waited for the store would take.
    // What does not wait is told by order (nothing has been answered yet),
    // and a stall by a bound far below it, never by how fast a step is.
    const auto wait = 3000ms;
    const qint64 farBelow = wait.count() / 10;
    std::vector<QString> errors, closingErrors;
    auto options = [&](std::vector<std::string> args, std::vector<QString>& box) {
        Unit1::TForm1Options o;
        o.ConfigPath = path;
        o.Arguments = std::move(args);
        o.SecretWait = wait;
        o.ErrorBox = [&box](const QString& m) { box.push_back(m); };
        return o;
    };
    QElapsedTimer sinceCreated;
    sinceCreated.start();
    Unit1::TForm1 form(options({"startstop"}, errors));
    Unit1::TForm1 closing(options({}, closingErrors));
    form.show();
    closing.show();
    // Both windows are there while the store still holds their reads.
    EXPECT_TRUE(form.PasswordPending());
    EXPECT_TRUE(closing.PasswordPending());
    EXPECT_TRUE(form.Running());
    EXPECT_FALSE(form.PassActive()) << "the pass waits for the password";

    // Save returns, and the window closes, before the store has answered.
    closing.findChild<QPushButton*>("ButtonSave")->click();
    EXPECT_TRUE(closingErrors.empty()) << "Save waited for the store";
    EXPECT_TRUE(closing.close());
    EXPECT_FALSE(closing.isVisible());
    EXPECT_TRUE(closingErrors.empty());

    // From here only the store's jobs are under way: a UI-thread timer of
    // 10 ms, and how late its ticks come, tell whether anything stalls.
    QElapsedTimer sinceTick;
    qint64 worstLateMs = 0;
    QTimer tick;
    tick.setTimerType(Qt::PreciseTimer);
    tick.setInterval(10);
    QObject::connect(&tick, &QTimer::timeout,
                     [&] { worstLateMs = std::max(worstLateMs, sinceTick.restart() - 10); });
    sinceTick.start();
    tick.start();

    // The held pass starts at the bound, without the password.
    const QString first = "First search, searching all modified files today";
    ASSERT_TRUE(testsupport::PumpUntil([&] { return PaneText(form).contains(first); }));
    EXPECT_GE(sinceCreated.elapsed(), wait.count() * 9 / 10);
    EXPECT_TRUE(PaneText(form).contains("did not answer within 3 s"))
        << PaneText(form).toStdString();
    ASSERT_TRUE(testsupport::PumpUntil([&] { return !closingErrors.empty(); }));
    EXPECT_TRUE(closingErrors[0].contains("password of Site was not saved"))
        << closingErrors[0].toStdString();
    tick.stop();
    std::cout << "worst lateness " << worstLateMs << " ms\n";
    EXPECT_LT(worstLateMs, farBelow) << "the event loop stalled while the store held its jobs";

    testsupport::ReleaseFakeSecretStore();
    EXPECT_TRUE(testsupport::PumpUntil([] { return SecretStore::PendingJobs() == 0; }));
}

TEST(GuiConfigSuite, dismissedPrompt_saysCancelled_rawTextInPane2) {
    if (!childCase().empty())
        GTEST_SKIP();
    EXPECT_EQ(runAgainstFakeStore("dismiss", "dismiss", "GuiConfigChild.dismiss*"), 0);
}

TEST(GuiConfigChild, dismiss_saveSaysCancelledInPane1_noMessageBox) {
    if (childCase() != "dismiss")
        GTEST_SKIP() << "run by dismissedPrompt_saysCancelled_rawTextInPane2";
    QTemporaryDir dir;
    const std::string path = dir.filePath("wendlemoor.ini").toStdString();
    WriteFile(path, "[Site]\nHostname=h\n");
    std::vector<QString> errors;
    Unit1::TForm1Options o;
    o.ConfigPath = path;
    o.SecretWait = 20s;
    o.ErrorBox = [&](const QString& m) { errors.push_back(m); };
    Unit1::TForm1 form(std::move(o));
    ASSERT_TRUE(testsupport::PumpUntil([&] { return !form.PasswordPending(); }));
    const QString memo2 = "Memo2";
    auto pane2 = [&] { return form.findChild<QPlainTextEdit*>(memo2)->toPlainText(); };
    const auto pane2Before = pane2().size();

    form.findChild<QComboBox*>("ComboBoxCfg")->setEditText("Site");
    form.findChild<QLineEdit*>("Edit3")->setText("pw");
    form.findChild<QPushButton*>("ButtonSave")->click();
    ASSERT_TRUE(testsupport::PumpUntil([&] { return PaneText(form).contains("was not saved"); }));
    const QString pane1 = PaneText(form);
    EXPECT_TRUE(pane1.contains("The password of Site was not saved: the request was cancelled"))
        << pane1.toStdString();
    EXPECT_TRUE(errors.empty()) << errors.front().toStdString();
    // The store's own words are for pane 2 only.
    EXPECT_GT(pane2().size(), pane2Before);
    EXPECT_FALSE(pane1.contains(pane2().mid(pane2Before).trimmed()));
}
