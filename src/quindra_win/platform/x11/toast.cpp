// Notifications over org.freedesktop.Notifications on the session bus.
#include "quindra_win/platform/toast.h"

#include <QDBusConnection>
#include <QDBusError>
#include <QDBusMessage>
#include <QString>
#include <QStringList>
#include <QVariantMap>

#include <stdexcept>

namespace quindra::platform {

void show_toast(const std::string& app_name, const std::string& title, const std::string& message,
                std::chrono::milliseconds timeout) {
    QDBusConnection bus = QDBusConnection::sessionBus();
    if (!bus.isConnected()) {
        QDBusError e = bus.lastError();
        throw std::runtime_error(e.isValid() ? e.message().toStdString()
                                             : std::string("no D-Bus session bus"));
    }
    QDBusMessage call = QDBusMessage::createMethodCall(
        QStringLiteral("org.freedesktop.Notifications"), QStringLiteral("/org/freedesktop/Notifications"),
        QStringLiteral("org.freedesktop.Notifications"), QStringLiteral("Notify"));
    call << QString::fromStdString(app_name)  // app_name
         << static_cast<quint32>(0)           // replaces_id
         << QString()                         // app_icon
         << QString::fromStdString(title)     // summary
         << QString::fromStdString(message)   // body
         << QStringList()                     // actions
         << QVariantMap()                     // hints
         << static_cast<qint32>(-1);          // expire_timeout: the server's default
    QDBusMessage reply = bus.call(call, QDBus::Block, static_cast<int>(timeout.count()));
    if (reply.type() == QDBusMessage::ErrorMessage) {
        QString text = reply.errorMessage();
        if (text.isEmpty()) text = reply.errorName();
        if (text.isEmpty()) text = QStringLiteral("notification call failed");
        throw std::runtime_error(text.toStdString());
    }
    if (reply.type() != QDBusMessage::ReplyMessage)
        throw std::runtime_error("no reply from the notification service");
}

}  // namespace quindra::platform
