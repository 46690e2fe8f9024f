#pragma once

#include <QByteArray>
#include <QHostAddress>
#include <QObject>

class QRBHttpPoller;
class QSslSocket;
class QTcpSocket;

/// \brief One connection's byte stream for the HTTP server. Plain TCP on Unix is its descriptor
/// itself: a read() or a write() call each, driven by a notifier, where a Qt socket asks the
/// kernel how much there is before each read and copies through buffers of its own. TLS, and
/// every socket on other systems, go through a Qt socket.
class QRBHttpSocket final : public QObject
{
    Q_OBJECT
    Q_DISABLE_COPY_MOVE(QRBHttpSocket)

public:
    /// Plain TCP on \a descriptor, which it owns from here on, watched by \a poller, which
    /// outlives it; null where the system has no such way, or the descriptor is unusable (the
    /// caller keeps it then).
    static QRBHttpSocket *fromDescriptor(qintptr descriptor, QRBHttpPoller &poller,
                                         QObject *parent);
    /// Over \a socket, connected, which becomes its child.
    QRBHttpSocket(QTcpSocket *socket, QObject *parent);
    ~QRBHttpSocket() override;

    /// Of a Qt socket only: the descriptor's own is asked for where it is accepted.
    QHostAddress peerAddress() const;
    /// The TLS socket underneath, or null.
    QSslSocket *tls() const;
    bool isConnected() const;
    /// Up to \a most bytes into \a data: how many, 0 when none is there yet, -1 once the
    /// connection has ended.
    qint64 read(char *data, qint64 most);
    /// Whether bytes, or the peer's end, wait to be read; looks without waiting (and drives a
    /// TLS handshake on).
    bool readable();
    /// Reads and drops whatever waits.
    void discard();
    /// Writes at once what the kernel takes, in one call, and the rest when it can.
    void write(const char *data, qint64 size);
    qint64 bytesToWrite() const;
    /// Closes once what waits to be written is out.
    void disconnectFromHost();
    /// Closes now, dropping what waits to be written.
    void abort();

Q_SIGNALS:
    void readyRead();
    /// Once, when the connection has ended, whichever way.
    void disconnected();

private:
    friend class QRBHttpPoller;
    explicit QRBHttpSocket(QObject *parent);
    void writePending();
    void closeDescriptor();

    QTcpSocket *m_qt = nullptr;
    // The descriptor's own way (Unix).
    int m_fd = -1;
    QRBHttpPoller *m_poller = nullptr;
    bool m_reading = true; // until the close begins
    QByteArray m_pending;  // what the kernel did not take yet
    qsizetype m_pendingFrom = 0;
    bool m_closeAfterWrite = false;
};
