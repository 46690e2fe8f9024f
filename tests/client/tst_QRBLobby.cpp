/*
 * Checks QRBLobby end to end against a scripted HTTP server: each test gives the server its
 * answer, lets the lobby ask, then looks at the lists and timer that result, and often at the
 * requests the server recorded. A new lobby asks by itself on construction, so a test that needs a
 * special first answer sets the handler before startLobby(). Time comes from m_now, which the
 * lobby reads through a callback, so waits of minutes pass by assignment and real time is spent
 * only on the network exchange. Each test, and each data row, starts with a new fixture and the
 * clock at 12:30 UTC.
 */
#include "ClientFixture.h"
#include "matchmaking/QRBLobby.h"
#include "server/QRBResponse.h"
#include "server/QRBRestClient.h"

#include <QCryptographicHash>
#include <QJsonArray>
#include <QJsonDocument>
#include <QJsonObject>
#include <QSignalSpy>
#include <QTest>
#include <QTimeZone>

namespace {
// One table in each state, with only the free one lacking an end, and one request that began ten
// minutes before the tests' clock and ends twenty after it. keptEntries() compares these values
// field by field, and other tests count three tables, so a change here has to be made there too.
const QByteArray goodBody = R"({
  "tables": [
    {"name": "Foosball",  "state": "free"},
    {"name": "Ping-pong", "state": "proposed", "until": "2027-01-03T12:31:05Z"},
    {"name": "Pool",      "state": "playing",  "until": "2027-01-03T12:40:00Z"}
  ],
  "waiting": [
    {"ref": "3f9a0c1d2e4b5a69", "names": "Ann & Bob", "numPlayers": 2, "matchType": "doubles",
     "since": "2027-01-03T12:20:00Z", "until": "2027-01-03T12:50:00Z"}
  ],
  "recent": [
    {"table": "Foosball", "teams": ["Ann & Bob", "Cy & Di"], "result": "confirmed",
     "at": "2027-01-03T12:10:00Z"}
  ]
})";

// Leaves out "recent", which a lobby may lack; "tables" and "waiting" are the two lists an answer
// must have.
QByteArray lobbyOf(const QJsonArray &tables, const QJsonArray &waiting)
{
    return QJsonDocument(QJsonObject{{"tables", tables}, {"waiting", waiting}})
        .toJson(QJsonDocument::Compact);
}

// The defaults make a valid entry, so a caller spoils one field at a time. The parameters are
// QJsonValue rather than int or QString so that a value of the wrong type, such as the string "2"
// for numPlayers, can be put in as well.
QJsonObject waitingEntry(const QString &ref, const QJsonValue &numPlayers = 1,
                         const QJsonValue &type = "singles",
                         const QJsonValue &since = "2027-01-03T12:20:00Z")
{
    return {{"ref", ref},        {"names", "Cy"},  {"numPlayers", numPlayers},
            {"matchType", type}, {"since", since}, {"until", "2027-01-03T12:50:00Z"}};
}

// Every name and ref differs, so that entries are dropped for the length of the list and not as
// duplicates. The ref is the index in hexadecimal, padded with zeros to the 16 digits a ref needs:
// 255 gives 00000000000000ff.
QByteArray manyEntries(qsizetype count)
{
    QJsonArray tables, waiting;
    for (qsizetype i = 0; i < count; ++i) {
        tables.append(QJsonObject{{"name", QString("T%1").arg(i)}, {"state", "free"}});
        waiting.append(waitingEntry(QString("%1").arg(i, 16, 16, QChar(u'0'))));
    }
    return lobbyOf(tables, waiting);
}
} // namespace

/// The lobby as the client reads it from the server: what it keeps of good, partial and hostile
/// answers, its ETag, and how seldom it asks a server that has none.
class tst_QRBLobby : public QObject, protected ClientFixture
{
    Q_OBJECT

private Q_SLOTS:
    void init();
    void cleanup();
    void answers_data();
    void answers();
    void keptEntries();
    void absurdTimes();
    void namesOnOneLine_data();
    void namesOnOneLine();
    void refreshTimer();
    void noTicksWhileNothingIsDue();
    void oneQuestionAtATime();
    void aChangeIsAskedAboutAfterTheQuestionOut();
    void entityTagAskedAgain();
    void hostileEntityTagNotSentBack_data();
    void hostileEntityTagNotSentBack();
    void serverWithoutLobbyAskedEveryFiveMinutes();
    void unreachableServerAskedAtTheNextTick();
    void anotherServerAskedAtOnce();
    void refOfGuid();

private:
    /// Starts a lobby on the fixture's server and waits for its first answer.
    void startLobby();
    /// Asks again and waits for the answer.
    void askAgain();

    // The lobby's clock. startLobby() passes a callback that reads this member at each call, so an
    // assignment here is what the lobby sees the next time it asks for the time.
    QDateTime m_now = QDateTime(QDate(2027, 1, 3), QTime(12, 30), QTimeZone::utc()).toUTC();
    // Works on the fixture's client for as long as it lives, and follows that client to another
    // server address.
    std::unique_ptr<QRBLobby> m_lobby;
};

// Qt Test uses one object for all test functions and calls this before each of them and before
// each data row. The clock has to be set back because several tests move it forward.
void tst_QRBLobby::init()
{
    makeFixture();
    m_now = QDateTime(QDate(2027, 1, 3), QTime(12, 30), QTimeZone::utc()).toUTC();
}

// Ends the lobby while the client it was built on is still there, before the next init() makes the
// fixture anew.
void tst_QRBLobby::cleanup()
{
    m_lobby.reset();
}

// The constructor sends the first question itself, hence isAsking() right after it without a
// refresh(). The server's handler must be in place before this call, or the fixture's own answer,
// a 404, is what the lobby gets.
void tst_QRBLobby::startLobby()
{
    m_lobby = std::make_unique<QRBLobby>(*m_client, [this] { return m_now; });
    QVERIFY(m_lobby->isAsking());
    QTRY_VERIFY(!m_lobby->isAsking());
}

// If refresh() asks nothing, as during the wait after a 404, this returns at once without a
// failure. Callers that need to know whether a question went out compare the server's request
// count.
void tst_QRBLobby::askAgain()
{
    m_lobby->refresh();
    QTRY_VERIFY(!m_lobby->isAsking());
}

// The last two columns are the numbers of entries the lobby keeps, not those sent. They are 0 in
// every row whose answer is no lobby, even if one of its lists could be read.
void tst_QRBLobby::answers_data()
{
    QTest::addColumn<int>("status");
    QTest::addColumn<QByteArray>("contentType");
    QTest::addColumn<QByteArray>("body");
    QTest::addColumn<bool>("available");
    QTest::addColumn<int>("tables");
    QTest::addColumn<int>("waiting");

    const QByteArray json = "application/json";
    QTest::newRow("good") << 200 << json << goodBody << true << 3 << 1;
    QTest::newRow("nobody there") << 200 << json << QByteArray(R"({"tables":[],"waiting":[]})")
                                  << true << 0 << 0;
    QTest::newRow("no recent") << 200 << json
                               << QByteArray(R"({"tables":[{"name":"A","state":"free"}],
                                                 "waiting":[]})")
                               << true << 1 << 0;
    // A good "tables" does not help when "waiting" is missing: the answer is refused as a whole,
    // so no tables are kept either.
    QTest::newRow("no waiting") << 200 << json
                                << QByteArray(R"({"tables":[{"name":"A","state":"free"}]})")
                                << false << 0 << 0;
    QTest::newRow("tables an object")
        << 200 << json << QByteArray(R"({"tables":{"name":"A"},"waiting":[]})") << false << 0 << 0;
    QTest::newRow("waiting a string")
        << 200 << json << QByteArray(R"({"tables":[],"waiting":"Ann"})") << false << 0 << 0;
    QTest::newRow("an array") << 200 << json << QByteArray("[]") << false << 0 << 0;
    QTest::newRow("a number") << 200 << json << QByteArray("42") << false << 0 << 0;
    QTest::newRow("truncated") << 200 << json << goodBody.left(goodBody.size() / 2) << false << 0
                               << 0;
    QTest::newRow("404") << 404 << json << QByteArray(R"({"error":"not found"})") << false << 0
                         << 0;
    // The body is the one that passes in the first row; the status alone makes it no lobby.
    QTest::newRow("a lobby with 500") << 500 << json << goodBody << false << 0 << 0;
    QTest::newRow("HTML") << 200 << QByteArray("text/html")
                          << QByteArray("<!DOCTYPE html><html><body>QRB</body></html>") << false
                          << 0 << 0;
    // 20000 valid entries in each list: the lists are cut at their limits and the answer still
    // counts as a lobby.
    QTest::newRow("huge lists") << 200 << json << manyEntries(20000) << true
                                << int(QRBLobby::maxTables) << int(QRBLobby::maxWaiting);
    // A bad entry costs only itself. Of the tables, just B stays. Of the requests, just the last
    // stays; those before it fail on a ref in capitals, of 15 digits or with a z, a numPlayers
    // that is a string or 3, an unknown or numeric type, and a "since" that is no time or names no
    // time zone.
    QTest::newRow("wrongly typed entries")
        << 200 << json
        << lobbyOf({1, "Foosball", QJsonArray{}, QJsonObject{{"name", 7}, {"state", "free"}},
                    QJsonObject{{"name", "A"}, {"state", "broken"}},
                    QJsonObject{{"name", ""}, {"state", "free"}},
                    QJsonObject{{"name", "B"}, {"state", "playing"}, {"until", 5}}},
                   {"x", 3, QJsonObject{}, waitingEntry("3F9A0C1D2E4B5A69"),
                    waitingEntry("3f9a0c1d2e4b5a6"), waitingEntry("3f9a0c1d2e4b5a6z"),
                    waitingEntry("3f9a0c1d2e4b5a69", "2"), waitingEntry("3f9a0c1d2e4b5a69", 3),
                    waitingEntry("3f9a0c1d2e4b5a69", 1, "triples"),
                    waitingEntry("3f9a0c1d2e4b5a69", 1, 1),
                    waitingEntry("3f9a0c1d2e4b5a69", 1, "singles", "yesterday"),
                    waitingEntry("3f9a0c1d2e4b5a69", 1, "singles", "2027-01-03T12:20:00"),
                    waitingEntry("0000000000000001")})
        // The table playing without a readable end stays, without one.
        << true << 1 << 1;
}

// The handler holds the row's values by reference, which works because startLobby() has waited for
// the answer before they go out of scope.
void tst_QRBLobby::answers()
{
    QFETCH(int, status);
    QFETCH(QByteArray, contentType);
    QFETCH(QByteArray, body);
    m_server->setHandler([&](const RecordedRequest &) {
        ScriptedReply reply{status, body, contentType};
        return reply;
    });
    startLobby();
    // Exactly one request: a refused answer is not followed by a second try.
    QCOMPARE(m_server->requestLines(), QList<QByteArray>{"GET /lobby"});
    QTEST(m_lobby->isAvailable(), "available");
    QTEST(int(m_lobby->tables().size()), "tables");
    QTEST(int(m_lobby->waiting().size()), "waiting");
    // A server without a lobby is not asked again for a while; one with a lobby at each tick.
    QCOMPARE(m_lobby->nextTryAfterNoLobby().isValid(), !m_lobby->isAvailable());
}

// Compares whole entries, so a field read from the wrong key or a time shifted by a zone shows up
// here. The free table, sent without "until", must have an invalid QDateTime.
void tst_QRBLobby::keptEntries()
{
    m_server->setHandler([](const RecordedRequest &) { return ScriptedReply::json(goodBody); });
    startLobby();
    using State = QRBLobby::Table::State;
    const QList<QRBLobby::Table> tables{
        {"Foosball", State::Free, {}},
        {"Ping-pong", State::Proposed,
         QDateTime(QDate(2027, 1, 3), QTime(12, 31, 5), QTimeZone::utc()).toUTC()},
        {"Pool", State::Playing,
         QDateTime(QDate(2027, 1, 3), QTime(12, 40), QTimeZone::utc()).toUTC()},
    };
    QCOMPARE(m_lobby->tables(), tables);
    const QRBLobby::Waiting waiting{
        "3f9a0c1d2e4b5a69",
        "Ann & Bob",
        2,
        "doubles",
        QDateTime(QDate(2027, 1, 3), QTime(12, 20), QTimeZone::utc()).toUTC(),
        QDateTime(QDate(2027, 1, 3), QTime(12, 50), QTimeZone::utc()).toUTC(),
    };
    QCOMPARE(m_lobby->waiting(), QList<QRBLobby::Waiting>{waiting});

    // Two tables of one name, or two requests of one ref, would be one line twice: the first
    // stays. A name of a megabyte is cut for the menu.
    const QString longName(1024 * 1024, u'x');
    // Three tables are sent and two stay, the first A and the long name. Both requests have the
    // same ref and differ in numPlayers, so the 1 checked below shows that the first was kept.
    m_server->setHandler([&](const RecordedRequest &) {
        return ScriptedReply::json(
            lobbyOf({QJsonObject{{"name", "A"}, {"state", "free"}},
                     QJsonObject{{"name", "A"}, {"state", "playing"}},
                     QJsonObject{{"name", longName}, {"state", "free"}}},
                    {waitingEntry("00000000000000aa", 1), waitingEntry("00000000000000aa", 2)}));
    });
    askAgain();
    QCOMPARE(m_lobby->tables().size(), 2);
    QCOMPARE(m_lobby->tables().at(0).state, State::Free);
    QVERIFY(m_lobby->tables().at(1).name.size() < 100);
    QCOMPARE(m_lobby->waiting().size(), 1);
    QCOMPARE(m_lobby->waiting().at(0).numPlayers, 1);
}

// A table's end may be unreadable without costing the table: a year of five digits and a 30
// February leave "until" invalid. The year 1 is a real date and is kept as it is. A request's
// "since" is stricter, as the "yesterday" row of answers_data() shows, but both extremes here can
// be read.
void tst_QRBLobby::absurdTimes()
{
    m_server->setHandler([](const RecordedRequest &) {
        return ScriptedReply::json(lobbyOf(
            {QJsonObject{{"name", "A"}, {"state", "playing"}, {"until", "99999-01-01T00:00:00Z"}},
             QJsonObject{{"name", "B"}, {"state", "proposed"}, {"until", "2027-02-30T25:61:00Z"}},
             QJsonObject{{"name", "C"}, {"state", "playing"}, {"until", "0001-01-01T00:00:00Z"}}},
            {waitingEntry("00000000000000aa", 1, "singles", "0001-01-01T00:00:00Z"),
             waitingEntry("00000000000000ab", 1, "singles", "9999-12-31T23:59:59Z")}));
    });
    startLobby();
    QCOMPARE(m_lobby->tables().size(), 3);
    QVERIFY(!m_lobby->tables().at(0).until.isValid());
    QVERIFY(!m_lobby->tables().at(1).until.isValid());
    QCOMPARE(m_lobby->tables().at(2).until.date().year(), 1);
    // A request from long ago, or from the future, is shown; how long it waited is the views'.
    QCOMPARE(m_lobby->waiting().size(), 2);
}

// A run of line breaks, control characters or blanks becomes one blank, so "Ann\n\rBob" gives "Ann
// Bob". U+2028 is Unicode's line separator; U+202E would turn the direction of the text that
// follows it, in a menu line also of what is not part of the name.
void tst_QRBLobby::namesOnOneLine_data()
{
    QTest::addColumn<QString>("name");
    QTest::addColumn<QString>("shown");
    QTest::newRow("plain") << "Ann & Bob"
                           << "Ann & Bob";
    QTest::newRow("line breaks") << "Ann\n\rBob\u2028Cy"
                                 << "Ann Bob Cy";
    QTest::newRow("controls") << QString("Ann\x01\x7f\tBob") << "Ann Bob";
    QTest::newRow("direction turned") << "Ann\u202eboB"
                                      << "Ann boB";
    QTest::newRow("blanks only") << " \n\t "
                                 << "";
}

// The same name goes into a table and into a request, as both lists must treat it alike.
void tst_QRBLobby::namesOnOneLine()
{
    QFETCH(QString, name);
    QFETCH(QString, shown);
    QJsonObject entry = waitingEntry("00000000000000aa");
    entry.insert("names", name);
    m_server->setHandler([&](const RecordedRequest &) {
        return ScriptedReply::json(
            lobbyOf({QJsonObject{{"name", name}, {"state", "free"}}}, {entry}));
    });
    startLobby();
    QVERIFY(m_lobby->isAvailable());
    // A name that is nothing but blanks leaves its entry out.
    QCOMPARE(m_lobby->tables().size(), shown.isEmpty() ? 0 : 1);
    QCOMPARE(m_lobby->waiting().size(), shown.isEmpty() ? 0 : 1);
    if (!shown.isEmpty()) {
        QCOMPARE(m_lobby->tables().at(0).name, shown);
        QCOMPARE(m_lobby->waiting().at(0).names, shown);
    }
}

// The timer's signal is invoked by name instead of waiting ten seconds for it. The const_cast is
// needed because the lobby hands its timer out as const.
void tst_QRBLobby::refreshTimer()
{
    m_server->setHandler([](const RecordedRequest &) { return ScriptedReply::json(goodBody); });
    startLobby();
    const QTimer &timer = m_lobby->refreshTimer();
    QVERIFY(timer.isActive());
    QVERIFY(!timer.isSingleShot());
    QCOMPARE(timer.intervalAsDuration(), std::chrono::milliseconds(std::chrono::seconds(10)));

    // Its tick asks the server.
    QVERIFY(QMetaObject::invokeMethod(const_cast<QTimer *>(&timer), "timeout"));
    // Holds right after the signal, without a turn of the event loop: the tick asks directly.
    QVERIFY(m_lobby->isAsking());
    QTRY_VERIFY(!m_lobby->isAsking());
    // The question of the constructor and that of the tick.
    QCOMPARE(m_server->requests.size(), 2);
}

// The timer's interval follows what is due next. The first 404 comes at 12:30, so the next
// question is due at 12:35. A tick at 12:34:30 asks nothing and sets the interval to the 30 s
// left; the one at 12:35 asks, finds a lobby and brings the interval back to 10 s.
void tst_QRBLobby::noTicksWhileNothingIsDue()
{
    using std::chrono::milliseconds;
    const auto tick = [this] {
        QVERIFY(
            QMetaObject::invokeMethod(const_cast<QTimer *>(&m_lobby->refreshTimer()), "timeout"));
    };
    startLobby(); // the fixture's server has no lobby: asked again in five minutes
    const QTimer &timer = m_lobby->refreshTimer();
    QVERIFY(timer.isActive());
    QCOMPARE(timer.intervalAsDuration(), milliseconds(std::chrono::minutes(5)));

    // A tick that comes early asks nothing and waits for the rest.
    m_now = m_now.addSecs(5 * 60 - 30);
    tick();
    QVERIFY(!m_lobby->isAsking());
    QCOMPARE(m_server->requests.size(), 1);
    QVERIFY(timer.isActive());
    // Were the interval left at five minutes, the next tick would come at 12:39:30 instead of
    // 12:35.
    QCOMPARE(timer.intervalAsDuration(), milliseconds(std::chrono::seconds(30)));

    // Due: asked, and a server that has a lobby now is asked every 10 s.
    m_server->setHandler([](const RecordedRequest &) { return ScriptedReply::json(goodBody); });
    m_now = m_now.addSecs(30);
    tick();
    QVERIFY(m_lobby->isAsking());
    QTRY_VERIFY(!m_lobby->isAsking());
    QCOMPARE(m_server->requests.size(), 2);
    QVERIFY(m_lobby->isAvailable());
    QCOMPARE(timer.intervalAsDuration(), milliseconds(std::chrono::seconds(10)));

    // Another server address during a wait is asked at the next tick, as before.
    m_server->setHandler([](const RecordedRequest &) { return ScriptedReply::json("{}", 404); });
    askAgain();
    QCOMPARE(timer.intervalAsDuration(), milliseconds(std::chrono::minutes(5)));
    TestHttpServer other;
    other.setHandler([](const RecordedRequest &) { return ScriptedReply::json(goodBody); });
    // The wait belonged to the old address. The change alone shortens the interval to 10 s, while
    // the question itself is left to the next tick.
    m_client->updateTarget(other.url());
    QVERIFY(timer.isActive());
    QCOMPARE(timer.intervalAsDuration(), milliseconds(std::chrono::seconds(10)));
    tick();
    QTRY_VERIFY(!m_lobby->isAsking());
    QCOMPARE(other.requests.size(), 1);
    QVERIFY(m_lobby->isAvailable());
}

// The server holds its answers back, so the first question stays out for as long as the test
// needs. startLobby() cannot be used here, as it would wait for that answer.
void tst_QRBLobby::oneQuestionAtATime()
{
    m_server->setHolding(true);
    m_lobby = std::make_unique<QRBLobby>(*m_client, [this] { return m_now; });
    QTRY_COMPARE(m_server->heldCount(), 1);
    m_lobby->refresh();
    m_lobby->refresh();
    // Gives a second request, if one was sent, the time to arrive; without the pause the count
    // below could pass too early.
    QTest::qWait(50);
    QCOMPARE(m_server->heldCount(), 1);
    m_server->answerHeld(0, ScriptedReply::json(goodBody));
    QTRY_VERIFY(m_lobby->isAvailable());
    m_lobby->refresh();
    // The count includes questions already answered, so 2 means one new question.
    QTRY_COMPARE(m_server->heldCount(), 2);
}

void tst_QRBLobby::aChangeIsAskedAboutAfterTheQuestionOut()
{
    // The user's request began while a question was out: its answer may be from before, so
    // one more question follows it, and only one.
    m_server->setHolding(true);
    m_lobby = std::make_unique<QRBLobby>(*m_client, [this] { return m_now; });
    QTRY_COMPARE(m_server->heldCount(), 1);
    // Unlike refresh(), which is dropped while a question is out, this call is remembered. Two
    // calls before the answer still make one more question, not two.
    m_lobby->refreshAfterChange();
    m_lobby->refreshAfterChange();
    QCOMPARE(m_server->heldCount(), 1);
    m_server->answerHeld(0, ScriptedReply::json(goodBody));
    // No call is made between the answer and this check: the lobby sends the second question by
    // itself.
    QTRY_COMPARE(m_server->heldCount(), 2);
    m_server->answerHeld(1, ScriptedReply::json(goodBody));
    QTRY_VERIFY(!m_lobby->isAsking());
    QTest::qWait(50);
    QCOMPARE(m_server->heldCount(), 2);
    // With no question out, at once.
    m_lobby->refreshAfterChange();
    QTRY_COMPARE(m_server->heldCount(), 3);
}

// Four questions in turn: the first names no tag and gets v1; the second names v1 and gets a 304;
// the third still names v1, gets the new body and learns v2 from it; the fourth names v2 and gets
// a 304. The handler reads body and tag by reference, so assigning them changes what the server
// has.
void tst_QRBLobby::entityTagAskedAgain()
{
    QByteArray body = goodBody;
    QByteArray tag = "\"v1\"";
    m_server->setHandler([&](const RecordedRequest &request) {
        if (request.header("If-None-Match") == tag)
            return ScriptedReply{304, {}};
        ScriptedReply reply = ScriptedReply::json(body);
        reply.headers = {{"ETag", tag}};
        return reply;
    });
    startLobby();
    QVERIFY(!m_server->requests.at(0).hasHeader("If-None-Match"));
    QVERIFY(m_lobby->isAvailable());

    QSignalSpy changed(m_lobby.get(), &QRBLobby::changed);
    askAgain();
    QCOMPARE(m_server->requests.at(1).header("If-None-Match"), "\"v1\"");
    QVERIFY(m_lobby->isAvailable());
    QCOMPARE(m_lobby->tables().size(), 3);
    // A 304 keeps the lists and sends no signal, so views are not rebuilt for nothing.
    QCOMPARE(changed.count(), 0);

    // A changed lobby comes with a new tag, which the next question names.
    body = R"({"tables":[],"waiting":[]})";
    tag = "\"v2\"";
    askAgain();
    QCOMPARE(m_server->requests.at(2).header("If-None-Match"), "\"v1\"");
    QCOMPARE(changed.count(), 1);
    QVERIFY(m_lobby->tables().isEmpty());
    askAgain();
    QCOMPARE(m_server->requests.at(3).header("If-None-Match"), "\"v2\"");
    QCOMPARE(changed.count(), 1);

    // A 304 to a question that named no tag is no lobby: there is nothing it could leave as is.
    m_server->setHandler([](const RecordedRequest &) { return ScriptedReply{304, {}}; });
    // A new lobby, because the old one has a tag and would rightly take the 304 as "unchanged".
    m_lobby = std::make_unique<QRBLobby>(*m_client, [this] { return m_now; });
    QTRY_VERIFY(!m_lobby->isAsking());
    QVERIFY(!m_lobby->isAvailable());
}

// A stored tag goes back to the server in a request header. These are tags the lobby must not
// store: with characters that do not belong in one, or far too long.
void tst_QRBLobby::hostileEntityTagNotSentBack_data()
{
    QTest::addColumn<QByteArray>("tag");
    QTest::newRow("a control character") << QByteArray("\"v\x01\"");
    QTest::newRow("a blank") << QByteArray("\"v 1\"");
    QTest::newRow("8 KiB") << QByteArray(8192, 'a');
    QTest::newRow("non-ASCII") << QByteArray("\"v\xc3\xa9\"");
}

void tst_QRBLobby::hostileEntityTagNotSentBack()
{
    QFETCH(QByteArray, tag);
    m_server->setHandler([&](const RecordedRequest &) {
        ScriptedReply reply = ScriptedReply::json(goodBody);
        reply.headers = {{"ETag", tag}};
        return reply;
    });
    startLobby();
    // Only the tag is dropped; the body that came with it is used as usual, and the next question
    // is a plain one.
    QVERIFY(m_lobby->isAvailable());
    askAgain();
    QCOMPARE(m_server->requests.size(), 2);
    QVERIFY(!m_server->requests.at(1).hasHeader("If-None-Match"));
    QVERIFY(m_lobby->isAvailable());
}

// The wait ends exactly at five minutes: 299 s after the 404 thirty calls ask nothing, and one
// second later the first call asks.
void tst_QRBLobby::serverWithoutLobbyAskedEveryFiveMinutes()
{
    startLobby(); // the fixture's server answers 404
    QVERIFY(!m_lobby->isAvailable());
    QCOMPARE(m_lobby->nextTryAfterNoLobby(), m_now.addSecs(5 * 60));

    // Ticks and opened menus within the five minutes ask nothing.
    m_now = m_now.addSecs(5 * 60 - 1);
    for (int i = 0; i < 30; ++i)
        m_lobby->refresh();
    QVERIFY(!m_lobby->isAsking());
    QCOMPARE(m_server->requests.size(), 1);

    // The server has a lobby now (an update): found at the first question after the wait.
    m_server->setHandler([](const RecordedRequest &) { return ScriptedReply::json(goodBody); });
    m_now = m_now.addSecs(1);
    askAgain();
    QCOMPARE(m_server->requests.size(), 2);
    QVERIFY(m_lobby->isAvailable());
    // An invalid time means that no wait is running, so the next refresh() asks even though the
    // clock stands still.
    QVERIFY(!m_lobby->nextTryAfterNoLobby().isValid());
    askAgain();
    QCOMPARE(m_server->requests.size(), 3);

    // And loses it again: the menu goes back to its commands alone.
    QSignalSpy changed(m_lobby.get(), &QRBLobby::changed);
    // A page in HTML with status 200 counts as no lobby just as a 404 does, so the lists are
    // emptied, views are told once, and the five minutes begin again.
    m_server->setHandler([](const RecordedRequest &) {
        return ScriptedReply{200, "<html>gone</html>", "text/html"};
    });
    askAgain();
    QCOMPARE(changed.count(), 1);
    QVERIFY(!m_lobby->isAvailable());
    QVERIFY(m_lobby->tables().isEmpty());
    QVERIFY(m_lobby->waiting().isEmpty());
    m_lobby->refresh();
    QVERIFY(!m_lobby->isAsking());
}

// A dropped connection says nothing about whether the server has a lobby. The lists are no longer
// offered, but no wait begins, so the lobby comes back at the next question without m_now being
// moved.
void tst_QRBLobby::unreachableServerAskedAtTheNextTick()
{
    m_server->setHandler([](const RecordedRequest &) { return ScriptedReply::json(goodBody); });
    startLobby();
    QVERIFY(m_lobby->isAvailable());
    m_server->setHandler([](const RecordedRequest &) { return ScriptedReply::dropped(); });
    askAgain();
    // Unknown while the server cannot be reached, and not a server without a lobby.
    QVERIFY(!m_lobby->isAvailable());
    QVERIFY(!m_lobby->nextTryAfterNoLobby().isValid());
    m_server->setHandler([](const RecordedRequest &) { return ScriptedReply::json(goodBody); });
    askAgain();
    QVERIFY(m_lobby->isAvailable());
}

// The clock is not moved in this test, so each question after the first shows that a change of
// address ends the wait.
void tst_QRBLobby::anotherServerAskedAtOnce()
{
    startLobby(); // the fixture's server has no lobby
    QVERIFY(m_lobby->nextTryAfterNoLobby().isValid());
    TestHttpServer other;
    other.setHandler([](const RecordedRequest &) {
        ScriptedReply reply = ScriptedReply::json(goodBody);
        reply.headers = {{"ETag", "\"o1\""}};
        return reply;
    });
    m_client->updateTarget(other.url());
    askAgain();
    QCOMPARE(other.requests.size(), 1);
    QVERIFY(m_lobby->isAvailable());

    // Back on the first, which has a lobby now: the other's ETag is not named to it.
    m_server->setHandler([](const RecordedRequest &) { return ScriptedReply::json(goodBody); });
    m_client->updateTarget(m_server->url());
    askAgain();
    QCOMPARE(m_server->requests.size(), 2);
    // An ETag has a meaning only on the server that gave it. If "o1" were sent here, a 304 could
    // make the lobby keep the other server's tables.
    QVERIFY(!m_server->requests.at(1).hasHeader("If-None-Match"));
}

// A ref is the first 16 hexadecimal digits, 8 bytes, of the SHA-256 of the text, in the lower case
// that the lobby requires of the refs it reads. The accented letter is the two bytes c3 a9 in
// UTF-8, so hashing another encoding gives another ref; plain ASCII would not tell UTF-8 from
// Latin-1.
void tst_QRBLobby::refOfGuid()
{
    // SHA-256("abc") begins ba7816bf8f01cfea.
    QCOMPARE(QRBLobby::refOf("abc"), "ba7816bf8f01cfea");
    // Over the UTF-8 bytes, not the UTF-16 ones.
    QCOMPARE(
        QRBLobby::refOf(QString::fromUtf8("\xc3\xa9")),
        QString::fromLatin1(
            QCryptographicHash::hash("\xc3\xa9", QCryptographicHash::Sha256).toHex().left(16)));
}

// Runs on a QCoreApplication, so the test needs no display. The .moc file is included because the
// class with Q_OBJECT is declared in this source file and not in a header.
QTEST_GUILESS_MAIN(tst_QRBLobby)
#include "tst_QRBLobby.moc"
