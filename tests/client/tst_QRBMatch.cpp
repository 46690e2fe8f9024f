/*
 * Runs a QRBMatch against a local HTTP server and checks how the answers to its polls change its
 * values, signals and timer. serve() scripts the reply for a path,
 * beginPollingForConfirmationWithJSON() sends the first poll, and the tests wait with QTRY macros
 * because answers arrive through the event loop. A scheduled value of 0 keeps the polling going;
 * any other settles the match and stops the timer. Where the order of arrival matters, the server
 * holds the requests and the test answers them one by one.
 */
#include "ClientFixture.h"
#include "TestHttpServer.h"
#include "matchmaking/QRBMatch.h"
#include "server/QRBHttpExchange.h"
#include "server/QRBRestClient.h"

#include <QElapsedTimer>
#include <QJsonArray>
#include <QJsonDocument>
#include <QSettings>
#include <QTemporaryDir>
#include <QTest>
#include <QTimer>

class tst_QRBMatch : public QObject, protected ClientFixture
{
    Q_OBJECT

private Q_SLOTS:
    void init();
    void firstAnswerNotifiesTimeRemainingThenFound();
    void laterAnswersNotifyAgain();
    void everyAppliedAnswerIsAnnounced();
    void answers_data();
    void answers();
    void scheduledIsReadAsInteger_data();
    void scheduledIsReadAsInteger();
    void wrongTypesAreHeldAsTheyCame();
    void absentFieldsKeepEarlierValues();
    void acceptAndRejectSendTheirBodies();
    void secondProposalReplacesTheFirst();
    void lateAnswersAreDropped();
    void unnamedMatchIsNeverPolled();
    void identifierIsOneSegment();
    void timerPollsEverySecondNeverEarly();

private:
    // Replaces the reply for this path; the handler looks it up anew for each request, so later
    // polls get the new body.
    void serve(const QString &path, const QByteArray &body, int status = 200)
    {
        m_replies.insert(path, ScriptedReply::json(body, status));
    }
    // Counts GETs only, so the PUTs that acceptMatch() and rejectMatch() send to the same path are
    // not taken for polls.
    int requestsTo(const QString &path) const
    {
        int count = 0;
        for (const RecordedRequest &request : m_server->requests)
            count += request.path == path && request.method == "GET";
        return count;
    }
    // True once every answer the client was waiting for has been delivered.
    bool nothingInFlight() const { return m_client->findChildren<QRBHttpExchange *>().isEmpty(); }
    // Starts on the match "m1" and waits for its first answer.
    void proposeAndAnswer(const QByteArray &body, int status = 200)
    {
        // Has to come before the proposal, which polls at once: a path with no reply here answers
        // 404, and that would settle the match.
        serve(QStringLiteral("/matches/m1"), body, status);
        m_match->beginPollingForConfirmationWithJSON({{"scheduledMatchGuid", "m1"}});
        // A proposal sets matchFound() to false and its first answer sets it to true whatever the
        // status, so this works for 404 and 500 as well.
        QTRY_VERIFY(m_match->matchFound());
    }

    // Keyed by the path as it is sent, percent-encoding included; see identifierIsOneSegment().
    QHash<QString, ScriptedReply> m_replies;
};

void tst_QRBMatch::init()
{
    makeFixture();
    m_replies.clear();
    m_server->setHandler([this](const RecordedRequest &request) {
        return m_replies.value(request.path, ScriptedReply::json("{}", 404));
    });
    m_match->setMatchRequestGuid("r1");
}

void tst_QRBMatch::firstAnswerNotifiesTimeRemainingThenFound()
{
    QStringList events;
    // Connected before the proposal, so the list holds the signals in their order from the start.
    // The slots run inside the emit, and so read the match in the state an observer finds.
    connect(m_match.get(), &QRBMatch::timeRemainingChanged, this, [&](const QJsonValue &value) {
        // Observers see this answer's other values already in place.
        events << "timeRemaining " + QString::number(value.toInt()) + " scheduled " +
                      QString::number(m_match->scheduled()) + " table " +
                      m_match->assignedTable().toString();
    });
    connect(m_match.get(), &QRBMatch::matchFoundChanged, this,
            [&](bool found) { events << (found ? "found" : "not found"); });

    serve("/matches/m1", R"({"scheduled":0,"assignedTable":"Table 1","teams":[{"names":"A",)"
                         R"("confirmed":"waiting"},{"names":"B","confirmed":"waiting"}],)"
                         R"("timeRemaining":30})");
    m_match->beginPollingForConfirmationWithJSON({{"scheduledMatchGuid", "m1"}});
    QCOMPARE(events, QStringList{"not found"}); // also when it was false already
    QCOMPARE(requestsTo("/matches/m1"), 0);     // the first poll is on its way, not answered
    QTRY_COMPARE(events.size(), 3);
    QCOMPARE(events,
             (QStringList{"not found", "timeRemaining 30 scheduled 0 table Table 1", "found"}));

    QCOMPARE(requestsTo("/matches/m1"), 1);
    QVERIFY(m_match->pollTimer().isActive());
    QCOMPARE(m_match->teams().toArray().size(), 2);
}

void tst_QRBMatch::laterAnswersNotifyAgain()
{
    proposeAndAnswer(R"({"scheduled":0,"timeRemaining":30})");
    int timeRemainingNotes = 0;
    int foundNotes = 0;
    // Connected after the first answer, so only the two polls below are counted.
    connect(m_match.get(), &QRBMatch::timeRemainingChanged, this, [&] { ++timeRemainingNotes; });
    connect(m_match.get(), &QRBMatch::matchFoundChanged, this, [&] { ++foundNotes; });
    m_match->pollForConfirmation();
    m_match->pollForConfirmation();
    QTRY_COMPARE(timeRemainingNotes, 2); // unchanged values notify too
    // Only the first answer to a proposal announces the match as found; later ones leave that
    // signal alone.
    QCOMPARE(foundNotes, 0);
}

void tst_QRBMatch::everyAppliedAnswerIsAnnounced()
{
    // Whatever keys it holds: here neither answer carries a countdown.
    QList<qint64> applied; // the state that each announcement finds
    connect(m_match.get(), &QRBMatch::answerApplied, this,
            [&] { applied << m_match->scheduled(); });
    proposeAndAnswer(R"({"scheduled":0,"assignedTable":"T"})");
    // Needs no wait: the announcement belongs to the same answer that made matchFound() true.
    QCOMPARE(applied, QList<qint64>{0});
    serve("/matches/m1", R"({"scheduled":1})");
    m_match->pollForConfirmation();
    QTRY_COMPARE(applied, (QList<qint64>{0, 1}));
    QVERIFY(!m_match->pollTimer().isActive());
}

void tst_QRBMatch::answers_data()
{
    // Each row is the first answer to a new proposal, with the state it must lead to.
    QTest::addColumn<int>("status");
    QTest::addColumn<QByteArray>("body");
    QTest::addColumn<qint64>("scheduled");
    // Whether the timer still runs afterwards: true in just those rows that expect a scheduled
    // value of 0.
    QTest::addColumn<bool>("polling");

    QTest::newRow("open") << 200 << QByteArray(R"({"scheduled":0,"timeRemaining":12})") << qint64(0)
                          << true;
    QTest::newRow("confirmed") << 200 << QByteArray(R"({"scheduled":1,"timeRemaining":12})")
                               << qint64(1) << false;
    QTest::newRow("confirmed, any positive")
        << 200 << QByteArray(R"({"scheduled":2,"timeRemaining":12})") << qint64(2) << false;
    QTest::newRow("not accepted") << 200 << QByteArray(R"({"scheduled":-1,"timeRemaining":12})")
                                  << qint64(-1) << false;
    QTest::newRow("not accepted, any negative")
        << 200 << QByteArray(R"({"scheduled":-7,"timeRemaining":12})") << qint64(-7) << false;
    // The status outweighs the body: 404 gives -1 although the body says 0. The countdown of 12 is
    // still copied.
    QTest::newRow("gone") << 404 << QByteArray(R"({"scheduled":0,"timeRemaining":12})")
                          << qint64(-1) << false;
    QTest::newRow("gone, no body") << 404 << QByteArray() << qint64(-1) << false;
    // With nothing readable in the body, scheduled becomes 0, so the match stays open and the next
    // poll tries again.
    QTest::newRow("server error") << 500 << QByteArray("oops") << qint64(0) << true;
    // Apart from 404, an error status does not keep the body from being applied.
    QTest::newRow("status read from an error body")
        << 500 << QByteArray(R"({"scheduled":1})") << qint64(1) << false;
    // Valid JSON but not an object, so it has no keys to read and counts as open.
    QTest::newRow("array body") << 200 << QByteArray("[1]") << qint64(0) << true;
    QTest::newRow("no body") << 200 << QByteArray() << qint64(0) << true;
}

void tst_QRBMatch::answers()
{
    QFETCH(int, status);
    QFETCH(QByteArray, body);
    QFETCH(qint64, scheduled);
    QFETCH(bool, polling);

    // No row expects 5, so a value left standing would fail all of them.
    m_match->setScheduled(5); // a previous match's value, replaced by the first answer
    QList<QJsonValue> timeRemainingNotes;
    // Connected before the proposal, so that the clearing of the countdown on a 404 is caught as
    // the first entry.
    connect(m_match.get(), &QRBMatch::timeRemainingChanged, this,
            [&](const QJsonValue &value) { timeRemainingNotes << value; });
    proposeAndAnswer(body, status);
    QCOMPARE(m_match->scheduled(), scheduled);
    QCOMPARE(m_match->pollTimer().isActive(), polling);
    if (status == 404) {
        // Gone: the countdown is cleared, and observers hear of it, before any countdown that
        // the body itself carries is copied.
        QVERIFY(!timeRemainingNotes.isEmpty());
        QVERIFY(timeRemainingNotes.first().isUndefined());
        // "gone" ends with the body's 12, "gone, no body" with the undefined value that the
        // clearing left.
        QCOMPARE(m_match->timeRemaining().isUndefined(), !body.contains("timeRemaining"));
    }
    if (!polling) {
        // Settled: the timer is stopped, so no further polls go out, and the answer of a poll
        // that is still sent (here by hand) reopens nothing.
        QVERIFY(!m_match->pollTimer().isActive());
        // 0 and 99 differ from what any settled row holds, so applying this answer would show.
        serve("/matches/m1", R"({"scheduled":0,"timeRemaining":99})");
        const int sent = requestsTo("/matches/m1");
        m_match->pollForConfirmation();
        QTRY_COMPARE(requestsTo("/matches/m1"), sent + 1);
        // The count above only says that the server has the request. The checks below mean
        // something only once its answer has been delivered to the client.
        QTRY_VERIFY(nothingInFlight());
        QCOMPARE(m_match->scheduled(), scheduled);
        QVERIFY(m_match->timeRemaining() != QJsonValue(99));
        QVERIFY(!m_match->pollTimer().isActive());
    }
}

void tst_QRBMatch::scheduledIsReadAsInteger_data()
{
    QTest::addColumn<QByteArray>("value");
    QTest::addColumn<qint64>("scheduled");
    QTest::newRow("fraction truncates") << QByteArray("2.7") << qint64(2);
    // Truncation goes towards zero, so -0.5 becomes 0 and does not settle the match as not
    // accepted.
    QTest::newRow("small negative fraction is open") << QByteArray("-0.5") << qint64(0);
    QTest::newRow("numeric string") << QByteArray(R"("3")") << qint64(3);
    // A leading number is read and the rest of the string ignored; a string without one, as in the
    // next row, gives 0.
    QTest::newRow("negative numeric string") << QByteArray(R"("-1 no")") << qint64(-1);
    QTest::newRow("word") << QByteArray(R"("yes")") << qint64(0);
    QTest::newRow("true") << QByteArray("true") << qint64(0);
    QTest::newRow("null") << QByteArray("null") << qint64(0);
    QTest::newRow("object") << QByteArray(R"({"a":1})") << qint64(0);
    // Beyond the range of qint64, so it is held at the maximum. That is positive and settles the
    // match.
    QTest::newRow("huge") << QByteArray("1e300") << std::numeric_limits<qint64>::max();
}

void tst_QRBMatch::scheduledIsReadAsInteger()
{
    QFETCH(QByteArray, value);
    QFETCH(qint64, scheduled);
    // The value is spliced in as raw JSON, so a row can hold any type: "3" with its quotes gives
    // {"scheduled":"3"}.
    proposeAndAnswer(R"({"scheduled":)" + value + "}");
    QCOMPARE(m_match->scheduled(), scheduled);
    QCOMPARE(m_match->pollTimer().isActive(), scheduled == 0);
}

void tst_QRBMatch::wrongTypesAreHeldAsTheyCame()
{
    // Without a "scheduled" key the match stays open, so the later answer is still applied.
    proposeAndAnswer(R"({"assignedTable":5,"teams":"two","timeRemaining":null})");
    QCOMPARE(m_match->assignedTable(), QJsonValue(5));
    QCOMPARE(m_match->teams(), QJsonValue("two"));
    // Null is a value that the server sent, and is kept apart from undefined, which stands for no
    // countdown at all.
    QVERIFY(m_match->timeRemaining().isNull());
    m_match->pollForConfirmation();
    serve("/matches/m1", R"({"assignedTable":{"x":1},"teams":[null,7],"timeRemaining":"soon"})");
    m_match->pollForConfirmation();
    QTRY_VERIFY(m_match->assignedTable().isObject());
    QCOMPARE(m_match->teams(), QJsonValue(QJsonArray{QJsonValue::Null, 7}));
    QCOMPARE(m_match->timeRemaining(), QJsonValue("soon"));
}

void tst_QRBMatch::absentFieldsKeepEarlierValues()
{
    // The answer below has no "teams", so this value has to survive both the new proposal and its
    // answer. For scheduled it is different: a body without it gives 0.
    m_match->setTeams(QJsonArray{"previous match"});
    proposeAndAnswer(R"({"scheduled":0,"assignedTable":"T"})");
    QCOMPARE(m_match->teams(), QJsonValue(QJsonArray{"previous match"}));
    QCOMPARE(m_match->assignedTable(), QJsonValue("T"));
}

void tst_QRBMatch::acceptAndRejectSendTheirBodies()
{
    proposeAndAnswer(R"({"scheduled":0})");
    m_match->acceptMatch();
    m_match->rejectMatch();
    QList<QByteArray> bodies;
    // QTRY_COMPARE evaluates its expression again on each try, so the requests are collected
    // afresh every time, and the assignment leaves the last list in bodies for the lines below.
    QTRY_COMPARE((bodies =
                      [&] {
                          QList<QByteArray> found;
                          for (const RecordedRequest &request : m_server->requests) {
                              if (request.method == "PUT" && request.path == "/matches/m1")
                                  found << request.body;
                          }
                          return found;
                      }())
                     .size(),
                 2);
    // Each answer goes on a connection of its own, so the two may arrive in either order.
    QList<QJsonObject> answers{QJsonDocument::fromJson(bodies[0]).object(),
                               QJsonDocument::fromJson(bodies[1]).object()};
    // Puts the acceptance first, so that the comparisons do not depend on the order of arrival.
    if (answers[0].value("accepted") == QJsonValue(false))
        answers.swapItemsAt(0, 1);
    // Compares whole objects: besides the answer, the body carries the guid set in init() and
    // nothing more.
    QCOMPARE(answers[0], (QJsonObject{{"accepted", true}, {"matchRequestGuid", "r1"}}));
    QCOMPARE(answers[1], (QJsonObject{{"accepted", false}, {"matchRequestGuid", "r1"}}));
    QVERIFY(m_match->pollTimer().isActive()); // polling goes on until the match settles
    QCOMPARE(m_match->scheduled(), 0);
}

void tst_QRBMatch::secondProposalReplacesTheFirst()
{
    proposeAndAnswer(R"({"scheduled":0,"timeRemaining":30})");
    serve("/matches/m2", R"({"scheduled":0,"timeRemaining":20})");
    m_match->beginPollingForConfirmationWithJSON({{"scheduledMatchGuid", "m2"}});
    // The proposal resets this at once, so the wait on the next line is for m2's answer and cannot
    // pass on m1's.
    QVERIFY(!m_match->matchFound());
    QTRY_VERIFY(m_match->matchFound());
    const int firstBefore = requestsTo("/matches/m1");
    m_match->pollForConfirmation();
    // One poll from the proposal and one from the call above; m1 gets no more.
    QTRY_COMPARE(requestsTo("/matches/m2"), 2);
    QCOMPARE(requestsTo("/matches/m1"), firstBefore);
    QCOMPARE(m_match->timeRemaining(), QJsonValue(20));
}

void tst_QRBMatch::lateAnswersAreDropped()
{
    // Two polls in flight; the later one settles the match, then the earlier one arrives.
    m_server->setHolding(true);
    m_match->beginPollingForConfirmationWithJSON({{"scheduledMatchGuid", "m1"}});
    m_match->pollForConfirmation();
    QTRY_COMPARE(m_server->heldCount(), 2);
    m_server->answerHeld(1, ScriptedReply::json(R"({"scheduled":1,"timeRemaining":3})"));
    QTRY_COMPARE(m_match->scheduled(), 1);
    m_server->answerHeld(0, ScriptedReply::json(R"({"scheduled":0,"timeRemaining":9})"));
    // Nothing is meant to change, so there is no condition to wait for; the pause gives the answer
    // time to arrive and do harm.
    QTest::qWait(100);
    QCOMPARE(m_match->scheduled(), 1);
    QCOMPARE(m_match->timeRemaining(), QJsonValue(3));

    // An answer for a match that a newer proposal replaced.
    m_match->beginPollingForConfirmationWithJSON({{"scheduledMatchGuid", "m2"}});
    // Waiting for m2's poll to arrive before proposing m3 fixes which number belongs to which
    // match.
    QTRY_COMPARE(m_server->heldCount(), 3);
    m_match->beginPollingForConfirmationWithJSON({{"scheduledMatchGuid", "m3"}});
    QTRY_COMPARE(m_server->heldCount(), 4);
    // If this were applied to m3, -1 would stop the timer and matchFound() would turn true, and
    // both are checked below.
    m_server->answerHeld(2, ScriptedReply::json(R"({"scheduled":-1})"));
    QTest::qWait(100);
    QVERIFY(!m_match->matchFound());
    QVERIFY(m_match->pollTimer().isActive());
    m_server->answerHeld(3, ScriptedReply::json(R"({"scheduled":0,"timeRemaining":30})"));
    QTRY_VERIFY(m_match->matchFound());
    QCOMPARE(m_match->scheduled(), 0);
}

void tst_QRBMatch::unnamedMatchIsNeverPolled()
{
    // No guid, one that is not a string, an empty one, and the two dot segments, which path
    // resolution removes: "/matches/.." would lead to "/" and not to a match.
    for (const QJsonObject &proposal :
         {QJsonObject{}, QJsonObject{{"scheduledMatchGuid", 7}},
          QJsonObject{{"scheduledMatchGuid", ""}}, QJsonObject{{"scheduledMatchGuid", "."}},
          QJsonObject{{"scheduledMatchGuid", ".."}}}) {
        m_match->beginPollingForConfirmationWithJSON(proposal);
        // Nothing to poll, so no timer ticks in vain.
        QVERIFY(!m_match->pollTimer().isActive());
        m_match->pollForConfirmation();
        // Accepting needs a named match as well; the count of 0 at the end covers PUTs as much as
        // GETs.
        m_match->acceptMatch();
    }
    // A request sent by mistake would reach the server only while the event loop runs.
    QTest::qWait(100);
    QCOMPARE(m_server->requests.size(), 0);
}

void tst_QRBMatch::identifierIsOneSegment()
{
    // Encoded, "/", "?" and "#" become %2F, %3F and %23. Left as they are, they would split the
    // segment or begin a query or a fragment, and the request would go to another path.
    serve("/matches/a%2Fb%3Fc%23d", R"({"scheduled":0})");
    m_match->beginPollingForConfirmationWithJSON({{"scheduledMatchGuid", "a/b?c#d"}});
    QTRY_VERIFY(m_match->matchFound());
    QCOMPARE(m_server->requests.first().path, "/matches/a%2Fb%3Fc%23d");
    QCOMPARE(m_match->matchPath(), "/matches/a%2Fb%3Fc%23d");
}

void tst_QRBMatch::timerPollsEverySecondNeverEarly()
{
    serve(QStringLiteral("/matches/m1"), R"({"scheduled":0})");
    m_match->beginPollingForConfirmationWithJSON({{"scheduledMatchGuid", "m1"}});
    QTRY_COMPARE(requestsTo("/matches/m1"), 1); // the first at once
    const QTimer &timer = m_match->pollTimer();
    QVERIFY(timer.isActive());
    QVERIFY(!timer.isSingleShot());
    QCOMPARE(timer.intervalAsDuration(), std::chrono::seconds(1));
    QCOMPARE(timer.timerType(), Qt::PreciseTimer); // a coarse timer may fire 5% early

    // Past the first poll, only the timer polls, without the test calling the action: seen on
    // a short interval rather than waited for.
    const_cast<QTimer &>(timer).setInterval(1);
    // The first poll and at least two ticks, which shows that the timer repeats.
    QTRY_VERIFY(requestsTo("/matches/m1") >= 3);
}

// Nothing here opens a window, so a core application without a display is enough.
QTEST_GUILESS_MAIN(tst_QRBMatch)
#include "tst_QRBMatch.moc"
