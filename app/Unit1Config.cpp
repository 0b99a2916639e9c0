// Named configurations of the main window: the profile file and the secret store.
#include "app/Unit1.h"

#include "app/GuiText.h"
#include "app/SyncEngineConfig.h"

#include "platform/IniFile.h"
#include "ui_Unit1.h"

#include <QDir>

#include <stdexcept>

namespace Unit1 {

using Gui::FromQ;
using Gui::ToQ;

namespace {

// An empty name means "Default". Blanks around a name cannot survive the
// file's "[name]" line, so they are not part of the name.
std::string ConfigName(const std::string& name) {
    const QString trimmed = ToQ(name).trimmed();
    return trimmed.isEmpty() ? std::string("Default") : FromQ(trimmed);
}

// Names the file cannot hold as a section line; refused before the name
// reaches the list.
void CheckConfigName(const std::string& name) {
    if (name.find_first_of(std::string("]\r\n\0", 4)) != std::string::npos)
        throw std::invalid_argument("A configuration name cannot hold \"]\" or a line break: " +
                                    name);
}

} // namespace

void TForm1::ListConfigs() {
    Gui::TComboBox* combo = ui()->ComboBoxCfg;
    // Only saving adds a name: Enter in the box must not, and inline
    // completion would turn a half-typed new name into an existing one.
    combo->setInsertPolicy(QComboBox::NoInsert);
    combo->setCompleter(nullptr);

    QStringList names;
    for (const std::string& section : platform::TIniFile(ConfigPath).ReadSections())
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
    const std::string name = ConfigName(requested);
    const platform::TIniFile ini(ConfigPath);
    // The store's entry goes by the name as the file spells it, so that
    // "default" finds what was stored for "Default".
    const std::string key = ini.SectionSpelling(name);
    LoadedConfig = key;

    // The store is asked first: its wait runs an event loop, and a pass the
    // timer starts meanwhile must not see half of one configuration and half
    // of the other (new host, old folders).
    const platform::SecretResult secret = Secrets.Read(key);
    std::string password;
    if (secret.status == platform::SecretResult::Ok) {
        password = secret.secret;
    } else {
        // Written by earlier versions; moved into the store at the next save.
        password = ini.ReadString(name, "Password", "");
        if (secret.status == platform::SecretResult::Unreachable)
            AddMessage("Password of " + key +
                           " not read, the secret store is unreachable: " + secret.reason,
                       1);
    }

    ui()->Edit1->setText(ToQ(ini.ReadString(name, "Hostname", "")));
    ui()->Edit2->setText(ToQ(ini.ReadString(name, "Username", "")));
    ui()->Edit3->setText(ToQ(password));
    // "c:\" names nothing here: the home folder is the natural start.
    ui()->Edit4->setText(ToQ(ini.ReadString(name, "Localdir", FromQ(QDir::homePath()))));
    ui()->Edit5->setText(ToQ(ini.ReadString(name, "Hostdir", "\\"))); // normalised on change
    ui()->Edit6->setText(ToQ(ini.ReadString(name, "Filename", "*.*")));
    std::vector<std::string> warnings;
    SectionOptions = SyncEngine::ReadSectionOptions(
        [&](const std::string& key, const std::string& def) {
            return ini.ReadString(name, key, def);
        },
        warnings);
    for (const auto& w : warnings)
        AddMessage(w, 1);
}

void TForm1::SaveConfig(const std::string& requested) {
    const std::string name = ConfigName(requested);
    CheckConfigName(name);
    platform::TIniFile ini(ConfigPath);
    const std::string key = ini.SectionSpelling(name);

    // One replace of the file: a refused write leaves none of the keys
    // written, and the password is not stored either.
    ini.WriteStrings(key, {{"Hostname", FromQ(ui()->Edit1->text())},
                           {"Username", FromQ(ui()->Edit2->text())},
                           {"Localdir", FromQ(ui()->Edit4->text())},
                           {"Hostdir", FromQ(ui()->Edit5->text())},
                           {"Filename", FromQ(ui()->Edit6->text())}});

    const platform::SecretResult stored = Secrets.Write(key, FromQ(ui()->Edit3->text()));
    if (stored.status == platform::SecretResult::Ok) {
        // The store holds it now: no copy stays in clear.
        ini.DeleteKey(key, "Password");
        return;
    }
    const std::string message = "The password of " + key +
                                " was not saved: the secret store is unreachable (" +
                                stored.reason + "). The other settings were saved.";
    AddMessage(message, 1);
    ErrorBox(ToQ(message));
}

void TForm1::StoreSetting(const std::string& key, const std::string& value) {
    // The section the fields came from, whatever the box shows now.
    const std::string name = LoadedConfig.empty() ? std::string("Default") : LoadedConfig;
    CheckConfigName(name);
    platform::TIniFile ini(ConfigPath);
    ini.WriteString(ini.SectionSpelling(name), key, value);
    if (key == "TrustedCertificate")
        SectionOptions.TrustedCertificate = value;
    else if (key == "TrustedHostKey")
        SectionOptions.TrustedHostKey = value;
    AddMessage(key + " stored in the configuration " + name, 1);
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
    const std::string name = ConfigName(FromQ(combo->currentText()));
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
    ListConfigs();
    Gui::TComboBox* combo = ui()->ComboBoxCfg;
    LoadConfig(combo->count() > 0 ? FromQ(combo->itemText(0)) : std::string("Default"));
}

} // namespace Unit1
