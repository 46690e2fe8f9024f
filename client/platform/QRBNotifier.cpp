#include "QRBNotifier.h"

#include <QDBusError>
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
constexpr int busTimeout = 5000;

/// Calls \a answer once \a pending is answered, on the main thread, never waiting for it.
void whenAnswered(const QDBusPendingCall &pending, QObject *context,
                  const std::function<void(const QDBusMessage &)> &answer)
{
    auto *watcher = new QDBusPendingCallWatcher(pending, context);
    QObject::connect(watcher, &QDBusPendingCallWatcher::finished, context,
                     [answer](QDBusPendingCallWatcher *finished) {
                         finished->deleteLater();
                         answer(finished->reply());
                     });
}
} // namespace

QRBNotifier::QRBNotifier(const QDBusConnection &connection, Watch watch, QObject *parent)
    : QObject(parent)
    , m_connection(connection)
{
    if (watch == Watch::AtOnce)
        watchService();
}

void QRBNotifier::watchService()
{
    if (m_watching || !m_connection.isConnected())
        return;
    m_watching = true;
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
                m_serviceRegistered = !newOwner.isEmpty();
                // A service that quits may still be startable again, or no longer: its file
                // may have gone with a package.
                lookForActivatableService();
                serviceKnown();
            });
    // The bus answers in order: a change signalled after this answer is newer than it.
    askBus(QStringLiteral("NameHasOwner"), [this](const QDBusMessage &reply) {
        if (m_serviceRegistered)
            return;
        m_serviceRegistered =
            reply.type() == QDBusMessage::ReplyMessage && reply.arguments().value(0).toBool();
        serviceKnown();
    });
    lookForActivatableService();
}

QRBNotifier::~QRBNotifier() = default;

void QRBNotifier::askBus(const QString &method,
                         const std::function<void(const QDBusMessage &)> &answer)
{
    QDBusMessage call = QDBusMessage::createMethodCall(
        QStringLiteral("org.freedesktop.DBus"), QStringLiteral("/org/freedesktop/DBus"),
        QStringLiteral("org.freedesktop.DBus"), method);
    if (method == u"NameHasOwner")
        call << QString::fromLatin1(service);
    whenAnswered(m_connection.asyncCall(call, busTimeout), this, answer);
}

void QRBNotifier::lookForActivatableService()
{
    // The bus tells no one when its service files change: the list is read again whenever the
    // service comes or goes, and after a notification that found none.
    askBus(QStringLiteral("ListActivatableNames"), [this](const QDBusMessage &reply) {
        m_serviceActivatable =
            reply.type() == QDBusMessage::ReplyMessage &&
            reply.arguments().value(0).toStringList().contains(QString::fromLatin1(service));
        serviceKnown();
    });
}

void QRBNotifier::serviceKnown()
{
    if (!serviceDecided() || m_sending)
        return;
    if (const std::optional<Waiting> waiting = std::exchange(m_waiting, {}))
        notify(waiting->summary, waiting->body, waiting->soundName);
}

QDBusPendingCall QRBNotifier::callService(const QString &method, const QVariantList &arguments)
{
    QDBusMessage call =
        QDBusMessage::createMethodCall(QString::fromLatin1(service), path, interface, method);
    call.setArguments(arguments);
    // A call to a service that is not running starts it (D-Bus activation) and waits for it.
    const std::chrono::milliseconds timeout =
        m_serviceRegistered.value_or(false) ? callTimeout : startTimeout;
    return m_connection.asyncCall(call, int(timeout.count()));
}

void QRBNotifier::notify(const QString &summary, const QString &body, const QString &soundName)
{
    if (!m_connection.isConnected()) {
        if (!soundName.isEmpty())
            Q_EMIT soundNotPlayed(soundName);
        return;
    }
    watchService(); // whoever made us may not have asked yet
    if (!serviceDecided() || m_sending) {
        // Not known yet, just after start-up, or the last one not sent yet: the latest one is
        // sent once that is over. A running service need not wait for the list of those the
        // bus could start.
        m_waiting = Waiting{summary, body, soundName};
        return;
    }
    if (!isServiceAvailable()) {
        lookForActivatableService();
        if (!soundName.isEmpty())
            Q_EMIT soundNotPlayed(soundName);
        return;
    }
    m_sending = true;
    m_sendingSound = soundName;
    // The body is markup on services that say so: server texts must then be escaped. A
    // service plays a sound only where it says so, too.
    whenAnswered(callService(QStringLiteral("GetCapabilities"), {}), this,
                 [this, summary, body](const QDBusMessage &reply) {
                     if (reply.type() == QDBusMessage::ReplyMessage) {
                         const QStringList capabilities = reply.arguments().value(0).toStringList();
                         send(summary, body, capabilities.contains(QStringLiteral("body-markup")),
                              capabilities.contains(QStringLiteral("sound")));
                         return;
                     }
                     // A service without the method may still show notifications; one that
                     // could not be reached or started shows none.
                     const QDBusError::ErrorType error = QDBusError(reply).type();
                     if (error == QDBusError::UnknownMethod ||
                         error == QDBusError::UnknownInterface)
                         send(summary, body, true, false);
                     else
                         sent(0, false);
                 });
}

void QRBNotifier::send(const QString &summary, const QString &body, bool bodyMarkup,
                       bool playsSounds)
{
    QVariantMap hints{{QStringLiteral("urgency"), QVariant::fromValue(uchar(2))},
                      {QStringLiteral("desktop-entry"), QStringLiteral("qrb")}};
    if (!m_sendingSound.isEmpty() && playsSounds)
        hints.insert(QStringLiteral("sound-name"), m_sendingSound);
    else if (const QString sound = std::exchange(m_sendingSound, QString()); !sound.isEmpty())
        Q_EMIT soundNotPlayed(sound); // now, with the notification, not after its answer
    //: Notification action that brings the match window forward; some desktops show it as a
    //: button.
    const QVariantList arguments{
        QStringLiteral("QRB"),
        m_lastId,
        QStringLiteral("qrb"),
        summary,
        bodyMarkup ? body.toHtmlEscaped() : body,
        QStringList{defaultAction, tr("Show")},
        hints,
        qint32(0)}; // it stays until the user has seen it: a match must not be missed
    whenAnswered(callService(QStringLiteral("Notify"), arguments), this,
                 [this](const QDBusMessage &reply) {
                     const bool delivered = reply.type() == QDBusMessage::ReplyMessage;
                     sent(delivered ? reply.arguments().value(0).toUInt() : 0, delivered);
                 });
}

void QRBNotifier::sent(uint id, bool delivered)
{
    m_sending = false;
    const QString sound = std::exchange(m_sendingSound, QString());
    if (!delivered) {
        if (!sound.isEmpty())
            Q_EMIT soundNotPlayed(sound);
        m_earlyId = 0;
        m_earlyToken.clear();
        m_earlyClick = false;
        m_waiting.reset(); // the next proposal tries again
        lookForActivatableService();
        Q_EMIT undelivered();
        return;
    }
    m_lastId = id;
    // What the service said of this notification before this answer counts now.
    const bool early = std::exchange(m_earlyId, 0) == id;
    const QString earlyToken = std::exchange(m_earlyToken, QString());
    const bool clickedEarly = std::exchange(m_earlyClick, false) && early;
    if (early && !earlyToken.isEmpty())
        m_token = earlyToken;
    if (std::exchange(m_withdrawnWhileSending, false))
        closeNotification(std::exchange(m_lastId, 0));
    else if (clickedEarly)
        Q_EMIT activated(std::exchange(m_token, QString()));
    serviceKnown();
}

void QRBNotifier::withdraw()
{
    m_waiting.reset();
    if (m_sending) {
        m_withdrawnWhileSending = true;
        return;
    }
    closeNotification(std::exchange(m_lastId, 0));
    m_token.clear();
}

void QRBNotifier::closeNotification(uint id)
{
    if (id == 0)
        return;
    QDBusMessage call = QDBusMessage::createMethodCall(
        QString::fromLatin1(service), path, interface, QStringLiteral("CloseNotification"));
    call << id;
    // A service that has quit took its notifications along: it is not started again for this.
    call.setAutoStartService(false);
    m_connection.send(call); // nothing waits for its answer
}

void QRBNotifier::activationToken(uint id, const QString &token)
{
    // Sent just before ActionInvoked, for the same notification.
    if (id == m_lastId && id != 0) {
        m_token = token;
    } else if (m_sending && id != 0) {
        m_earlyId = id;
        m_earlyToken = token;
    }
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
    if (id == 0 || actionKey != defaultAction)
        return;
    if (id != m_lastId) {
        // Perhaps ours, before the answer that tells its id: kept until that answer.
        if (m_sending && (m_earlyId == 0 || m_earlyId == id)) {
            m_earlyId = id;
            m_earlyClick = true;
        }
        return;
    }
    Q_EMIT activated(std::exchange(m_token, QString()));
}
