#include "headless/SyncHeadless.h"

#include "engine/SyncCause.h"
#include "engine/SyncConfig.h"
#include "platform/Console.h"
#include "platform/FileIdentity.h"
#include "platform/FileIo.h"
#include "platform/IniFile.h"

#include <QMetaObject>

#include <sys/stat.h>

#include <cstdio>
#include <cstdlib>
#include <exception>

namespace SyncHeadless {

namespace {

// Columns of the terminal behind f, 80 when it does not say.
std::size_t Columns(std::FILE* f) {
    return platform::TerminalColumns(f);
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

// A path under the home folder as "~/..." (how the user names ~/.netrc).
std::string ShownPath(const std::string& path) {
    const char* home = std::getenv("HOME");
    if (!home || !*home)
        return path;
    std::string h = home;
    if (h.back() != '/')
        h.push_back('/');
    return path.rfind(h, 0) == 0 ? "~/" + path.substr(h.size()) : path;
}

bool SameFile(std::FILE* a, std::FILE* b) {
    // By the platform's identity first: Windows' fstat gives every file of a
    // drive the inode 0, so two files there looked like one.
    platform::TFileLook la, lb;
    if (platform::LookAtDescriptor(::fileno(a), la) && platform::LookAtDescriptor(::fileno(b), lb))
        return la.Id == lb.Id;
    struct stat sa {
    }, sb{};
    return ::fstat(::fileno(a), &sa) == 0 && ::fstat(::fileno(b), &sb) == 0 &&
           sa.st_dev == sb.st_dev && sa.st_ino == sb.st_ino;
}

} // namespace

bool WritesToJournal(std::FILE* f) {
    // systemd sets JOURNAL_STREAM to "device:inode" of the stream it connected.
    const char* stream = std::getenv("JOURNAL_STREAM");
    struct stat st {};
    if (!stream || ::fstat(::fileno(f), &st) != 0)
        return false;
    unsigned long long dev = 0, ino = 0;
    return std::sscanf(stream, "%llu:%llu", &dev, &ino) == 2 && dev == st.st_dev &&
           ino == st.st_ino;
}

TSyncHeadless::TSyncHeadless(TOptions options, std::function<void(int)> done)
    : TFrontEndCore(this, {"wendlemoor", options.SecretWait, options.NetrcPath}),
      options_(std::move(options)), done_(std::move(done)),
      terminal_{platform::IsTerminal(options_.Out), platform::IsTerminal(options_.Err)} {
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
    FlushMessages();
}

void TSyncHeadless::Start() {
    const std::string& path = options_.ConfigPath;
    if (!platform::NameExists(path))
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
    // What the store could not say is said after ~/.netrc was asked: it may
    // give the password, and then that is what is worth a line.
    ReadPassword(
        key_, settings_.Host, settings_.User,
        [this](const TStoreAnswer& answer) { PasswordAnswered(answer); }, false);
}

void TSyncHeadless::PasswordAnswered(const TStoreAnswer& answer) {
    if (finished_)
        return;
    // Else the clear key of an earlier version (read with the section), else ~/.netrc.
    if (answer.Found)
        settings_.Password = answer.Password;
    const bool had = !settings_.Password.empty();
    const std::string refused = FillFromNetrc(settings_);
    if (had || settings_.Password.empty() || !refused.empty()) {
        if (!answer.NotRead.empty())
            AddMessage(answer.NotRead, 1);
        if (!answer.StoreDetail.empty())
            AddMessage(answer.StoreDetail, 2);
    } else {
        AddMessage("Password of " + key_ + " read from " + ShownPath(CoreOptions().NetrcPath), 1);
    }
    if (!refused.empty()) {
        FlushMessages();
        return Fail(refused, ecUsage);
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
        FlushMessages();
        Error(SyncEngine::OneLine(e.what()));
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

void TSyncHeadless::PassOver(const SyncEngine::TPassReport& report) {
    const FrontEnd::TPassOutcome outcome = FrontEnd::OutcomeOf(report);
    if (report.CauseSaid && !report.Cause.empty())
        Reason(report.Cause);
    // A lasting cause is said as it begins and as it ends, not at each try.
    for (const auto& text : report.CausesBegun)
        Reason(text);
    for (const auto& text : report.CausesEnded)
        Reason(text);
    if (!options_.StopAfterPass)
        return;
    // In the order of FrontEnd::TPassOutcome.
    static constexpr int kExitCodes[] = {ecSent, ecFailed, ecNoConnection, ecUsage};
    code_ = kExitCodes[int(outcome)];
    // What became of the files, when not all went.
    if (outcome != FrontEnd::TPassOutcome::poNotAllSent)
        return;
    if (report.Owed + report.Refused > 0 && !report.Result.empty())
        Reason(report.Result);
    if (report.Withheld > 0)
        Reason(SyncEngine::Files(report.Withheld) +
               " not sent: a name or the remote folder holds a character no FTP command can "
               "carry");
}

void TSyncHeadless::ShowError(const std::string& message) {
    // A pass the timer started found the settings refused: switched off.
    code_ = ecUsage;
    FlushMessages();
    Error(SyncEngine::OneLine(message));
}

void TSyncHeadless::Error(const std::string& message) {
    ClearProgress();
    std::fprintf(options_.Err, "%swendlemoor-sync: %s\n", options_.Journal ? "<3>" : "",
                 message.c_str());
    std::fflush(options_.Err);
}

void TSyncHeadless::Reason(const std::string& text) {
    // Said on Out already; the journal takes it again at its error priority.
    if (!options_.Journal && SameFile(options_.Out, options_.Err))
        return;
    FlushMessages();
    Error(text);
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
    // What the passes learned is saved now; a run that cannot keep it did
    // not end well, whatever it sent.
    if (engine_ && !engine_->Shutdown() && code == ecSent)
        code = ecFailed;
    FlushMessages();
    ClearProgress();
    done_(code);
}

void TSyncHeadless::ShowLines(const FrontEnd::TLineBatch& batch) {
    ClearProgress();
    // Output that does not keep up with the pass loses its oldest lines, not memory.
    for (int p = 0; p < 2; ++p)
        if (batch.Dropped[p] > 0)
            std::fprintf(p == 0 ? options_.Out : options_.Err,
                         "(%zu earlier lines not shown: the output did not keep up)\n",
                         batch.Dropped[p]);
    for (const auto& line : batch.Lines) {
        std::FILE* f = line.Pane == 1 ? options_.Out : options_.Err;
        // A line of ours could begin with "<": the journal would take it for a priority.
        if (options_.Journal)
            std::fputs("<6>", f);
        std::fwrite(line.Text.data(), 1, line.Text.size(), f);
        std::fputc('\n', f);
    }
    // A journal or a pipe sees each batch as it comes.
    std::fflush(options_.Out);
    std::fflush(options_.Err);
}

void TSyncHeadless::WriteLine(int pane, const std::string& text) {
    // One write per line: lines of several connections never interleave.
    std::string line = options_.Journal ? "<6>" + text : text;
    line += '\n';
    std::fwrite(line.data(), 1, line.size(), pane == 1 ? options_.Out : options_.Err);
}

void TSyncHeadless::FlushLines() {
    // A journal or a pipe sees the lines soon after they were said.
    std::fflush(options_.Out);
    std::fflush(options_.Err);
}

void TSyncHeadless::Progress(const SyncEngine::TProgress& progress) {
    if (!options_.ProgressLine)
        return;
    const std::string text = ProgressText(progress);
    if (text.empty())
        return ClearProgress();
    const std::string line = FitWidth(text, Columns(options_.Err));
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
