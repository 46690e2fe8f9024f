#pragma once

#include "QRBHttpServer.h"
#include "QRBMatchmakingBackend.h"

#include <QElapsedTimer>
#include <QHash>
#include <QJsonObject>

#include <memory>

/// \brief The match-making protocol over HTTP: routes each request to the backend, checks every
/// field that a client sends, and answers in JSON.
class QRBMatchmakerService final
{
public:
    explicit QRBMatchmakerService(QRBMatchmakingBackend &backend);

    /// Off, the lobby and its page are not there (404), for an office that shows no names.
    void setLobbyEnabled(bool enabled) { m_lobbyEnabled = enabled; }
    /// The lobby's body as it is served: built once for each lobby that the backend hands over.
    static QByteArray lobbyBody(const QRBMatchmaking::Lobby &lobby);
    /// What the lobby shows of a request instead of its guid, which is its player's secret: the
    /// first 16 hex digits of its SHA-256, which the player can compute and nobody can reverse.
    static QString lobbyRef(const QString &guid);
    QRBMatchmakerService(const QRBMatchmakerService &) = delete;
    QRBMatchmakerService &operator=(const QRBMatchmakerService &) = delete;

    /// Answers \a request through \a reply, once the backend has (never after this is gone).
    void handle(const QRBHttpServer::Request &request, const QRBHttpServer::Reply &reply);

private:
    // A match's serialised answer, kept until the match or its countdown changes.
    struct CachedBody
    {
        QByteArray body;
        qint64 remaining = -1;
        quint32 version = 0;
        bool used = true;
    };

    using Reply = QRBHttpServer::Reply;
    // The path's last segment as an id, in a string that each request reuses.
    const QString &pathSegment(QByteArrayView rest);
    QRBHttpServer::Response info();
    void createRequest(const QByteArray &body, const Reply &reply);
    void requestStatus(const QString &guid, const Reply &reply);
    void matchStatus(const QString &id, const Reply &reply);
    QRBHttpServer::Response matchBody(const QString &id,
                                      const QRBMatchmakingBackend::MatchState &state);
    void answerMatch(const QString &id, const QByteArray &body, const Reply &reply);
    static QJsonObject matchJson(const QRBMatchmakingBackend::MatchState &state);
    void sweepCache();
    void lobby(const QByteArray &ifNoneMatch, const Reply &reply);
    QRBHttpServer::Response lobbyResponse(const QByteArray &ifNoneMatch,
                                          const QRBMatchmakingBackend::LobbyPtr &lobby);

    QRBMatchmakingBackend &m_backend;
    // Expires with this object: what a late answer checks before it touches it.
    std::shared_ptr<bool> m_alive = std::make_shared<bool>(true);
    QHash<QString, CachedBody> m_bodies;
    QString m_segment;
    QElapsedTimer m_sinceSweep;
    bool m_lobbyEnabled = true;
    QRBMatchmakingBackend::LobbyPtr m_lobby; // kept, so that its address names no other
    QByteArray m_lobbyBody;
    QByteArray m_lobbyTag;
    QRBHttpServer::Response m_info; // made on the first request
};
