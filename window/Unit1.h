#pragma once
// TForm1: the main window. It owns the timer, the message queues and the pass
// engine, whose front end it is: its handlers forward to the engine, and the
// engine's lines and results come back to it.

#include "engine/SyncEngine.h"
#include "engine/SyncEngineConfig.h"
#include "frontend/FrontEndCore.h"
#include "platform/IniFile.h"
#include "window/GuiIniWriter.h"
#include "window/GuiOptionsDialog.h"
#include "window/GuiTray.h"
#include "window/GuiTrustDialog.h"

#include <QHash>
#include <QRect>
#include <QString>
#include <QTimer>
#include <QWidget>

#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

class QCloseEvent;
class QDialog;
class QPlainTextEdit;

namespace Ui {
class TForm1;
}

namespace Unit1 {

// ~/.netrc, as wendlemoor-sync reads it.
std::string DefaultNetrcPath();

// What the window is created with. Tests shorten the waits and script the
// dialogs; the program uses the defaults.
struct TForm1Options {
    // "" means DefaultConfigPath().
    std::string ConfigPath;
    // The command line after the program name, with Qt's own arguments removed.
    std::vector<std::string> Arguments;
    // Bound on each secret-store job (time to answer an unlock prompt).
    std::chrono::milliseconds SecretWait = std::chrono::minutes(2);
    // The secret store's service; tests keep theirs apart.
    std::string SecretService = "wendlemoor";
    // Logins for a configuration without a password; "" reads none.
    std::string NetrcPath = DefaultNetrcPath();
    // Shows an error that reached a window event; default QMessageBox::critical.
    std::function<void(const QString& message)> ErrorBox;
    // The folder browser, opened at start (the field's folder): returns the
    // chosen folder, or "" when cancelled. Default
    // QFileDialog::getExistingDirectory, folders only.
    std::function<QString(QWidget* parent, const QString& title, const QString& start)>
        BrowseFolder;
    // Multiplies the pause before the next pass (tests use a small factor).
    double PauseScale = 1.0;
    // Where the state of each target is kept; "" is $XDG_STATE_HOME/wendlemoor.
    std::string StateFolder;
    // Asks whether to trust a refused certificate or host key; default Gui::AskTrust.
    Gui::TTrustAsk TrustBox;
    // Runs the options dialog; default its exec(). Tests set its controls and
    // return QDialog::Accepted or Rejected.
    Gui::TOptionsAsk OptionsBox;
    // Desktop notifications of what needs the user (tests off the private bus: none).
    bool Notifications = true;
};

// Lines each pane keeps; older ones go, so a window left on for weeks stays small.
inline constexpr int kPaneLines = int(FrontEnd::kPaneLines);

// The configuration file: beside the executable when that folder is writable
// or already holds one, else $XDG_CONFIG_HOME/wendlemoor/wendlemoor.ini.
std::string DefaultConfigPath();

// "\" becomes "/", and a "/" is appended unless the text ends with one.
QString NormalizeRemoteFolder(const QString& text);

class TForm1 : public QWidget, private FrontEnd::TFrontEndCore {
    Q_OBJECT

public:
    explicit TForm1(TForm1Options options = {}, QWidget* parent = nullptr);
    ~TForm1() override; // FormDestroy: stops and waits for a running pass

    Ui::TForm1* ui() const { return ui_.get(); }

    QTimer Timer1;

    // Named configurations (see Unit1Config.cpp).
    const std::string ConfigPath;
    int ComboBoxCfgTag = 0; // 1: the list has just been dropped down
    // Keys of the loaded configuration that have no field (Watch, Connections).
    SyncEngine::TSectionOptions SectionOptions;
    std::string LoadedConfig; // the section the fields were last loaded from

    // Seams, from the options; tests may replace them after creation too.
    std::function<void(const QString& message)> ErrorBox;
    std::function<QString(QWidget* parent, const QString& title, const QString& start)>
        BrowseFolder;
    Gui::TTrustAsk TrustBox;
    Gui::TOptionsAsk OptionsBox;

    // The pass engine; its state between passes through Pass().
    SyncEngine::TSyncEngine& Engine() { return *engine_; }
    // UI thread, between passes: the pass state (throws while a pass holds it).
    SyncPass::TSyncPass& Pass();
    bool Running() const { return engine_->Running(); }

    // Thread-safe and never waits: queues text as one line for pane 1 or 2;
    // the window shows queued lines soon after, in batches (Memo1, Memo2).
    // Its own lines show at once.
    using TFrontEndCore::AddMessage;
    // Thread-safe. Lines queued and not yet shown.
    using TFrontEndCore::QueuedLines;
    // UI thread. Shows every queued line.
    using TFrontEndCore::FlushMessages;

    // UI thread.
    void ToggleRun();
    void StartPass();
    // True while a pass thread has been started and its end not yet handled.
    bool PassActive() const { return engine_->PassActive(); }
    // True until the secret store has answered for the configuration loaded
    // last (or the wait for it ended); a pass started meanwhile waits.
    bool PasswordPending() const { return passwordPending_; }

    // Handlers (UI thread).
    void FormCreate();
    void FormDestroy();
    void Button1Click();
    void Button2Click();
    void Button3Click();
    void Edit5Change();
    void Timer1Timer();
    void SearchThreadDone();

    // Named configurations (UI thread).
    void ListConfigs();
    void LoadConfig(const std::string& name);
    void SaveConfig(const std::string& name);
    void ComboBoxCfgDropDown();
    void ComboBoxCfgChange();
    void ButtonSaveClick();
    // The keys of the shown configuration that have no field, in a dialog;
    // they count from the next pass, and Save stores them with the fields.
    void ButtonOptionsClick();
    // Writes to the configuration file queued or under way (they never hold
    // the window up: another process may hold the file's lock).
    std::size_t IniWritesPending() const { return iniWriter_->Pending(); }
    // FormCreate step 2: fills the list and loads the first configuration.
    void LoadStartupConfig();
    // Makes the next pass a first pass from today 00:00. While a pass runs
    // it waits for that pass to end, which would otherwise undo it.
    void RestartChangeDetection();

    // The history of the target (button "History", the tray's menu): a
    // window of its own, not modal. UI thread.
    void ShowHistory();
    QDialog* HistoryWindow() const { return history_; }
    // What the tray shows, and the tray itself (null without a tray).
    Gui::TTrayState TrayState() const;
    Gui::TTray* Tray() const { return tray_.get(); }
    // Closing hides the window into the tray (MinimizeToTray=1 in the
    // loaded section, and a tray there); Quit in the tray's menu ends it.
    bool MinimizeToTray = false;
    // The tray's Quit: closes for good, whatever MinimizeToTray says.
    void Quit();

    // Runs a window event, showing an exception that reaches its edge in the
    // error box instead of letting it unwind through Qt. UI thread.
    void Guarded(const std::function<void()>& event);

protected:
    void closeEvent(QCloseEvent* event) override;
    // A new font or style: the captions are fitted and the controls placed again.
    void changeEvent(QEvent* event) override;
    bool eventFilter(QObject* watched, QEvent* event) override;

private:
    void ShowLines(const FrontEnd::TLineBatch& batch) override;
    bool ShowsOwnLinesAtOnce() const override { return true; }
    // The engine's front end (UI thread unless AddMessage).
    SyncEngine::TPassSettings ReadSettings() override;
    void RunningChanged(bool running) override;
    void SearchDone(std::int32_t fileCount) override;
    void PassThreadEnded(bool anotherPassFollows) override;
    void ArmTimer(int ms) override;
    void StopTimer() override;
    void ShowError(const std::string& message) override;
    void PassOver(const SyncEngine::TPassReport& report) override;
    bool OnePass() const override { return engine_->StopAfterPass; }
    void AttentionChanged() override { UpdateTray(); }
    void UploadStarting() override;
    void UpdateTray();
    // A pane follows its new lines unless the user has scrolled up.
    void FollowNewLines(QPlainTextEdit* memo);
    // Asks about a refused peer, outside the engine's call; "always" goes
    // into the configuration section.
    // refusal: the engine's words for it, said unless the user trusts it.
    // onePass: the pass was Start & Stop's, which switched off meanwhile.
    void AskTrust(const ftp::TPeerTrust& trust, const std::string& refusal, bool onePass);
    // The question is answered: a pass held for it starts, or Start & Stop's
    // one pass runs again when the peer is trusted now.
    void TrustSettled(bool trusted = false);
    // Writes one key into the loaded section, off the UI thread; stored is
    // told whether it was written.
    void StoreSetting(const std::string& key, const std::string& value,
                      std::function<void(bool written)> stored = {});
    void Progress(const SyncEngine::TProgress& progress) override;
    bool SettingsReady() override;

    // The secret store's answers (UI thread, from its event loop).
    void PasswordRead(int read, const QString& shown, const TStoreAnswer& answer);
    void PasswordSaved(const std::string& key, const std::string& password,
                       const platform::SecretResult& result);
    // The password of the loaded configuration is known (or given up on): a
    // pass held for it starts.
    void PasswordSettled();
    void PasswordWaitEnded();

    void listConfigs(const platform::TIniSnapshot& ini);
    void loadConfig(const std::string& name, const platform::TIniSnapshot& ini);
    // The layout (see Unit1Layout.cpp): the form's places at the form's
    // width; the fields share what the window has beyond it.
    void SetUpLayout();
    void PlaceControls();
    void FitCaptions();
    void SetLabel6(const QString& text);
    void SetRunCaption(const QString& text);

    std::unique_ptr<Ui::TForm1> ui_;
    std::unique_ptr<Gui::TIniWriter> iniWriter_;
    std::unique_ptr<SyncEngine::TSyncEngine> engine_;
    std::vector<std::string> arguments_;
    std::string netrcSaid_; // a refused ~/.netrc, said once
    bool askingTrust_ = false;
    bool trustHeld_ = false;    // a pass waits for the answer
    bool onePassAsked_ = false; // the question came from Start & Stop's pass
    // The peer the user declined (Cancel): passes that ended meanwhile do not
    // ask again; switching on again does.
    std::string declinedTrust_;
    // The peer trusted in this run: a pass that began before the answer and
    // ends after it does not ask again.
    std::string trustedTrust_;
    QString title_;                // the caption without progress
    int passwordRead_ = 0;         // the latest load's read; earlier answers are ignored
    bool passwordPending_ = false; // that read has not answered
    bool passHeld_ = false;        // a pass waits for it
    QTimer passwordWait_;          // bounds that wait
    bool destroying_ = false;
    bool sending_ = false; // an upload is under way (the tray's "sending")
    bool quitting_ = false;
    QDialog* history_ = nullptr; // owned by the window
    std::unique_ptr<Gui::TTray> tray_;
    QHash<QWidget*, QRect> formPlaces_; // Panel1's controls as the form places them
};

} // namespace Unit1
