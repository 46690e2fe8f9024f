#include "ClientFixture.h"
#include "RawTcpServer.h"
#include "TestHttpServer.h"
#include "matchmaking/QRBMatch.h"
#include "matchmaking/QRBMatchRequest.h"
#include "server/QRBRestClient.h"

#include <QElapsedTimer>
#include <QFile>
#include <QJsonArray>
#include <QProcess>
#include <QScopeGuard>
#include <QSettings>
#include <QTemporaryDir>
#include <QTest>
#include <QTimer>

#include <atomic>
#include <thread>

#include <sched.h>
#include <unistd.h>

using namespace std::chrono_literals;

/// Whatever a server does, every exchange ends in one response with the documented outcome,
/// the models change only where an answer says so, and memory stays bounded.
class tst_QRBHostileServer : public QObject, protected ClientFixture
{
    Q_OBJECT

private Q_SLOTS:
    void init();
    void misbehaviours_data();
    void misbehaviours();
    void wrongTypesAndNulls_data();
    void wrongTypesAndNulls();
    void twoHundredPollsInFlight();
    void floodFromAnotherProcess_data();
    void floodFromAnotherProcess();
    void dripFromAnotherProcess();
    void redirectToAnotherPort();
    void acceptWhilePollsDrip();
    void noStrayAnswerOnKeptConnections_data();
    void noStrayAnswerOnKeptConnections();
    void aQuickAnswerIsNoStray();

private:
    // Starts the flooding server of another process; its address, or an empty text on failure.
    static QString startFloodServer(QProcess &server, const QString &mode, int seconds);
    // The lines the server has printed since the last call.
    static QList<QByteArray> linesFrom(QProcess &server);
    static qint64 peakRssKiB();
    static qint64 rssKiB();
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

qint64 tst_QRBHostileServer::rssKiB()
{
    // Read without Qt, from the sampling thread as well.
    FILE *statm = std::fopen("/proc/self/statm", "r");
    if (!statm)
        return 0;
    long long size = 0;
    long long resident = 0;
    const int read = std::fscanf(statm, "%lld %lld", &size, &resident);
    std::fclose(statm);
    return read == 2 ? resident * (::sysconf(_SC_PAGESIZE) / 1024) : 0;
}

namespace {
// Samples the resident size from a thread of its own, so that the samples go on while the main
// thread is busy: that is exactly when the toolkit's reading thread could run away.
class RssSampler
{
public:
    explicit RssSampler(qint64 (*read)())
        : m_thread([this, read] {
            while (!m_stop) {
                m_peak = std::max(m_peak.load(), read());
                std::this_thread::sleep_for(std::chrono::milliseconds(5));
            }
        })
    {}
    ~RssSampler() { stop(); }
    qint64 stop()
    {
        m_stop = true;
        if (m_thread.joinable())
            m_thread.join();
        return m_peak;
    }

private:
    std::atomic<bool> m_stop = false;
    std::atomic<qint64> m_peak = 0;
    std::thread m_thread;
};
} // namespace

void tst_QRBHostileServer::init()
{
    makeFixture(Parts::Settings);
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
    QTest::newRow("refused") << "refused" << false << false;
    QTest::newRow("reset before the answer") << "reset" << false << false;
    QTest::newRow("1 GiB body") << "1 GiB body" << false << false;
    QTest::newRow("endless chunked body") << "endless chunked" << false << false;
    QTest::newRow("trickle just inside the timeout") << "trickle" << true << true;
    QTest::newRow("stall") << "stall" << false << false;
    QTest::newRow("reset mid-body") << "reset mid-body" << false << false;
    QTest::newRow("body not UTF-8") << "not utf-8" << true << false;
    QTest::newRow("1025-deep JSON") << "deep" << true << false;
    // Redirects are not followed: each ends as the 3xx it is.
    QTest::newRow("redirect to itself") << "redirect loop" << true << false;
    QTest::newRow("redirect to a stall") << "redirect to a stall" << true << false;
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
        if (row == "reset") {
            socket->abort();
        } else if (row == "1 GiB body") {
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
    QString url = row == "https" ? QString(server.url()).replace("http:", "https:") : server.url();
    // A port that is bound but has no listener refuses, and stays ours: a closed server's port
    // could be taken by a test running beside this one, which would then get our request.
    QTcpSocket noListener;
    if (row == "refused") {
        QVERIFY(noListener.bind(QHostAddress::LocalHost, 0));
        url = "http://127.0.0.1:" + QString::number(noListener.localPort());
    }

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
    QCOMPARE(calls, 0); // never inside the call that started the request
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

    // Two hundred ticks against a server that holds every poll: only a few are in flight, the
    // rest left out. Answer them one by one, ticking after each: every answered poll notifies,
    // and no more than the few are ever held.
    qsizetype answered = 0;
    int notes = 0;
    qsizetype mostHeld = 0;
    connect(&match, &QRBMatch::timeRemainingChanged, this, [&] { ++notes; });
    QVERIFY(QTest::qWaitFor(
        [&] {
            mostHeld = std::max(mostHeld, server.heldCount() - answered);
            while (answered < server.heldCount()) {
                server.answerHeld(answered,
                                  ScriptedReply::json(R"({"scheduled":0,"timeRemaining":)" +
                                                      QByteArray::number(answered) + "}"));
                ++answered;
            }
            for (int i = 0; i < 10; ++i)
                match.pollForConfirmation();
            return answered >= 200 && notes == answered;
        },
        30000));
    QCOMPARE(mostHeld, qsizetype(QRBRestClient::maxPollsInFlight));
    QVERIFY(match.pollTimer().isActive());
    QCOMPARE(match.scheduled(), 0);
}

QString tst_QRBHostileServer::startFloodServer(QProcess &server, const QString &mode, int seconds)
{
    server.start(QStringLiteral(QRB_FLOOD_SERVER), {mode, QString::number(seconds)});
    if (!server.waitForStarted() || !QTest::qWaitFor([&] { return server.canReadLine(); }, 10000))
        return {};
    const QByteArray portLine = server.readLine().trimmed();
    if (!portLine.startsWith("port "))
        return {};
    return "http://127.0.0.1:" + QString::fromLatin1(portLine.mid(5));
}

QList<QByteArray> tst_QRBHostileServer::linesFrom(QProcess &server)
{
    QList<QByteArray> lines;
    while (server.canReadLine())
        lines.append(server.readLine().trimmed());
    return lines;
}

void tst_QRBHostileServer::floodFromAnotherProcess_data()
{
    QTest::addColumn<QString>("mode");
    QTest::newRow("header lines without end") << "headers";
    QTest::newRow("endless chunked body") << "endless";
    QTest::newRow("1 GiB body, declared") << "declared";
    QTest::newRow("1 GiB body, ended by closing") << "undeclared";
}

void tst_QRBHostileServer::floodFromAnotherProcess()
{
    QFETCH(QString, mode);
    constexpr int streamSeconds = 8;

    QProcess server;
    const auto stopServer = qScopeGuard([&server] {
        server.kill();
        server.waitForFinished();
    });
    server.start(QStringLiteral(QRB_FLOOD_SERVER), {mode, QString::number(streamSeconds)});
    QVERIFY(server.waitForStarted());
    QTRY_VERIFY_WITH_TIMEOUT(server.canReadLine(), 10000);
    const QByteArray portLine = server.readLine().trimmed();
    QVERIFY2(portLine.startsWith("port "), portLine.constData());

    const qint64 before = rssKiB();
    RssSampler sampler(&tst_QRBHostileServer::rssKiB);
    QRBRestClient client(*m_settings, 10s);
    client.setTarget("http://127.0.0.1:" + QString::fromLatin1(portLine.mid(5)));
    int calls = 0;
    std::optional<QRBResponse> response;
    client.get("/info", [&](const QRBResponse &r) {
        ++calls;
        response = r;
    });
    // A busy main thread (a slow display, a long layout): the network thread goes on reading
    // meanwhile, and must stop once it is a buffer ahead.
    std::this_thread::sleep_for(1500ms);

    // The client gives up on the body, and closes the connection while the stream still runs.
    QTRY_VERIFY_WITH_TIMEOUT(server.canReadLine(), (streamSeconds + 20) * 1000);
    const QByteArray report = server.readLine().trimmed();
    QTRY_COMPARE_WITH_TIMEOUT(calls, 1, 10000);
    const qint64 growth = sampler.stop() - before;

    qInfo("%s: resident size grew by at most %lld KiB; the server %s", qPrintable(mode),
          static_cast<long long>(growth), report.constData());
    // Unbounded reading grows by gigabytes within the stream's seconds.
    QVERIFY2(growth < 256 * 1024, qPrintable(QString::number(growth) + " KiB"));
    QVERIFY(response->error().has_value());
    QCOMPARE(response->statusCode(), 0);
    QVERIFY(!response->success());
    // The aborted reply stopped reading: the server saw the close while it was still writing,
    // having written little more than the cut and what the kernel buffers.
    QVERIFY2(report.startsWith("closed after "), report.constData());
    QVERIFY2(report.mid(13).split(' ').first().toLongLong() < 256 * 1024 * 1024,
             report.constData());
}

void tst_QRBHostileServer::dripFromAnotherProcess()
{
    // A byte every two seconds: each restarts the three seconds without progress, so only the
    // deadline can end the exchange.
    QProcess server;
    const auto stopServer = qScopeGuard([&server] {
        server.kill();
        server.waitForFinished();
    });
    const QString url = startFloodServer(server, "drip", 30);
    QVERIFY(!url.isEmpty());
    QRBRestClient client(*m_settings, 3s, 5s);
    client.setTarget(url);
    int calls = 0;
    std::optional<QRBResponse> response;
    QElapsedTimer clock;
    clock.start();
    client.get("/matches/m1", [&](const QRBResponse &r) {
        ++calls;
        response = r;
    });
    QTRY_VERIFY_WITH_TIMEOUT(calls > 0, 15000);
    const qint64 millis = clock.elapsed();
    QTest::qWait(50);
    qInfo("a body dripped a byte every 2 s ended after %lld ms (deadline 5 s)",
          static_cast<long long>(millis));
    QCOMPARE(calls, 1);
    QVERIFY(millis >= 4500); // a coarse timer may fire 5 % early
    QVERIFY(response->error().has_value());
    QCOMPARE(response->statusCode(), 0);
    QVERIFY(!response->success());
}

void tst_QRBHostileServer::redirectToAnotherPort()
{
    QProcess server;
    const auto stopServer = qScopeGuard([&server] {
        server.kill();
        server.waitForFinished();
    });
    const QString url = startFloodServer(server, "redirect", 30);
    QVERIFY(!url.isEmpty());
    QRBRestClient client(*m_settings, 3s, 5s);
    client.setTarget(url);

    // A GET, and the user's answer with its names: neither goes elsewhere.
    int calls = 0;
    QList<QRBResponse> responses;
    const auto record = [&](const QRBResponse &r) {
        ++calls;
        responses.append(r);
    };
    client.get("/matches/m1", record);
    client.put("/matches/m1", {{"accepted", true}, {"matchRequestGuid", "r1"}}, record);
    QTRY_VERIFY_WITH_TIMEOUT(calls >= 2, 10000);
    QList<QByteArray> lines = linesFrom(server);
    QTest::qWait(300);
    lines += linesFrom(server);
    QCOMPARE(calls, 2);
    for (const QRBResponse &response : responses) {
        QCOMPARE(response.statusCode(), 307);
        QVERIFY(!response.error().has_value());
        QVERIFY(!response.success());
    }
    QVERIFY(lines.contains("GET /matches/m1 arrived"));
    QVERIFY(lines.contains("PUT /matches/m1 arrived"));
    for (const QByteArray &line : lines)
        QVERIFY2(!line.startsWith("followed"), line.constData());
}

void tst_QRBHostileServer::acceptWhilePollsDrip()
{
    QProcess server;
    const auto stopServer = qScopeGuard([&server] {
        server.kill();
        server.waitForFinished();
    });
    const QString url = startFloodServer(server, "drip", 60);
    QVERIFY(!url.isEmpty());
    // Progress keeps every poll alive until the deadline, far beyond this test's waits.
    QRBRestClient client(*m_settings, 10s, 30s);
    client.setTarget(url);

    // Both kinds of poll, each at its most in flight, and more GETs than a browser would open
    // connections to one server: every one is held by a dripping answer.
    QRBMatch match(client);
    match.setMatchRequestGuid("r1");
    match.beginPollingForConfirmationWithJSON({{"scheduledMatchGuid", "m1"}});
    QRBMatchRequest request(*m_settings, client, match);
    request.setPendingMatch(true);
    request.setPollingGuid("r1");
    for (int i = 0; i < 10; ++i) {
        match.pollForConfirmation();
        request.pollForMatchUpdates();
    }
    int gets = 0;
    for (int i = 0; i < 8; ++i)
        client.get("/info", [&](const QRBResponse &) { ++gets; });
    QList<QByteArray> lines;
    const auto arrived = [&](const QByteArray &prefix) {
        lines += linesFrom(server);
        return std::count_if(lines.begin(), lines.end(),
                             [&](const QByteArray &line) { return line.startsWith(prefix); });
    };
    const auto polls = qsizetype(QRBRestClient::maxPollsInFlight);
    QTRY_COMPARE_WITH_TIMEOUT(arrived("GET"), 2 * polls + 8, 10000);
    QTest::qWait(2500); // a drip or two: they are alive and still in flight
    QCOMPARE(arrived("GET /matches/m1"), polls);
    QCOMPARE(arrived("GET /match_requests/r1"), polls);

    QElapsedTimer clock;
    clock.start();
    match.acceptMatch();
    QTRY_VERIFY_WITH_TIMEOUT(arrived("PUT /matches/m1 arrived") == 1, 10000);
    const qint64 millis = clock.elapsed();
    qInfo("with 14 GETs dripping, the answer reached the server %lld ms after Accept",
          static_cast<long long>(millis));
    // It did not wait for a poll to end: none has.
    QCOMPARE(gets, 0);
    QCOMPARE(arrived("GET"), 2 * polls + 8);
}

void tst_QRBHostileServer::noStrayAnswerOnKeptConnections_data()
{
    QTest::addColumn<QString>("first"); // the path whose answer a stray follows
    QTest::newRow("a second answer after the first") << "/stray";
    QTest::newRow("a 204's body after its head") << "/204";
}

void tst_QRBHostileServer::noStrayAnswerOnKeptConnections()
{
    QFETCH(QString, first);
    constexpr int rounds = 18;
    QProcess server;
    const auto stopServer = qScopeGuard([&server] {
        server.kill();
        server.waitForFinished();
    });
    const QString url = startFloodServer(server, "stray", 60);
    QVERIFY(!url.isEmpty());
    QRBRestClient client(*m_settings, 5s);
    client.setTarget(url);
    const auto get = [&client](const QString &path) {
        std::optional<QRBResponse> response;
        client.get(path, [&](const QRBResponse &r) { response = r; });
        (void)QTest::qWaitFor([&] { return response.has_value(); }, 10000);
        return response;
    };

    int wrong = 0;
    for (int round = 0; round < rounds; ++round) {
        const std::optional<QRBResponse> answer = get(first);
        QVERIFY(answer);
        QVERIFY(!answer->error());
        // Busy for longer than the stray takes to come: it waits in the kernel, unread, on the
        // connection that the next GET would take.
        std::this_thread::sleep_for(50ms);
        for (const QString &path : {QStringLiteral("/b"), QStringLiteral("/c")}) {
            const std::optional<QRBResponse> response = get(path);
            QVERIFY(response);
            if (response->data() != R"({"path":")" + path.toLatin1() + "\"}") {
                qWarning("round %d: %s got \"%s\"", round, qPrintable(path),
                         response->data().constData());
                ++wrong;
            }
        }
    }
    const QList<QByteArray> lines = linesFrom(server);
    qInfo("%d rounds of %s, each followed by a stray: %d wrong answers, %lld connections", rounds,
          qPrintable(first), wrong,
          static_cast<long long>(std::count_if(lines.begin(), lines.end(), [](const QByteArray &l) {
              return l.startsWith("connection ");
          })));
    QCOMPARE(wrong, 0);
}

void tst_QRBHostileServer::aQuickAnswerIsNoStray()
{
#ifndef Q_OS_LINUX
    QSKIP("pins the test and its server to one core with sched_setaffinity");
#else
    // On one core the server, woken by the request, often answers before the client's thread
    // runs on: an answer that is there right after the request was written is its answer, not
    // a stray, and the kept connection serves the next request too. Taken for a stray, the GET
    // went again on a new connection (17 of 40 on a busy machine).
    cpu_set_t before;
    QCOMPARE(sched_getaffinity(0, sizeof(before), &before), 0);
    cpu_set_t one;
    CPU_ZERO(&one);
    for (int cpu = 0; cpu < CPU_SETSIZE; ++cpu) {
        if (CPU_ISSET(cpu, &before)) {
            CPU_SET(cpu, &one);
            break;
        }
    }
    QCOMPARE(sched_setaffinity(0, sizeof(one), &one), 0);
    const auto unpin = qScopeGuard([&before] { sched_setaffinity(0, sizeof(before), &before); });
    QProcess server;
    const auto stopServer = qScopeGuard([&server] {
        server.kill();
        server.waitForFinished();
    });
    const QString url = startFloodServer(server, "stray", 60);
    QVERIFY(!url.isEmpty());
    QRBRestClient client(*m_settings, 5s);
    client.setTarget(url);
    constexpr int requests = 40;
    for (int i = 0; i < requests; ++i) {
        std::optional<QRBResponse> response;
        client.get(QStringLiteral("/b"), [&](const QRBResponse &r) { response = r; });
        QTRY_VERIFY(response.has_value());
        QCOMPARE(response->data(), R"({"path":"/b"})");
    }
    QTRY_VERIFY(server.canReadLine());
    const QList<QByteArray> lines = linesFrom(server);
    const auto connections = std::count_if(lines.begin(), lines.end(), [](const QByteArray &l) {
        return l.startsWith("connection ");
    });
    qInfo("%d GETs, answered at once, took %lld connection(s)", requests,
          static_cast<long long>(connections));
    QCOMPARE(connections, 1);
#endif
}

QTEST_GUILESS_MAIN(tst_QRBHostileServer)
#include "tst_QRBHostileServer.moc"
