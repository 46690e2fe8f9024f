/*
 * Serves small JSON answers over HTTP/1.x on a Qt TCP listener, handing each complete request to
 * one handler function and writing what it returns. Each accepted socket gets a Connection that
 * gathers bytes in a buffer, parses a head, waits for the body its Content-Length announces,
 * answers, then goes on with whatever is left in the buffer. A single timer per connection bounds
 * idle time, the arrival of a request and the final drain, and whether the buffer is empty decides
 * what its expiry means. Sockets own their connections and the listener owns the sockets, so
 * deleting the listener ends them all.
 */
#include "QRBHttpServer.h"

#include <QJsonDocument>
#include <QJsonObject>
#include <QTcpServer>
#include <QTcpSocket>
#include <QTimer>

#include <optional>

namespace {
// A status outside this list still goes out with its own number, only with the phrase "Unknown".
QByteArray reason(int status)
{
    switch (status) {
    case 200:
        return "OK";
    case 204:
        return "No Content";
    case 400:
        return "Bad Request";
    case 403:
        return "Forbidden";
    case 404:
        return "Not Found";
    case 405:
        return "Method Not Allowed";
    case 408:
        return "Request Timeout";
    case 409:
        return "Conflict";
    case 411:
        return "Length Required";
    case 413:
        return "Content Too Large";
    case 431:
        return "Request Header Fields Too Large";
    case 501:
        return "Not Implemented";
    case 503:
        return "Service Unavailable";
    case 505:
        return "HTTP Version Not Supported";
    default:
        return "Unknown";
    }
}
} // namespace

/// One client connection: parses requests from its buffer, answers them in order, and closes
/// itself on any violation of the limits.
class QRBHttpServer::Connection final : public QObject
{
public:
    // The socket is the parent, so the connection is destroyed with it and needs no delete of its
    // own.
    Connection(QRBHttpServer &server, QTcpSocket *socket)
        : QObject(socket)
        , m_server(server)
        , m_socket(socket)
    {
        m_deadline.setSingleShot(true);
        m_deadline.setTimerType(Qt::CoarseTimer);
        connect(&m_deadline, &QTimer::timeout, this, [this] {
            if (m_buffer.isEmpty())
                abort(); // idle keep-alive connection, or an answer that never drained
            else
                fail(408, QStringLiteral("The request took too long to arrive"));
        });
        m_deadline.start(m_server.m_limits.idleTimeout);
        connect(socket, &QTcpSocket::readyRead, this, &Connection::read);
        // Deleting the socket also deletes this object, its child, which frees its place in the
        // connection count.
        connect(socket, &QTcpSocket::disconnected, socket, &QObject::deleteLater);
    }
    // Pairs with the increment in accept(); the server must therefore outlive each connection.
    ~Connection() override { --m_server.m_connections; }

private:
    void read()
    {
        // Input that arrives after the last answer is read and dropped, so nothing more is parsed
        // while the connection winds down.
        if (m_closing) {
            m_socket->readAll();
            return;
        }
        const bool wasIdle = m_buffer.isEmpty();
        m_buffer.append(m_socket->readAll());
        // The request deadline starts with the first byte and is not restarted by later ones, so a
        // client that trickles its request gains no time.
        if (wasIdle && !m_buffer.isEmpty())
            m_deadline.start(m_server.m_limits.requestDeadline);
        // One read may bring several requests; each is answered before the next is parsed, which
        // keeps the answers in order.
        while (!m_closing && parseOne()) {
        }
        if (!m_closing && m_buffer.isEmpty())
            m_deadline.start(m_server.m_limits.idleTimeout);
    }

    // Handles the request at the front of the buffer; false when it is not complete yet.
    bool parseOne()
    {
        // A parsed head is kept across reads, so only the byte count is checked again while the
        // body arrives.
        if (!m_head && !parseHead())
            return false;
        // With the body starting at 104 and a length of 10, the request is complete once the
        // buffer holds 114 bytes.
        const qsizetype available = m_buffer.size() - m_head->bodyStart;
        if (available < m_head->contentLength)
            return false;

        // The request is copied out and removed from the buffer, and the parse state cleared,
        // before the handler runs; what remains then begins with the next request, and the offsets
        // count from its start.
        Request request = std::move(m_head->request);
        request.body = m_buffer.mid(m_head->bodyStart, m_head->contentLength);
        const bool keepAlive = m_head->keepAlive;
        m_buffer.remove(0, m_head->bodyStart + m_head->contentLength);
        m_head.reset();
        m_scanFrom = 0;

        respond(m_server.m_handler(request), keepAlive);
        // Bytes left over belong to a following request, which gets a full deadline of its own.
        if (!keepAlive)
            close();
        else if (!m_buffer.isEmpty())
            m_deadline.start(m_server.m_limits.requestDeadline);
        return true;
    }

    // Parses the request line and header once they are complete. Each byte is scanned once, so
    // a client that sends a byte at a time costs no more than one that sends it all at once.
    bool parseHead()
    {
        const Limits &limits = m_server.m_limits;
        // Steps back three bytes because the four-byte end mark may be split between reads: if 50
        // bytes were searched and the last three were CR LF CR, the search resumes at 47 and finds
        // the mark there.
        const qsizetype headerEnd =
            m_buffer.indexOf("\r\n\r\n", qMax<qsizetype>(0, m_scanFrom - 3));
        if (headerEnd < 0) {
            m_scanFrom = m_buffer.size();
            if (m_buffer.size() > limits.maxHeaderBytes)
                fail(431, QStringLiteral("The request header is too large"));
            return false;
        }
        // The check above covers only a header without an end so far; one that arrives whole in a
        // single read is measured here.
        if (headerEnd > limits.maxHeaderBytes) {
            fail(431, QStringLiteral("The request header is too large"));
            return false;
        }

        // Splitting at LF leaves a CR on the lines, which the trimming of the request line and of
        // the values removes.
        const QList<QByteArray> lines = m_buffer.left(headerEnd).split('\n');
        const QList<QByteArray> requestLine = lines.first().trimmed().split(' ');
        // Exactly three parts are required, so a doubled space, which yields an empty fourth part,
        // is refused. "HTTP/2.0" as the third part gives 505, anything not starting with "HTTP/"
        // gives 400.
        if (requestLine.size() != 3 || !requestLine[2].startsWith("HTTP/1.")) {
            fail(requestLine.size() == 3 && requestLine[2].startsWith("HTTP/") ? 505 : 400,
                 QStringLiteral("The request line is malformed"));
            return false;
        }
        Head head;
        // The version sets the default, persistent unless it is 1.0; a Connection field further
        // down can override it.
        head.keepAlive = requestLine[2] != "HTTP/1.0";
        head.bodyStart = headerEnd + 4;
        for (qsizetype i = 1; i < lines.size(); ++i) {
            const QByteArray &line = lines[i];
            const qsizetype colon = line.indexOf(':');
            if (colon <= 0) {
                fail(400, QStringLiteral("A header line is malformed"));
                return false;
            }
            const QByteArray name = line.left(colon).trimmed().toLower();
            const QByteArray value = line.mid(colon + 1).trimmed();
            if (name == "content-length") {
                bool ok = false;
                head.contentLength = value.toLongLong(&ok);
                // toLongLong() accepts a leading plus sign, which a Content-Length may not have,
                // so it is refused separately.
                if (!ok || head.contentLength < 0 || value.startsWith('+')) {
                    fail(400, QStringLiteral("Content-Length is not a number"));
                    return false;
                }
                // Refused from the announced length, before the body is waited for.
                if (head.contentLength > limits.maxBodyBytes) {
                    fail(413, QStringLiteral("The request body is larger than 64 KiB"));
                    return false;
                }
            } else if (name == "transfer-encoding") {
                // Bodies are framed by length alone here, so any transfer coding ends the
                // connection.
                fail(411, QStringLiteral("Send the body with a Content-Length"));
                return false;
            } else if (name == "connection") {
                const QByteArray option = value.toLower();
                if (option.contains("close"))
                    head.keepAlive = false;
                else if (option.contains("keep-alive"))
                    head.keepAlive = true;
            }
        }
        head.request.method = requestLine[0];
        const QByteArray &target = requestLine[1];
        // The handler sees the path without its query: "/a?b=1" becomes "/a".
        const qsizetype query = target.indexOf('?');
        head.request.path = query < 0 ? target : target.left(query);
        m_head = std::move(head);
        return true;
    }

    void respond(const Response &response, bool keepAlive)
    {
        QByteArray out;
        out.reserve(160 + response.body.size());
        out += "HTTP/1.1 " + QByteArray::number(response.status) + ' ' + reason(response.status) +
               "\r\n";
        // A 204 has no content, so the type, the length and the body are all left out.
        if (response.status != 204) {
            out += "Content-Type: application/json\r\nContent-Length: " +
                   QByteArray::number(response.body.size()) + "\r\n";
        }
        if (!keepAlive)
            out += "Connection: close\r\n";
        out += "\r\n";
        if (response.status != 204)
            out += response.body;
        m_socket->write(out);
        // A client that sends requests but never reads the answers is cut off.
        if (m_socket->bytesToWrite() > 4 * 1024 * 1024)
            abort();
    }

    // Ends the connection at once, discarding unsent output, whereas close() lets pending output
    // go first.
    void abort()
    {
        m_closing = true;
        m_buffer.clear();
        m_socket->abort();
        m_socket->deleteLater();
    }

    // Sends the error as the last answer; callers must stop parsing afterwards, as the buffer and
    // the head are gone.
    void fail(int status, const QString &message)
    {
        respond({status, errorBody(message)}, false);
        close();
    }

    // Emptying the buffer also matters to the timer: when the drain time runs out, its handler
    // finds no bytes and aborts instead of sending a 408.
    void close()
    {
        m_closing = true;
        m_buffer.clear();
        m_head.reset();
        m_deadline.start(std::chrono::seconds(5)); // for the answer to drain
        m_socket->disconnectFromHost();
    }

    struct Head
    {
        Request request; // without its body yet
        qint64 contentLength = 0;
        qsizetype bodyStart = 0;
        bool keepAlive = true;
    };

    QRBHttpServer &m_server;
    QTcpSocket *m_socket;
    // Unparsed input, beginning at a request's first byte; empty means that no request is under
    // way.
    QByteArray m_buffer;
    std::optional<Head> m_head; // the request whose body is still arriving
    qsizetype m_scanFrom = 0;   // how far the buffer was searched for the header's end
    QTimer m_deadline;
    bool m_closing = false;
};

QRBHttpServer::QRBHttpServer(Handler handler, QObject *parent)
    : QRBHttpServer(std::move(handler), Limits(), parent)
{}

QRBHttpServer::QRBHttpServer(Handler handler, Limits limits, QObject *parent)
    : QObject(parent)
    , m_handler(std::move(handler))
    , m_limits(limits)
    , m_server(new QTcpServer(this))
{
    m_server->setMaxPendingConnections(256);
    connect(m_server, &QTcpServer::newConnection, this, &QRBHttpServer::accept);
}

QRBHttpServer::~QRBHttpServer()
{
    // The connections report their end to this object, so they must go while it still exists.
    delete m_server;
}

quint16 QRBHttpServer::listen(const QHostAddress &address, quint16 port)
{
    // Returns the port really bound, which tells the caller the system's choice when 0 was asked
    // for; a result of 0 means failure, explained by errorString().
    return m_server->listen(address, port) ? m_server->serverPort() : 0;
}

QString QRBHttpServer::errorString() const
{
    return m_server->errorString();
}

// The message is escaped by the JSON writer, giving for example {"error":"Not found"}.
QByteArray QRBHttpServer::errorBody(const QString &message)
{
    return QJsonDocument(QJsonObject{{QStringLiteral("error"), message}})
        .toJson(QJsonDocument::Compact);
}

void QRBHttpServer::accept()
{
    // Takes all waiting sockets, as several may be pending by the time the signal is handled.
    while (QTcpSocket *socket = m_server->nextPendingConnection()) {
        // Over the limit the socket is dropped without an answer, and without being counted.
        if (m_connections >= m_limits.maxConnections) {
            socket->abort();
            socket->deleteLater();
            continue;
        }
        ++m_connections;
        // Not leaked: the socket owns it.
        new Connection(*this, socket);
    }
}
