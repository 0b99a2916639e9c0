// The window as a person meets it, in each of its states (empty, filled,
// running, with the options, the trust question and the history open), in
// the default look, dark ones (a style, a style sheet) and with a wide
// fallback font: no two controls on top of each other, every caption whole,
// every control reached by Tab in order and out of each pane, every field
// named for a screen reader, a mnemonic on each button.
#include "gui_fixture.h"

#include "window/GuiText.h"

#include <QAbstractSpinBox>
#include <QAccessible>
#include <QApplication>
#include <QCheckBox>
#include <QComboBox>
#include <QDialog>
#include <QDialogButtonBox>
#include <QFontInfo>
#include <QGroupBox>
#include <QPalette>
#include <QStyle>
#include <QStyleFactory>
#include <QStyleOptionButton>
#include <QStyleOptionComboBox>
#include <QStyleOptionGroupBox>
#include <QTest>

#include <map>
#include <set>

using guitest::Window;

namespace {

// A control a person sees, not a part of one (a combo box's own line edit,
// a pane's scroll bar).
bool IsControl(const QWidget* w, const QWidget* root) {
    // A widget is judged by its class, so plain containers and layout helpers drop out here. A
    // line edit inside a combo box or spin box still passes this test, and it takes the walk up
    // its parents below to reject it.
    if (!(qobject_cast<const QLabel*>(w) || qobject_cast<const QAbstractButton*>(w) ||
          qobject_cast<const QLineEdit*>(w) || qobject_cast<const QComboBox*>(w) ||
          qobject_cast<const QAbstractSpinBox*>(w) || qobject_cast<const QPlainTextEdit*>(w) ||
          qobject_cast<const QGroupBox*>(w)))
        return false;
    // The walk starts at the parent, so a text pane, itself a scroll area, is not rejected for
    // being one. A group box is not in the list, so the controls inside it still count. inherits()
    // matches derived classes as well.
    for (const QWidget* p = w->parentWidget(); p && p != root; p = p->parentWidget())
        if (p->inherits("QComboBox") || p->inherits("QAbstractSpinBox") ||
            p->inherits("QAbstractScrollArea") || p->inherits("QLineEdit"))
            return false;
    return true;
}

// Visibility is asked relative to root, so a control hidden on purpose is left out whether or not
// root itself is on the screen. The order is that of the object tree, not of the Tab chain or the
// layout.
std::vector<QWidget*> Controls(QWidget* root) {
    std::vector<QWidget*> out;
    for (QWidget* w : root->findChildren<QWidget*>())
        if (w->isVisibleTo(root) && IsControl(w, root))
            out.push_back(w);
    return out;
}

// The object name where there is one, otherwise the class name with the caption of a button or
// label. Besides labelling failures, the result is compared with kMainTabOrder, so the main
// window's controls must keep their object names.
QString Name(const QWidget* w) {
    return w->objectName().isEmpty()
               ? QString::fromLatin1(w->metaObject()->className()) + " " +
                     (qobject_cast<const QAbstractButton*>(w)
                          ? qobject_cast<const QAbstractButton*>(w)->text()
                      : qobject_cast<const QLabel*>(w) ? qobject_cast<const QLabel*>(w)->text()
                                                       : QString())
               : w->objectName();
}

// mapTo() needs root to be an ancestor of w. Putting each rectangle in root's coordinates makes
// controls from different group boxes comparable.
QRect InRoot(const QWidget* w, const QWidget* root) {
    return QRect(w->mapTo(root, QPoint(0, 0)), w->size());
}

void ExpectNoOverlap(QWidget* root) {
    const auto controls = Controls(root);
    for (std::size_t i = 0; i < controls.size(); ++i)
        for (std::size_t j = i + 1; j < controls.size(); ++j) {
            QWidget *a = controls[i], *b = controls[j];
            // A group box encloses its own controls by design, so a pair in which one contains the
            // other is no overlap.
            if (a->isAncestorOf(b) || b->isAncestorOf(a))
                continue;
            // QRect counts whole pixels: a control covering x 0 to 9 and a neighbour starting at x
            // 10 touch without intersecting.
            EXPECT_FALSE(InRoot(a, root).intersects(InRoot(b, root)))
                << Name(a).toStdString() << " and " << Name(b).toStdString() << " overlap";
        }
}

// Compares the space each control was given with what its text needs in the control's own font.
// The inner space of buttons, group boxes and combo boxes comes from the active style, so padding
// added by a style sheet counts against the caption.
void ExpectCaptionsFit(QWidget* root) {
    for (QWidget* w : Controls(root)) {
        SCOPED_TRACE(Name(w).toStdString());
        const QFontMetrics fm = w->fontMetrics();
        if (auto* b = qobject_cast<QPushButton*>(w)) {
            QStyleOptionButton o;
            o.initFrom(b);
            o.text = b->text();
            const QRect room = b->style()->subElementRect(QStyle::SE_PushButtonContents, &o, b);
            // The ampersand that marks a mnemonic is not drawn as a character, so it is removed
            // before measuring. The height check below allows two pixels of slack.
            EXPECT_LE(fm.horizontalAdvance(Gui::WithoutMnemonic(b->text())), room.width());
            EXPECT_LE(fm.ascent() + fm.descent(), room.height() + 2) << "cut at top or bottom";
        } else if (auto* l = qobject_cast<QLabel*>(w)) {
            // A wrapping label may be narrower than its text, so what matters is the height it
            // needs at its present width. A label that does not wrap must have its full hinted
            // width and the height of one line.
            if (l->wordWrap()) {
                EXPECT_LE(l->heightForWidth(l->width()), l->height());
            } else {
                EXPECT_LE(l->sizeHint().width(), l->width());
                EXPECT_LE(fm.height(), l->height());
            }
        } else if (auto* c = qobject_cast<QCheckBox*>(w)) {
            EXPECT_LE(c->sizeHint().width(), c->width());
        } else if (auto* g = qobject_cast<QGroupBox*>(w)) {
            QStyleOptionGroupBox o;
            o.initFrom(g);
            o.text = g->title();
            o.subControls = QStyle::SC_GroupBoxLabel | QStyle::SC_GroupBoxFrame;
            const QRect label =
                g->style()->subControlRect(QStyle::CC_GroupBox, &o, QStyle::SC_GroupBoxLabel, g);
            // Two separate failures: a title rectangle that sticks out of the box, and one that
            // lies inside it but is too narrow for the text.
            EXPECT_TRUE(g->rect().contains(label));
            EXPECT_GE(label.width(), fm.horizontalAdvance(Gui::WithoutMnemonic(g->title())));
        } else if (auto* c = qobject_cast<QComboBox*>(w)) {
            QStyleOptionComboBox o;
            o.initFrom(c);
            // Styles may place the arrow and the text field differently for an editable box, so
            // the option has to carry this flag before either rectangle is asked for.
            o.editable = c->isEditable();
            o.subControls = QStyle::SC_All;
            const QRect arrow =
                c->style()->subControlRect(QStyle::CC_ComboBox, &o, QStyle::SC_ComboBoxArrow, c);
            const QRect field = c->style()->subControlRect(QStyle::CC_ComboBox, &o,
                                                           QStyle::SC_ComboBoxEditField, c);
            EXPECT_TRUE(!arrow.isEmpty() && c->rect().contains(arrow)) << "no room for the arrow";
            EXPECT_FALSE(field.intersects(arrow));
            // Measures the entry now selected; longer entries further down the list are not looked
            // at.
            EXPECT_GE(field.width(), fm.horizontalAdvance(c->currentText()));
        }
    }
}

// Every control Tab can reach has a name a screen reader says.
void ExpectNamed(QWidget* root) {
    for (QWidget* w : Controls(root)) {
        // Captions and group boxes that Tab does not stop at need no name of their own here.
        if (!(w->focusPolicy() & Qt::TabFocus))
            continue;
        QAccessibleInterface* a = QAccessible::queryAccessibleInterface(w);
        ASSERT_NE(a, nullptr);
        EXPECT_FALSE(a->text(QAccessible::Name).trimmed().isEmpty()) << Name(w).toStdString();
    }
}

// The control that has the focus, as named: the combo box, not its own line edit.
QWidget* Focused() {
    // The focus may sit on an inner widget, so this climbs until it meets a control or the
    // top-level window. The result is null when nothing has the focus.
    QWidget* w = QApplication::focusWidget();
    while (w && w->parentWidget() && !IsControl(w, w->window()))
        w = w->parentWidget();
    return w;
}

// Declared ahead because TabCycle puts the list into its failure messages, while the definition
// stands below it.
QStringList Names(const std::vector<QWidget*>& ws);

// Presses Tab (or Shift+Tab) until the focus comes back; what it met, in order.
std::vector<QWidget*> TabCycle(QWidget* first, bool back = false, int most = 60) {
    // The focus may arrive only after events have been handled, hence the wait. The returned list
    // begins with first and does not repeat it at the end: a ring of A, B, C gives A, B, C. A pane
    // that swallowed Tab would be met again and again until the limit of presses ends the loop
    // with a failure.
    first->setFocus(Qt::TabFocusReason);
    EXPECT_TRUE(guitest::WaitUntil([&] { return Focused() == first; }))
        << Name(first).toStdString();
    std::vector<QWidget*> met{first};
    for (int i = 0; i < most; ++i) {
        // The key press needs a widget to go to. If the previous press lost the focus, the list
        // already ends with a null entry, which Names prints as "(none)".
        if (!QApplication::focusWidget()) {
            ADD_FAILURE() << "the focus left the window after "
                          << Names(met).join(", ").toStdString();
            return met;
        }
        QTest::keyClick(QApplication::focusWidget(), Qt::Key_Tab,
                        back ? Qt::ShiftModifier : Qt::NoModifier);
        QWidget* now = Focused();
        if (now == first)
            return met;
        met.push_back(now);
    }
    ADD_FAILURE() << "Tab never came back to " << Name(first).toStdString();
    return met;
}

QStringList Names(const std::vector<QWidget*>& ws) {
    QStringList out;
    for (QWidget* w : ws)
        out << (w ? Name(w) : QStringLiteral("(none)"));
    return out;
}

// A dialog: Tab reaches every control that takes the focus, and leaves text panes.
void ExpectTabReachesAll(QWidget* root) {
    // Disabled controls are left out because Tab passes them by. Unlike ExpectMainTabOrder, this
    // checks that each control is reached and not in which order.
    std::vector<QWidget*> focusable;
    for (QWidget* w : Controls(root))
        if ((w->focusPolicy() & Qt::TabFocus) && w->isEnabled())
            focusable.push_back(w);
    // Must end the function on failure, since front() on an empty vector is undefined.
    ASSERT_FALSE(focusable.empty());
    const auto met = TabCycle(focusable.front());
    const std::set<QWidget*> reached(met.begin(), met.end());
    for (QWidget* w : focusable)
        EXPECT_TRUE(reached.count(w)) << Name(w).toStdString() << " not reached by Tab in "
                                      << Names(met).join(", ").toStdString();
}

void ExpectLooksRight(QWidget* root) {
    ExpectNoOverlap(root);
    ExpectCaptionsFit(root);
    ExpectNamed(root);
}

// Each button's mnemonic, unique among the window's captions.
void ExpectMnemonics(QWidget* root) {
    std::map<QChar, QString> taken;
    for (QWidget* w : Controls(root)) {
        QString caption;
        if (auto* b = qobject_cast<QAbstractButton*>(w))
            caption = b->text();
        else if (auto* l = qobject_cast<QLabel*>(w))
            caption = l->text();
        else if (auto* g = qobject_cast<QGroupBox*>(w))
            caption = g->title();
        // A doubled ampersand is a literal one in Qt. It is replaced by two characters so that
        // positions still match the caption: "A && &B" becomes "A __ &B", the marker is found at
        // 5, and caption[6] is the key B.
        const qsizetype at = QString(caption).replace("&&", "__").indexOf('&');
        if (at < 0) {
            // "..." has no letter; it is named and reached by Tab.
            if (qobject_cast<QAbstractButton*>(w) && caption != "...")
                ADD_FAILURE() << "no mnemonic on " << Name(w).toStdString();
            continue;
        }
        // Lower case, because Alt with a letter does not tell "&Save" from "&send": both would
        // claim s.
        const QChar key = caption[at + 1].toLower();
        EXPECT_FALSE(taken.count(key))
            << "&" << QString(key).toStdString() << " of " << Name(w).toStdString() << " is "
            << taken[key].toStdString() << "'s too";
        taken[key] = Name(w);
    }
}

// One appearance to test in. A null pointer or false leaves that aspect as it was. LookScope
// applies style, dark and styleSheet; family is applied by the test to its window.
struct Look {
    const char* name;
    const char* style; // nullptr: the default
    bool dark;
    const char* family;     // nullptr: the window's own font
    const char* styleSheet; // a dark theme as users write them, with padded buttons
};

const Look kLooks[] = {
    {"default", nullptr, false, nullptr, nullptr},
    {"dark", "Windows", true, nullptr, nullptr},
    // What a desktop without the condensed face would give.
    {"wide font", nullptr, false, "DejaVu Sans", nullptr},
    {"dark style sheet", nullptr, false, nullptr,
     "QWidget { background-color: #2d2d30; color: #dcdcdc; }"
     "QLineEdit, QPlainTextEdit, QComboBox { background-color: #1e1e1e;"
     " border: 1px solid #555; padding: 1px 4px; }"
     "QPushButton { background-color: #3c3c40; border: 1px solid #666;"
     " border-radius: 3px; padding: 3px 8px; }"},
};

// The constructor derives a whole palette from the button and window colours; the text and field
// background roles are then set outright so that they do not depend on that derivation.
QPalette Dark() {
    QPalette p(QColor(53, 53, 53), QColor(45, 45, 48));
    p.setColor(QPalette::WindowText, QColor(220, 220, 220));
    p.setColor(QPalette::Text, QColor(220, 220, 220));
    p.setColor(QPalette::ButtonText, QColor(220, 220, 220));
    p.setColor(QPalette::Base, QColor(30, 30, 30));
    return p;
}

// Puts the look on the application for one scope.
struct LookScope {
    // These initialisers run before the constructor's body, so they hold the look from before the
    // change. The style is kept by name because setStyle() deletes the style it replaces, which
    // would leave a saved pointer dangling.
    QString style = QApplication::style()->name();
    QPalette palette = QApplication::palette();
    explicit LookScope(const Look& look) {
        if (look.style)
            QApplication::setStyle(QStyleFactory::create(QString::fromLatin1(look.style)));
        if (look.dark)
            QApplication::setPalette(Dark());
        if (look.styleSheet)
            qApp->setStyleSheet(QString::fromLatin1(look.styleSheet));
    }
    ~LookScope() {
        // The sheet goes first, so the style is replaced without it, and the palette comes last,
        // so that the saved colours stand after the change of style.
        qApp->setStyleSheet(QString());
        QApplication::setStyle(QStyleFactory::create(style));
        QApplication::setPalette(palette);
    }
};

// Object names in the order Tab must visit them. A control that takes Tab but is missing here
// makes the comparison fail, so a new one has to be entered at its place. Both panes are listed,
// which also proves that Tab gets out of them.
const char* const kMainTabOrder[] = {"Edit1",         "Edit2",       "Edit3",      "Edit4",
                                     "Button1",       "Edit5",       "Edit6",      "ButtonHistory",
                                     "ButtonOptions", "ComboBoxCfg", "ButtonSave", "Button2",
                                     "Button3",       "Memo1",       "Memo2"};

// Controls disabled in the present state are dropped from the table, so one table serves the
// empty, filled and running window. Edit1 must be enabled, as both walks start there. Going
// backwards keeps the start and reverses the rest: A, B, C becomes A, C, B.
void ExpectMainTabOrder(Window& w) {
    QStringList expected;
    for (const char* name : kMainTabOrder)
        if (w.child<QWidget>(name)->isEnabled())
            expected << name;
    EXPECT_EQ(Names(TabCycle(w.child<QWidget>("Edit1"))), expected);
    QStringList backwards{expected.first()};
    for (qsizetype i = expected.size() - 1; i > 0; --i)
        backwards << expected[i];
    EXPECT_EQ(Names(TabCycle(w.child<QWidget>("Edit1"), true)), backwards);
}

// Keyboard focus belongs to the active window, so the Tab walks and mnemonic presses need the
// activation and not just the showing.
void Show(QWidget* window) {
    window->show();
    window->activateWindow();
    EXPECT_TRUE(QTest::qWaitForWindowActive(window));
}

} // namespace

// Takes one window per look through its states in sequence, each block relying on what the one
// before left behind, then opens the dialogs on top of it. The traces name the look and the state
// in any failure.
TEST(WindowAsAWhole, everyStateInEveryLookIsWholeAndReachable) {
#ifdef _WIN32
    GTEST_SKIP() << "measures the window with the fonts Linux's package depends on";
#endif
    for (const Look& look : kLooks) {
        SCOPED_TRACE(look.name);
        // Declared before the window, so it is destroyed after it: the window lives entirely
        // within one look.
        LookScope scope(look);
        testsupport::TempDir local{"wendlemoor-site"};
        Window w;
        Unit1::TForm1& f = *w.form;
        // The family is changed before the window is shown and measured, and the size and other
        // font properties are kept. Without a forced family, the font actually found is checked,
        // since a substitute would have other widths and make the measurements below say something
        // else.
        if (look.family) {
            QFont font = f.font();
            font.setFamilies({QString::fromLatin1(look.family)});
            f.setFont(font);
        } else {
            // The face the package depends on (fonts-dejavu-extra), found.
            EXPECT_EQ(QFontInfo(f.font()).family().toStdString(), "DejaVu Sans Condensed");
        }
        Show(&f);
        {
            SCOPED_TRACE("empty");
            ExpectLooksRight(&f);
            ExpectMnemonics(&f);
            ExpectMainTabOrder(w);
        }
        {
            SCOPED_TRACE("filled, then wider");
            // Nothing is expected to listen at this address, which the running state further down
            // relies on.
            w.fill("127.0.0.1:1", "webmaster", "secret", local.path(), "/www/", "*.html");
            for (int i = 0; i < 40; ++i)
                f.AddMessage("changed : page" + std::to_string(i) + ".html", 1);
            ExpectLooksRight(&f);
            ExpectMainTabOrder(w);
            // A real host name fits once the window is wider.
            const QString host = "ftpes://ftp.customer-sites.example-hosting.com:2121";
            // First shown not to fit, so that the check after widening proves something. The 8
            // pixels allow for the space the field keeps around its text.
            w.edit("Edit1")->setText(host);
            EXPECT_GT(w.edit("Edit1")->fontMetrics().horizontalAdvance(host) + 8,
                      w.edit("Edit1")->width());
            // The new size may arrive later than the call, so the width is awaited and pending
            // events are then handled, letting the layout move the controls before they are
            // measured.
            f.resize(1000, 500);
            ASSERT_TRUE(guitest::WaitUntil([&] { return f.width() == 1000; }));
            QCoreApplication::processEvents();
            EXPECT_LE(w.edit("Edit1")->fontMetrics().horizontalAdvance(host) + 8,
                      w.edit("Edit1")->width());
            // The extra width must reach the folder field and both panes, not just the host field.
            EXPECT_GT(w.edit("Edit4")->width(), 300);
            EXPECT_GT(w.child<QWidget>("Memo2")->width(), 339);
            EXPECT_GT(w.child<QWidget>("Memo1")->width(), 240);
            ExpectLooksRight(&f);
            f.resize(579, 385);
            ASSERT_TRUE(guitest::WaitUntil([&] { return f.width() == 579; }));
            // The long host name was there for measuring; the next block starts real passes and
            // needs the local address back.
            w.edit("Edit1")->setText("127.0.0.1:1");
        }
        {
            SCOPED_TRACE("running");
            // The same button starts and stops. The checks run while its caption is "Stop", and
            // the second click with the wait for idle ends the passes before the dialogs are
            // opened.
            w.button("Button2")->click();
            // Between passes: the connection is refused, the next try is seconds away.
            ASSERT_TRUE(guitest::WaitUntil([&] { return f.Running() && !f.PassActive(); }));
            EXPECT_EQ(Gui::WithoutMnemonic(w.button("Button2")->text()), "Stop");
            ExpectLooksRight(&f);
            ExpectMnemonics(&f);
            ExpectMainTabOrder(w);
            w.button("Button2")->click();
            ASSERT_TRUE(w.waitIdle());
        }
        {
            SCOPED_TRACE("options");
            bool shown = false;
            // The checks run inside the callback, where the dialog is at hand, and shown is set
            // after them, so the wait below cannot end before they are done. Returning Rejected
            // answers as a cancelled dialog would.
            f.OptionsBox = [&](Gui::TOptionsDialog& dialog) {
                Show(&dialog);
                ExpectLooksRight(&dialog);
                ExpectTabReachesAll(&dialog);
                shown = true;
                return int(QDialog::Rejected);
            };
            // Its mnemonic opens it (the button shows itself pressed first).
            QTest::keyClick(&f, Qt::Key_O, Qt::AltModifier);
            EXPECT_TRUE(guitest::WaitUntil([&] { return shown; }));
        }
        {
            SCOPED_TRACE("trust dialog");
            // Built directly and filled with long values, because the fixture answers the window's
            // own trust question without a dialog. The loop joins 32 pairs with colons and puts
            // none before the first: 64 letters and 31 colons, 95 characters in one caption.
            ftp::TPeerTrust t;
            t.Kind = ftp::TPeerTrust::tkCertificate;
            t.Where = "ftp.customer-sites.example-hosting.com:21";
            t.Problem = "certificate for another host name";
            t.Subject = "CN = *.example-hosting.com, O = Example Hosting";
            t.Issuer = "CN = Example Hosting CA";
            t.NotBefore = "2026-01-01 00:00:00 UTC";
            t.NotAfter = "2027-01-01 00:00:00 UTC";
            for (int i = 0; i < 32; ++i)
                t.Fingerprint += (i ? ":" : "") + std::string("AB");
            Gui::TTrustDialog dialog(t, &f);
            Show(&dialog);
            ExpectLooksRight(&dialog);
            ExpectTabReachesAll(&dialog);
            ExpectMnemonics(&dialog);
        }
        {
            SCOPED_TRACE("history");
            f.ShowHistory();
            QDialog* history = f.HistoryWindow();
            ASSERT_NE(history, nullptr);
            Show(history);
            ExpectLooksRight(history);
            ExpectTabReachesAll(history);
            // Named as the Config box names the target, and closed by its button.
            EXPECT_EQ(history->windowTitle(), "History - Default");
            auto* buttons = history->findChild<QDialogButtonBox*>();
            ASSERT_NE(buttons, nullptr);
            // The button is looked up by its standard role, so the test does not depend on its
            // caption.
            ASSERT_NE(buttons->button(QDialogButtonBox::Close), nullptr);
            buttons->button(QDialogButtonBox::Close)->click();
            EXPECT_FALSE(history->isVisible());
        }
    }
}

// The fields are named by their labels, and a label's mnemonic takes the
// focus to its field. The Config box is labelled by its group's title (on
// Linux a combo box's name is its text; readers take the label relation).
TEST(WindowAsAWhole, fieldsAreNamedByTheirLabels) {
    Window w;
    Show(w.form.get());
    const std::pair<const char*, const char*> names[] = {
        {"Edit1", "host ftp"},     {"Edit2", "username"},      {"Edit3", "password"},
        {"Edit4", "local folder"}, {"Edit5", "remote folder"}, {"Edit6", "Files"},
        {"ComboBoxCfg", "Config"},
    };
    for (auto [field, name] : names) {
        SCOPED_TRACE(field);
        QAccessibleInterface* a = QAccessible::queryAccessibleInterface(w.child<QWidget>(field));
        QStringList labels;
        // Asks for the widgets that stand in the label relation to the field, which is a separate
        // thing from the field's own name tested below.
        for (const auto& [label, relation] : a->relations(QAccessible::Label))
            labels << label->text(QAccessible::Name);
        EXPECT_TRUE(labels.contains(name)) << labels.join("|").toStdString();
        // Converted to a string so that the text is compared and not two pointers.
        if (field != std::string("ComboBoxCfg")) {
            EXPECT_EQ(a->text(QAccessible::Name), name);
        }
    }
    // The letters come from the captions "remote folder" and "host ftp". Focus must land in the
    // field beside the label, as the label itself is not where one types.
    QTest::keyClick(w.form.get(), Qt::Key_R, Qt::AltModifier);
    EXPECT_EQ(Focused(), w.child<QWidget>("Edit5"));
    QTest::keyClick(w.form.get(), Qt::Key_H, Qt::AltModifier);
    EXPECT_EQ(Focused(), w.child<QWidget>("Edit1"));
}
