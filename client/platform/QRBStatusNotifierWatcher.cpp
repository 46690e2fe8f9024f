#include "QRBStatusNotifierWatcher.h"

#include <QDBusConnectionInterface>
#include <QDBusMessage>
#include <QDBusPendingCallWatcher>
#include <QDBusPendingReply>
#include <QDBusServiceWatcher>
#include <QDBusVariant>
#include <QTimer>

const char *const QRBStatusNotifierWatcher::watcherService = "org.kde.StatusNotifierWatcher";

namespace {
const QString watcherPath = QStringLiteral("/StatusNotifierWatcher");
const QString watcherInterface = QStringLiteral("org.kde.StatusNotifierWatcher");

// Whatever a peer answers, only a true boolean counts: QVariant would read "no" as true.
bool isTrue(const QVariant &value)
{
    return value.typeId() == QMetaType::Bool && value.toBool();
}
} // namespace

QRBStatusNotifierWatcher::QRBStatusNotifierWatcher(const QDBusConnection &connection,
                                                   QObject *parent)
    : QObject(parent)
    , m_connection(connection)
{
    if (!m_connection.isConnected()) {
        QTimer::singleShot(0, this, [this] {
            m_looked = true;
            Q_EMIT firstLookDone();
        });
        return;
    }
    const QString service = QString::fromLatin1(watcherService);
    m_serviceWatcher = new QDBusServiceWatcher(service, m_connection,
                                               QDBusServiceWatcher::WatchForOwnerChange, this);
    connect(m_serviceWatcher, &QDBusServiceWatcher::serviceOwnerChanged, this,
            [this](const QString &, const QString &, const QString &newOwner) {
                if (newOwner.isEmpty())
                    setHostRegistered(false); // the panel went away; a new one will tell us
                else
                    askWatcher(false); // a panel is often its own host, registered at once
            });
    // The signal counts only from whichever process owns the watcher name.
    m_connection.connect(service, watcherPath, watcherInterface,
                         QStringLiteral("StatusNotifierHostRegistered"), this,
                         SLOT(hostRegisteredSignal()));
    askWatcher(true);
}

QRBStatusNotifierWatcher::~QRBStatusNotifierWatcher() = default;

void QRBStatusNotifierWatcher::hostRegisteredSignal()
{
    setHostRegistered(true);
}

void QRBStatusNotifierWatcher::askWatcher(bool first)
{
    const QDBusMessage call = QDBusMessage::createMethodCall(
        QString::fromLatin1(watcherService), watcherPath,
        QStringLiteral("org.freedesktop.DBus.Properties"), QStringLiteral("Get"));
    const QDBusPendingCall pending = m_connection.asyncCall(
        QDBusMessage(call) << watcherInterface << QStringLiteral("IsStatusNotifierHostRegistered"),
        5000);
    auto *watcher = new QDBusPendingCallWatcher(pending, this);
    connect(watcher, &QDBusPendingCallWatcher::finished, this,
            [this, first](QDBusPendingCallWatcher *finished) {
                finished->deleteLater();
                const QDBusPendingReply<QDBusVariant> reply = *finished;
                if (!reply.isError() && isTrue(reply.value().variant()))
                    setHostRegistered(true);
                if (first) {
                    m_looked = true;
                    Q_EMIT firstLookDone();
                }
            });
}

void QRBStatusNotifierWatcher::setHostRegistered(bool registered)
{
    const bool appeared = registered && !m_hostRegistered;
    m_hostRegistered = registered;
    if (appeared)
        Q_EMIT hostRegistered();
}
