#include "QRBHttpServer.h"
#include "QRBMatchmaker.h"
#include "QRBMatchmakerService.h"
#include "QRBMatchmakerStore.h"

#include <QJsonArray>
#include <QJsonDocument>
#include <QJsonObject>
#include <QNetworkAccessManager>
#include <QNetworkReply>
#include <QSignalSpy>
#include <QTcpSocket>
#include <QTest>

using namespace std::chrono;

class tst_QRBMatchmakerService : public QObject
{
    Q_OBJECT

private Q_SLOTS:
    void init();
    void info();
    void createValidates_data();
    void createValidates();
    void routes_data();
    void routes();
    void requestLifecycle();
    void answering_data();
    void answering();
    void malformedHttp_data();
    void malformedHttp();
    void keepAliveAndPipelining();
    void requestInPieces();
    void slowClientsAreCutOff();

private:
    struct Reply
    {
        int status = 0;
        QByteArray body;
        QJsonObject json() const { return QJsonDocument::fromJson(body).object(); }
    };
    Reply send(const QByteArray &method, const QString &path, const QByteArray &body = {});
    /// \a closed, when given, tells whether the server closed the connection.
    QByteArray raw(const QByteArray &bytes, int port = 0, bool *closed = nullptr);
    QString createRequest(const QString &names)
    {
        return send("POST", "/match_requests",
                    R"({"requestTTL":10,"names":")" + names.toUtf8() +
                        R"(","numPlayers":1,"matchType":"singles"})")
            .json()
            .value("guid")
            .toString();
    }
    QString url(const QString &path) const
    {
        return "http://127.0.0.1:" + QString::number(m_port) + path;
    }

    milliseconds m_now{5'000'000};
    std::unique_ptr<QRBMatchmakerStore> m_store; // outlives the matchmaker
    std::unique_ptr<QRBMatchmaker> m_matchmaker;
    std::unique_ptr<QRBMatchmakerService> m_service;
    std::unique_ptr<QRBHttpServer> m_server;
    QNetworkAccessManager m_network;
    quint16 m_port = 0;
};

void tst_QRBMatchmakerService::init()
{
    QRBMatchmaker::Settings settings;
    settings.tables = {"Table 1", "Table 2"};
    // Every change goes through the store, as in the real program.
    m_server.reset();
    m_service.reset();
    m_matchmaker.reset();
    m_store = std::make_unique<QRBMatchmakerStore>();
    QString error;
    QVERIFY2(m_store->open(":memory:", &error), qPrintable(error));
    m_matchmaker = std::make_unique<QRBMatchmaker>(
        settings, [this] { return m_now; }, m_store.get());
    m_service = std::make_unique<QRBMatchmakerService>(*m_matchmaker);
    QRBHttpServer::Limits limits;
    limits.requestDeadline = milliseconds(300);
    m_server = std::make_unique<QRBHttpServer>(
        [this](const QRBHttpServer::Request &request, const QRBHttpServer::Reply &reply) {
            m_service->handle(request, reply);
        },
        limits);
    m_port = m_server->listen(QHostAddress::LocalHost, 0);
    QVERIFY(m_port != 0);
}

tst_QRBMatchmakerService::Reply tst_QRBMatchmakerService::send(const QByteArray &method,
                                                               const QString &path,
                                                               const QByteArray &body)
{
    QNetworkRequest request{QUrl(url(path))};
    if (!body.isNull())
        request.setHeader(QNetworkRequest::ContentTypeHeader, "application/json");
    QNetworkReply *reply = body.isNull() ? m_network.sendCustomRequest(request, method)
                                         : m_network.sendCustomRequest(request, method, body);
    QSignalSpy finished(reply, &QNetworkReply::finished);
    if (!finished.wait(5000))
        return {};
    Reply result{reply->attribute(QNetworkRequest::HttpStatusCodeAttribute).toInt(),
                 reply->readAll()};
    reply->deleteLater();
    return result;
}

QByteArray tst_QRBMatchmakerService::raw(const QByteArray &bytes, int port, bool *closed)
{
    // The server runs in this thread, so the client must never block.
    QTcpSocket socket;
    socket.connectToHost(QHostAddress::LocalHost, port ? port : m_port);
    socket.write(bytes);
    QByteArray answer;
    const bool ended = QTest::qWaitFor(
        [&] {
            answer += socket.readAll();
            return socket.state() == QAbstractSocket::UnconnectedState;
        },
        5000);
    if (closed)
        *closed = ended;
    return answer + socket.readAll();
}

void tst_QRBMatchmakerService::info()
{
    const Reply reply = send("GET", "/info");
    QCOMPARE(reply.status, 200);
    QCOMPARE(reply.json().value("name").toString(), "qrb-matchmaker");
    QCOMPARE(reply.json().value("tables").toArray(), (QJsonArray{"Table 1", "Table 2"}));
    QVERIFY(reply.json().contains("version"));
}

void tst_QRBMatchmakerService::createValidates_data()
{
    QTest::addColumn<QByteArray>("body");
    QTest::addColumn<int>("status");
    const QByteArray names200(200, 'x');
    QTest::newRow("singles")
        << QByteArray(R"({"requestTTL":30,"names":"Ann","numPlayers":1,"matchType":"singles"})")
        << 200;
    QTest::newRow("doubles pair")
        << QByteArray(R"({"requestTTL":540,"names":"A & B","numPlayers":2,"matchType":"doubles"})")
        << 200;
    QTest::newRow("200 characters") << QByteArray(R"({"requestTTL":1,"names":")" + names200 +
                                                  R"(","numPlayers":1,"matchType":"doubles"})")
                                    << 200;
    QTest::newRow("malformed JSON") << QByteArray(R"({"requestTTL":30,)") << 400;
    QTest::newRow("array") << QByteArray("[]") << 400;
    QTest::newRow("empty body") << QByteArray("") << 400;
    QTest::newRow("ttl 0")
        << QByteArray(R"({"requestTTL":0,"names":"A","numPlayers":1,"matchType":"singles"})")
        << 400;
    QTest::newRow("ttl 541")
        << QByteArray(R"({"requestTTL":541,"names":"A","numPlayers":1,"matchType":"singles"})")
        << 400;
    QTest::newRow("ttl fraction")
        << QByteArray(R"({"requestTTL":5.5,"names":"A","numPlayers":1,"matchType":"singles"})")
        << 400;
    QTest::newRow("ttl text")
        << QByteArray(R"({"requestTTL":"5","names":"A","numPlayers":1,"matchType":"singles"})")
        << 400;
    QTest::newRow("ttl missing") << QByteArray(
                                        R"({"names":"A","numPlayers":1,"matchType":"singles"})")
                                 << 400;
    QTest::newRow("names empty")
        << QByteArray(R"({"requestTTL":5,"names":"","numPlayers":1,"matchType":"singles"})") << 400;
    QTest::newRow("names 201") << QByteArray(R"({"requestTTL":5,"names":")" + names200 +
                                             R"(x","numPlayers":1,"matchType":"singles"})")
                               << 400;
    // PostgreSQL cannot store it, and the statement that tried would fail the whole pass.
    QTest::newRow("names with a NUL")
        << QByteArray(R"({"requestTTL":5,"names":"A\u0000B","numPlayers":1,"matchType":"singles"})")
        << 400;
    QTest::newRow("names number")
        << QByteArray(R"({"requestTTL":5,"names":5,"numPlayers":1,"matchType":"singles"})") << 400;
    QTest::newRow("names null")
        << QByteArray(R"({"requestTTL":5,"names":null,"numPlayers":1,"matchType":"singles"})")
        << 400;
    QTest::newRow("players 3")
        << QByteArray(R"({"requestTTL":5,"names":"A","numPlayers":3,"matchType":"doubles"})")
        << 400;
    QTest::newRow("players 0")
        << QByteArray(R"({"requestTTL":5,"names":"A","numPlayers":0,"matchType":"doubles"})")
        << 400;
    QTest::newRow("players text")
        << QByteArray(R"({"requestTTL":5,"names":"A","numPlayers":"1","matchType":"doubles"})")
        << 400;
    QTest::newRow("type unknown")
        << QByteArray(R"({"requestTTL":5,"names":"A","numPlayers":1,"matchType":"triples"})")
        << 400;
    QTest::newRow("type capitalised")
        << QByteArray(R"({"requestTTL":5,"names":"A","numPlayers":1,"matchType":"Singles"})")
        << 400;
    QTest::newRow("type missing") << QByteArray(R"({"requestTTL":5,"names":"A","numPlayers":1})")
                                  << 400;
    QTest::newRow("singles with two players")
        << QByteArray(R"({"requestTTL":5,"names":"A","numPlayers":2,"matchType":"singles"})")
        << 400;
}

void tst_QRBMatchmakerService::createValidates()
{
    QFETCH(QByteArray, body);
    QFETCH(int, status);
    const Reply reply = send("POST", "/match_requests", body);
    QCOMPARE(reply.status, status);
    if (status == 200) {
        const QString guid = reply.json().value("guid").toString();
        QCOMPARE(guid.size(), 32);
        QVERIFY(m_matchmaker->request(guid));
    } else {
        QVERIFY(!reply.json().value("error").toString().isEmpty());
        QCOMPARE(m_matchmaker->waitingCount(), 0);
    }
}

void tst_QRBMatchmakerService::routes_data()
{
    QTest::addColumn<QByteArray>("method");
    QTest::addColumn<QString>("path");
    QTest::addColumn<int>("status");
    QTest::newRow("unknown route") << QByteArray("GET") << "/nothing" << 404;
    QTest::newRow("the lobby's page with POST") << QByteArray("POST") << "/" << 405;
    QTest::newRow("the lobby with PUT") << QByteArray("PUT") << "/lobby" << 405;
    QTest::newRow("too deep") << QByteArray("GET") << "/matches/a/b" << 404;
    QTest::newRow("unknown request") << QByteArray("GET") << "/match_requests/0123" << 404;
    QTest::newRow("unknown match") << QByteArray("GET") << "/matches/0123" << 404;
    QTest::newRow("info with POST") << QByteArray("POST") << "/info" << 405;
    QTest::newRow("info with DELETE") << QByteArray("DELETE") << "/info" << 405;
    QTest::newRow("requests with GET") << QByteArray("GET") << "/match_requests" << 405;
    QTest::newRow("request with PUT") << QByteArray("PUT") << "/match_requests/0123" << 405;
    QTest::newRow("match with POST") << QByteArray("POST") << "/matches/0123" << 405;
    QTest::newRow("query ignored") << QByteArray("GET") << "/info?x=1" << 200;
}

void tst_QRBMatchmakerService::routes()
{
    QFETCH(QByteArray, method);
    QFETCH(QString, path);
    QFETCH(int, status);
    const Reply reply = send(method, path, method == "GET" ? QByteArray() : QByteArray("{}"));
    QCOMPARE(reply.status, status);
    if (status != 200)
        QVERIFY(reply.json().value("error").isString());
}

void tst_QRBMatchmakerService::requestLifecycle()
{
    const QString ann = createRequest("Ann");
    Reply waiting = send("GET", "/match_requests/" + ann);
    QCOMPARE(waiting.status, 204);
    QVERIFY(waiting.body.isEmpty());

    const QString bob = createRequest("Bob");
    const QJsonObject proposal = send("GET", "/match_requests/" + ann).json();
    const QString id = proposal.value("scheduledMatchGuid").toString();
    QCOMPARE(id.size(), 32);
    QCOMPARE(send("GET", "/match_requests/" + bob).json().value("scheduledMatchGuid").toString(),
             id);

    const Reply match = send("GET", "/matches/" + id);
    QCOMPARE(match.status, 200);
    QCOMPARE(
        match.json(),
        (QJsonObject{{"scheduled", 0},
                     {"assignedTable", "Table 1"},
                     {"teams", QJsonArray{QJsonObject{{"names", "Ann"}, {"confirmed", "waiting"}},
                                          QJsonObject{{"names", "Bob"}, {"confirmed", "waiting"}}}},
                     {"timeRemaining", 30}}));

    // Past its time to live, Ann's request lives on with its match, which timed out.
    m_now += minutes(10);
    m_matchmaker->tick();
    QCOMPARE(send("GET", "/match_requests/" + ann).json().value("scheduledMatchGuid"), id);
    QCOMPARE(send("GET", "/matches/" + id).json().value("scheduled").toInt(), -1);
    // Both go with the match's purge.
    m_now += minutes(10);
    QCOMPARE(send("GET", "/matches/" + id).status, 404);
    QCOMPARE(send("GET", "/match_requests/" + ann).status, 404);
}

void tst_QRBMatchmakerService::answering_data()
{
    QTest::addColumn<QByteArray>("body"); // %1 stands for Ann's guid
    QTest::addColumn<int>("status");
    QTest::addColumn<QString>("annConfirmed");
    QTest::newRow("accept") << QByteArray(R"({"accepted":true,"matchRequestGuid":"%1"})") << 200
                            << "accepted";
    QTest::newRow("reject") << QByteArray(R"({"accepted":false,"matchRequestGuid":"%1"})") << 200
                            << "rejected";
    QTest::newRow("foreign guid") << QByteArray(R"({"accepted":false,"matchRequestGuid":"%2"})")
                                  << 403 << "waiting";
    QTest::newRow("unknown guid") << QByteArray(R"({"accepted":false,"matchRequestGuid":"ffff"})")
                                  << 403 << "waiting";
    QTest::newRow("accepted as text")
        << QByteArray(R"({"accepted":"true","matchRequestGuid":"%1"})") << 400 << "waiting";
    QTest::newRow("guid as number")
        << QByteArray(R"({"accepted":true,"matchRequestGuid":5})") << 400 << "waiting";
    QTest::newRow("missing guid") << QByteArray(R"({"accepted":true})") << 400 << "waiting";
    QTest::newRow("malformed") << QByteArray(R"({"accepted":)") << 400 << "waiting";
    QTest::newRow("null") << QByteArray("null") << 400 << "waiting";
}

void tst_QRBMatchmakerService::answering()
{
    QFETCH(QByteArray, body);
    QFETCH(int, status);
    QFETCH(QString, annConfirmed);

    const QString ann = createRequest("Ann");
    createRequest("Bob");
    const QString outsider = createRequest("Cat");
    const QString id =
        send("GET", "/match_requests/" + ann).json().value("scheduledMatchGuid").toString();
    const QByteArray filled =
        QString::fromUtf8(body).replace("%1", ann).replace("%2", outsider).toUtf8();
    const Reply reply = send("PUT", "/matches/" + id, filled);
    QCOMPARE(reply.status, status);
    const QJsonObject match = send("GET", "/matches/" + id).json();
    QCOMPARE(match.value("teams")[0].toObject().value("confirmed").toString(), annConfirmed);
    QCOMPARE(match.value("scheduled").toInt(), annConfirmed == "rejected" ? -1 : 0);
    QCOMPARE(send("PUT", "/matches/0000", filled).status, status == 200   ? 404
                                                          : status == 403 ? 404
                                                                          : 400);
}

void tst_QRBMatchmakerService::malformedHttp_data()
{
    QTest::addColumn<QByteArray>("bytes");
    QTest::addColumn<QByteArray>("statusLine");
    QTest::newRow("garbage") << QByteArray("hello\r\n\r\n") << QByteArray("HTTP/1.1 400");
    QTest::newRow("no version") << QByteArray("GET /info\r\n\r\n") << QByteArray("HTTP/1.1 400");
    QTest::newRow("other version")
        << QByteArray("GET /info HTTP/2.0\r\n\r\n") << QByteArray("HTTP/1.1 505");
    QTest::newRow("bad header") << QByteArray("GET /info HTTP/1.1\r\nnocolon\r\n\r\n")
                                << QByteArray("HTTP/1.1 400");
    QTest::newRow("bad length")
        << QByteArray("POST /match_requests HTTP/1.1\r\nContent-Length: -4\r\n\r\n")
        << QByteArray("HTTP/1.1 400");
    QTest::newRow("chunked body") << QByteArray(
                                         "POST /match_requests HTTP/1.1\r\nTransfer-Encoding: "
                                         "chunked\r\n\r\n5\r\nhello\r\n0\r\n\r\n")
                                  << QByteArray("HTTP/1.1 411");
    QTest::newRow("body over 64 KiB")
        << QByteArray("POST /match_requests HTTP/1.1\r\nContent-Length: 65537\r\n\r\n")
        << QByteArray("HTTP/1.1 413");
    QTest::newRow("huge declared body")
        << QByteArray(
               "POST /match_requests HTTP/1.1\r\nContent-Length: 99999999999999999999\r\n\r\n")
        << QByteArray("HTTP/1.1 400");
    QTest::newRow("header over 16 KiB")
        << QByteArray("GET /info HTTP/1.1\r\nX: " + QByteArray(17000, 'a'))
        << QByteArray("HTTP/1.1 431");
    QTest::newRow("HTTP/1.0 closes")
        << QByteArray("GET /info HTTP/1.0\r\n\r\n") << QByteArray("HTTP/1.1 200");

    // Where a proxy in front and this server could disagree on where a request ends, the
    // request is refused and the connection closed: what follows is never served.
    const QByteArray next = "GET /info HTTP/1.1\r\n\r\n";
    QTest::newRow("two differing lengths")
        << QByteArray("GET /info HTTP/1.1\r\nContent-Length: 2\r\nContent-Length: 0\r\n\r\n{}" +
                      next)
        << QByteArray("HTTP/1.1 400");
    QTest::newRow("a list of lengths")
        << QByteArray("POST /match_requests HTTP/1.1\r\nContent-Length: 2, 2\r\n\r\n{}" + next)
        << QByteArray("HTTP/1.1 400");
    QTest::newRow("length and chunked")
        << QByteArray("POST /match_requests HTTP/1.1\r\nContent-Length: 5\r\nTransfer-Encoding: "
                      "chunked\r\n\r\n0\r\n\r\n" +
                      next)
        << QByteArray("HTTP/1.1 400");
    QTest::newRow("chunked and length")
        << QByteArray("POST /match_requests HTTP/1.1\r\nTransfer-Encoding: chunked\r\n"
                      "Content-Length: 5\r\n\r\n0\r\n\r\n" +
                      next)
        << QByteArray("HTTP/1.1 400");
    QTest::newRow("other coding") << QByteArray("POST /match_requests HTTP/1.1\r\n"
                                                "Transfer-Encoding: gzip\r\n\r\n" +
                                                next)
                                  << QByteArray("HTTP/1.1 501");
    QTest::newRow("blank before the colon")
        << QByteArray("GET /info HTTP/1.1\r\nContent-Length : 0\r\n\r\n" + next)
        << QByteArray("HTTP/1.1 400");
    QTest::newRow("tab before the colon")
        << QByteArray("GET /info HTTP/1.1\r\nContent-Length\t: 0\r\n\r\n" + next)
        << QByteArray("HTTP/1.1 400");
    QTest::newRow("folded header line")
        << QByteArray("GET /info HTTP/1.1\r\nX-A: a\r\n Content-Length: 0\r\n\r\n" + next)
        << QByteArray("HTTP/1.1 400");
    QTest::newRow("signed zero length")
        << QByteArray("GET /info HTTP/1.1\r\nContent-Length: -0\r\n\r\n" + next)
        << QByteArray("HTTP/1.1 400");
    QTest::newRow("hexadecimal length")
        << QByteArray("GET /info HTTP/1.1\r\nContent-Length: 0x0\r\n\r\n" + next)
        << QByteArray("HTTP/1.1 400");
    QTest::newRow("empty length") << QByteArray("GET /info HTTP/1.1\r\nContent-Length:\r\n\r\n" +
                                                next)
                                  << QByteArray("HTTP/1.1 400");
    // A repeated field of one value, as a proxy may combine them, means that value.
    QTest::newRow("one length twice")
        << QByteArray("GET /info HTTP/1.1\r\nContent-Length: 0\r\nContent-Length: 0\r\n"
                      "Connection: close\r\n\r\n")
        << QByteArray("HTTP/1.1 200");
}

void tst_QRBMatchmakerService::malformedHttp()
{
    QFETCH(QByteArray, bytes);
    QFETCH(QByteArray, statusLine);
    bool closed = false;
    const QByteArray answer = raw(bytes, 0, &closed);
    QVERIFY2(answer.startsWith(statusLine), answer.left(80).constData());
    // One answer, and the connection closed after it: nothing behind a refused request counts.
    QCOMPARE(answer.count("HTTP/1.1 "), 1);
    QVERIFY(closed);
    // The server keeps serving everyone else.
    QCOMPARE(send("GET", "/info").status, 200);
}

void tst_QRBMatchmakerService::keepAliveAndPipelining()
{
    const QByteArray request = "GET /info HTTP/1.1\r\nHost: x\r\n\r\n";
    const QByteArray answer =
        raw(request + request + "GET /info HTTP/1.1\r\nConnection: close\r\n\r\n");
    QCOMPARE(answer.count("HTTP/1.1 200 OK"), 3);
    QVERIFY(answer.contains("Connection: close"));
}

void tst_QRBMatchmakerService::requestInPieces()
{
    // Header and body arrive a few bytes at a time, inside the deadline.
    const QByteArray body =
        R"({"requestTTL":5,"names":"Ann","numPlayers":1,"matchType":"singles"})";
    const QByteArray request =
        "POST /match_requests HTTP/1.1\r\nContent-Length: " + QByteArray::number(body.size()) +
        "\r\nConnection: close\r\n\r\n" + body;
    QTcpSocket socket;
    socket.connectToHost(QHostAddress::LocalHost, m_port);
    QByteArray answer;
    for (qsizetype i = 0; i < request.size(); i += 16) {
        socket.write(request.mid(i, 16));
        QTest::qWait(2);
        answer += socket.readAll();
    }
    QVERIFY(QTest::qWaitFor(
        [&] {
            answer += socket.readAll();
            return socket.state() == QAbstractSocket::UnconnectedState;
        },
        5000));
    QVERIFY2(answer.startsWith("HTTP/1.1 200"), answer.constData());
    QCOMPARE(m_matchmaker->waitingCount(), 1);
}

void tst_QRBMatchmakerService::slowClientsAreCutOff()
{
    // A request that trickles in past its deadline is refused and its connection closed.
    QTcpSocket slow;
    slow.connectToHost(QHostAddress::LocalHost, m_port);
    slow.write("GET /in");
    QElapsedTimer elapsed;
    elapsed.start();
    QByteArray answer;
    do {
        slow.write("f");
        QTest::qWait(50);
        answer += slow.readAll();
    } while (slow.state() != QAbstractSocket::UnconnectedState && elapsed.elapsed() < 5000);
    QVERIFY2(answer.startsWith("HTTP/1.1 408"), answer.constData());
    QCOMPARE(send("GET", "/info").status, 200);
}

QTEST_GUILESS_MAIN(tst_QRBMatchmakerService)
#include "tst_QRBMatchmakerService.moc"
