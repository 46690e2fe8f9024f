#include "QRBHttpSocket.h"

#include "QRBHttpPoller.h"

#include <QSslSocket>
#include <QTcpSocket>

#ifdef Q_OS_UNIX
#include <cerrno>
#include <fcntl.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>
#endif

namespace {
// Answers that the kernel did not take are kept while the buffer is this small.
constexpr qsizetype keptPendingCapacity = qsizetype{16} * 1024;
} // namespace

QRBHttpSocket::QRBHttpSocket(QObject *parent)
    : QObject(parent)
{}

QRBHttpSocket::QRBHttpSocket(QTcpSocket *socket, QObject *parent)
    : QObject(parent)
    , m_qt(socket)
{
    socket->setParent(this);
    connect(socket, &QTcpSocket::readyRead, this, &QRBHttpSocket::readyRead);
    connect(socket, &QTcpSocket::disconnected, this, &QRBHttpSocket::disconnected);
}

QRBHttpSocket::~QRBHttpSocket()
{
#ifdef Q_OS_UNIX
    if (m_fd >= 0) {
        m_poller->remove(m_fd);
        ::close(m_fd);
    }
#endif
}

QRBHttpSocket *QRBHttpSocket::fromDescriptor(qintptr descriptor, QRBHttpPoller &poller,
                                             QObject *parent)
{
#ifdef Q_OS_UNIX
    const int fd = int(descriptor);
    const int flags = ::fcntl(fd, F_GETFL);
    if (flags < 0 || ::fcntl(fd, F_SETFL, flags | O_NONBLOCK) < 0)
        return nullptr;
    // Each answer goes out whole in one call: nothing is gained by holding its last segment back
    // until the one before is acknowledged.
    const int noDelay = 1;
    (void)::setsockopt(fd, IPPROTO_TCP, TCP_NODELAY, &noDelay, sizeof noDelay);
    // Watched for the requests, and for writing only while the kernel's buffer is full.
    auto *socket = new QRBHttpSocket(parent);
    if (!poller.add(fd, socket)) {
        delete socket;
        return nullptr;
    }
    socket->m_fd = fd;
    socket->m_poller = &poller;
    return socket;
#else
    Q_UNUSED(descriptor)
    Q_UNUSED(poller)
    Q_UNUSED(parent)
    return nullptr;
#endif
}

QHostAddress QRBHttpSocket::peerAddress() const
{
    return m_qt ? m_qt->peerAddress() : QHostAddress();
}

QSslSocket *QRBHttpSocket::tls() const
{
    return qobject_cast<QSslSocket *>(m_qt);
}

bool QRBHttpSocket::isConnected() const
{
    if (m_qt)
        return m_qt->state() == QAbstractSocket::ConnectedState;
    return m_fd >= 0;
}

qint64 QRBHttpSocket::read(char *data, qint64 most)
{
    if (m_qt) {
        const qint64 got = m_qt->read(data, most);
        return got < 0 || (got == 0 && !isConnected()) ? -1 : got;
    }
#ifdef Q_OS_UNIX
    if (m_fd < 0 || m_closeAfterWrite)
        return -1;
    ssize_t got = 0;
    do {
        got = ::recv(m_fd, data, size_t(most), 0);
    } while (got < 0 && errno == EINTR);
    if (got > 0)
        return got;
    if (got < 0 && (errno == EAGAIN || errno == EWOULDBLOCK))
        return 0;
    // The peer's end, or an error: what waits to be written still goes, as a Qt socket does.
    disconnectFromHost();
    return -1;
#else
    Q_UNUSED(data)
    Q_UNUSED(most)
    return -1;
#endif
}

bool QRBHttpSocket::readable()
{
    if (m_qt)
        return m_qt->bytesAvailable() > 0 || m_qt->waitForReadyRead(0);
#ifdef Q_OS_UNIX
    if (m_fd < 0)
        return false;
    pollfd one{m_fd, POLLIN, 0};
    return ::poll(&one, 1, 0) > 0 && one.revents != 0;
#else
    return false;
#endif
}

void QRBHttpSocket::discard()
{
    if (m_qt) {
        m_qt->skip(m_qt->bytesAvailable());
        return;
    }
    char sink[4096];
    while (read(sink, sizeof sink) > 0) {
    }
}

void QRBHttpSocket::write(const char *data, qint64 size)
{
    if (m_qt) {
        m_qt->write(data, size);
        // Now, in one write() call: left to Qt, it would arm a write notifier and send in the
        // next pass, which costs a poll round and two changes of the poll set.
        m_qt->flush();
        return;
    }
#ifdef Q_OS_UNIX
    if (m_fd < 0 || size <= 0)
        return;
    qint64 written = 0;
    if (m_pending.size() == m_pendingFrom) {
        ssize_t sent = 0;
        do {
            sent = ::send(m_fd, data, size_t(size), MSG_NOSIGNAL);
        } while (sent < 0 && errno == EINTR);
        if (sent < 0 && errno != EAGAIN && errno != EWOULDBLOCK) {
            abort(); // the peer is gone
            return;
        }
        written = qMax<ssize_t>(sent, 0);
        if (written == size)
            return;
    }
    m_pending.append(data + written, qsizetype(size - written));
    m_poller->watch(m_fd, m_reading, true);
#endif
}

qint64 QRBHttpSocket::bytesToWrite() const
{
    return m_qt ? m_qt->bytesToWrite() : m_pending.size() - m_pendingFrom;
}

void QRBHttpSocket::writePending()
{
#ifdef Q_OS_UNIX
    while (m_fd >= 0 && m_pendingFrom < m_pending.size()) {
        const ssize_t sent = ::send(m_fd, m_pending.constData() + m_pendingFrom,
                                    size_t(m_pending.size() - m_pendingFrom), MSG_NOSIGNAL);
        if (sent < 0 && errno == EINTR)
            continue;
        if (sent < 0 && (errno == EAGAIN || errno == EWOULDBLOCK))
            return;
        if (sent < 0) {
            abort();
            return;
        }
        m_pendingFrom += sent;
    }
    if (m_fd < 0)
        return;
    m_poller->watch(m_fd, m_reading, false);
    m_pendingFrom = 0;
    m_pending.resize(0);
    if (m_pending.capacity() > keptPendingCapacity)
        m_pending = QByteArray();
    if (m_closeAfterWrite)
        closeDescriptor();
#endif
}

void QRBHttpSocket::disconnectFromHost()
{
    if (m_qt) {
        m_qt->disconnectFromHost();
        return;
    }
    if (m_fd < 0)
        return;
    m_reading = false;
    m_poller->watch(m_fd, false, bytesToWrite() > 0);
    if (bytesToWrite() > 0)
        m_closeAfterWrite = true;
    else
        closeDescriptor();
}

void QRBHttpSocket::abort()
{
    if (m_qt) {
        m_qt->abort();
        return;
    }
    m_pending = QByteArray();
    m_pendingFrom = 0;
    closeDescriptor();
}

void QRBHttpSocket::closeDescriptor()
{
#ifdef Q_OS_UNIX
    if (m_fd < 0)
        return;
    // Unwatched before the descriptor goes, so that its number, taken again, is nobody's.
    m_poller->remove(m_fd);
    ::close(m_fd);
    m_fd = -1;
    Q_EMIT disconnected();
#endif
}
