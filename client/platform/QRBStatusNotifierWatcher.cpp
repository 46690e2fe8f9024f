/*
 * Tracks over D-Bus whether a tray host is present, and looks up whether a given process has an
 * item listed. Three sources feed setHostRegistered(): the watcher's host signal, a change of the
 * watcher name's owner, and the property read by askWatcher(); it turns them into one signal per
 * change. checkItemOf() is separate and leaves that state alone: it fetches the item list, then
 * asks the bus for the process behind each entry. Every bus call is asynchronous, so results
 * arrive through the event loop.
 */
#include "QRBStatusNotifierWatcher.h"

#include <QDBusConnectionInterface>
#include <QDBusMessage>
#include <QDBusPendingCallWatcher>
#include <QDBusPendingReply>
#include <QDBusServiceWatcher>
#include <QDBusVariant>
#include <QTimer>

#include <algorithm>

const char *const QRBStatusNotifierWatcher::watcherService = "org.kde.StatusNotifierWatcher";

namespace {
const QString watcherPath = QStringLiteral("/StatusNotifierWatcher");
const QString watcherInterface = QStringLiteral("org.kde.StatusNotifierWatcher");

// A watcher lists a handful of items; a longer list is not looked through, each entry costing a
// question to the bus.
constexpr qsizetype maxItemsLookedAt = 64;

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
    // Without a bus the first look still finishes, with no host found. The timer puts the signal
    // after the constructor, when the creator has had a chance to connect to it.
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
                // An empty new owner means that the name has left the bus. On a change straight
                // from one owner to another, the state is kept and the new owner is asked.
                if (newOwner.isEmpty())
                    setHostRegistered(false); // the panel went away; a new one will tell us
                else
                    askWatcher(false); // a panel is often its own host, registered at once
            });
    // The signal counts only from whichever process owns the watcher name.
    m_connection.connect(service, watcherPath, watcherInterface,
                         QStringLiteral("StatusNotifierHostRegistered"), this,
                         SLOT(hostRegisteredSignal()));
    // Asked after the subscriptions are made, so that a host registering around the same time is
    // still reported by the signal.
    askWatcher(true);
}

QRBStatusNotifierWatcher::~QRBStatusNotifierWatcher() = default;

// Connected by name through SLOT(), so it has to stay a slot with this exact signature.
void QRBStatusNotifierWatcher::hostRegisteredSignal()
{
    setHostRegistered(true);
}

// Reads the watcher's host property without blocking. Only a true answer changes the state: an
// error, a timeout after 5000 ms or a plain false leaves it as it was. With first set, any outcome
// also completes the first look.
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
                // Deleted later rather than at once, because this runs inside the object's own
                // signal.
                finished->deleteLater();
                const QDBusPendingReply<QDBusVariant> reply = *finished;
                if (!reply.isError() && isTrue(reply.value().variant()))
                    setHostRegistered(true);
                // Comes after setHostRegistered(), so that whoever handles firstLookDone() already
                // finds the host state settled.
                if (first) {
                    m_looked = true;
                    Q_EMIT firstLookDone();
                }
            });
}

// Emits on a change only: a second true in a row, as when both the signal and the property report
// the same host, emits nothing. The new state is stored before emitting, so a slot that calls
// isHostRegistered() sees it.
void QRBStatusNotifierWatcher::setHostRegistered(bool registered)
{
    const bool appeared = registered && !m_hostRegistered;
    const bool gone = !registered && m_hostRegistered;
    m_hostRegistered = registered;
    if (appeared)
        Q_EMIT hostRegistered();
    if (gone)
        Q_EMIT hostGone();
}

// Cuts the entry at the first separator: ":1.42/Item" and ":1.42@/Item" both give ":1.42", and a
// bare name comes back whole. An entry that starts with a separator gives an empty string, which
// checkItemOf() skips.
QString QRBStatusNotifierWatcher::serviceOf(const QString &entry)
{
    // Neither character can be part of a bus name. A plain scan: a regular expression would load
    // and compile PCRE2 (half a megabyte resident) for this alone.
    const auto end =
        std::find_if(entry.cbegin(), entry.cend(), [](QChar c) { return c == u'@' || c == u'/'; });
    return entry.left(end - entry.cbegin());
}

// Works in two rounds: one call for the item list, then one per listed service for its owner's
// process id. The answer callback is copied into each step and runs once.
void QRBStatusNotifierWatcher::checkItemOf(qint64 pid, const std::function<void(bool)> &answer)
{
    QDBusConnectionInterface *bus = m_connection.isConnected() ? m_connection.interface() : nullptr;
    if (!bus) {
        // Deferred so that the callback does not run before checkItemOf() has returned, just as on
        // the path through the bus.
        QTimer::singleShot(0, this, [answer] { answer(false); });
        return;
    }
    const QDBusMessage call =
        QDBusMessage::createMethodCall(QString::fromLatin1(watcherService), watcherPath,
                                       QStringLiteral("org.freedesktop.DBus.Properties"),
                                       QStringLiteral("Get"))
        << watcherInterface << QStringLiteral("RegisteredStatusNotifierItems");
    auto *listed = new QDBusPendingCallWatcher(m_connection.asyncCall(call, 5000), this);
    connect(listed, &QDBusPendingCallWatcher::finished, this,
            [this, pid, answer](QDBusPendingCallWatcher *finished) {
                finished->deleteLater();
                const QDBusPendingReply<QDBusVariant> reply = *finished;
                const QVariant items = reply.isError() ? QVariant() : reply.value().variant();
                QStringList services;
                // An error reply or a value of another type leaves the list empty, which is
                // answered with false below.
                if (items.typeId() == QMetaType::QStringList) {
                    const QStringList entries = items.toStringList();
                    for (qsizetype i = 0; i < std::min(entries.size(), maxItemsLookedAt); ++i) {
                        if (const QString service = serviceOf(entries.at(i)); !service.isEmpty())
                            services.append(service);
                    }
                }
                if (services.isEmpty()) {
                    answer(false);
                    return;
                }
                // One question per item, each answered later; the first of ours settles it.
                struct Tally
                {
                    qsizetype waiting = 0;
                    bool answered = false;
                };
                // Shared by the reply handlers, since they run after this function has returned.
                auto tally = std::make_shared<Tally>();
                tally->waiting = services.size();
                for (const QString &service : std::as_const(services)) {
                    const QDBusMessage question =
                        QDBusMessage::createMethodCall(QStringLiteral("org.freedesktop.DBus"),
                                                       QStringLiteral("/org/freedesktop/DBus"),
                                                       QStringLiteral("org.freedesktop.DBus"),
                                                       QStringLiteral("GetConnectionUnixProcessID"))
                        << service;
                    auto *owner =
                        new QDBusPendingCallWatcher(m_connection.asyncCall(question, 5000), this);
                    connect(owner, &QDBusPendingCallWatcher::finished, this,
                            [pid, answer, tally](QDBusPendingCallWatcher *done) {
                                done->deleteLater();
                                const QDBusPendingReply<uint> ownerPid = *done;
                                // Counted down for failed replies too, or a service that left the
                                // bus would keep the answer from coming.
                                --tally->waiting;
                                if (tally->answered)
                                    return;
                                const bool ours =
                                    !ownerPid.isError() && qint64(ownerPid.value()) == pid;
                                // With three services, a match on the second reply answers true
                                // with one still waiting, and the third returns early above. With
                                // no match, the third brings the count to 0 and answers false.
                                if (ours || tally->waiting == 0) {
                                    tally->answered = true;
                                    answer(ours);
                                }
                            });
                }
            });
}
