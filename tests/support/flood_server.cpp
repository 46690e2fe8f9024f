// A hostile server in a process of its own, so that it writes as fast as the kernel lets it,
// whatever the client's main thread is doing. A server inside the test process writes only
// when the client's event loop is idle, and so can never outrun it.
//
// Usage: qrb_flood_server MODE SECONDS
//   headers     a status line and then header lines without end, for SECONDS
//   endless     200 with a chunked body, 64 KiB chunks, for SECONDS, then the last chunk
//   declared    200 with "Content-Length: 1073741824" and that many bytes
//   undeclared  200 without a length, 1 GiB of body, ended by closing the connection
// Prints "port N" once it listens; then, per connection, "closed after N bytes" when the peer
// stopped reading before the body was done, or "done after N bytes". Serves connections one
// after the other until SECONDS have passed since the first request.
//
// Two modes serve all connections at once, for SECONDS from the start:
//   drip        a GET gets 200 with "Content-Length: 1000" and then one byte every 2 s; any
//               other method gets 200 with "{}" at once
//   redirect    307 to the same path on a second port
// Each prints "METHOD PATH arrived" per request ("followed METHOD PATH" on the second port).
//   stray       every request on a kept connection gets 200 with {"path":PATH}; after /stray,
//               20 ms later, the connection gets a second answer that nobody asked for
//               ({"stray":true}); /204 gets a 204 whose body {"stray":true} comes 20 ms after
//               it. Prints "connection N" for each new connection.

#include <QCoreApplication>
#include <QElapsedTimer>
#include <QHostAddress>
#include <QTcpServer>
#include <QTcpSocket>
#include <QTimer>

#include <cstdio>
#include <functional>
#include <memory>

namespace {
constexpr qint64 gibibyte = qint64(1) << 30;
constexpr qint64 chunkSize = qint64(1) << 16;

bool readRequestHead(QTcpSocket &socket)
{
    QByteArray head;
    while (!head.contains("\r\n\r\n")) {
        if (!socket.waitForReadyRead(10000))
            return false;
        head += socket.readAll();
    }
    return true;
}

// Writes \a data in full; false once the peer is gone.
bool writeAll(QTcpSocket &socket, const QByteArray &data)
{
    if (socket.write(data) != data.size())
        return false;
    // Keep a few chunks queued in the kernel, never an unbounded queue of our own.
    while (socket.bytesToWrite() > 4 * chunkSize) {
        if (!socket.waitForBytesWritten(10000))
            return false;
    }
    return socket.state() == QAbstractSocket::ConnectedState;
}

void report(const char *what, qint64 bytes)
{
    std::printf("%s after %lld bytes\n", what, static_cast<long long>(bytes));
    std::fflush(stdout);
}

void serve(QTcpSocket &socket, const QByteArray &mode, qint64 millis)
{
    QElapsedTimer clock;
    clock.start();
    qint64 sent = 0;
    const QByteArray body(chunkSize, '0');
    if (mode == "headers") {
        // Header lines without end: no body ever starts.
        QByteArray lines;
        while (lines.size() < chunkSize)
            lines += "X-Flood: " + QByteArray(53, 'a') + "\r\n";
        if (!writeAll(socket, "HTTP/1.1 200 OK\r\n"))
            return report("closed", sent);
        while (clock.elapsed() < millis) {
            if (!writeAll(socket, lines))
                return report("closed", sent);
            sent += lines.size();
        }
        writeAll(socket, "\r\n");
    } else if (mode == "endless") {
        const QByteArray chunk = QByteArray::number(chunkSize, 16) + "\r\n" + body + "\r\n";
        if (!writeAll(socket, "HTTP/1.1 200 OK\r\nTransfer-Encoding: chunked\r\n\r\n"))
            return report("closed", sent);
        while (clock.elapsed() < millis) {
            if (!writeAll(socket, chunk))
                return report("closed", sent);
            sent += chunk.size();
        }
        writeAll(socket, "0\r\n\r\n");
    } else {
        const QByteArray head = mode == "declared"
                                    ? "HTTP/1.1 200 OK\r\nContent-Length: 1073741824\r\n\r\n"
                                    : "HTTP/1.1 200 OK\r\nConnection: close\r\n\r\n";
        if (!writeAll(socket, head))
            return report("closed", sent);
        while (sent < gibibyte) {
            if (!writeAll(socket, body))
                return report("closed", sent);
            sent += body.size();
        }
    }
    socket.flush();
    socket.disconnectFromHost();
    if (socket.state() != QAbstractSocket::UnconnectedState)
        socket.waitForDisconnected(10000);
    report("done", sent);
}
// Calls \a handle with each request's method and path, once its head has arrived.
void serveAll(QTcpServer &server,
              std::function<void(QTcpSocket *, const QList<QByteArray> &)> handle)
{
    QObject::connect(&server, &QTcpServer::newConnection, &server, [&server, handle] {
        while (QTcpSocket *socket = server.nextPendingConnection()) {
            auto head = std::make_shared<QByteArray>();
            QObject::connect(socket, &QTcpSocket::disconnected, socket, &QObject::deleteLater);
            QObject::connect(socket, &QTcpSocket::readyRead, socket, [socket, head, handle] {
                if (head->contains("\r\n\r\n")) {
                    socket->readAll(); // a body, or nothing that matters
                    return;
                }
                *head += socket->readAll();
                if (head->contains("\r\n\r\n"))
                    handle(socket, head->left(head->indexOf("\r\n")).split(' '));
            });
        }
    });
}

void say(const QByteArray &line)
{
    std::printf("%s\n", line.constData());
    std::fflush(stdout);
}

// Every request of a kept connection, each as its head arrives; GETs only, which have no body.
int serveStray(qint64 millis)
{
    QTcpServer server;
    if (!server.listen(QHostAddress::LocalHost, 0))
        return 1;
    say("port " + QByteArray::number(server.serverPort()));
    int connections = 0;
    QObject::connect(&server, &QTcpServer::newConnection, &server, [&server, &connections] {
        while (QTcpSocket *socket = server.nextPendingConnection()) {
            say("connection " + QByteArray::number(++connections));
            auto buffer = std::make_shared<QByteArray>();
            QObject::connect(socket, &QTcpSocket::disconnected, socket, &QObject::deleteLater);
            QObject::connect(socket, &QTcpSocket::readyRead, socket, [socket, buffer] {
                *buffer += socket->readAll();
                for (qsizetype end; (end = buffer->indexOf("\r\n\r\n")) >= 0;) {
                    const QByteArray path =
                        buffer->left(buffer->indexOf("\r\n")).split(' ').value(1);
                    buffer->remove(0, end + 4);
                    const QByteArray stray = R"({"stray":true})";
                    QByteArray later;
                    if (path == "/204") {
                        socket->write("HTTP/1.1 204 No Content\r\n\r\n");
                        later = stray;
                    } else {
                        const QByteArray body = R"({"path":")" + path + "\"}";
                        socket->write("HTTP/1.1 200 OK\r\nContent-Length: " +
                                      QByteArray::number(body.size()) + "\r\n\r\n" + body);
                        if (path == "/stray")
                            later = "HTTP/1.1 200 OK\r\nContent-Length: " +
                                    QByteArray::number(stray.size()) + "\r\n\r\n" + stray;
                    }
                    if (!later.isEmpty())
                        QTimer::singleShot(20, socket, [socket, later] { socket->write(later); });
                }
            });
        }
    });
    QTimer::singleShot(millis, QCoreApplication::instance(), &QCoreApplication::quit);
    return QCoreApplication::exec();
}

int serveAtOnce(const QByteArray &mode, qint64 millis)
{
    QTcpServer server;
    QTcpServer elsewhere;
    if (!server.listen(QHostAddress::LocalHost, 0) || !elsewhere.listen(QHostAddress::LocalHost, 0))
        return 1;
    say("port " + QByteArray::number(server.serverPort()));
    const auto ok = [](QTcpSocket *socket) {
        socket->write("HTTP/1.1 200 OK\r\nContent-Length: 2\r\n\r\n{}");
    };
    serveAll(elsewhere, [ok](QTcpSocket *socket, const QList<QByteArray> &line) {
        say("followed " + line.value(0) + ' ' + line.value(1));
        ok(socket);
    });
    const QByteArray other = QByteArray::number(elsewhere.serverPort());
    serveAll(server, [mode, ok, other](QTcpSocket *socket, const QList<QByteArray> &line) {
        say(line.value(0) + ' ' + line.value(1) + " arrived");
        if (mode == "redirect") {
            socket->write("HTTP/1.1 307 Temporary Redirect\r\nLocation: http://127.0.0.1:" + other +
                          line.value(1) + "\r\nContent-Length: 0\r\n\r\n");
        } else if (line.value(0) != "GET") {
            ok(socket);
        } else {
            socket->write("HTTP/1.1 200 OK\r\nContent-Length: 1000\r\n\r\n");
            auto *drip = new QTimer(socket);
            QObject::connect(drip, &QTimer::timeout, socket, [socket] { socket->write(" "); });
            drip->start(2000);
        }
    });
    QTimer::singleShot(millis, QCoreApplication::instance(), &QCoreApplication::quit);
    return QCoreApplication::exec();
}
} // namespace

int main(int argc, char *argv[])
{
    QCoreApplication application(argc, argv);
    const QStringList arguments = QCoreApplication::arguments();
    if (arguments.size() != 3) {
        std::fprintf(stderr, "usage: qrb_flood_server "
                             "headers|endless|declared|undeclared|drip|redirect|stray SECONDS\n");
        return 2;
    }
    const QByteArray mode = arguments.at(1).toLatin1();
    const qint64 millis = arguments.at(2).toLongLong() * 1000;
    if (mode == "drip" || mode == "redirect")
        return serveAtOnce(mode, millis);
    if (mode == "stray")
        return serveStray(millis);

    QTcpServer server;
    if (!server.listen(QHostAddress::LocalHost, 0))
        return 1;
    std::printf("port %u\n", static_cast<unsigned>(server.serverPort()));
    std::fflush(stdout);

    QElapsedTimer sinceStart;
    sinceStart.start();
    QElapsedTimer sinceFirst;
    while (!sinceFirst.isValid() || sinceFirst.elapsed() < millis) {
        // A test that died before its request leaves no server behind for long.
        if (!sinceFirst.isValid() && sinceStart.elapsed() > 60000)
            return 1;
        if (!server.waitForNewConnection(1000))
            continue;
        std::unique_ptr<QTcpSocket> socket(server.nextPendingConnection());
        if (!readRequestHead(*socket))
            continue;
        if (!sinceFirst.isValid())
            sinceFirst.start();
        serve(*socket, mode, millis - sinceFirst.elapsed());
    }
    return 0;
}
