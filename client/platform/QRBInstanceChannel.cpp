#include "QRBInstanceChannel.h"

#include <QCoreApplication>
#include <QCryptographicHash>
#include <QDeadlineTimer>
#include <QDir>
#include <QLocalServer>
#include <QLocalSocket>
#include <QStandardPaths>
#include <QThread>
#include <QTimer>

namespace {
// Two commands of one length, so that one read of that length tells them apart.
const QByteArray showCommand = QByteArrayLiteral("show\n");
const QByteArray quitCommand = QByteArrayLiteral("quit\n");
static_assert(sizeof("show\n") == sizeof("quit\n"));
// The answer to quit: the process id in decimal and a newline, which a qint64 fits in 20 digits.
constexpr qint64 maxProcessIdLine = 21;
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
        connect(socket, &QLocalSocket::readyRead, this, [this, socket] { answer(socket); });
    }
}

void QRBInstanceChannel::answer(QLocalSocket *socket)
{
    // Only the short commands are understood; anything else ends the connection.
    if (socket->bytesAvailable() < showCommand.size())
        return;
    const QByteArray command = socket->read(showCommand.size());
    if (command == quitCommand) {
        // The id goes out before the event loop ends, so that the asking launch can wait for
        // this process to be gone (its files free), not merely for the channel to close.
        socket->write(QByteArray::number(QCoreApplication::applicationPid()) + '\n');
        socket->waitForBytesWritten(1000);
    }
    socket->disconnectFromServer();
    if (command == showCommand)
        Q_EMIT showRequested();
    else if (command == quitCommand)
        Q_EMIT quitRequested();
}

bool QRBInstanceChannel::send(QLocalSocket &socket, const QByteArray &command, int timeoutMs) const
{
    const QDeadlineTimer deadline(timeoutMs);
    // The running client may have taken the lock a moment ago and not be listening yet.
    while (true) {
        socket.connectToServer(m_name);
        if (socket.waitForConnected(int(deadline.remainingTime())))
            break;
        if (deadline.hasExpired())
            return false;
        QThread::msleep(50);
    }
    socket.write(command);
    return socket.waitForBytesWritten(int(deadline.remainingTime()));
}

bool QRBInstanceChannel::requestShow(int timeoutMs) const
{
    const QDeadlineTimer deadline(timeoutMs);
    QLocalSocket socket;
    if (!send(socket, showCommand, timeoutMs))
        return false;
    // The client closes the connection once it has read the command.
    if (socket.state() == QLocalSocket::ConnectedState)
        socket.waitForDisconnected(int(deadline.remainingTime()));
    return true;
}

std::optional<qint64> QRBInstanceChannel::requestQuit(int timeoutMs) const
{
    const QDeadlineTimer deadline(timeoutMs);
    QLocalSocket socket;
    if (!send(socket, quitCommand, timeoutMs))
        return std::nullopt;
    QByteArray line;
    while (!line.endsWith('\n') && line.size() < maxProcessIdLine) {
        if (!socket.bytesAvailable() && !socket.waitForReadyRead(int(deadline.remainingTime())))
            break;
        line += socket.read(maxProcessIdLine - line.size());
    }
    bool ok = false;
    const qint64 processId = line.trimmed().toLongLong(&ok);
    if (!line.endsWith('\n') || !ok || processId <= 0)
        return std::nullopt;
    return processId;
}
