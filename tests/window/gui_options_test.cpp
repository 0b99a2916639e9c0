// The options dialog, driven offscreen through the window's seam: what it
// shows of the loaded section, what it hands back, Save writing it with the
// fields, and the next pass using it. And the configuration file's lock,
// held by someone else: the window goes on, the write follows (a refused
// write's error box: gui_config_test).
#include "gui_fixture.h"
#include "window/GuiOptionsDialog.h"

#include "platform/FileLock.h"
#include "platform/IniFile.h"
#include "tests/support/FtpServer.h"

#include <QCheckBox>
#include <QComboBox>
#include <QElapsedTimer>
#include <QLabel>
#include <QSpinBox>
#include <QTimer>

#include <condition_variable>
#include <filesystem>
#include <mutex>
#include <thread>

using guitest::Window;
using namespace std::chrono_literals;

namespace {

template <class T> T* control(Gui::TOptionsDialog& d, const char* name) {
    T* w = d.findChild<T*>(QString::fromLatin1(name));
    EXPECT_NE(w, nullptr) << name;
    return w;
}

void choose(QComboBox* box, const QString& textStart) {
    for (int i = 0; i < box->count(); ++i)
        if (box->itemText(i).startsWith(textStart))
            box->setCurrentIndex(i);
}

// Holds the configuration file's write lock on a thread of its own, as
// another copy of the program would, until released or for at most `hold`.
class HeldLock {
public:
    HeldLock(const std::string& ini, std::chrono::milliseconds hold) {
        EXPECT_EQ(lock_.Lock(ini + ".lock", true), platform::TFileLock::EResult::Acquired);
        holder_ = std::thread([this, hold] {
            std::unique_lock lock(mutex_);
            released_.wait_for(lock, hold, [this] { return release_; });
            lock_.Unlock();
        });
    }
    ~HeldLock() { Release(); }
    void Release() {
        {
            std::lock_guard lock(mutex_);
            release_ = true;
        }
        released_.notify_all();
        if (holder_.joinable())
            holder_.join();
    }

private:
    platform::TFileLock lock_; // the holder thread's once it runs
    std::thread holder_;
    std::mutex mutex_;
    std::condition_variable released_;
    bool release_ = false;
};

const char* kSection = "[Default]\nHostname=h\nConnections=2\nVerify=size\n"
                       "TrustedCertificate=AB:CD:EF\nTrustedHostKey=SHA256:hostkey\n";

} // namespace

// The dialog shows the loaded keys; what is accepted counts, a bad pattern
// is said and dropped, a pin is forgotten; Save writes it all with the
// fields, and a window made afterwards loads the same.
TEST(WindowOptions, dialogEditsTheShownSection_saveWritesItWithTheFields) {
    Window w({}, 1.0, kSection);
    int shown = 0;
    w.form->OptionsBox = [&](Gui::TOptionsDialog& d) {
        ++shown;
        EXPECT_EQ(control<QSpinBox>(d, "Connections")->value(), 2);
        EXPECT_TRUE(control<QCheckBox>(d, "Watch")->isChecked());
        EXPECT_FALSE(control<QCheckBox>(d, "ExcludeOn")->isChecked());
        EXPECT_FALSE(control<QLineEdit>(d, "Exclude")->isEnabled());
        EXPECT_EQ(control<QLineEdit>(d, "TrustedCertificate")->text(), "AB:CD:EF");
        EXPECT_EQ(control<QLineEdit>(d, "TrustedHostKey")->text(), "SHA256:hostkey");
        EXPECT_TRUE(control<QLineEdit>(d, "TrustedCertificate")->isReadOnly());

        control<QSpinBox>(d, "Connections")->setValue(4);
        control<QCheckBox>(d, "Watch")->setChecked(false);
        control<QCheckBox>(d, "TempUpload")->setChecked(false);
        choose(control<QComboBox>(d, "Verify"), "its hash");
        control<QCheckBox>(d, "CreateFolders")->setChecked(true);
        control<QCheckBox>(d, "DotFiles")->setChecked(true);
        control<QCheckBox>(d, "ExcludeOn")->setChecked(true);
        control<QLineEdit>(d, "Exclude")->setText("*.tmp;a/../b;cache/");
        EXPECT_TRUE(control<QLabel>(d, "ExcludeNote")->text().contains("a/../b"));
        choose(control<QComboBox>(d, "FirstPass"), "what the server lacks");
        control<QCheckBox>(d, "PreserveTimes")->setChecked(true);
        control<QCheckBox>(d, "FollowLinksOutside")->setChecked(true);
        control<QCheckBox>(d, "DeleteRemote")->setChecked(true);
        control<QCheckBox>(d, "KeepRemoteChanges")->setChecked(true);
        control<QPushButton>(d, "ForgetCertificate")->click();
        EXPECT_TRUE(control<QLineEdit>(d, "TrustedCertificate")->text().isEmpty());
        EXPECT_FALSE(control<QPushButton>(d, "ForgetCertificate")->isEnabled());
        return int(QDialog::Accepted);
    };
    w.button("ButtonOptions")->click();
    ASSERT_EQ(shown, 1);
    ASSERT_TRUE(w.errors.empty());
    const auto& o = w.form->SectionOptions;
    EXPECT_EQ(o.Connections, 4);
    EXPECT_FALSE(o.Watch);
    EXPECT_FALSE(o.TempUpload);
    EXPECT_EQ(o.Verify, SyncEngine::TVerify::vfHash);
    EXPECT_TRUE(o.CreateFolders && o.DotFiles && o.PreserveTimes && o.FollowLinksOutside);
    EXPECT_TRUE(o.DeleteRemote && o.KeepRemoteChanges);
    EXPECT_EQ(o.Exclude, std::optional<std::string>("*.tmp;cache/"));
    EXPECT_EQ(o.FirstPass, SyncEngine::TFirstPass::fpCompare);
    EXPECT_EQ(o.TrustedCertificate, "");
    EXPECT_EQ(o.TrustedHostKey, "SHA256:hostkey");
    EXPECT_EQ(w.pane(1).filter("Exclude pattern a/../b").size(), 1);
    // Nothing is written before Save.
    const platform::TIniFile ini(w.form->ConfigPath);
    EXPECT_EQ(ini.ReadString("Default", "Connections", ""), "2");

    w.edit("Edit2")->setText("alice");
    w.button("ButtonSave")->click();
    ASSERT_TRUE(guitest::WaitUntil([&] { return w.form->IniWritesPending() == 0; }));
    const std::pair<const char*, const char*> written[] = {
        {"Hostname", "h"},           {"Username", "alice"},
        {"Connections", "4"},        {"Watch", "0"},
        {"TempUpload", "0"},         {"Verify", "hash"},
        {"CreateFolders", "1"},      {"DotFiles", "1"},
        {"Exclude", "*.tmp;cache/"}, {"FirstPass", "compare"},
        {"PreserveTimes", "1"},      {"FollowLinksOutside", "1"},
        {"DeleteRemote", "1"},       {"KeepRemoteChanges", "1"},
        {"TrustedCertificate", ""},  {"TrustedHostKey", "SHA256:hostkey"}};
    for (const auto& [key, value] : written)
        EXPECT_EQ(ini.ReadString("Default", key, "<none>"), value) << key;
    EXPECT_TRUE(ini.ValueExists("Default", "TrustedCertificate"));

    // Cancel hands nothing back.
    w.form->OptionsBox = [](Gui::TOptionsDialog& d) {
        control<QSpinBox>(d, "Connections")->setValue(7);
        control<QCheckBox>(d, "ExcludeOn")->setChecked(false);
        return int(QDialog::Rejected);
    };
    w.button("ButtonOptions")->click();
    EXPECT_EQ(w.form->SectionOptions.Connections, 4);
    EXPECT_TRUE(w.form->SectionOptions.Exclude.has_value());

    // The file says what the window showed.
    Window again({}, 1.0, guitest::ReadFile(w.form->ConfigPath));
    std::vector<std::string> ignored;
    again.form->OptionsBox = [&](Gui::TOptionsDialog& d) {
        EXPECT_EQ(control<QSpinBox>(d, "Connections")->value(), 4);
        EXPECT_TRUE(control<QCheckBox>(d, "ExcludeOn")->isChecked());
        EXPECT_EQ(control<QLineEdit>(d, "Exclude")->text(), "*.tmp;cache/");
        EXPECT_EQ(SyncEngine::SectionOptionValues(d.Options(ignored)),
                  SyncEngine::SectionOptionValues(w.form->SectionOptions));
        return int(QDialog::Rejected);
    };
    again.button("ButtonOptions")->click();
    EXPECT_TRUE(ignored.empty());
}

// "Exclude=" with nothing after it is a key of its own (with dot files it
// lets .git/ go); the dialog keeps it apart from no key at all.
TEST(WindowOptions, emptyExcludeKeyAndNoKeyStayApart) {
    for (const std::optional<std::string>& exclude :
         {std::optional<std::string>(), std::optional<std::string>("")}) {
        SyncEngine::TSectionOptions o;
        o.DotFiles = true;
        o.Exclude = exclude;
        Gui::TOptionsDialog d(o);
        std::vector<std::string> warnings;
        EXPECT_EQ(d.Options(warnings).Exclude, exclude);
        EXPECT_EQ(control<QCheckBox>(d, "ExcludeOn")->isChecked(), exclude.has_value());
        EXPECT_TRUE(warnings.empty());
    }
}

// What the dialog accepted counts from the next pass: dot files go, the
// patterns stay home.
TEST(WindowOptions, acceptedOptionsCountFromTheNextPass) {
    testsupport::FtpServer server;
    testsupport::TempDir local{"wendlemoor-site"};
    for (const char* f : {".htaccess", "index.html", "draft.tmp"})
        local.write(f, f);
    Window w({}, 0.01);
    w.fill(server.hostPort(), server.user(), server.password(), local.path(), "/");
    w.form->OptionsBox = [](Gui::TOptionsDialog& d) {
        control<QCheckBox>(d, "DotFiles")->setChecked(true);
        control<QCheckBox>(d, "ExcludeOn")->setChecked(true);
        control<QLineEdit>(d, "Exclude")->setText("*.tmp");
        return int(QDialog::Accepted);
    };
    w.button("ButtonOptions")->click();
    w.button("Button3")->click();
    ASSERT_TRUE(guitest::WaitUntil([&] { return !w.form->Running(); }));
    ASSERT_TRUE(w.waitIdle());
    EXPECT_EQ(guitest::ReadFile(server.path(".htaccess")), ".htaccess");
    EXPECT_EQ(guitest::ReadFile(server.path("index.html")), "index.html");
    EXPECT_FALSE(std::filesystem::exists(server.path("draft.tmp")));
}

// Another process holds the file's lock far longer than the bounds here: Save
// returns, the window keeps running its events and its dialogs; once the lock
// goes, every write lands, in the order of the clicks.
TEST(WindowOptions, heldWriteLock_windowNeverWaits_writesFollowWhenItGoes) {
    Window w({}, 1.0, kSection);
    const std::string ini = w.form->ConfigPath;
    const std::string before = guitest::ReadFile(ini);
    HeldLock held(ini, 60s);

    QElapsedTimer clock;
    clock.start();
    w.edit("Edit1")->setText("saved-while-locked");
    w.button("ButtonSave")->click();
    w.form->OptionsBox = [](Gui::TOptionsDialog& d) {
        control<QSpinBox>(d, "Connections")->setValue(3);
        return int(QDialog::Accepted);
    };
    w.button("ButtonOptions")->click();
    w.button("ButtonSave")->click();
    EXPECT_LT(clock.elapsed(), 5000) << "a click waited for the lock";

    // The event loop runs meanwhile: a timer of the UI thread keeps firing.
    int ticks = 0;
    QTimer tick;
    QObject::connect(&tick, &QTimer::timeout, [&] { ++ticks; });
    tick.start(10);
    EXPECT_TRUE(guitest::WaitUntil([&] { return ticks >= 5; }, 5s));
    EXPECT_EQ(w.form->IniWritesPending(), 2u);
    EXPECT_EQ(guitest::ReadFile(ini), before);
    EXPECT_TRUE(w.errors.empty());

    held.Release();
    ASSERT_TRUE(guitest::WaitUntil([&] { return w.form->IniWritesPending() == 0; }));
    const platform::TIniFile file(ini);
    EXPECT_EQ(file.ReadString("Default", "Hostname", ""), "saved-while-locked");
    EXPECT_EQ(file.ReadString("Default", "Connections", ""), "3") << "the later save last";
    EXPECT_TRUE(w.errors.empty());
}
