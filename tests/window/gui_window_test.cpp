// The window itself: its controls, the remote folder field, the command line,
// the folder browser. No server involved.
#include "gui_fixture.h"

#include "window/GuiText.h"

#include <QDir>
#include <QComboBox>
#include <QFontInfo>
#include <QGroupBox>
#include <QLabel>
#include <QPlainTextEdit>
#include <QTimer>

using guitest::Window;

namespace {

struct ControlRow {
    const char* name;
    const char* kind;
    const char* parent;
    int x, y, w, h; // w, h < 0: sized to the caption
    const char* text;
};

const ControlRow kControls[] = {
    {"Panel1", "QFrame", "TForm1", 0, 0, 579, 105, nullptr},
    {"Label1", "QLabel", "Panel1", 32, 16, -1, -1, "host ftp"},
    {"Edit1", "QLineEdit", "Panel1", 72, 8, 121, 21, ""},
    {"Label2", "QLabel", "Panel1", 192, 16, -1, -1, "username"},
    {"Edit2", "QLineEdit", "Panel1", 248, 8, 121, 21, ""},
    {"Label3", "QLabel", "Panel1", 384, 16, -1, -1, "password"},
    {"Edit3", "QLineEdit", "Panel1", 440, 8, 121, 21, ""},
    {"Label4", "QLabel", "Panel1", 16, 40, -1, -1, "local folder"},
    // One pixel narrower than the form has it: the browse button starts there.
    {"Edit4", "QLineEdit", "Panel1", 72, 32, 200, 21, nullptr},
    // Centred on its field (the form has it at 40, its bottom on the Config box).
    {"Button1", "QPushButton", "Panel1", 272, 34, 25, 17, "..."},
    {"Label5", "QLabel", "Panel1", 312, 40, -1, -1, "remote folder"},
    {"Edit5", "QLineEdit", "Panel1", 376, 32, 185, 21, nullptr},
    {"Label7", "QLabel", "Panel1", 32, 64, -1, -1, "Files"},
    {"Edit6", "QLineEdit", "Panel1", 72, 56, 65, 21, "*.*"},
    // Under the Files field, where the layout had room.
    {"ButtonHistory", "QPushButton", "Panel1", 4, 80, 64, 21, "History"},
    {"ButtonOptions", "QPushButton", "Panel1", 72, 80, 65, 21, "Options..."},
    {"GroupBox1", "QGroupBox", "Panel1", 144, 56, 249, 41, nullptr},
    {"ComboBoxCfg", "QComboBox", "GroupBox1", 8, 16, 153, 21, nullptr},
    {"ButtonSave", "QPushButton", "GroupBox1", 168, 16, 75, 17, "Save"},
    {"Button2", "QPushButton", "Panel1", 408, 64, 65, 25, "Start"},
    {"Button3", "QPushButton", "Panel1", 480, 64, 65, 25, "Start & Stop"},
    {"Panel2", "QFrame", "TForm1", 0, 105, 240, 280, nullptr},
    {"Panel3", "QFrame", "TForm1", 240, 105, 339, 280, nullptr},
};

// As shown: without the mnemonic's mark.
QString TextOf(QWidget* w) {
    if (auto* l = qobject_cast<QLabel*>(w))
        return Gui::WithoutMnemonic(l->text());
    if (auto* e = qobject_cast<QLineEdit*>(w))
        return e->text();
    if (auto* b = qobject_cast<QPushButton*>(w))
        return Gui::WithoutMnemonic(b->text());
    return {};
}

} // namespace

TEST(Window, controlsHaveTheirNamesKindsPlacesAndCaptions) {
#ifdef _WIN32
    GTEST_SKIP() << "measures the window's 11-pixel font as Linux's fonts draw it; under Wine "
                    "Qt finds no such font and draws with another (see the screenshot)";
#endif
    Window w;
    Unit1::TForm1& f = *w.form;
    EXPECT_EQ(f.objectName(), "TForm1");
    EXPECT_EQ(f.pos(), QPoint(204, 109));
    // 587x412 with a frame; the client area carries the panels.
    EXPECT_EQ(f.size(), QSize(579, 385));
    EXPECT_TRUE(f.windowTitle().startsWith("Wendlemoor 1.21")) << f.windowTitle().toStdString();
    EXPECT_GT(f.windowTitle().size(), QString("Wendlemoor 1.21").size()); // the author line
    EXPECT_EQ(QFontInfo(f.font()).pixelSize(), 11);

    f.show(); // layouts place the panels on show
    for (const auto& row : kControls) {
        SCOPED_TRACE(row.name);
        QWidget* c = f.findChild<QWidget*>(row.name);
        ASSERT_NE(c, nullptr);
        EXPECT_TRUE(c->inherits(row.kind)) << c->metaObject()->className();
        ASSERT_NE(c->parentWidget(), nullptr);
        EXPECT_EQ(c->parentWidget()->objectName(), row.parent);
        if (row.w >= 0) {
            EXPECT_EQ(c->geometry(), QRect(row.x, row.y, row.w, row.h));
        } else {
            // Labels end just before the field they name (labelsLineUpWithTheirFields).
            EXPECT_GE(c->width(), c->sizeHint().width());
        }
        if (row.text) {
            EXPECT_EQ(TextOf(c), row.text);
        }
    }
    EXPECT_EQ(w.edit("Edit3")->echoMode(), QLineEdit::Password);
    auto* combo = w.child<QComboBox>("ComboBoxCfg");
    EXPECT_TRUE(combo->isEditable());
    EXPECT_EQ(combo->currentText(), "Default");
    EXPECT_EQ(w.edit("Edit5")->text(), "/"); // the field is always normalised

    auto* label6 = w.child<QLabel>("Label6");
    EXPECT_EQ(label6->text(), "0 files");
    EXPECT_EQ(label6->geometry().right() + 1, 544 + 27); // right-justified
    EXPECT_EQ(label6->y(), 89);                          // clear of Start & Stop's corner
    EXPECT_TRUE(label6->alignment() & Qt::AlignRight);

    EXPECT_FALSE(f.Timer1.isActive());
    EXPECT_FALSE(f.Running());
    EXPECT_TRUE(f.Pass().FirstSearch);
    EXPECT_FALSE(f.Engine().StopAfterPass);
}

// Each label ends just before its field and is centred on it, so their
// text lines up; moved, when at all, not onto the control left of it.
TEST(Window, labelsLineUpWithTheirFields) {
#ifdef _WIN32
    GTEST_SKIP() << "measures the window's 11-pixel font as Linux's fonts draw it; under Wine "
                    "Qt finds no such font and draws with another (see the screenshot)";
#endif
    Window w;
    w.form->show();
    const std::tuple<const char*, const char*, const char*> rows[] = {
        {"Label1", "Edit1", nullptr}, {"Label2", "Edit2", "Edit1"},   {"Label3", "Edit3", "Edit2"},
        {"Label4", "Edit4", nullptr}, {"Label5", "Edit5", "Button1"}, {"Label7", "Edit6", nullptr}};
    for (auto [label, field, before] : rows) {
        SCOPED_TRACE(label);
        auto* l = w.child<QLabel>(label);
        QWidget* f = w.child<QWidget>(field);
        EXPECT_LE(l->x() + l->sizeHint().width(), f->x());
        EXPECT_GE(l->x() + l->width(), f->x() - 8);
        EXPECT_EQ(l->geometry().center().y(), f->geometry().center().y());
        EXPECT_TRUE(l->alignment() & Qt::AlignVCenter);
        if (before) {
            EXPECT_GT(l->x(), w.child<QWidget>(before)->geometry().right());
        }
    }
}

// The panes fill the window below the fields and share its width as the form
// does (240 and 339); the fields grow with the window, the form's places at
// its own size. A window is never narrower than the form.
TEST(Window, panesAndFieldsGrowWithTheWindow) {
    Window w;
    Unit1::TForm1& f = *w.form;
    f.show();
    for (QSize size : {QSize(579, 385), QSize(900, 700), QSize(1158, 300)}) {
        SCOPED_TRACE(size.width());
        f.resize(size);
        guitest::WaitUntil([&] { return f.size() == size; });
        QCoreApplication::processEvents();
        auto* p1 = w.child<QWidget>("Panel1");
        auto* p2 = w.child<QWidget>("Panel2");
        auto* p3 = w.child<QWidget>("Panel3");
        EXPECT_EQ(p1->geometry(), QRect(0, 0, size.width(), 105));
        EXPECT_EQ(p2->geometry().top(), 105);
        EXPECT_EQ(p2->height(), size.height() - 105);
        EXPECT_EQ(p2->width() + p3->width(), size.width());
        EXPECT_NEAR(p2->width() * 339.0, p3->width() * 240.0, 339.0 * 2);
        EXPECT_EQ(p3->geometry().right(), size.width() - 1);
        EXPECT_EQ(w.child<QWidget>("Memo1")->geometry(), p2->rect());
        EXPECT_EQ(w.child<QWidget>("Memo2")->geometry(), p3->rect());
        const int extra = size.width() - 579;
        EXPECT_EQ(w.edit("Edit1")->width() + w.edit("Edit2")->width() + w.edit("Edit3")->width(),
                  3 * 121 + extra);
        EXPECT_EQ(w.edit("Edit4")->width() + w.edit("Edit5")->width(), 200 + 185 + extra);
        EXPECT_EQ(w.edit("Edit3")->geometry().right(), 560 + extra);
        EXPECT_EQ(w.button("Button3")->geometry().right(), 544 + extra);
        EXPECT_EQ(w.child<QLabel>("Label6")->geometry().right(), 570 + extra);
    }
    f.resize(400, 150);
    QCoreApplication::processEvents();
    EXPECT_GE(f.width(), 579);
}

TEST(Window, remoteFolderIsNormalised) {
    const std::pair<const char*, const char*> table[] = {
        {"\\", "/"},       {"a\\b", "a/b/"},     {"a/b/", "a/b/"},       {"", "/"},
        {"/www", "/www/"}, {"\\www\\", "/www/"}, {"/a\\b/c", "/a/b/c/"}, {"é/ü", "é/ü/"},
    };
    Window w;
    QLineEdit* e = w.edit("Edit5");
    int changes = 0;
    QObject::connect(e, &QLineEdit::textChanged, [&] { ++changes; });
    for (auto [typed, shown] : table) {
        SCOPED_TRACE(typed);
        e->setText(QString::fromUtf8(typed));
        EXPECT_EQ(e->text(), QString::fromUtf8(shown));
    }
    // The same text again raises nothing.
    changes = 0;
    e->setText("/same/");
    e->setText("/same/");
    EXPECT_EQ(changes, 1);
}

// Typed as a person types, one key at a time: the "/" the field appends is
// typed over, never doubled.
TEST(Window, typingInRemoteFolderKeepsTheCaretBeforeTheSlash) {
    const std::pair<const char*, const char*> table[] = {
        {"www", "www/"}, {"/msg2/", "/msg2/"}, {"a/b/", "a/b/"}, {"\\a\\", "/a/"}, {"/", "/"}};
    Window w;
    QLineEdit* e = w.edit("Edit5");
    for (auto [typed, shown] : table) {
        SCOPED_TRACE(typed);
        e->clear(); // becomes "/"
        e->setCursorPosition(0);
        for (char c : std::string(typed))
            e->insert(QString(QChar(c)));
        EXPECT_EQ(e->text(), shown);
    }
}

TEST(Window, commandLineStartsOrNot) {
    struct Row {
        std::vector<std::string> args;
        bool running;
        bool stopAfterPass;
    };
    const Row table[] = {
        {{}, false, false},
        {{"start"}, true, false},
        {{"START"}, true, false},
        {{"Start"}, true, false},
        {{"startstop"}, true, true},
        {{"StartStop"}, true, true},
        {{"stop"}, false, false},
        {{"start-stop"}, false, false},
        {{"  start"}, false, false},
        {{"other", "start"}, false, false}, // only the first argument counts
        {{"start", "startstop"}, true, false},
    };
    for (const auto& row : table) {
        SCOPED_TRACE(row.args.empty() ? std::string("(none)") : row.args[0]);
        testsupport::TempDir local;
        Window w(row.args, 1.0, "[Default]\nHostname=127.0.0.1:1\nLocaldir=" + local.path() + "\n");
        EXPECT_EQ(w.form->Running(), row.running);
        EXPECT_EQ(w.form->Engine().StopAfterPass, row.stopAfterPass);
        EXPECT_EQ(TextOf(w.button("Button2")), row.running ? "Stop" : "Start");
        // The pass itself waits for the store's answer about the password.
        ASSERT_TRUE(w.waitPassword());
        const auto searched = [&] {
            return w.pane(1).contains("First search, searching all modified files today");
        };
        EXPECT_EQ(row.running ? guitest::WaitUntil(searched) : searched(), row.running);
        if (row.running) {
            w.button("Button2")->click(); // off again; the empty pass ends by itself
            EXPECT_TRUE(w.waitIdle());
        }
        EXPECT_TRUE(w.errors.empty()) << w.errors.front().toStdString();
    }
}

// The browser opens at the field's folder (the nearest one that exists) and
// its answer fills the field; Cancel leaves it.
TEST(Window, browseButtonStartsAtTheFieldsFolderAndPutsTheChosenOneIntoIt) {
    Window w;
    testsupport::TempDir site{"wendlemoor-site"};
    const std::string sub = site.mkdir("sub");
    std::vector<QString> titles, starts;
    QString answer = "/chosen/folder";
    w.form->BrowseFolder = [&](QWidget* owner, const QString& title, const QString& start) {
        EXPECT_EQ(owner, w.form.get());
        titles.push_back(title);
        starts.push_back(start);
        return answer;
    };
    w.edit("Edit4")->setText(QString::fromStdString(sub));
    w.button("Button1")->click();
    EXPECT_EQ(w.edit("Edit4")->text(), QDir::toNativeSeparators("/chosen/folder"));
    answer.clear(); // cancelled
    w.edit("Edit4")->setText(QString::fromStdString(sub + "/gone/deeper"));
    w.button("Button1")->click();
    EXPECT_EQ(w.edit("Edit4")->text(), QString::fromStdString(sub + "/gone/deeper"));
    ASSERT_EQ(titles.size(), 2u);
    EXPECT_EQ(titles[0], "Choose the local folder");
    EXPECT_EQ(starts, (std::vector<QString>{QString::fromStdString(sub),
                                            QString::fromStdString(sub)}));
}

TEST(Window, passwordIsMaskedInDisplayLines) {
    const std::pair<const char*, const char*> table[] = {
        {"> PASS hunter2", "> PASS ****"},
        {"> pass hunter2", "> PASS ****"},
        {"PASS hunter2", "PASS ****"},
        {"> PASS", "> PASS ****"},
        // Only where it is sent: other lines stay as they are, even when
        // they hold the password's text (a host named like it).
        {"Connecting to ftp.example.org:21", "Connecting to ftp.example.org:21"},
        {"> USER ftp", "> USER ftp"},
        {"Connecting to sftp://bob:hunter2@host/", "Connecting to sftp://bob:****@host/"},
        {"ftps://bob:p@ss@host:990 and ftp://host/x", "ftps://bob:****@host:990 and ftp://host/x"},
        {"> PASSIVE", "> PASSIVE"},
        {"> USER bob", "> USER bob"},
    };
    for (auto [line, shown] : table) {
        SCOPED_TRACE(line);
        EXPECT_EQ(SyncEngine::MaskPassword(line), shown);
    }
}
