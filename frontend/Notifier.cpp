#include "frontend/Notifier.h"

#include <QDBusConnection>
#include <QDBusMessage>
#include <QStringList>
#include <QVariantMap>

namespace FrontEnd {

bool TNotifier::Available() const {
    return QDBusConnection::sessionBus().isConnected();
}

void TNotifier::Notify(const std::string& summary, const std::string& body) {
    QDBusConnection bus = QDBusConnection::sessionBus();
    if (!bus.isConnected())
        return;
    QDBusMessage call = QDBusMessage::createMethodCall(
        QStringLiteral("org.freedesktop.Notifications"),
        QStringLiteral("/org/freedesktop/Notifications"),
        QStringLiteral("org.freedesktop.Notifications"), QStringLiteral("Notify"));
    QVariantMap hints;
    hints.insert(QStringLiteral("urgency"), QVariant::fromValue<uchar>(2)); // critical
    hints.insert(QStringLiteral("desktop-entry"), QStringLiteral("wendlemoor"));
    call << QStringLiteral("Wendlemoor") << uint(0) << QStringLiteral("wendlemoor")
         << QString::fromStdString(summary) << QString::fromStdString(body) << QStringList()
         << hints << int(-1);
    // Sent without waiting for the reply: a slow or missing service must not
    // hold up the window or the passes.
    bus.send(call);
}

} // namespace FrontEnd
