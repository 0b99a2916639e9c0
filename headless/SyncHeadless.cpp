#include "headless/SyncHeadless.h"

#include "engine/SyncConfig.h"
#include "frontend/SyncNetrc.h"
#include "platform/IniFile.h"

#include <QMetaObject>

#include <sys/ioctl.h>
#include <unistd.h>

#include <exception>

namespace SyncHeadless {

namespace {

// The search component's "\n\r" as one blank, for a one-line message.
std::string OneLine(std::string text) {
    std::string out;
    for (char c : text) {
        if (c == '\n' || c == '\r')
            c = ' ';
        if (!(c == ' ' && !out.empty() && out.back() == ' '))
            out += c;
    }
    return out;
}

// Columns of the terminal behind fd, 80 when it does not say.
std::size_t Columns(std::FILE* f) {
    winsize ws{};
    if (::ioctl(::fileno(f), TIOCGWINSZ, &ws) == 0 && ws.ws_col > 0)
        return ws.ws_col;
    return 80;
}

// Keeps the end of the line (percentage, rate, time left) when it is too
// wide: a line that wraps cannot be rewritten in place.
std::string FitWidth(const std::string& line, std::size_t width) {
    if (width < 8 || line.size() < width)
        return line;
    std::size_t from = line.size() - (width - 4);
    while (from < line.size() && (static_cast<unsigned char>(line[from]) & 0xC0) == 0x80)
        ++from; // not inside a UTF-8 sequence
    return "..." + line.substr(from);
}

} // namespace

TSyncHeadless::TSyncHeadless(TOptions options, std::function<void(int)> done)
    : options_(std::move(options)), done_(std::move(done)),
      secrets_("wendlemoor", options_.SecretWait) {
    timer_.setSingleShot(true);
    connect(&timer_, &QTimer::timeout, this, [this] {
        try {
            engine_->TimerFired();
        } catch (const std::exception& e) {
            ShowError(e.what());
        }
    });
}

TSyncHeadless::~TSyncHeadless() {
    if (engine_)
        engine_->Shutdown();
    Flush();
}

void TSyncHeadless::Start() {
    const std::string& path = options_.ConfigPath;
    if (::access(path.c_str(), F_OK) != 0)
        return Fail("No configuration file " + path, ecUsage);
    // Read once: every question below is answered from the same copy.
    const platform::TIniSnapshot ini = platform::TIniFile(path).Snapshot();
    if (!ini.Error().empty())
        return Fail(ini.Error(), ecUsage);
    std::string name;
    if (options_.ConfigName.empty()) {
        const std::vector<std::string> sections = ini.ReadSections();
        if (sections.empty())
            return Fail("No configuration in " + path, ecUsage);
        name = sections.front();
    } else {
        name = SyncConfig::ConfigName(options_.ConfigName);
        if (!ini.SectionExists(name))
            return Fail("Unknown configuration \"" + name + "\" in " + path, ecUsage);
    }
    key_ = ini.SectionSpelling(name);
    settings_ = SyncConfig::ReadSection(ini, key_);
    std::vector<std::string> warnings;
    SyncEngine::ApplySectionOptions(SyncConfig::ReadOptions(ini, key_, warnings), settings_);
    for (const auto& w : warnings)
        AddMessage(w, 1);
    secrets_.ReadAsync(key_, this,
                       [this](const platform::SecretResult& r) { PasswordAnswered(r); });
}

void TSyncHeadless::PasswordAnswered(const platform::SecretResult& result) {
    if (finished_)
        return;
    if (result.status == platform::SecretResult::Ok) {
        settings_.Password = result.secret;
        return SwitchOn();
    }
    const std::string line = SyncConfig::PasswordNotReadLine(key_, result);
    if (!line.empty())
        AddMessage(line, 1);
    if (!result.detail.empty())
        AddMessage(result.detail, 2);
    // A clear key of an earlier version comes next, as the window reads it.
    if (settings_.Password.empty()) {
        const SyncNetrc::TLookup netrc = SyncNetrc::Lookup(
            options_.NetrcPath, SyncNetrc::HostOf(settings_.Host), settings_.User);
        if (netrc.status == SyncNetrc::TLookup::Refused) {
            Flush();
            return Fail(netrc.Message, ecUsage);
        }
        if (netrc.status == SyncNetrc::TLookup::Found) {
            settings_.Password = netrc.Password;
            if (settings_.User.empty())
                settings_.User = netrc.Login;
        }
    }
    SwitchOn();
}

void TSyncHeadless::SwitchOn() {
    SyncEngine::TFrontEnd& frontEnd = *this;
    engine_ = std::make_unique<SyncEngine::TSyncEngine>(frontEnd, options_.Engine);
    engine_->StopAfterPass = options_.StopAfterPass;
    try {
        engine_->ToggleRun();
    } catch (const std::exception& e) {
        // A refused folder or mask: switched off, and said in pane 1.
        code_ = ecUsage;
        Flush();
        Error(OneLine(e.what()));
    }
}

void TSyncHeadless::Terminate() {
    if (finished_)
        return;
    // startstop's pass is over already: its own code.
    if (engine_ && !engine_->Running() && !engine_->PassActive())
        return Finish(code_);
    if (engine_)
        engine_->Shutdown(); // cancels, and waits for the pass thread
    // start ends well on a signal; a startstop cut short did not send everything.
    Finish(options_.StopAfterPass ? ecFailed : ecSent);
}

void TSyncHeadless::RunningChanged(bool running) {
    if (running)
        return;
    // Switched off: startstop's pass is over, or the settings were refused.
    // Finished from the event loop, once the caller has said why.
    QMetaObject::invokeMethod(
        this, [this] { Finish(code_); }, Qt::QueuedConnection);
}

void TSyncHeadless::ArmTimer(int ms) {
    timer_.start(ms);
}

void TSyncHeadless::StopTimer() {
    timer_.stop();
}

void TSyncHeadless::PassEnded(const SyncEngine::TPassReport& report) {
    using SyncEngine::TPassEnd;
    if (!options_.StopAfterPass)
        return;
    if (report.FolderMissing)
        code_ = ecUsage;
    else if (report.End != TPassEnd::peCompleted)
        code_ = ecFailed;
    else if (report.ConnectFailed)
        code_ = ecNoConnection;
    else if (report.Errors > 0 || report.Waited)
        code_ = ecFailed;
    else
        code_ = ecSent;
}

void TSyncHeadless::ShowError(const std::string& message) {
    // A pass the timer started found the settings refused: switched off.
    code_ = ecUsage;
    Flush();
    Error(OneLine(message));
}

void TSyncHeadless::Error(const std::string& message) {
    ClearProgress();
    std::fprintf(options_.Err, "wendlemoor-sync: %s\n", message.c_str());
    std::fflush(options_.Err);
}

void TSyncHeadless::Fail(const std::string& message, int code) {
    Error(message);
    Finish(code);
}

void TSyncHeadless::Finish(int code) {
    if (finished_)
        return;
    finished_ = true;
    timer_.stop();
    Flush();
    ClearProgress();
    done_(code);
}

void TSyncHeadless::AddMessage(const std::string& text, int pane) {
    if (pane != 1 && !options_.Verbose)
        return;
    bool post = false;
    {
        std::lock_guard lock(linesMutex_);
        lines_.emplace_back(pane, text);
        post = !flushQueued_;
        flushQueued_ = true;
    }
    if (post)
        QMetaObject::invokeMethod(
            this, [this] { Flush(); }, Qt::QueuedConnection);
}

void TSyncHeadless::Flush() {
    std::vector<std::pair<int, std::string>> lines;
    {
        std::lock_guard lock(linesMutex_);
        lines.swap(lines_);
        flushQueued_ = false;
    }
    if (lines.empty())
        return;
    ClearProgress();
    for (const auto& [pane, text] : lines) {
        std::FILE* f = pane == 1 ? options_.Out : options_.Err;
        std::fwrite(text.data(), 1, text.size(), f);
        std::fputc('\n', f);
    }
    // A journal or a pipe sees each batch as it comes.
    std::fflush(options_.Out);
    std::fflush(options_.Err);
}

void TSyncHeadless::Progress(const SyncEngine::TProgress& progress) {
    if (!options_.ProgressLine)
        return;
    if (progress.Done)
        return ClearProgress();
    const std::string line =
        FitWidth(SyncEngine::DescribeProgress(progress), Columns(options_.Err));
    std::fprintf(options_.Err, "\r%s\033[K", line.c_str());
    std::fflush(options_.Err);
    progressShown_ = true;
}

void TSyncHeadless::ClearProgress() {
    if (!progressShown_)
        return;
    std::fputs("\r\033[K", options_.Err);
    std::fflush(options_.Err);
    progressShown_ = false;
}

} // namespace SyncHeadless
