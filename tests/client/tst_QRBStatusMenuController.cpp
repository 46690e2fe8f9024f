#include "TestHttpServer.h"
#include "app/QRBStatusMenuController.h"
#include "matchmaking/QRBMatch.h"
#include "matchmaking/QRBMatchRequest.h"
#include "server/QRBRestClient.h"

#include <QSettings>
#include <QTemporaryDir>
#include <QTest>

class tst_QRBStatusMenuController : public QObject
{
    Q_OBJECT

private Q_SLOTS:
    void init();
    void requestBecomesAConfirmedMatch();

private:
    int requestsTo(const QString &path) const
    {
        int count = 0;
        for (const RecordedRequest &request : m_server->requests)
            count += request.path == path && request.method == "GET";
        return count;
    }

    std::unique_ptr<QTemporaryDir> m_dir;
    std::unique_ptr<QSettings> m_settings;
    std::unique_ptr<TestHttpServer> m_server;
};

void tst_QRBStatusMenuController::init()
{
    m_dir = std::make_unique<QTemporaryDir>();
    m_settings = std::make_unique<QSettings>(m_dir->filePath("qrb.ini"), QSettings::IniFormat);
    m_server = std::make_unique<TestHttpServer>();
    m_settings->setValue("target", m_server->url());
}

void tst_QRBStatusMenuController::requestBecomesAConfirmedMatch()
{
    int matchPolls = 0;
    m_server->setHandler([&](const RecordedRequest &request) {
        if (request.path == "/info")
            return ScriptedReply::json(R"({"name":"test"})");
        if (request.path == "/match_requests")
            return ScriptedReply::json(R"({"guid":"r1"})");
        if (request.path == "/match_requests/r1")
            return ScriptedReply::json(R"({"scheduledMatchGuid":"m1"})");
        if (request.path == "/matches/m1" && request.method == "GET") {
            // Open for two polls, then confirmed.
            return ScriptedReply::json(++matchPolls < 3 ? R"({"scheduled":0,"timeRemaining":30})"
                                                        : R"({"scheduled":1,"timeRemaining":28})");
        }
        return ScriptedReply::json("{}", 404);
    });

    QRBStatusMenuController controller(*m_settings);
    QRBMatchRequest &request = controller.request();
    QRBMatch &match = controller.currentMatch();
    QVERIFY(!request.pendingMatch());

    bool pendingAfterCreation = false;
    request.createMatchFromOptions(
        {{"requestTTL", 5}, {"names", "Ann"}, {"numPlayers", 1}, {"matchType", "singles"}},
        [&](bool created) { pendingAfterCreation = created && request.pendingMatch(); });
    QTRY_VERIFY(pendingAfterCreation);
    QTRY_VERIFY(match.matchFound());
    QVERIFY(!request.pendingMatch());
    QCOMPARE(match.matchRequestGuid(), "r1");
    QCOMPARE(match.pollTimer().interval(), 1000);
    QVERIFY(match.pollTimer().isActive());

    // Each tick of the one-second timer polls the match until it is settled.
    while (match.scheduled() == 0) {
        const int before = requestsTo("/matches/m1");
        QVERIFY(match.pollTimer().isActive());
        match.pollForConfirmation();
        QTRY_VERIFY(requestsTo("/matches/m1") > before);
        QTest::qWait(20);
    }
    QCOMPARE(match.scheduled(), 1);
    QVERIFY(!match.pollTimer().isActive());
    QCOMPARE(requestsTo("/matches/m1"), 3);
}

QTEST_MAIN(tst_QRBStatusMenuController)
#include "tst_QRBStatusMenuController.moc"
