#include "QRBHttpExchange.h"

#include <QSslSocket>
#include <QTcpSocket>

#include <utility>

#ifdef Q_OS_WIN
#include <winsock2.h>
#else
#include <cerrno>
#include <sys/socket.h>
#endif

namespace {
// How far the socket reads ahead of us: a flooding server waits in the kernel, not in memory.
constexpr qint64 readBufferSize = qint64{64} * 1024;
// A chunk-size line is a few hex digits; extensions are allowed, a novel is not.
constexpr qsizetype maxChunkLine = 1024;

QRBHttpParser::Limits framingLimits(const QRBHttpExchange::Limits &limits)
{
    QRBHttpParser::Limits framing;
    framing.maxHeaderBytes = limits.maxHeaderBytes;
    framing.maxHeaderFields = limits.maxHeaderFields;
    framing.maxBodyBytes = limits.maxBodyBytes;
    framing.maxChunkLine = maxChunkLine;
    return framing;
}

// True when the connection holds bytes that nobody has read: in Qt's buffers, or still in the
// kernel, where they wait for as long as the main thread is busy. A server's close counts too.
bool holdsUnread(QTcpSocket *socket)
{
    if (socket->bytesAvailable() > 0 || socket->state() != QAbstractSocket::ConnectedState)
        return true;
    if (const auto *tls = qobject_cast<QSslSocket *>(socket); tls && tls->encryptedBytesAvailable())
        return true;
    char byte = 0;
#ifdef Q_OS_WIN
    const int got = ::recv(SOCKET(socket->socketDescriptor()), &byte, 1, MSG_PEEK);
    return got != SOCKET_ERROR || WSAGetLastError() != WSAEWOULDBLOCK;
#else
    const auto got = ::recv(int(socket->socketDescriptor()), &byte, 1, MSG_PEEK | MSG_DONTWAIT);
    return got >= 0 || (errno != EAGAIN && errno != EWOULDBLOCK);
#endif
}
} // namespace

QRBHttpExchange::QRBHttpExchange(const QUrl &url, const QByteArray &method,
                                 const QList<QPair<QByteArray, QByteArray>> &headers,
                                 std::optional<QByteArray> body, const Limits &limits, Done done,
                                 QObject *parent)
    : QObject(parent)
    , m_url(url)
    , m_limits(limits)
    , m_done(std::move(done))
    , m_parser(QRBHttpParser::Kind::Response, framingLimits(limits))
{
    m_parser.setNoBody(method == "HEAD");
    QByteArray target = url.path(QUrl::FullyEncoded).toLatin1();
    if (target.isEmpty())
        target = "/";
    if (url.hasQuery())
        target += '?' + url.query(QUrl::FullyEncoded).toLatin1();
    QByteArray host = url.host(QUrl::FullyEncoded).toLatin1();
    if (host.contains(':'))
        host = '[' + host + ']';
    if (url.port() != -1)
        host += ':' + QByteArray::number(url.port());

    m_request = method + ' ' + target + " HTTP/1.1\r\nHost: " + host + "\r\n";
    for (const auto &[name, value] : headers)
        m_request += name + ": " + value + "\r\n";
    if (body)
        m_request += "Content-Length: " + QByteArray::number(body->size()) + "\r\n";
    m_request += "\r\n";
    if (body)
        m_request += *body;

    for (QTimer *timer : {&m_inactivity, &m_deadline}) {
        timer->setSingleShot(true);
        timer->setTimerType(Qt::CoarseTimer);
    }
    connect(&m_inactivity, &QTimer::timeout, this,
            [this] { fail(tr("The server stopped answering")); });
    connect(&m_deadline, &QTimer::timeout, this,
            [this] { fail(tr("The server took too long to answer")); });
}

QRBHttpExchange::~QRBHttpExchange()
{
    // Before the timers go: a socket that closes as it is deleted reports to this object.
    if (m_socket) {
        m_socket->disconnect(this);
        delete m_socket;
    }
}

void QRBHttpExchange::keepAlive(Release release, QTcpSocket *socket)
{
    m_release = std::move(release);
    m_socket = socket;
    m_reused = socket != nullptr;
    if (socket)
        socket->setParent(this);
}

void QRBHttpExchange::start()
{
    // Without a connection to keep, the server closes it after the answer: nothing of one
    // answer can be taken for the next.
    if (!m_release)
        m_request.insert(m_request.indexOf("\r\n") + 2, "Connection: close\r\n");
    m_inactivity.start(m_limits.inactivity);
    m_deadline.start(m_limits.deadline);
    // Anything that a kept connection holds before the request is no answer to it: a stray
    // answer, or the rest of the last one, that the next read would take for this one's.
    if (m_reused && !holdsUnread(m_socket)) {
        watch();
        send();
    } else {
        delete m_socket;
        m_reused = false;
        connectSocket();
    }
}

void QRBHttpExchange::watch()
{
    connect(m_socket, &QTcpSocket::readyRead, this, &QRBHttpExchange::read);
    connect(m_socket, &QTcpSocket::bytesWritten, this, [this] { m_inactivity.start(); });
    connect(m_socket, &QTcpSocket::disconnected, this, &QRBHttpExchange::closed);
    connect(m_socket, &QTcpSocket::errorOccurred, this, [this](QAbstractSocket::SocketError error) {
        if (error == QAbstractSocket::RemoteHostClosedError)
            closed();
        else
            failTransport(m_socket->errorString());
    });
}

void QRBHttpExchange::connectSocket()
{
    const bool tls = m_url.scheme() == u"https";
    m_socket = tls ? new QSslSocket(this) : new QTcpSocket(this);
    m_socket->setReadBufferSize(readBufferSize);
    watch();
    const quint16 port = quint16(m_url.port(tls ? 443 : 80));
    if (tls) {
        auto *socket = static_cast<QSslSocket *>(m_socket);
        connect(socket, &QSslSocket::encrypted, this, &QRBHttpExchange::send);
        socket->connectToHostEncrypted(m_url.host(), port);
    } else {
        connect(m_socket, &QTcpSocket::connected, this, &QRBHttpExchange::send);
        m_socket->connectToHost(m_url.host(), port);
    }
}

void QRBHttpExchange::send()
{
    m_inactivity.start();
    // A kept connection was looked at just before this (start()): what it held then was no
    // answer to this request. The request leaves at once, not at the event loop's next pass, so
    // that nothing can come between that look and the request's going out. What comes after may
    // well be its answer, which a quick server sends before this thread runs on.
    m_socket->write(m_request);
    if (!m_release)
        m_request = QByteArray(); // never sent again
    if (!m_reused)
        return;
    if (auto *tls = qobject_cast<QSslSocket *>(m_socket))
        tls->flush();
    else
        m_socket->flush();
}

void QRBHttpExchange::renew()
{
    m_reused = false;
    m_socket->disconnect(this);
    m_socket->abort();
    m_socket->deleteLater();
    m_parser.reset();
    connectSocket();
}

void QRBHttpExchange::read()
{
    if (m_finished)
        return;
    m_inactivity.start();
    take(m_socket->readAll());
}

void QRBHttpExchange::take(QByteArrayView input)
{
    for (;;) {
        switch (m_parser.next(input)) {
        case QRBHttpParser::Event::NeedMore:
            return;
        case QRBHttpParser::Event::Head:
            m_status = m_parser.head().status;
            m_entityTag = m_parser.head().field("etag").toByteArray();
            m_serverKeeps = m_parser.keepAlive();
            break;
        case QRBHttpParser::Event::Body:
            m_body.append(m_parser.body());
            break;
        case QRBHttpParser::Event::Done:
            m_trailing = !input.isEmpty();
            complete();
            return;
        case QRBHttpParser::Event::Error:
            switch (m_parser.error()) {
            case QRBHttpParser::Error::HeadTooLarge:
                fail(tr("The answer's header is too large"));
                break;
            case QRBHttpParser::Error::BodyTooLarge:
                fail(tr("The answer is too large"));
                break;
            default:
                fail(tr("The server's answer is not HTTP"));
                break;
            }
            return;
        }
    }
}

void QRBHttpExchange::closed()
{
    if (m_finished)
        return;
    // What the socket still holds belongs to the answer.
    if (m_socket->bytesAvailable() > 0)
        read();
    if (m_finished)
        return;
    if (m_parser.close() == QRBHttpParser::Event::Done)
        complete();
    else
        failTransport(tr("The server closed the connection before the answer was complete"));
}

void QRBHttpExchange::failTransport(const QString &error)
{
    // A kept connection that the server closed while it waited: the request never reached
    // the server, so it goes again, once, on a new connection.
    if (m_reused && m_parser.idle()) {
        renew();
        return;
    }
    fail(error);
}

void QRBHttpExchange::complete()
{
    finish(QRBResponse(m_status, std::move(m_body), std::nullopt, std::move(m_entityTag)));
}

void QRBHttpExchange::fail(const QString &error)
{
    finish(QRBResponse::failure(error));
}

void QRBHttpExchange::finish(const QRBResponse &response)
{
    if (m_finished)
        return;
    m_finished = true;
    m_inactivity.stop();
    m_deadline.stop();
    // Kept only when the answer ended exactly where the connection's bytes end.
    const bool keep = m_release && m_serverKeeps && response.error() == std::nullopt && m_socket &&
                      !m_trailing && !holdsUnread(m_socket) && m_socket->bytesToWrite() == 0;
    if (m_socket) {
        m_socket->disconnect(this);
        if (keep) {
            m_socket->setParent(nullptr);
            m_release(std::exchange(m_socket, nullptr));
        } else {
            m_socket->abort();
        }
    }
    const Done done = std::move(m_done);
    deleteLater();
    done(response);
}
