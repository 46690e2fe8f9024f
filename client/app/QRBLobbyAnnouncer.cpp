#include "QRBLobbyAnnouncer.h"

#include "matchmaking/QRBMatchRequest.h"

#include <QSettings>

#ifdef QRB_DBUS
#include "platform/QRBNotifier.h"

#include <QDBusConnection>
#endif

const char *const QRBLobbyAnnouncer::settingKey = "notifyWhenWaiting";

QRBLobbyAnnouncer::QRBLobbyAnnouncer(QRBLobby &lobby, const QRBMatchRequest &request,
                                     QSettings &settings, QObject *parent)
    : QObject(parent)
    , m_lobby(lobby)
    , m_request(request)
    , m_settings(settings)
{
#ifdef QRB_DBUS
    // A notifier of its own: its notification replaces only its own, never a proposed match's.
    m_notifier =
        std::make_unique<QRBNotifier>(QDBusConnection::sessionBus(), QRBNotifier::Watch::WhenAsked);
    connect(m_notifier.get(), &QRBNotifier::activated, this, [this] {
        if (m_announced)
            Q_EMIT joinWanted(m_announced->numPlayers, m_announced->matchType);
    });
#endif
    connect(&m_lobby, &QRBLobby::changed, this, &QRBLobbyAnnouncer::lobbyChanged);
    lobbyChanged();
}

QRBLobbyAnnouncer::~QRBLobbyAnnouncer() = default;

bool QRBLobbyAnnouncer::isEnabled() const
{
    return m_settings.value(QLatin1String(settingKey), false).toBool();
}

void QRBLobbyAnnouncer::setEnabled(bool enabled)
{
    m_settings.setValue(QLatin1String(settingKey), enabled);
}

void QRBLobbyAnnouncer::lobbyChanged()
{
    if (!m_lobby.isAvailable()) {
        m_known.clear();
        m_seen = false;
    }
    QSet<QString> refs;
    const QRBLobby::Waiting *news = nullptr;
    const QString ownRef =
        m_request.pendingMatch() ? QRBLobby::refOf(m_request.pollingGuid()) : QString();
    for (const QRBLobby::Waiting &waiting : m_lobby.waiting()) {
        refs.insert(waiting.ref);
        if (!news && m_seen && waiting.ref != ownRef && !m_known.contains(waiting.ref))
            news = &waiting;
    }
    m_known = refs;
    m_seen = m_seen || m_lobby.isAvailable();

    // The request told of waits no more: matched, expired, or the lobby gone.
    if (m_announced && !refs.contains(m_announced->ref)) {
        m_announced.reset();
#ifdef QRB_DBUS
        m_notifier->withdraw();
#endif
    }
    if (!news || !isEnabled())
        return;
    const QDateTime now = m_lobby.now();
    if (m_lastNotified.isValid() && now < m_lastNotified.addMSecs(minInterval.count()))
        return;
    m_lastNotified = now;
    m_announced = *news;
#ifdef QRB_DBUS
    m_notifier->notify(
        //: Summary of the desktop notification when another player's request starts to wait.
        tr("Someone is waiting for a match"),
        //: Body of that notification: the names (%1) and the match type (%2) of the request.
        tr("%1, %2").arg(news->names,
                         news->matchType == u"singles" ? tr("singles") : tr("doubles")));
#endif
}
