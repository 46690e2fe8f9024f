#include "QRBInstanceChannel.h"

#include <QCryptographicHash>
#include <QDeadlineTimer>
#include <QDir>
#include <QLocalServer>
#include <QLocalSocket>
#include <QStandardPaths>
#include <QThread>
#include <QTimer>

namespace {
const QByteArray showCommand = QByteArrayLiteral("show\n");
} // namespace

QString QRBInstanceChannel::serverName(const QString &profileDirectory)
{
    const QByteArray profile =
        QCryptographicHash::hash(QDir(profileDirectory).absolutePath().toUtf8(),
                                 QCryptographicHash::Sha256)
            .toHex()
            .left(24);
#ifdef Q_OS_UNIX
    // The runtime folder is the user's own (mode 0700), and socket paths are short there.
    const QString runtime = QStandardPaths::writableLocation(QStandardPaths::RuntimeLocation);
    if (!runtime.isEmpty())
        return runtime + u"/qrb-" + QString::fromLatin1(profile);
#endif
    return u"qrb-" + QString::fromLatin1(profile);
}

QRBInstanceChannel::QRBInstanceChannel(const QString &serverName, QObject *parent)
    : QObject(parent)
    , m_name(serverName)
{}

QRBInstanceChannel::~QRBInstanceChannel() = default;

bool QRBInstanceChannel::listen()
{
    m_server = new QLocalServer(this);
    m_server->setSocketOptions(QLocalServer::UserAccessOption);
    // We hold the instance lock, so a socket left behind is from a process that has ended.
    QLocalServer::removeServer(m_name);
    connect(m_server, &QLocalServer::newConnection, this, &QRBInstanceChannel::acceptConnections);
    return m_server->listen(m_name);
}

void QRBInstanceChannel::acceptConnections()
{
    while (QLocalSocket *socket = m_server->nextPendingConnection()) {
        connect(socket, &QLocalSocket::disconnected, socket, &QObject::deleteLater);
        // A peer that never says anything does not keep its connection.
        QTimer::singleShot(5000, socket, [socket] { socket->abort(); });
        connect(socket, &QLocalSocket::readyRead, this, [this, socket] {
            // Only the one short command is understood; anything else ends the connection.
            if (socket->bytesAvailable() < showCommand.size())
                return;
            const bool show = socket->read(showCommand.size()) == showCommand;
            socket->disconnectFromServer();
            if (show)
                Q_EMIT showRequested();
        });
    }
}

bool QRBInstanceChannel::requestShow(int timeoutMs) const
{
    const QDeadlineTimer deadline(timeoutMs);
    QLocalSocket socket;
    // The running client may have taken the lock a moment ago and not be listening yet.
    while (true) {
        socket.connectToServer(m_name);
        if (socket.waitForConnected(int(deadline.remainingTime())))
            break;
        if (deadline.hasExpired())
            return false;
        QThread::msleep(50);
    }
    socket.write(showCommand);
    if (!socket.waitForBytesWritten(int(deadline.remainingTime())))
        return false;
    // The client closes the connection once it has read the command.
    if (socket.state() == QLocalSocket::ConnectedState)
        socket.waitForDisconnected(int(deadline.remainingTime()));
    return true;
}
