/*
 * Plays matches through the client's classes over real HTTP and HTTPS, with the server and the
 * players in one thread. init() stacks matchmaker, service and server anew for each data row;
 * flow() pairs two players from makePlayer() and drives their answers, while overHttps() puts a
 * TLS server in front of the same service. Nothing is answered unless the event loop runs, so the
 * steps wait with QTRY macros and qWaitFor. The matchmaker's time is m_now, which moves only when
 * a test moves it.
 */
#include "QRBHttpServer.h"
#include "QRBMatchmaker.h"
#include "QRBMatchmakerService.h"
#include "matchmaking/QRBMatch.h"
#include "matchmaking/QRBMatchRequest.h"
#include "server/QRBHttpExchange.h"
#include "server/QRBRestClient.h"

#include <QFile>
#include <QJsonArray>

#include <QProcess>
#include <QScopeGuard>
#include <QSettings>
#include <QSslConfiguration>
#include <QSslKey>
#include <QTemporaryDir>
#include <QTest>

using namespace std::chrono;

/// The client's own models against an in-process matchmaker, as two players would use them.
class tst_QRBEndToEnd : public QObject
{
    Q_OBJECT

private Q_SLOTS:
    void init();
    void cleanup();
    void flow_data();
    void flow();
    void overHttps_data();
    void overHttps();

private:
    // The order of the members matters: each is built from those above it and destroyed before
    // them. A settings file per player keeps two players in one process from sharing stored
    // values.
    struct Player
    {
        QTemporaryDir dir;
        QSettings settings{dir.filePath("qrb.ini"), QSettings::IniFormat};
        QRBRestClient client{settings};
        QRBMatch match{client};
        QRBMatchRequest request{settings, client, match};
    };
    std::unique_ptr<Player> makePlayer(const QString &names);

    milliseconds m_now{10'000'000};
    std::unique_ptr<QRBMatchmaker> m_matchmaker;
    std::unique_ptr<QRBMatchmakerService> m_service;
    std::unique_ptr<QRBHttpServer> m_server;
    QString m_url;
};

void tst_QRBEndToEnd::init()
{
    QRBMatchmaker::Settings settings;
    settings.tables = {"Table 1"};
    m_matchmaker = std::make_unique<QRBMatchmaker>(settings, [this] { return m_now; });
    m_service = std::make_unique<QRBMatchmakerService>(*m_matchmaker);
    m_server = std::make_unique<QRBHttpServer>(
        [this](const QRBHttpServer::Request &request, const QRBHttpServer::Reply &reply) {
            m_service->handle(request, reply);
        });
    // Port 0 lets the system pick a free one, so the address can only be built from what listen()
    // returns.
    m_url = "http://127.0.0.1:" + QString::number(m_server->listen(QHostAddress::LocalHost, 0));
}

void tst_QRBEndToEnd::cleanup()
{
    // The server goes first because its handler calls m_service. The next init() replaces the
    // matchmaker before the service that refers to it, and no request may arrive in between.
    m_server.reset();
}

// Returns a player whose request the server has accepted. A refusal leaves created false just as
// silence does, so both end in null after 5 seconds.
std::unique_ptr<tst_QRBEndToEnd::Player> tst_QRBEndToEnd::makePlayer(const QString &names)
{
    auto player = std::make_unique<Player>();
    player->client.updateTarget(m_url);
    bool created = false;
    player->request.createMatchFromOptions(
        {{"requestTTL", 10}, {"names", names}, {"numPlayers", 1}, {"matchType", "singles"}},
        [&](bool ok) { created = ok; });
    if (!QTest::qWaitFor([&] { return created; }, 5000))
        return nullptr;
    return player;
}

void tst_QRBEndToEnd::flow_data()
{
    QTest::addColumn<QString>("ending"); // what happens once both see the proposal
    QTest::addColumn<qint64>("scheduled");
    // The cast matters: QTest requires each value to have exactly the type of its column, and a
    // plain 1 would be an int.
    QTest::newRow("both accept") << "accept" << qint64(1);
    QTest::newRow("one rejects") << "reject" << qint64(-1);
    QTest::newRow("the countdown runs out") << "timeout" << qint64(-1);
}

void tst_QRBEndToEnd::flow()
{
    QFETCH(QString, ending);
    QFETCH(qint64, scheduled);

    auto ann = makePlayer("Ann");
    QVERIFY(ann);
    QVERIFY(ann->request.pendingMatch());
    auto bob = makePlayer("Bob");
    QVERIFY(bob);

    // Bob's first poll, sent at creation, already finds the match; Ann finds it at her next tick.
    QTRY_VERIFY(bob->match.matchFound());
    QVERIFY(ann->request.pendingMatch());
    ann->request.pollForMatchUpdates();
    QTRY_VERIFY(ann->match.matchFound());
    for (Player *player : {ann.get(), bob.get()}) {
        QVERIFY(!player->request.pendingMatch());
        QCOMPARE(player->match.scheduled(), 0);
        QCOMPARE(player->match.assignedTable(), QJsonValue("Table 1"));
        // Exactly 30 however slow the machine is, since m_now has not moved since the proposal was
        // made.
        QCOMPARE(player->match.timeRemaining(), QJsonValue(30));
        QVERIFY(player->match.pollTimer().isActive());
    }
    // Ann asked first and is team 0; the checks of "confirmed" at the end rely on this order.
    QCOMPARE(ann->match.teams().toArray().at(0)["names"].toString(), "Ann");
    QCOMPARE(ann->match.teams().toArray().at(1)["names"].toString(), "Bob");

    // Each answer reaches the server before the next step: wait until the player's replies
    // are in, not for a fixed time, which a loaded machine can outlast. Ann answers first.
    const auto answered = [](const Player &player) {
        return player.client.findChildren<QRBHttpExchange *>().isEmpty();
    };
    ann->match.acceptMatch();
    QTRY_VERIFY(answered(*ann));
    // In the timeout row neither branch runs: Bob stays silent, and the wait below only lets
    // requests already under way finish.
    if (ending == "accept")
        bob->match.acceptMatch();
    else if (ending == "reject")
        bob->match.rejectMatch();
    QTRY_VERIFY(answered(*bob));
    // One second more than the 30 that were left. The clock moves only after Ann's answer is in,
    // so her acceptance still counts as in time.
    if (ending == "timeout")
        m_now += seconds(31);
    // Polled by hand, so that the test does not depend on when the poll timers fire.
    for (Player *player : {ann.get(), bob.get()}) {
        player->match.pollForConfirmation();
        QTRY_COMPARE(player->match.scheduled(), scheduled);
        QVERIFY(!player->match.pollTimer().isActive());
    }
    const QJsonArray teams = ann->match.teams().toArray();
    QCOMPARE(teams.at(0)["confirmed"].toString(), "accepted");
    // Ann's acceptance stays on record even when the match fails, so only Bob's entry differs
    // between the rows.
    QCOMPARE(teams.at(1)["confirmed"].toString(), ending == "accept"   ? "accepted"
                                                  : ending == "reject" ? "rejected"
                                                                       : "waiting");
}

void tst_QRBEndToEnd::overHttps_data()
{
    QTest::addColumn<bool>("trusted");
    QTest::newRow("trusted certificate") << true;
    QTest::newRow("unknown certificate") << false;
}

void tst_QRBEndToEnd::overHttps()
{
    QFETCH(bool, trusted);
    // A throw-away self-signed certificate for 127.0.0.1.
    QTemporaryDir dir;
    const QString cert = dir.filePath("cert.pem");
    const QString key = dir.filePath("key.pem");
    QProcess openssl;
    openssl.start("openssl",
                  {"req", "-x509", "-newkey", "ec", "-pkeyopt", "ec_paramgen_curve:prime256v1",
                   "-nodes", "-keyout", key, "-out", cert, "-days", "2", "-subj", "/CN=127.0.0.1",
                   "-addext", "subjectAltName=IP:127.0.0.1"});
    QVERIFY2(openssl.waitForFinished(20000) && openssl.exitCode() == 0,
             "openssl is needed (./dev installs it)");
    QFile keyFile(key);
    QVERIFY(keyFile.open(QIODevice::ReadOnly));
    QSslConfiguration tls = QSslConfiguration::defaultConfiguration();
    tls.setLocalCertificateChain(QSslCertificate::fromPath(cert));
    tls.setPrivateKey(QSslKey(&keyFile, QSsl::Ec));
    QRBHttpServer server(
        [this](const QRBHttpServer::Request &request, const QRBHttpServer::Reply &reply) {
            m_service->handle(request, reply);
        });
    server.setTls(tls);
    const quint16 port = server.listen(QHostAddress::LocalHost, 0);
    QVERIFY(port);

    // The client verifies the server against the default trust, to which a trusting user has
    // added this certificate.
    const QSslConfiguration saved = QSslConfiguration::defaultConfiguration();
    // The default configuration belongs to the whole process, and a failing check returns early.
    // The guard restores it on each way out, so that the trusted row's certificate is not still
    // trusted in the unknown row.
    const auto restore =
        qScopeGuard([&saved] { QSslConfiguration::setDefaultConfiguration(saved); });
    if (trusted) {
        QSslConfiguration trusting = saved;
        trusting.addCaCertificates(QSslCertificate::fromPath(cert));
        QSslConfiguration::setDefaultConfiguration(trusting);
    }
    // Made only once the default trust is settled, so none of its requests can go out under the
    // earlier one.
    Player player;
    player.client.setTarget("https://127.0.0.1:" + QString::number(port));
    std::optional<QRBResponse> response;
    player.client.get("/info", [&](const QRBResponse &r) { response = r; });
    // The optional tells "no answer yet" from "answered with a failure": the unknown row also
    // waits for its callback, which then brings an error.
    QTRY_VERIFY_WITH_TIMEOUT(response.has_value(), 10000);
    QCOMPARE(response->success(), trusted);
    // With an unknown certificate the TLS handshake fails before any HTTP is exchanged, so there
    // is no status to report and 0 stands in its place.
    QCOMPARE(response->statusCode(), trusted ? 200 : 0);
    QCOMPARE(response->error().has_value(), !trusted);
}

// The guiless main gives the tests a QCoreApplication, enough for the event loop and the network,
// and needs no display.
QTEST_GUILESS_MAIN(tst_QRBEndToEnd)
#include "tst_QRBEndToEnd.moc"
