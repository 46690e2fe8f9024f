/*
 * Follows a match request from its creation through its polls to the point where it is handed to
 * the match as a proposal or ends. init() gives the test server a handler that looks up m_replies
 * by path, so a test scripts an answer by inserting it before the request goes out.
 * createPending() is the usual start: it creates request "r1" and returns once it is pending. From
 * there the tests call pollForMatchUpdates() themselves and do not wait for the ten-second timer,
 * and some hold answers back on the server to make them arrive late.
 */
#include "ClientFixture.h"
#include "TestHttpServer.h"
#include "matchmaking/QRBMatch.h"
#include "matchmaking/QRBMatchRequest.h"
#include "server/QRBHttpExchange.h"
#include "server/QRBRestClient.h"

#include <QElapsedTimer>
#include <QJsonDocument>
#include <QSettings>
#include <QTemporaryDir>
#include <QTest>
#include <QTimer>

class tst_QRBMatchRequest : public QObject, protected ClientFixture
{
    Q_OBJECT

private Q_SLOTS:
    void init();
    void startsIdleWithNothingStored();
    void optionsAreStoredWhateverTheAnswer();
    void creation_data();
    void creation();
    void pollAnswers_data();
    void pollAnswers();
    void lateProposalIsDropped();
    void secondCreationReplacesTheGuid();
    void timeLeftInRequest_data();
    void timeLeftInRequest();
    void optionsComeBackAfterARestart();
    void timerPollsEveryTenSecondsNeverEarly();

private:
    // Counts requests of any method whose path matches exactly, so "/match_requests" does not
    // include "/match_requests/r1".
    int requestsTo(const QString &path) const
    {
        int count = 0;
        for (const RecordedRequest &request : m_server->requests)
            count += request.path == path;
        return count;
    }
    // A complete set of options with valid types. requestTTL is in minutes, as the rows of
    // timeLeftInRequest_data() show.
    QJsonObject options() const
    {
        return {{"requestTTL", 30},
                {"names", "Jack & Jill"},
                {"numPlayers", 2},
                {"matchType", "doubles"}};
    }
    // Creates a request that the server names "r1" and waits until it is pending.
    void createPending()
    {
        m_replies.insert("/match_requests", ScriptedReply::json(R"({"guid":"r1"})"));
        bool done = false;
        bool pending = false;
        // pendingMatch() is read inside the callback, so this also checks that the request is
        // already pending when the caller hears of it.
        m_request->createMatchFromOptions(options(), [&](bool) {
            done = true;
            pending = m_request->pendingMatch();
        });
        QTRY_VERIFY(done);
        QVERIFY(pending);
    }

    std::unique_ptr<QRBMatchRequest> m_request;
    // Answers by request path. The handler reads this at the time of each request, so a test can
    // replace an answer halfway.
    QHash<QString, ScriptedReply> m_replies;
};

// Paths without a scripted answer get an empty 204, which a poll takes as still waiting. Tests
// that care only about creation therefore need not script the polls that follow.
void tst_QRBMatchRequest::init()
{
    makeFixture();
    m_replies.clear();
    m_server->setHandler([this](const RecordedRequest &request) {
        return m_replies.value(request.path, ScriptedReply{204, {}});
    });
    m_request = std::make_unique<QRBMatchRequest>(*m_settings, *m_client, *m_match);
}

void tst_QRBMatchRequest::startsIdleWithNothingStored()
{
    QVERIFY(!m_request->pendingMatch());
    QVERIFY(!m_request->pollTimer().isActive());
    // Read by name through the property system: an option that was never stored must be an invalid
    // QVariant and not an empty text or zero.
    for (const char *key : {"names", "matchType", "numPlayers", "requestTTL"})
        QVERIFY2(!m_request->property(key).isValid(), key);
}

// Options are kept even when the creation fails, and a key the request has no property for,
// "colour", is both stored and sent on unchanged.
void tst_QRBMatchRequest::optionsAreStoredWhateverTheAnswer()
{
    m_replies.insert("/match_requests", ScriptedReply::json(R"({"error":"down"})", 500));
    QJsonObject withExtra = options();
    withExtra.insert("colour", "blue");
    const QDateTime before = QDateTime::currentDateTimeUtc();
    QList<bool> results;
    m_request->createMatchFromOptions(withExtra, [&](bool created) { results << created; });

    // Stored and reloaded at once, before any answer.
    QVERIFY(results.isEmpty());
    QCOMPARE(m_settings->value("names").toString(), "Jack & Jill");
    QCOMPARE(m_settings->value("colour").toString(), "blue");
    QCOMPARE(m_request->names().toString(), "Jack & Jill");
    QCOMPARE(m_request->requestTTL().toInt(), 30);
    QCOMPARE(m_request->numPlayers().toInt(), 2);
    QCOMPARE(m_request->matchType().toString(), "doubles");
    QVERIFY(m_request->matchRequestDate() >= before);

    QTRY_COMPARE(results, QList<bool>{false});
    QVERIFY(!m_request->pendingMatch());
    // Something that must not happen cannot be waited for, so a poll sent by mistake gets 50 ms to
    // reach the server before the requests are counted.
    QTest::qWait(50);
    QCOMPARE(m_server->requests.size(), 1); // no poll
    const RecordedRequest &post = m_server->requests.first();
    QCOMPARE(post.method, "POST");
    QCOMPARE(QJsonDocument::fromJson(post.body).object(), withExtra);
}

// Creation succeeds only with a good status and an object whose guid is a text that is not empty.
// The 400 row carries a perfectly good guid, to show that the status counts as well.
void tst_QRBMatchRequest::creation_data()
{
    QTest::addColumn<int>("status");
    QTest::addColumn<QByteArray>("body");
    QTest::addColumn<bool>("created");
    QTest::newRow("named") << 200 << QByteArray(R"({"guid":"r1"})") << true;
    QTest::newRow("no guid") << 200 << QByteArray("{}") << false;
    QTest::newRow("guid not a string") << 200 << QByteArray(R"({"guid":17})") << false;
    QTest::newRow("guid null") << 200 << QByteArray(R"({"guid":null})") << false;
    QTest::newRow("guid empty") << 200 << QByteArray(R"({"guid":""})") << false;
    QTest::newRow("array") << 200 << QByteArray(R"([{"guid":"r1"}])") << false;
    QTest::newRow("400") << 400 << QByteArray(R"({"guid":"r1"})") << false;
    QTest::newRow("404") << 404 << QByteArray("{}") << false;
}

void tst_QRBMatchRequest::creation()
{
    QFETCH(int, status);
    QFETCH(QByteArray, body);
    QFETCH(bool, created);

    m_replies.insert("/match_requests", ScriptedReply::json(body, status));
    QList<bool> results;
    bool pollingAtCallback = false;
    m_request->createMatchFromOptions(options(), [&](bool result) {
        results << result;
        pollingAtCallback = m_request->pollTimer().isActive();
    });
    // Comparing the whole list also checks that the callback has run just once by then.
    QTRY_COMPARE(results, QList<bool>{created});
    QCOMPARE(m_request->pendingMatch(), created);
    QCOMPARE(pollingAtCallback, created); // the first poll went out before the callback
    if (created) {
        QCOMPARE(m_request->pollingGuid(), "r1");
        QTRY_COMPARE(requestsTo("/match_requests/r1"), 1);
    } else {
        QTest::qWait(50);
        QCOMPARE(m_server->requests.size(), 1);
    }
}

// Three outcomes: "gone" ends the request, "proposed" passes it to the match, and "waiting" keeps
// polling. Server errors and unreadable answers count as waiting, so a passing fault does not cost
// the user their request.
void tst_QRBMatchRequest::pollAnswers_data()
{
    QTest::addColumn<int>("status");
    QTest::addColumn<QByteArray>("body");
    QTest::addColumn<QString>("outcome"); // "gone", "proposed" or "waiting"
    QTest::newRow("404") << 404 << QByteArray() << "gone";
    // The status is decisive: a 404 ends the request even when its body names a match.
    QTest::newRow("404 with a proposal body")
        << 404 << QByteArray(R"({"scheduledMatchGuid":"m1"})") << "gone";
    QTest::newRow("proposal") << 200 << QByteArray(R"({"scheduledMatchGuid":"m1"})") << "proposed";
    QTest::newRow("still waiting, 204") << 204 << QByteArray() << "waiting";
    QTest::newRow("500") << 500 << QByteArray("{}") << "waiting";
    QTest::newRow("200 empty") << 200 << QByteArray() << "waiting";
    QTest::newRow("200 array") << 200 << QByteArray("[]") << "waiting";
    QTest::newRow("200 without a match") << 200 << QByteArray("{}") << "waiting";
    QTest::newRow("200 match not a string")
        << 200 << QByteArray(R"({"scheduledMatchGuid":9})") << "waiting";
    // Identifiers that cannot name a match are as good as none.
    QTest::newRow("200 match empty")
        << 200 << QByteArray(R"({"scheduledMatchGuid":""})") << "waiting";
    // As the last part of a path such as /matches/m1, "." and ".." would be relative steps and not
    // names, so they would lead to another address.
    QTest::newRow("200 match dot")
        << 200 << QByteArray(R"({"scheduledMatchGuid":"."})") << "waiting";
    QTest::newRow("200 match dot dot")
        << 200 << QByteArray(R"({"scheduledMatchGuid":".."})") << "waiting";
}

void tst_QRBMatchRequest::pollAnswers()
{
    QFETCH(int, status);
    QFETCH(QByteArray, body);
    QFETCH(QString, outcome);

    m_replies.insert("/match_requests/r1", ScriptedReply::json(body, status));
    // An open proposal, scheduled 0, keeps the match polling, which is what the timer check for
    // "proposed" relies on.
    m_replies.insert("/matches/m1", ScriptedReply::json(R"({"scheduled":0})"));
    createPending();
    QTRY_COMPARE(requestsTo("/match_requests/r1"), 1);
    QTest::qWait(50);

    // Either the request polls or it has finished, and only a proposal starts the match's own
    // timer. The guid is handed to the match in both finished cases, "gone" included, and is still
    // empty while waiting.
    QCOMPARE(m_request->pendingMatch(), outcome == "waiting");
    QCOMPARE(m_request->pollTimer().isActive(), outcome == "waiting");
    QCOMPARE(m_match->matchRequestGuid(), outcome == "waiting" ? QString() : QString("r1"));
    QCOMPARE(m_match->pollTimer().isActive(), outcome == "proposed");
    if (outcome == "proposed")
        QTRY_COMPARE(requestsTo("/matches/m1"), 1);
    if (outcome == "waiting") {
        // The next tick polls again.
        m_request->pollForMatchUpdates();
        QTRY_COMPARE(requestsTo("/match_requests/r1"), 2);
    }
}

// Two polls can be under way at once. Once one of them has brought a proposal, the answer to the
// other must not replace it.
void tst_QRBMatchRequest::lateProposalIsDropped()
{
    createPending();
    // The creation's own first poll is answered before the server starts holding.
    QTRY_VERIFY(m_client->findChildren<QRBHttpExchange *>().isEmpty());
    m_server->setHolding(true);
    m_request->pollForMatchUpdates();
    m_request->pollForMatchUpdates();
    QTRY_COMPARE(m_server->heldCount(), 2);
    // Counts the matchFoundChanged(false) signals. Taking up a proposal is expected to send one,
    // so a second would mean that the stale answer had been taken up too.
    int begun = 0;
    connect(m_match.get(), &QRBMatch::matchFoundChanged, this,
            [&](bool found) { begun += !found; });
    // Answered out of order on purpose: the poll at index 1 brings the proposal and the one at
    // index 0 comes after it.
    m_server->answerHeld(1, ScriptedReply::json(R"({"scheduledMatchGuid":"m1"})"));
    QTRY_COMPARE(begun, 1);
    m_server->answerHeld(0, ScriptedReply::json(R"({"scheduledMatchGuid":"m-stale"})"));
    QTest::qWait(100);
    QCOMPARE(begun, 1);
    QCOMPARE(m_match->matchPath(), "/matches/m1");
}

// A new creation takes over from the old one. The poll for r1 is held while r2 is created, so its
// answer arrives when r2 is already current.
void tst_QRBMatchRequest::secondCreationReplacesTheGuid()
{
    createPending();
    QTRY_VERIFY(m_client->findChildren<QRBHttpExchange *>().isEmpty());
    m_server->setHolding(true);
    m_request->pollForMatchUpdates();
    QTRY_COMPARE(m_server->heldCount(), 1);
    // Only new requests are answered again; the held poll for r1 stays open until answerHeld()
    // below.
    m_server->setHolding(false);
    m_replies.insert("/match_requests", ScriptedReply::json(R"({"guid":"r2"})"));
    bool done = false;
    m_request->createMatchFromOptions(options(), [&](bool) { done = true; });
    QTRY_VERIFY(done);
    QCOMPARE(m_request->pollingGuid(), "r2");
    QTRY_COMPARE(requestsTo("/match_requests/r2"), 1);
    // The earlier request's answer arrives: it no longer counts.
    m_server->answerHeld(0, ScriptedReply::json({}, 404));
    QTest::qWait(100);
    QVERIFY(m_request->pendingMatch());
    QVERIFY(m_request->pollTimer().isActive());
}

// The time left is the TTL in minutes times 60, less the age in seconds, and never below zero: 1
// minute made 20 s ago gives 60 - 20 = 40, while 120 s ago would give -60 and yields 0. Text that
// holds a number is converted, other text counts as 0, and a huge value is capped at the largest
// float.
void tst_QRBMatchRequest::timeLeftInRequest_data()
{
    QTest::addColumn<QVariant>("ttl");
    QTest::addColumn<int>("secondsAgo");
    QTest::addColumn<double>("expected");
    QTest::newRow("1 min, 20 s ago") << QVariant(1) << 20 << 40.0;
    QTest::newRow("1 min, 2 min ago") << QVariant(1) << 120 << 0.0;
    QTest::newRow("540 min, just made") << QVariant(540) << 0 << 32400.0;
    QTest::newRow("stored as text") << QVariant("30") << 60 << 1740.0;
    QTest::newRow("text that is no number") << QVariant("soon") << 0 << 0.0;
    QTest::newRow("absent") << QVariant() << 0 << 0.0;
    QTest::newRow("negative") << QVariant(-5) << 0 << 0.0;
    QTest::newRow("huge") << QVariant(1e300) << 0 << double(std::numeric_limits<float>::max());
}

void tst_QRBMatchRequest::timeLeftInRequest()
{
    QFETCH(QVariant, ttl);
    QFETCH(int, secondsAgo);
    QFETCH(double, expected);
    m_request->setRequestTTL(ttl);
    m_request->setMatchRequestDate(QDateTime::currentDateTimeUtc().addSecs(-secondsAgo));
    const double left = m_request->timeLeftInRequest();
    QVERIFY(left >= 0.0);
    // One second of slack covers the time that passes between setting the date and asking. For the
    // huge row a second means nothing next to rounding, so there a millionth of the expected value
    // applies.
    QVERIFY2(qAbs(left - expected) <= qMax(1.0, expected * 1e-6),
             qPrintable(QString::number(left)));
    QCOMPARE(double(float(left)), left); // single precision only
}

// A second request object on the same settings file stands in for the restarted program. The
// options return, but the pending state does not: a request has to be created anew.
void tst_QRBMatchRequest::optionsComeBackAfterARestart()
{
    createPending();
    // Writes the settings out to the file before it is opened a second time.
    m_settings->sync();
    QSettings reopened(settingsPath(), QSettings::IniFormat);
    QRBMatchRequest restarted(reopened, *m_client, *m_match);
    QVERIFY(!restarted.pendingMatch());
    QCOMPARE(restarted.names().toString(), "Jack & Jill");
    QCOMPARE(restarted.requestTTL().toInt(), 30);
    QCOMPARE(restarted.numPlayers().toInt(), 2);
    QCOMPARE(restarted.matchType().toString(), "doubles");
}

void tst_QRBMatchRequest::timerPollsEveryTenSecondsNeverEarly()
{
    createPending();
    QTRY_COMPARE(requestsTo("/match_requests/r1"), 1); // the first at once
    const QTimer &timer = m_request->pollTimer();
    QVERIFY(timer.isActive());
    QVERIFY(!timer.isSingleShot());
    QCOMPARE(timer.intervalAsDuration(), std::chrono::seconds(10));
    QCOMPARE(timer.timerType(), Qt::PreciseTimer); // a coarse timer may fire 5% early

    // The answer 204 neither proposes nor ends the request, so the timer alone sends the next
    // polls: seen on a short interval rather than waited for.
    const_cast<QTimer &>(timer).setInterval(1);
    // At least 3, the first poll and two from the timer. An exact count could be overtaken between
    // two checks.
    QTRY_VERIFY(requestsTo("/match_requests/r1") >= 3);
    QVERIFY(m_request->pendingMatch());
}

// No widgets are involved, so a QCoreApplication is enough; its event loop still drives the timers
// and the network.
QTEST_GUILESS_MAIN(tst_QRBMatchRequest)
#include "tst_QRBMatchRequest.moc"
