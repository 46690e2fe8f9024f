/*
 * Tests the HTTP client from the forming of URLs down to the bytes on the wire. Most tests make a
 * server of their own, point a client at it, and go through send(), which starts one request, runs
 * the event loop and reports how the callback came. Two rules run through the file: each request
 * gets exactly one callback, never from inside the call that started it, and status 0 with an
 * error stands for a transfer that brought no usable answer. Framing and connection reuse are
 * tested with plain sockets, where the test controls each byte and counts connections.
 */
#include "ClientFixture.h"
#include "FuzzSeed.h"
#include "RawTcpServer.h"
#include "TestHttpServer.h"
#include "server/QRBRestClient.h"

#include <QFile>
#include <QJsonObject>
#include <QProcess>
#include <QScopeGuard>
#include <QSettings>
#include <QSignalSpy>
#include <QSslConfiguration>
#include <QSslKey>
#include <QSslServer>
#include <QTcpServer>
#include <QTcpSocket>
#include <QTemporaryDir>
#include <QTest>

class tst_QRBRestClient : public QObject, protected ClientFixture
{
    Q_OBJECT

private Q_SLOTS:
    void init();
    void targetComesFromSettings();
    void updateTargetStoresTextAsGiven();
    void urlForming_data();
    void urlForming();
    void formUrl_data();
    void formUrl();
    void pathSegment_data();
    void pathSegment();
    void unusableTargets_data();
    void unusableTargets();
    void bodiesAndHeaders_data();
    void bodiesAndHeaders();
    void statusIsNoTransferError_data();
    void statusIsNoTransferError();
    void targetValid_data();
    void targetValid();
    void answersMayArriveInAnyOrder();
    void postReachesTheServerAtMostOnce_data();
    void postReachesTheServerAtMostOnce();
    void answerFraming_data();
    void answerFraming();
    void keptAliveConnections_data();
    void keptAliveConnections();
    void keptAliveOverTls();

private:
    // What send() saw of one request. The callback fills it in, and the tests ask isSound() before
    // they look into the response, which is empty if no callback came.
    struct Outcome
    {
        int calls = 0;
        // Set by send() straight after the call returns, before the event loop has had a chance to
        // run.
        bool calledInsideTheCall = false;
        std::optional<QRBResponse> response;
        // Exactly one callback, and not before the call that started the request returned.
        bool isSound() const { return calls == 1 && !calledInsideTheCall && response; }
    };
    // Sends one request and waits for its one callback; checks it never runs inside the call.
    Outcome send(QRBRestClient &client, const QByteArray &method, const QString &path,
                 const QJsonObject &options = {});
};

void tst_QRBRestClient::init()
{
    // Settings alone are enough here, since the tests that need a server each make one suited to
    // their case.
    makeFixture(Parts::Settings);
}

// Any method other than GET and PUT is sent as a POST, and the options are dropped for a GET.
tst_QRBRestClient::Outcome tst_QRBRestClient::send(QRBRestClient &client, const QByteArray &method,
                                                   const QString &path, const QJsonObject &options)
{
    // Shared with the callback and not a plain local: should an answer come only after the wait
    // has ended and this function has returned, the callback still writes to live memory.
    auto outcome = std::make_shared<Outcome>();
    const auto callback = [outcome](const QRBResponse &response) {
        ++outcome->calls;
        outcome->response = response;
    };
    if (method == "GET")
        client.get(path, callback);
    else if (method == "PUT")
        client.put(path, options, callback);
    else
        client.post(path, options, callback);
    // No event has been processed yet, so a count above zero can only mean that the callback ran
    // inside the call.
    outcome->calledInsideTheCall = outcome->calls > 0;
    (void)QTest::qWaitFor([&] { return outcome->calls > 0; }, 10000);
    QTest::qWait(20); // nothing more may arrive later
    // A timeout is not reported here. It leaves calls at 0, which makes isSound() false in the
    // test that asked.
    return *outcome;
}

void tst_QRBRestClient::targetComesFromSettings()
{
    {
        QRBRestClient client(*m_settings);
        // A missing key gives no target at all, which is kept apart from a stored empty text.
        QVERIFY(!client.target().has_value());
    }
    m_settings->setValue(QStringLiteral("target"), QStringLiteral("http://example.test"));
    QRBRestClient client(*m_settings);
    QCOMPARE(client.target(), QStringLiteral("http://example.test"));
}

void tst_QRBRestClient::updateTargetStoresTextAsGiven()
{
    QRBRestClient client(*m_settings);
    // The blanks and the final slash are there to show that nothing is trimmed or tidied before
    // storing.
    client.updateTarget(QStringLiteral(" http://x/ "));
    QCOMPARE(m_settings->value(QStringLiteral("target")).toString(), QStringLiteral(" http://x/ "));
    client.updateTarget(QString());
    // Even a null string is written as an empty text; the key stays, so a cleared address can be
    // told from one that was never set.
    QVERIFY(m_settings->contains(QStringLiteral("target")));
    QCOMPARE(m_settings->value(QStringLiteral("target")).toString(), QString());
    QCOMPARE(client.target(), QString());

    // setTarget alone does not touch the store.
    client.setTarget(QStringLiteral("http://y"));
    QCOMPARE(m_settings->value(QStringLiteral("target")).toString(), QString());
}

void tst_QRBRestClient::urlForming_data()
{
    QTest::addColumn<QString>("suffix"); // appended to the server's base URL
    QTest::addColumn<QString>("path");
    QTest::addColumn<QString>("received");
    QTest::newRow("plain") << ""
                           << "/info"
                           << "/info";
    QTest::newRow("base path kept") << "/api"
                                    << "/match_requests"
                                    << "/api/match_requests";
    // Target and path are joined as plain text: "/api" and "x" give "/apix". The slash has to come
    // from the caller.
    QTest::newRow("no separator added") << "/api"
                                        << "x"
                                        << "/apix";
    // The %2F has to arrive as it was sent. Decoded on the way, "/matches/a/b" would name a
    // different resource.
    QTest::newRow("encoded segment kept") << ""
                                          << "/matches/a%2Fb"
                                          << "/matches/a%2Fb";
}

// Targets that form no usable URL: one list for both the URL forming and the requests sent.
static QList<std::pair<const char *, std::optional<QString>>> unusableTargetRows()
{
    // Absent and empty are two rows because they are two states of the setting. Port 99999 lies
    // above the highest possible port, 65535, and the rows with blanks show that such an address
    // fails instead of being quietly trimmed.
    return {
        {"absent", std::nullopt},
        {"empty text", QString()},
        {"leading blank kept", QStringLiteral(" http://127.0.0.1:1")},
        {"trailing blank kept", QStringLiteral("http://127.0.0.1:1 ")},
        {"port out of range", QStringLiteral("http://127.0.0.1:99999")},
        {"no scheme", QStringLiteral("127.0.0.1:8080")},
        {"other scheme", QStringLiteral("file:///etc")},
        {"no host", QStringLiteral("http://")},
    };
}

void tst_QRBRestClient::formUrl_data()
{
    QTest::addColumn<std::optional<QString>>("target");
    QTest::addColumn<QString>("path");
    QTest::addColumn<QString>("url"); // empty: no usable URL
    using T = std::optional<QString>;
    QTest::newRow("plain") << T("http://h:8080") << "/info"
                           << "http://h:8080/info";
    QTest::newRow("trailing slash doubles") << T("http://h/") << "/info"
                                            << "http://h//info";
    QTest::newRow("https") << T("https://h") << "/info"
                           << "https://h/info";
    // The rows of the shared list all expect the empty string, which stands for an invalid URL.
    for (const auto &[name, target] : unusableTargetRows())
        QTest::newRow(name) << target << "/info"
                            << "";
}

void tst_QRBRestClient::formUrl()
{
    QFETCH(std::optional<QString>, target);
    QFETCH(QString, path);
    QFETCH(QString, url);
    const QUrl formed = QRBRestClient::formUrl(target, path);
    // toString() is asked only of a valid URL, so one text column can hold both kinds of result.
    QCOMPARE(formed.isValid() ? formed.toString() : QString(), url);
}

void tst_QRBRestClient::pathSegment_data()
{
    QTest::addColumn<QString>("identifier");
    QTest::addColumn<QString>("segment");
    QTest::newRow("guid unchanged") << "3f2b9c1e-55aa-4c1d-9e0f-0123456789ab"
                                    << "3f2b9c1e-55aa-4c1d-9e0f-0123456789ab";
    QTest::newRow("hex unchanged") << "0123abcdef"
                                   << "0123abcdef";
    // Left as it is, the slash would split one identifier into two path segments.
    QTest::newRow("slash") << "a/b"
                           << "a%2Fb";
    // Both reserved characters are encoded, '?' as %3F and '=' as %3D; a bare '?' would end the
    // path and begin a query.
    QTest::newRow("query") << "a?x=1"
                           << "a%3Fx%3D1";
    QTest::newRow("fragment") << "a#b"
                              << "a%23b";
    // The percent sign itself must be encoded, or an identifier that contains "%2F" would be read
    // as a slash at the other end.
    QTest::newRow("percent") << "100%"
                             << "100%25";
    QTest::newRow("blank") << "a b"
                           << "a%20b";
    QTest::newRow("dot inside is harmless") << "a.b"
                                            << "a.b";
    QTest::newRow("empty") << ""
                           << "";
    // A segment of one or two dots is resolved away as a step within the path. Encoding does not
    // help, since %2E means the same as a dot, so the result is empty.
    QTest::newRow("dot") << "."
                         << "";
    QTest::newRow("dot dot") << ".."
                             << "";
}

void tst_QRBRestClient::pathSegment()
{
    QFETCH(QString, identifier);
    QFETCH(QString, segment);
    QCOMPARE(QRBRestClient::pathSegment(identifier), segment);
}

void tst_QRBRestClient::urlForming()
{
    QFETCH(QString, suffix);
    QFETCH(QString, path);
    QFETCH(QString, received);

    TestHttpServer server;
    server.setHandler([](const RecordedRequest &) { return ScriptedReply::json("{}"); });
    QRBRestClient client(*m_settings);
    // The suffix goes straight behind the server's base URL, so a row's base path is part of the
    // target and not of the request's path.
    client.setTarget(server.url() + suffix);
    const Outcome outcome = send(client, "GET", path);
    QVERIFY(outcome.isSound());
    QVERIFY(outcome.response->success());
    // One call makes one request, with nothing tried beforehand and nothing repeated.
    QCOMPARE(server.requests.size(), 1);
    QCOMPARE(server.requests.first().path, received);
}

void tst_QRBRestClient::unusableTargets_data()
{
    QTest::addColumn<std::optional<QString>>("target");
    for (const auto &[name, target] : unusableTargetRows())
        QTest::newRow(name) << target;
}

void tst_QRBRestClient::unusableTargets()
{
    QFETCH(std::optional<QString>, target);
    QRBRestClient client(*m_settings);
    client.setTarget(target);
    // None of these requests can be sent, yet isSound() asks the same of them as of any other: one
    // callback, and only after the call has returned. Callers thus need no separate path for a bad
    // address.
    for (const QByteArray method : {"GET", "PUT", "POST"}) {
        const Outcome outcome = send(client, method, QStringLiteral("/info"));
        QVERIFY(outcome.isSound());
        QVERIFY(outcome.response->error().has_value());
        QVERIFY(!outcome.response->success());
        // There was no answer, so there is no status to report; 0 is the value for that.
        QCOMPARE(outcome.response->statusCode(), 0);
        QVERIFY(outcome.response->json().isUndefined());
    }
}

void tst_QRBRestClient::bodiesAndHeaders_data()
{
    QTest::addColumn<QByteArray>("method");
    QTest::addColumn<QJsonObject>("options");
    QTest::addColumn<QByteArray>("body");
    QTest::newRow("GET") << QByteArray("GET") << QJsonObject() << QByteArray();
    // QJsonObject keeps its keys sorted, so the expected text has them in alphabetical order
    // however they were listed.
    QTest::newRow("PUT") << QByteArray("PUT")
                         << QJsonObject{{"accepted", true}, {"matchRequestGuid", "g1"}}
                         << QByteArray(R"({"accepted":true,"matchRequestGuid":"g1"})");
    // The ampersand goes out unchanged: the body is JSON and not a form, where it would separate
    // fields.
    QTest::newRow("POST") << QByteArray("POST")
                          << QJsonObject{{"names", "Jack & Jill"}, {"requestTTL", 30}}
                          << QByteArray(R"({"names":"Jack & Jill","requestTTL":30})");
    // Without options the body is still an object, "{}", and not empty, so it stays valid JSON for
    // the declared content type.
    QTest::newRow("PUT empty") << QByteArray("PUT") << QJsonObject() << QByteArray("{}");
    QTest::newRow("POST empty") << QByteArray("POST") << QJsonObject() << QByteArray("{}");
}

void tst_QRBRestClient::bodiesAndHeaders()
{
    QFETCH(QByteArray, method);
    QFETCH(QJsonObject, options);
    QFETCH(QByteArray, body);

    TestHttpServer server;
    server.setHandler([](const RecordedRequest &) { return ScriptedReply::json("{}"); });
    QRBRestClient client(*m_settings);
    client.setTarget(server.url());
    QVERIFY(send(client, method, QStringLiteral("/x"), options).isSound());

    QCOMPARE(server.requests.size(), 1);
    const RecordedRequest &received = server.requests.first();
    QCOMPARE(received.method, method);
    QCOMPARE(received.body, body);
    // A GET carries no body, so it must not announce a type for one.
    if (method == "GET") {
        QVERIFY(!received.hasHeader("Content-Type"));
    } else {
        QCOMPARE(received.header("Content-Type"), QByteArray("application/json"));
    }
}

void tst_QRBRestClient::statusIsNoTransferError_data()
{
    QTest::addColumn<int>("status");
    QTest::addColumn<QByteArray>("body");
    QTest::addColumn<bool>("success");
    QTest::newRow("200 object") << 200 << QByteArray(R"({"guid":"g"})") << true;
    // The server answered, so this is no transfer error; but there is no JSON object, so it is no
    // success either.
    QTest::newRow("204 empty") << 204 << QByteArray() << false;
    QTest::newRow("404 object") << 404 << QByteArray(R"({"error":"gone"})") << false;
    QTest::newRow("500 text") << 500 << QByteArray("oops") << false;
    QTest::newRow("400 array") << 400 << QByteArray("[1]") << false;
    // Qt turns these into errors of its own, but the server did answer. (Of a redirect Qt
    // keeps no body.)
    QTest::newRow("407") << 407 << QByteArray(R"({"error":"proxy"})") << false;
    QTest::newRow("401") << 401 << QByteArray("{}") << false;
    // With no Location there is nowhere to follow to, and the status itself has to reach the
    // caller.
    QTest::newRow("301 without Location") << 301 << QByteArray() << false;
    QTest::newRow("302 without Location") << 302 << QByteArray() << false;
}

void tst_QRBRestClient::statusIsNoTransferError()
{
    QFETCH(int, status);
    QFETCH(QByteArray, body);
    QFETCH(bool, success);

    TestHttpServer server;
    // Captured by value, so the handler has its own copy of the row's body and status.
    server.setHandler([=](const RecordedRequest &) { return ScriptedReply::json(body, status); });
    QRBRestClient client(*m_settings);
    client.setTarget(server.url());
    const Outcome outcome = send(client, "GET", QStringLiteral("/x"));
    QVERIFY(outcome.isSound());
    // The point of the test: an error is kept for transfers without a usable answer, while a
    // server that says no has still answered.
    QVERIFY(!outcome.response->error().has_value());
    QCOMPARE(outcome.response->statusCode(), qint64(status));
    QCOMPARE(outcome.response->success(), success);
    // The body of a failed request is handed on byte for byte, so the caller can read the server's
    // reason.
    QCOMPARE(outcome.response->data(), body);
}

void tst_QRBRestClient::targetValid_data()
{
    QTest::addColumn<int>("status");
    QTest::addColumn<QByteArray>("body");
    QTest::addColumn<bool>("valid");
    QTest::newRow("object") << 200 << QByteArray(R"({"name":"qrb"})") << true;
    // Status 200 alone does not make an address valid; the answer to /info must be an object.
    QTest::newRow("array") << 200 << QByteArray("[]") << false;
    QTest::newRow("404") << 404 << QByteArray("{}") << false;
}

void tst_QRBRestClient::targetValid()
{
    QFETCH(int, status);
    QFETCH(QByteArray, body);
    QFETCH(bool, valid);

    TestHttpServer server;
    server.setHandler([=](const RecordedRequest &) { return ScriptedReply::json(body, status); });
    QRBRestClient client(*m_settings);
    client.setTarget(server.url());
    // A list and not a single bool, so that a callback that came twice would show in its size.
    QList<bool> results;
    client.targetValid([&](bool result) { results.append(result); });
    // Checked before the event loop runs again, so a result here would have come from inside the
    // call.
    QVERIFY(results.isEmpty());
    QTRY_COMPARE(results.size(), 1);
    QCOMPARE(results.first(), valid);
    QCOMPARE(server.requests.first().path, QStringLiteral("/info"));
}

void tst_QRBRestClient::answersMayArriveInAnyOrder()
{
    TestHttpServer server;
    // Both requests have to be under way together, which holding their answers makes certain.
    server.setHolding(true);
    QRBRestClient client(*m_settings);
    client.setTarget(server.url());
    QStringList order;
    client.get(QStringLiteral("/first"),
               [&](const QRBResponse &) { order << QStringLiteral("first"); });
    client.get(QStringLiteral("/second"),
               [&](const QRBResponse &) { order << QStringLiteral("second"); });
    // Two held requests also show that the second was sent without waiting for the first to be
    // answered.
    QTRY_COMPARE(server.heldCount(), 2);
    // Which request arrives first is not fixed, so the index of "/second" is looked up by its
    // path.
    const qsizetype second = server.requests.at(0).path == u"/second" ? 0 : 1;
    server.answerHeld(second, ScriptedReply::json("{}"));
    // Waits for this callback before the other answer is released; otherwise the order in the list
    // would say nothing about the order of the answers.
    QTRY_COMPARE(order, QStringList{QStringLiteral("second")});
    server.answerHeld(1 - second, ScriptedReply::json("{}"));
    QTRY_COMPARE(order, (QStringList{QStringLiteral("second"), QStringLiteral("first")}));
}

void tst_QRBRestClient::postReachesTheServerAtMostOnce_data()
{
    QTest::addColumn<bool>("keptAlive"); // a GET has opened the connection before
    QTest::newRow("fresh connection") << false;
    QTest::newRow("kept-alive connection") << true;
}

void tst_QRBRestClient::postReachesTheServerAtMostOnce()
{
    QFETCH(bool, keptAlive);
    // GETs are answered on a kept-alive connection; a POST is read in full and its connection
    // closed without an answer, as a server that fails after taking a request would.
    TestHttpServer server;
    server.setHandler([](const RecordedRequest &request) {
        return request.method == "POST" ? ScriptedReply::dropped() : ScriptedReply::json("{}");
    });
    QRBRestClient client(*m_settings);
    client.setTarget(server.url());
    if (keptAlive) {
        QVERIFY(send(client, "GET", "/info").response->success());
        // The connection now lies idle and open to reuse. When an idle connection breaks on the
        // next request, a client may take it for stale and send again, which must not happen with
        // a POST.
        QCOMPARE(server.connections, 1);
    }

    // A second request on the server would be a second match request of the same user.
    const Outcome outcome = send(client, "POST", "/match_requests", {{"names", "Ann"}});
    QVERIFY(outcome.isSound());
    QTest::qWait(100); // a resend would follow at once
    // Counted by request line, so the GET that opened the connection in the second row is left
    // out.
    QCOMPARE(server.requestLines().count("POST /match_requests"), 1);
    // The caller learns of a failed transfer and nothing more: the server had read the request in
    // full, and whether it acted on it cannot be known from here.
    QVERIFY(outcome.response->error().has_value());
    QVERIFY(!outcome.response->success());
    QCOMPARE(outcome.response->statusCode(), 0);
}

void tst_QRBRestClient::answerFraming_data()
{
    QTest::addColumn<QByteArray>("answer"); // to the first request, sent as it stands
    QTest::addColumn<bool>("closeAfter");   // then closed by the server
    QTest::addColumn<int>("status");        // 0: a failed transfer
    QTest::addColumn<QByteArray>("body");
    QTest::addColumn<bool>("kept"); // the next request goes on the same connection

    // Each row's name starts with the rule that it applies: RFC 9112's section, RFC 9110's, or
    // our own limit.
    const QByteArray ok = "HTTP/1.1 200 OK\r\n";
    // Ends without a line break, so that a row can add further fields or go on with the chunks.
    const QByteArray chunked = ok + "Transfer-Encoding: chunked";
    // Two chunks of one byte each, "{" and "}", and the closing chunk of size 0, which together
    // give the body "{}". The leading line break ends the field before it and the blank line ends
    // the head.
    const QByteArray chunks = "\r\n\r\n1\r\n{\r\n1\r\n}\r\n0\r\n\r\n"; // after a field
    QTest::newRow("9112 6.3: length, connection kept open")
        << ok + "Content-Length: 2\r\n\r\n{}" << false << 200 << QByteArray("{}") << true;
    QTest::newRow("9112 7.1: chunked, with an extension and a trailer")
        << chunked + "\r\n\r\n1;x=y\r\n{\r\n1\r\n}\r\n0\r\nX-T: 1\r\n\r\n"
        << false << 200 << QByteArray("{}") << true;
    QTest::newRow("9112 2.2: lines ended by LF alone")
        << QByteArray("HTTP/1.1 200 OK\nContent-Length: 2\n\n{}") << false << 200
        << QByteArray("{}") << true;
    // The interim head is passed over, and the status reported is that of the final answer, 200.
    QTest::newRow("9110 15.2: interim 100 first")
        << "HTTP/1.1 100 Continue\r\n\r\n" + ok + "Content-Length: 2\r\n\r\n{}" << false << 200
        << QByteArray("{}") << true;
    // A 204 ends with its head and needs no length, so the connection can be used again straight
    // away.
    QTest::newRow("9112 6.3: 204 without a body")
        << QByteArray("HTTP/1.1 204 No Content\r\n\r\n") << false << 204 << QByteArray() << true;
    // The Location names another host. The 307 is handed to the caller as it is, and no request
    // goes to the address given there.
    QTest::newRow("9110 15.4: redirect elsewhere, not followed")
        << QByteArray("HTTP/1.1 307 Temporary Redirect\r\nLocation: http://127.0.0.3:1/x\r\n"
                      "Content-Length: 0\r\n\r\n")
        << false << 307 << QByteArray() << true;
    // With neither a length nor chunks only the close marks the end, so the close is a normal end
    // here and not a failure.
    QTest::newRow("9112 6.3: body until the close")
        << ok + "\r\n{}" << true << 200 << QByteArray("{}") << false;
    QTest::newRow("9112 9.3: HTTP/1.0 keeps no connection")
        << QByteArray("HTTP/1.0 200 OK\r\nContent-Length: 2\r\n\r\n{}") << false << 200
        << QByteArray("{}") << false;
    QTest::newRow("9112 9.6: Connection: close")
        << ok + "Connection: close\r\nContent-Length: 2\r\n\r\n{}" << false << 200
        << QByteArray("{}") << false;
    // Whatever comes after an answer's end belongs to no request: never to the next one.
    QTest::newRow("9112 6.3: more bytes than the length")
        << ok + "Content-Length: 2\r\n\r\n{}" + ok + "Content-Length: 2\r\n\r\n[]" << false << 200
        << QByteArray("{}") << false;
    QTest::newRow("9112 6.3: more bytes than the chunks")
        << chunked + chunks + "{}" << false << 200 << QByteArray("{}") << false;
    QTest::newRow("9112 6.3: a body after a 204")
        << QByteArray("HTTP/1.1 204 No Content\r\n\r\n{}") << false << 204 << QByteArray() << false;
    // The length says 3 while the chunks hold 2 bytes. The chunks decide the body, but an answer
    // that contradicts itself costs the connection.
    QTest::newRow("9112 6.3: length and chunked, read as chunked, then closed")
        << chunked + "\r\nContent-Length: 3" + chunks << false << 200 << QByteArray("{}") << false;
    QTest::newRow("9112 6.1: a coding we never asked for")
        << ok + "Transfer-Encoding: gzip, chunked" + chunks << false << 0 << QByteArray() << false;
    // The coding's name has to match as a whole; a search for "chunked" within the text would
    // accept this one.
    QTest::newRow("9112 6.1: xchunked is no chunked")
        << ok + "Transfer-Encoding: xchunked" + chunks << false << 0 << QByteArray() << false;
    QTest::newRow("9112 6.1: chunked twice") << chunked + "\r\nTransfer-Encoding: chunked" + chunks
                                             << false << 0 << QByteArray() << false;
    // The version in the status line matters: the same field that is read as chunked in HTTP/1.1
    // makes this answer a failure.
    QTest::newRow("9112 6.1: chunked in HTTP/1.0")
        << "HTTP/1.0 200 OK\r\nTransfer-Encoding: chunked" + chunks << false << 0 << QByteArray()
        << false;
    QTest::newRow("9112 5.2: a folded line, refused rather than unfolded")
        << ok + "X-A: b\r\n Content-Length: 2\r\n\r\n{}" << false << 0 << QByteArray() << false;
    QTest::newRow("9112 5.1: whitespace before the colon")
        << ok + "Content-Length : 2\r\n\r\n{}" << false << 0 << QByteArray() << false;
    QTest::newRow("9110 8.6: a length with a sign")
        << ok + "Content-Length: +2\r\n\r\n{}" << false << 0 << QByteArray() << false;
    // 99 fields, so that the Content-Length added by the rows makes exactly 100, the highest
    // number accepted. The next row adds X-Y and reaches 101, one too many.
    QByteArray fields;
    for (int i = 0; i < 99; ++i)
        fields += "X-" + QByteArray::number(i) + ": a\r\n";
    QTest::newRow("9110 5.4, ours: 100 fields")
        << ok + fields + "Content-Length: 2\r\n\r\n{}" << false << 200 << QByteArray("{}") << true;
    QTest::newRow("9110 5.4, ours: 101 fields")
        << ok + fields + "X-Y: a\r\nContent-Length: 2\r\n\r\n{}" << false << 0 << QByteArray()
        << false;
    // 64 KiB are 65536 bytes. The value alone fills them, and the field's name takes it over the
    // limit.
    QTest::newRow("9110 5.4, ours: one field over 64 KiB")
        << ok + "X: " + QByteArray(65536, 'a') + "\r\nContent-Length: 2\r\n\r\n{}" << false << 0
        << QByteArray() << false;
    // The two lengths disagree, so there is no telling where the answer ends, and it is refused
    // instead of one being picked.
    QTest::newRow("9112 6.3: two lengths")
        << ok + "Content-Length: 2\r\nContent-Length: 3\r\n\r\n{}" << false << 0 << QByteArray()
        << false;
    // Nine bytes are promised and two arrive before the close. Handing on the "{}" would pass a
    // cut-off answer for a complete one.
    QTest::newRow("9112 8: closed before the length")
        << ok + "Content-Length: 9\r\n\r\n{}" << true << 0 << QByteArray() << false;
    // The chunk breaks off after 2 of its 9 bytes, so the close does not count as an end here.
    QTest::newRow("9112 8: closed mid-chunk")
        << chunked + "\r\n\r\n9\r\n{}" << true << 0 << QByteArray() << false;
    QTest::newRow("9112 7.1: chunk size not hexadecimal")
        << chunked + "\r\n\r\nzz\r\n{}\r\n0\r\n\r\n"
        << false << 0 << QByteArray() << false;
    // 900000 in hexadecimal is 9437184 bytes or 9 MiB, above the limit of 8 MiB, which is 8388608
    // bytes.
    QTest::newRow("ours: chunk over 8 MiB")
        << chunked + "\r\n\r\n900000\r\n{}" << false << 0 << QByteArray() << false;
    QTest::newRow("9112 2.3: not HTTP/1") << QByteArray("HTTP/2 200\r\nContent-Length: 2\r\n\r\n{}")
                                          << false << 0 << QByteArray() << false;
    QTest::newRow("9112 4: no status code")
        << QByteArray("HTTP/1.1 OK\r\n\r\n{}") << false << 0 << QByteArray() << false;
}

void tst_QRBRestClient::answerFraming()
{
    QFETCH(QByteArray, answer);
    QFETCH(bool, closeAfter);
    QFETCH(int, status);
    QFETCH(QByteArray, body);
    QFETCH(bool, kept);
    QVERIFY(writeFuzzSeed("fuzz_responses", answer));

    // The row's answer to the first request; a plain one to every later request, on whichever
    // connection it comes.
    QTcpServer server;
    // Port 0 lets the system pick a free port, so tests that run side by side do not collide.
    QVERIFY(server.listen(QHostAddress::LocalHost, 0));
    int connections = 0;
    // Counts over all connections and not for each one, so the row's answer is given once only,
    // even if the client connects anew.
    int requests = 0;
    connect(&server, &QTcpServer::newConnection, this, [&] {
        // One signal may stand for several waiting connections, so they are taken until none is
        // left.
        while (QTcpSocket *socket = server.nextPendingConnection()) {
            ++connections;
            // A request may arrive in pieces, so each connection gathers its own bytes. The buffer
            // is shared with the inner lambda because this one has long returned when data comes.
            auto buffer = std::make_shared<QByteArray>();
            connect(socket, &QTcpSocket::readyRead, socket, [&, socket, buffer] {
                *buffer += socket->readAll();
                // The requests here are GETs without a body, so the blank line ends each of them.
                // The loop also covers two that arrive in one read.
                for (qsizetype end; (end = buffer->indexOf("\r\n\r\n")) >= 0;) {
                    buffer->remove(0, end + 4);
                    if (++requests > 1) {
                        socket->write("HTTP/1.1 200 OK\r\nContent-Length: 7\r\n\r\n{\"n\":2}");
                        continue;
                    }
                    socket->write(answer);
                    // disconnectFromHost() sends what is still waiting to be written before it
                    // closes, so the client gets the whole of the row's answer first.
                    if (closeAfter)
                        socket->disconnectFromHost();
                }
            });
        }
    });
    QRBRestClient client(*m_settings, std::chrono::seconds(5));
    client.setTarget("http://127.0.0.1:" + QString::number(server.serverPort()));
    const Outcome outcome = send(client, "GET", "/info");
    QVERIFY(outcome.isSound());
    QCOMPARE(outcome.response->statusCode(), status);
    // A row with status 0 expects an error, and one with any other status expects none.
    QCOMPARE(outcome.response->error().has_value(), status == 0);
    QCOMPARE(outcome.response->data(), body);

    // The second request brings out what the first left behind. Its answer has a body that no row
    // uses, so bytes left over from the first answer cannot pass for it.
    const Outcome next = send(client, "GET", "/info");
    QVERIFY(next.isSound());
    QCOMPARE(next.response->data(), QByteArray("{\"n\":2}"));
    // A connection that may be kept serves both requests; in every other row the second request
    // has to open a new one.
    QCOMPARE(connections, kept ? 1 : 2);
}

void tst_QRBRestClient::keptAliveConnections_data()
{
    QTest::addColumn<QByteArray>("second");    // the method of the second request
    QTest::addColumn<bool>("closeWhenReused"); // the server closes a connection at its 2nd
    QTest::addColumn<int>("connections");
    QTest::addColumn<bool>("closeAsked"); // the second request asks for a close
    QTest::newRow("a poll uses the connection again") << QByteArray("GET") << false << 1 << false;
    // Unlike a POST, a GET may safely be repeated, so the client is expected to hide the lost
    // connection from its caller: one callback, a success, and two connections.
    QTest::newRow("closed by the server as it is reused, sent again on a new one")
        << QByteArray("GET") << true << 2 << false;
    // The PUT opens a second connection although the first one is idle, and asks for it to be
    // closed afterwards.
    QTest::newRow("the user's answer has a connection of its own")
        << QByteArray("PUT") << false << 2 << true;
}

void tst_QRBRestClient::keptAliveConnections()
{
    QFETCH(QByteArray, second);
    QFETCH(bool, closeWhenReused);
    QFETCH(int, connections);
    QFETCH(bool, closeAsked);

    QTcpServer server;
    QVERIFY(server.listen(QHostAddress::LocalHost, 0));
    int accepted = 0;
    QList<QByteArray> heads;
    connect(&server, &QTcpServer::newConnection, this, [&] {
        while (QTcpSocket *socket = server.nextPendingConnection()) {
            ++accepted;
            auto buffer = std::make_shared<QByteArray>();
            // Counts the requests of this one connection, so the repeated request on a new
            // connection starts again at 1 and is answered.
            auto served = std::make_shared<int>(0);
            connect(socket, &QTcpSocket::readyRead, socket, [&, socket, buffer, served] {
                *buffer += socket->readAll();
                for (qsizetype end; (end = buffer->indexOf("\r\n\r\n")) >= 0;) {
                    const QByteArray head = buffer->left(end);
                    // The field's name with colon and blank is 16 characters long. The number runs
                    // from there to the next carriage return, and a head without the field, as a
                    // GET has, counts as a body of 0 bytes.
                    const qsizetype length = head.indexOf("Content-Length: ");
                    const qsizetype body =
                        length < 0 ? 0 : head.mid(length + 16).split('\r').first().toLongLong();
                    // The body is not complete yet. Nothing is removed from the buffer, so the
                    // next read starts over with the same head.
                    if (buffer->size() < end + 4 + body)
                        return;
                    buffer->remove(0, end + 4 + body);
                    // The aborted request is left out of heads, which therefore ends up with two
                    // entries in every row: the first GET and the request that was answered after
                    // it.
                    if (closeWhenReused && ++*served == 2) {
                        socket->abort();
                        return;
                    }
                    heads.append(head);
                    socket->write("HTTP/1.1 200 OK\r\nContent-Length: 2\r\n\r\n{}");
                }
            });
        }
    });
    QRBRestClient client(*m_settings);
    client.setTarget("http://127.0.0.1:" + QString::number(server.serverPort()));
    QVERIFY(send(client, "GET", "/matches/m1").response->success());
    // send() drops the options for a GET, so the same call serves every row.
    const Outcome outcome = send(client, second, "/matches/m1", {{"accepted", true}});
    QVERIFY(outcome.isSound());
    QVERIFY(outcome.response->success());
    QCOMPARE(accepted, connections);
    QCOMPARE(heads.size(), 2);
    // The first GET must not ask for a close, or there would be no connection left to use again.
    QCOMPARE(heads.first().contains("Connection: close"), false);
    QCOMPARE(heads.last().contains("Connection: close"), closeAsked);
}

void tst_QRBRestClient::keptAliveOverTls()
{
#ifdef Q_OS_WIN
    QSKIP("the certificate is made with the host's openssl");
#endif
    // What TLS itself sends after the handshake (session tickets) is no answer: a poll over
    // https uses its connection again.
    QTemporaryDir dir;
    const QString cert = dir.filePath("cert.pem");
    const QString key = dir.filePath("key.pem");
    QProcess openssl;
    openssl.start("openssl",
                  {"req", "-x509", "-newkey", "ec", "-pkeyopt", "ec_paramgen_curve:prime256v1",
                   "-nodes", "-keyout", key, "-out", cert, "-days", "2", "-subj", "/CN=127.0.0.1",
                   "-addext", "subjectAltName=IP:127.0.0.1"});
    // waitForFinished() also returns false when the program could not be started, so a missing
    // openssl ends the test here with the message.
    QVERIFY2(openssl.waitForFinished(20000) && openssl.exitCode() == 0,
             "openssl is needed (./dev installs it)");
    QFile keyFile(key);
    QVERIFY(keyFile.open(QIODevice::ReadOnly));
    QSslConfiguration tls = QSslConfiguration::defaultConfiguration();
    tls.setLocalCertificateChain(QSslCertificate::fromPath(cert));
    // The key's algorithm has to be named, and it must agree with the "ec" that the certificate
    // was made with.
    tls.setPrivateKey(QSslKey(&keyFile, QSsl::Ec));
    const QSslConfiguration saved = QSslConfiguration::defaultConfiguration();
    // The default configuration belongs to the whole process. The guard puts it back even when a
    // failed check returns early, so later tests do not trust this certificate.
    const auto restore =
        qScopeGuard([&saved] { QSslConfiguration::setDefaultConfiguration(saved); });
    QSslConfiguration trusting = saved;
    trusting.addCaCertificates(QSslCertificate::fromPath(cert));
    // Set before the client is made and sends its first request, so that its connections start out
    // trusting the test's certificate.
    QSslConfiguration::setDefaultConfiguration(trusting);

    QSslServer server;
    server.setSslConfiguration(tls);
    QVERIFY(server.listen(QHostAddress::LocalHost, 0));
    int connections = 0;
    // Emitted once a connection is in the pending queue, which QSslServer does after the
    // handshake. newConnection can come before that, when there would be nothing to take.
    connect(&server, &QTcpServer::pendingConnectionAvailable, this, [&] {
        while (QTcpSocket *socket = server.nextPendingConnection()) {
            ++connections;
            auto buffer = std::make_shared<QByteArray>();
            // The requests are GETs without a body, so each blank line calls for one answer.
            connect(socket, &QTcpSocket::readyRead, socket, [socket, buffer] {
                *buffer += socket->readAll();
                for (qsizetype end; (end = buffer->indexOf("\r\n\r\n")) >= 0;) {
                    buffer->remove(0, end + 4);
                    socket->write("HTTP/1.1 200 OK\r\nContent-Length: 2\r\n\r\n{}");
                }
            });
        }
    });
    QRBRestClient client(*m_settings);
    client.setTarget("https://127.0.0.1:" + QString::number(server.serverPort()));
    // Three requests, so the connection is reused twice, also after TLS messages that arrive only
    // with or after the first answer.
    for (int i = 0; i < 3; ++i) {
        const Outcome outcome = send(client, "GET", "/matches/m1");
        QVERIFY(outcome.isSound());
        // The error's text goes into the failure message, where a certificate that was refused
        // would show.
        QVERIFY2(outcome.response->success(),
                 qPrintable(outcome.response->error().value_or(QString())));
    }
    QCOMPARE(connections, 1);
}

// No widgets are involved, so a QCoreApplication with its event loop is enough and no display is
// needed.
QTEST_GUILESS_MAIN(tst_QRBRestClient)
#include "tst_QRBRestClient.moc"
