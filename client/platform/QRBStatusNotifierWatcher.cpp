#include "QRBStatusNotifierWatcher.h"

#include <QDBusConnectionInterface>
#include <QDBusMessage>
#include <QDBusPendingCallWatcher>
#include <QDBusPendingReply>
#include <QDBusServiceWatcher>
#include <QDBusVariant>

const char *const QRBStatusNotifierWatcher::watcherService = "org.kde.StatusNotifierWatcher";

namespace {
const QString watcherPath = QStringLiteral("/StatusNotifierWatcher");
const QString watcherInterface = QStringLiteral("org.kde.StatusNotifierWatcher");
} // namespace

QRBStatusNotifierWatcher::QRBStatusNotifierWatcher(const QDBusConnection &connection,
                                                   QObject *parent)
    : QObject(parent)
    , m_connection(connection)
{
    if (!m_connection.isConnected())
        return;
    const QString service = QString::fromLatin1(watcherService);
    m_serviceWatcher = new QDBusServiceWatcher(service, m_connection,
                                               QDBusServiceWatcher::WatchForOwnerChange, this);
    connect(m_serviceWatcher, &QDBusServiceWatcher::serviceOwnerChanged, this,
            [this](const QString &, const QString &, const QString &newOwner) {
                if (newOwner.isEmpty())
                    setHostRegistered(false); // the panel went away; a new one will tell us
                else
                    watcherAppeared();
            });
    // The signal comes from whichever process owns the watcher name now.
    m_connection.connect(service, watcherPath, watcherInterface,
                         QStringLiteral("StatusNotifierHostRegistered"), this,
                         SLOT(hostRegisteredSignal()));
    // Synchronous once, at start-up: the first answer decides whether the icon is made now.
    const QDBusMessage call = QDBusMessage::createMethodCall(
        service, watcherPath, QStringLiteral("org.freedesktop.DBus.Properties"),
        QStringLiteral("Get"));
    const QDBusMessage reply = m_connection.call(
        QDBusMessage(call) << watcherInterface << QStringLiteral("IsStatusNotifierHostRegistered"),
        QDBus::Block, 2000);
    if (reply.type() == QDBusMessage::ReplyMessage && !reply.arguments().isEmpty())
        m_hostRegistered = reply.arguments().constFirst().value<QDBusVariant>().variant().toBool();
}

QRBStatusNotifierWatcher::~QRBStatusNotifierWatcher() = default;

void QRBStatusNotifierWatcher::watcherAppeared()
{
    // A watcher that starts may already have its host (both are often the same panel).
    askWatcher();
}

void QRBStatusNotifierWatcher::hostRegisteredSignal()
{
    setHostRegistered(true);
}

void QRBStatusNotifierWatcher::askWatcher()
{
    const QDBusMessage call = QDBusMessage::createMethodCall(
        QString::fromLatin1(watcherService), watcherPath,
        QStringLiteral("org.freedesktop.DBus.Properties"), QStringLiteral("Get"));
    const QDBusPendingCall pending = m_connection.asyncCall(
        QDBusMessage(call) << watcherInterface << QStringLiteral("IsStatusNotifierHostRegistered"));
    auto *watcher = new QDBusPendingCallWatcher(pending, this);
    connect(watcher, &QDBusPendingCallWatcher::finished, this,
            [this](QDBusPendingCallWatcher *finished) {
                finished->deleteLater();
                const QDBusPendingReply<QDBusVariant> reply = *finished;
                // Whatever a peer answers, only a true boolean counts.
                if (!reply.isError() && reply.value().variant().toBool())
                    setHostRegistered(true);
            });
}

void QRBStatusNotifierWatcher::setHostRegistered(bool registered)
{
    const bool appeared = registered && !m_hostRegistered;
    m_hostRegistered = registered;
    if (appeared)
        Q_EMIT hostRegistered();
}
