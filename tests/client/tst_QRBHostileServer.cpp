#include "RawTcpServer.h"
#include "TestHttpServer.h"
#include "matchmaking/QRBMatch.h"
#include "matchmaking/QRBMatchRequest.h"
#include "server/QRBRestClient.h"

#include <QFile>
#include <QJsonArray>
#include <QSettings>
#include <QTemporaryDir>
#include <QTest>
#include <QTimer>

using namespace std::chrono_literals;

/// Whatever a server does, every exchange ends in one response with the documented outcome,
/// the models change only where an answer says so, and memory stays bounded.
class tst_QRBHostileServer : public QObject
{
    Q_OBJECT

private Q_SLOTS:
    void init();
    void misbehaviours_data();
    void misbehaviours();
    void wrongTypesAndNulls_data();
    void wrongTypesAndNulls();
    void twoHundredPollsInFlight();

private:
    static qint64 peakRssKiB();

    std::unique_ptr<QTemporaryDir> m_dir;
    std::unique_ptr<QSettings> m_settings;
};

qint64 tst_QRBHostileServer::peakRssKiB()
{
    QFile status("/proc/self/status");
    if (!status.open(QIODevice::ReadOnly))
        return 0;
    for (const QByteArray &line : status.readAll().split('\n')) {
        if (line.startsWith("VmHWM:"))
            return line.mid(6).trimmed().split(' ').first().toLongLong();
    }
    return 0;
}

void tst_QRBHostileServer::init()
{
    m_dir = std::make_unique<QTemporaryDir>();
    m_settings = std::make_unique<QSettings>(m_dir->filePath("qrb.ini"), QSettings::IniFormat);
}

// Writes "\a header" and then \a chunk for as long as the client reads.
static void flood(QTcpSocket *socket, const QByteArray &header, const QByteArray &chunk)
{
    socket->write(header);
    QObject::connect(socket, &QTcpSocket::bytesWritten, socket, [socket, chunk] {
        if (socket->bytesToWrite() < 4 * chunk.size())
            socket->write(chunk);
    });
    socket->write(chunk);
}

void tst_QRBHostileServer::misbehaviours_data()
{
    QTest::addColumn<QString>("row");
    QTest::addColumn<bool>("completed"); // an HTTP status arrived, and the transfer ended well
    QTest::addColumn<bool>("success");
    QTest::newRow("1 GiB body") << "1 GiB body" << false << false;
    QTest::newRow("endless chunked body") << "endless chunked" << false << false;
    QTest::newRow("trickle just inside the timeout") << "trickle" << true << true;
    QTest::newRow("stall") << "stall" << false << false;
    QTest::newRow("reset mid-body") << "reset mid-body" << false << false;
    QTest::newRow("body not UTF-8") << "not utf-8" << true << false;
    QTest::newRow("1025-deep JSON") << "deep" << true << false;
    QTest::newRow("50-redirect loop") << "redirect loop" << false << false;
    QTest::newRow("redirect to a stall") << "redirect to a stall" << false << false;
    QTest::newRow("https to a plain-text port") << "https" << false << false;
    QTest::newRow("garbage instead of HTTP") << "garbage" << false << false;
}

void tst_QRBHostileServer::misbehaviours()
{
    QFETCH(QString, row);
    QFETCH(bool, completed);
    QFETCH(bool, success);

    RawTcpServer server([row](QTcpSocket *socket) {
        const auto answer = [socket](const QByteArray &status, const QByteArray &body) {
            socket->write("HTTP/1.1 " + status + "\r\nConnection: close\r\nContent-Length: " +
                          QByteArray::number(body.size()) + "\r\n\r\n" + body);
            socket->disconnectFromHost();
        };
        if (row == "1 GiB body") {
            flood(socket, "HTTP/1.1 200 OK\r\nContent-Length: 1073741824\r\n\r\n",
                  QByteArray(1 << 16, '0'));
        } else if (row == "endless chunked") {
            flood(socket, "HTTP/1.1 200 OK\r\nTransfer-Encoding: chunked\r\n\r\n",
                  "10000\r\n" + QByteArray(1 << 16, ' ') + "\r\n");
        } else if (row == "trickle") {
            socket->write("HTTP/1.1 200 OK\r\nConnection: close\r\nContent-Length: 8\r\n\r\n");
            auto *timer = new QTimer(socket);
            auto sent = std::make_shared<int>(0);
            QObject::connect(timer, &QTimer::timeout, socket, [socket, sent, timer] {
                socket->write(QByteArray(1, "{\"a\":1} "[(*sent)++]));
                if (*sent == 8)
                    timer->stop();
            });
            timer->start(300);
        } else if (row == "reset mid-body") {
            socket->write("HTTP/1.1 200 OK\r\nContent-Length: 100\r\n\r\n{\"scheduled\":");
            socket->flush();
            socket->abort();
        } else if (row == "not utf-8") {
            answer("200 OK", "{\"scheduled\":\"\xff\xfe\",\"guid\":\"\xc0\xaf\"}");
        } else if (row == "deep") {
            answer("200 OK", QByteArray(1025, '[') + QByteArray(1025, ']'));
        } else if (row == "redirect loop") {
            answer("302 Found\r\nLocation: /again", {});
        } else if (row == "redirect to a stall") {
            socket->write("HTTP/1.1 302 Found\r\nLocation: /stall\r\nContent-Length: 0\r\n\r\n");
        } else if (row == "garbage") {
            socket->write(QByteArray(4096, '\x07'));
            socket->disconnectFromHost();
        }
        // "stall" says nothing; "https" never gets here, as no plain request arrives.
    });
    const QString url =
        row == "https" ? QString(server.url()).replace("http:", "https:") : server.url();

    const qint64 rssBefore = peakRssKiB();
    QRBRestClient client(*m_settings, 1s);
    client.setTarget(url);

    // The REST client: exactly one response, with the documented outcome.
    int calls = 0;
    std::optional<QRBResponse> response;
    client.get("/matches/m1", [&](const QRBResponse &r) {
        ++calls;
        response = r;
    });
    QTRY_VERIFY_WITH_TIMEOUT(calls > 0, 20000);
    QTest::qWait(50);
    QCOMPARE(calls, 1);
    QCOMPARE(response->statusCode() != 0, completed);
    QCOMPARE(response->error().has_value(), !completed);
    QCOMPARE(response->success(), success);
    if (!success)
        QVERIFY(!response->json().isObject() || response->statusCode() != 200);

    // The match: a failed or unreadable answer is still an answer that keeps the match open.
    QRBMatch match(client);
    match.setMatchRequestGuid("r1");
    match.beginPollingForConfirmationWithJSON({{"scheduledMatchGuid", "m1"}});
    QTRY_VERIFY_WITH_TIMEOUT(match.matchFound(), 20000);
    QCOMPARE(match.scheduled(), 0);
    QVERIFY(match.pollTimer().isActive());
    QVERIFY(match.assignedTable().isUndefined());

    // The request: nothing but 404 or a proposal ends it.
    QRBMatchRequest request(*m_settings, client, match);
    request.setPendingMatch(true);
    request.setPollingGuid("r1");
    request.applyPoll(*response);
    QVERIFY(request.pendingMatch());
    QCOMPARE(match.matchRequestGuid(), "r1");

    // Bounded memory: the 1 GiB answer was never buffered. AddressSanitizer keeps freed memory
    // in quarantine, so its bound is looser.
#if defined(__SANITIZE_ADDRESS__)
    constexpr qint64 bound = 320 * 1024;
#else
    constexpr qint64 bound = 64 * 1024;
#endif
    const qint64 growth = peakRssKiB() - rssBefore;
    QVERIFY2(growth < bound, qPrintable(QString::number(growth) + " KiB"));
}

void tst_QRBHostileServer::wrongTypesAndNulls_data()
{
    QTest::addColumn<QByteArray>("body");
    QTest::addColumn<qint64>("scheduled");
    QTest::addColumn<bool>("proposes");
    QTest::addColumn<bool>("creates");
    const QList<QByteArray> wrongValues = {"null", "true", "1.5",    "\"text\"",
                                           "[]",   "{}",   "[null]", "-0"};
    for (const QByteArray &value : wrongValues) {
        QTest::addRow("scheduled %s", value.constData())
            << "{\"scheduled\":" + value + "}" << qint64(value == "1.5" ? 1 : 0) << false << false;
        QTest::addRow("table %s", value.constData())
            << "{\"assignedTable\":" + value + "}" << qint64(0) << false << false;
        QTest::addRow("teams %s", value.constData())
            << "{\"teams\":" + value + "}" << qint64(0) << false << false;
        QTest::addRow("team entry %s", value.constData())
            << "{\"teams\":[" + value + "," + value + "]}" << qint64(0) << false << false;
        QTest::addRow("team fields %s", value.constData())
            << "{\"teams\":[{\"names\":" + value + ",\"confirmed\":" + value + "}]}" << qint64(0)
            << false << false;
        QTest::addRow("timeRemaining %s", value.constData())
            << "{\"timeRemaining\":" + value + "}" << qint64(0) << false << false;
        const bool text = value.startsWith('"');
        QTest::addRow("scheduledMatchGuid %s", value.constData())
            << "{\"scheduledMatchGuid\":" + value + "}" << qint64(0) << text << false;
        QTest::addRow("guid %s", value.constData())
            << "{\"guid\":" + value + "}" << qint64(0) << false << text;
    }
    QTest::newRow("everything well formed")
        << QByteArray(
               R"({"guid":"g","scheduledMatchGuid":"m","scheduled":0,"assignedTable":"T","teams":[],"timeRemaining":3})")
        << qint64(0) << true << true;
}

void tst_QRBHostileServer::wrongTypesAndNulls()
{
    QFETCH(QByteArray, body);
    QFETCH(qint64, scheduled);
    QFETCH(bool, proposes);
    QFETCH(bool, creates);

    TestHttpServer server;
    server.setHandler([&](const RecordedRequest &) { return ScriptedReply::json(body); });
    QRBRestClient client(*m_settings);
    client.setTarget(server.url());

    QRBMatch match(client);
    match.beginPollingForConfirmationWithJSON({{"scheduledMatchGuid", "m1"}});
    QTRY_VERIFY(match.matchFound());
    QCOMPARE(match.scheduled(), scheduled);
    QCOMPARE(match.pollTimer().isActive(), scheduled == 0);

    QRBMatchRequest request(*m_settings, client, match);
    bool created = false;
    bool done = false;
    request.createMatchFromOptions({{"names", "A"}}, [&](bool ok) {
        created = ok;
        done = true;
    });
    QTRY_VERIFY(done);
    QCOMPARE(created, creates);

    request.setPendingMatch(true);
    request.setPollingGuid("r1");
    request.applyPoll(QRBResponse(200, body, std::nullopt));
    QCOMPARE(request.pendingMatch(), !proposes);
}

void tst_QRBHostileServer::twoHundredPollsInFlight()
{
    TestHttpServer server;
    server.setHolding(true);
    QRBRestClient client(*m_settings);
    client.setTarget(server.url());
    QRBMatch match(client);
    match.beginPollingForConfirmationWithJSON({{"scheduledMatchGuid", "m1"}});
    for (int i = 1; i < 200; ++i)
        match.pollForConfirmation();

    // The toolkit sends a few at a time per host; answer whatever has arrived until all have.
    qsizetype answered = 0;
    int notes = 0;
    connect(&match, &QRBMatch::timeRemainingChanged, this, [&] { ++notes; });
    QVERIFY(QTest::qWaitFor(
        [&] {
            while (answered < server.heldCount()) {
                server.answerHeld(answered,
                                  ScriptedReply::json(R"({"scheduled":0,"timeRemaining":)" +
                                                      QByteArray::number(answered) + "}"));
                ++answered;
            }
            return notes == 200;
        },
        30000));
    QCOMPARE(server.requests.size(), 200);
    QVERIFY(match.pollTimer().isActive());
    QCOMPARE(match.scheduled(), 0);
}

QTEST_GUILESS_MAIN(tst_QRBHostileServer)
#include "tst_QRBHostileServer.moc"
