#pragma once

#include "matchmaking/QRBLobby.h"

#include <QDateTime>
#include <QObject>
#include <QSet>
#include <QString>

#include <chrono>
#include <memory>
#include <optional>

class QSettings;
class QRBMatchRequest;
class QRBNotifier;

/// \brief "Tell me when someone is waiting": a desktop notification when another player's
/// request starts to wait in the lobby, at most one every minInterval, withdrawn once that
/// request waits no more (it was matched or expired). Off unless the user turns it on.
///
/// What waits when the lobby is first seen is no news: only requests that join it later are.
class QRBLobbyAnnouncer final : public QObject
{
    Q_OBJECT
    Q_DISABLE_COPY_MOVE(QRBLobbyAnnouncer)

public:
    /// Where the setting is kept; absent means off.
    static const char *const settingKey;
    static constexpr std::chrono::milliseconds minInterval = std::chrono::minutes(5);

    QRBLobbyAnnouncer(QRBLobby &lobby, const QRBMatchRequest &request, QSettings &settings,
                      QObject *parent = nullptr);
    ~QRBLobbyAnnouncer() override;

    bool isEnabled() const;
    void setEnabled(bool enabled);
    /// The ref of the request the notification on screen tells of; empty for none.
    QString announcedRef() const { return m_announced ? m_announced->ref : QString(); }
#ifdef QRB_DBUS
    /// It asks the bus about the notification service once watchService() is called on it (the
    /// application does so once the tray item stands) or at its first notification.
    QRBNotifier *notifier() const
    {
        return m_notifier.get();
    }
#endif

Q_SIGNALS:
    /// The user chose the notification of a request with \a numPlayers and \a matchType.
    void joinWanted(int numPlayers, const QString &matchType);

private:
    void lobbyChanged();

    QRBLobby &m_lobby;
    const QRBMatchRequest &m_request;
    QSettings &m_settings;
    // The refs that waited at the last change; none while the lobby is not there.
    QSet<QString> m_known;
    bool m_seen = false;
    QDateTime m_lastNotified;
    std::optional<QRBLobby::Waiting> m_announced;
#ifdef QRB_DBUS
    std::unique_ptr<QRBNotifier> m_notifier;
#endif
};
