/*
 * Collects each connection's bytes in its own buffer until a whole request is there, then records
 * it and either replies or hangs up.
 */
#include "DroppingServer.h"

#include <QTcpSocket>

#include <memory>

DroppingServer::DroppingServer(QObject *parent)
    : QTcpServer(parent)
{
    // Port 0 lets the system pick a free port, which url() then reports.
    listen(QHostAddress::LocalHost, 0);
    connect(this, &QTcpServer::newConnection, this, [this] {
        // One signal may stand for several waiting connections, so the queue is drained.
        while (QTcpSocket *socket = nextPendingConnection()) {
            ++connections;
            // The lambda shares ownership, so the buffer lasts as long as the socket's connection
            // to it.
            auto buffer = std::make_shared<QByteArray>();
            connect(socket, &QTcpSocket::readyRead, socket,
                    [this, socket, buffer] { serve(socket, *buffer); });
            connect(socket, &QTcpSocket::disconnected, socket, &QObject::deleteLater);
        }
    });
}

QString DroppingServer::url() const
{
    return QStringLiteral("http://127.0.0.1:") + QString::number(serverPort());
}

void DroppingServer::serve(QTcpSocket *socket, QByteArray &buffer)
{
    buffer += socket->readAll();
    for (qsizetype end; (end = buffer.indexOf("\r\n\r\n")) >= 0;) {
        const QByteArray head = buffer.left(end);
        qsizetype length = 0;
        for (const QByteArray &line : head.split('\n')) {
            if (line.toLower().startsWith("content-length:"))
                length = line.mid(15).trimmed().toLongLong();
        }
        // With end at 50 and a length of 10, the request is complete at 64 bytes, 4 being the
        // blank line's.
        if (buffer.size() < end + 4 + length)
            return; // the body is still on its way
        buffer.remove(0, end + 4 + length);
        const QList<QByteArray> words = head.split(' ');
        requests << words.value(0) + ' ' + words.value(1);
        if (words.value(0) == "POST") {
            socket->disconnectFromHost();
            return;
        }
        socket->write("HTTP/1.1 200 OK\r\nContent-Type: application/json\r\n"
                      "Content-Length: 2\r\n\r\n{}");
    }
}
