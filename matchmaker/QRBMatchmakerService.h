#pragma once

#include "QRBHttpServer.h"
#include "QRBMatchmaker.h"

#include <QJsonObject>

/// \brief The match-making protocol over HTTP: routes each request to the matchmaker, checks
/// every field that a client sends, and answers in JSON.
class QRBMatchmakerService final
{
public:
    explicit QRBMatchmakerService(QRBMatchmaker &matchmaker);

    QRBHttpServer::Response handle(const QRBHttpServer::Request &request);

private:
    QRBHttpServer::Response info() const;
    QRBHttpServer::Response createRequest(const QByteArray &body);
    QRBHttpServer::Response requestStatus(const QString &guid);
    QRBHttpServer::Response matchStatus(const QString &id);
    QRBHttpServer::Response answerMatch(const QString &id, const QByteArray &body);
    QJsonObject matchJson(const QRBMatchmaker::Match &match);

    QRBMatchmaker &m_matchmaker;
};
