// Notifications over org.freedesktop.Notifications on the session bus.
#include "quindra_win/platform/toast.h"

#include <QDBusConnection>
#include <QDBusError>
#include <QDBusMessage>
#include <QFileInfo>
#include <QString>
#include <QStringList>
#include <QUrl>
#include <QVariantMap>

#include <mutex>
#include <optional>
#include <stdexcept>

namespace quindra::platform {

namespace {

// The mutex guards both fields, which toasts on several threads may use at once.
struct ToastSettings {
    std::mutex m;
    QString icon_path;                 // absolute, or empty
    // Empty means not yet known, which differs from a known false: only the empty state leads to
    // another query.
    std::optional<bool> body_markup;   // the server's answer, once it gave one
};

ToastSettings& settings() {
    static auto* s = new ToastSettings;  // never destroyed: toasts come from detached threads
    return *s;
}

// Whether the server reads markup in the body. Asked once; a server that does
// not answer is asked again with the next toast.
bool server_reads_markup(QDBusConnection& bus, std::chrono::milliseconds timeout) {
    {
        // The lock ends with this block, so a slow server doesn't block other threads during the
        // call below. Two first toasts may therefore both ask, and the later answer is stored.
        std::lock_guard lock(settings().m);
        if (settings().body_markup) return *settings().body_markup;
    }
    QDBusMessage call = QDBusMessage::createMethodCall(
        QStringLiteral("org.freedesktop.Notifications"), QStringLiteral("/org/freedesktop/Notifications"),
        QStringLiteral("org.freedesktop.Notifications"), QStringLiteral("GetCapabilities"));
    QDBusMessage reply = bus.call(call, QDBus::Block, static_cast<int>(timeout.count()));
    // Without a usable answer this toast's body is treated as plain text, and nothing is stored.
    if (reply.type() != QDBusMessage::ReplyMessage || reply.arguments().isEmpty()) return false;
    bool markup = reply.arguments().first().toStringList().contains(QStringLiteral("body-markup"));
    std::lock_guard lock(settings().m);
    settings().body_markup = markup;
    return markup;
}

// The body as markup that shows `text` literally: the three characters the
// servers' markup parsers treat specially become entities.
QString escape_markup(const QString& text) {
    QString out;
    out.reserve(text.size() + 16);
    // A single pass over the input, so the ampersand that begins each inserted entity is not
    // itself escaped again.
    for (QChar c : text) {
        if (c == u'&')
            out += QStringLiteral("&amp;");
        else if (c == u'<')
            out += QStringLiteral("&lt;");
        else if (c == u'>')
            out += QStringLiteral("&gt;");
        else
            out += c;
    }
    return out;
}

}  // namespace

void set_toast_icon(const std::string& assets_dir) {
    QString p = assets_dir.empty() ? QString() : QString::fromStdString(assets_dir) + QStringLiteral("/quindra_64.png");
    QFileInfo info(p);
    std::lock_guard lock(settings().m);
    // An empty directory or a missing file clears the path, and toasts then go out without an
    // icon. The path is made absolute because show_toast turns it into a file URL.
    settings().icon_path = (!p.isEmpty() && info.isFile()) ? info.absoluteFilePath() : QString();
}

// Blocks the calling thread and throws std::runtime_error when the notification can't be
// delivered. The timeout limits each D-Bus call, not how long the toast stays visible: with 500
// ms, a toast that also has to ask for the capabilities may take about a second.
void show_toast(const std::string& app_name, const std::string& title, const std::string& message,
                std::chrono::milliseconds timeout) {
    QDBusConnection bus = QDBusConnection::sessionBus();
    if (!bus.isConnected()) {
        QDBusError e = bus.lastError();
        throw std::runtime_error(e.isValid() ? e.message().toStdString()
                                             : std::string("no D-Bus session bus"));
    }
    QString body = QString::fromStdString(message);
    // Escaped only for servers that parse markup; others would show the entities as literal text.
    if (server_reads_markup(bus, timeout)) body = escape_markup(body);
    QString icon;
    {
        // Copied under the lock, so that the lock isn't held during the blocking Notify call.
        std::lock_guard lock(settings().m);
        icon = settings().icon_path;
    }
    QVariantMap hints;
    QString icon_uri;
    if (!icon.isEmpty()) {
        // The same URL goes into both the hint and the app_icon argument; without an icon the hint
        // is left out and app_icon is an empty string.
        icon_uri = QUrl::fromLocalFile(icon).toString(QUrl::FullyEncoded);
        hints.insert(QStringLiteral("image-path"), icon_uri);
    }
    QDBusMessage call = QDBusMessage::createMethodCall(
        QStringLiteral("org.freedesktop.Notifications"), QStringLiteral("/org/freedesktop/Notifications"),
        QStringLiteral("org.freedesktop.Notifications"), QStringLiteral("Notify"));
    // QtDBus derives the message signature from these C++ types, so the order and the casts
    // matter: a plain int in place of the quint32 would send a signed value where Notify expects
    // an unsigned one.
    call << QString::fromStdString(app_name)  // app_name
         << static_cast<quint32>(0)           // replaces_id
         << icon_uri                          // app_icon
         << QString::fromStdString(title)     // summary (never markup)
         << body                              // body
         << QStringList()                     // actions
         << hints                             // hints
         << static_cast<qint32>(-1);          // expire_timeout: the server's default
    QDBusMessage reply = bus.call(call, QDBus::Block, static_cast<int>(timeout.count()));
    if (reply.type() == QDBusMessage::ErrorMessage) {
        // Uses the most specific text there is: the error's message, then its D-Bus name, then a
        // fixed phrase, so the exception is never blank.
        QString text = reply.errorMessage();
        if (text.isEmpty()) text = reply.errorName();
        if (text.isEmpty()) text = QStringLiteral("notification call failed");
        throw std::runtime_error(text.toStdString());
    }
    // Anything that is neither an error nor a proper reply also counts as a failure, so a normal
    // return means the service answered.
    if (reply.type() != QDBusMessage::ReplyMessage)
        throw std::runtime_error("no reply from the notification service");
}

}  // namespace quindra::platform
