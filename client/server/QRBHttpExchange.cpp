#include "QRBHttpExchange.h"

#include <QSslSocket>
#include <QTcpSocket>

#include <algorithm>
#include <string_view>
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

QByteArray lowered(QByteArray text)
{
    for (char &c : text) {
        if (c >= 'A' && c <= 'Z')
            c = char(c - 'A' + 'a');
    }
    return text;
}

// 1*DIGIT and nothing else; null when it is not one, or does not fit.
std::optional<qint64> plainDecimal(const QByteArray &text)
{
    if (text.isEmpty() ||
        !std::all_of(text.begin(), text.end(), [](char c) { return c >= '0' && c <= '9'; }))
        return std::nullopt;
    bool ok = false;
    const qint64 value = text.toLongLong(&ok);
    return ok ? std::optional<qint64>(value) : std::nullopt;
}

// A field name is a token (RFC 9110 5.1): no whitespace, above all none before the colon.
bool isToken(const QByteArray &text)
{
    return !text.isEmpty() && std::all_of(text.begin(), text.end(), [](char c) {
        return (c >= '0' && c <= '9') || (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') ||
               std::string_view("!#$%&'*+-.^_`|~").find(c) != std::string_view::npos;
    });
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
{
    m_headRequest = method == "HEAD";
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
    m_socket->write(m_request);
    if (!m_release)
        m_request = QByteArray(); // never sent again
    if (!m_reused)
        return;
    // What came on a kept connection before its request was out came before the server could
    // answer it. The request is written at once, so that this is known before anything is read;
    // it then goes again on a new connection.
    if (auto *tls = qobject_cast<QSslSocket *>(m_socket))
        tls->flush();
    else
        m_socket->flush();
    if (m_socket->bytesToWrite() == 0 && holdsUnread(m_socket))
        renew();
}

void QRBHttpExchange::renew()
{
    m_reused = false;
    m_socket->disconnect(this);
    m_socket->abort();
    m_socket->deleteLater();
    m_in.clear();
    m_pos = 0;
    connectSocket();
}

void QRBHttpExchange::read()
{
    if (m_state == State::Done)
        return;
    m_inactivity.start();
    m_in += m_socket->readAll();
    bool more = true;
    while (more && m_state != State::Done) {
        switch (m_state) {
        case State::Head:
            more = parseHead();
            break;
        case State::Body:
        case State::ChunkData:
            more = takeBody(m_remaining);
            break;
        case State::ChunkSize:
            more = parseChunkSize();
            break;
        case State::ChunkEnd: {
            const std::optional<QByteArray> line = nextLine(maxChunkLine);
            more = line.has_value();
            if (line && !line->isEmpty())
                fail(tr("The server's answer is not HTTP"));
            else if (line)
                m_state = State::ChunkSize;
            break;
        }
        case State::Trailer:
            more = parseTrailer();
            break;
        case State::UntilClose:
            takeBody(m_in.size() - m_pos);
            more = false;
            break;
        case State::Done:
            break;
        }
    }
    if (m_state != State::Done) {
        m_in.remove(0, m_pos);
        m_pos = 0;
    }
}

std::optional<QByteArray> QRBHttpExchange::nextLine(qsizetype limit)
{
    const qsizetype end = m_in.indexOf('\n', m_pos);
    if (end < 0) {
        if (m_in.size() - m_pos > limit)
            fail(m_state == State::Head || m_state == State::Trailer
                     ? tr("The answer's header is too large")
                     : tr("The server's answer is not HTTP"));
        return std::nullopt;
    }
    QByteArray line = m_in.mid(m_pos, end - m_pos);
    if (line.endsWith('\r'))
        line.chop(1);
    m_pos = end + 1;
    return line;
}

std::optional<QByteArray> QRBHttpExchange::nextHeaderLine()
{
    // The header and the trailers share one budget of bytes.
    const qsizetype before = m_pos;
    std::optional<QByteArray> line = nextLine(m_limits.maxHeaderBytes - m_headBytes);
    if (!line)
        return std::nullopt;
    m_headBytes += m_pos - before;
    if (m_headBytes > m_limits.maxHeaderBytes) {
        fail(tr("The answer's header is too large"));
        return std::nullopt;
    }
    return line;
}

bool QRBHttpExchange::parseHead()
{
    for (;;) {
        const std::optional<QByteArray> line = nextHeaderLine();
        if (!line)
            return false;
        if (m_status == 0) {
            // "HTTP/1.x NNN reason"
            const QList<QByteArray> words = line->split(' ');
            const qint64 status =
                words.size() >= 2 && words[1].size() == 3 ? plainDecimal(words[1]).value_or(0) : 0;
            if (!line->startsWith("HTTP/1.") || status < 100) {
                fail(tr("The server's answer is not HTTP"));
                return false;
            }
            m_http11 = line->startsWith("HTTP/1.1 ");
            m_serverKeeps = m_http11;
            m_status = int(status);
            continue;
        }
        if (!line->isEmpty()) {
            if (++m_fields > m_limits.maxHeaderFields) {
                fail(tr("The answer's header is too large"));
                return false;
            }
            // A folded line (RFC 9112 5.2) or whitespace before the colon (5.1): a party that
            // reads them otherwise would frame the answer otherwise, so they end it.
            const qsizetype colon = line->indexOf(':');
            if (colon <= 0 || !isToken(line->left(colon))) {
                fail(tr("The server's answer is not HTTP"));
                return false;
            }
            const QByteArray name = lowered(line->left(colon));
            const QByteArray value = line->mid(colon + 1).trimmed();
            if (name == "content-length") {
                const std::optional<qint64> length = plainDecimal(value);
                if (!length || (m_length && *m_length != *length)) {
                    fail(tr("The server's answer is not HTTP"));
                    return false;
                }
                m_length = length;
            } else if (name == "etag") {
                m_entityTag = value;
            } else if (name == "connection") {
                if (lowered(value).contains("close"))
                    m_serverKeeps = false;
            } else if (name == "transfer-encoding") {
                for (const QByteArray &coding : lowered(value).split(',')) {
                    if (!coding.trimmed().isEmpty())
                        m_codings.append(coding.trimmed());
                }
                m_encoded = true;
            }
            continue;
        }

        // The end of the header section.
        if (m_status < 200) {
            // An interim answer: the real one follows.
            m_status = 0;
            m_headBytes = 0;
            m_fields = 0;
            m_length.reset();
            m_entityTag.clear();
            m_encoded = false;
            m_codings.clear();
            continue;
        }
        if (m_encoded) {
            // We ask for no coding but chunked, once and last (RFC 9112 6.1, 7), and HTTP/1.0
            // has none: an answer framed otherwise cannot be read, so it is a bad one.
            if (m_codings != QList<QByteArray>{"chunked"} || !m_http11) {
                fail(tr("The server's answer is not HTTP"));
                return false;
            }
            // With a length as well, the chunks frame the answer; yet the two disagree on where
            // it ends, so the connection carries nothing more (RFC 9112 6.3).
            if (m_length)
                m_serverKeeps = false;
        }
        if (m_headRequest || m_status == 204 || m_status == 304) {
            complete();
        } else if (m_encoded) {
            m_state = State::ChunkSize;
        } else if (m_length) {
            m_remaining = *m_length;
            m_state = State::Body;
            if (m_remaining > m_limits.maxBodyBytes)
                fail(tr("The answer is too large"));
            else if (m_remaining == 0)
                complete();
        } else {
            m_state = State::UntilClose;
        }
        return true;
    }
}

bool QRBHttpExchange::parseChunkSize()
{
    const std::optional<QByteArray> line = nextLine(maxChunkLine);
    if (!line)
        return false;
    const qsizetype extension = line->indexOf(';');
    const QByteArray digits = (extension < 0 ? *line : line->left(extension)).trimmed();
    bool ok = !digits.isEmpty() && digits.size() <= 15 &&
              std::all_of(digits.begin(), digits.end(), [](char c) {
                  return (c >= '0' && c <= '9') || (c >= 'a' && c <= 'f') || (c >= 'A' && c <= 'F');
              });
    const qint64 size = ok ? digits.toLongLong(&ok, 16) : 0;
    if (!ok) {
        fail(tr("The server's answer is not HTTP"));
        return false;
    }
    if (size == 0) {
        m_state = State::Trailer;
        m_headBytes = 0;
        m_fields = 0;
        return true;
    }
    if (m_body.size() + size > m_limits.maxBodyBytes) {
        fail(tr("The answer is too large"));
        return false;
    }
    m_remaining = size;
    m_state = State::ChunkData;
    return true;
}

bool QRBHttpExchange::parseTrailer()
{
    for (;;) {
        const std::optional<QByteArray> line = nextHeaderLine();
        if (!line)
            return false;
        if (++m_fields > m_limits.maxHeaderFields + 1) {
            fail(tr("The answer's header is too large"));
            return false;
        }
        if (line->isEmpty()) {
            complete();
            return false;
        }
    }
}

bool QRBHttpExchange::takeBody(qint64 count)
{
    const qint64 take = std::min<qint64>(count, m_in.size() - m_pos);
    if (m_body.size() + take > m_limits.maxBodyBytes) {
        fail(tr("The answer is too large"));
        return false;
    }
    m_body.append(m_in.constData() + m_pos, qsizetype(take));
    m_pos += qsizetype(take);
    if (m_state == State::UntilClose)
        return false;
    m_remaining -= take;
    if (m_remaining > 0)
        return false;
    if (m_state == State::ChunkData)
        m_state = State::ChunkEnd;
    else
        complete();
    return true;
}

void QRBHttpExchange::closed()
{
    if (m_state == State::Done)
        return;
    // What the socket still holds belongs to the answer.
    if (m_socket->bytesAvailable() > 0)
        read();
    if (m_state == State::UntilClose)
        complete();
    else
        failTransport(tr("The server closed the connection before the answer was complete"));
}

void QRBHttpExchange::failTransport(const QString &error)
{
    // A kept connection that the server closed while it waited: the request never reached
    // the server, so it goes again, once, on a new connection.
    if (m_reused && m_state == State::Head && m_status == 0 && m_in.isEmpty() && m_pos == 0) {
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
    if (m_state == State::Done)
        return;
    m_state = State::Done;
    m_inactivity.stop();
    m_deadline.stop();
    // Kept only when the answer ended exactly where the connection's bytes end.
    const bool keep = m_release && m_serverKeeps && response.error() == std::nullopt && m_socket &&
                      m_pos == m_in.size() && !holdsUnread(m_socket) &&
                      m_socket->bytesToWrite() == 0;
    m_in = QByteArray();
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
