#include "QRBHttpServer.h"
#include "QRBHttpSocket.h"

#include <QFile>
#include <QJsonDocument>
#include <QJsonObject>
#include <QNetworkAccessManager>
#include <QNetworkReply>
#include <QProcess>
#include <QSignalSpy>
#include <QSslCertificate>
#include <QSslConfiguration>
#include <QSslKey>
#include <QSslSocket>
#include <QTcpServer>
#include <QTcpSocket>
#include <QTemporaryDir>
#include <QTest>

#include <algorithm>

#include <sys/resource.h>
#include <sys/socket.h>

/// The transport: the cap on connections, the deadlines, the open-file limit, and HTTPS.
class tst_QRBHttpServer : public QObject
{
    Q_OBJECT

private Q_SLOTS:
    void initTestCase();
    void cleanup();
    void anAnswerThatNeverComes();
    void laterAnswersKeepTheirOrder_data();
    void laterAnswersKeepTheirOrder();
    void bodilessAnswersAndTheirHeaders();
    void connectionCap();
    void silentConnectionsGiveWay();
    void deadlines_data();
    void deadlines();
    void headLimit_data();
    void headLimit();
    void floodAtTheCap_data();
    void floodAtTheCap();
    void openFileLimit_data();
    void openFileLimit();
    void httpsOnly();
    void badTlsFiles_data();
    void badTlsFiles();
    void theLobbyOption_data();
    void theLobbyOption();
    void listenAddresses_data();
    void listenAddresses();

private:
    QProcess *start(const QStringList &arguments, rlim_t soft = 0, rlim_t hard = 0);
    QByteArray exchange(QTcpSocket &socket, const QByteArray &request);
    QSslConfiguration serverTls() const;
    // The first bytes of a TLS client's handshake, as one sends them.
    static QByteArray clientHello();
    // The bodies of the answers in \a answers, in order.
    static QByteArrayList bodies(const QByteArray &answers);

    QTemporaryDir m_dir;
    QString m_cert;
    QString m_key;
    std::unique_ptr<QProcess> m_process;
    QString m_url;
    QByteArray m_stderr;
};

void tst_QRBHttpServer::initTestCase()
{
    // A throw-away self-signed certificate for 127.0.0.1, made for this run only.
    m_cert = m_dir.filePath("cert.pem");
    m_key = m_dir.filePath("key.pem");
    QProcess openssl;
    openssl.start("openssl",
                  {"req", "-x509", "-newkey", "ec", "-pkeyopt", "ec_paramgen_curve:prime256v1",
                   "-nodes", "-keyout", m_key, "-out", m_cert, "-days", "2", "-subj",
                   "/CN=127.0.0.1", "-addext", "subjectAltName=IP:127.0.0.1"});
    QVERIFY2(openssl.waitForFinished(20000) && openssl.exitCode() == 0,
             "openssl is needed (./dev installs it)");
}

void tst_QRBHttpServer::cleanup()
{
    if (m_process) {
        m_process->kill();
        m_process->waitForFinished();
        m_process.reset();
    }
}

QProcess *tst_QRBHttpServer::start(const QStringList &arguments, rlim_t soft, rlim_t hard)
{
    m_process = std::make_unique<QProcess>();
    if (hard > 0) {
        m_process->setChildProcessModifier([soft, hard] {
            const rlimit limit{soft, hard};
            setrlimit(RLIMIT_NOFILE, &limit);
        });
    }
    const QStringList listen =
        arguments.contains("--listen") ? QStringList() : QStringList{"--listen", "127.0.0.1:0"};
    m_process->start(QRB_MATCHMAKER, arguments + listen + QStringList{"--database", ":memory:"});
    QByteArray output;
    m_stderr.clear();
    (void)QTest::qWaitFor(
        [&] {
            output += m_process->readAllStandardOutput();
            m_stderr += m_process->readAllStandardError();
            return output.contains('\n') || m_process->state() == QProcess::NotRunning;
        },
        10000);
    m_stderr += m_process->readAllStandardError();
    const QByteArray line = output.left(output.indexOf('\n'));
    if (!line.startsWith("Listening on "))
        return nullptr;
    m_url = QString::fromUtf8(line.mid(13, line.indexOf(' ', 13) - 13));
    return m_process.get();
}

QByteArrayList tst_QRBHttpServer::bodies(const QByteArray &answers)
{
    QByteArrayList found;
    for (qsizetype at = 0; at < answers.size();) {
        const qsizetype headEnd = answers.indexOf("\r\n\r\n", at);
        if (headEnd < 0)
            break;
        const QByteArray head = answers.mid(at, headEnd - at);
        const qsizetype field = head.indexOf("Content-Length: ");
        const qsizetype length =
            field < 0 ? 0
                      : head.mid(field + 16, head.indexOf('\r', field) - field - 16).toLongLong();
        found << answers.mid(headEnd + 4, length);
        at = headEnd + 4 + length;
    }
    return found;
}

QByteArray tst_QRBHttpServer::exchange(QTcpSocket &socket, const QByteArray &request)
{
    socket.write(request);
    QByteArray answer;
    (void)QTest::qWaitFor(
        [&] {
            answer += socket.readAll();
            return answer.contains("\r\n\r\n") ||
                   socket.state() == QAbstractSocket::UnconnectedState;
        },
        5000);
    return answer;
}

// A handler that never answers costs its client no more than the request's deadline: a 503,
// and the connection is closed.
void tst_QRBHttpServer::anAnswerThatNeverComes()
{
    QRBHttpServer::Limits limits;
    limits.requestDeadline = std::chrono::milliseconds(200);
    std::vector<QRBHttpServer::Reply> kept;
    QRBHttpServer server([&](const QRBHttpServer::Request &,
                             const QRBHttpServer::Reply &reply) { kept.push_back(reply); },
                         limits);
    const quint16 port = server.listen(QHostAddress::LocalHost, 0);
    QTcpSocket client;
    client.connectToHost(QHostAddress::LocalHost, port);
    QVERIFY(client.waitForConnected(5000));
    client.write("GET /a HTTP/1.1\r\n\r\nGET /b HTTP/1.1\r\n\r\n");
    QByteArray answers;
    QVERIFY(QTest::qWaitFor(
        [&] {
            answers += client.readAll();
            return client.state() == QAbstractSocket::UnconnectedState;
        },
        5000));
    answers += client.readAll();
    QVERIFY2(answers.startsWith("HTTP/1.1 503"), answers.constData());
    QCOMPARE(answers.count("HTTP/1.1 503"), 2);
    QCOMPARE(kept.size(), size_t(2));
    // Too late, and harmless.
    kept.front()({200, "late"});
    QCoreApplication::processEvents();
}

void tst_QRBHttpServer::laterAnswersKeepTheirOrder_data()
{
    QTest::addColumn<QByteArray>("laterHeader");
    QTest::addColumn<bool>("clientLeaves");       // before the later answer comes
    QTest::addColumn<QByteArrayList>("expected"); // the answers' bodies, in order
    QTest::addColumn<bool>("closed");
    QTest::newRow("kept alive") << QByteArray() << false << QByteArrayList{"a", "later", "c"}
                                << false;
    QTest::newRow("the later one closes")
        << QByteArray("Connection: close\r\n") << false << QByteArrayList{"a", "later"} << true;
    QTest::newRow("the client leaves first") << QByteArray() << true << QByteArrayList{"a"} << true;
}

// An answer that comes later goes out in its place: what the client sent behind it is handled
// meanwhile, and its answers wait, so that no answer overtakes another.
void tst_QRBHttpServer::laterAnswersKeepTheirOrder()
{
    QFETCH(QByteArray, laterHeader);
    QFETCH(bool, clientLeaves);
    QFETCH(QByteArrayList, expected);
    QFETCH(bool, closed);
    QByteArrayList handled;
    QRBHttpServer::Reply later;
    QRBHttpServer server(
        [&](const QRBHttpServer::Request &request, const QRBHttpServer::Reply &reply) {
            handled << request.path.mid(1);
            if (request.path == "/later")
                later = reply;
            else
                reply({200, request.path.mid(1)});
        });
    const quint16 port = server.listen(QHostAddress::LocalHost, 0);
    QTcpSocket client;
    client.connectToHost(QHostAddress::LocalHost, port);
    QVERIFY(client.waitForConnected(5000));
    client.write("GET /a HTTP/1.1\r\n\r\nGET /later HTTP/1.1\r\n" + laterHeader +
                 "\r\nGET /c HTTP/1.1\r\n\r\n");
    QByteArray answers;
    QVERIFY(QTest::qWaitFor(
        [&] {
            answers += client.readAll();
            return bool(later) && answers.count("HTTP/1.1 200") == 1;
        },
        5000));
    QCoreApplication::processEvents();
    answers += client.readAll();
    QCOMPARE(bodies(answers), QByteArrayList{"a"});
    // Nothing is read behind a request that closes the connection.
    const QByteArrayList before =
        laterHeader.isEmpty() ? QByteArrayList{"a", "later", "c"} : QByteArrayList{"a", "later"};
    QCOMPARE(handled, before);
    if (clientLeaves) {
        client.abort();
        QVERIFY(QTest::qWaitFor([&] { return server.connectionCount() == 0; }, 5000));
        later({200, "later"});
        QCoreApplication::processEvents();
        QCOMPARE(handled, before);
        QCOMPARE(bodies(answers), expected);
        return;
    }
    {
        later({200, "later"});
        later({200, "twice"}); // a second answer to one request is ignored
    }
    (void)QTest::qWaitFor(
        [&] {
            answers += client.readAll();
            const bool gone = client.state() == QAbstractSocket::UnconnectedState;
            return gone || (!closed && answers.count("HTTP/1.1 200") == expected.size());
        },
        5000);
    answers += client.readAll();
    QCOMPARE(bodies(answers), expected);
    QCOMPARE(client.state() == QAbstractSocket::UnconnectedState, closed);
}

// A 304 goes out without a body or its length, whatever the handler gave, so that the answer
// behind it on the connection is read as its own; the handler's headers and type go out as given,
// and it reads If-None-Match whatever the header's case.
void tst_QRBHttpServer::bodilessAnswersAndTheirHeaders()
{
    QRBHttpServer server([](const QRBHttpServer::Request &request,
                            const QRBHttpServer::Reply &reply) {
        QRBHttpServer::Response response(request.path == "/unchanged" ? 304 : 200, "stale body");
        response.headers = "ETag: \"" + request.ifNoneMatch + "\"\r\n";
        if (request.path == "/page")
            response.contentType = "text/html; charset=utf-8";
        reply(response);
    });
    const quint16 port = server.listen(QHostAddress::LocalHost, 0);
    QTcpSocket client;
    client.connectToHost(QHostAddress::LocalHost, port);
    QVERIFY(client.waitForConnected(5000));
    client.write("GET /unchanged HTTP/1.1\r\nif-none-match: one\r\n\r\n"
                 "GET /page HTTP/1.1\r\nIf-None-Match: two\r\nConnection: close\r\n\r\n");
    QByteArray answers;
    QVERIFY(QTest::qWaitFor(
        [&] {
            answers += client.readAll();
            return client.state() == QAbstractSocket::UnconnectedState;
        },
        5000));
    answers += client.readAll();
    QCOMPARE(answers, "HTTP/1.1 304 Not Modified\r\nETag: \"one\"\r\n\r\n"
                      "HTTP/1.1 200 OK\r\nETag: \"two\"\r\n"
                      "Content-Type: text/html; charset=utf-8\r\nContent-Length: 10\r\n"
                      "Connection: close\r\n\r\nstale body");
}

void tst_QRBHttpServer::connectionCap()
{
    QRBHttpServer::Limits limits;
    limits.maxConnections = 20;
    QRBHttpServer server(
        [](const QRBHttpServer::Request &, const QRBHttpServer::Reply &reply) { reply({}); },
        limits);
    const quint16 port = server.listen(QHostAddress::LocalHost, 0);
    QVERIFY(port);
    std::vector<std::unique_ptr<QTcpSocket>> kept;
    for (int i = 0; i < 20; ++i) {
        kept.push_back(std::make_unique<QTcpSocket>());
        kept.back()->connectToHost(QHostAddress::LocalHost, port);
        QVERIFY(exchange(*kept.back(), "GET / HTTP/1.1\r\n\r\n").startsWith("HTTP/1.1 200"));
    }
    QCOMPARE(server.connectionCount(), 20);

    // One more takes the place of the connection idle the longest, which the server closes.
    QTcpSocket extra;
    extra.connectToHost(QHostAddress::LocalHost, port);
    QVERIFY(exchange(extra, "GET / HTTP/1.1\r\n\r\n").startsWith("HTTP/1.1 200"));
    QTRY_COMPARE(kept.front()->state(), QAbstractSocket::UnconnectedState);
    QCOMPARE(server.connectionCount(), 20);
    kept.erase(kept.begin());
    for (auto &socket : kept)
        QVERIFY(exchange(*socket, "GET / HTTP/1.1\r\n\r\n").startsWith("HTTP/1.1 200"));

    // With every connection in the middle of a request, nobody makes room: one more is let in
    // by the kernel and closed at once, unanswered.
    for (auto &socket : kept)
        socket->write("GET / HTTP/1.1\r\n");
    extra.write("GET / HTTP/1.1\r\n");
    QTest::qWait(100);
    QTcpSocket refused;
    refused.connectToHost(QHostAddress::LocalHost, port);
    QCOMPARE(exchange(refused, "GET / HTTP/1.1\r\n\r\n"), QByteArray());
    QTRY_COMPARE(refused.state(), QAbstractSocket::UnconnectedState);
    // The requests in progress were not cut for it.
    for (auto &socket : kept)
        QVERIFY(exchange(*socket, "\r\n").startsWith("HTTP/1.1 200"));
    QVERIFY(exchange(extra, "\r\n").startsWith("HTTP/1.1 200"));

    // When one leaves, the next one is served. Its slot is free once the server has closed
    // its socket, not only when that is deleted later: a newcomer in the same pass finds room.
    QList<int> countWhenClosed;
    QObject watch; // goes before the server, whose sockets report their end as they go
    for (QRBHttpSocket *socket : server.findChildren<QRBHttpSocket *>()) {
        connect(socket, &QRBHttpSocket::disconnected, &watch,
                [&] { countWhenClosed << server.connectionCount(); });
    }
    kept.front()->disconnectFromHost();
    QTRY_COMPARE(countWhenClosed, QList<int>{19});
    QTRY_COMPARE(server.connectionCount(), 19);
    QTcpSocket next;
    next.connectToHost(QHostAddress::LocalHost, port);
    QVERIFY(exchange(next, "GET / HTTP/1.1\r\n\r\n").startsWith("HTTP/1.1 200"));
}

namespace {
void answerAll(const QRBHttpServer::Request &, const QRBHttpServer::Reply &reply)
{
    reply({200, "{}"});
}

bool connected(const QTcpSocket &socket)
{
    return socket.state() == QAbstractSocket::ConnectedState;
}
} // namespace

QSslConfiguration tst_QRBHttpServer::serverTls() const
{
    QSslConfiguration tls = QSslConfiguration::defaultConfiguration();
    tls.setLocalCertificateChain(QSslCertificate::fromPath(m_cert));
    QFile key(m_key);
    if (key.open(QIODevice::ReadOnly))
        tls.setPrivateKey(QSslKey(&key, QSsl::Ec));
    tls.setPeerVerifyMode(QSslSocket::VerifyNone);
    return tls;
}

QByteArray tst_QRBHttpServer::clientHello()
{
    QTcpServer recorder;
    recorder.listen(QHostAddress::LocalHost, 0);
    QSslSocket client;
    client.setPeerVerifyMode(QSslSocket::VerifyNone);
    client.connectToHostEncrypted("127.0.0.1", recorder.serverPort());
    QByteArray hello;
    QTcpSocket *peer = nullptr;
    // A TLS record: type, version, and a 16-bit length.
    (void)QTest::qWaitFor(
        [&] {
            if (!peer)
                peer = recorder.nextPendingConnection();
            if (peer)
                hello += peer->readAll();
            return hello.size() >= 5 &&
                   hello.size() >= 5 + (uchar(hello[3]) << 8 | uchar(hello[4]));
        },
        5000);
    return hello;
}

void tst_QRBHttpServer::silentConnectionsGiveWay()
{
    QRBHttpServer::Limits limits;
    limits.maxConnections = 2;
    QRBHttpServer server(answerAll, limits);
    const quint16 port = server.listen(QHostAddress::LocalHost, 0);
    QVERIFY(port);
    QTcpSocket kept; // kept alive after its answer
    kept.connectToHost(QHostAddress::LocalHost, port);
    QVERIFY(exchange(kept, "GET / HTTP/1.1\r\n\r\n").startsWith("HTTP/1.1 200"));
    QTcpSocket silent;
    silent.connectToHost(QHostAddress::LocalHost, port);
    QTRY_COMPARE(server.connectionCount(), 2);

    // At the cap, a newcomer that says nothing either is turned away: the silent one has only
    // just come, and the idle one is not taken for it.
    QTcpSocket second;
    second.connectToHost(QHostAddress::LocalHost, port);
    QTRY_COMPARE(second.state(), QAbstractSocket::UnconnectedState);
    QVERIFY(connected(silent));
    QVERIFY(connected(kept));

    // Once it has had a moment to speak, the silent one gives way to a silent newcomer.
    server.passTime(limits.firstByteDeadline / 4);
    QTcpSocket third;
    third.connectToHost(QHostAddress::LocalHost, port);
    QTRY_COMPARE(silent.state(), QAbstractSocket::UnconnectedState);
    QVERIFY(connected(third));
    QCOMPARE(server.connectionCount(), 2);

    // A newcomer whose request is already there makes room at once, even so soon.
    QTcpSocket speaking;
    speaking.connectToHost(QHostAddress::LocalHost, port);
    QVERIFY(speaking.waitForConnected(5000));
    // Out at once, as from a client in a process of its own: left in the socket's buffer, the
    // request would wait for this thread's event loop, which may let the server look at the
    // newcomer first (Qt 6.8 does) and find it silent.
    speaking.write("GET / HTTP/1.1\r\n\r\n");
    QVERIFY(speaking.flush());
    QVERIFY(exchange(speaking, QByteArray()).startsWith("HTTP/1.1 200"));
    QTRY_COMPARE(third.state(), QAbstractSocket::UnconnectedState);
    QVERIFY(exchange(kept, "GET / HTTP/1.1\r\n\r\n").startsWith("HTTP/1.1 200"));

    // With nobody silent, a newcomer takes the place of the one idle the longest after an
    // answer.
    QTcpSocket last;
    last.connectToHost(QHostAddress::LocalHost, port);
    QVERIFY(exchange(last, "GET / HTTP/1.1\r\n\r\n").startsWith("HTTP/1.1 200"));
    QTRY_COMPARE(speaking.state(), QAbstractSocket::UnconnectedState);
    QVERIFY(exchange(kept, "GET / HTTP/1.1\r\n\r\n").startsWith("HTTP/1.1 200"));
}

void tst_QRBHttpServer::deadlines_data()
{
    QTest::addColumn<bool>("tls");
    QTest::addColumn<QByteArray>("sent"); // "hello": a TLS handshake begun, never finished
    QTest::addColumn<bool>("handshake");  // a whole TLS handshake, then what is sent
    QTest::addColumn<int>("deadline");    // ms, from the start or from the last answer
    QTest::addColumn<QByteArray>("answer");
    const QRBHttpServer::Limits limits;
    const int firstByte = int(limits.firstByteDeadline.count());
    QTest::newRow("nothing sent") << false << QByteArray() << false << firstByte << QByteArray();
    // Behind an answered one, so that the answer shows when the server has read it.
    QTest::newRow("a request begun")
        << false << QByteArray("GET / HTTP/1.1\r\n\r\nGET / HTTP/1.1\r\n") << false
        << int(limits.requestDeadline.count()) << QByteArray("HTTP/1.1 408");
    QTest::newRow("idle after an answer")
        << false << QByteArray("GET / HTTP/1.1\r\n\r\n") << false << int(limits.idleTimeout.count())
        << QByteArray("HTTP/1.1 200");
    QTest::newRow("TLS, nothing sent")
        << true << QByteArray() << false << firstByte << QByteArray();
    QTest::newRow("TLS, a handshake that stalls")
        << true << QByteArray("hello") << false << int(limits.handshakeDeadline.count())
        << QByteArray();
    QTest::newRow("TLS, no request after the handshake")
        << true << QByteArray() << true << firstByte << QByteArray();
}

void tst_QRBHttpServer::deadlines()
{
    QFETCH(bool, tls);
    QFETCH(QByteArray, sent);
    QFETCH(bool, handshake);
    QFETCH(int, deadline);
    QFETCH(QByteArray, answer);
    QRBHttpServer server(answerAll);
    if (tls)
        server.setTls(serverTls());
    const quint16 port = server.listen(QHostAddress::LocalHost, 0);
    QVERIFY(port);
    std::unique_ptr<QTcpSocket> client;
    if (handshake) {
        auto *secure = new QSslSocket;
        client.reset(secure);
        secure->setPeerVerifyMode(QSslSocket::VerifyNone);
        secure->connectToHostEncrypted("127.0.0.1", port);
        QTRY_VERIFY(secure->isEncrypted());
    } else {
        client = std::make_unique<QTcpSocket>();
        client->connectToHost(QHostAddress::LocalHost, port);
        QVERIFY(client->waitForConnected(5000));
    }
    QTRY_COMPARE(server.connectionCount(), 1);
    QByteArray received;
    if (sent == "hello") {
        client->write(clientHello());
        // The server's part of the handshake comes back; the client says no more.
        QTRY_VERIFY((received += client->readAll()).size() > 0);
    } else if (!sent.isEmpty()) {
        client->write(sent);
        QVERIFY(client->waitForBytesWritten(5000));
        QTRY_VERIFY((received += client->readAll()).startsWith("HTTP/1.1 200"));
    }
    const auto at = [&](int millis) {
        server.passTime(std::chrono::milliseconds(millis));
        server.sweep();
    };
    // Just before the deadline the connection is there; just after, it is gone.
    at(deadline - 100);
    QCOMPARE(server.connectionCount(), 1);
    QTest::qWait(0);
    QVERIFY(connected(*client));
    at(200);
    QTRY_COMPARE(server.connectionCount(), 0);
    QTRY_COMPARE(client->state(), QAbstractSocket::UnconnectedState);
    if (answer == "HTTP/1.1 408")
        QVERIFY2(QByteArray(received + client->readAll()).contains(answer), received.constData());
}

void tst_QRBHttpServer::headLimit_data()
{
    QTest::addColumn<int>("size");  // of the head, without the blank line that ends it
    QTest::addColumn<int>("split"); // bytes held back for a second segment
    QTest::addColumn<QByteArray>("status");
    const int limit = int(QRBHttpServer::Limits().maxHeaderBytes);
    for (const int split : {0, 1, 2, 3, 4}) {
        const QByteArray where =
            split == 0 ? QByteArray("whole") : "last " + QByteArray::number(split) + " bytes later";
        QTest::addRow("at the limit, %s", where.constData()) << limit << split << QByteArray("200");
        QTest::addRow("one byte over, %s", where.constData())
            << limit + 1 << split << QByteArray("431");
    }
}

void tst_QRBHttpServer::headLimit()
{
    QFETCH(int, size);
    QFETCH(int, split);
    QFETCH(QByteArray, status);
    QRBHttpServer server(answerAll);
    const quint16 port = server.listen(QHostAddress::LocalHost, 0);
    QByteArray head = "GET / HTTP/1.1\r\nX-Fill: ";
    head += QByteArray(size - head.size(), 'a');
    const QByteArray request = head + "\r\n\r\n";
    QTcpSocket client;
    client.connectToHost(QHostAddress::LocalHost, port);
    QVERIFY(client.waitForConnected(5000));
    if (split > 0) {
        client.write(request.first(request.size() - split));
        QVERIFY(client.waitForBytesWritten(5000));
        // Let the server read the first part on its own; a wrong limit answers it already.
        (void)QTest::qWaitFor([&] { return client.bytesAvailable() > 0; }, 200);
    }
    const QByteArray answer = exchange(client, request.last(split == 0 ? request.size() : split));
    QVERIFY2(answer.startsWith(QByteArray("HTTP/1.1 " + status)), answer.left(40).constData());
}

void tst_QRBHttpServer::floodAtTheCap_data()
{
    QTest::addColumn<bool>("tls");
    QTest::addColumn<int>("cap");
    QTest::addColumn<int>("perAddress");
    QTest::addColumn<int>("held"); // by the attacker, per address
    QTest::addColumn<QStringList>("from");
    QTest::newRow("one address flat out") << false << 16 << 0 << 500 << QStringList();
    QStringList eight;
    for (int i = 2; i <= 9; ++i)
        eight << "127.0.0." + QString::number(i);
    QTest::newRow("eight addresses at their cap") << false << 16 << 4 << 200 << eight;
    QTest::newRow("TLS, 400 that never begin") << true << 100 << 0 << 400 << QStringList();
    QTest::newRow("TLS, 400 from one address at its cap")
        << true << 100 << 4 << 400 << QStringList{"127.0.0.2"};
}

void tst_QRBHttpServer::floodAtTheCap()
{
#ifndef QRB_CONNECT_FLOOD
    QSKIP("the flooding program is built on Linux only");
#else
    QFETCH(bool, tls);
    QFETCH(int, cap);
    QFETCH(int, perAddress);
    QFETCH(int, held);
    QFETCH(QStringList, from);
    if (QTcpSocket bound; !from.isEmpty() && !bound.bind(QHostAddress(from.front()), 0))
        QSKIP("no second loopback address here");
    QRBHttpServer::Limits limits;
    limits.maxConnections = cap;
    limits.maxConnectionsPerAddress = perAddress;
    QRBHttpServer server(answerAll, limits);
    if (tls)
        server.setTls(serverTls());
    const quint16 port = server.listen(QHostAddress::LocalHost, 0);
    QVERIFY(port);

    // The real client: a poller and an answerer, each on a kept-alive connection of its own.
    std::unique_ptr<QTcpSocket> sockets[2];
    for (auto &socket : sockets) {
        if (tls) {
            auto *secure = new QSslSocket;
            socket.reset(secure);
            secure->setPeerVerifyMode(QSslSocket::VerifyNone);
            secure->connectToHostEncrypted("127.0.0.1", port);
            QTRY_VERIFY(secure->isEncrypted());
        } else {
            socket = std::make_unique<QTcpSocket>();
            socket->connectToHost(QHostAddress::LocalHost, port);
            QVERIFY(socket->waitForConnected(5000));
        }
        QVERIFY(exchange(*socket, "GET /info HTTP/1.1\r\n\r\n").startsWith("HTTP/1.1 200"));
    }

    QProcess attacker;
    attacker.start(QRB_CONNECT_FLOOD,
                   QStringList{QString::number(port), "30", QString::number(held)} + from);
    QVERIFY(attacker.waitForStarted(5000));
    QByteArray said;
    QVERIFY(QTest::qWaitFor(
        [&] {
            said += attacker.readAllStandardOutput();
            return said.contains("ready\n") || attacker.state() != QProcess::Running;
        },
        10000));
    QVERIFY2(said.contains("ready"), said.constData());

    int lost = 0;
    int most = 0;
    const QByteArray put =
        "PUT /matches/a HTTP/1.1\r\nContent-Length: 24\r\n\r\n{\"confirmed\":\"accepted\"}";
    for (int round = 0; round < 50; ++round) {
        lost += !exchange(*sockets[0], "GET /info HTTP/1.1\r\n\r\n").startsWith("HTTP/1.1 200");
        lost += !exchange(*sockets[1], put).startsWith("HTTP/1.1 200");
        most = std::max(most, server.connectionCount());
        QTest::qWait(10); // the client's pace; the attack goes on meanwhile
    }
    attacker.kill();
    attacker.waitForFinished(5000);
    qInfo("cap %d, %d per address: 100 requests, %d lost; at most %d connections", cap, perAddress,
          lost, most);
    QCOMPARE(lost, 0);
    // Neither kept-alive connection was taken for the attacker's.
    QVERIFY(connected(*sockets[0]) && connected(*sockets[1]));
    // Handshakes included: the attacker's held no more than its caps let it.
    QVERIFY2(most <= std::min<qsizetype>(cap, perAddress > 0 ? 2 + perAddress * from.size() : cap),
             QByteArray::number(most).constData());
#endif
}

void tst_QRBHttpServer::openFileLimit_data()
{
    QTest::addColumn<qulonglong>("soft");
    QTest::addColumn<qulonglong>("hard");
    QTest::addColumn<bool>("fits"); // all 10,000 connections asked for
    QTest::newRow("soft limit raised") << 1024ull << 20000ull << true;
    QTest::newRow("hard limit too low") << 200ull << 200ull << false;
}

void tst_QRBHttpServer::openFileLimit()
{
    QFETCH(qulonglong, soft);
    QFETCH(qulonglong, hard);
    QFETCH(bool, fits);
    QProcess *process = start({"--max-connections", "10000"}, soft, hard);
    QVERIFY2(process, m_stderr.constData());
    QFile limits("/proc/" + QString::number(process->processId()) + "/limits");
    QVERIFY(limits.open(QIODevice::ReadOnly));
    QByteArray line;
    for (const QByteArray &each : limits.readAll().split('\n')) {
        if (each.startsWith("Max open files"))
            line = each;
    }
    const qulonglong raisedTo = line.simplified().split(' ').value(3).toULongLong();
    if (fits) {
        // Room for every connection and the descriptors that are not connections, within
        // the hard limit.
        QVERIFY2(raisedTo > 10000 && raisedTo <= hard, line.constData());
        QVERIFY(m_stderr.isEmpty());
        return;
    }
    QCOMPARE(raisedTo, hard); // as far as it goes
    const QByteArray said = "leaves room for ";
    const qsizetype at = m_stderr.indexOf(said);
    QVERIFY2(at >= 0 && m_stderr.contains(" of the 10000 connections"), m_stderr.constData());
    const int room = m_stderr.mid(at + said.size()).split(' ').value(0).toInt();
    QVERIFY2(room > 0 && qulonglong(room) < hard, m_stderr.constData());
    // Exactly the room it reports is served; past it, connections are closed at once instead
    // of failing to be accepted. Each one served then begins another request, so that none is
    // idle and could make room for a newcomer.
    const quint16 port = QUrl(m_url).port();
    std::vector<std::unique_ptr<QTcpSocket>> sockets;
    int answered = 0;
    for (int i = 0; i < room + 30; ++i) {
        sockets.push_back(std::make_unique<QTcpSocket>());
        sockets.back()->connectToHost(QHostAddress::LocalHost, port);
        const bool served =
            exchange(*sockets.back(), "GET /info HTTP/1.1\r\n\r\n").startsWith("HTTP/1.1 200");
        answered += served;
        if (served) {
            sockets.back()->write("GET /info HTTP/1.1\r\n");
            sockets.back()->waitForBytesWritten(1000);
        }
    }
    QCOMPARE(answered, room);
    // The clients leave, and each waits for the server to close its end in turn. Only then
    // are their slots sure to be free: a newcomer sent before the server has seen them go
    // may rightly be turned away.
    for (auto &socket : sockets) {
        if (socket->state() == QAbstractSocket::ConnectedState)
            QCOMPARE(::shutdown(int(socket->socketDescriptor()), SHUT_WR), 0);
    }
    QTRY_VERIFY_WITH_TIMEOUT(std::all_of(sockets.begin(), sockets.end(),
                                         [](const auto &socket) {
                                             return socket->state() ==
                                                    QAbstractSocket::UnconnectedState;
                                         }),
                             30000);
    sockets.clear();
    QTcpSocket after;
    after.connectToHost(QHostAddress::LocalHost, port);
    QVERIFY(exchange(after, "GET /info HTTP/1.1\r\n\r\n").startsWith("HTTP/1.1 200"));
}

void tst_QRBHttpServer::httpsOnly()
{
    QVERIFY2(start({"--tls-cert", m_cert, "--tls-key", m_key}), m_stderr.constData());
    QVERIFY2(m_url.startsWith("https://127.0.0.1:"), qPrintable(m_url));

    QNetworkAccessManager network;
    QNetworkRequest request{QUrl(m_url + "/match_requests")};
    QSslConfiguration tls = QSslConfiguration::defaultConfiguration();
    tls.setCaCertificates(QSslCertificate::fromPath(m_cert)); // verified, not ignored
    request.setSslConfiguration(tls);
    request.setHeader(QNetworkRequest::ContentTypeHeader, "application/json");
    QNetworkReply *reply = network.post(
        request, R"({"requestTTL":5,"names":"Ann","numPlayers":1,"matchType":"singles"})");
    QSignalSpy finished(reply, &QNetworkReply::finished);
    QVERIFY(finished.wait(10000));
    QCOMPARE(reply->error(), QNetworkReply::NoError);
    QCOMPARE(reply->attribute(QNetworkRequest::HttpStatusCodeAttribute).toInt(), 200);
    QCOMPARE(QJsonDocument::fromJson(reply->readAll()).object().value("guid").toString().size(),
             32);
    reply->deleteLater();

    // Plain HTTP on the same port gets no answer at all.
    QTcpSocket plain;
    plain.connectToHost(QHostAddress::LocalHost, QUrl(m_url).port());
    QByteArray answer;
    plain.write("GET /info HTTP/1.1\r\n\r\n");
    QVERIFY(QTest::qWaitFor(
        [&] {
            answer += plain.readAll();
            return plain.state() == QAbstractSocket::UnconnectedState;
        },
        10000));
    QVERIFY2(!answer.contains("HTTP/"), answer.constData());
    QCOMPARE(m_process->state(), QProcess::Running);
}

void tst_QRBHttpServer::badTlsFiles_data()
{
    QTest::addColumn<QString>("cert");
    QTest::addColumn<QString>("key");
    QTest::addColumn<QByteArray>("message");
    QTest::newRow("no key file") << "cert"
                                 << "missing" << QByteArray("cannot read");
    QTest::newRow("a certificate as the key") << "cert"
                                              << "cert" << QByteArray("holds no");
    QTest::newRow("a key as the certificate") << "key"
                                              << "key" << QByteArray("no PEM certificate");
}

void tst_QRBHttpServer::badTlsFiles()
{
    QFETCH(QString, cert);
    QFETCH(QString, key);
    QFETCH(QByteArray, message);
    const auto file = [this](const QString &name) {
        return name == "cert" ? m_cert : name == "key" ? m_key : m_dir.filePath(name);
    };
    QVERIFY(!start({"--tls-cert", file(cert), "--tls-key", file(key)}));
    QTRY_COMPARE(m_process->state(), QProcess::NotRunning);
    QCOMPARE(m_process->exitCode(), 4);
    QVERIFY2(m_stderr.contains(message), m_stderr.constData());
    QVERIFY(!m_stderr.contains("PRIVATE KEY")); // a key is never echoed
}

void tst_QRBHttpServer::theLobbyOption_data()
{
    QTest::addColumn<QStringList>("arguments");
    QTest::addColumn<int>("status"); // of /lobby and /, or 0: the program refuses the option
    QTest::newRow("by default") << QStringList() << 200;
    QTest::newRow("on") << QStringList{"--lobby", "on"} << 200;
    QTest::newRow("off") << QStringList{"--lobby", "off"} << 404;
    QTest::newRow("neither") << QStringList{"--lobby", "no"} << 0;
}

void tst_QRBHttpServer::theLobbyOption()
{
    QFETCH(QStringList, arguments);
    QFETCH(int, status);
    if (status == 0) {
        QVERIFY(!start(arguments));
        QTRY_COMPARE(m_process->state(), QProcess::NotRunning);
        QCOMPARE(m_process->exitCode(), 2);
        return;
    }
    QVERIFY(start(arguments));
    const QUrl url(m_url);
    for (const QByteArray path : {"/lobby", "/"}) {
        QTcpSocket client;
        client.connectToHost(url.host(), quint16(url.port()));
        QVERIFY(client.waitForConnected(5000));
        client.write("GET " + path + " HTTP/1.1\r\nConnection: close\r\n\r\n");
        QByteArray answer;
        QVERIFY(QTest::qWaitFor(
            [&] {
                answer += client.readAll();
                return client.state() == QAbstractSocket::UnconnectedState;
            },
            5000));
        answer += client.readAll();
        QCOMPARE(answer.mid(9, 3).toInt(), status);
    }
}

void tst_QRBHttpServer::listenAddresses_data()
{
    QTest::addColumn<QString>("listen"); // the port is added
    QTest::addColumn<QString>("connectTo");
    QTest::addColumn<QString>("shown"); // in the "Listening on" line
    QTest::newRow("every IPv6 address") << "[::]"
                                        << "::1"
                                        << "http://[::]";
    QTest::newRow("IPv6 loopback") << "[::1]"
                                   << "::1"
                                   << "http://[::1]";
    QTest::newRow("every IPv4 address") << "0.0.0.0"
                                        << "127.0.0.1"
                                        << "http://0.0.0.0";
    QTest::newRow("IPv4 loopback") << "127.0.0.1"
                                   << "127.0.0.1"
                                   << "http://127.0.0.1";
    // Whichever family the name has first here: empty means the address it shows.
    QTest::newRow("a host name") << "localhost"
                                 << ""
                                 << "http://";
}

void tst_QRBHttpServer::listenAddresses()
{
    QFETCH(QString, listen);
    QFETCH(QString, connectTo);
    QFETCH(QString, shown);
    if (connectTo.contains(u':')) {
        QTcpServer probe; // a machine may have no IPv6 at all
        if (!probe.listen(QHostAddress::LocalHostIPv6))
            QSKIP("no IPv6 on this machine");
    }
    QVERIFY2(start({"--listen", listen + ":0"}), m_stderr.constData());
    QVERIFY2(m_url.startsWith(connectTo.isEmpty() ? shown : shown + u':'), qPrintable(m_url));
    QTcpSocket socket;
    socket.connectToHost(QHostAddress(connectTo.isEmpty() ? QUrl(m_url).host() : connectTo),
                         QUrl(m_url).port());
    QVERIFY(socket.waitForConnected(5000));
    QVERIFY(exchange(socket, "GET /info HTTP/1.1\r\n\r\n").startsWith("HTTP/1.1 200"));
}

QTEST_GUILESS_MAIN(tst_QRBHttpServer)
#include "tst_QRBHttpServer.moc"
