/*
 * Tests the matchmaker's HTTP interface end to end: a real server on a loopback port passes each
 * request to the service, which works on a matchmaker backed by an in-memory store. send() goes
 * through QNetworkAccessManager for well-formed requests, while raw() writes bytes to a socket
 * where the exact HTTP matters. Client and server share one thread, so each wait has to run the
 * event loop. Two kinds of time are in play: m_now drives the matchmaker's deadlines and moves
 * only by hand, whereas the server's request deadline runs in real time.
 */
#include "QRBHttpServer.h"
#include "QRBMatchmaker.h"
#include "QRBMatchmakerService.h"
#include "QRBMatchmakerStore.h"

#include <QCryptographicHash>
#include <QJsonArray>
#include <QJsonDocument>
#include <QJsonObject>
#include <QNetworkAccessManager>
#include <QNetworkReply>
#include <QRegularExpression>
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
    void lobby();
    void lobbyTag_data();
    void lobbyTag();
    void lobbyOff_data();
    void lobbyOff();
    void lobbyPage();

private:
    struct Reply
    {
        // Stays 0 when no answer came, which matches no expected status.
        int status = 0;
        QByteArray body;
        // A body that is empty or not a JSON object gives an empty object, so a missing field
        // shows up as a failed comparison and not as a crash.
        QJsonObject json() const { return QJsonDocument::fromJson(body).object(); }
    };
    // A null body means a request without one, an empty but non-null body is sent as such; the row
    // "empty body" depends on the difference.
    Reply send(const QByteArray &method, const QString &path, const QByteArray &body = {});
    /// \a closed, when given, tells whether the server closed the connection.
    QByteArray raw(const QByteArray &bytes, int port = 0, bool *closed = nullptr);
    // The JSON is put together as text, so the name must not need escaping. Returns an empty
    // string if the request was refused.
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

    // Milliseconds, so 5000 s after the epoch; lobby() counts on a time this early to spell out
    // its timestamps.
    milliseconds m_now{5'000'000};
    std::unique_ptr<QRBMatchmakerStore> m_store; // outlives the matchmaker
    std::unique_ptr<QRBMatchmaker> m_matchmaker;
    std::unique_ptr<QRBMatchmakerService> m_service;
    // Declared after the service its handler calls, so that it is destroyed first; the whole group
    // is taken down in the reverse of the order init() builds it.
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
    // The server is already gone here, as its handler uses the service. The service in turn refers
    // to the matchmaker, and the matchmaker to the store.
    m_service.reset();
    m_matchmaker.reset();
    // The assignment destroys the previous store, which is possible only now that no matchmaker
    // points to it.
    m_store = std::make_unique<QRBMatchmakerStore>();
    QString error;
    // SQLite's name for a database in memory: each test starts with an empty one and leaves no
    // file behind.
    QVERIFY2(m_store->open(":memory:", &error), qPrintable(error));
    m_matchmaker = std::make_unique<QRBMatchmaker>(
        settings, [this] { return m_now; }, m_store.get());
    m_service = std::make_unique<QRBMatchmakerService>(*m_matchmaker);
    QRBHttpServer::Limits limits;
    // Short, so that the test of slow clients ends quickly, yet long enough for the one that sends
    // its request in pieces.
    limits.requestDeadline = milliseconds(300);
    m_server = std::make_unique<QRBHttpServer>(
        [this](const QRBHttpServer::Request &request, const QRBHttpServer::Reply &reply) {
            m_service->handle(request, reply);
        },
        limits);
    // Port 0 lets the system choose a free one, so parallel runs do not collide; the port returned
    // is 0 on failure.
    m_port = m_server->listen(QHostAddress::LocalHost, 0);
    QVERIFY(m_port != 0);
}

tst_QRBMatchmakerService::Reply tst_QRBMatchmakerService::send(const QByteArray &method,
                                                               const QString &path,
                                                               const QByteArray &body)
{
    // Blocking on the reply would stop the server too, as it runs in the same thread. The signal
    // spy waits in an event loop instead, for at most five seconds.
    QNetworkRequest request{QUrl(url(path))};
    if (!body.isNull())
        request.setHeader(QNetworkRequest::ContentTypeHeader, "application/json");
    QNetworkReply *reply = body.isNull() ? m_network.sendCustomRequest(request, method)
                                         : m_network.sendCustomRequest(request, method, body);
    // Set up before the event loop runs again, so the signal cannot be missed.
    QSignalSpy finished(reply, &QNetworkReply::finished);
    // A timeout gives status 0 and an empty body.
    if (!finished.wait(5000))
        return {};
    Reply result{reply->attribute(QNetworkRequest::HttpStatusCodeAttribute).toInt(),
                 reply->readAll()};
    reply->deleteLater();
    return result;
}

// Sends the bytes as they are and collects everything until the server closes the connection. The
// bytes must therefore make it close, by "Connection: close", HTTP/1.0 or an error; otherwise the
// call takes the full five seconds and \a closed is false.
QByteArray tst_QRBMatchmakerService::raw(const QByteArray &bytes, int port, bool *closed)
{
    // The server runs in this thread, so the client must never block.
    QTcpSocket socket;
    socket.connectToHost(QHostAddress::LocalHost, port ? port : m_port);
    // Only queues the bytes; they leave once the event loop below has completed the connection.
    socket.write(bytes);
    QByteArray answer;
    const bool ended = QTest::qWaitFor(
        [&] {
            // Read on every round, as the answer may come in several parts.
            answer += socket.readAll();
            return socket.state() == QAbstractSocket::UnconnectedState;
        },
        5000);
    if (closed)
        *closed = ended;
    // Picks up what arrived between the last read and the end of the wait.
    return answer + socket.readAll();
}

void tst_QRBMatchmakerService::info()
{
    const Reply reply = send("GET", "/info");
    QCOMPARE(reply.status, 200);
    QCOMPARE(reply.json().value("name").toString(), "qrb-matchmaker");
    // The tables appear in the order of the settings.
    QCOMPARE(reply.json().value("tables").toArray(), (QJsonArray{"Table 1", "Table 2"}));
    QVERIFY(reply.json().contains("version"));
}

void tst_QRBMatchmakerService::createValidates_data()
{
    QTest::addColumn<QByteArray>("body");
    QTest::addColumn<int>("status");
    // Exactly the longest name allowed; the row "names 201" adds one x to it.
    const QByteArray names200(200, 'x');
    QTest::newRow("singles")
        << QByteArray(R"({"requestTTL":30,"names":"Ann","numPlayers":1,"matchType":"singles"})")
        << 200;
    // 540 minutes is the longest time to live accepted, and 541 below is refused. The shortest, 1,
    // is covered by the next row.
    QTest::newRow("doubles pair")
        << QByteArray(R"({"requestTTL":540,"names":"A & B","numPlayers":2,"matchType":"doubles"})")
        << 200;
    // One player is fine for doubles, as a partner can be found among the others waiting.
    QTest::newRow("200 characters") << QByteArray(R"({"requestTTL":1,"names":")" + names200 +
                                                  R"(","numPlayers":1,"matchType":"doubles"})")
                                    << 200;
    QTest::newRow("malformed JSON") << QByteArray(R"({"requestTTL":30,)") << 400;
    QTest::newRow("array") << QByteArray("[]") << 400;
    // Not null, so send() posts a body of length zero with its content type.
    QTest::newRow("empty body") << QByteArray("") << 400;
    QTest::newRow("ttl 0")
        << QByteArray(R"({"requestTTL":0,"names":"A","numPlayers":1,"matchType":"singles"})")
        << 400;
    QTest::newRow("ttl 541")
        << QByteArray(R"({"requestTTL":541,"names":"A","numPlayers":1,"matchType":"singles"})")
        << 400;
    // A fraction is refused and not cut down to 5.
    QTest::newRow("ttl fraction")
        << QByteArray(R"({"requestTTL":5.5,"names":"A","numPlayers":1,"matchType":"singles"})")
        << 400;
    // A number in quotes is not converted; numPlayers is just as strict.
    QTest::newRow("ttl text")
        << QByteArray(R"({"requestTTL":"5","names":"A","numPlayers":1,"matchType":"singles"})")
        << 400;
    QTest::newRow("ttl missing") << QByteArray(
                                        R"({"names":"A","numPlayers":1,"matchType":"singles"})")
                                 << 400;
    QTest::newRow("names empty")
        << QByteArray(R"({"requestTTL":5,"names":"","numPlayers":1,"matchType":"singles"})") << 400;
    // The second raw literal begins with the x that makes the name one character too long.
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
    // The match type is compared with its case.
    QTest::newRow("type capitalised")
        << QByteArray(R"({"requestTTL":5,"names":"A","numPlayers":1,"matchType":"Singles"})")
        << 400;
    QTest::newRow("type missing") << QByteArray(R"({"requestTTL":5,"names":"A","numPlayers":1})")
                                  << 400;
    // Each field is valid by itself; only the combination is refused.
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
        // The guid in the reply must be known to the matchmaker, so the request was really stored.
        QVERIFY(m_matchmaker->request(guid));
    } else {
        QVERIFY(!reply.json().value("error").toString().isEmpty());
        // A refused request must leave nothing in the queue.
        QCOMPARE(m_matchmaker->waitingCount(), 0);
    }
}

// A path that does not exist gives 404, a known path with the wrong method 405. The method is
// judged before the id: PUT on a request that does not exist is 405, while GET on it is 404.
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
    // The part after the question mark plays no role in finding the route.
    QTest::newRow("query ignored") << QByteArray("GET") << "/info?x=1" << 200;
}

void tst_QRBMatchmakerService::routes()
{
    QFETCH(QByteArray, method);
    QFETCH(QString, path);
    QFETCH(int, status);
    // The null body for GET makes send() leave out both the body and the content type.
    const Reply reply = send(method, path, method == "GET" ? QByteArray() : QByteArray("{}"));
    QCOMPARE(reply.status, status);
    // Errors carry a JSON object with a text, even for unknown routes.
    if (status != 200)
        QVERIFY(reply.json().value("error").isString());
}

void tst_QRBMatchmakerService::requestLifecycle()
{
    const QString ann = createRequest("Ann");
    Reply waiting = send("GET", "/match_requests/" + ann);
    // Waiting is a success without content, told apart from 404 for a request that is gone.
    QCOMPARE(waiting.status, 204);
    QVERIFY(waiting.body.isEmpty());

    const QString bob = createRequest("Bob");
    const QJsonObject proposal = send("GET", "/match_requests/" + ann).json();
    const QString id = proposal.value("scheduledMatchGuid").toString();
    QCOMPARE(id.size(), 32);
    // Both players are led to the same match.
    QCOMPARE(send("GET", "/match_requests/" + bob).json().value("scheduledMatchGuid").toString(),
             id);

    const Reply match = send("GET", "/matches/" + id);
    QCOMPARE(match.status, 200);
    // Whole objects are compared, so an additional field in the answer fails the test as well as a
    // missing one.
    QCOMPARE(
        match.json(),
        (QJsonObject{{"scheduled", 0},
                     {"assignedTable", "Table 1"},
                     {"teams", QJsonArray{QJsonObject{{"names", "Ann"}, {"confirmed", "waiting"}},
                                          QJsonObject{{"names", "Bob"}, {"confirmed", "waiting"}}}},
                     {"timeRemaining", 30}}));

    // Past its time to live, Ann's request lives on with its match, which timed out.
    m_now += minutes(10);
    // Ten minutes in, the match has been settled since 30 s and is due to be purged at 10.5 min,
    // so it can still be read.
    m_matchmaker->tick();
    QCOMPARE(send("GET", "/match_requests/" + ann).json().value("scheduledMatchGuid"), id);
    QCOMPARE(send("GET", "/matches/" + id).json().value("scheduled").toInt(), -1);
    // Both go with the match's purge.
    m_now += minutes(10);
    // No tick this time: the service does the work that is due before it answers, so the GET
    // itself finds the match purged.
    QCOMPARE(send("GET", "/matches/" + id).status, 404);
    QCOMPARE(send("GET", "/match_requests/" + ann).status, 404);
}

void tst_QRBMatchmakerService::answering_data()
{
    // %2 stands for a third player who has a request but is not in this match.
    QTest::addColumn<QByteArray>("body"); // %1 stands for Ann's guid
    QTest::addColumn<int>("status");
    QTest::addColumn<QString>("annConfirmed");
    QTest::newRow("accept") << QByteArray(R"({"accepted":true,"matchRequestGuid":"%1"})") << 200
                            << "accepted";
    QTest::newRow("reject") << QByteArray(R"({"accepted":false,"matchRequestGuid":"%1"})") << 200
                            << "rejected";
    // A request from outside the match and one that does not exist both get 403, and neither
    // changes Ann's answer.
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
    // Valid JSON, but not an object.
    QTest::newRow("null") << QByteArray("null") << 400 << "waiting";
}

void tst_QRBMatchmakerService::answering()
{
    QFETCH(QByteArray, body);
    QFETCH(int, status);
    QFETCH(QString, annConfirmed);

    const QString ann = createRequest("Ann");
    createRequest("Bob");
    // Ann and Bob are already paired, so Cat waits alone although the second table is free.
    const QString outsider = createRequest("Cat");
    const QString id =
        send("GET", "/match_requests/" + ann).json().value("scheduledMatchGuid").toString();
    // Rows without a placeholder pass through unchanged.
    const QByteArray filled =
        QString::fromUtf8(body).replace("%1", ann).replace("%2", outsider).toUtf8();
    const Reply reply = send("PUT", "/matches/" + id, filled);
    QCOMPARE(reply.status, status);
    const QJsonObject match = send("GET", "/matches/" + id).json();
    // Ann came first and is therefore team 0.
    QCOMPARE(match.value("teams")[0].toObject().value("confirmed").toString(), annConfirmed);
    // Her acceptance alone leaves the match open because Bob has not answered; her rejection ends
    // it.
    QCOMPARE(match.value("scheduled").toInt(), annConfirmed == "rejected" ? -1 : 0);
    // The body is checked before the match is looked up. For a match that does not exist, a
    // well-formed body gives 404, whether its guid was Ann's or foreign, but a malformed one still
    // gives 400.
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
    // Chunked bodies are not read: the server asks for a length with 411.
    QTest::newRow("chunked body") << QByteArray(
                                         "POST /match_requests HTTP/1.1\r\nTransfer-Encoding: "
                                         "chunked\r\n\r\n5\r\nhello\r\n0\r\n\r\n")
                                  << QByteArray("HTTP/1.1 411");
    // 65537 is one byte more than 64 times 1024. No body is sent, so the refusal rests on the
    // declared length alone.
    QTest::newRow("body over 64 KiB")
        << QByteArray("POST /match_requests HTTP/1.1\r\nContent-Length: 65537\r\n\r\n")
        << QByteArray("HTTP/1.1 413");
    // Twenty digits do not fit in 64 bits, so this counts as an invalid number and not as a body
    // that is too large.
    QTest::newRow("huge declared body")
        << QByteArray(
               "POST /match_requests HTTP/1.1\r\nContent-Length: 99999999999999999999\r\n\r\n")
        << QByteArray("HTTP/1.1 400");
    // 17000 bytes exceed the 16384 allowed, and the header never ends: the server has to refuse it
    // without waiting for the blank line.
    QTest::newRow("header over 16 KiB")
        << QByteArray("GET /info HTTP/1.1\r\nX: " + QByteArray(17000, 'a'))
        << QByteArray("HTTP/1.1 431");
    // The older version closes after one answer unless asked otherwise, and that close is what
    // lets raw() return.
    QTest::newRow("HTTP/1.0 closes")
        << QByteArray("GET /info HTTP/1.0\r\n\r\n") << QByteArray("HTTP/1.1 200");

    // Where a proxy in front and this server could disagree on where a request ends, the
    // request is refused and the connection closed: what follows is never served.
    const QByteArray next = "GET /info HTTP/1.1\r\n\r\n";
    // With length 2 the braces are the body, with length 0 they begin the next request. Neither
    // reading is chosen. The request appended here would show up as a second answer if it were
    // served.
    QTest::newRow("two differing lengths")
        << QByteArray("GET /info HTTP/1.1\r\nContent-Length: 2\r\nContent-Length: 0\r\n\r\n{}" +
                      next)
        << QByteArray("HTTP/1.1 400");
    // Two equal values in one field are refused too, unlike the same field sent twice at the end
    // of this table.
    QTest::newRow("a list of lengths")
        << QByteArray("POST /match_requests HTTP/1.1\r\nContent-Length: 2, 2\r\n\r\n{}" + next)
        << QByteArray("HTTP/1.1 400");
    // This row and the next differ only in the order of the two fields, so the refusal must not
    // depend on which one comes first.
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
    // An unknown coding is told apart from chunked: 501 and not 411.
    QTest::newRow("other coding") << QByteArray("POST /match_requests HTTP/1.1\r\n"
                                                "Transfer-Encoding: gzip\r\n\r\n" +
                                                next)
                                  << QByteArray("HTTP/1.1 501");
    // The name must be followed directly by its colon. A reader that ignored the field and one
    // that trimmed the name would see different lengths.
    QTest::newRow("blank before the colon")
        << QByteArray("GET /info HTTP/1.1\r\nContent-Length : 0\r\n\r\n" + next)
        << QByteArray("HTTP/1.1 400");
    QTest::newRow("tab before the colon")
        << QByteArray("GET /info HTTP/1.1\r\nContent-Length\t: 0\r\n\r\n" + next)
        << QByteArray("HTTP/1.1 400");
    // The line starting with a blank could be read as the rest of X-A or as a field of its own.
    QTest::newRow("folded header line")
        << QByteArray("GET /info HTTP/1.1\r\nX-A: a\r\n Content-Length: 0\r\n\r\n" + next)
        << QByteArray("HTTP/1.1 400");
    // Zero in value, but only plain digits make a length; the same goes for the hexadecimal row.
    QTest::newRow("signed zero length")
        << QByteArray("GET /info HTTP/1.1\r\nContent-Length: -0\r\n\r\n" + next)
        << QByteArray("HTTP/1.1 400");
    QTest::newRow("hexadecimal length")
        << QByteArray("GET /info HTTP/1.1\r\nContent-Length: 0x0\r\n\r\n" + next)
        << QByteArray("HTTP/1.1 400");
    // A field without a value is not taken as zero.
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
    // Tells a close by the server from a wait that ran into the five seconds.
    QVERIFY(closed);
    // The server keeps serving everyone else.
    QCOMPARE(send("GET", "/info").status, 200);
}

// Three requests are written in one go before any answer is read. The first two keep the
// connection open, so all three must be answered on it, and the last one asks for the close that
// ends raw().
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
    // The length must be that of the body above; "Connection: close" lets the wait below end as
    // soon as the answer is complete.
    const QByteArray request =
        "POST /match_requests HTTP/1.1\r\nContent-Length: " + QByteArray::number(body.size()) +
        "\r\nConnection: close\r\n\r\n" + body;
    QTcpSocket socket;
    socket.connectToHost(QHostAddress::LocalHost, m_port);
    QByteArray answer;
    // 139 bytes make nine pieces, with 2 ms after each: some 20 ms in all, far below the deadline
    // of 300 ms.
    for (qsizetype i = 0; i < request.size(); i += 16) {
        socket.write(request.mid(i, 16));
        // Runs the event loop, so that the server sees the piece before the next one is written.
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
    // The pieces were put together into exactly one request.
    QCOMPARE(m_matchmaker->waitingCount(), 1);
}

void tst_QRBMatchmakerService::slowClientsAreCutOff()
{
    // A request that trickles in past its deadline is refused and its connection closed.
    QTcpSocket slow;
    slow.connectToHost(QHostAddress::LocalHost, m_port);
    // An unfinished request line; the loop below adds one letter at a time and never ends it.
    slow.write("GET /in");
    QElapsedTimer elapsed;
    elapsed.start();
    QByteArray answer;
    do {
        slow.write("f");
        // Each byte comes well within 300 ms of the one before. The deadline must therefore count
        // from the start of the request: if every byte renewed it, the loop would run its full
        // five seconds.
        QTest::qWait(50);
        answer += slow.readAll();
    } while (slow.state() != QAbstractSocket::UnconnectedState && elapsed.elapsed() < 5000);
    QVERIFY2(answer.startsWith("HTTP/1.1 408"), answer.constData());
    // The slow client has not held up the others.
    QCOMPARE(send("GET", "/info").status, 200);
}

// The lobby tests follow after main(). That works because the class above declares them and moc
// needs only the declarations.
QTEST_GUILESS_MAIN(tst_QRBMatchmakerService)
#include "tst_QRBMatchmakerService.moc"

namespace {
// The status, one header's value and the body of a raw HTTP answer.
struct RawAnswer
{
    int status = 0;
    QByteArray head;
    QByteArray body;
    // Field names are compared without regard to case, and the colon belongs to the comparison, so
    // "Content" does not find "Content-Type". The first match wins, and an absent field gives an
    // empty value.
    QByteArray header(const QByteArray &name) const
    {
        for (const QByteArray &line : head.split('\n')) {
            // Lines were split at the line feed alone; trimmed() below also drops the carriage
            // return left at the end.
            if (line.toLower().startsWith(QByteArray(name.toLower() + ':')))
                return line.mid(name.size() + 1).trimmed();
        }
        return {};
    }
};
// The three digits of the status follow the nine characters of "HTTP/1.1 ". An answer without a
// blank line has an empty body.
RawAnswer parse(const QByteArray &answer)
{
    const qsizetype end = answer.indexOf("\r\n\r\n");
    return {answer.mid(9, 3).toInt(), answer.left(end),
            end < 0 ? QByteArray() : answer.mid(end + 4)};
}
// \a more holds complete header lines, each with its own line end. The request always asks for the
// connection to be closed, as raw() reads until then.
QByteArray get(const QByteArray &path, const QByteArray &more = {})
{
    return "GET " + path + " HTTP/1.1\r\nHost: x\r\n" + more + "Connection: close\r\n\r\n";
}
} // namespace

void tst_QRBMatchmakerService::lobby()
{
    // 5,000 s after the epoch on the test's clock: 01:23:20.
    m_now = 5000s;
    const QString ann = createRequest("Ann");
    // Markup and quotes in a name have to come through the lobby unchanged; showing them as plain
    // text is the page's task.
    const QByteArray pair = R"({"requestTTL":30,"names":"<b>Eve</b> & \"Mal\"","numPlayers":2,)"
                            R"("matchType":"doubles"})";
    // One second later than Ann, so the two timestamps differ and the order of the waiting list
    // can be seen.
    m_now += 1s;
    const QString eve = send("POST", "/match_requests", pair).json().value("guid").toString();
    QVERIFY(!eve.isEmpty());
    Reply lobby = send("GET", "/lobby");
    QCOMPARE(lobby.status, 200);
    // The times follow from the clock: Ann's ten minutes run from 01:23:20 to 01:33:20, the pair's
    // thirty from 01:23:21 to 01:53:21.
    QCOMPARE(lobby.json(),
             (QJsonObject{
                 {"tables", QJsonArray{QJsonObject{{"name", "Table 1"}, {"state", "free"}},
                                       QJsonObject{{"name", "Table 2"}, {"state", "free"}}}},
                 {"waiting", QJsonArray{QJsonObject{{"ref", QRBMatchmakerService::lobbyRef(ann)},
                                                    {"names", "Ann"},
                                                    {"numPlayers", 1},
                                                    {"matchType", "singles"},
                                                    {"since", "1970-01-01T01:23:20Z"},
                                                    {"until", "1970-01-01T01:33:20Z"}},
                                        QJsonObject{{"ref", QRBMatchmakerService::lobbyRef(eve)},
                                                    {"names", "<b>Eve</b> & \"Mal\""},
                                                    {"numPlayers", 2},
                                                    {"matchType", "doubles"},
                                                    {"since", "1970-01-01T01:23:21Z"},
                                                    {"until", "1970-01-01T01:53:21Z"}}}},
                 {"recent", QJsonArray{}}}));
    // The ref is the guid's SHA-256, in its first 16 hex digits; no guid is in the lobby.
    QCOMPARE(
        QRBMatchmakerService::lobbyRef(ann),
        QString::fromLatin1(
            QCryptographicHash::hash(ann.toUtf8(), QCryptographicHash::Sha256).toHex().left(16)));
    // A guid is all that a PUT needs to answer in a player's name, so a list that anyone may read
    // shows the ref instead.
    QVERIFY(!lobby.body.contains(ann.toUtf8()));
    QVERIFY(!lobby.body.contains(eve.toUtf8()));

    const QString bob = createRequest("Bob");
    const QString id =
        send("GET", "/match_requests/" + ann).json().value("scheduledMatchGuid").toString();
    lobby = send("GET", "/lobby");
    // Bob's request made the match at 01:23:21, and the countdown of 30 s ends at 01:23:51.
    QCOMPARE(lobby.json().value("tables").toArray().at(0).toObject(),
             (QJsonObject{
                 {"name", "Table 1"}, {"state", "proposed"}, {"until", "1970-01-01T01:23:51Z"}}));
    // Only the doubles pair is left: players in a proposal no longer count as waiting.
    QCOMPARE(lobby.json().value("waiting").toArray().size(), 1);
    send("PUT", "/matches/" + id,
         R"({"accepted":true,"matchRequestGuid":")" + ann.toUtf8() + "\"}");
    send("PUT", "/matches/" + id,
         R"({"accepted":true,"matchRequestGuid":")" + bob.toUtf8() + "\"}");
    lobby = send("GET", "/lobby");
    // Confirmed, the table is taken for twenty minutes, until 01:43:21.
    QCOMPARE(lobby.json().value("tables").toArray().at(0).toObject(),
             (QJsonObject{
                 {"name", "Table 1"}, {"state", "playing"}, {"until", "1970-01-01T01:43:21Z"}}));
    QCOMPARE(lobby.json().value("recent"),
             (QJsonArray{QJsonObject{{"table", "Table 1"},
                                     {"teams", QJsonArray{"Ann", "Bob"}},
                                     {"result", "confirmed"},
                                     {"at", "1970-01-01T01:23:21Z"}}}));
    // Checked again now that a table and the recent list refer to the match; its own id must not
    // appear either.
    for (const QString &guid : {ann, bob, eve, id})
        QVERIFY(!lobby.body.contains(guid.toUtf8()));
}

void tst_QRBMatchmakerService::lobbyTag_data()
{
    QTest::addColumn<QByteArray>("ifNoneMatch"); // TAG stands for the lobby's ETag
    QTest::addColumn<int>("status");
    // An empty value makes the test leave the header out altogether.
    QTest::newRow("none") << QByteArray() << 200;
    QTest::newRow("the tag") << QByteArray("TAG") << 304;
    // The mark for a weak tag is ignored in the comparison.
    QTest::newRow("weak") << QByteArray("W/TAG") << 304;
    QTest::newRow("in a list") << QByteArray("\"0123\", TAG") << 304;
    QTest::newRow("any") << QByteArray("*") << 304;
    QTest::newRow("another") << QByteArray("\"0123\"") << 200;
    // The right digits without their quotes are no tag, so the full body is sent.
    QTest::newRow("unquoted") << QByteArray("UNQUOTED") << 200;
}

void tst_QRBMatchmakerService::lobbyTag()
{
    QFETCH(QByteArray, ifNoneMatch);
    QFETCH(int, status);
    createRequest("Ann");
    const RawAnswer first = parse(raw(get("/lobby")));
    QCOMPARE(first.status, 200);
    const QByteArray tag = first.header("ETag");
    // 32 hex digits, with the quotes as part of the tag.
    QVERIFY(QRegularExpression(R"(^"[0-9a-f]{32}"$)").match(QString::fromLatin1(tag)).hasMatch());
    QCOMPARE(first.header("Content-Type"), "application/json");

    // Cutting one character from either end of the tag removes its quotes.
    const QByteArray value =
        QByteArray(ifNoneMatch).replace("UNQUOTED", tag.mid(1, tag.size() - 2)).replace("TAG", tag);
    const RawAnswer again = parse(
        raw(get("/lobby", value.isEmpty() ? QByteArray() : "If-None-Match: " + value + "\r\n")));
    QCOMPARE(again.status, status);
    // The answer without a body names the tag too.
    QCOMPARE(again.header("ETag"), tag);
    if (status == 304) {
        QVERIFY(again.body.isEmpty());
        // There must be neither a body nor a length that could make a client wait for one.
        QVERIFY(again.header("Content-Length").isEmpty());
    } else {
        // Nothing changed and the clock stood still, so the two bodies are equal byte for byte.
        QCOMPARE(again.body, first.body);
    }

    // A change makes another tag; the old one gets the new body.
    createRequest("Bob");
    // Bob's request turned Ann's waiting into a proposal at Table 1, so the old tag no longer
    // matches.
    const RawAnswer changed = parse(raw(get("/lobby", "If-None-Match: " + tag + "\r\n")));
    QCOMPARE(changed.status, 200);
    QCOMPARE_NE(changed.header("ETag"), tag);
    QVERIFY(changed.body.contains("Table 1") && changed.body.contains("proposed"));
}

void tst_QRBMatchmakerService::lobbyOff_data()
{
    QTest::addColumn<QByteArray>("path");
    QTest::newRow("the lobby") << QByteArray("/lobby");
    QTest::newRow("its page") << QByteArray("/");
}

void tst_QRBMatchmakerService::lobbyOff()
{
    QFETCH(QByteArray, path);
    createRequest("Ann");
    // Served while the lobby is on, which shows that the 404 below comes from the switch and not
    // from a wrong path.
    QCOMPARE(parse(raw(get(path))).status, 200);
    // Takes effect on the running service, without a new server.
    m_service->setLobbyEnabled(false);
    const RawAnswer off = parse(raw(get(path)));
    QCOMPARE(off.status, 404);
    QVERIFY(!off.body.contains("Ann"));
    QVERIFY(off.header("ETag").isEmpty());
    // The rest goes on as before.
    QCOMPARE(parse(raw(get("/info"))).status, 200);
}

void tst_QRBMatchmakerService::lobbyPage()
{
    const RawAnswer page = parse(raw(get("/")));
    QCOMPARE(page.status, 200);
    QCOMPARE(page.header("Content-Type"), "text/html; charset=utf-8");
    QCOMPARE(page.header("X-Content-Type-Options"), "nosniff");
    const QByteArray policy = page.header("Content-Security-Policy");
    // Everything not allowed by a later directive is forbidden; connect-src 'self' lets the page's
    // script fetch the lobby from the same server.
    QVERIFY(policy.startsWith("default-src 'none';"));
    QVERIFY(policy.contains("connect-src 'self'"));
    // Rules out 'unsafe-inline' and 'unsafe-eval', which would let scripts run that the hashes do
    // not cover.
    QVERIFY(!policy.contains("unsafe"));
    // The policy names exactly the page's one script and one style, by their hashes.
    // One element of each, its text hashed as a CSP source.
    const auto inline_ = [&](const QByteArray &element) -> QByteArray {
        const QByteArray open = "<" + element + ">";
        const QByteArray close = "</" + element + ">";
        // With none or several such elements the text returned here is found nowhere in the
        // policy, so the checks below fail and no hash is compared.
        if (page.body.count(open) != 1)
            return "more than one " + element;
        const qsizetype start = page.body.indexOf(open) + open.size();
        // The hash covers every character between the tags, line breaks included, so any edit of
        // the script or style needs a new hash in the policy.
        const QByteArray text = page.body.mid(start, page.body.indexOf(close) - start);
        return "'sha256-" + QCryptographicHash::hash(text, QCryptographicHash::Sha256).toBase64() +
               "'";
    };
    // The semicolon directly after the hash shows that it is the directive's only source.
    QVERIFY(policy.contains(QByteArray("script-src " + inline_("script") + ";")));
    QVERIFY(policy.contains(QByteArray("style-src " + inline_("style") + ";")));
    // Nothing from elsewhere, and names only ever as text.
    QVERIFY(!page.body.contains("http:") && !page.body.contains("https:") &&
            !page.body.contains("//"));
    // The lobby delivers names as they were sent, markup included, so the page must not insert
    // them as HTML.
    QVERIFY(!page.body.contains("innerHTML") && !page.body.contains("insertAdjacentHTML"));
    QVERIFY(page.body.contains("textContent"));
}
