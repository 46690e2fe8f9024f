#pragma once

#include <QByteArray>
#include <QHostAddress>
#include <QObject>

#include <chrono>
#include <functional>

class QTcpServer;
class QTcpSocket;

/// \brief A small HTTP/1.1 server for JSON APIs, with the limits a public server needs:
/// bounded headers and bodies, a deadline for each request, an idle timeout and a cap on
/// connections. Bodies are refused before they are buffered, and slow clients cannot hold a
/// connection open for long.
class QRBHttpServer final : public QObject
{
    Q_OBJECT
    Q_DISABLE_COPY_MOVE(QRBHttpServer)

public:
    struct Request
    {
        QByteArray method;
        QByteArray path; // without the query, still percent-encoded
        QByteArray body;
    };
    struct Response
    {
        int status = 200;
        QByteArray body; // JSON; none for 204
    };
    using Handler = std::function<Response(const Request &)>;

    struct Limits
    {
        qsizetype maxHeaderBytes = 16 * 1024;
        qsizetype maxBodyBytes = 64 * 1024;
        std::chrono::milliseconds requestDeadline{10000}; // from a request's first byte
        std::chrono::milliseconds idleTimeout{30000};     // between requests
        int maxConnections = 2000;
    };

    explicit QRBHttpServer(Handler handler, QObject *parent = nullptr);
    QRBHttpServer(Handler handler, Limits limits, QObject *parent = nullptr);
    ~QRBHttpServer() override;

    /// Listens on \a address and \a port (0: a free port); returns the port, or 0 on failure.
    quint16 listen(const QHostAddress &address, quint16 port);
    QString errorString() const;

    static QByteArray errorBody(const QString &message);

private:
    class Connection;
    void accept();

    Handler m_handler;
    Limits m_limits;
    QTcpServer *m_server;
    int m_connections = 0;
};
