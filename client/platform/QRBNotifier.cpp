#include "QRBNotifier.h"

#include <QDBusMessage>
#include <QDBusPendingCallWatcher>
#include <QDBusPendingReply>
#include <QDBusServiceWatcher>
#include <QStringList>
#include <QVariantMap>

const char *const QRBNotifier::service = "org.freedesktop.Notifications";

namespace {
const QString path = QStringLiteral("/org/freedesktop/Notifications");
const QString interface = QStringLiteral("org.freedesktop.Notifications");
const QString defaultAction = QStringLiteral("default");
} // namespace

QRBNotifier::QRBNotifier(const QDBusConnection &connection, QObject *parent)
    : QObject(parent)
    , m_connection(connection)
{
    if (!m_connection.isConnected())
        return;
    const QString name = QString::fromLatin1(service);
    m_connection.connect(name, path, interface, QStringLiteral("ActionInvoked"), this,
                         SLOT(actionInvoked(uint, QString)));
    m_connection.connect(name, path, interface, QStringLiteral("ActivationToken"), this,
                         SLOT(activationToken(uint, QString)));
    m_connection.connect(name, path, interface, QStringLiteral("NotificationClosed"), this,
                         SLOT(notificationClosed(uint, uint)));
    // Whether the service is there is followed as it changes, never asked at the moment of a
    // proposal: on a wedged bus a blocking question would freeze the window for 25 s just as
    // its countdown starts.
    auto *watcher =
        new QDBusServiceWatcher(name, m_connection, QDBusServiceWatcher::WatchForOwnerChange, this);
    connect(watcher, &QDBusServiceWatcher::serviceOwnerChanged, this,
            [this](const QString &, const QString &, const QString &newOwner) {
                setServiceRegistered(!newOwner.isEmpty());
            });
    // The bus answers in order: a change signalled after this answer is newer than it.
    const QDBusPendingCall pending = m_connection.asyncCall(
        QDBusMessage::createMethodCall(
            QStringLiteral("org.freedesktop.DBus"), QStringLiteral("/org/freedesktop/DBus"),
            QStringLiteral("org.freedesktop.DBus"), QStringLiteral("NameHasOwner"))
            << name,
        5000);
    auto *first = new QDBusPendingCallWatcher(pending, this);
    connect(first, &QDBusPendingCallWatcher::finished, this,
            [this](QDBusPendingCallWatcher *finished) {
                finished->deleteLater();
                const QDBusPendingReply<bool> owned = *finished;
                if (!m_serviceRegistered)
                    setServiceRegistered(!owned.isError() && owned.value());
            });
}

QRBNotifier::~QRBNotifier() = default;

void QRBNotifier::notify(const QString &summary, const QString &body)
{
    if (!m_connection.isConnected())
        return;
    if (!m_serviceRegistered) {
        // Not known yet, just after start-up: the answer sends the latest one.
        m_waiting = {summary, body};
        return;
    }
    if (!*m_serviceRegistered)
        return;
    // The body is markup on services that say so: server texts must then be escaped.
    const QDBusPendingCall pending = m_connection.asyncCall(
        QDBusMessage::createMethodCall(QString::fromLatin1(service), path, interface,
                                       QStringLiteral("GetCapabilities")),
        5000);
    auto *watcher = new QDBusPendingCallWatcher(pending, this);
    connect(watcher, &QDBusPendingCallWatcher::finished, this,
            [this, summary, body](QDBusPendingCallWatcher *finished) {
                finished->deleteLater();
                const QDBusPendingReply<QStringList> capabilities = *finished;
                const bool markup = capabilities.isError() ||
                                    capabilities.value().contains(QStringLiteral("body-markup"));
                send(summary, body, markup);
            });
}

void QRBNotifier::setServiceRegistered(bool registered)
{
    m_serviceRegistered = registered;
    if (const std::optional<std::pair<QString, QString>> waiting = std::exchange(m_waiting, {}))
        notify(waiting->first, waiting->second);
}

void QRBNotifier::send(const QString &summary, const QString &body, bool bodyMarkup)
{
    QDBusMessage call = QDBusMessage::createMethodCall(QString::fromLatin1(service), path,
                                                       interface, QStringLiteral("Notify"));
    const QVariantMap hints{{QStringLiteral("urgency"), QVariant::fromValue(uchar(2))},
                            {QStringLiteral("desktop-entry"), QStringLiteral("qrb")}};
    //: Notification action that brings the match window forward; some desktops show it as a
    //: button.
    call << QStringLiteral("QRB") << m_lastId << QStringLiteral("qrb") << summary
         << (bodyMarkup ? body.toHtmlEscaped() : body) << QStringList{defaultAction, tr("Show")}
         << hints << qint32(0); // it stays until the user has seen it: a match must not be missed
    auto *watcher = new QDBusPendingCallWatcher(m_connection.asyncCall(call, 5000), this);
    connect(watcher, &QDBusPendingCallWatcher::finished, this,
            [this](QDBusPendingCallWatcher *finished) {
                finished->deleteLater();
                const QDBusPendingReply<uint> reply = *finished;
                if (!reply.isError())
                    m_lastId = reply.value();
            });
}

void QRBNotifier::activationToken(uint id, const QString &token)
{
    // Sent just before ActionInvoked, for the same notification.
    if (id == m_lastId && id != 0)
        m_token = token;
}

void QRBNotifier::notificationClosed(uint id, uint reason)
{
    // Reason 3 is CloseNotification, ours; a notification replaced by ours has another id.
    if (id != m_lastId || id == 0 || reason == 3)
        return;
    m_lastId = 0;
    Q_EMIT closedUnseen();
}

void QRBNotifier::actionInvoked(uint id, const QString &actionKey)
{
    // The signal is broadcast for every application's notifications: only ours count.
    if (id != m_lastId || id == 0 || actionKey != defaultAction)
        return;
    Q_EMIT activated(std::exchange(m_token, QString()));
}
