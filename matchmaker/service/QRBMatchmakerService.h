#pragma once

#include "QRBHttpServer.h"
#include "QRBMatchmakingBackend.h"

#include <QElapsedTimer>
#include <QHash>
#include <QJsonObject>

/// \brief The match-making protocol over HTTP: routes each request to the backend, checks every
/// field that a client sends, and answers in JSON.
class QRBMatchmakerService final
{
public:
    explicit QRBMatchmakerService(QRBMatchmakingBackend &backend);

    QRBHttpServer::Response handle(const QRBHttpServer::Request &request);

private:
    // A match's serialised answer, kept until the match or its countdown changes.
    struct CachedBody
    {
        QByteArray body;
        qint64 remaining = -1;
        quint32 version = 0;
        bool used = true;
    };

    QRBHttpServer::Response info() const;
    QRBHttpServer::Response createRequest(const QByteArray &body);
    QRBHttpServer::Response requestStatus(const QString &guid);
    static QRBHttpServer::Response requestStatus(const QRBMatchmakingBackend::RequestState &state);
    QRBHttpServer::Response matchStatus(const QString &id);
    QRBHttpServer::Response answerMatch(const QString &id, const QByteArray &body);
    QRBHttpServer::Response answered(const QString &id, QRBMatchmaking::AnswerResult result);
    static QJsonObject matchJson(const QRBMatchmakingBackend::MatchState &state);
    void sweepCache();

    QRBMatchmakingBackend &m_backend;
    QHash<QString, CachedBody> m_bodies;
    QElapsedTimer m_sinceSweep;
};
