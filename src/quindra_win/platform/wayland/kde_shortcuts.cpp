// The hotkey on KDE Plasma's Wayland session: the desktop portal's
// GlobalShortcuts (org.freedesktop.portal.GlobalShortcuts), which tells a
// shortcut's press (Activated) and its release (Deactivated). The desktop
// owns the keys: the user binds them in System Settings › Shortcuts, under
// the component that the session's token names ("quindra").
//
// Plasma 5.27's portal binds the shortcuts handed to CreateSession in its
// options (its BindShortcuts returns nothing for a new session); other
// portals bind them with BindShortcuts: both are done, whichever answers.
// Everything D-Bus runs on a thread of its own with a connection of its own,
// so a busy main loop never holds a key's release back.
#include <unistd.h>

#include <QCoreApplication>
#include <QDBusArgument>
#include <QDBusConnection>
#include <QDBusMessage>
#include <QDBusMetaType>
#include <QDBusObjectPath>
#include <QObject>
#include <QThread>
#include <QTimer>
#include <atomic>
#include <future>
#include <memory>
#include <mutex>

#include "quindra_win/platform/wayland/kde.h"

namespace {
// Opens a shortcuts session with the desktop portal and turns its signals into two plain
// callbacks. portal_bind_shortcuts starts a thread, builds a PortalClient on it and waits on a
// future for the outcome. The client sends CreateSession and, if that answer carries no shortcuts,
// BindShortcuts. Each request files its continuation in pending_ under the object path its
// Response comes from, and on_response picks it up there. The session handle, once known, decides
// which shortcut signals count, and the callbacks run on the portal thread, not the caller's.
struct ShortcutArg {
    QString id;
    QVariantMap options;
};
using ShortcutList = QList<ShortcutArg>;
}  // namespace
// Has to stand at global scope, outside the unnamed namespace, because it specialises a Qt
// template. With the element declared, Qt derives the metatype of the QList by itself.
Q_DECLARE_METATYPE(ShortcutArg)

namespace {
// Written as the D-Bus structure (sa{sv}), so a ShortcutList goes out as a(sa{sv}), the type the
// portal takes.
QDBusArgument& operator<<(QDBusArgument& a, const ShortcutArg& s) {
    a.beginStructure();
    a << s.id << s.options;
    a.endStructure();
    return a;
}
// Must read the fields in the order in which operator<< writes them.
const QDBusArgument& operator>>(const QDBusArgument& a, ShortcutArg& s) {
    a.beginStructure();
    a >> s.id >> s.options;
    a.endStructure();
    return a;
}
}  // namespace

namespace quindra::platform::wayland {

namespace {

const QString PORTAL = QStringLiteral("org.freedesktop.portal.Desktop");
const QString PORTAL_PATH = QStringLiteral("/org/freedesktop/portal/desktop");
const QString SHORTCUTS = QStringLiteral("org.freedesktop.portal.GlobalShortcuts");
const QString REQUEST = QStringLiteral("org.freedesktop.portal.Request");

// The list arrives still marshalled inside the variant, and qdbus_cast unpacks it through
// operator>>. An absent value gives an empty vector, and a shortcut without a trigger_description
// gets an empty string.
std::vector<PortalBinding> bindings_of(const QVariant& v) {
    std::vector<PortalBinding> out;
    const ShortcutList list = qdbus_cast<ShortcutList>(v);
    for (const ShortcutArg& s : list)
        out.push_back(
            {s.id.toStdString(),
             s.options.value(QStringLiteral("trigger_description")).toString().toStdString()});
    return out;
}

// Lives on the portal thread; every slot runs there.
class PortalClient : public QObject {
    Q_OBJECT
  public:
    explicit PortalClient(QDBusConnection bus) : bus_(std::move(bus)) {}

    std::function<void(const std::string&, bool)> activated;
    std::function<void(const std::vector<PortalBinding>&)> changed;

    // Starts the session; `done` gets the bindings or a problem, once.
    void open(const std::vector<PortalShortcut>& shortcuts,
              std::function<void(std::optional<std::vector<PortalBinding>>, std::string)> done) {
        done_ = std::move(done);
        for (const auto& s : shortcuts) {
            QVariantMap o;
            o[QStringLiteral("description")] = QString::fromStdString(s.description);
            if (!s.preferred_trigger.empty())
                o[QStringLiteral("preferred_trigger")] =
                    QString::fromStdString(s.preferred_trigger);
            list_.append({QString::fromStdString(s.id), o});
        }
        // All three names lead to one slot, which tells them apart by member(). They are connected
        // before the session exists, so no signal can slip in between; on_shortcut_signal drops
        // what comes before session_ is set.
        for (const char* sig : {"Activated", "Deactivated", "ShortcutsChanged"})
            bus_.connect(PORTAL, PORTAL_PATH, SHORTCUTS, QString::fromLatin1(sig), this,
                         SLOT(on_shortcut_signal(QDBusMessage)));
        QVariantMap options;
        options[QStringLiteral("session_handle_token")] = QStringLiteral("quindra");
        options[QStringLiteral("shortcuts")] = QVariant::fromValue(list_);
        request(QStringLiteral("CreateSession"), {}, options,
                [this](uint code, const QVariantMap& results) {
                    // Any code but 0 counts as a refusal, the user's own cancel included.
                    if (code != 0)
                        return finish(std::nullopt, "the desktop refused the shortcuts session");
                    // From here on on_shortcut_signal lets this session's signals through.
                    session_ = results.value(QStringLiteral("session_handle")).toString();
                    if (session_.isEmpty())
                        return finish(std::nullopt, "the desktop's portal opened no session");
                    // The presence of the key decides, not its content: even an empty list ends
                    // the exchange here and BindShortcuts is not sent.
                    if (results.contains(QStringLiteral("shortcuts")))
                        return finish(bindings_of(results.value(QStringLiteral("shortcuts"))), "");
                    QVariantMap bind_options;
                    // The handle is kept as a string but the method wants an object path, hence
                    // the wrapping. The empty QString is the parent window, and request() adds the
                    // options as the last argument.
                    request(QStringLiteral("BindShortcuts"),
                            {QVariant::fromValue(QDBusObjectPath(session_)),
                             QVariant::fromValue(list_), QString()},
                            bind_options, [this](uint c, const QVariantMap& r) {
                                if (c != 0)
                                    return finish(std::nullopt,
                                                  "the desktop did not bind the shortcuts");
                                finish(bindings_of(r.value(QStringLiteral("shortcuts"))), "");
                            });
                });
    }

  public Q_SLOTS:
    // Serves every request: the path of the message says which one is answered, and an unknown
    // path is ignored. The entry leaves pending_ before its function runs, so a repeated Response
    // finds nothing, and the function may itself file a new request, as CreateSession's does.
    void on_response(const QDBusMessage& m) {
        auto it = pending_.find(m.path());
        if (it == pending_.end()) return;
        auto fn = std::move(it->second);
        pending_.erase(it);
        bus_.disconnect(PORTAL, m.path(), REQUEST, QStringLiteral("Response"), this,
                        SLOT(on_response(QDBusMessage)));
        const QList<QVariant> args = m.arguments();
        // The continuation is not run in this case; finish() reports the problem in its place.
        if (args.size() < 2)
            return finish(std::nullopt, "the desktop's portal answered in an unknown form");
        fn(args[0].toUInt(), qdbus_cast<QVariantMap>(args[1]));
    }

    void on_shortcut_signal(const QDBusMessage& m) {
        const QList<QVariant> args = m.arguments();
        // The first argument of all three signals is the session handle; those of another session,
        // or from before ours is known, are dropped.
        if (args.size() < 2 || session_.isEmpty()) return;
        if (qdbus_cast<QDBusObjectPath>(args[0]).path() != session_) return;
        if (m.member() == QLatin1String("ShortcutsChanged")) {
            if (changed) changed(bindings_of(args[1]));
            return;
        }
        // Here the second argument is the shortcut's id. Only Activated and Deactivated get this
        // far, so whatever is not Activated is a release.
        if (activated)
            activated(args[1].toString().toStdString(), m.member() == QLatin1String("Activated"));
    }

  private:
    using Answer = std::function<void(uint, const QVariantMap&)>;

    // One portal request: the Response is listened for before the call, on
    // the path the portal will use (our bus name and a token of our own).
    void request(const QString& method, QList<QVariant> args, QVariantMap options, Answer answer) {
        // The serial keeps the paths apart: in process 900, CreateSession gets quindra900_1 and
        // BindShortcuts quindra900_2.
        const QString token = QStringLiteral("quindra%1_%2").arg(getpid()).arg(++serial_);
        options[QStringLiteral("handle_token")] = token;
        // The portal builds the path from the caller's unique name without the colon and with dots
        // as underscores: ":1.42" becomes "1_42", which gives .../request/1_42/quindra900_1.
        QString sender = bus_.baseService().mid(1);
        sender.replace(QLatin1Char('.'), QLatin1Char('_'));
        const QString path =
            QStringLiteral("/org/freedesktop/portal/desktop/request/%1/%2").arg(sender, token);
        pending_[path] = std::move(answer);
        bus_.connect(PORTAL, path, REQUEST, QStringLiteral("Response"), this,
                     SLOT(on_response(QDBusMessage)));
        QDBusMessage call = QDBusMessage::createMethodCall(PORTAL, PORTAL_PATH, SHORTCUTS, method);
        args.append(options);
        call.setArguments(args);
        // Blocks this thread for up to 10 s, and a timeout comes back as an error message too. A
        // good reply only says that the request was taken; the outcome follows in the Response,
        // which the event loop delivers after this method has returned.
        QDBusMessage reply = bus_.call(call, QDBus::Block, 10000);
        if (reply.type() == QDBusMessage::ErrorMessage) {
            // No Response is expected for a failed call, so its continuation goes.
            pending_.erase(path);
            const QString name = reply.errorName();
            // Compared by part of the name, since D-Bus errors carry a long prefix, as in
            // org.freedesktop.DBus.Error.UnknownMethod.
            if (name.contains(QLatin1String("UnknownMethod")) ||
                name.contains(QLatin1String("UnknownInterface")) ||
                name.contains(QLatin1String("ServiceUnknown")))
                return finish(std::nullopt, "this desktop has no GlobalShortcuts portal");
            return finish(std::nullopt,
                          "the desktop's portal refused: " + reply.errorMessage().toStdString());
        }
    }

    // Reports once: the first outcome wins and later calls do nothing. done_ is set to null
    // explicitly because a moved-from std::function may still hold something, and before the call
    // so that a nested finish() is harmless.
    void finish(std::optional<std::vector<PortalBinding>> b, std::string problem) {
        if (!done_) return;
        auto done = std::move(done_);
        done_ = nullptr;
        done(std::move(b), std::move(problem));
    }

    QDBusConnection bus_;
    // Kept because BindShortcuts is sent from a later callback, when the caller's vector may be
    // gone.
    ShortcutList list_;
    QString session_;
    int serial_ = 0;
    // Continuations by request path; an entry leaves when its Response arrives or its call fails.
    std::map<QString, Answer> pending_;
    std::function<void(std::optional<std::vector<PortalBinding>>, std::string)> done_;
};

}  // namespace

// Blocks the caller for up to timeout_ms. The callbacks are copied and can be called from the
// portal thread as long as the process runs, so whatever they capture must live that long and bear
// use from another thread.
std::optional<std::vector<PortalBinding>> portal_bind_shortcuts(
    const std::vector<PortalShortcut>& shortcuts,
    std::function<void(const std::string&, bool)> activated,
    std::function<void(const std::vector<PortalBinding>&)> changed, int timeout_ms,
    std::string* problem) {
    auto say = [&](const std::string& why) {
        if (problem) *problem = why;
        return std::nullopt;
    };
    if (!QCoreApplication::instance()) return say("no application object for D-Bus");
    qDBusRegisterMetaType<ShortcutArg>();
    qDBusRegisterMetaType<ShortcutList>();
    // One session for the process's life: its thread and connection stay.
    auto* thread = new QThread();
    thread->setObjectName(QStringLiteral("portal shortcuts"));
    // QThread's default run() is an event loop, which both the queued start below and the D-Bus
    // signals need.
    thread->start();
    using Result = std::pair<std::optional<std::vector<PortalBinding>>, std::string>;
    // Shared with the lambda, which may set the value after the wait below has given up.
    auto result = std::make_shared<std::promise<Result>>();
    auto future = result->get_future();
    // Exists only to carry the lambda to the new thread: a queued call runs on the thread its
    // receiver belongs to.
    auto* starter = new QObject();
    starter->moveToThread(thread);
    QMetaObject::invokeMethod(
        starter,
        [=] {
            delete starter;
            QDBusConnection bus = QDBusConnection::connectToBus(QDBusConnection::SessionBus,
                                                                QStringLiteral("quindra-portal"));
            if (!bus.isConnected()) {
                result->set_value({std::nullopt, "no D-Bus session bus"});
                return;
            }
            auto* client = new PortalClient(bus);  // kept for the process's life
            // Both are set before open(), so the first signal already finds them.
            client->activated = activated;
            client->changed = changed;
            // A promise takes one value; a second set_value would throw.
            auto once = std::make_shared<std::atomic<bool>>(false);
            client->open(shortcuts, [result, once](std::optional<std::vector<PortalBinding>> b,
                                                   std::string why) {
                if (!once->exchange(true)) result->set_value({std::move(b), std::move(why)});
            });
        },
        Qt::QueuedConnection);
    // After a timeout the client goes on working, and a late answer lands in a promise nobody
    // reads. The message gives whole seconds: 30000 reads as 30 s.
    if (future.wait_for(std::chrono::milliseconds(timeout_ms)) != std::future_status::ready)
        return say("the desktop's portal did not answer within " +
                   std::to_string(timeout_ms / 1000) + " s");
    Result r = future.get();
    if (!r.first) return say(r.second);
    return r.first;
}

}  // namespace quindra::platform::wayland

#include "kde_shortcuts.moc"
