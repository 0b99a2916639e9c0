#pragma once
// The tray icon, where the desktop has a tray: idle, sending or needs
// attention, and a menu with Start/Stop, Show window, History and Quit.
// UI thread only.

#include <QIcon>
#include <QObject>

#include <functional>
#include <memory>

class QAction;
class QMenu;
class QSystemTrayIcon;

namespace Gui {

enum class TTrayState { Idle, Sending, Attention };

// The icon of each state: the program's own, marked by a coloured dot.
QIcon TrayIcon(TTrayState state);

class TTray : public QObject {
    Q_OBJECT
public:
    struct TActions {
        std::function<void()> StartStop, ShowWindow, History, Quit;
    };
    // Null when the desktop has no tray.
    static std::unique_ptr<TTray> Make(TActions actions);
    ~TTray() override;

    void SetState(TTrayState state, const QString& tip);
    void SetRunning(bool running); // the menu's Start/Stop
    QMenu* Menu() const { return menu_.get(); }

private:
    explicit TTray(TActions actions);
    TActions actions_;
    std::unique_ptr<QMenu> menu_;
    std::unique_ptr<QSystemTrayIcon> icon_;
    QAction* startStop_ = nullptr;
};

} // namespace Gui
