#include "window/Unit1.h"

#include "engine/SyncConfig.h"
#include "engine/SyncState.h"
#include "frontend/SyncNetrc.h"
#include "window/GuiOptionsDialog.h"
#include "window/GuiText.h"

#include "platform/DateTime.h"
#include "platform/UiThread.h"
#include "ui_Unit1.h"

#include <QCloseEvent>
#include <QCoreApplication>
#include <QDialog>
#include <QDialogButtonBox>
#include <QDir>
#include <QFileDialog>
#include <QFileInfo>
#include <QFont>
#include <QMessageBox>
#include <QScrollBar>
#include <QVBoxLayout>

#include <algorithm>
#include <climits>
#include <cmath>
#include <exception>
#include <utility>

namespace Unit1 {

using Gui::FromQ;
using Gui::ToQ;

std::string DefaultConfigPath() {
    return SyncConfig::ConfigFilePath();
}

std::string DefaultNetrcPath() {
    return SyncNetrc::DefaultPath();
}

QString NormalizeRemoteFolder(const QString& text) {
    return ToQ(SyncConfig::NormalizeRemoteFolder(FromQ(text)));
}

// --- TForm1 -----------------------------------------------------------------

TForm1::TForm1(TForm1Options options, QWidget* parent)
    : QWidget(parent),
      TFrontEndCore(this, {options.SecretService, options.SecretWait, options.NetrcPath,
                           FrontEnd::kPaneLines, 1 << 20, options.Notifications}),
      ConfigPath(options.ConfigPath.empty() ? DefaultConfigPath() : options.ConfigPath),
      ErrorBox(std::move(options.ErrorBox)), BrowseFolder(std::move(options.BrowseFolder)),
      TrustBox(std::move(options.TrustBox)), OptionsBox(std::move(options.OptionsBox)),
      ui_(std::make_unique<Ui::TForm1>()),
      iniWriter_(std::make_unique<Gui::TIniWriter>(ConfigPath, this)),
      arguments_(std::move(options.Arguments)) {
    SyncEngine::TEngineOptions engineOptions;
    engineOptions.PauseScale = options.PauseScale;
    engineOptions.StateFolder = options.StateFolder;
    engineOptions.FrontEndAsksTrust = true; // AskTrust says the refusal with the answer
    SyncEngine::TFrontEnd& frontEnd = *this;
    engine_ = std::make_unique<SyncEngine::TSyncEngine>(frontEnd, engineOptions);
    ui_->setupUi(this);
    move(204, 109);
    // The layout was made for an 11-pixel narrow sans font; take the nearest
    // the desktop has. On Linux the package brings DejaVu Sans Condensed; a
    // font named "MS Sans Serif" there comes from elsewhere (Wine brings a
    // bitmap one) and may not condense to fit.
    QFont f;
#ifdef _WIN32
    f.setFamilies({QStringLiteral("MS Sans Serif"), QStringLiteral("DejaVu Sans Condensed"),
                   QStringLiteral("Liberation Sans Narrow"), QStringLiteral("Sans Serif")});
#else
    f.setFamilies({QStringLiteral("DejaVu Sans Condensed"),
                   QStringLiteral("Liberation Sans Narrow"), QStringLiteral("Sans Serif")});
#endif
    f.setStyleHint(QFont::SansSerif);
    f.setPixelSize(11);
    setFont(f);
    SetUpLayout();
    ui_->ComboBoxCfg->setEditText(QStringLiteral("Default"));

    if (!ErrorBox)
        ErrorBox = [this](const QString& message) {
            QMessageBox::critical(this, QCoreApplication::applicationName(), message);
        };
    if (!TrustBox)
        TrustBox = [](QWidget* owner, const ftp::TPeerTrust& trust) {
            return Gui::AskTrust(owner, trust);
        };
    if (!OptionsBox)
        OptionsBox = [](Gui::TOptionsDialog& dialog) { return dialog.exec(); };
    if (!BrowseFolder)
        BrowseFolder = [](QWidget* owner, const QString& title, const QString& start) {
            return QFileDialog::getExistingDirectory(owner, title, start,
                                                     QFileDialog::ShowDirsOnly);
        };

    Timer1.setObjectName(QStringLiteral("Timer1"));
    Timer1.stop();
    passwordWait_.setSingleShot(true);
    connect(&passwordWait_, &QTimer::timeout, this,
            [this] { Guarded([this] { PasswordWaitEnded(); }); });

    ui_->Memo1->setMaximumBlockCount(kPaneLines);
    ui_->Memo2->setMaximumBlockCount(kPaneLines);
    FollowNewLines(ui_->Memo1);
    FollowNewLines(ui_->Memo2);

    connect(ui_->ButtonHistory, &QPushButton::clicked, this,
            [this] { Guarded([this] { ShowHistory(); }); });
    tray_ = Gui::TTray::Make({[this] { Guarded([this] { Button2Click(); }); },
                              [this] {
                                  showNormal();
                                  raise();
                                  activateWindow();
                              },
                              [this] { Guarded([this] { ShowHistory(); }); }, [this] { Quit(); }});
    UpdateTray();

    connect(ui_->Button1, &QPushButton::clicked, this,
            [this] { Guarded([this] { Button1Click(); }); });
    connect(ui_->Button2, &QPushButton::clicked, this,
            [this] { Guarded([this] { Button2Click(); }); });
    connect(ui_->Button3, &QPushButton::clicked, this,
            [this] { Guarded([this] { Button3Click(); }); });
    connect(ui_->ButtonSave, &QPushButton::clicked, this,
            [this] { Guarded([this] { ButtonSaveClick(); }); });
    connect(ui_->ButtonOptions, &QPushButton::clicked, this,
            [this] { Guarded([this] { ButtonOptionsClick(); }); });
    connect(ui_->Edit5, &QLineEdit::textChanged, this,
            [this] { Guarded([this] { Edit5Change(); }); });
    connect(ui_->ComboBoxCfg, &Gui::TComboBox::dropDown, this,
            [this] { Guarded([this] { ComboBoxCfgDropDown(); }); });
    connect(ui_->ComboBoxCfg, &QComboBox::currentTextChanged, this,
            [this] { Guarded([this] { ComboBoxCfgChange(); }); });
    // Choosing the item already shown changes no text, so only activated
    // tells of it; another item has run the handler through the text already.
    connect(ui_->ComboBoxCfg, &QComboBox::activated, this, [this] {
        Guarded([this] {
            if (ComboBoxCfgTag == 1)
                ComboBoxCfgChange();
        });
    });
    connect(&Timer1, &QTimer::timeout, this, [this] { Guarded([this] { Timer1Timer(); }); });

    FormCreate();
}

TForm1::~TForm1() {
    FormDestroy();
}

SyncPass::TSyncPass& TForm1::Pass() {
    SyncPass::TSyncPass* state = engine_->IdleState();
    if (!state)
        throw std::logic_error("The pass state belongs to the running pass");
    return *state;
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
    engine_->RestartChangeDetection();
    // A configuration that cannot be loaded must not keep the window from
    // honouring its command line.
    Guarded([this] { LoadStartupConfig(); });
    if (!arguments_.empty()) {
        const QString first = QString::fromLocal8Bit(arguments_.front()).toLower();
        if (first == QLatin1String("start"))
            Guarded([this] { Button2Click(); });
        if (first == QLatin1String("startstop"))
            Guarded([this] { Button3Click(); });
    }
}

void TForm1::FormDestroy() {
    if (destroying_)
        return;
    destroying_ = true;
    // Cancels and waits for the pass thread without running events: no
    // click can start anything while the window goes.
    engine_->Shutdown();
}

void TForm1::closeEvent(QCloseEvent* event) {
    // Into the tray, synchronization going on, when the user asked for it.
    if (MinimizeToTray && tray_ && !quitting_ && !destroying_) {
        hide();
        event->ignore();
        return;
    }
    // Stop before the window goes away, so nothing of a pass outlives it.
    engine_->Shutdown();
    if (history_)
        history_->close();
    event->accept();
}

void TForm1::Quit() {
    quitting_ = true;
    close();
}

void TForm1::ShowHistory() {
    std::string path = HistoryPath();
    if (path.empty()) {
        // No pass yet: the history of the target the fields name.
        const SyncEngine::TPassSettings s = ReadSettings();
        const SyncState::TTarget target =
            SyncState::TTarget::FromFields(s.Host, s.User, s.LocalFolder, s.RemoteFolder);
        const std::string& folder = engine_->Options.StateFolder;
        path = FrontEnd::THistoryLog::PathFor(
            SyncState::TStateStore(folder.empty() ? SyncState::TStateStore::DefaultFolder() : folder)
                .FilePath(target));
    }
    FlushMessages();
    if (!history_) {
        history_ = new QDialog(this);
        history_->setObjectName(QStringLiteral("historyWindow"));
        history_->resize(640, 420);
        auto* layout = new QVBoxLayout(history_);
        auto* text = new QPlainTextEdit(history_);
        text->setObjectName(QStringLiteral("historyText"));
        text->setAccessibleName(QStringLiteral("History"));
        text->setReadOnly(true);
        text->setTabChangesFocus(true);
        layout->addWidget(text);
        auto* buttons = new QDialogButtonBox(QDialogButtonBox::Close, history_);
        buttons->setObjectName(QStringLiteral("historyButtons"));
        connect(buttons, &QDialogButtonBox::rejected, history_, &QDialog::close);
        layout->addWidget(buttons);
    }
    auto* text = history_->findChild<QPlainTextEdit*>(QStringLiteral("historyText"));
    const std::string log = FrontEnd::THistoryLog::Read(path);
    text->setPlainText(log.empty() ? ToQ("Nothing happened yet for this target (" + path + ")")
                                   : Gui::Shown(log));
    text->moveCursor(QTextCursor::End);
    // Named as the Config box names the target; the file's name means nothing to a user.
    history_->setWindowTitle(QStringLiteral("History - ") +
                             ToQ(SyncConfig::ConfigName(FromQ(ui_->ComboBoxCfg->currentText()))));
    history_->show();
    history_->raise();
}

Gui::TTrayState TForm1::TrayState() const {
    if (NeedsAttention())
        return Gui::TTrayState::Attention;
    return sending_ ? Gui::TTrayState::Sending : Gui::TTrayState::Idle;
}

void TForm1::UpdateTray() {
    if (!tray_)
        return;
    const Gui::TTrayState state = TrayState();
    const QString tip = state == Gui::TTrayState::Attention
                            ? QStringLiteral("Wendlemoor: ") + ToQ(AttentionText())
                        : state == Gui::TTrayState::Sending ? QStringLiteral("Wendlemoor: sending")
                        : engine_->Running() ? QStringLiteral("Wendlemoor: on, up to date")
                                             : QStringLiteral("Wendlemoor: off");
    tray_->SetState(state, tip);
    tray_->SetRunning(engine_->Running());
}

void TForm1::UploadStarting() {
    sending_ = true;
    UpdateTray();
}

void TForm1::FollowNewLines(QPlainTextEdit* memo) {
    // Follows while the view is at the end; a user who scrolls up stops it,
    // one who scrolls back down starts it again. Decided on the user's moves
    // only: a modal dialog or a hidden window must not change it.
    QScrollBar* bar = memo->verticalScrollBar();
    auto follow = std::make_shared<bool>(true);
    connect(bar, &QScrollBar::actionTriggered, memo, [bar, follow](int) {
        QMetaObject::invokeMethod(
            bar, [bar, follow] { *follow = bar->value() >= bar->maximum(); },
            Qt::QueuedConnection);
    });
    connect(bar, &QScrollBar::sliderReleased, memo,
            [bar, follow] { *follow = bar->value() >= bar->maximum(); });
    connect(bar, &QScrollBar::rangeChanged, memo, [bar, follow](int, int max) {
        if (*follow)
            bar->setValue(max);
    });
}

// --- Message panes ------------------------------------------------------------

namespace {

void AppendBatch(QPlainTextEdit* memo, const std::vector<const std::string*>& lines) {
    if (lines.empty())
        return;
    QString text;
    for (std::size_t i = 0; i < lines.size(); ++i) {
        if (i > 0)
            text += QLatin1Char('\n');
        text += Gui::Shown(*lines[i]);
    }
    memo->appendPlainText(text);
}

} // namespace

void TForm1::ShowLines(const FrontEnd::TLineBatch& batch) {
    // Each pane's lines in one append: pane 1 (Memo1), then pane 2 (Memo2).
    std::vector<const std::string*> pane1, pane2;
    for (const auto& line : batch.Lines)
        (line.Pane == 1 ? pane1 : pane2).push_back(&line.Text);
    AppendBatch(ui_->Memo1, pane1);
    AppendBatch(ui_->Memo2, pane2);
}

// --- Run control --------------------------------------------------------------

void TForm1::Button1Click() {
    // Opens at the field's folder, or the nearest folder above it that exists.
    // A root is its own parent ("/", and "Q:/" of a drive that is not there).
    QString start = QFileInfo(ui_->Edit4->text()).absoluteFilePath();
    while (!start.isEmpty() && !QFileInfo(start).isDir()) {
        const QString parent = QFileInfo(start).path();
        if (parent == start)
            break;
        start = parent;
    }
    if (ui_->Edit4->text().isEmpty())
        start.clear();
    // The field holds the system's own spelling of a path (C:\Site on Windows).
    const QString folder = BrowseFolder(this, QStringLiteral("Choose the local folder"),
                                        QDir::toNativeSeparators(start));
    if (!folder.isEmpty())
        ui_->Edit4->setText(QDir::toNativeSeparators(folder));
}

void TForm1::Button2Click() {
    engine_->StopAfterPass = false;
    ToggleRun();
}

void TForm1::Button3Click() {
    engine_->StopAfterPass = true;
    ToggleRun();
}

void TForm1::ToggleRun() {
    engine_->ToggleRun();
}

void TForm1::StartPass() {
    engine_->StartPass();
}

void TForm1::Timer1Timer() {
    Timer1.stop();
    engine_->TimerFired();
}

void TForm1::RestartChangeDetection() {
    engine_->RestartChangeDetection();
}

void TForm1::SearchThreadDone() {
    ui_->Button2->setEnabled(true);
    ui_->Button3->setEnabled(true);
}

// --- The engine's front end ---------------------------------------------------

SyncEngine::TPassSettings TForm1::ReadSettings() {
    SyncEngine::TPassSettings s;
    s.Host = FromQ(ui_->Edit1->text());
    s.User = FromQ(ui_->Edit2->text());
    s.Password = FromQ(ui_->Edit3->text());
    s.LocalFolder = FromQ(ui_->Edit4->text());
    s.RemoteFolder = FromQ(ui_->Edit5->text());
    s.Mask = FromQ(ui_->Edit6->text());
    SyncEngine::ApplySectionOptions(SectionOptions, s);
    // No password in the field: the login of ~/.netrc, as wendlemoor-sync takes it.
    const std::string refused = FillFromNetrc(s);
    if (refused != netrcSaid_ && !refused.empty())
        AddMessage(refused, 1);
    netrcSaid_ = refused;
    return s;
}

void TForm1::RunningChanged(bool running) {
    if (!running)
        sending_ = false;
    else
        declinedTrust_.clear();
    UpdateTray();
    if (running) {
        SetRunCaption(QStringLiteral("&Stop"));
        ui_->Button3->setEnabled(false);
        return;
    }
    SetRunCaption(QStringLiteral("&Start"));
    // No pass thread will end to re-enable it (a refused folder, say).
    if (!engine_->PassActive())
        ui_->Button3->setEnabled(true);
}

void TForm1::SearchDone(std::int32_t fileCount) {
    SetLabel6(QString::number(fileCount) + QStringLiteral(" files"));
}

void TForm1::PassThreadEnded(bool anotherPassFollows) {
    SearchThreadDone();
    // Switched on again while this pass ended: Start & Stop waits for the
    // first pass of the new run.
    if (anotherPassFollows)
        ui_->Button3->setEnabled(false);
}

void TForm1::ArmTimer(int ms) {
    Timer1.setInterval(ms);
    Timer1.start();
}

void TForm1::StopTimer() {
    Timer1.stop();
}

void TForm1::ShowError(const std::string& message) {
    ErrorBox(ToQ(message));
}

void TForm1::PassOver(const SyncEngine::TPassReport& report) {
    sending_ = false;
    UpdateTray();
    if (report.Trust.Kind == ftp::TPeerTrust::tkNone)
        return;
    // The dialog runs its own loop: never inside the engine's call.
    QMetaObject::invokeMethod(
        this,
        [this, trust = report.Trust, refusal = report.Cause, onePass = engine_->StopAfterPass] {
            Guarded([&] { AskTrust(trust, refusal, onePass); });
        },
        Qt::QueuedConnection);
}

void TForm1::AskTrust(const ftp::TPeerTrust& trust, const std::string& refusal, bool onePass) {
    const std::string peer = trust.Where + " " + trust.Fingerprint + trust.HostKeyFingerprint;
    // Passes wait while the question is open (SettingsReady), so none asks twice.
    if (askingTrust_ || destroying_)
        return;
    auto sayRefusal = [this, &refusal] {
        if (!refusal.empty())
            AddMessage(refusal, 1);
    };
    if (peer == declinedTrust_ || peer == trustedTrust_) {
        sayRefusal(); // answered already: said as a pass without a dialog says it
        return;
    }
    askingTrust_ = true;
    onePassAsked_ = onePass;
    const Gui::TTrustAnswer answer = TrustBox(this, trust);
    askingTrust_ = false;
    if (destroying_)
        return;
    const auto [key, value] = Gui::TrustSetting(trust);
    if (answer == Gui::TTrustAnswer::Cancel) {
        // Not trusted: asking again at every pass would be no answer.
        declinedTrust_ = peer;
        trustHeld_ = false;
        sayRefusal();
        if (engine_->Running()) {
            engine_->ToggleRun();
            AddMessage("Synchronization switched off: " +
                           std::string(trust.Kind == ftp::TPeerTrust::tkCertificate
                                           ? "the certificate of "
                                           : "the host key of ") +
                           trust.Where + " was not trusted",
                       1);
        }
        TrustSettled();
        return;
    }
    if (answer == Gui::TTrustAnswer::Always && !key.empty()) {
        // Trusted once the pin is stored; a refused write leaves it untrusted.
        // Until then the question counts as open: passes keep waiting.
        askingTrust_ = true;
        try {
            StoreSetting(key, value, [this, trust, peer, sayRefusal = refusal](bool stored) {
                askingTrust_ = false;
                if (destroying_)
                    return;
                if (stored) {
                    trustedTrust_ = peer;
                    engine_->TrustPeer(trust);
                } else if (!sayRefusal.empty()) {
                    AddMessage(sayRefusal, 1);
                }
                TrustSettled(stored);
            });
        } catch (...) {
            askingTrust_ = false; // a name the file cannot hold: nothing is open
            TrustSettled();
            throw;
        }
        return;
    }
    trustedTrust_ = peer;
    if (!key.empty())
        AddMessage(std::string(trust.Kind == ftp::TPeerTrust::tkCertificate ? "The certificate of "
                                                                            : "The host key of ") +
                       trust.Where + " is trusted for this run; " + key + "=" + value +
                       " in the configuration section trusts it always",
                   1);
    engine_->TrustPeer(trust);
    TrustSettled(true);
}

void TForm1::TrustSettled(bool trusted) {
    // Start & Stop ended with its one pass unsent: trusted, that pass runs now.
    const bool onePassAgain = trusted && onePassAsked_;
    onePassAsked_ = false;
    if (onePassAgain && !engine_->Running() && !engine_->PassActive()) {
        trustHeld_ = false;
        engine_->StopAfterPass = true;
        Guarded([this] { engine_->ToggleRun(); });
        return;
    }
    if (!trustHeld_)
        return;
    trustHeld_ = false;
    // Trusting may have started the pass already (the timer was still armed).
    if (engine_->Running() && !engine_->PassActive())
        Guarded([this] { engine_->StartPass(); });
}

void TForm1::Progress(const SyncEngine::TProgress& progress) {
    if (title_.isEmpty())
        title_ = windowTitle();
    const std::string text = ProgressText(progress);
    setWindowTitle(text.empty() ? title_ : title_ + QStringLiteral(" - ") + Gui::Shown(text));
}

void TForm1::Edit5Change() {
    QLineEdit* edit = ui_->Edit5;
    const QString text = edit->text();
    QString normal = NormalizeRemoteFolder(text);
    // Keep the caret where the user typed, before the appended "/".
    const int caret = edit->cursorPosition();
    // A "/" typed just before the one the field appended takes its place:
    // typing "/msg2/" gives "/msg2/", not "/msg2//".
    if (normal.endsWith(QLatin1String("//")) && caret == normal.size() - 1)
        normal.chop(1);
    if (normal == text)
        return;
    edit->setText(normal);
    edit->setCursorPosition(std::min<int>(caret, int(normal.size())));
}

} // namespace Unit1
