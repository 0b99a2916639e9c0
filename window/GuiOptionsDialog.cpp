/*
 * Builds the form for one section's options and reads it back. The constructor fills the controls
 * from the options passed in and keeps a copy in options_; after that only the Forget buttons
 * change the copy. Options() starts from the copy and lays the controls' values over it, so the
 * pins come from options_ and the rest from what the controls show. The exclusion checkbox and its
 * field both lead to excludeEdited(), which rewrites the note below them. OK and Cancel only end
 * the dialog: nothing is stored here, and the caller must ask Options() for the outcome.
 */
#include "window/GuiOptionsDialog.h"

#include "search/Exclusions.h"
#include "window/GuiText.h"

#include <QCheckBox>
#include <QComboBox>
#include <QDialogButtonBox>
#include <QFormLayout>
#include <QHBoxLayout>
#include <QLabel>
#include <QLineEdit>
#include <QPushButton>
#include <QSpinBox>
#include <QVBoxLayout>

namespace Gui {

namespace {

// Each control is named after its key, so tests and readers find it.
template <class T> T* Named(T* widget, const char* key) {
    widget->setObjectName(QString::fromLatin1(key));
    return widget;
}

// The box is already set when it is returned, so a toggled handler connected later does not run
// for the initial state.
QCheckBox* Flag(const char* key, const char* text, bool on) {
    auto* box = Named(new QCheckBox(QString::fromUtf8(text)), key);
    box->setChecked(on);
    return box;
}

// A pinned fingerprint, shown read-only, and the button that forgets it.
QWidget* PinRow(const char* key, const char* forgetName, const char* name, const std::string& value,
                QLineEdit*& shown, std::function<void()> forget) {
    auto* row = new QWidget;
    auto* layout = new QHBoxLayout(row);
    layout->setContentsMargins(0, 0, 0, 0);
    // shown refers to the caller's pointer, so this line also sets certificate_ or hostKey_.
    shown = Named(new QLineEdit(ToQ(value)), key);
    shown->setReadOnly(true);
    shown->setPlaceholderText(QStringLiteral("none"));
    // Its row's label names the row, not the field inside it.
    shown->setAccessibleName(QString::fromUtf8(name));
    shown->setMinimumWidth(260);
    auto* button = Named(new QPushButton(QStringLiteral("Forget")), forgetName);
    // Push buttons in a QDialog are auto-default unless told otherwise, and Enter could then
    // forget a pin.
    button->setAutoDefault(false);
    button->setEnabled(!value.empty());
    QLineEdit* edit = shown;
    // forget() clears the pin in options_ first, then the field and the button follow. Only the
    // dialog's copy changes, so the pin is gone for the caller only when it takes Options(). With
    // row as the context, the connection ends with the row.
    QObject::connect(button, &QPushButton::clicked, row, [edit, button, forget] {
        forget();
        edit->clear();
        button->setEnabled(false);
    });
    layout->addWidget(shown, 1);
    layout->addWidget(button);
    return row;
}

} // namespace

TOptionsDialog::TOptionsDialog(const SyncEngine::TSectionOptions& options, QWidget* parent)
    : QDialog(parent), options_(options) {
    setObjectName(QStringLiteral("OptionsDialog"));
    setWindowTitle(QStringLiteral("Options of the configuration"));
    // A dialog is a window of its own and does not inherit its parent's font.
    if (parent)
        setFont(parent->font());

    // The controls are made without a parent; they become children of the dialog, and are deleted
    // with it, when the form joins the dialog's layout at the end.
    auto* form = new QFormLayout;
    form->setFieldGrowthPolicy(QFormLayout::AllNonFixedFieldsGrow);

    connections_ = Named(new QSpinBox, "Connections");
    // The range comes before the value because setValue clamps to the range in force. A stored 0
    // is shown as 1, and Options() then returns 1.
    connections_->setRange(1, SyncEngine::kMaxConnections);
    connections_->setValue(options.Connections);
    form->addRow(QStringLiteral("Connections at once"), connections_);

    watch_ =
        Flag("Watch", "Watch the local folder: a saved file goes within moments", options.Watch);
    form->addRow(watch_);
    tempUpload_ = Flag("TempUpload", "Store under a temporary name, then rename into place",
                       options.TempUpload);
    form->addRow(tempUpload_);

    verify_ = Named(new QComboBox, "Verify");
    verify_->addItem(QStringLiteral("its size"), int(SyncEngine::TVerify::vfSize));
    verify_->addItem(QStringLiteral("its hash, where the server offers one"),
                     int(SyncEngine::TVerify::vfHash));
    // Entries are found by the enum value in their item data, so their order and wording may
    // change freely. A value without an entry gives index -1: nothing is selected, and Options()
    // reads 0.
    verify_->setCurrentIndex(verify_->findData(int(options.Verify)));
    form->addRow(QStringLiteral("Check of what arrived"), verify_);

    createFolders_ = Flag("CreateFolders", "Create missing remote folders", options.CreateFolders);
    form->addRow(createFolders_);
    dotFiles_ = Flag("DotFiles", "Send names beginning with \".\"", options.DotFiles);
    form->addRow(dotFiles_);

    // The checkbox keeps apart what an empty field cannot: no Exclude key at all (no value) and a
    // key whose value is empty.
    excludeOn_ = Flag("ExcludeOn", "Leave out", options.Exclude.has_value());
    exclude_ = Named(new QLineEdit(ToQ(options.Exclude.value_or(std::string()))), "Exclude");
    exclude_->setPlaceholderText(QStringLiteral("*.tmp;cache/;img/*.psd"));
    exclude_->setMinimumWidth(260);
    exclude_->setAccessibleName(QStringLiteral("Names to leave out"));
    // Set by hand, since the toggled handler is connected only below and reports changes, not the
    // starting state.
    exclude_->setEnabled(excludeOn_->isChecked());
    form->addRow(excludeOn_, exclude_);
    excludeNote_ = Named(new QLabel, "ExcludeNote");
    excludeNote_->setWordWrap(true);
    form->addRow(QString(), excludeNote_);
    connect(excludeOn_, &QCheckBox::toggled, this, [this](bool on) {
        exclude_->setEnabled(on);
        excludeEdited();
    });
    connect(exclude_, &QLineEdit::textChanged, this, [this] { excludeEdited(); });
    // Fills the note for the first time; no signal has fired yet. The box, the field and the note
    // must all exist by now.
    excludeEdited();

    firstPass_ = Named(new QComboBox, "FirstPass");
    firstPass_->addItem(QStringLiteral("the files written today"),
                        int(SyncEngine::TFirstPass::fpToday));
    firstPass_->addItem(QStringLiteral("what the server lacks or holds in another size"),
                        int(SyncEngine::TFirstPass::fpCompare));
    firstPass_->addItem(QStringLiteral("every file"), int(SyncEngine::TFirstPass::fpAll));
    firstPass_->setCurrentIndex(firstPass_->findData(int(options.FirstPass)));
    form->addRow(QStringLiteral("First pass of a new target sends"), firstPass_);

    preserveTimes_ = Flag("PreserveTimes", "Give the server's copy the local file's time",
                          options.PreserveTimes);
    form->addRow(preserveTimes_);
    followLinks_ = Flag("FollowLinksOutside", "Follow links that leave the local folder",
                        options.FollowLinksOutside);
    form->addRow(followLinks_);
    deleteRemote_ =
        Flag("DeleteRemote", "Delete on the server what was sent from here and is deleted here",
             options.DeleteRemote);
    deleteRemote_->setToolTip(QStringLiteral(
        "At each full pass. Never a file this program did not send; wendlemoor-sync --dry-run "
        "startstop says what would go."));
    form->addRow(deleteRemote_);
    keepRemote_ = Flag("KeepRemoteChanges", "Do not replace a file changed on the server",
                       options.KeepRemoteChanges);
    keepRemote_->setToolTip(QStringLiteral(
        "A file whose copy on the server is no longer the one sent from here is not sent, and "
        "the left pane says so. One question to the server before each file is replaced."));
    form->addRow(keepRemote_);

    // The pin's field is display only: Options() takes the pin from options_, which the lambda
    // clears.
    form->addRow(QStringLiteral("Trusted certificate"),
                 PinRow("TrustedCertificate", "ForgetCertificate", "Trusted certificate",
                        options.TrustedCertificate, certificate_,
                        [this] { options_.TrustedCertificate.clear(); }));
    form->addRow(QStringLiteral("Trusted host key"),
                 PinRow("TrustedHostKey", "ForgetHostKey", "Trusted host key",
                        options.TrustedHostKey, hostKey_,
                        [this] { options_.TrustedHostKey.clear(); }));

    auto* note = new QLabel(
        QStringLiteral("They count from the next pass; Save stores them with the fields."));
    note->setWordWrap(true);

    auto* buttons =
        Named(new QDialogButtonBox(QDialogButtonBox::Ok | QDialogButtonBox::Cancel), "Buttons");
    connect(buttons, &QDialogButtonBox::accepted, this, &QDialog::accept);
    connect(buttons, &QDialogButtonBox::rejected, this, &QDialog::reject);

    auto* layout = new QVBoxLayout(this);
    layout->addLayout(form);
    layout->addWidget(note);
    layout->addWidget(buttons);
    // Keeps the dialog at its size hint, so it grows and shrinks with the note as warnings come
    // and go; the user cannot resize it.
    layout->setSizeConstraint(QLayout::SetFixedSize);
}

// Rewrites the whole note from the present state, so a warning disappears once its pattern is
// corrected.
void TOptionsDialog::excludeEdited() {
    // The field is disabled but keeps its text, so ticking the box again brings the patterns back.
    if (!excludeOn_->isChecked()) {
        excludeNote_->setText(QStringLiteral(
            "No Exclude= key: with names beginning with \".\" sent, .git/, .svn/ and .hg/ "
            "stay out"));
        return;
    }
    std::vector<std::string> warnings;
    // Called for its warnings alone; the returned patterns are dropped and the field stays as
    // typed. Options() makes the same call for the value. Two warnings make a note of three lines:
    // the help text and one for each.
    FindFile::UsableExcludePatterns(FromQ(exclude_->text()), warnings);
    QString text = QStringLiteral("\";\" between patterns: *.tmp a name at any depth, cache/ "
                                  "folders only, img/*.psd below the local folder");
    for (const auto& w : warnings)
        text += QLatin1Char('\n') + ToQ(w);
    excludeNote_->setText(text);
}

// Can be called repeatedly, as it changes neither the controls nor options_. Warnings are passed
// on only while the exclusion box is ticked.
SyncEngine::TSectionOptions TOptionsDialog::Options(std::vector<std::string>& warnings) const {
    SyncEngine::TSectionOptions o = options_;
    o.Connections = connections_->value();
    o.Watch = watch_->isChecked();
    o.TempUpload = tempUpload_->isChecked();
    o.Verify = SyncEngine::TVerify(verify_->currentData().toInt());
    o.CreateFolders = createFolders_->isChecked();
    o.DotFiles = dotFiles_->isChecked();
    // The box decides, not the text: unticked, the result has no value even if patterns stand in
    // the field; ticked with an empty field, it still has one.
    if (excludeOn_->isChecked())
        o.Exclude = FindFile::UsableExcludePatterns(FromQ(exclude_->text()), warnings);
    else
        o.Exclude.reset();
    o.FirstPass = SyncEngine::TFirstPass(firstPass_->currentData().toInt());
    o.PreserveTimes = preserveTimes_->isChecked();
    o.FollowLinksOutside = followLinks_->isChecked();
    o.DeleteRemote = deleteRemote_->isChecked();
    o.KeepRemoteChanges = keepRemote_->isChecked();
    return o;
}

} // namespace Gui
