#include "QRBHttpServer.h"

#include "QRBHttpListener.h"
#include "QRBHttpParser.h"
#include "QRBHttpPoller.h"
#include "QRBHttpSocket.h"

#include <QJsonDocument>
#include <QJsonObject>
#include <QSet>
#include <QSslSocket>
#include <QTcpSocket>

#include <algorithm>
#include <optional>

#ifdef Q_OS_UNIX
#include <sys/socket.h>
#include <unistd.h>
#endif

namespace {
// A view of a literal: no copy per answer.
QByteArrayView reason(int status)
{
    switch (status) {
    case 200:
        return "OK";
    case 204:
        return "No Content";
    case 304:
        return "Not Modified";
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

void appendNumber(QByteArray &out, qint64 value)
{
    char digits[24];
    char *end = digits + sizeof digits;
    char *p = end;
    do {
        *--p = char('0' + value % 10);
        value /= 10;
    } while (value > 0);
    out.append(p, end - p);
}

// While the server is at its cap, newcomers wait this long in the kernel's queue between two
// rounds of accepting: a real client's first bytes arrive meanwhile, and a newcomer that has
// spoken is served before connections that have not.
constexpr std::chrono::milliseconds atCapAcceptRound{5};

// The connections of this thread, and a count that numbers their requests: a reply holds no
// more than a connection's address and its request's number, which std::function keeps without
// an allocation, and finds the connection through them if it is still there. A connection that
// comes later at the same address has numbers of its own.
struct Requests
{
    QSet<const void *> connections;
    quint64 next = 1;
};
Requests &requests()
{
    thread_local Requests those;
    return those;
}

// Buffers that grew for a large request are not kept for the life of the connection.
constexpr qsizetype keptCapacity = qsizetype{16} * 1024;
// Answers that one connection's pipelined requests may owe at once; it reads no further until
// the first of them is out.
constexpr size_t maxPipelined = 128;
} // namespace

/// One client connection: parses the requests in its buffer, queues their answers in order for
/// the server's next flush, and closes itself on any violation of the limits.
class QRBHttpServer::Connection final : public QObject
{
public:
    // Counted in from here on.
    Connection(QRBHttpServer &server, QRBHttpSocket *socket, const QHostAddress &address)
        : QObject(socket)
        , m_server(server)
        , m_socket(socket)
        , m_parser(QRBHttpParser::Kind::Request, parserLimits(server.m_limits))
    {
        requests().connections.insert(this);
        m_index = qsizetype(m_server.m_all.size());
        m_server.m_all.push_back(this);
        m_started = m_server.now();
        ++m_server.m_connections;
        if (m_server.m_limits.maxConnectionsPerAddress > 0) {
            m_address = address;
            ++m_server.m_perAddress[m_address];
        }
        m_handshaking = socket->tls() != nullptr;
        beSilent();
        connect(socket, &QRBHttpSocket::readyRead, this, &Connection::read);
        // The slot goes with the descriptor, not a pass later with this object: a newcomer
        // handled in the same pass must not be turned away for a connection already gone.
        connect(socket, &QRBHttpSocket::disconnected, this, &Connection::release);
        connect(socket, &QRBHttpSocket::disconnected, socket, &QObject::deleteLater);
        if (QSslSocket *tls = socket->tls()) {
            // The server's first handshake bytes answer the client's first ones.
            connect(tls, &QSslSocket::encryptedBytesWritten, this, &Connection::handshakeBegun);
            connect(tls, &QSslSocket::encrypted, this, [this, tls] {
                m_handshaking = false;
                disconnect(tls, &QSslSocket::encryptedBytesWritten, this, nullptr);
                beSilent();
            });
            // A failed handshake leaves nothing to answer.
            connect(tls, &QAbstractSocket::errorOccurred, this, [this] {
                if (m_phase != Phase::Open) {
                    abort();
                    release();
                }
            });
            tls->startServerEncryption();
        } else if (socket->readable()) {
            read(); // what the cap's check for a request saw already
        }
    }
    ~Connection() override
    {
        requests().connections.remove(this);
        release();
        m_server.place(this, nullptr);
        m_server.forget(this);
    }

    // Closes this silent connection to make room for a newcomer; false when it turned out to
    // have spoken after all.
    bool displace()
    {
        const qint64 since = m_silentSince;
        const bool waiting = m_socket->readable(); // also drives a TLS handshake on
        if (m_aborted || !m_counted)
            return true; // it went while being looked at
        if (QSslSocket *tls = m_socket->tls(); tls && tls->encryptedBytesToWrite() > 0)
            handshakeBegun();
        if (waiting)
            read();
        if (m_aborted || !m_counted)
            return true;
        // It spoke after all, or its TLS handshake ended just now.
        if (m_queue != &m_server.m_silent || m_silentSince != since)
            return false;
        abort();
        release();
        return true;
    }

    // Closes this idle connection to make room for a newcomer, and frees its slot at once;
    // false when it turned out to have a request waiting to be read, which is no idleness.
    bool evict()
    {
        if (m_socket->readable()) {
            read();
            if (m_aborted || !m_counted)
                return true; // it went while being looked at
            if (m_queue != &m_server.m_idle)
                return false;
        }
        abort();
        release();
        return true;
    }

    // Called by the server's sweep.
    void checkDeadline(qint64 now)
    {
        if (m_aborted)
            return;
        if (m_unready > 0) {
            // A handler that does not answer in time must not hold its client: what it still owes
            // is answered 503, and the connection closed after it.
            if (now < m_answerDeadline)
                return;
            for (Slot &slot : m_slots) {
                if (!slot.ready)
                    slot = {slot.token,
                            true,
                            true,
                            {503, errorBody(QStringLiteral("The answer took too long"))}};
            }
            m_slots.back().keepAlive = false;
            m_unready = 0;
            m_stopReading = true;
            drain();
            return;
        }
        // Answers still queued for this pass are not idleness: a long pass must not cost them.
        if (now < m_deadline || m_flushQueued)
            return;
        // Nor may a slow pass of the server count against a client whose bytes already wait
        // to be read: read them first (a client that is really slow stays past its deadline).
        if (!m_closing && m_socket->readable()) {
            read();
            if (m_server.now() < m_deadline || m_aborted || m_flushQueued)
                return;
        }
        if (m_closing) {
            abort(); // an answer that never drained
        } else if (m_phase != Phase::Open) {
            // Nothing sent, or a TLS handshake that did not end: nothing to answer.
            abort();
            release();
        } else if (!midRequest()) {
            // Idle: a close, not a reset, which would throw away answers the client has not
            // read yet. One that reads nothing is reset after the drain allowance.
            m_closing = true;
            updatePlace();
            m_deadline = now + 5000;
            m_socket->disconnectFromHost();
        } else {
            fail(408, QStringLiteral("The request took too long to arrive"));
        }
    }

    // Sends what the requests of this pass answered.
    void flush()
    {
        m_flushQueued = false;
        if (m_aborted)
            return;
        const bool resume = std::exchange(m_resume, false);
        if (!m_out.isEmpty()) {
            m_socket->write(m_out.constData(), m_out.size()); // one call, now
            m_out.resize(0);
            if (m_out.capacity() > keptCapacity)
                m_out = QByteArray();
        }
        // A client that sends requests but never reads the answers is cut off.
        if (m_socket->bytesToWrite() > qint64{4} * 1024 * 1024) {
            abort();
            return;
        }
        if (!m_closing && !midRequest() && m_slots.empty())
            m_deadline = m_server.now() + m_server.m_limits.idleTimeout.count(); // idle from now
        updatePlace();
        if (m_closeAfterFlush) {
            m_closeAfterFlush = false;
            m_deadline = m_server.now() + 5000; // for the answer to drain
            m_socket->disconnectFromHost();
        } else if (resume) {
            parseBuffered(); // what was sent behind the answers that waited
        }
    }

    void abort()
    {
        if (m_aborted)
            return;
        m_aborted = true;
        m_closing = true;
        updatePlace();
        m_buffer = QByteArray();
        m_out = QByteArray();
        m_slots.clear();
        m_unready = 0;
        m_socket->abort();
        m_socket->deleteLater();
    }

    qsizetype m_index = 0;      // in the server's list of connections
    bool m_flushQueued = false; // in the server's list of connections to flush
    // In one of the server's queues of connections that make room at the cap, or in none.
    Queue *m_queue = nullptr;
    Connection *m_previous = nullptr;
    Connection *m_next = nullptr;
    qint64 m_silentSince = 0; // on the server's clock

private:
    // Silent: nothing sent yet, or nothing since the TLS handshake. Handshake: a TLS handshake
    // that the client has begun. Open: a request has begun.
    enum class Phase { Silent, Handshake, Open };

    void beSilent()
    {
        const qint64 now = m_server.now();
        m_phase = Phase::Silent;
        m_silentSince = now;
        m_server.place(this, nullptr); // to the end of the queue of silent ones
        m_deadline = now + m_server.m_limits.firstByteDeadline.count();
        if (m_handshaking)
            m_deadline =
                std::min(m_deadline, m_started + m_server.m_limits.handshakeDeadline.count());
        updatePlace();
    }

    void handshakeBegun()
    {
        if (!m_handshaking || m_phase != Phase::Silent)
            return;
        m_phase = Phase::Handshake;
        m_deadline = m_started + m_server.m_limits.handshakeDeadline.count();
        updatePlace();
    }

    void release()
    {
        if (m_counted) {
            m_counted = false;
            --m_server.m_connections;
            if (m_server.m_limits.maxConnectionsPerAddress > 0) {
                const auto it = m_server.m_perAddress.find(m_address);
                if (it != m_server.m_perAddress.end() && --*it <= 0)
                    m_server.m_perAddress.erase(it);
            }
        }
    }

    // Idle after an answer (no request begun, no answer waiting to go out, not closing), or
    // silent; a TLS handshake under way is in neither queue.
    void updatePlace()
    {
        Queue *queue = nullptr;
        if (!m_closing && !m_flushQueued && m_slots.empty() && !midRequest()) {
            if (m_phase == Phase::Open)
                queue = &m_server.m_idle;
            else if (m_phase == Phase::Silent)
                queue = &m_server.m_silent;
        }
        m_server.place(this, queue);
    }

    void read()
    {
        if (m_aborted)
            return;
        if (m_closing || m_stopReading) {
            m_socket->discard();
            endedByPeer();
            return;
        }
        const bool wasIdle = !midRequest();
        // Through the server's scratch space, which one read call fills: the connection's own
        // buffer takes only what came, and keeps its capacity for the next request. A full read
        // is followed by another, as the notifier may not fire again for what it left.
        QByteArray &scratch = m_server.m_scratch;
        qint64 got = 0;
        qint64 last = 0;
        do {
            last = m_socket->read(scratch.data(), scratch.size());
            if (last > 0) {
                m_buffer.append(scratch.constData(), qsizetype(last));
                got += last;
            }
        } while (last == scratch.size());
        if (got == 0) {
            endedByPeer();
            return;
        }
        m_phase = Phase::Open;
        if (wasIdle && midRequest())
            m_deadline = m_server.now() + m_server.m_limits.requestDeadline.count();
        parseBuffered();
    }

    // A connection that the peer ended goes, whether or not its socket said so yet.
    void endedByPeer()
    {
        if (!m_socket->isConnected() && !m_aborted) {
            abort();
            release();
        }
    }

    // Answers the complete requests in the buffer, unless one waits for a later answer.
    void parseBuffered()
    {
        while (!m_closing && !m_stopReading && m_slots.size() < maxPipelined && parseOne()) {
        }
        if (m_closing) {
            updatePlace();
            return;
        }
        // Several requests may have been answered: the buffer moves once per read.
        if (m_pos == m_buffer.size()) {
            m_buffer.resize(0);
            if (m_buffer.capacity() > keptCapacity)
                m_buffer = QByteArray();
        } else if (m_pos > 0) {
            m_buffer.remove(0, m_pos);
        }
        m_pos = 0;
        if (!midRequest() && m_slots.empty())
            m_deadline = m_server.now() + m_server.m_limits.idleTimeout.count();
        updatePlace();
    }

    // The handler's answer to the request with \a token, now or later.
    void answer(quint64 token, const Response &response)
    {
        if (m_aborted || m_closing)
            return;
        // Mostly the first: answers come in order more often than not.
        const auto it = std::find_if(m_slots.begin(), m_slots.end(),
                                     [token](const Slot &slot) { return slot.token == token; });
        if (it == m_slots.end() || it->ready)
            return; // not this connection's, answered twice, or 503 already
        Slot &slot = *it;
        slot.ready = true;
        slot.response = response;
        --m_unready;
        if (m_inHandler)
            return; // parseOne() sends it once the handler is done with the request
        drain();
        // What arrived behind the answers that waited is read once they are out.
        m_resume = true;
    }

    // Sends the answers that are ready, in the order of their requests.
    void drain()
    {
        bool answered = false;
        while (!m_slots.empty() && m_slots.front().ready) {
            const Slot slot = std::move(m_slots.front());
            m_slots.erase(m_slots.begin()); // few: their capacity stays, with no allocation
            append(slot.response, slot.keepAlive);
            answered = true;
            if (!slot.keepAlive) {
                close();
                return;
            }
        }
        if (answered)
            m_server.queueFlush(this);
        // The next answer owed gets a deadline of its own.
        if (m_unready > 0)
            m_answerDeadline = m_server.now() + m_server.m_limits.requestDeadline.count();
        else if (midRequest())
            m_deadline = m_server.now() + m_server.m_limits.requestDeadline.count();
    }

    // Handles the request at m_pos; false when it is not complete yet.
    bool parseOne()
    {
        QByteArrayView input = QByteArrayView(m_buffer).sliced(m_pos);
        const qsizetype before = input.size();
        if (!m_headRead) {
            // The parser keeps the head's lines, so the buffer keeps only what follows them.
            const QRBHttpParser::Event event = m_parser.next(input);
            m_pos += before - input.size();
            if (event == QRBHttpParser::Event::Error) {
                refuse(m_parser.error());
                return false;
            }
            if (event != QRBHttpParser::Event::Head)
                return false;
            m_headRead = true;
        }
        // The body is handed out whole, as a view into the buffer: it waits until all of it is
        // here.
        const QRBHttpParser::Head &head = m_parser.head();
        const qint64 length = head.length.value_or(0);
        if (input.size() < length)
            return false;
        const qsizetype bodyBefore = input.size();
        QRBHttpParser::Event event = m_parser.next(input);
        QByteArrayView body;
        if (event == QRBHttpParser::Event::Body) {
            body = m_parser.body();
            event = m_parser.next(input);
        }
        // The whole body was there, so the message ends with it; anything else is no request.
        if (event != QRBHttpParser::Event::Done || body.size() != length) {
            refuse(m_parser.error());
            return false;
        }

        // The request refers to the parser's head and the buffer, which stay as they are until
        // the handler returns.
        const qsizetype query = head.target.indexOf('?');
        Request request;
        request.method = QByteArray::fromRawData(head.method.data(), head.method.size());
        request.path =
            QByteArray::fromRawData(head.target.data(), query < 0 ? head.target.size() : query);
        if (!body.isEmpty())
            request.body = QByteArray::fromRawData(body.data(), body.size());
        if (const QByteArrayView tag = head.field("if-none-match"); !tag.isNull())
            request.ifNoneMatch = QByteArray::fromRawData(tag.data(), tag.size());
        const bool keepAlive = m_parser.keepAlive();

        const quint64 token = requests().next++;
        m_slots.push_back({token, false, keepAlive, {}});
        if (++m_unready == 1)
            m_answerDeadline = m_server.now() + m_server.m_limits.requestDeadline.count();
        // Nothing behind a request that closes the connection is one.
        m_stopReading = !keepAlive;
        m_inHandler = true;
        m_server.m_handler(request, [connection = this, token](const Response &response) {
            if (requests().connections.contains(connection))
                connection->answer(token, response);
        });
        m_inHandler = false;
        m_pos += bodyBefore - input.size();
        m_headRead = false;
        m_parser.reset();
        drain();
        return true;
    }

    // Answers a request that the framing refuses, and reads nothing after it: where a proxy in
    // front could frame it otherwise (RFC 9112 6.3), nothing behind it may pass for a request.
    void refuse(QRBHttpParser::Error error)
    {
        switch (error) {
        case QRBHttpParser::Error::HeadTooLarge:
            fail(431, QStringLiteral("The request header is too large"));
            break;
        case QRBHttpParser::Error::BodyTooLarge:
            fail(413, QStringLiteral("The request body is larger than 64 KiB"));
            break;
        case QRBHttpParser::Error::LengthRequired:
            fail(411, QStringLiteral("Send the body with a Content-Length"));
            break;
        case QRBHttpParser::Error::UnknownCoding:
            fail(501, QStringLiteral("Send the body with a Content-Length"));
            break;
        case QRBHttpParser::Error::UnsupportedVersion:
            fail(505, QStringLiteral("The request line is malformed"));
            break;
        default:
            fail(400, QStringLiteral("The request is malformed"));
            break;
        }
    }

    // Whether a request has begun that is not handled yet.
    bool midRequest() const { return m_pos < m_buffer.size() || m_headRead || !m_parser.idle(); }

    static QRBHttpParser::Limits parserLimits(const Limits &limits)
    {
        QRBHttpParser::Limits parser;
        // The server's limit leaves out the blank line that ends the head, and the line end
        // before it.
        parser.maxHeaderBytes = limits.maxHeaderBytes + 4;
        // Bounded by the bytes alone: each field takes at least a few of them.
        parser.maxHeaderFields = limits.maxHeaderBytes;
        parser.maxBodyBytes = limits.maxBodyBytes;
        parser.lengthOnly = true;
        return parser;
    }

    void append(const Response &response, bool keepAlive)
    {
        m_out.reserve(m_out.size() + 128 + response.headers.size() + response.body.size());
        m_out.append("HTTP/1.1 ");
        appendNumber(m_out, response.status);
        m_out.append(' ');
        m_out.append(reason(response.status));
        m_out.append("\r\n");
        m_out.append(response.headers);
        // Neither has a body (RFC 9110 15.3.5, 15.4.5).
        const bool hasBody = response.status != 204 && response.status != 304;
        if (hasBody) {
            m_out.append("Content-Type: ");
            m_out.append(response.contentType.isEmpty() ? QByteArrayView("application/json")
                                                        : QByteArrayView(response.contentType));
            m_out.append("\r\nContent-Length: ");
            appendNumber(m_out, response.body.size());
            m_out.append("\r\n");
        }
        if (!keepAlive)
            m_out.append("Connection: close\r\n");
        m_out.append("\r\n");
        if (hasBody)
            m_out.append(response.body);
    }

    void fail(int status, const QString &message)
    {
        // After the answers still owed, in order; nothing after it is read.
        m_stopReading = true;
        m_slots.push_back({0, true, false, {status, errorBody(message)}});
        drain();
    }

    void close()
    {
        m_closing = true;
        m_closeAfterFlush = true;
        m_buffer = QByteArray();
        m_pos = 0;
        m_headRead = false;
        m_parser.reset();
        m_slots.clear();
        m_unready = 0;
        m_deadline = m_server.now() + 5000;
        m_server.queueFlush(this);
        updatePlace();
    }

    QRBHttpServer &m_server;
    QRBHttpSocket *m_socket;
    QByteArray m_buffer;
    qsizetype m_pos = 0; // where the parser reads on
    QRBHttpParser m_parser;
    bool m_headRead = false; // the request's body is still arriving
    QByteArray m_out;        // answers for the next flush
    // An answer owed, in the order of the requests.
    struct Slot
    {
        quint64 token = 0; // the request's number; 0 for a refusal of the server's own
        bool ready = false;
        bool keepAlive = true;
        Response response;
    };
    std::vector<Slot> m_slots;
    qsizetype m_unready = 0;     // slots that the handler still owes
    qint64 m_answerDeadline = 0; // for the first of them
    bool m_stopReading = false;  // the last request closes the connection
    bool m_inHandler = false;
    bool m_resume = false; // read on once late answers are out
    qint64 m_deadline = 0; // on the server's clock
    bool m_closing = false;
    bool m_closeAfterFlush = false;
    bool m_aborted = false;
    bool m_counted = true;  // in the server's connection count
    QHostAddress m_address; // only with a per-address cap
    Phase m_phase = Phase::Silent;
    bool m_handshaking = false; // TLS, not encrypted yet
    qint64 m_started = 0;       // on the server's clock
};

QRBHttpServer::QRBHttpServer(Handler handler, QObject *parent)
    : QRBHttpServer(std::move(handler), Limits(), parent)
{}

QRBHttpServer::QRBHttpServer(Handler handler, Limits limits, QObject *parent)
    : QObject(parent)
    , m_handler(std::move(handler))
    , m_limits(limits)
    , m_poller(new QRBHttpPoller(this))
{
    m_clock.start();
    m_scratch.resize(qsizetype{64} * 1024);
    // One timer for all deadlines: a timer per connection costs the event loop dearly at
    // thousands of connections.
    const auto shortest = std::min({m_limits.requestDeadline, m_limits.idleTimeout,
                                    m_limits.firstByteDeadline, m_limits.handshakeDeadline});
    m_sweep.setInterval(
        std::clamp(shortest / 4, std::chrono::milliseconds(10), std::chrono::milliseconds(1000)));
    connect(&m_sweep, &QTimer::timeout, this, &QRBHttpServer::sweep);
}

QRBHttpServer::~QRBHttpServer()
{
    // The connections report their end to this object, so they must go while it still exists.
    delete m_server;
}

void QRBHttpServer::setTls(const QSslConfiguration &configuration)
{
    m_tls = configuration;
}

quint16 QRBHttpServer::listen(const QHostAddress &address, quint16 port)
{
    if (!m_server) {
        m_server = new QRBHttpListener([this](qintptr descriptor) { accept(descriptor); }, this);
        // The kernel's queue of connections not yet accepted; Linux caps it at somaxconn. Never
        // short: at the cap, clients that reconnect at once come in bursts, and a connection
        // the full queue drops waits a second for the kernel to try again.
        m_server->setListenBacklogSize(std::clamp(m_limits.maxConnections, 1024, 65535));
        connect(m_server, &QTcpServer::acceptError, this, &QRBHttpServer::acceptFailed);
    }
    if (!m_server->listen(address, port))
        return 0;
    m_sweep.start();
    return m_server->serverPort();
}

QString QRBHttpServer::errorString() const
{
    return m_server ? m_server->errorString() : QString();
}

QByteArray QRBHttpServer::errorBody(const QString &message)
{
    return QJsonDocument(QJsonObject{{QStringLiteral("error"), message}})
        .toJson(QJsonDocument::Compact);
}

void QRBHttpServer::accept(qintptr descriptor)
{
#ifdef Q_OS_UNIX
    // Decided on the descriptor itself, before any socket object: in a flood of newcomers
    // most are turned away, and each would cost one. Its first bytes are looked at, not taken,
    // for a TLS one too.
    const int fd = int(descriptor);
    QHostAddress peer;
    if (m_limits.maxConnectionsPerAddress > 0) {
        sockaddr_storage address{};
        socklen_t size = sizeof address;
        if (::getpeername(fd, reinterpret_cast<sockaddr *>(&address), &size) == 0)
            peer = QHostAddress(reinterpret_cast<const sockaddr *>(&address));
    }
    const bool admitted = admit(peer, [fd] {
        char byte = 0;
        return ::recv(fd, &byte, 1, MSG_PEEK | MSG_DONTWAIT) > 0;
    });
    if (QRBHttpSocket *socket = admitted ? makeSocket(descriptor) : nullptr)
        new Connection(*this, socket, peer);
    else
        ::close(fd);
#else
    if (QRBHttpSocket *socket = makeSocket(descriptor)) {
        const QHostAddress peer = socket->peerAddress();
        // A TLS newcomer is not looked at: its bytes are the handshake's.
        const bool admitted = admit(peer, [&] { return !m_tls && socket->readable(); });
        if (admitted && socket->isConnected()) {
            new Connection(*this, socket, peer);
        } else {
            socket->abort();
            socket->deleteLater();
        }
    }
#endif
    // At the cap, the next newcomers are taken in a round a moment later, each with its first
    // bytes if it is a real client: taken one by one as they come, a newcomer would be judged
    // before it could speak.
    if (m_connections >= m_limits.maxConnections && !m_acceptPaused) {
        m_acceptPaused = true;
        m_server->pauseAccepting();
        QTimer::singleShot(atCapAcceptRound, this, [this] {
            m_acceptPaused = false;
            if (m_server)
                m_server->resumeAccepting();
        });
    }
}

bool QRBHttpServer::admit(const QHostAddress &peer, const std::function<bool()> &spoke)
{
    const int perAddress = m_limits.maxConnectionsPerAddress;
    if (perAddress > 0 && m_perAddress.value(peer) >= perAddress)
        return false;
    // A newcomer whose request is already here is served before one that sends nothing.
    if (m_connections >= m_limits.maxConnections)
        makeRoom(spoke());
    return m_connections < m_limits.maxConnections;
}

QRBHttpSocket *QRBHttpServer::makeSocket(qintptr descriptor)
{
    // The sockets are the listener's children, so that they go before this object. Plain TCP
    // on the descriptor itself where the system allows.
    if (!m_tls) {
        if (QRBHttpSocket *plain = QRBHttpSocket::fromDescriptor(descriptor, *m_poller, m_server))
            return plain;
    }
    QTcpSocket *socket = nullptr;
    if (m_tls) {
        auto *tls = new QSslSocket();
        tls->setSslConfiguration(*m_tls);
        socket = tls;
    } else {
        socket = new QTcpSocket();
    }
    if (!socket->setSocketDescriptor(descriptor)) {
        delete socket; // as QTcpServer's own accepting does
        return nullptr;
    }
    return new QRBHttpSocket(socket, m_server);
}

void QRBHttpServer::acceptFailed()
{
    // Out of descriptors or memory: the queue stays readable, so trying again at once would
    // spin. Qt has paused accepting; resume a little later.
    m_server->pauseAccepting();
    QTimer::singleShot(std::chrono::milliseconds(100), this, [this] {
        if (m_server)
            m_server->resumeAccepting();
    });
}

void QRBHttpServer::queueFlush(Connection *connection)
{
    if (!connection->m_flushQueued) {
        connection->m_flushQueued = true;
        m_toFlush.push_back(connection);
    }
    if (!m_flushPosted) {
        // Runs once the events of this pass are handled, so that their answers share a write.
        m_flushPosted = true;
        QMetaObject::invokeMethod(this, &QRBHttpServer::flush, Qt::QueuedConnection);
    }
}

void QRBHttpServer::forget(Connection *connection)
{
    if (connection->m_flushQueued)
        m_toFlush.erase(std::find(m_toFlush.begin(), m_toFlush.end(), connection));
    // Swap with the last one: constant time.
    Connection *last = m_all.back();
    m_all[connection->m_index] = last;
    last->m_index = connection->m_index;
    m_all.pop_back();
}

bool QRBHttpServer::makeRoom(bool newcomerSpoke)
{
    // A connection that has sent nothing gives way first, and only to another newcomer: to one
    // that has spoken at once, to a silent one once it has had a moment to speak, so that a
    // flood of connections that never speak takes its own places and no one else's.
    const qint64 grace = m_limits.firstByteDeadline.count() / 8;
    const qint64 t = now();
    while (m_silent.first && (newcomerSpoke || t - m_silent.first->m_silentSince >= grace)) {
        if (m_silent.first->displace())
            return true;
    }
    if (m_silent.first && !newcomerSpoke)
        return false;
    // Then, as a proxy reuses its kept-alive connections, the one idle the longest after an
    // answer. One with a request in progress is never cut for a newcomer.
    while (m_idle.first) {
        if (m_idle.first->evict())
            return true;
    }
    return false;
}

void QRBHttpServer::place(Connection *connection, Queue *queue)
{
    if (connection->m_queue == queue)
        return;
    if (Queue *from = connection->m_queue) {
        (connection->m_previous ? connection->m_previous->m_next : from->first) =
            connection->m_next;
        (connection->m_next ? connection->m_next->m_previous : from->last) = connection->m_previous;
        connection->m_previous = connection->m_next = nullptr;
    }
    connection->m_queue = queue;
    if (queue) {
        // Last in the queue: it stays ordered by when each connection joined.
        connection->m_previous = queue->last;
        (queue->last ? queue->last->m_next : queue->first) = connection;
        queue->last = connection;
    }
}

void QRBHttpServer::flush()
{
    m_flushPosted = false;
    std::vector<Connection *> connections;
    connections.swap(m_toFlush);
    for (Connection *connection : connections)
        connection->flush();
    if (m_toFlush.empty()) {
        connections.clear();
        m_toFlush.swap(connections); // keeps the capacity
    }
}

void QRBHttpServer::sweep()
{
    const qint64 t = now();
    // Backwards: a connection that aborts stays in the list until it is deleted later.
    for (qsizetype i = qsizetype(m_all.size()) - 1; i >= 0; --i)
        m_all[i]->checkDeadline(t);
}
