#pragma once

#include <QByteArray>
#include <QElapsedTimer>
#include <QHash>
#include <QHostAddress>
#include <QObject>
#include <QSslConfiguration>
#include <QTimer>

#include <chrono>
#include <functional>
#include <optional>
#include <vector>

class QTcpServer;
class QTcpSocket;

/// \brief A small HTTP/1.1 server for JSON APIs, with the limits a public server needs:
/// bounded headers and bodies, a deadline for each request, an idle timeout and a cap on
/// connections. Bodies are refused before they are buffered, and slow clients cannot hold a
/// connection open for long; at the cap, a newcomer takes the place of the connection idle the
/// longest, so holding idle connections locks nobody out. Answers go out once per pass of the event
/// loop, after a hook that can make the pass's changes durable first. Why it is not Qt HTTP
/// Server: docs/architecture.md.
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
        Response() = default;
        Response(int status, QByteArray body)
            : status(status)
            , body(std::move(body))
        {}

        int status = 200;
        QByteArray body; // JSON; none for 204
        /// An answer known only once the pass's hook has run (a store that batches the pass's
        /// changes): called then, in place of status and body. The connection reads no further
        /// request until it is sent, so that answers keep their order.
        std::function<Response()> later;
    };
    using Handler = std::function<Response(const Request &)>;

    struct Limits
    {
        qsizetype maxHeaderBytes = qsizetype{16} * 1024;
        qsizetype maxBodyBytes = qsizetype{64} * 1024;
        std::chrono::milliseconds requestDeadline{10000}; // from a request's first byte
        std::chrono::milliseconds idleTimeout{30000};     // between requests
        int maxConnections = 10000;
        // Most connections from one peer address; 0: no such cap (a balancer in front brings
        // every client from its own address).
        int maxConnectionsPerAddress = 0;
    };

    explicit QRBHttpServer(Handler handler, QObject *parent = nullptr);
    QRBHttpServer(Handler handler, Limits limits, QObject *parent = nullptr);
    ~QRBHttpServer() override;

    /// Serves HTTPS only, with this certificate and key; call it before listen().
    void setTls(const QSslConfiguration &configuration);
    /// Runs before the answers of a pass are sent; when it returns false they are dropped and
    /// their connections closed, since what they report did not last.
    void setBeforeAnswers(std::function<bool()> hook);

    /// Listens on \a address and \a port (0: a free port); returns the port, or 0 on failure.
    quint16 listen(const QHostAddress &address, quint16 port);
    QString errorString() const;
    int connectionCount() const { return m_connections; }

    static QByteArray errorBody(const QString &message);

private:
    class Connection;
    void accept();
    void acceptFailed();
    void queueFlush(Connection *connection);
    void forget(Connection *connection);
    void setIdle(Connection *connection, bool idle);
    void makeRoom();
    void flush();
    void sweep();
    qint64 now() const { return m_clock.elapsed(); }

    Handler m_handler;
    Limits m_limits;
    std::function<bool()> m_beforeAnswers;
    std::optional<QSslConfiguration> m_tls;
    QTcpServer *m_server = nullptr;
    int m_connections = 0;
    std::vector<Connection *> m_toFlush;
    std::vector<Connection *> m_all; // for the deadline sweep
    // Connections without a request in progress, the one idle the longest first.
    Connection *m_idleFirst = nullptr;
    Connection *m_idleLast = nullptr;
    QHash<QHostAddress, int> m_perAddress; // only with a per-address cap
    QElapsedTimer m_clock;
    QTimer m_sweep;
    bool m_flushPosted = false;
};
