/*
 * Draws the tray icon for each state and ties the tray's menu and clicks to callbacks supplied by
 * the owner. TTray::Make() is the way in and gives nothing on a desktop without a tray. The tray
 * keeps no program state: SetState() and SetRunning() only change what is shown.
 */
#include "window/GuiTray.h"

#include <QAction>
#include <QApplication>
#include <QMenu>
#include <QPainter>
#include <QPixmap>
#include <QSystemTrayIcon>

namespace Gui {

QIcon TrayIcon(TTrayState state) {
    QIcon base = QIcon::fromTheme(QStringLiteral("wendlemoor"));
    QIcon out;
    // Each size is drawn on its own rather than scaled from one picture, so the dot's outline
    // stays at least one pixel wide.
    for (int size : {16, 22, 32, 48}) {
        QPixmap pix(size, size);
        pix.fill(Qt::transparent);
        QPainter p(&pix);
        p.setRenderHint(QPainter::Antialiasing);
        // Without a themed icon, a plain rounded square stands in, so the dot still has a
        // background.
        if (!base.isNull()) {
            p.drawPixmap(0, 0, base.pixmap(size, size));
        } else {
            p.setBrush(QColor(0x2e, 0x5e, 0x8c));
            p.setPen(Qt::NoPen);
            p.drawRoundedRect(QRectF(0, 0, size, size), size / 5.0, size / 5.0);
        }
        const QColor dot = state == TTrayState::Attention ? QColor(0xd0, 0x20, 0x20)
                           : state == TTrayState::Sending ? QColor(0x20, 0x80, 0xe0)
                                                          : QColor(0x30, 0xa0, 0x40);
        // At size 16 the dot is 7.2 wide and runs from 8.3 to 15.5; half of its one-pixel outline
        // then ends exactly at the edge, 16.
        const qreal d = size * 0.45;
        p.setBrush(dot);
        p.setPen(QPen(Qt::white, std::max(1.0, size / 16.0)));
        p.drawEllipse(QRectF(size - d - 0.5, size - d - 0.5, d, d));
        out.addPixmap(pix);
    }
    return out;
}

std::unique_ptr<TTray> TTray::Make(TActions actions) {
    if (!QSystemTrayIcon::isSystemTrayAvailable())
        return nullptr;
    // The constructor is private, so std::make_unique could not call it.
    return std::unique_ptr<TTray>(new TTray(std::move(actions)));
}

TTray::TTray(TActions actions) : actions_(std::move(actions)), menu_(std::make_unique<QMenu>()) {
    menu_->setObjectName(QStringLiteral("trayMenu"));
    startStop_ = menu_->addAction(QStringLiteral("Start"), [this] { actions_.StartStop(); });
    startStop_->setObjectName(QStringLiteral("trayStartStop"));
    menu_->addAction(QStringLiteral("Show window"), [this] { actions_.ShowWindow(); })
        ->setObjectName(QStringLiteral("trayShow"));
    menu_->addAction(QStringLiteral("History"), [this] { actions_.History(); })
        ->setObjectName(QStringLiteral("trayHistory"));
    menu_->addSeparator();
    menu_->addAction(QStringLiteral("Quit"), [this] { actions_.Quit(); })
        ->setObjectName(QStringLiteral("trayQuit"));
    icon_ = std::make_unique<QSystemTrayIcon>(TrayIcon(TTrayState::Idle));
    // QSystemTrayIcon does not own its menu. menu_ is declared before icon_, so the icon is
    // destroyed first and never points to a dead menu.
    icon_->setContextMenu(menu_.get());
    icon_->setToolTip(QStringLiteral("Wendlemoor"));
    connect(icon_.get(), &QSystemTrayIcon::activated, this,
            [this](QSystemTrayIcon::ActivationReason why) {
                // Trigger is a plain click; other activations, such as a double or middle click,
                // do nothing here.
                if (why == QSystemTrayIcon::Trigger)
                    actions_.ShowWindow();
            });
    icon_->show();
}

// Defined here because the header only forward-declares QMenu and QSystemTrayIcon, and unique_ptr
// needs the full types to delete them.
TTray::~TTray() = default;

void TTray::SetState(TTrayState state, const QString& tip) {
    icon_->setIcon(TrayIcon(state));
    icon_->setToolTip(tip);
}

// Changes the label only; the action calls the same StartStop callback either way.
void TTray::SetRunning(bool running) {
    startStop_->setText(running ? QStringLiteral("Stop") : QStringLiteral("Start"));
}

} // namespace Gui
