#pragma once

#include "QRBHttpParser.h"
#include "QRBResponse.h"

#include <QByteArray>
#include <QList>
#include <QObject>
#include <QPair>
#include <QTimer>
#include <QUrl>

#include <chrono>
#include <functional>
#include <optional>

class QTcpSocket;

/// \brief One HTTP/1.1 request and its answer, on a connection of its own, read with a bound on
/// everything a server can make it hold.
///
/// The socket is read on the main thread, as far as a small buffer, and every part of the
/// answer has its limit; why this is not QNetworkAccessManager is in docs/architecture.md. Each
/// exchange opens its own connection and closes it at the end, so a slow answer never holds up
/// another request; nothing is sent twice, and no redirect is followed: a 3xx is the answer.
class QRBHttpExchange final : public QObject
{
    Q_OBJECT
    Q_DISABLE_COPY_MOVE(QRBHttpExchange)

public:
    struct Limits
    {
        qsizetype maxHeaderBytes = qsizetype{64} * 1024;
        qsizetype maxHeaderFields = 100;
        qsizetype maxBodyBytes = qsizetype{8} * 1024 * 1024;
        std::chrono::milliseconds inactivity{60000}; // without a byte either way
        std::chrono::milliseconds deadline{60000};   // in all, from start()
    };
    using Done = std::function<void(const QRBResponse &)>;
    /// Takes a connection that may carry the next request to the same server.
    using Release = std::function<void(QTcpSocket *)>;

    /// \a url must be an absolute http or https URL; \a body, when given, goes with its length.
    QRBHttpExchange(const QUrl &url, const QByteArray &method,
                    const QList<QPair<QByteArray, QByteArray>> &headers,
                    std::optional<QByteArray> body, const Limits &limits, Done done,
                    QObject *parent = nullptr);
    ~QRBHttpExchange() override;

    /// Keeps the connection open after a complete answer, for \a release, and sends on
    /// \a socket, a connection kept so, when it is given. Only for a request that may be sent
    /// twice: when a kept connection turns out to be closed before any answer, the request goes
    /// again on a new one.
    void keepAlive(Release release, QTcpSocket *socket);
    /// Connects and sends; \a done is called exactly once, from a later event, and the exchange
    /// then deletes itself.
    void start();

private:
    void connectSocket();
    void watch();
    void send();
    // Leaves a kept connection for a new one, and sends the request there.
    void renew();
    void read();
    // Hands \a input to the framing, and acts on what it makes of it.
    void take(QByteArrayView input);
    void closed();
    // A failure of the connection itself, which a kept one may show before any answer.
    void failTransport(const QString &error);
    void complete();
    void fail(const QString &error);
    void finish(const QRBResponse &response);

    QUrl m_url;
    QByteArray m_request;
    Limits m_limits;
    Done m_done;
    QTcpSocket *m_socket = nullptr;
    Release m_release;          // set when the connection may be kept
    bool m_reused = false;      // the connection served an earlier exchange
    bool m_serverKeeps = false; // the answer lets the connection carry another
    QTimer m_inactivity;
    QTimer m_deadline;

    QRBHttpParser m_parser;
    bool m_finished = false;
    bool m_trailing = false; // bytes came after the answer's end
    int m_status = 0;
    QByteArray m_entityTag; // ETag
    QByteArray m_body;
};
