#include "window/Unit1.h"

#include "platform/Running.h"
#include "platform/TerminationSignals.h"

#include <QApplication>

#include <cstdio>
#include <cstring>
#include <string>
#include <vector>

namespace {

const char kUsage[] =
    "Usage: wendlemoor [start|startstop]\n"
    "Keeps a folder on an FTP server up to date with a local folder tree.\n"
    "\n"
    "  start       switch synchronization on at launch\n"
    "  startstop   run one pass at launch, then switch off (the window stays open)\n"
    "  --help      show this text and exit\n"
    "  --version   show the version and exit\n"
    "\n"
    "Without a window: wendlemoor-sync --help\n";

} // namespace

int main(int argc, char** argv) {
    // Answered before any display is needed.
    if (argc > 1 && std::strcmp(argv[1], "--help") == 0) {
        std::fputs(kUsage, stdout);
        return 0;
    }
    if (argc > 1 && std::strcmp(argv[1], "--version") == 0) {
        std::printf("wendlemoor %s\n", WENDLEMOOR_VERSION);
        return 0;
    }
    platform::AnnounceRunning();
    // QApplication takes its own arguments (-platform, -style, ...) out of argv.
    QApplication app(argc, argv);
    QApplication::setApplicationName(QStringLiteral("Wendlemoor"));
    QApplication::setApplicationVersion(QStringLiteral(WENDLEMOOR_VERSION));

    Unit1::TForm1Options options;
#ifdef _WIN32
    // From the wide command line (argv is the ANSI code page), Qt's own
    // options taken out.
    const QStringList arguments = QCoreApplication::arguments();
    for (qsizetype i = 1; i < arguments.size(); ++i)
        options.Arguments.push_back(arguments[i].toStdString());
#else
    for (int i = 1; i < argc; ++i)
        options.Arguments.emplace_back(argv[i]);
#endif
    Unit1::TForm1 form(std::move(options));
    // A kill or a logout closes the window as the user would: the pass ends
    // properly before anything goes.
    platform::OnTerminationSignal(&form, [&form](int) { form.close(); });
    form.show();
    return app.exec();
}
