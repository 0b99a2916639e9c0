#pragma once
// TForm1: the main window. It owns the FTP client, the file search component,
// the timer and the message queues; the pass state and decisions come from
// SyncPass::TSyncPass, so the fields are the window's own by their names.

#include "app/SyncPass.h"
#include "ftp/FtpClient.h"
#include "platform/SecretStore.h"
#include "platform/Thread.h"
#include "search/FindFile.h"

#include <QString>
#include <QTimer>
#include <QWidget>

#include <chrono>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

class QCloseEvent;

namespace Ui {
class TForm1;
}

namespace Unit1 {

class TForm1;

// The pass thread: its body is one unthreaded search, whose events decide and
// upload on this thread.
class TSearchThread : public platform::TThread {
public:
    explicit TSearchThread(TForm1& form); // created suspended

protected:
    void Execute() override;

private:
    TForm1& form_;
};

// What the window is created with. Tests shorten the waits and script the
// dialogs; the program uses the defaults.
struct TForm1Options {
    // "" means wendlemoor.ini in the executable's folder.
    std::string ConfigPath;
    // The command line after the program name, with Qt's own arguments removed.
    std::vector<std::string> Arguments;
    // Bound on each secret-store job (time to answer an unlock prompt).
    std::chrono::milliseconds SecretWait = std::chrono::minutes(2);
    // Shows an error that reached a window event; default QMessageBox::critical.
    std::function<void(const QString& message)> ErrorBox;
    // The folder browser: returns the chosen folder, or "" when cancelled.
    // Default QFileDialog::getExistingDirectory, folders only.
    std::function<QString(QWidget* parent, const QString& title)> BrowseFolder;
    // Multiplies the pause before the next pass (tests use a small factor).
    double PauseScale = 1.0;
};

// The configuration file beside the executable.
std::string DefaultConfigPath();

// "\" becomes "/", and a "/" is appended unless the text ends with one.
QString NormalizeRemoteFolder(const QString& text);

// A PASS command line with its argument replaced by asterisks, and any
// occurrence of password masked too, in case a server echoes it.
std::string MaskPassword(const std::string& line, const std::string& password);

class TForm1 : public QWidget, public SyncPass::TSyncPass {
    Q_OBJECT

public:
    explicit TForm1(TForm1Options options = {}, QWidget* parent = nullptr);
    ~TForm1() override; // FormDestroy, then waits for a running pass

    Ui::TForm1* ui() const { return ui_.get(); }

    // Components, owned for the window's life.
    ftp::TFtpClient FtpClient1;
    FindFile::TFindFile FindFile1;
    QTimer Timer1;

    // Lines waiting to be shown in pane 1 (Memo1) and pane 2 (Memo2).
    std::vector<std::string> MessageQueue1;
    std::vector<std::string> MessageQueue2;
    // Thread of the latest pass; kept until the next pass replaces it.
    std::unique_ptr<TSearchThread> PassThread;

    // Named configurations (see Unit1Config.cpp).
    const std::string ConfigPath;
    platform::SecretStore Secrets;
    int ComboBoxCfgTag = 0; // 1: the list has just been dropped down

    // Seams, from the options; tests may replace them after creation too.
    std::function<void(const QString& message)> ErrorBox;
    std::function<QString(QWidget* parent, const QString& title)> BrowseFolder;
    double PauseScale = 1.0;

    // Thread-safe. Appends text as one line to pane 1 or 2; from a pass thread
    // it waits until the line is shown.
    void AddMessage(const std::string& text, int pane);
    // Thread-safe. Lines queued and not yet shown.
    std::size_t QueuedLines() const;
    // UI thread. Shows every queued line, pane 1 then pane 2.
    void FlushMessages();

    // UI thread.
    void ToggleRun();
    void StartPass();
    // True while a pass thread has been started and its end not yet handled.
    bool PassActive() const { return passActive_; }

    // Handlers (UI thread unless marked).
    void FormCreate();
    void FormDestroy();
    void Button1Click();
    void Button2Click();
    void Button3Click();
    void Edit5Change();
    void Timer1Timer();
    void SearchThreadDone(platform::TThread* Sender);
    // Thread-safe: the client raises it on whichever thread runs the operation.
    void FtpClient1Display(ftp::TFtpClient* Sender, const std::string& Msg);
    // Pass thread.
    void FindFile1Found(FindFile::TFindFile* Sender, const std::string& Folder,
                        platform::TSearchRec& FileInfo);
    void FindFile1Complete(FindFile::TFindFile* Sender);

    // Named configurations (UI thread).
    void ListConfigs();
    void LoadConfig(const std::string& name);
    void SaveConfig(const std::string& name);
    void ComboBoxCfgDropDown();
    void ComboBoxCfgChange();
    void ButtonSaveClick();
    // FormCreate step 2: fills the list and loads the first configuration.
    void LoadStartupConfig();
    // Makes the next pass a first pass from today 00:00. While a pass runs
    // it waits for that pass to end, which would otherwise undo it.
    void RestartChangeDetection();

    // Runs a window event, showing an exception that reaches its edge in the
    // error box instead of letting it unwind through Qt. UI thread.
    void Guarded(const std::function<void()>& event);

protected:
    void closeEvent(QCloseEvent* event) override;

private:
    void FitLabels();
    void SetLabel6(const QString& text);
    void StopPassAndWait();

    std::unique_ptr<TSearchThread> retiredThread_;
    std::unique_ptr<Ui::TForm1> ui_;
    std::vector<std::string> arguments_;
    mutable std::mutex queueMutex_; // one lock over both queues
    bool passActive_ = false;
    bool startWhenPassEnds_ = false;          // switched on while the previous pass still ran
    bool resetFirstPassWhenPassEnds_ = false; // a configuration was loaded during a pass
    bool destroying_ = false;
    std::string maskedPassword_; // the password of the running pass, to hide it in pane 2
    std::shared_ptr<bool> alive_ = std::make_shared<bool>(true);
};

} // namespace Unit1
