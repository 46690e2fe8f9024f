#include "QRBHttpServer.h"
#include "QRBMatchmaker.h"
#include "QRBMatchmakerService.h"
#include "QRBMatchmakerStore.h"

#include <QNetworkAccessManager>
#include <QNetworkReply>
#include <QRandomGenerator>
#include <QSignalSpy>
#include <QTcpSocket>
#include <QTest>

using namespace std::chrono;

/// Whatever clients send, the matchmaker keeps running and keeps answering everyone else.
class tst_QRBHostileClient : public QObject
{
    Q_OBJECT

private Q_SLOTS:
    void init();
    void twentyThousandCreatesHitTheCap();
    void slowClientsCannotStarveOthers();
    void garbageFromManyConnections();
    void clientThatNeverReads();
    void idleConnectionsCannotLockOthersOut_data();
    void idleConnectionsCannotLockOthersOut();
    void versions_data();
    void versions();

private:
    bool othersAreServed();
    static bool servedOn(quint16 port, qint64 *millis = nullptr);

    milliseconds m_now{1'000'000};
    std::unique_ptr<QRBMatchmakerStore> m_store; // outlives the matchmaker
    std::unique_ptr<QRBMatchmaker> m_matchmaker;
    std::unique_ptr<QRBMatchmakerService> m_service;
    std::unique_ptr<QRBHttpServer> m_server;
    QNetworkAccessManager m_network;
    quint16 m_port = 0;
};

void tst_QRBHostileClient::init()
{
    // Every change goes through the store, as in the real program.
    m_server.reset();
    m_service.reset();
    m_matchmaker.reset();
    m_store = std::make_unique<QRBMatchmakerStore>();
    QString error;
    QVERIFY2(m_store->open(":memory:", &error), qPrintable(error));
    m_matchmaker = std::make_unique<QRBMatchmaker>(
        QRBMatchmaker::Settings{}, [this] { return m_now; }, m_store.get());
    m_service = std::make_unique<QRBMatchmakerService>(*m_matchmaker);
    QRBHttpServer::Limits limits;
    limits.requestDeadline = milliseconds(500);
    limits.idleTimeout = milliseconds(1000);
    limits.maxConnections = 700;
    m_server = std::make_unique<QRBHttpServer>(
        [this](const QRBHttpServer::Request &request, const QRBHttpServer::Reply &reply) {
            m_service->handle(request, reply);
        },
        limits);
    m_port = m_server->listen(QHostAddress::LocalHost, 0);
}

bool tst_QRBHostileClient::othersAreServed()
{
    QNetworkReply *reply = m_network.get(
        QNetworkRequest(QUrl("http://127.0.0.1:" + QString::number(m_port) + "/info")));
    QSignalSpy finished(reply, &QNetworkReply::finished);
    const bool ok = finished.wait(5000) &&
                    reply->attribute(QNetworkRequest::HttpStatusCodeAttribute).toInt() == 200;
    reply->deleteLater();
    return ok;
}

bool tst_QRBHostileClient::servedOn(quint16 port, qint64 *millis)
{
    QElapsedTimer clock;
    clock.start();
    QTcpSocket socket;
    // As a client in a process of its own does: the request follows the connect at once. (In
    // this thread, an asynchronous connect would let the server take the connection before its
    // request, and at a cap full of connections that never speak, one that has not spoken yet
    // is rightly turned away.) The kernel completes the connect without the server's thread.
    socket.connectToHost(QHostAddress::LocalHost, port);
    if (socket.waitForConnected(5000)) {
        socket.write("GET /info HTTP/1.1\r\nConnection: close\r\n\r\n");
        socket.flush();
    }
    // The server runs in this thread: wait in its event loop, never in the socket's.
    QByteArray answer;
    (void)QTest::qWaitFor(
        [&] {
            answer += socket.readAll();
            return answer.contains("\r\n\r\n") ||
                   socket.state() == QAbstractSocket::UnconnectedState;
        },
        5000);
    answer += socket.readAll();
    if (millis)
        *millis = clock.elapsed();
    return answer.startsWith("HTTP/1.1 200");
}

void tst_QRBHostileClient::twentyThousandCreatesHitTheCap()
{
    const QByteArray body =
        R"({"requestTTL":60,"names":"Flood","numPlayers":1,"matchType":"singles"})";
    const QByteArray request = "POST /match_requests HTTP/1.1\r\nContent-Type: application/json\r\n"
                               "Content-Length: " +
                               QByteArray::number(body.size()) + "\r\n\r\n" + body;
    // Four connections, 5,000 pipelined requests each.
    std::vector<std::unique_ptr<QTcpSocket>> sockets;
    std::vector<QByteArray> answers(4); // one per socket: chunks of two must not interleave
    for (int c = 0; c < 4; ++c) {
        auto socket = std::make_unique<QTcpSocket>();
        socket->connectToHost(QHostAddress::LocalHost, m_port);
        QByteArray batch;
        for (int i = 0; i < 5000; ++i)
            batch += request;
        socket->write(batch);
        sockets.push_back(std::move(socket));
    }
    const auto count = [&](const char *status) {
        qsizetype n = 0;
        for (const QByteArray &received : answers)
            n += received.count(status);
        return n;
    };
    const auto counted = [&] {
        for (size_t i = 0; i < sockets.size(); ++i)
            answers[i] += sockets[i]->readAll();
        return count("HTTP/1.1 ");
    };
    QVERIFY(QTest::qWaitFor([&] { return counted() >= 20000; }, 60000));
    const qsizetype created = count("HTTP/1.1 200");
    const qsizetype refused = count("HTTP/1.1 503");
    // The first two pair at the one table; then the waiting list fills to its cap.
    QCOMPARE(created, 10002);
    QCOMPARE(refused, 9998);
    QCOMPARE(m_matchmaker->waitingCount(), 10000);
    QVERIFY(othersAreServed());
}

void tst_QRBHostileClient::slowClientsCannotStarveOthers()
{
    // Slowloris: many connections that each send a byte at a time.
    std::vector<std::unique_ptr<QTcpSocket>> slow;
    for (int i = 0; i < 500; ++i) {
        auto socket = std::make_unique<QTcpSocket>();
        socket->connectToHost(QHostAddress::LocalHost, m_port);
        slow.push_back(std::move(socket));
    }
    const QByteArray drip = "GET /info HTTP/1.1\r\nX-Slow: ";
    QElapsedTimer elapsed;
    elapsed.start();
    int asked = 0;
    int served = 0;
    for (int step = 0; elapsed.elapsed() < 1500 || step < 10; ++step) {
        for (auto &socket : slow) {
            if (socket->state() == QAbstractSocket::ConnectedState)
                socket->write(drip.mid(step % drip.size(), 1));
        }
        ++asked;
        served += othersAreServed();
        QTest::qWait(20);
    }
    QCOMPARE(served, asked); // every other client was answered throughout
    // Past their deadline every slow connection has been cut off, however late the kernel let
    // it in: the dripping goes on until then.
    QElapsedTimer cutOff;
    cutOff.start();
    bool allClosed = false;
    for (int step = 0; !allClosed && cutOff.elapsed() < 20000; ++step) {
        allClosed = true;
        for (auto &socket : slow) {
            if (socket->state() == QAbstractSocket::UnconnectedState)
                continue;
            allClosed = false;
            if (socket->state() == QAbstractSocket::ConnectedState)
                socket->write(drip.mid(step % drip.size(), 1));
        }
        QTest::qWait(20);
    }
    QVERIFY(allClosed);
    QVERIFY(othersAreServed());
}

void tst_QRBHostileClient::garbageFromManyConnections()
{
    QRandomGenerator random(20261231);
    std::vector<std::unique_ptr<QTcpSocket>> sockets;
    for (int i = 0; i < 200; ++i) {
        QByteArray bytes(static_cast<int>(random.bounded(1, 20000)), Qt::Uninitialized);
        for (char &byte : bytes)
            byte = static_cast<char>(random.bounded(256));
        if (i % 3 == 0)
            bytes.prepend("PUT /matches/x HTTP/1.1\r\nContent-Length: 30\r\n\r\n");
        auto socket = std::make_unique<QTcpSocket>();
        socket->connectToHost(QHostAddress::LocalHost, m_port);
        socket->write(bytes);
        sockets.push_back(std::move(socket));
    }
    QTest::qWait(300);
    QVERIFY(othersAreServed());
    QVERIFY(QTest::qWaitFor(
        [&] {
            return std::all_of(sockets.begin(), sockets.end(), [](const auto &socket) {
                return socket->state() == QAbstractSocket::UnconnectedState;
            });
        },
        10000));
}

void tst_QRBHostileClient::clientThatNeverReads()
{
    // Requests keep coming but the answers are never read: the server cuts the client off
    // instead of queueing answers without end.
    QTcpSocket greedy;
    greedy.setReadBufferSize(1);
    greedy.connectToHost(QHostAddress::LocalHost, m_port);
    QByteArray many;
    for (int i = 0; i < 2000; ++i)
        many += "GET /info HTTP/1.1\r\n\r\n";
    QElapsedTimer elapsed;
    elapsed.start();
    while (greedy.state() != QAbstractSocket::UnconnectedState && elapsed.elapsed() < 15000) {
        if (greedy.bytesToWrite() < many.size())
            greedy.write(many);
        QTest::qWait(10);
    }
    QCOMPARE(greedy.state(), QAbstractSocket::UnconnectedState);
    QVERIFY(othersAreServed());
}

void tst_QRBHostileClient::idleConnectionsCannotLockOthersOut_data()
{
    QTest::addColumn<int>("perAddress");
    QTest::newRow("connection cap only") << 0;
    QTest::newRow("with a cap per address") << 20;
}

void tst_QRBHostileClient::idleConnectionsCannotLockOthersOut()
{
    QFETCH(int, perAddress);
    // Idle connections are kept for long here: only the cap can make room.
    QRBHttpServer::Limits limits;
    limits.maxConnections = 50;
    limits.maxConnectionsPerAddress = perAddress;
    limits.idleTimeout = seconds(60);
    limits.requestDeadline = seconds(10);
    QRBHttpServer server(
        [this](const QRBHttpServer::Request &request, const QRBHttpServer::Reply &reply) {
            m_service->handle(request, reply);
        },
        limits);
    const quint16 port = server.listen(QHostAddress::LocalHost, 0);
    QVERIFY(port != 0);

    // A request in progress, begun before the flood: it is never cut for a newcomer.
    QTcpSocket partial;
    partial.connectToHost(QHostAddress::LocalHost, port);
    QVERIFY(partial.waitForConnected(5000));
    partial.write("GET /info HTTP/1.1\r\nX-Slow: ");
    QTRY_COMPARE(server.connectionCount(), 1);

    // The attacker, from an address of its own: 200 idle connections, each reopened as soon as
    // the server closes it.
    const QHostAddress attacker("127.0.0.2");
    if (QTcpSocket bound; perAddress > 0 && !bound.bind(attacker, 0))
        QSKIP("no second loopback address here (macOS has only 127.0.0.1)");
    std::vector<std::unique_ptr<QTcpSocket>> idle(200);
    int opened = 0;
    const auto reopen = [&] {
        for (auto &socket : idle) {
            if (socket && socket->state() != QAbstractSocket::UnconnectedState)
                continue;
            socket = std::make_unique<QTcpSocket>();
            socket->bind(attacker, 0);
            socket->connectToHost(QHostAddress::LocalHost, port);
            ++opened;
        }
    };
    reopen();
    QElapsedTimer flood;
    flood.start();
    while (flood.elapsed() < 500) {
        QTest::qWait(10);
        reopen();
    }
    QVERIFY(server.connectionCount() <= 50);
    QCOMPARE(server.connectionCount(), perAddress > 0 ? perAddress + 1 : 50);

    // Twenty probes, the attack going on between them: each gets its answer.
    qint64 slowest = 0;
    int served = 0;
    for (int probe = 0; probe < 20; ++probe) {
        qint64 millis = 0;
        served += servedOn(port, &millis);
        slowest = std::max(slowest, millis);
        reopen();
        QTest::qWait(10);
        reopen();
    }
    qInfo("cap 50, %d idle connections opened by the attacker, %d held; 20 probes, %d answered, "
          "the slowest in %lld ms",
          opened, server.connectionCount(), served, static_cast<long long>(slowest));
    QCOMPARE(served, 20);

    // The request in progress kept its place: it ends well within its deadline.
    partial.write("1\r\n\r\n");
    QVERIFY(QTest::qWaitFor(
        [&] {
            return partial.bytesAvailable() > 0 ||
                   partial.state() != QAbstractSocket::ConnectedState;
        },
        5000));
    QVERIFY(partial.readAll().startsWith("HTTP/1.1 200"));
}

void tst_QRBHostileClient::versions_data()
{
    QTest::addColumn<QByteArray>("version");
    QTest::addColumn<QByteArray>("statusLine");
    QTest::newRow("1.1") << QByteArray("HTTP/1.1") << QByteArray("HTTP/1.1 200");
    QTest::newRow("1.0") << QByteArray("HTTP/1.0") << QByteArray("HTTP/1.1 200");
    for (const char *version : {"HTTP/1.9", "HTTP/1.1x", "HTTP/1.10", "HTTP/1.", "HTTP/1",
                                "HTTP/2.0", "HTTP/0.9", "HTTP/11"})
        QTest::newRow(version) << QByteArray(version) << QByteArray("HTTP/1.1 505");
    QTest::newRow("lower case") << QByteArray("http/1.1") << QByteArray("HTTP/1.1 400");
}

void tst_QRBHostileClient::versions()
{
    QFETCH(QByteArray, version);
    QFETCH(QByteArray, statusLine);
    QTcpSocket socket;
    socket.connectToHost(QHostAddress::LocalHost, m_port);
    socket.write("GET /info " + version + "\r\nConnection: close\r\n\r\n");
    // Either way the connection ends: with a 505 or 400 since the server refuses, and after
    // the 200 since the request asked for it.
    QVERIFY(
        QTest::qWaitFor([&] { return socket.state() == QAbstractSocket::UnconnectedState; }, 5000));
    const QByteArray answer = socket.readAll();
    QVERIFY2(answer.startsWith(statusLine), answer.left(80).constData());
    QCOMPARE(answer.count("HTTP/1.1 "), 1);
    QVERIFY(othersAreServed());
}

QTEST_GUILESS_MAIN(tst_QRBHostileClient)
#include "tst_QRBHostileClient.moc"
