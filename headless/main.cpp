// wendlemoor-sync: the passes without a window, for servers and unattended use.
#include "engine/SyncConfig.h"
#include "frontend/SyncNetrc.h"
#include "headless/SyncHeadless.h"

#include "platform/Console.h"
#include "platform/Running.h"
#include "platform/TerminationSignals.h"

#include <QCoreApplication>
#include <QMetaObject>

#include <cstdio>
#include <string>
#include <vector>

namespace {

// Turns the command line into a TOptions, then hands the run to one TSyncHeadless inside a Qt
// event loop. Arguments are checked in full before any Qt object exists, so a usage error returns
// its code straight from main. After that, control passes to the loop: a queued call starts the
// front end, a termination signal ends it, and its done callback leaves the loop with the exit
// code that main returns.
const char kUsage[] =
    "Usage: wendlemoor-sync [--config NAME] [--verbose] [--ini FILE] [--dry-run]\n"
    "                       start|startstop|compare\n"
    "Keeps a folder on an FTP server up to date with a local folder tree, without a window.\n"
    "\n"
    "  start          run passes until SIGTERM, SIGINT or SIGHUP, then end the pass under\n"
    "                 way properly and exit 0\n"
    "  startstop      run one pass and exit with its status\n"
    "  compare        run one pass that lists the server's files and sends every file\n"
    "                 missing there, of another size or older there, and exit with its\n"
    "                 status (with DeleteRemote=1 it says what would be deleted, deleting\n"
    "                 nothing)\n"
    "  --dry-run      say what would be sent (and deleted), do nothing and record nothing\n"
    "  --config NAME  the configuration NAME (default: the first one of the file)\n"
    "  --verbose      also write the FTP dialogue to standard error, the password masked\n"
    "  --ini FILE     read the configurations from FILE instead of wendlemoor.ini\n"
    "  --help         show this text and exit\n"
    "  --version      show the version and exit\n"
    "\n"
    "The password comes from the secret store, else from ~/.netrc (which group and\n"
    "others must not be able to read).\n"
    "\n"
    "Exit status: 0 every queued file sent, 1 some files not sent, 2 usage or\n"
    "configuration error, 3 could not connect or log in.\n";

// Returns the exit code as well as printing, so that main can refuse an argument with a single
// return statement.
int UsageError(const std::string& message) {
    std::fprintf(stderr, "wendlemoor-sync: %s\nTry 'wendlemoor-sync --help'.\n", message.c_str());
    return SyncHeadless::ecUsage;
}

// Changes A to Z only, whatever the locale; bytes of UTF-8 sequences pass through as they are.
// "StartStop" becomes "startstop".
std::string Lower(std::string s) {
    for (char& c : s)
        if (c >= 'A' && c <= 'Z')
            c = char(c - 'A' + 'a');
    return s;
}

} // namespace

int main(int argc, char** argv) {
    platform::UseUtf8Console();
    platform::AnnounceRunning();
    const std::vector<std::string> args = platform::ProgramArguments(argc, argv);
    SyncHeadless::TOptions options;
    std::string ini, command;
    bool haveName = false;
    for (std::size_t i = 0; i < args.size(); ++i) {
        const std::string& arg = args[i];
        // "--config NAME" or "--config=NAME"; true when arg was that option.
        auto value = [&](const std::string& option, std::string& out) {
            // The "=" is part of the match, so "--configuration" is not taken for "--config".
            // "--config=" matches with an empty value.
            if (arg.rfind(option + "=", 0) == 0) {
                out = arg.substr(option.size() + 1);
                return true;
            }
            if (arg != option)
                return false;
            // The lambda's bool only says whether the option matched, so a missing value leaves by
            // exception and the catch below makes it exit code 2.
            if (i + 1 >= args.size())
                throw std::invalid_argument(option + " needs a value");
            // Moves the loop's own index past the value. The next argument is taken whatever it
            // looks like: "--config --verbose" selects a configuration called "--verbose".
            out = args[++i];
            return true;
        };
        try {
            // Acted on during the scan: a bad argument before it is reported instead, and those
            // after it are not looked at.
            if (arg == "--help") {
                std::fputs(kUsage, stdout);
                return 0;
            }
            if (arg == "--version") {
                std::printf("wendlemoor-sync %s\n", WENDLEMOOR_VERSION);
                return 0;
            }
            if (arg == "--verbose") {
                options.Verbose = true;
            } else if (arg == "--dry-run") {
                options.Engine.DryRun = true;
            } else if (value("--config", options.ConfigName)) {
                haveName = true;
            } else if (value("--ini", ini)) {
                // An empty name is refused here because further down an empty ini selects the
                // default file.
                if (ini.empty())
                    return UsageError("--ini needs a file");
            } else if (arg.rfind("-", 0) == 0) {
                // Reached only when no known option matched, so this test has to stay after them.
                return UsageError("unknown option " + arg);
            } else if (!command.empty()) {
                return UsageError("one command only, not " + command + " and " + arg);
            } else {
                // Option names are compared exactly; only the command may be written in any case.
                command = Lower(arg);
            }
        } catch (const std::invalid_argument& e) {
            return UsageError(e.what());
        }
    }
    if (command.empty())
        return UsageError("start or startstop is missing");
    if (command != "start" && command != "startstop" && command != "compare")
        return UsageError("unknown command " + command);
    // "--config ''" names Default, as an empty name does in the window.
    if (haveName && options.ConfigName.empty())
        options.ConfigName = "Default";

    QCoreApplication app(argc, argv);
    QCoreApplication::setApplicationName(QStringLiteral("Wendlemoor"));
    QCoreApplication::setApplicationVersion(QStringLiteral(WENDLEMOOR_VERSION));

    options.ConfigPath = ini.empty() ? SyncConfig::ConfigFilePath() : ini;
    // compare is a single pass too, so only start goes on until a signal.
    options.StopAfterPass = command != "start";
    options.Engine.CompareFirstPass = command == "compare";
    options.NetrcPath = SyncNetrc::DefaultPath();
    // Asked of stderr, where the progress line is drawn, so it still shows when stdout goes to a
    // file.
    options.ProgressLine = platform::IsTerminal(stderr);
    options.Journal = SyncHeadless::WritesToJournal(stdout);

    // options is moved from here on and must not be read again. front is declared after app, so it
    // is destroyed first, and its engine shuts down while the application object still exists.
    SyncHeadless::TSyncHeadless front(std::move(options),
                                      [](int code) { QCoreApplication::exit(code); });
    platform::OnTerminationSignal(&front, [&front](int) { front.Terminate(); });
    // From the event loop, so that an early end reaches a running loop.
    QMetaObject::invokeMethod(
        &front, [&front] { front.Start(); }, Qt::QueuedConnection);
    return app.exec();
}
