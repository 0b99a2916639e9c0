#pragma once
// A combo box that says when its list is about to drop down, which
// QComboBox reports only after the popup is shown.

#include <QComboBox>

namespace Gui {

class TComboBox : public QComboBox {
    Q_OBJECT

public:
    using QComboBox::QComboBox;

    void showPopup() override {
        emit dropDown();
        QComboBox::showPopup();
    }

signals:
    void dropDown();
};

} // namespace Gui
