// The main window's layout. At the form's own width every control sits where
// the form puts it; a wider window shares the extra width among the fields,
// so a long host name or folder fits. Labels hug their fields, centred on
// them, and each caption is fitted to its button with whatever font and
// style the desktop gives (a wide fallback font or a style with more padding
// would otherwise cut "Start & Stop").
#include "window/Unit1.h"

#include "window/GuiText.h"

#include "ui_Unit1.h"

#include <QEvent>
#include <QFontMetrics>
#include <QStyle>
#include <QStyleOptionButton>

#include <algorithm>
#include <functional>

namespace Unit1 {

namespace {

constexpr int kFormWidth = 579;
constexpr int kFormPanesHeight = 80; // the least of the panes a window keeps
constexpr int kLabelGap = 4;         // between a label's text and its field
constexpr int kLabel6MinWidth = 27;
constexpr int kLabel6BeyondButton3 = 27; // its right edge, past Start & Stop's last pixel

// The room the style leaves for a button's caption.
QRect CaptionRoom(const QPushButton* b) {
    QStyleOptionButton option;
    option.initFrom(b);
    option.text = b->text();
    if (b->isDefault())
        option.features |= QStyleOptionButton::DefaultButton;
    return b->style()->subElementRect(QStyle::SE_PushButtonContents, &option, b);
}

// The window's font, condensed (then smaller) only as far as the widget's
// caption needs; fits tells, for the font the widget has now.
void FitCaption(QWidget* w, QFont font, const std::function<bool()>& fits) {
    w->setFont(font);
    if (fits())
        return;
    for (int stretch = 95; stretch >= 70; stretch -= 5) {
        font.setStretch(stretch);
        w->setFont(font);
        if (fits())
            return;
    }
    // Still too wide, or too tall for the room a style leaves: smaller, down
    // to 8 pixels (a bitmap font cannot be condensed at all).
    const int from = font.pixelSize() > 0 ? font.pixelSize() : QFontMetrics(font).height();
    for (int px = from - 1; px >= 8; --px) {
        font.setPixelSize(px);
        w->setFont(font);
        if (fits())
            return;
    }
}

void FitCaption(QPushButton* b, const QFont& font) {
    FitCaption(b, font, [b] {
        const QRect room = CaptionRoom(b);
        const QFontMetrics fm = b->fontMetrics();
        return fm.horizontalAdvance(Gui::WithoutMnemonic(b->text())) <= room.width() - 2 &&
               fm.ascent() + fm.descent() <= room.height() + 2;
    });
}

void FitCaption(QLabel* l, const QFont& font, int room) {
    FitCaption(l, font, [l, room] {
        return l->sizeHint().width() <= room && l->fontMetrics().height() <= l->height();
    });
}

} // namespace

void TForm1::SetUpLayout() {
    for (QWidget* parent :
         {static_cast<QWidget*>(ui_->Panel1), static_cast<QWidget*>(ui_->GroupBox1)})
        for (QWidget* w : parent->findChildren<QWidget*>(Qt::FindDirectChildrenOnly))
            formPlaces_.insert(w, w->geometry());
    setMinimumSize(kFormWidth, ui_->Panel1->maximumHeight() + kFormPanesHeight);
    ui_->Panel1->installEventFilter(this);
    // Named by what they hold, for screen readers; the fields by their labels.
    ui_->Button1->setAccessibleName(QStringLiteral("Choose the local folder"));
    ui_->Button1->setToolTip(QStringLiteral("Choose the local folder"));
    ui_->ComboBoxCfg->setAccessibleName(QStringLiteral("Config"));
    ui_->Memo1->setAccessibleName(QStringLiteral("What the program does"));
    ui_->Memo2->setAccessibleName(QStringLiteral("Dialogue with the server"));
    FitCaptions();
    PlaceControls();
}

bool TForm1::eventFilter(QObject* watched, QEvent* event) {
    if (watched == ui_->Panel1 && event->type() == QEvent::Resize)
        PlaceControls();
    return QWidget::eventFilter(watched, event);
}

void TForm1::changeEvent(QEvent* event) {
    QWidget::changeEvent(event);
    if (!ui_ || formPlaces_.isEmpty())
        return;
    if (event->type() == QEvent::FontChange || event->type() == QEvent::StyleChange) {
        FitCaptions();
        PlaceControls();
    }
}

void TForm1::FitCaptions() {
    // Each control gets the window's font by name: under a style sheet a
    // child takes the application's font instead of its parent's.
    for (QWidget* w : findChildren<QWidget*>())
        if (w->window() == this)
            w->setFont(font());
    for (QPushButton* b : ui_->Panel1->findChildren<QPushButton*>())
        FitCaption(b, font());
}

void TForm1::SetRunCaption(const QString& text) {
    ui_->Button2->setText(text);
    FitCaption(ui_->Button2, font());
}

void TForm1::PlaceControls() {
    const int extra = std::max(0, ui_->Panel1->width() - kFormWidth);
    auto place = [this](QWidget* w, int shift, int grow) {
        QRect r = formPlaces_.value(w);
        r.translate(shift, 0);
        r.setWidth(r.width() + grow);
        w->setGeometry(r);
    };
    // First row: half to the host (names run long), a quarter each to the
    // user and the password.
    const int quarter = extra / 4;
    place(ui_->Edit1, 0, extra - 2 * quarter);
    place(ui_->Edit2, extra - 2 * quarter, quarter);
    place(ui_->Edit3, extra - quarter, quarter);
    // Second row: the two folders, a half each; the browse button stays by its field.
    const int half = extra / 2;
    place(ui_->Edit4, 0, half);
    place(ui_->Button1, half, 0);
    place(ui_->Edit5, half, extra - half);
    // Third row: the configuration's name grows; the run buttons keep to the right.
    place(ui_->GroupBox1, 0, extra);
    place(ui_->ComboBoxCfg, 0, extra);
    place(ui_->ButtonSave, extra, 0);
    place(ui_->Button2, extra, 0);
    place(ui_->Button3, extra, 0);

    // Each label ends just before its field, centred on it so their text
    // lines up, and keeps clear of the control left of it.
    struct LabelRow {
        QLabel* label;
        QWidget* field;
        QWidget* before; // nullptr: the panel's edge
    };
    const LabelRow rows[] = {
        {ui_->Label1, ui_->Edit1, nullptr},      {ui_->Label2, ui_->Edit2, ui_->Edit1},
        {ui_->Label3, ui_->Edit3, ui_->Edit2},   {ui_->Label4, ui_->Edit4, nullptr},
        {ui_->Label5, ui_->Edit5, ui_->Button1}, {ui_->Label7, ui_->Edit6, nullptr}};
    for (const LabelRow& row : rows) {
        const int right = row.field->x() - kLabelGap;
        const int left = row.before ? row.before->geometry().right() + 1 + kLabelGap : kLabelGap;
        row.label->resize(row.label->width(), row.field->height());
        FitCaption(row.label, font(), right - left);
        const int width = std::min(row.label->sizeHint().width(), right - left);
        row.label->setGeometry(right - width, row.field->y(), width, row.field->height());
    }
    SetLabel6(ui_->Label6->text());
}

void TForm1::SetLabel6(const QString& text) {
    QLabel* label = ui_->Label6;
    label->setText(text);
    const int right = ui_->Button3->geometry().right() + kLabel6BeyondButton3;
    const int width = std::max(kLabel6MinWidth, label->sizeHint().width());
    label->setGeometry(right - width, label->y(), width, label->height());
}

} // namespace Unit1
