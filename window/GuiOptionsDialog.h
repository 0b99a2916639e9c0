#pragma once
// The options of a configuration: the keys of its section that have no field
// in the window, in a dialog of their own. It edits a copy; the window takes
// the copy when the dialog is accepted, uses it from the next pass, and Save
// writes it with the fields. The pinned certificate and host key are shown,
// each with a button that forgets it.
//
// UI thread only.

#include "engine/SyncTypes.h"

#include <QDialog>

#include <functional>
#include <string>
#include <vector>

class QCheckBox;
class QComboBox;
class QLabel;
class QLineEdit;
class QSpinBox;

namespace Gui {

class TOptionsDialog : public QDialog {
    Q_OBJECT
public:
    explicit TOptionsDialog(const SyncEngine::TSectionOptions& options, QWidget* parent = nullptr);

    // What the controls show. An exclusion pattern that names nothing is
    // said in warnings and dropped, as when the section is read.
    SyncEngine::TSectionOptions Options(std::vector<std::string>& warnings) const;

private:
    void excludeEdited();

    SyncEngine::TSectionOptions options_; // the pins, as forgotten or not
    QSpinBox* connections_;
    QCheckBox *watch_, *tempUpload_, *createFolders_, *dotFiles_, *preserveTimes_, *followLinks_;
    QCheckBox *deleteRemote_, *keepRemote_;
    QComboBox *verify_, *firstPass_;
    QCheckBox* excludeOn_;
    QLineEdit* exclude_;
    QLabel* excludeNote_;
    QLineEdit *certificate_, *hostKey_;
};

// How the window runs the dialog: exec() by default; tests set the controls
// and answer QDialog::Accepted or Rejected without a modal loop.
using TOptionsAsk = std::function<int(TOptionsDialog& dialog)>;

} // namespace Gui
