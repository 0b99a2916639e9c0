#include "app/Unit1.h"

#include "app/GuiText.h"

#include "platform/DateTime.h"
#include "platform/UiThread.h"
#include "ui_Unit1.h"

#include <QCloseEvent>
#include <QCoreApplication>
#include <QFileDialog>
#include <QFont>
#include <QMessageBox>

#include <algorithm>
#include <climits>
#include <cmath>
#include <exception>
#include <utility>

namespace Unit1 {

using Gui::FromQ;
using Gui::ToQ;

namespace {

constexpr int kLabel6Right = 544 + 27; // right-justified: grows to the left
constexpr int kLabel6MinWidth = 27;

bool StartsWithNoCase(const std::string& s, std::size_t at, const char* word) {
    for (std::size_t i = 0; word[i] != '\0'; ++i) {
        if (at + i >= s.size())
            return false;
        const char c = s[at + i];
        const char lc = (c >= 'A' && c <= 'Z') ? char(c - 'A' + 'a') : c;
        if (lc != word[i])
            return false;
    }
    return true;
}

} // namespace

std::string DefaultConfigPath() {
    return FromQ(QCoreApplication::applicationDirPath()) + "/wendlemoor.ini";
}

QString NormalizeRemoteFolder(const QString& text) {
    QString result = text;
    result.replace(QLatin1Char('\\'), QLatin1Char('/'));
    if (!result.endsWith(QLatin1Char('/')))
        result += QLatin1Char('/');
    return result;
}

std::string MaskPassword(const std::string& line, const std::string& password) {
    std::string out = line;
    std::size_t at = 0;
    if (out.rfind("> ", 0) == 0)
        at = 2;
    if (StartsWithNoCase(out, at, "pass") && (out.size() == at + 4 || out[at + 4] == ' '))
        out = out.substr(0, at) + "PASS ****";
    if (!password.empty()) {
        for (std::size_t pos = out.find(password); pos != std::string::npos;
             pos = out.find(password, pos + 4))
            out.replace(pos, password.size(), "****");
    }
    return out;
}

// --- TSearchThread ----------------------------------------------------------

TSearchThread::TSearchThread(TForm1& form) : platform::TThread(true), form_(form) {}

void TSearchThread::Execute() {
    try {
        form_.FindFile1.Execute();
    } catch (const std::exception& e) {
        // Never let a failure end the thread silently: the user sees it in pane 1.
        form_.AddMessage(std::string("Pass failed: ") + e.what(), 1);
    }
}

// --- TForm1 -----------------------------------------------------------------

TForm1::TForm1(TForm1Options options, QWidget* parent)
    : QWidget(parent),
      ConfigPath(options.ConfigPath.empty() ? DefaultConfigPath() : options.ConfigPath),
      Secrets("wendlemoor", options.SecretWait), ErrorBox(std::move(options.ErrorBox)),
      BrowseFolder(std::move(options.BrowseFolder)), PauseScale(options.PauseScale),
      ui_(std::make_unique<Ui::TForm1>()), arguments_(std::move(options.Arguments)) {
    ui_->setupUi(this);
    move(204, 109);
    // The layout was made for an 11-pixel narrow sans font; take the nearest
    // the desktop has.
    QFont f;
    f.setFamilies({QStringLiteral("MS Sans Serif"), QStringLiteral("DejaVu Sans Condensed"),
                   QStringLiteral("Liberation Sans Narrow"), QStringLiteral("Sans Serif")});
    f.setStyleHint(QFont::SansSerif);
    f.setPixelSize(11);
    setFont(f);
    FitLabels();
    SetLabel6(ui_->Label6->text());
    ui_->ComboBoxCfg->setEditText(QStringLiteral("Default"));

    if (!ErrorBox)
        ErrorBox = [this](const QString& message) {
            QMessageBox::critical(this, QCoreApplication::applicationName(), message);
        };
    if (!BrowseFolder)
        BrowseFolder = [](QWidget* owner, const QString& title) {
            return QFileDialog::getExistingDirectory(owner, title, QString(),
                                                     QFileDialog::ShowDirsOnly);
        };

    Timer1.setObjectName(QStringLiteral("Timer1"));
    Timer1.stop();

    FtpClient1.Timeout = 15;
    FtpClient1.Port = "ftp";
    FtpClient1.Binary = true;
    FtpClient1.ShareMode = ftp::ftpShareExclusive;
    FtpClient1.Options = ftp::ftpAcceptLF;
    FtpClient1.ConnectionType = ftp::ftpDirect;
    FtpClient1.OnDisplay = [this](ftp::TFtpClient* sender, const std::string& msg) {
        FtpClient1Display(sender, msg);
    };

    FindFile1.SetFilename("*.*");
    FindFile1.Threaded = false;
    FindFile1.OnFound = [this](FindFile::TFindFile* sender, const std::string& folder,
                               platform::TSearchRec& info) {
        FindFile1Found(sender, folder, info);
    };
    FindFile1.OnComplete = [this](FindFile::TFindFile* sender) { FindFile1Complete(sender); };

    connect(ui_->Button1, &QPushButton::clicked, this,
            [this] { Guarded([this] { Button1Click(); }); });
    connect(ui_->Button2, &QPushButton::clicked, this,
            [this] { Guarded([this] { Button2Click(); }); });
    connect(ui_->Button3, &QPushButton::clicked, this,
            [this] { Guarded([this] { Button3Click(); }); });
    connect(ui_->ButtonSave, &QPushButton::clicked, this,
            [this] { Guarded([this] { ButtonSaveClick(); }); });
    connect(ui_->Edit5, &QLineEdit::textChanged, this,
            [this] { Guarded([this] { Edit5Change(); }); });
    connect(ui_->ComboBoxCfg, &Gui::TComboBox::dropDown, this,
            [this] { Guarded([this] { ComboBoxCfgDropDown(); }); });
    connect(ui_->ComboBoxCfg, &QComboBox::currentTextChanged, this,
            [this] { Guarded([this] { ComboBoxCfgChange(); }); });
    connect(&Timer1, &QTimer::timeout, this, [this] { Guarded([this] { Timer1Timer(); }); });

    FormCreate();
}

TForm1::~TForm1() {
    FormDestroy();
    *alive_ = false;
}

void TForm1::Guarded(const std::function<void()>& event) {
    try {
        event();
    } catch (const std::exception& e) {
        ErrorBox(QString::fromUtf8(e.what()));
    } catch (...) {
        ErrorBox(QStringLiteral("Unexpected error"));
    }
}

void TForm1::FormCreate() {
    ResetFirstPass();
    // A configuration that cannot be loaded must not keep the window from
    // honouring its command line.
    Guarded([this] { LoadStartupConfig(); });
    FirstSearch = true;
    if (!arguments_.empty()) {
        const QString first = QString::fromLocal8Bit(arguments_.front()).toLower();
        if (first == QLatin1String("start"))
            Guarded([this] { Button2Click(); });
        if (first == QLatin1String("startstop"))
            Guarded([this] { Button3Click(); });
    }
}

void TForm1::StopPassAndWait() {
    Running = false;
    startWhenPassEnds_ = false;
    Timer1.stop();
    FtpClient1.Abort();
    if (PassThread && passActive_) {
        // The search may find nothing for a long while; tell it directly.
        FindFile1.Abort();
        PassThread->WaitFor(); // pumps events, so its hand-overs still run
        passActive_ = false;
    }
}

void TForm1::FormDestroy() {
    if (destroying_)
        return;
    destroying_ = true;
    StopPassAndWait();
    if (FtpClient1.Connected())
        FtpClient1.Quit();
}

void TForm1::closeEvent(QCloseEvent* event) {
    // Stop before the window goes away, so nothing of a pass outlives it.
    if (!destroying_)
        StopPassAndWait();
    event->accept();
}

// --- Message panes ------------------------------------------------------------

void TForm1::AddMessage(const std::string& text, int pane) {
    {
        std::lock_guard lock(queueMutex_);
        (pane == 1 ? MessageQueue1 : MessageQueue2).push_back(text);
    }
    if (platform::IsUiThread())
        FlushMessages();
    else
        platform::Synchronize([this] { FlushMessages(); });
}

std::size_t TForm1::QueuedLines() const {
    std::lock_guard lock(queueMutex_);
    return MessageQueue1.size() + MessageQueue2.size();
}

void TForm1::FlushMessages() {
    std::lock_guard lock(queueMutex_);
    for (const auto& line : MessageQueue1)
        ui_->Memo1->appendPlainText(ToQ(line));
    MessageQueue1.clear();
    for (const auto& line : MessageQueue2)
        ui_->Memo2->appendPlainText(ToQ(line));
    MessageQueue2.clear();
}

void TForm1::FtpClient1Display(ftp::TFtpClient*, const std::string& Msg) {
    AddMessage(MaskPassword(Msg, maskedPassword_), 2);
}

// --- Run control --------------------------------------------------------------

void TForm1::Button1Click() {
    const QString folder = BrowseFolder(this, QStringLiteral("Selectionnnez un répertoire"));
    if (!folder.isEmpty())
        ui_->Edit4->setText(folder);
}

void TForm1::Button2Click() {
    StopAfterPass = false;
    ToggleRun();
}

void TForm1::Button3Click() {
    StopAfterPass = true;
    ToggleRun();
}

void TForm1::ToggleRun() {
    const bool wasOn = Running.load();
    Running = !wasOn;
    if (wasOn) {
        startWhenPassEnds_ = false;
        FtpClient1.Abort();
        // While a pass runs the client belongs to its thread, which quits itself.
        if (!passActive_ && FtpClient1.Connected())
            FtpClient1.Quit();
        ui_->Button2->setText(QStringLiteral("Start"));
        // No pass thread will end to re-enable it (a refused folder, say).
        if (!passActive_)
            ui_->Button3->setEnabled(true);
    } else {
        ui_->Button2->setText(QStringLiteral("Stop"));
        ui_->Button3->setEnabled(false);
        // A timer left armed by the last on-period would start an early extra pass.
        Timer1.stop();
        // Never two passes at once: they share the lists, the search and the client.
        if (passActive_)
            startWhenPassEnds_ = true;
        else
            StartPass();
    }
}

void TForm1::Timer1Timer() {
    Timer1.stop();
    if (!Running)
        return;
    // The timer is armed just before the pass thread ends; with a short pause
    // it can fire first.
    if (passActive_)
        startWhenPassEnds_ = true;
    else
        StartPass();
}

void TForm1::RestartChangeDetection() {
    if (passActive_) {
        resetFirstPassWhenPassEnds_ = true;
        return;
    }
    ResetFirstPass();
}

void TForm1::SearchThreadDone(platform::TThread*) {
    passActive_ = false;
    if (resetFirstPassWhenPassEnds_) {
        resetFirstPassWhenPassEnds_ = false;
        ResetFirstPass();
    }
    ui_->Button2->setEnabled(true);
    if (startWhenPassEnds_ && Running) {
        startWhenPassEnds_ = false;
        StartPass();
        return;
    }
    startWhenPassEnds_ = false;
    ui_->Button3->setEnabled(true);
}

void TForm1::Edit5Change() {
    QLineEdit* edit = ui_->Edit5;
    const QString text = edit->text();
    const QString normal = NormalizeRemoteFolder(text);
    if (normal == text)
        return;
    // Keep the caret where the user typed, before the appended "/".
    const int caret = edit->cursorPosition();
    edit->setText(normal);
    edit->setCursorPosition(std::min<int>(caret, int(normal.size())));
}

void TForm1::FitLabels() {
    // A label sized to its caption; one that would run under the field it
    // names moves left rather than being cut off.
    const std::pair<QLabel*, QWidget*> pairs[] = {
        {ui_->Label1, ui_->Edit1}, {ui_->Label2, ui_->Edit2}, {ui_->Label3, ui_->Edit3},
        {ui_->Label4, ui_->Edit4}, {ui_->Label5, ui_->Edit5}, {ui_->Label7, ui_->Edit6}};
    for (auto [label, field] : pairs) {
        label->adjustSize();
        const int limit = field->x() - 1;
        if (label->x() + label->width() > limit)
            label->move(limit - label->width(), label->y());
    }
}

void TForm1::SetLabel6(const QString& text) {
    QLabel* label = ui_->Label6;
    label->setText(text);
    const int width = std::max(kLabel6MinWidth, label->sizeHint().width());
    label->setGeometry(kLabel6Right - width, label->y(), width, label->height());
}

// --- The pass -----------------------------------------------------------------

void TForm1::StartPass() {
    FtpClient1.HostName = FromQ(ui_->Edit1->text());
    FtpClient1.UserName = FromQ(ui_->Edit2->text());
    FtpClient1.PassWord = FromQ(ui_->Edit3->text());
    const std::string localFolder = FromQ(ui_->Edit4->text());
    FindFile1.SetLocation(localFolder);
    FindFile1.SetFilename(FromQ(ui_->Edit6->text()));

    // The folder fields are read once, here: the pass works with one set.
    BeginPass(localFolder, FromQ(ui_->Edit5->text()), platform::FileTimeNow());
    maskedPassword_ = FtpClient1.PassWord;
    if (FirstSearch)
        AddMessage("First search, searching all modified files today", 1);

    // The previous thread has ended, but this may run inside its end
    // notification: keep it one pass longer instead of deleting it here.
    retiredThread_ = std::move(PassThread);
    PassThread = std::make_unique<TSearchThread>(*this);
    PassThread->OnTerminate = [this, alive = alive_](platform::TThread* sender) {
        if (*alive)
            Guarded([this, sender] { SearchThreadDone(sender); });
    };
    passActive_ = true;
    PassThread->Start();
}

void TForm1::FindFile1Found(FindFile::TFindFile*, const std::string& Folder,
                            platform::TSearchRec& FileInfo) {
    if (!Running) {
        FindFile1.Abort();
        return;
    }
    for (const auto& line : EntryFound(Folder, FileInfo))
        AddMessage(line, 1);
}

void TForm1::FindFile1Complete(FindFile::TFindFile*) {
    const QString count = QString::number(FileCount) + QStringLiteral(" files");
    platform::Synchronize([this, &count] { SetLabel6(count); });
    // "Stop" after the last entry but before completion still uploads nothing.
    if (FindFile1.Aborted() || !Running) {
        PassAborted();
        return;
    }
    Upload(
        FtpClient1, [this](const std::string& text, int pane) { AddMessage(text, pane); },
        platform::FileTimeNow());
    const double scaled = std::round(PauseMs() * PauseScale);
    const int pause = int(std::clamp(scaled, 0.0, double(INT_MAX)));
    PassCompleted();
    platform::Synchronize([this, pause] {
        Timer1.setInterval(pause);
        // Read on the UI thread: "Stop" pressed during the upload wins.
        if (!Running)
            return;
        if (StopAfterPass)
            ToggleRun();
        else
            Timer1.start();
    });
}

} // namespace Unit1
