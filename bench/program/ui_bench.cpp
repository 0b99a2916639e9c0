// The window's UI thread while a first pass runs, and its panes after many
// lines. The real TForm1 (offscreen) against a real pyftpdlib server that this
// program starts on loopback.
//
//   ui_bench --files N   N new 4 KiB files, one Start & Stop pass: how late a
//                        10 ms UI-thread timer ever was (worst and 99th percentile),
//                        and the pass's time against wendlemoor-sync's pass over
//                        the same files (a whole process)
//   ui_bench --lines N   N lines from a worker thread: RSS and lines kept per pane

#include "window/Unit1.h"

#include <QApplication>
#include <QElapsedTimer>
#include <QLineEdit>
#include <QPlainTextEdit>
#include <QProcess>
#include <QPushButton>
#include <QTimer>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <string>
#include <thread>
#include <vector>

namespace fs = std::filesystem;

namespace {

// Runs one of two measurements on a real form, in the thread that owns it. runPass builds a file
// tree and a server under one temp folder, fills in the form, clicks its button and pumps events
// until the form is idle, while a timer records its own delay. runLines adds lines from a second
// thread while this one pumps, and compares rssKiB readings taken before and after. exec() is
// never called, so timers and queued events depend on the processEvents calls made here.
long rssKiB() {
    long pages = 0, resident = 0;
    if (std::FILE* f = std::fopen("/proc/self/statm", "r")) {
        // The first two fields of statm are total and resident size, counted in pages. A short
        // read gives 0, the same as a file that cannot be opened, and runLines checks for 0 before
        // it divides.
        if (std::fscanf(f, "%ld %ld", &pages, &resident) != 2)
            resident = 0;
        std::fclose(f);
    }
    // Pages become KiB: with 4096-byte pages, 2500 resident pages give 2500 * 4 = 10000.
    return resident * (sysconf(_SC_PAGESIZE) / 1024);
}

// Tests done() before it pumps at all, so a condition that already holds returns at once. done()
// runs on the UI thread between batches of events and may read the form directly.
void pumpUntil(const std::function<bool()>& done) {
    while (!done())
        QCoreApplication::processEvents(QEventLoop::AllEvents | QEventLoop::WaitForMoreEvents, 50);
}

int runPass(int files) {
    // The process id in the name keeps runs that overlap out of each other's folders.
    const fs::path work = fs::temp_directory_path() / ("wendlemoor-ui-" + std::to_string(getpid()));
    fs::create_directories(work / "site");
    fs::create_directories(work / "root/www");
    const std::string data(4096, 'x');
    for (int i = 0; i < files; ++i) {
        // A hundred files share a folder: file 250 becomes d2/f250.html. The folder is made when i
        // reaches a multiple of 100, before its first file is written, and the server root gets
        // the same d folders.
        const fs::path folder = work / "site" / ("d" + std::to_string(i / 100));
        if (i % 100 == 0) {
            fs::create_directories(folder);
            fs::create_directories(work / "root/www" / ("d" + std::to_string(i / 100)));
        }
        std::ofstream(folder / ("f" + std::to_string(i) + ".html")) << data;
    }
    QProcess server;
    server.start("/usr/bin/python3", {QString::fromStdString(std::string(WENDLEMOOR_SOURCE_DIR) +
                                                             "/tests/support/ftpd.py"),
                                      "--root", QString::fromStdString((work / "root").string()),
                                      "--log", "/dev/null", "--user", "u", "--password", "p"});
    // The port is taken from the first line the script prints, so nothing can connect before this
    // read.
    server.waitForReadyRead(10000);
    const QString port = QString::fromLatin1(server.readLine()).trimmed();

    Unit1::TForm1Options o;
    o.ConfigPath = (work / "wendlemoor.ini").string();
    o.StateFolder = (work / "state").string();
    o.ErrorBox = [](const QString& m) { std::fprintf(stderr, "error: %s\n", qPrintable(m)); };
    Unit1::TForm1 form(std::move(o));
    form.show();
    // Widgets are looked up by objectName, so these strings must match the names set in the form.
    // Edit1 to Edit6 take the values that the ini file below lists in the same order, apart from
    // the remote folder.
    auto edit = [&form](const char* name) { return form.findChild<QLineEdit*>(name); };
    edit("Edit1")->setText("127.0.0.1:" + port);
    edit("Edit2")->setText("u");
    edit("Edit3")->setText("p");
    edit("Edit4")->setText(QString::fromStdString((work / "site").string()));
    edit("Edit5")->setText("/www/");
    edit("Edit6")->setText("*.*");

    std::vector<double> late;
    QElapsedTimer clock;
    clock.start();
    qint64 last = clock.nsecsElapsed();
    QTimer probe;
    probe.setTimerType(Qt::PreciseTimer);
    probe.setInterval(10);
    // Lateness is the gap since the previous tick less the 10 ms interval: a 35 ms gap records 25,
    // and a gap under 10 ms records 0. A long block of the UI thread therefore shows up in the
    // first tick after it.
    QObject::connect(&probe, &QTimer::timeout, [&] {
        const qint64 now = clock.nsecsElapsed();
        late.push_back(std::max(0.0, double(now - last) / 1e6 - 10.0));
        last = now;
    });
    probe.start();
    const auto t0 = std::chrono::steady_clock::now();
    form.findChild<QPushButton*>("Button3")->click();
    // The click must already have made one of these conditions unmet, because pumpUntil checks
    // before pumping. Waiting for the queue to empty puts the handling of the last queued lines
    // inside the measured time.
    pumpUntil([&] { return !form.Running() && !form.PassActive() && form.QueuedLines() == 0; });
    const double took =
        std::chrono::duration<double>(std::chrono::steady_clock::now() - t0).count();
    probe.stop();
    std::sort(late.begin(), late.end());
    const double worst = late.empty() ? 0 : late.back();
    // Picks an element of the sorted list by rounding down: with 500 ticks, 499 * 0.99 = 494.01,
    // so index 494.
    const double p99 = late.empty() ? 0 : late[std::size_t(double(late.size() - 1) * 0.99)];
    std::printf("first pass of %d new 4 KiB files: %.3f s; UI timer (10 ms) late by %.1f ms at "
                "worst, %.1f ms at the 99th percentile, over %zu ticks; ratio worst lateness / "
                "tick %.2fx (lower is better; aim <= 5x)\n",
                files, took, worst, p99, late.size(), worst / 10.0);
#ifdef WENDLEMOOR_SYNC_EXE
    // The same pass without a window, into folders of its own.
    for (int i = 0; i < files; i += 100)
        fs::create_directories(work / "root/sync" /
                               std::string("d").append(std::to_string(i / 100)));
    {
        // The inner block closes the stream, so the ini file is complete on disk before the
        // process starts.
        std::ofstream ini(work / "sync.ini");
        ini << "[Bench]\nHostname=127.0.0.1:" << port.toStdString() << "\nUsername=u\nPassword=p\n"
            << "Localdir=" << (work / "site").string() << "\nHostdir=/sync/\nFilename=*.*\n";
    }
    QProcess sync;
    QProcessEnvironment env = QProcessEnvironment::systemEnvironment();
    // State goes under the temp folder and the session bus address leads nowhere, which keeps the
    // run apart from the user's own state and desktop session.
    env.insert("XDG_STATE_HOME", QString::fromStdString((work / "sync-state").string()));
    env.insert("DBUS_SESSION_BUS_ADDRESS", "unix:path=/nonexistent");
    sync.setProcessEnvironment(env);
    sync.setStandardOutputFile(QProcess::nullDevice());
    const auto s0 = std::chrono::steady_clock::now();
    sync.start(WENDLEMOOR_SYNC_EXE,
               {"--ini", QString::fromStdString((work / "sync.ini").string()), "startstop"});
    // Waits up to ten minutes. The measured time includes process start and exit, which the
    // window's time does not.
    sync.waitForFinished(600000);
    const double syncTook =
        std::chrono::duration<double>(std::chrono::steady_clock::now() - s0).count();
    std::printf("wendlemoor-sync startstop over the same files: %.3f s (exit %d); ratio window "
                "pass / wendlemoor-sync %.2fx (time, lower is better; aim <= 1.2x)\n",
                syncTook, sync.exitCode(), took / syncTook);
#endif
    // End of input on its stdin is the only stop request the server gets here; it then has five
    // seconds to exit before the folders are removed.
    server.closeWriteChannel();
    server.waitForFinished(5000);
    fs::remove_all(work);
    return 0;
}

int runLines(long lines) {
    const fs::path work = fs::temp_directory_path() / ("wendlemoor-ui-" + std::to_string(getpid()));
    fs::create_directories(work);
    Unit1::TForm1Options o;
    o.ConfigPath = (work / "wendlemoor.ini").string();
    o.StateFolder = (work / "state").string();
    Unit1::TForm1 form(std::move(o));
    form.show();
    // Handles the events that showing the window has queued, so their memory counts in the first
    // reading rather than as growth from the lines.
    QCoreApplication::processEvents();
    const long before = rssKiB();
    std::thread worker([&] {
        // The second argument alternates: even i passes 1 and odd i passes 2, so each value gets
        // half of the lines, give or take one.
        for (long i = 0; i < lines; ++i)
            form.AddMessage("changed : folder/sub/page_" + std::to_string(i) + ".html",
                            1 + int(i % 2));
    });
    while (true) {
        QCoreApplication::processEvents(QEventLoop::AllEvents, 20);
        if (worker.joinable() && form.QueuedLines() == 0) {
            worker.join();
            QCoreApplication::processEvents();
            if (form.QueuedLines() == 0)
                break;
        }
    }
    const long after = rssKiB();
    // blockCount() counts paragraphs, and an empty document already has one, so a pane without
    // lines reports 1.
    std::printf("%ld lines: pane 1 keeps %d, pane 2 keeps %d; RSS %ld KiB before, %ld KiB after "
                "(%+ld KiB), ratio after / before %.2fx (lower is better; aim <= 1.5x)\n",
                lines, form.findChild<QPlainTextEdit*>("Memo1")->document()->blockCount(),
                form.findChild<QPlainTextEdit*>("Memo2")->document()->blockCount(), before, after,
                after - before, before > 0 ? double(after) / double(before) : 0.0);
    fs::remove_all(work);
    return 0;
}

} // namespace

// Arguments are read in pairs and the first known option decides the run; later ones are not
// looked at. An option without a value falls through to the usage text and exit code 2. The
// QApplication has to exist before either function creates the form.
int main(int argc, char** argv) {
    QApplication app(argc, argv);
    for (int i = 1; i + 1 < argc; i += 2) {
        const std::string a = argv[i];
        if (a == "--files")
            return runPass(std::atoi(argv[i + 1]));
        if (a == "--lines")
            return runLines(std::atol(argv[i + 1]));
    }
    std::fprintf(stderr, "usage: ui_bench --files N | --lines N\n");
    return 2;
}
