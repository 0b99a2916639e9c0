// What is installed beside the programs, as a user meets it: the systemd
// unit (run here as systemd would run it, for a name with a space) and the
// man pages (dated from the build, every key of a section described).
#include "headless_fixture.h"

#include "engine/SyncEngineConfig.h"

#include <QProcess>

#include <gtest/gtest.h>

#include <cstdlib>
#include <fstream>
#include <QRegularExpression>
#include <sstream>
#include <string>

using headlesstest::Home;

namespace {

std::string Slurp(const std::string& path) {
    std::ifstream in(path, std::ios::binary);
    std::stringstream s;
    s << in.rdbuf();
    return s.str();
}

std::string Output(const QString& program, const QStringList& args, int* code = nullptr) {
    QProcess p;
    p.start(program, args);
    p.waitForFinished(20000);
    if (code)
        *code = p.exitCode();
    return p.readAllStandardOutput().trimmed().toStdString();
}

const std::string kUnit = std::string(WENDLEMOOR_SOURCE_DIR) + "/dist/systemd/wendlemoor-sync@.service";

} // namespace

// "My Site" as systemctl names it (My\x20Site): %I gives the name back, and
// the unit's command finds the configuration; a configuration error is the
// status the unit does not restart.
TEST(Unit, nameWithASpaceIsFound_configurationErrorNotRestarted) {
    const std::string unit = Slurp(kUnit);
    const QRegularExpressionMatch m =
        QRegularExpression("\nExecStart=/usr/bin/wendlemoor-sync (.*)\n")
            .match(QString::fromStdString(unit));
    ASSERT_TRUE(m.hasMatch());
    const std::string args = m.captured(1).toStdString();
    EXPECT_EQ(unit.find("%i"), std::string::npos) << "the escaped name is no configuration name";
    EXPECT_EQ(unit.find("network-online"), std::string::npos);
    EXPECT_NE(unit.find("\nRestartPreventExitStatus=2\n"), std::string::npos);
    EXPECT_NE(unit.find("\nRestart=on-failure\n"), std::string::npos);

    const std::string instance = Output("systemd-escape", {"My Site"});
    ASSERT_EQ(instance, "My\\x20Site");
    const std::string name = Output("systemd-escape", {"--unescape", QString::fromStdString(instance)});
    // The words of ExecStart, %I replaced as systemd does: a quoted word stays one.
    QStringList words;
    std::string word;
    bool quoted = false;
    for (std::size_t i = 0; i <= args.size(); ++i) {
        const char c = i < args.size() ? args[i] : ' ';
        if (c == '"') {
            quoted = !quoted;
        } else if (c == ' ' && !quoted) {
            if (!word.empty())
                words << QString::fromStdString(word);
            word.clear();
        } else if (c == '%' && i + 1 < args.size() && args[i + 1] == 'I') {
            word += name;
            ++i;
        } else {
            word += c;
        }
    }
    ASSERT_EQ(words, (QStringList{"--config", "My Site", "start"}));

    Home home;
    testsupport::TempDir site{"wendlemoor-site"};
    // startstop in place of start: the same lookup, and an end to wait for.
    words.last() = "startstop";
    home.writeIni("[My Site]\nHostname=127.0.0.1:1\nLocaldir=" + site.path() + "\nHostdir=/\n");
    auto r = headlesstest::RunSync(home, words);
    EXPECT_EQ(r.code, 0) << r.out << r.err; // nothing to send: found and done
    EXPECT_NE(r.out.find("Nothing to send"), std::string::npos) << r.out;

    home.writeIni("[Other]\nHostname=h\n");
    words.last() = "start";
    r = headlesstest::RunSync(home, words);
    EXPECT_EQ(r.code, 2) << "a configuration error, which the unit does not restart";
    EXPECT_NE(r.err.find("Unknown configuration \"My Site\""), std::string::npos) << r.err;
}

// The pages carry the date of the build, render without warnings, and
// wendlemoor(1) describes the schemes and every key of a section.
TEST(ManPages, datedFromTheBuild_renderCleanly_describeEveryKey) {
    std::string expected;
    if (const char* epoch = std::getenv("SOURCE_DATE_EPOCH"))
        expected = Output("date", {"-u", "-d", QString("@") + epoch, "+%Y-%m-%d"});
    else
        expected = Output("git", {"-C", WENDLEMOOR_SOURCE_DIR, "log", "-1", "--format=%cd",
                               "--date=format-local:%Y-%m-%d"});
    ASSERT_FALSE(expected.empty());
    for (const char* page : {"wendlemoor", "wendlemoor-sync"}) {
        SCOPED_TRACE(page);
        const std::string built = std::string(WENDLEMOOR_DIST_DIR) + "/man/" + page + ".1";
        const std::string text = Slurp(built);
        ASSERT_FALSE(text.empty()) << built;
        const std::string head = text.substr(0, text.find('\n'));
        EXPECT_NE(head.find("\"" + expected + "\""), std::string::npos) << head;
        QProcess man;
        QProcessEnvironment env = QProcessEnvironment::systemEnvironment();
        env.insert("LC_ALL", "C.UTF-8");
        env.insert("MANWIDTH", "80");
        man.setProcessEnvironment(env);
        man.start("man", {"--warnings", "-l", QString::fromStdString(built)});
        ASSERT_TRUE(man.waitForFinished(20000));
        EXPECT_EQ(man.readAllStandardError().toStdString(), "");
        EXPECT_GT(man.readAllStandardOutput().size(), 1000);
    }

    const std::string page = Slurp(std::string(WENDLEMOOR_DIST_DIR) + "/man/wendlemoor.1");
    SyncEngine::TSectionOptions all;
    all.Exclude = "";
    std::vector<std::string> keys = {"Hostname", "Username", "Localdir", "Hostdir",
                                     "Filename", "Password", "MinimizeToTray"};
    for (const auto& [key, value] : SyncEngine::SectionOptionValues(all))
        keys.push_back(key);
    for (const std::string& key : keys)
        EXPECT_TRUE(QRegularExpression(QString::fromStdString("\n\\.B[IR]? " + key + "="))
                        .match(QString::fromStdString(page))
                        .hasMatch())
            << key << " is not described";
    for (const char* scheme : {"ftpes://", "ftps://", "sftp://"})
        EXPECT_NE(page.find(scheme), std::string::npos) << scheme;
}
