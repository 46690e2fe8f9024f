/*
 * Tests what the tray says without drawing it: each test sets values on the match, the request or
 * a served lobby, calls refresh(), then reads the lines, the tooltip and the changed signal back
 * from the state. init() builds all of it afresh for each test and data row, and cleanup() takes
 * it down in the opposite direction. Two clocks are at work. The lobby counts on m_now, which
 * stands at 12:30 UTC until a test moves it, while the user's own request counts on the system
 * clock, so its dates are set relative to the present moment.
 */
#include "ClientFixture.h"
#include "app/QRBTrayState.h"
#include "matchmaking/QRBLobby.h"
#include "matchmaking/QRBMatch.h"
#include "matchmaking/QRBMatchRequest.h"

#include <QDateTime>
#include <QJsonArray>
#include <QJsonDocument>
#include <QJsonObject>
#include <QJsonValue>
#include <QLocale>
#include <QSignalSpy>
#include <QTest>
#include <QTimeZone>

#include <limits>

/// What the tray shows, made from the match and the request, before any view draws it.
class tst_QRBTrayState : public QObject, protected ClientFixture
{
    Q_OBJECT

private Q_SLOTS:
    void init();
    void cleanup();
    void linesFollowTheRequest();
    void proposalAsksForTheUser_data();
    void proposalAsksForTheUser();
    void changedOnlyWhenSomethingDiffers();
    void minutesShown_data();
    void minutesShown();
    void lobbyAboveTheCommands();
    void ownRequestMarked();
    void minutesWaited_data();
    void minutesWaited();
    void noLobbyNoLines();
    void longLobbyShownInPart();

private:
    // The tags in the order of lines(), hidden lines included: "info" is in the list even while
    // its line is invisible.
    QStringList tags() const
    {
        QStringList tags;
        for (const QRBTrayState::Line &line : m_state->lines())
            tags << line.tag;
        return tags;
    }

    /// Serves \a body as the lobby, and shows the lobby's lines from its answer on.
    void serveLobby(const QByteArray &body)
    {
        // The body is captured by value, because the handler is called after this function's
        // argument may be gone. Paths other than /lobby get a 404, so nothing but the lobby can
        // feed the lines.
        m_server->setHandler([body](const RecordedRequest &request) {
            return request.path == u"/lobby" ? ScriptedReply::json(body)
                                             : ScriptedReply::json("{}", 404);
        });
        // The clock is a callback that reads m_now at each call, so a test moves the lobby's time
        // by assigning m_now, with no need to serve the lobby again. Creating the lobby starts the
        // asking that the next line waits for.
        m_lobby = std::make_unique<QRBLobby>(*m_client, [this] { return m_now; });
        QTRY_VERIFY(!m_lobby->isAsking());
        // The state gets a bare pointer and m_lobby keeps the ownership, so the lobby has to stay
        // alive as long as the state uses it.
        m_state->setLobby(m_lobby.get());
        m_state->refresh();
    }

    std::unique_ptr<QRBMatchRequest> m_request;
    std::unique_ptr<QRBTrayState> m_state;
    std::unique_ptr<QRBLobby> m_lobby;
    // Read by the lobby only. The countdown of the user's own request does not follow it.
    QDateTime m_now = QDateTime(QDate(2027, 1, 3), QTime(12, 30), QTimeZone::utc()).toUTC();
};

namespace {
// One table for each shape of text: free, proposed with a time, playing with a time, playing
// without one. At 12:30 the first request has waited 10 minutes and the second 50 seconds, which
// is not yet a whole minute. The ref of the second is the one belonging to the guid "abc", used to
// make that request the user's own.
const QByteArray lobbyBody = R"({
  "tables": [
    {"name": "Foosball",  "state": "free"},
    {"name": "Ping-pong", "state": "proposed", "until": "2027-01-03T12:31:05Z"},
    {"name": "Pool",      "state": "playing",  "until": "2027-01-03T12:40:00Z"},
    {"name": "Darts",     "state": "playing"}
  ],
  "waiting": [
    {"ref": "3f9a0c1d2e4b5a69", "names": "Ann & Bob", "numPlayers": 2, "matchType": "doubles",
     "since": "2027-01-03T12:20:00Z", "until": "2027-01-03T12:50:00Z"},
    {"ref": "ba7816bf8f01cfea", "names": "Cy", "numPlayers": 1, "matchType": "singles",
     "since": "2027-01-03T12:29:10Z", "until": "2027-01-03T12:50:00Z"}
  ]
})";

// Takes a time in UTC and gives it as the tray should print it, in the time zone and short format
// of the machine running the test. A text written out here would hold in one zone and one locale
// only.
QString localTime(int hour, int minute, int second = 0)
{
    return QLocale().toString(
        QDateTime(QDate(2027, 1, 3), QTime(hour, minute, second), QTimeZone::utc())
            .toUTC()
            .toLocalTime()
            .time(),
        QLocale::ShortFormat);
}
} // namespace

void tst_QRBTrayState::init()
{
    // Has to come first: the lines below dereference the settings, client and match of the
    // fixture. The request precedes the state for the same reason, as the state is built on it.
    makeFixture();
    m_request = std::make_unique<QRBMatchRequest>(*m_settings, *m_client, *m_match);
    m_state = std::make_unique<QRBTrayState>(*m_match, *m_request);
    m_now = QDateTime(QDate(2027, 1, 3), QTime(12, 30), QTimeZone::utc()).toUTC();
}

void tst_QRBTrayState::cleanup()
{
    // The state goes first because it refers to both the lobby and the request.
    m_state.reset();
    m_lobby.reset();
    m_request.reset();
}

void tst_QRBTrayState::linesFollowTheRequest()
{
    // Idle: the commands, the info line hidden, nothing in the tooltip.
    const QStringList all{"preferences", "request", "info", "separator", "quit"};
    QCOMPARE(tags(), all);
    // A pointer into the state's own lines. It is fetched again after each refresh() below instead
    // of being kept across one.
    const QRBTrayState::Line *request = m_state->line(QRBTrayState::requestTag);
    QCOMPARE(request->text, "Request a Match!");
    QCOMPARE(request->kind, QRBTrayState::Kind::Command);
    QVERIFY(request->enabled);
    const QRBTrayState::Line *info = m_state->line(QRBTrayState::requestInfoTag);
    QCOMPARE(info->kind, QRBTrayState::Kind::Info);
    QVERIFY(!info->visible);
    QCOMPARE(info->indentation, 1);
    QCOMPARE(m_state->line(QRBTrayState::separatorTag)->kind, QRBTrayState::Kind::Separator);
    // An unknown tag gives null, not a blank line, so callers can use line() to ask whether a line
    // is there.
    QVERIFY(!m_state->line("no such tag"));
    QVERIFY(!m_state->needsAttention());
    QVERIFY(m_state->toolTipText().isEmpty());

    // Waiting: the request is greyed out, the info line says how long, and so does the tooltip.
    m_request->setRequestTTL(3);
    // 180 s of life less 30 s gone leaves 150 s: two whole minutes and a started one, shown as 3.
    // The text holds until 120 s are left, which gives a slow machine almost 30 s before the
    // comparison could fail.
    m_request->setMatchRequestDate(QDateTime::currentDateTimeUtc().addSecs(-30)); // 150 s left
    m_request->setPendingMatch(true);
    m_state->refresh();
    QCOMPARE(tags(), all); // the same lines: views keep their items, and D-Bus its ids
    request = m_state->line(QRBTrayState::requestTag);
    QCOMPARE(request->text, "Awaiting match...");
    QVERIFY(!request->enabled);
    info = m_state->line(QRBTrayState::requestInfoTag);
    QVERIFY(info->visible);
    QCOMPARE(info->text, "Request alive for ~3 more min(s)");
    QCOMPARE(m_state->toolTipText(), info->text);
    QVERIFY(!m_state->needsAttention());

    // Over: the info line hides with its last text, so that it does not change as it goes.
    m_request->setPendingMatch(false);
    m_state->refresh();
    info = m_state->line(QRBTrayState::requestInfoTag);
    QVERIFY(!info->visible);
    QCOMPARE(info->text, "Request alive for ~3 more min(s)");
    QVERIFY(m_state->toolTipText().isEmpty());
}

// The rows differ in the scheduled value first: 0 is a proposal still open, and only that asks for
// attention. With 1 or -1 the tooltip is empty although a table and 20 seconds are set.
void tst_QRBTrayState::proposalAsksForTheUser_data()
{
    // Each value must have exactly the type of its column, hence the qint64(0) and QJsonValue(...)
    // spelled out in the rows; a plain 0 would be an int and stop the test.
    QTest::addColumn<qint64>("scheduled");
    QTest::addColumn<QJsonValue>("table");
    QTest::addColumn<QJsonValue>("timeRemaining");
    QTest::addColumn<bool>("attention");
    QTest::addColumn<QString>("toolTip");
    QTest::newRow("open") << qint64(0) << QJsonValue("Table 1") << QJsonValue(30) << true
                          << "A match has been proposed at: Table 1\n"
                             "30 seconds remaining for both teams to accept";
    QTest::newRow("a fraction") << qint64(0) << QJsonValue("Table 1") << QJsonValue(28.5) << true
                                << "A match has been proposed at: Table 1\n"
                                   "28.5 seconds remaining for both teams to accept";
    // What the server sends that is no countdown shows as none, not as an empty line.
    QTest::newRow("no countdown") << qint64(0) << QJsonValue("Table 1") << QJsonValue("soon")
                                  << true << "A match has been proposed at: Table 1";
    // A table that is not a string leaves the name empty but keeps its line, with the space after
    // the colon, and the countdown still follows.
    QTest::newRow("no table") << qint64(0) << QJsonValue(42) << QJsonValue(5) << true
                              << "A match has been proposed at: \n"
                                 "5 seconds remaining for both teams to accept";
    QTest::newRow("confirmed") << qint64(1) << QJsonValue("Table 1") << QJsonValue(20) << false
                               << "";
    QTest::newRow("not accepted") << qint64(-1) << QJsonValue("Table 1") << QJsonValue(20) << false
                                  << "";
}

void tst_QRBTrayState::proposalAsksForTheUser()
{
    QFETCH(qint64, scheduled);
    QFETCH(QJsonValue, table);
    QFETCH(QJsonValue, timeRemaining);
    QFETCH(bool, attention);
    QFETCH(QString, toolTip);
    m_match->setScheduled(scheduled);
    m_match->setAssignedTable(table);
    m_match->setTimeRemaining(timeRemaining);
    // Set in the rows without attention too, so it is the scheduled value alone that silences
    // them.
    m_match->setMatchFound(true);
    m_state->refresh();
    QCOMPARE(m_state->needsAttention(), attention);
    QCOMPARE(m_state->toolTipText(), toolTip);
}

void tst_QRBTrayState::changedOnlyWhenSomethingDiffers()
{
    // Each change costs every view a redraw, and a D-Bus host a new layout.
    QSignalSpy changed(m_state.get(), &QRBTrayState::changed);
    // The state as built already agrees with its inputs, so this refresh finds nothing to report.
    // The spy is never cleared: the counts below add up from here.
    m_state->refresh();
    QCOMPARE(changed.size(), 0);
    m_request->setRequestTTL(3);
    m_request->setMatchRequestDate(QDateTime::currentDateTimeUtc().addSecs(-30));
    m_request->setPendingMatch(true);
    m_state->refresh();
    QCOMPARE(changed.size(), 1);
    m_state->refresh(); // the same minute
    QCOMPARE(changed.size(), 1);
    // 180 s less 90 s leaves 90 s: one whole minute and a started one, shown as 2.
    m_request->setMatchRequestDate(QDateTime::currentDateTimeUtc().addSecs(-90)); // a minute on
    m_state->refresh();
    QCOMPARE(changed.size(), 2);
    QCOMPARE(m_state->line(QRBTrayState::requestInfoTag)->text, "Request alive for ~2 more min(s)");

    // The countdown of a proposal changes the tooltip alone, and that is a change too.
    m_match->setAssignedTable("Table 1");
    m_match->setTimeRemaining(30);
    m_match->setMatchFound(true);
    m_state->refresh();
    QCOMPARE(changed.size(), 3);
    m_match->setTimeRemaining(29);
    m_state->refresh();
    QCOMPARE(changed.size(), 4);
    QVERIFY(m_state->toolTipText().endsWith("29 seconds remaining for both teams to accept"));
}

// The whole minutes plus one, so a request still alive never shows 0: 59.9 s gives 0 + 1, 60 s
// gives 1 + 1. Just under 540 min is 32399.75 s, which is 539 + 1.
void tst_QRBTrayState::minutesShown_data()
{
    QTest::addColumn<double>("seconds");
    QTest::addColumn<int>("minutes");
    QTest::newRow("0 s") << 0.0 << 1;
    QTest::newRow("59 s") << 59.0 << 1;
    QTest::newRow("59.9 s") << 59.9 << 1;
    QTest::newRow("60 s") << 60.0 << 2;
    QTest::newRow("119.5 s") << 119.5 << 2;
    QTest::newRow("120 s") << 120.0 << 3;
    QTest::newRow("just under 540 min") << 540 * 60.0 - 0.25 << 540;
    // Seconds are capped at the largest 32-bit value before the division: 2147483647 / 60 + 1 =
    // 35791395. Converting 1e30 to an integer without the cap would be undefined.
    QTest::newRow("beyond 32 bits") << 1e30 << std::numeric_limits<qint32>::max() / 60 + 1;
    QTest::newRow("negative") << -5.0 << 1;
    // NaN compares false with everything, so a cap made of comparisons alone can let it through.
    // It has to come out like 0 s.
    QTest::newRow("not a number") << std::numeric_limits<double>::quiet_NaN() << 1;
}

void tst_QRBTrayState::minutesShown()
{
    QFETCH(double, seconds);
    QFETCH(int, minutes);
    QCOMPARE(QRBTrayState::minutesShown(seconds), minutes);
}

void tst_QRBTrayState::lobbyAboveTheCommands()
{
    serveLobby(lobbyBody);
    // Tables come first and requests second, each in the order of the answer, then a separator and
    // the commands unchanged. A table's tag carries its name and a request's tag its ref, not a
    // position.
    const QStringList all{"table:Foosball",
                          "table:Ping-pong",
                          "table:Pool",
                          "table:Darts",
                          "waiting:3f9a0c1d2e4b5a69",
                          "waiting:ba7816bf8f01cfea",
                          "lobbySeparator",
                          "preferences",
                          "request",
                          "info",
                          "separator",
                          "quit"};
    QCOMPARE(tags(), all);
    QCOMPARE(m_state->line("table:Foosball")->text, "Foosball: free");
    QCOMPARE(m_state->line("table:Ping-pong")->text,
             "Ping-pong: match proposed, answers due by " + localTime(12, 31, 5));
    QCOMPARE(m_state->line("table:Pool")->text, "Pool: playing until " + localTime(12, 40));
    QCOMPARE(m_state->line("table:Darts")->text, "Darts: playing");
    for (const char *table : {"table:Foosball", "table:Pool"}) {
        QCOMPARE(m_state->line(table)->kind, QRBTrayState::Kind::Info);
        QVERIFY(m_state->line(table)->visible);
    }
    const QRBTrayState::Line *ann = m_state->line("waiting:3f9a0c1d2e4b5a69");
    // Time waited is rounded down, unlike the time left of the user's own request: 12:20 to 12:30
    // is 10, and Cy's 50 s below are 0.
    QCOMPARE(ann->text, "Ann & Bob, doubles: waiting 10 min");
    QCOMPARE(ann->kind, QRBTrayState::Kind::Command);
    QVERIFY(ann->enabled);
    QCOMPARE(m_state->line("waiting:ba7816bf8f01cfea")->text, "Cy, singles: waiting 0 min");
    QCOMPARE(m_state->line(QRBTrayState::lobbySeparatorTag)->kind, QRBTrayState::Kind::Separator);
    QCOMPARE(m_state->toolTipText(), "1 table(s) free, 2 request(s) waiting");

    // The minutes go on with the clock, the lines stay the same lines.
    m_now = m_now.addSecs(5 * 60);
    QSignalSpy changed(m_state.get(), &QRBTrayState::changed);
    m_state->refresh();
    QCOMPARE(changed.count(), 1);
    QCOMPARE(tags(), all);
    QCOMPARE(m_state->line("waiting:3f9a0c1d2e4b5a69")->text, "Ann & Bob, doubles: waiting 15 min");

    // While the user's own request waits, nobody else's can be joined; the tooltip says both.
    m_request->setRequestTTL(3);
    m_request->setMatchRequestDate(QDateTime::currentDateTimeUtc().addSecs(-30));
    // A guid that matches neither ref, so both lines stay other people's and it is the pending
    // request alone that disables them.
    m_request->setPollingGuid("not in the lobby");
    m_request->setPendingMatch(true);
    m_state->refresh();
    QVERIFY(!m_state->line("waiting:3f9a0c1d2e4b5a69")->enabled);
    QCOMPARE(m_state->toolTipText(),
             "Request alive for ~3 more min(s)\n1 table(s) free, 2 request(s) waiting");
}

void tst_QRBTrayState::ownRequestMarked()
{
    // The lobby names requests by the start of SHA-256 over their guid: "abc" is Cy's.
    m_request->setRequestTTL(30);
    m_request->setMatchRequestDate(QDateTime::currentDateTimeUtc());
    m_request->setPollingGuid("abc");
    m_request->setPendingMatch(true);
    serveLobby(lobbyBody);
    const QRBTrayState::Line *own = m_state->line("waiting:ba7816bf8f01cfea");
    QCOMPARE(own->text, "Cy, singles (yours): waiting 0 min");
    // The user's own request turns from a command into plain information, since there is nothing
    // to join. The tag stays the same in both roles.
    QCOMPARE(own->kind, QRBTrayState::Kind::Info);
    QVERIFY(!own->enabled);

    // Once it is no longer pending, a request of that guid is someone else's.
    m_request->setPendingMatch(false);
    m_state->refresh();
    QCOMPARE(m_state->line("waiting:ba7816bf8f01cfea")->text, "Cy, singles: waiting 0 min");
    QCOMPARE(m_state->line("waiting:ba7816bf8f01cfea")->kind, QRBTrayState::Kind::Command);
}

// Counted back from 12:30 in whole minutes: 60 s is 1, 59 s is 0. The result is held between 0 and
// 10080, which is 7 * 24 * 60, a week, so a date in the future or in year 1 still gives a sensible
// text.
void tst_QRBTrayState::minutesWaited_data()
{
    QTest::addColumn<QString>("since");
    QTest::addColumn<QString>("text");
    QTest::newRow("a minute") << "2027-01-03T12:29:00Z"
                              << "Cy, singles: waiting 1 min";
    QTest::newRow("59 s") << "2027-01-03T12:29:01Z"
                          << "Cy, singles: waiting 0 min";
    QTest::newRow("in the future") << "2027-01-03T13:00:00Z"
                                   << "Cy, singles: waiting 0 min";
    QTest::newRow("year 1") << "0001-01-01T00:00:00Z"
                            << "Cy, singles: waiting 10080 min";
    QTest::newRow("year 9999") << "9999-12-31T23:59:59Z"
                               << "Cy, singles: waiting 0 min";
}

void tst_QRBTrayState::minutesWaited()
{
    QFETCH(QString, since);
    // "until" equals "since", so in three of the five rows it has already passed; the line is
    // shown all the same.
    const QJsonObject waiting{{"ref", "00000000000000aa"}, {"names", "Cy"},  {"numPlayers", 1},
                              {"matchType", "singles"},    {"since", since}, {"until", since}};
    serveLobby(
        QJsonDocument(QJsonObject{{"tables", QJsonArray{}}, {"waiting", QJsonArray{waiting}}})
            .toJson());
    QTEST(m_state->line("waiting:00000000000000aa")->text, "text");
}

void tst_QRBTrayState::noLobbyNoLines()
{
    // A server without a lobby, or with an empty one, leaves the menu as it was.
    const QStringList commands{"preferences", "request", "info", "separator", "quit"};
    // A body that is not JSON must still end the asking, or serveLobby() would wait until its
    // timeout. It then counts as an empty lobby, and even the lobby's separator stays away.
    serveLobby("<html></html>");
    QCOMPARE(tags(), commands);
    QVERIFY(m_state->toolTipText().isEmpty());
    serveLobby(R"({"tables":[],"waiting":[]})");
    QCOMPARE(tags(), commands);
    QVERIFY(m_state->toolTipText().isEmpty());
}

void tst_QRBTrayState::longLobbyShownInPart()
{
    // 20 tables, 10 of them free, and 20 requests, the user's own the 16th.
    QJsonArray tables, waiting;
    for (int i = 0; i < 20; ++i) {
        tables.append(
            QJsonObject{{"name", QString("T%1").arg(i)}, {"state", i % 2 ? "free" : "playing"}});
        // Refs are the index as 16 hexadecimal digits, so index 14 ends in "e". Index 15 takes the
        // ref of the user's guid instead.
        waiting.append(QJsonObject{
            {"ref", i == 15 ? QRBLobby::refOf("abc") : QString("%1").arg(i, 16, 16, QChar(u'0'))},
            {"names", QString("P%1").arg(i)},
            {"numPlayers", 1},
            {"matchType", "singles"},
            {"since", "2027-01-03T12:20:00Z"},
            {"until", "2027-01-03T12:50:00Z"}});
    }
    m_request->setRequestTTL(30);
    m_request->setMatchRequestDate(QDateTime::currentDateTimeUtc());
    m_request->setPollingGuid("abc");
    m_request->setPendingMatch(true);
    serveLobby(QJsonDocument(QJsonObject{{"tables", tables}, {"waiting", waiting}}).toJson());
    int tableLines = 0, waitingLines = 0;
    for (const QRBTrayState::Line &line : m_state->lines()) {
        tableLines += line.tag.startsWith("table:");
        waitingLines += line.tag.startsWith("waiting:");
    }
    QCOMPARE(tableLines, int(QRBTrayState::maxLobbyLines));
    // The limit holds for tables and requests separately. The user's own request lies beyond it
    // and is added as one more line, without pulling in those before it: index 14 stays hidden.
    QCOMPARE(waitingLines, int(QRBTrayState::maxLobbyLines) + 1);
    QVERIFY(m_state->line(QRBTrayState::waitingTag(QRBLobby::refOf("abc"))));
    QVERIFY(!m_state->line(QRBTrayState::waitingTag(QString("%1").arg(14, 16, 16, QChar(u'0')))));
    // The tooltip counts them all.
    QVERIFY(m_state->toolTipText().endsWith("10 table(s) free, 20 request(s) waiting"));
}

QTEST_MAIN(tst_QRBTrayState)
#include "tst_QRBTrayState.moc"
