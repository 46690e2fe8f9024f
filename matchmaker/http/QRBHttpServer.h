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

class QRBHttpListener;
class QRBHttpPoller;
class QRBHttpSocket;

/// \brief A small HTTP/1.1 server for JSON APIs, with the limits a public server needs:
/// bounded headers and bodies, a deadline for each request, an idle timeout and a cap on
/// connections. Bodies are refused before they are buffered, and slow clients cannot hold a
/// connection open for long; at the cap, a newcomer takes the place of the connection idle the
/// longest after an answer, so holding idle connections locks nobody out. A connection that has
/// sent nothing yet is no idle one: it has a short deadline of its own and gives its place only to
/// another newcomer, so that connections which never speak cost a real client nothing. A TLS
/// handshake is a connection like any other, under both caps. A handler answers at once or later;
/// answers go out once per pass of the event loop, in the order of their requests. Why it is not
/// Qt HTTP Server: docs/architecture.md.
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
        QByteArray ifNoneMatch; // the header's value, for answers that carry an ETag
    };
    struct Response
    {
        Response(int status = 200, QByteArray body = {})
            : status(status)
            , body(std::move(body))
        {}

        int status = 200;
        QByteArray body;        // none for 204 and 304
        QByteArray contentType; // empty: JSON
        QByteArray headers;     // more header lines, each ending in CRLF
    };
    /// Sends the answer to one request: called once, from this server's thread, at once or
    /// later. Answers go out in the order of their requests, whichever comes first; a connection
    /// that is gone by then ignores it, and one whose answer waits past the request's deadline
    /// is answered 503 instead, and closed.
    using Reply = std::function<void(Response)>;
    /// The request's fields point into the connection's buffer: copy what outlives the call.
    using Handler = std::function<void(const Request &, const Reply &)>;

    struct Limits
    {
        qsizetype maxHeaderBytes = qsizetype{16} * 1024;
        qsizetype maxBodyBytes = qsizetype{64} * 1024;
        std::chrono::milliseconds requestDeadline{10000}; // from a request's first byte
        std::chrono::milliseconds idleTimeout{30000};     // between requests
        // From the connection's start to its first byte, and from the end of a TLS handshake to
        // the first byte of the request.
        std::chrono::milliseconds firstByteDeadline{2000};
        std::chrono::milliseconds handshakeDeadline{5000}; // from a TLS connection's start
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

    /// Listens on \a address and \a port (0: a free port); returns the port, or 0 on failure.
    quint16 listen(const QHostAddress &address, quint16 port);
    QString errorString() const;
    int connectionCount() const { return m_connections; }

    static QByteArray errorBody(const QString &message);

    /// Ends the connections whose deadline has passed; the server's timer calls it.
    void sweep();
    /// Moves the clock of every deadline on by \a by, as if that much time had passed, so that
    /// what a deadline does is seen without waiting it out.
    void passTime(std::chrono::milliseconds by) { m_clockOffset += by.count(); }

private:
    class Connection;
    // Connections in the order they joined, the first the one there the longest.
    struct Queue
    {
        Connection *first = nullptr;
        Connection *last = nullptr;
    };
    void accept(qintptr descriptor);
    // Whether a newcomer from \a peer gets a place, made for it at the cap; \a spoke tells
    // whether its first bytes are here.
    bool admit(const QHostAddress &peer, const std::function<bool()> &spoke);
    QRBHttpSocket *makeSocket(qintptr descriptor);
    void acceptFailed();
    void queueFlush(Connection *connection);
    void forget(Connection *connection);
    void place(Connection *connection, Queue *queue);
    bool makeRoom(bool newcomerSpoke);
    void flush();
    qint64 now() const { return m_clock.elapsed() + m_clockOffset; }

    Handler m_handler;
    Limits m_limits;
    std::optional<QSslConfiguration> m_tls;
    // A child: it goes after the listener, whose children the sockets are.
    QRBHttpPoller *m_poller = nullptr;
    QRBHttpListener *m_server = nullptr;
    int m_connections = 0;
    std::vector<Connection *> m_toFlush;
    std::vector<Connection *> m_all;       // for the deadline sweep
    Queue m_idle;                          // kept alive after an answer, no request begun since
    Queue m_silent;                        // nothing sent yet (or nothing since the TLS handshake)
    QHash<QHostAddress, int> m_perAddress; // only with a per-address cap
    QElapsedTimer m_clock;
    qint64 m_clockOffset = 0;
    QTimer m_sweep;
    QByteArray m_scratch; // what each read takes, before its connection's buffer does
    bool m_flushPosted = false;
    bool m_acceptPaused = false; // at the cap, until the next round of accepting
};
