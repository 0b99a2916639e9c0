// Named configurations of the main window: the profile file and the secret store.
#include "window/Unit1.h"

#include "engine/SyncConfig.h"
#include "window/GuiOptionsDialog.h"
#include "window/GuiText.h"

#include "platform/IniFile.h"
#include "ui_Unit1.h"

#include <optional>
#include <stdexcept>

namespace Unit1 {

using Gui::FromQ;
using Gui::ToQ;

namespace {

// Names the file cannot hold as a section line; refused before the name
// reaches the list.
void CheckConfigName(const std::string& name) {
    if (name.find_first_of(std::string("]\r\n\0", 4)) != std::string::npos)
        throw std::invalid_argument("A configuration name cannot hold \"]\" or a line break: " +
                                    name);
}

} // namespace

void TForm1::ListConfigs() {
    listConfigs(platform::TIniFile(ConfigPath).Snapshot());
}

void TForm1::listConfigs(const platform::TIniSnapshot& ini) {
    Gui::TComboBox* combo = ui()->ComboBoxCfg;
    // Only saving adds a name: Enter in the box must not, and inline
    // completion would turn a half-typed new name into an existing one.
    combo->setInsertPolicy(QComboBox::NoInsert);
    combo->setCompleter(nullptr);

    QStringList names;
    for (const std::string& section : ini.ReadSections())
        names << ToQ(section);
    // Refilling moves the current item, and with it the text; the text stays.
    const QString text = combo->currentText();
    {
        const QSignalBlocker block(combo);
        combo->clear();
        combo->addItems(names);
        combo->setEditText(text);
    }
}

void TForm1::LoadConfig(const std::string& requested) {
    loadConfig(requested, platform::TIniFile(ConfigPath).Snapshot());
}

void TForm1::loadConfig(const std::string& requested, const platform::TIniSnapshot& ini) {
    if (!ini.Error().empty())
        AddMessage(ini.Error(), 1);
    const std::string name = SyncConfig::ConfigName(requested);
    // The store's entry goes by the name as the file spells it, so that
    // "default" finds what was stored for "Default".
    const std::string key = ini.SectionSpelling(name);
    LoadedConfig = key;
    const SyncEngine::TPassSettings s = SyncConfig::ReadSection(ini, name);

    // Every field at once, so a pass never sees half of one configuration and
    // half of another. The password is the clear key of an earlier version
    // until the store answers; a pass waits for that answer (SettingsReady).
    const QString shown = ToQ(s.Password);
    ui()->Edit1->setText(ToQ(s.Host));
    ui()->Edit2->setText(ToQ(s.User));
    ui()->Edit3->setText(shown);
    ui()->Edit4->setText(ToQ(s.LocalFolder));
    ui()->Edit5->setText(ToQ(s.RemoteFolder));
    ui()->Edit6->setText(ToQ(s.Mask));
    MinimizeToTray = ini.ReadString(name, "MinimizeToTray", "0") == "1";
    std::vector<std::string> warnings;
    SectionOptions = SyncConfig::ReadOptions(ini, name, warnings);
    for (const auto& w : warnings)
        AddMessage(w, 1);

    const int read = ++passwordRead_;
    passwordPending_ = true;
    // Filed under the server and user the section names: never another's.
    ReadPassword(key, s.Host, s.User, [this, read, shown](const TStoreAnswer& answer) {
        Guarded([&] { PasswordRead(read, shown, answer); });
    });
}

void TForm1::PasswordRead(int read, const QString& shown, const TStoreAnswer& answer) {
    if (read != passwordRead_)
        return; // another load or a save came since
    // The store's entry wins over the clear key, but not over what the user
    // typed meanwhile.
    if (answer.Found && ui()->Edit3->text() == shown)
        ui()->Edit3->setText(ToQ(answer.Password));
    PasswordSettled();
}

void TForm1::PasswordSettled() {
    passwordPending_ = false;
    passwordWait_.stop();
    if (!passHeld_)
        return;
    passHeld_ = false;
    Guarded([this] { engine_->StartPass(); });
}

bool TForm1::SettingsReady() {
    // A pass now would meet the same refusal while the user decides about it.
    if (askingTrust_) {
        trustHeld_ = true;
        return false;
    }
    if (!passwordPending_)
        return true;
    if (!passHeld_) {
        passHeld_ = true;
        passwordWait_.start(Secrets.Wait());
    }
    return false;
}

void TForm1::PasswordWaitEnded() {
    AddMessage("The secret store has not answered with the password; the pass goes on without it",
               1);
    PasswordSettled();
}

void TForm1::SaveConfig(const std::string& requested) {
    const std::string name = SyncConfig::ConfigName(requested);
    CheckConfigName(name);
    // The fields and the keys without a field as they are now, in one
    // replace of the file: a refused write leaves none of them written, and
    // the password is not stored either.
    platform::TIniFile::KeyValues values{{"Hostname", FromQ(ui()->Edit1->text())},
                                         {"Username", FromQ(ui()->Edit2->text())},
                                         {"Localdir", FromQ(ui()->Edit4->text())},
                                         {"Hostdir", FromQ(ui()->Edit5->text())},
                                         {"Filename", FromQ(ui()->Edit6->text())}};
    for (auto& kv : SyncEngine::SectionOptionValues(SectionOptions))
        values.push_back(std::move(kv));
    const std::string password = FromQ(ui()->Edit3->text());
    const std::string host = FromQ(ui()->Edit1->text()), user = FromQ(ui()->Edit2->text());
    // The fields are that section's now: what the passes learn (a pin) goes there.
    LoadedConfig = name;

    // What the field shows is what is saved: a read still under way must not
    // replace it afterwards.
    if (passwordPending_) {
        ++passwordRead_;
        PasswordSettled();
    }
    iniWriter_->Write(
        [name, values](platform::TIniFile& ini) {
            const std::string key = ini.SectionSpelling(name);
            ini.WriteStrings(key, values);
            return key;
        },
        [this, name, password, host, user](const Gui::TIniWriteResult& written) {
            Guarded([&] {
                if (!written.Ok)
                    throw std::runtime_error(written.Error);
                const std::string key = written.Value;
                if (LoadedConfig == name)
                    LoadedConfig = key; // as the file spells it
                // Filed under the server and user the fields name, as a pass reads it.
                const std::optional<platform::TSecretKey> storeKey =
                    FrontEnd::PasswordKey(key, host, user);
                if (!storeKey) {
                    AddMessage("The password of " + key +
                                   " was not saved: the host field names no server. The other "
                                   "settings were saved.",
                               1);
                    return;
                }
                Secrets.WriteAsync(*storeKey, password, this,
                                   [this, key, password](const platform::SecretResult& r) {
                                       Guarded([&] { PasswordSaved(key, password, r); });
                                   });
            });
        });
}

void TForm1::PasswordSaved(const std::string& key, const std::string& password,
                           const platform::SecretResult& result) {
    if (result.status == platform::SecretResult::Ok) {
        // The store holds it now: no copy stays in clear, and an earlier
        // version's entry of the name that held the same is taken over.
        RetireEarlierPassword(key, password);
        iniWriter_->Write(
            [key](platform::TIniFile& ini) {
                ini.DeleteKey(key, "Password");
                return std::string();
            },
            [this, key](const Gui::TIniWriteResult& written) {
                Guarded([&] {
                    if (!written.Ok)
                        throw std::runtime_error(written.Error);
                    AddMessage("Password of " + key + " saved in the secret store", 1);
                });
            });
        return;
    }
    if (!result.detail.empty())
        AddMessage(FrontEnd::StoreSaid("saving the password of " + key, result.detail), 2);
    const bool cancelled = result.status == platform::SecretResult::Cancelled;
    std::string message =
        "The password of " + key + " was not saved: " +
        (cancelled ? result.reason : "the secret store is unreachable (" + result.reason + ")") +
        ". The other settings were saved.";
    // Only the store's answer may remove the old clear key. Reading takes no lock.
    if (platform::TIniFile(ConfigPath).ValueExists(key, "Password"))
        message += " " + ConfigPath + " still holds an earlier password of " + key + " in clear.";
    AddMessage(message, 1);
    // The user dismissed the prompt: pane 1 is enough.
    if (!cancelled)
        ErrorBox(ToQ(message));
}

void TForm1::StoreSetting(const std::string& key, const std::string& value,
                          std::function<void(bool written)> stored) {
    // The section the fields were loaded from or last saved to: the one the
    // Config box shows, unless a name was typed and not saved.
    const std::string name = LoadedConfig.empty() ? std::string("Default") : LoadedConfig;
    CheckConfigName(name);
    iniWriter_->Write(
        [name, key, value](platform::TIniFile& ini) {
            ini.WriteString(ini.SectionSpelling(name), key, value);
            return std::string();
        },
        [this, name, key, value, stored](const Gui::TIniWriteResult& written) {
            // Another configuration may have been loaded meanwhile.
            const bool shown =
                (LoadedConfig.empty() ? std::string("Default") : LoadedConfig) == name;
            if (written.Ok && shown) {
                if (key == "TrustedCertificate")
                    SectionOptions.TrustedCertificate = value;
                else if (key == "TrustedHostKey")
                    SectionOptions.TrustedHostKey = value;
            }
            if (written.Ok)
                AddMessage(key + "=" + value + " stored in the configuration " + name, 1);
            if (stored)
                Guarded([&] { stored(written.Ok); });
            if (!written.Ok)
                ErrorBox(ToQ(written.Error));
        });
}

void TForm1::ButtonOptionsClick() {
    Gui::TOptionsDialog dialog(SectionOptions, this);
    if (OptionsBox(dialog) != QDialog::Accepted)
        return;
    std::vector<std::string> warnings;
    SectionOptions = dialog.Options(warnings);
    for (const auto& w : warnings)
        AddMessage(w, 1);
}

void TForm1::ComboBoxCfgDropDown() {
    ComboBoxCfgTag = 1;
}

void TForm1::ComboBoxCfgChange() {
    // The tag is cleared first: a load that fails must not make the next
    // typed character load too.
    const bool dropped = ComboBoxCfgTag == 1;
    ComboBoxCfgTag = 0;
    if (!dropped)
        return;
    LoadConfig(FromQ(ui()->ComboBoxCfg->currentText()));
    RestartChangeDetection(); // PassStart := today 00:00, FirstSearch := true
}

void TForm1::ButtonSaveClick() {
    Gui::TComboBox* combo = ui()->ComboBoxCfg;
    const std::string name = SyncConfig::ConfigName(FromQ(combo->currentText()));
    CheckConfigName(name);
    const QString qname = ToQ(name);
    bool listed = false;
    for (int i = 0; i < combo->count() && !listed; ++i)
        listed = combo->itemText(i).compare(qname, Qt::CaseInsensitive) == 0;
    if (!listed) {
        const QString text = combo->currentText();
        const QSignalBlocker block(combo);
        combo->addItem(qname);
        combo->setEditText(text);
    }
    SaveConfig(name);
}

void TForm1::LoadStartupConfig() {
    // One read of the file serves the list and the first configuration.
    const platform::TIniSnapshot ini = platform::TIniFile(ConfigPath).Snapshot();
    listConfigs(ini);
    Gui::TComboBox* combo = ui()->ComboBoxCfg;
    loadConfig(combo->count() > 0 ? FromQ(combo->itemText(0)) : std::string("Default"), ini);
    // The box names the section the fields came from, so Save writes there.
    const QSignalBlocker block(combo);
    combo->setEditText(ToQ(LoadedConfig));
}

} // namespace Unit1
