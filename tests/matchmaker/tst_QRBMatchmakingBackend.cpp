/*
 * Runs one set of matchmaking scenarios against three stores, chosen by a global data row that
 * store() reads. For each run, init() resets the settings and the test's clock and provides an
 * empty directory or database. open() then builds the chosen backend from the current settings and
 * wraps it in a SyncBackend, through which the tests create requests, answer matches and read the
 * results. advance() lets time pass and has the store do what has fallen due. The tests share
 * their state through the members, so a test that changes the settings has to call open() again
 * before they count.
 */
#include "QRBHttpServer.h"
#include "QRBMatchRules.h"
#include "QRBMatchmaker.h"
#include "QRBMatchmakerService.h"
#include "QRBMatchmakerStore.h"
#include "QRBPostgresMatchmaker.h"
#include "SyncBackend.h"
#include "TestPostgresServer.h"

#include <QRegularExpression>
#include <QSqlError>
#include <QSqlQuery>
#include <QTcpSocket>
#include <QTemporaryDir>
#include <QTest>

#include <memory>

using namespace std::chrono;
using QRBMatchmaking::AnswerResult;
using QRBMatchmaking::CreateResult;
using Lookup = QRBMatchmakingBackend::Lookup;

/// What every store must do alike, written once against QRBMatchmakingBackend and run over each:
/// the in-memory matchmaker, the same on its SQLite file, and PostgreSQL. Time passes by the
/// test's clock in memory and SQLite, and in PostgreSQL by moving every stored time back.
class tst_QRBMatchmakingBackend : public QObject
{
    Q_OBJECT

private Q_SLOTS:
    void initTestCase_data();
    void initTestCase();
    void init();
    void cleanup();
    void createAndPoll();
    void singlesPairFirstComeFirstServed();
    void doubles_data();
    void doubles();
    void singlesAndDoublesDoNotMix();
    void answersAndTheSettle_data();
    void answersAndTheSettle();
    void aConfirmedMatchKeepsItsTable();
    void theCountdown();
    void requestsExpire();
    void aPairingInTheLastMoment_data();
    void aPairingInTheLastMoment();
    void settledMatchesArePurged();
    void eachRuleAtItsEdge_data();
    void eachRuleAtItsEdge();
    void theCapOnWaiting();
    void inputNoStoreCanHold_data();
    void inputNoStoreCanHold();
    void aLongPause_data();
    void aLongPause();
    void restartKeepsTheState();
    void theLobby();
    void theLobbysRecentMatches();
    void refusedSchemas_data();
    void refusedSchemas();

private:
    // Valid only after open() has succeeded. The reference ends with the next open() or close(),
    // and in PostgreSQL advance() calls open() too, so fetch it anew for each call and keep only
    // guids and ids across time.
    SyncBackend &backend() { return *m_sync; }
    static QString store()
    {
        QFETCH_GLOBAL(QString, backendKind);
        return backendKind;
    }
    // Opens the store over what it already holds, as a restart does.
    bool open(QString *error);
    void close();
    // Returns the new request's guid, or an empty string whatever the reason for a refusal. A test
    // that needs the reason calls createRequest() itself, as theCapOnWaiting() does. The ttl is in
    // minutes.
    QString create(const QString &names, int players = 1, bool doubles = false, int ttl = 30)
    {
        QString guid;
        const CreateResult result =
            backend().createRequest(names, players, doubles, minutes(ttl), &guid);
        commit();
        return result == CreateResult::Created ? guid : QString();
    }
    // Empty while the request waits, and the tests expect the same for one that is gone. Where the
    // difference matters they check requestState().lookup as well.
    QString matchOf(const QString &guid) { return backend().requestState(guid).matchId; }
    // Takes a request's guid, unlike the backend's method of the same name, which takes a match's
    // id.
    QRBMatchmakingBackend::MatchState matchState(const QString &guid)
    {
        return backend().matchState(matchOf(guid));
    }
    // Finds the match through the request itself, so it can only answer the match that the request
    // belongs to. Tests that need a wrong pairing of match and request call the backend's answer()
    // directly.
    AnswerResult answer(const QString &guid, bool accepted)
    {
        const AnswerResult result = backend().answer(matchOf(guid), guid, accepted);
        commit();
        return result;
    }
    // What the end of the loop's pass does; a backend's answers wait for it where it matters.
    void commit()
    {
        // By default a failed QVERIFY leaves only this helper: the test is marked as failed, but
        // its caller runs on. The same holds for advance().
        if (m_sqlite)
            QVERIFY(m_sqlite->commit());
    }
    void advance(milliseconds by);
    QSqlQuery sql(const QString &statement);
    // Sends each request on a connection of its own, all at once, to \a port; the statuses, 0
    // for a connection closed without an answer.
    static QList<int> exchangeAll(quint16 port, const QList<QByteArray> &requests);

    // Handed over when open() builds a backend; init() puts the defaults back for each run, with a
    // single table.
    QRBMatchmaking::Settings m_settings;
    // The clock for memory and SQLite only; PostgreSQL goes by the database's own.
    milliseconds m_now{1'700'000'000'000};
    std::unique_ptr<QTemporaryDir> m_dir;
    // Declared before m_memory, which holds a plain pointer to it: members are destroyed in
    // reverse order, so the user goes first. For the same reason m_sync stands after both
    // backends.
    std::unique_ptr<QRBMatchmakerStore> m_sqlite;
    std::unique_ptr<QRBMatchmaker> m_memory; // on m_sqlite when it is there
    std::unique_ptr<QRBPostgresMatchmaker> m_postgres;
    // Owns nothing. Null whenever no store is open, which refusedSchemas() relies on to see that a
    // refused open() left nothing behind.
    QRBMatchmakingBackend *m_backend = nullptr; // one of the two
    std::unique_ptr<SyncBackend> m_sync;
    TestPostgresServer m_server;
    // Empty if the server started; otherwise the reason with which init() skips the PostgreSQL
    // runs.
    QString m_serverError;
    QString m_db;
    int m_dbCount = 0;
    QSqlDatabase m_check;
};

// Data of initTestCase() is global in Qt Test: every test function runs once for each of these
// rows, multiplied by the rows of its own. doubles() with its four rows thus runs twelve times.
void tst_QRBMatchmakingBackend::initTestCase_data()
{
    QTest::addColumn<QString>("backendKind");
    QTest::newRow("memory") << "memory";
    QTest::newRow("sqlite") << "sqlite";
    QTest::newRow("postgres") << "postgres";
}

// A server that does not start is no failure here, so the memory and SQLite runs still take place.
// The fallback text matters because init() takes an empty m_serverError to mean that the server is
// up.
void tst_QRBMatchmakingBackend::initTestCase()
{
    if (!m_server.start(&m_serverError) && m_serverError.isEmpty())
        m_serverError = QStringLiteral("PostgreSQL did not start");
}

void tst_QRBMatchmakingBackend::init()
{
    m_settings = {};
    m_settings.tables = QStringList{"Table 1"};
    m_now = milliseconds(1'700'000'000'000);
    // Assigning a new directory deletes that of the run before, so each SQLite run begins without
    // a file.
    m_dir = std::make_unique<QTemporaryDir>();
    if (store() == u"postgres") {
        if (!m_serverError.isEmpty())
            QSKIP(qPrintable(m_serverError));
        QString error;
        // Counted up over the whole program, conformance_1, conformance_2 and so on, so no run
        // meets the rows of an earlier one.
        m_db = QStringLiteral("conformance_%1").arg(++m_dbCount);
        QVERIFY2(m_server.createDatabase(m_db, &error), qPrintable(error));
        // A connection of the test's own beside the store's. sql() uses it to change the data
        // without the store taking part.
        m_check = m_server.connect(m_db, &error);
        QVERIFY2(m_check.isOpen(), qPrintable(error));
    }
    if (QByteArray(QTest::currentTestFunction()) == "refusedSchemas")
        return; // opens its own
    QString error;
    QVERIFY2(open(&error), qPrintable(error));
}

void tst_QRBMatchmakingBackend::cleanup()
{
    close();
    m_check.close();
}

// Closes first, so on failure no backend is left and m_backend stays null. The directory or
// database is kept, which is why a second open() within a test acts as a restart.
bool tst_QRBMatchmakingBackend::open(QString *error)
{
    close();
    if (store() == u"postgres") {
        std::optional<QRBPostgresMatchmaker::Address> address =
            QRBPostgresMatchmaker::parseAddress(m_server.address(m_db), error);
        if (!address)
            return false;
        m_postgres = std::make_unique<QRBPostgresMatchmaker>(m_settings);
        if (!m_postgres->open(*address, {}, error)) {
            m_postgres.reset();
            return false;
        }
        m_postgres->tick(); // what open() leaves to the first pass of the loop
        m_backend = m_postgres.get();
        m_sync = std::make_unique<SyncBackend>(*m_backend);
        return true;
    }
    if (store() == u"sqlite") {
        m_sqlite = std::make_unique<QRBMatchmakerStore>();
        if (!m_sqlite->open(m_dir->filePath("matchmaker.sqlite"), error)) {
            m_sqlite.reset();
            return false;
        }
    }
    // The clock is a function that reads m_now at each call, so advance() only has to raise the
    // member. The last argument is null for the memory store and points to the open file for
    // SQLite; nothing else tells the two apart.
    m_memory = std::make_unique<QRBMatchmaker>(
        m_settings, [this] { return m_now; }, m_sqlite.get());
    m_backend = m_memory.get();
    m_sync = std::make_unique<SyncBackend>(*m_backend);
    return true;
}

void tst_QRBMatchmakingBackend::close()
{
    // The wrapper refers to the backend, so it goes before either backend is destroyed.
    m_sync.reset();
    m_backend = nullptr;
    m_memory.reset(); // before its file
    m_postgres.reset();
    m_sqlite.reset();
}

// A failed statement is only logged here. The query returned is then not active, which callers
// check with isActive() or through the number of rows affected.
QSqlQuery tst_QRBMatchmakingBackend::sql(const QString &statement)
{
    QSqlQuery query(m_check);
    if (!query.exec(statement))
        qWarning() << statement << query.lastError().text();
    return query;
}

// The time passes in one jump, not in steps: after advance(30min) the store meets everything that
// fell due in that half hour at once. aLongPause() depends on this.
void tst_QRBMatchmakingBackend::advance(milliseconds by)
{
    if (!m_postgres) {
        m_now += by;
        backend().runDue();
        commit();
        return;
    }
    // The database's clock cannot be set: every time it holds moves back instead, which is the
    // same to every rule. A fresh instance then sees it, with no copy of what it read before.
    const QString interval = QStringLiteral("%1 * interval '1 millisecond'").arg(by.count());
    // Both times of a request move by the same amount, so its time to live stays as it was and
    // only its age grows. With 10 s the interval reads 10000 * interval '1 millisecond'.
    QVERIFY(sql("UPDATE requests SET expires = expires - " + interval + ", created = created - " +
                interval)
                .isActive());
    QVERIFY(sql("UPDATE matches SET deadline = deadline - " + interval +
                ", settled_at = settled_at - " + interval)
                .isActive());
    QVERIFY(sql("UPDATE tables SET busy_until = busy_until - " + interval).isActive());
    QString error;
    QVERIFY2(open(&error), qPrintable(error));
}

void tst_QRBMatchmakingBackend::createAndPoll()
{
    const QString guid = create("Ann");
    QCOMPARE(guid.size(), 32);
    QVERIFY(QRegularExpression("^[0-9a-f]{32}$").match(guid).hasMatch());
    QCOMPARE(create("Bea", 1, true).size(), 32);
    QCOMPARE_NE(create("Cid"), guid);

    // Has the form of a guid but was not handed out, so it is the lookup that must miss, not a
    // check of the form.
    QCOMPARE(backend().requestState(QString(32, u'0')).lookup, Lookup::Missing);
    QCOMPARE(backend().matchState(QString(32, u'0')).lookup, Lookup::Missing);
    const QRBMatchmakingBackend::RequestState state = backend().requestState(guid);
    QCOMPARE(state.lookup, Lookup::Found);
    QVERIFY(!state.matchId.isEmpty()); // Ann and Cid, Bea plays doubles
}

void tst_QRBMatchmakingBackend::singlesPairFirstComeFirstServed()
{
    const QString ann = create("Ann");
    QCOMPARE(backend().requestState(ann).lookup, Lookup::Found);
    QVERIFY(matchOf(ann).isEmpty()); // alone, it waits
    const QString bea = create("Bea");
    const QString cid = create("Cid");
    const QRBMatchmakingBackend::MatchState match = matchState(ann);
    QCOMPARE(match.lookup, Lookup::Found);
    QCOMPARE(matchOf(bea), match.match.id);
    QCOMPARE(match.match.teams[0].names, "Ann");
    QCOMPARE(match.match.teams[1].names, "Bea");
    QCOMPARE(match.tableName, "Table 1");
    // The whole countdown is still there. In PostgreSQL real time passes between pairing and
    // reading, but the seconds are rounded up, so 29.8 s left still reads 30.
    QCOMPARE(match.timeRemaining, 30);
    QCOMPARE(match.match.scheduled, 0);
    // Each request has its entry in answers from the start, before anyone has answered.
    QCOMPARE(match.match.answers.size(), 2);
    // The one table is taken: Cid waits, also once Dan comes.
    QVERIFY(matchOf(cid).isEmpty());
    // Cid and Dan would make a pair, so only the missing table can hold them back.
    const QString dan = create("Dan");
    QVERIFY(matchOf(dan).isEmpty());
}

void tst_QRBMatchmakingBackend::doubles_data()
{
    QTest::addColumn<QList<int>>("players"); // players per request, in order
    QTest::addColumn<QString>("team1");
    QTest::addColumn<QString>("team2");
    QTest::newRow("four lone players") << QList<int>{1, 1, 1, 1} << "P0 & P1"
                                       << "P2 & P3";
    QTest::newRow("two pairs") << QList<int>{2, 2} << "P0"
                               << "P1";
    // P1 arrives as a whole team and becomes the first one, although P0 came earlier: P0 has no
    // partner until P2 arrives.
    QTest::newRow("a pair between two lone players") << QList<int>{1, 2, 1} << "P1"
                                                     << "P0 & P2";
    // An empty team1 tells the test to expect no match at all.
    QTest::newRow("three lone players are not enough") << QList<int>{1, 1, 1} << ""
                                                       << "";
}

void tst_QRBMatchmakingBackend::doubles()
{
    QFETCH(QList<int>, players);
    QFETCH(QString, team1);
    QFETCH(QString, team2);
    QStringList guids;
    // A pair is one request under one name, so "P0" may stand for two players. That is why answers
    // is later compared with the number of requests: 2 for two pairs, 3 for a pair between two
    // lone players.
    for (qsizetype i = 0; i < players.size(); ++i)
        guids << create("P" + QString::number(i), players[i], true);
    if (team1.isEmpty()) {
        for (const QString &guid : std::as_const(guids))
            QVERIFY(matchOf(guid).isEmpty());
        return;
    }
    const QRBMatchmakingBackend::MatchState match = matchState(guids.first());
    QCOMPARE(match.lookup, Lookup::Found);
    QCOMPARE(match.match.teams[0].names, team1);
    QCOMPARE(match.match.teams[1].names, team2);
    QCOMPARE(match.match.answers.size(), players.size());
    for (const QString &guid : std::as_const(guids))
        QCOMPARE(matchOf(guid), match.match.id);
}

// Each side would be ready for an opponent and the one table is free, so nothing but the kind of
// game keeps them apart.
void tst_QRBMatchmakingBackend::singlesAndDoublesDoNotMix()
{
    const QString single = create("S");
    const QString pair = create("D", 2, true);
    QVERIFY(matchOf(single).isEmpty());
    QVERIFY(matchOf(pair).isEmpty());
}

void tst_QRBMatchmakingBackend::answersAndTheSettle_data()
{
    // A list shorter than two means that Bea has not answered. In scheduled, 1 is a confirmed
    // match, 0 an open one and -1 a failed one.
    QTest::addColumn<QList<bool>>("answers"); // Ann's, then Bea's
    QTest::addColumn<int>("scheduled");
    QTest::newRow("both accept") << QList<bool>{true, true} << 1;
    QTest::newRow("one accepts") << QList<bool>{true} << 0;
    QTest::newRow("one rejects") << QList<bool>{false} << -1;
    QTest::newRow("one accepts, the other rejects") << QList<bool>{true, false} << -1;
}

// With one table, Ann and Bea are paired while Cid and Dan stay in line. Whether those two get a
// match at the end shows whether the table was freed.
void tst_QRBMatchmakingBackend::answersAndTheSettle()
{
    QFETCH(QList<bool>, answers);
    QFETCH(int, scheduled);
    const QString ann = create("Ann");
    const QString bea = create("Bea");
    const QString cid = create("Cid");
    const QString dan = create("Dan");
    const QString id = matchOf(ann);
    QVERIFY(!id.isEmpty());

    QCOMPARE(backend().answer(QString(32, u'0'), ann, true), AnswerResult::UnknownMatch);
    // Cid's request exists but is not part of this match, which has to be told apart from a match
    // that does not exist.
    QCOMPARE(backend().answer(id, cid, true), AnswerResult::ForeignRequest);
    const QStringList players{ann, bea};
    for (qsizetype i = 0; i < answers.size(); ++i)
        QCOMPARE(answer(players[i], answers[i]), AnswerResult::Recorded);

    const QRBMatchmakingBackend::MatchState match = backend().matchState(id);
    QCOMPARE(match.match.scheduled, scheduled);
    QCOMPARE(match.match.answers.value(ann),
             answers[0] ? QRBMatchmaking::Answer::Accepted : QRBMatchmaking::Answer::Rejected);
    if (scheduled == 0) {
        QCOMPARE(match.timeRemaining, 30);
        QCOMPARE(answer(ann, false), AnswerResult::Recorded); // a change of mind counts
        QCOMPARE(backend().matchState(id).match.scheduled, -1);
    } else {
        QCOMPARE(match.timeRemaining, 0);
        // A settled match takes no more answers.
        QCOMPARE(answer(ann, true), AnswerResult::Settled);
        QCOMPARE(answer(bea, false), AnswerResult::Settled);
    }
    // A failed match frees its table at once for the next in line; a confirmed one keeps it.
    const bool freed = backend().matchState(id).match.scheduled < 0;
    // The state was read anew for this, since in the row "one accepts" Ann's change of mind has
    // meanwhile turned the expected 0 into -1. That row therefore ends with a freed table too.
    QCOMPARE(!matchOf(cid).isEmpty(), freed);
    if (freed) {
        QCOMPARE(matchOf(dan), matchOf(cid));
        QCOMPARE(backend().matchState(matchOf(cid)).tableName, "Table 1");
    }
}

void tst_QRBMatchmakingBackend::aConfirmedMatchKeepsItsTable()
{
    const QString ann = create("Ann");
    const QString bea = create("Bea");
    QCOMPARE(answer(ann, true), AnswerResult::Recorded);
    QCOMPARE(answer(bea, true), AnswerResult::Recorded);
    const QString cid = create("Cid");
    const QString dan = create("Dan");
    // One second short of the end, then one past it: PostgreSQL's clock also runs on by itself, so
    // an exact edge could not be hit. Cid and Dan live for 30 minutes, so the test needs a default
    // tableTime below that.
    advance(m_settings.tableTime - 1s);
    QVERIFY(matchOf(cid).isEmpty());
    advance(2s);
    QVERIFY(!matchOf(cid).isEmpty());
    QCOMPARE(matchOf(dan), matchOf(cid));
}

// Follows one countdown of 30 s: 20 left after 10 s, half a second left after 29.5 s, over after
// 30.5 s. Ann's acceptance at the start does not prolong it, and Bea's silence is enough to fail
// the match.
void tst_QRBMatchmakingBackend::theCountdown()
{
    const QString ann = create("Ann");
    const QString bea = create("Bea");
    const QString cid = create("Cid");
    const QString dan = create("Dan");
    const QString id = matchOf(ann);
    QCOMPARE(answer(ann, true), AnswerResult::Recorded);
    advance(10s);
    QCOMPARE(backend().matchState(id).timeRemaining, 20);
    advance(19s + 500ms);
    QCOMPARE(backend().matchState(id).timeRemaining, 1); // rounded up
    QCOMPARE(backend().matchState(id).match.scheduled, 0);
    advance(1s);
    // Ran out: not accepted, and the table goes to the next in line.
    const QRBMatchmakingBackend::MatchState over = backend().matchState(id);
    QCOMPARE(over.match.scheduled, -1);
    QCOMPARE(over.timeRemaining, 0);
    QCOMPARE(answer(bea, true), AnswerResult::Settled);
    QVERIFY(!matchOf(cid).isEmpty());
    QCOMPARE(matchOf(dan), matchOf(cid));
}

void tst_QRBMatchmakingBackend::requestsExpire()
{
    const QString waiting = create("Ann", 1, false, 1);
    // A doubles request, so it cannot pair with Ann. It shows that the expiry takes only the
    // request whose time is up.
    const QString other = create("Bea", 2, true, 5);
    advance(59s);
    QCOMPARE(backend().requestState(waiting).lookup, Lookup::Found);
    advance(2s);
    QCOMPARE(backend().requestState(waiting).lookup, Lookup::Missing);
    QCOMPARE(backend().requestState(other).lookup, Lookup::Found);
    // An expired request is paired with nobody.
    const QString cid = create("Cid");
    QVERIFY(matchOf(cid).isEmpty());
}

void tst_QRBMatchmakingBackend::aPairingInTheLastMoment_data()
{
    QTest::addColumn<int>("leadMs"); // how long before Ann's expiry Bea comes
    QTest::addColumn<bool>("accepted");
    QTest::newRow("150 ms before, the match confirmed") << 150 << true;
    QTest::newRow("250 ms before, the countdown runs out") << 250 << false;
}

void tst_QRBMatchmakingBackend::aPairingInTheLastMoment()
{
    QFETCH(int, leadMs);
    QFETCH(bool, accepted);
    const QString ann = create("Ann", 1, false, 1);
    // Ann lives for one minute, so with a lead of 150 ms Bea comes at 59.85 s and a second later
    // Ann is 850 ms past her time. In PostgreSQL the lead must also cover the real time taken to
    // reopen the store and create Bea's request.
    advance(1min - milliseconds(leadMs));
    const QString bea = create("Bea");
    const QString id = matchOf(ann);
    QVERIFY(!id.isEmpty());
    // Ann's time to live is over, her match open: her polls still find it, and she answers.
    advance(1s);
    // A request in an unsettled match outlives its own time to live; otherwise Ann could no longer
    // answer the match she was given.
    QCOMPARE(backend().requestState(ann).lookup, Lookup::Found);
    QCOMPARE(matchOf(ann), id);
    QCOMPARE(backend().matchState(id).match.scheduled, 0);
    if (accepted) {
        QCOMPARE(answer(bea, true), AnswerResult::Recorded);
        QCOMPARE(answer(ann, true), AnswerResult::Recorded);
    } else {
        QCOMPARE(answer(ann, true), AnswerResult::Recorded);
        // A second of the countdown has already gone by, so this ends one second after the
        // deadline.
        advance(m_settings.acceptTime);
    }
    // Settled, she still reads how it ended, until the match is purged and she with it.
    QCOMPARE(backend().matchState(id).match.scheduled, accepted ? 1 : -1);
    QCOMPARE(matchOf(ann), id);
    // Two seconds short, not one, because in the second row the countdown ended a second before
    // this point. Counted from that deadline, the match is now a second from its purge, and the
    // next step takes it two seconds past.
    advance(m_settings.settledLifetime - 2s);
    QCOMPARE(matchOf(ann), id);
    advance(3s);
    QCOMPARE(backend().matchState(id).lookup, Lookup::Missing);
    QCOMPARE(backend().requestState(ann).lookup, Lookup::Missing);
    QCOMPARE(backend().requestState(bea).lookup, Lookup::Missing);
}

void tst_QRBMatchmakingBackend::settledMatchesArePurged()
{
    const QString ann = create("Ann");
    const QString bea = create("Bea");
    const QString id = matchOf(ann);
    // One rejection settles the match without waiting for Bea, and the time until the purge runs
    // from here.
    QCOMPARE(answer(ann, false), AnswerResult::Recorded);
    advance(m_settings.settledLifetime - 1s);
    QCOMPARE(backend().matchState(id).lookup, Lookup::Found);
    QCOMPARE(backend().requestState(bea).matchId, id);
    advance(2s);
    QCOMPARE(backend().matchState(id).lookup, Lookup::Missing);
    // Its requests go with it, although their time to live is not over.
    QCOMPARE(backend().requestState(ann).lookup, Lookup::Missing);
    QCOMPARE(backend().requestState(bea).lookup, Lookup::Missing);
}

void tst_QRBMatchmakingBackend::eachRuleAtItsEdge_data()
{
    QTest::addColumn<QString>("rule");
    // The row's name is also the value that picks the branch in the test. "purgeAt" has no
    // comparison of its own but is the final else, so a further rule needs a branch before that
    // one.
    for (const char *rule : {"expired", "countdown", "tableHeld", "purgeAt"})
        QTest::newRow(rule) << QString::fromLatin1(rule);
}

// Where a store writes a rule again (PostgreSQL's SQL), it must fall due where QRBMatchRules says:
// each edge is taken from the rule itself, a second before and after, with settings other than
// the defaults.
void tst_QRBMatchmakingBackend::eachRuleAtItsEdge()
{
    QFETCH(QString, rule);
    m_settings.acceptTime = 45s;
    m_settings.tableTime = 7min;
    m_settings.settledLifetime = 3min;
    QString error;
    // Opened again because the store from init() was built with the default settings.
    QVERIFY2(open(&error), qPrintable(error));
    if (rule == u"expired") {
        const QString ann = create("Ann", 2, true, 2);
        // Created at time 0, so the first whole second at which the rule calls it expired is also
        // the age at which the stored request must go. As a doubles pair without opponents it
        // stays unpaired all the while.
        QRBMatchmaking::Request request =
            QRBMatchRules::newRequest("Ann", 2, true, false, minutes(2), 0ms);
        milliseconds edge = 0ms;
        while (!QRBMatchRules::expired(request, true, edge))
            edge += 1s;
        advance(edge - 1s);
        QCOMPARE(backend().requestState(ann).lookup, Lookup::Found);
        advance(2s);
        QCOMPARE(backend().requestState(ann).lookup, Lookup::Missing);
        return;
    }
    const QString ann = create("Ann");
    const QString bea = create("Bea");
    const QString id = matchOf(ann);
    QVERIFY(!id.isEmpty());
    if (rule == u"countdown") {
        // Proposed at time 0, which makes the deadline a span from the pairing. If it is 45 s,
        // like acceptTime, the steps land on 44 s, with 1 second remaining, and on 46 s.
        const milliseconds edge =
            QRBMatchRules::propose({{{ann}, {bea}}}, {{{"Ann"}, {"Bea"}}}, 0, 0ms, m_settings)
                .deadline;
        advance(edge - 1s);
        QCOMPARE(backend().matchState(id).match.scheduled, 0);
        QCOMPARE(backend().matchState(id).timeRemaining, 1);
        QCOMPARE(backend().answer(id, ann, true), AnswerResult::Recorded);
        advance(2s);
        QCOMPARE(backend().matchState(id).match.scheduled, -1);
        QCOMPARE(backend().answer(id, bea, true), AnswerResult::Settled);
    } else if (rule == u"tableHeld") {
        QCOMPARE(answer(ann, true), AnswerResult::Recorded);
        QCOMPARE(answer(bea, true), AnswerResult::Recorded);
        const QString cid = create("Cid");
        const QString dan = create("Dan");
        // Counted from the second acceptance, which settled the match, and not from the pairing.
        const milliseconds edge = QRBMatchRules::tableHeld(1, m_settings);
        advance(edge - 1s);
        QVERIFY(matchOf(cid).isEmpty());
        advance(2s);
        QVERIFY(!matchOf(cid).isEmpty());
        QCOMPARE(matchOf(dan), matchOf(cid));
    } else {
        QCOMPARE(answer(ann, false), AnswerResult::Recorded);
        // Settled at time 0, so purgeAt() gives the span between the rejection and the purge.
        QRBMatchmaking::Match settled;
        QRBMatchRules::settle(&settled, -1, 0ms);
        const milliseconds edge = QRBMatchRules::purgeAt(settled, m_settings);
        advance(edge - 1s);
        QCOMPARE(backend().matchState(id).lookup, Lookup::Found);
        advance(2s);
        QCOMPARE(backend().matchState(id).lookup, Lookup::Missing);
    }
}

void tst_QRBMatchmakingBackend::theCapOnWaiting()
{
    m_settings.tables = QStringList{"Table 1", "Table 2", "Table 3"};
    // In the loop below each even player waits until the next one comes, so at most one waits at a
    // time. With the three tables then taken, Ann and Bea fill the cap of two.
    m_settings.maxWaiting = 2;
    QString error;
    QVERIFY2(open(&error), qPrintable(error));
    // Six who are paired at once wait no more: the cap is on those who wait.
    for (int i = 0; i < 6; ++i)
        QVERIFY(!create("P" + QString::number(i)).isEmpty());
    QVERIFY(!create("Ann").isEmpty());
    QVERIFY(!create("Bea").isEmpty());
    // Every table is taken, two wait: the next one is refused.
    QString guid;
    // Called directly, since create() would return an empty string for any refusal and hide that
    // this one is Full.
    QCOMPARE(backend().createRequest("Cid", 1, false, minutes(30), &guid), CreateResult::Full);
    commit();
}

// The server runs in this same thread, so nothing here may block: qWaitFor() keeps the event loop
// going, which serves both sides. Its result is dropped because a socket that got no answer within
// the ten seconds shows up as status 0.
QList<int> tst_QRBMatchmakingBackend::exchangeAll(quint16 port, const QList<QByteArray> &requests)
{
    std::vector<std::unique_ptr<QTcpSocket>> sockets;
    for (const QByteArray &request : requests) {
        sockets.push_back(std::make_unique<QTcpSocket>());
        sockets.back()->connectToHost(QHostAddress::LocalHost, port);
        // Written before the connection stands; the socket keeps the bytes and sends them once it
        // is connected.
        sockets.back()->write(request);
    }
    QList<QByteArray> answers(requests.size());
    (void)QTest::qWaitFor(
        [&] {
            bool all = true;
            for (size_t i = 0; i < sockets.size(); ++i) {
                answers[qsizetype(i)] += sockets[i]->readAll();
                // The requests ask for Connection: close, so a closed socket marks a complete
                // answer. One that could not connect counts as finished too and yields 0.
                all = all && sockets[i]->state() == QAbstractSocket::UnconnectedState;
            }
            return all;
        },
        10000);
    QList<int> statuses;
    for (qsizetype i = 0; i < answers.size(); ++i) {
        // Picks up bytes that arrived after the last read. "HTTP/1.1 " is nine characters long, so
        // the three from position 9 are the status: "HTTP/1.1 404 Not Found" gives 404.
        const QByteArray answer = answers[i] + sockets[size_t(i)]->readAll();
        statuses.append(answer.startsWith("HTTP/1.1 ") ? answer.mid(9, 3).toInt() : 0);
    }
    return statuses;
}

void tst_QRBMatchmakingBackend::inputNoStoreCanHold_data()
{
    // %1 stands for an open match's id, %2 for one of its requests' guids.
    QTest::addColumn<QByteArray>("method");
    QTest::addColumn<QByteArray>("path");
    QTest::addColumn<QByteArray>("body");
    QTest::addColumn<int>("status");
    // Pastes the names into the JSON as they are, without escaping, so a row can pass on an escape
    // sequence or raw bytes that a JSON writer would not produce.
    const auto create = [](const QByteArray &names) -> QByteArray {
        return R"({"requestTTL":5,"names":")" + names +
               R"(","numPlayers":1,"matchType":"singles"})";
    };
    // Names a real request and is well formed, so in the rows that use it the match's id in the
    // path is the only thing wrong.
    const QByteArray answer = R"({"accepted":true,"matchRequestGuid":"%2"})";
    // One character more than the 32 of a guid.
    const QByteArray tooLong(33, 'a');
    const struct
    {
        const char *what;
        QByteArray escaped;
    } ids[] = {
        {"U+0000", "a%00b"},
        {"invalid UTF-8", "a%FFb"},
        {"a surrogate in UTF-8", "%ED%A0%80"},
        {"an overlong form", "%C0%AF"},
        {"over its length", tooLong},
        {"far over its length", QByteArray(4000, 'a')},
    };
    for (const auto &id : ids) {
        QTest::addRow("a request's poll, its id with %s", id.what)
            << QByteArray("GET") << QByteArray("/match_requests/" + id.escaped) << QByteArray()
            << 404;
        QTest::addRow("a match's poll, its id with %s", id.what)
            << QByteArray("GET") << QByteArray("/matches/" + id.escaped) << QByteArray() << 404;
        QTest::addRow("an answer, the match's id with %s", id.what)
            << QByteArray("PUT") << QByteArray("/matches/" + id.escaped) << answer << 404;
    }
    // Raw string literals, so the backslash reaches the server and it is the JSON parser there
    // that meets the escape.
    const struct
    {
        const char *what;
        QByteArray json;
    } guids[] = {
        {"U+0000", R"(a\u0000b)"},
        {"half a surrogate pair", R"(\ud800)"},
        {"over its length", tooLong},
    };
    // The same kind of bad id is answered with 400 in the body but with 404 in the path, where it
    // simply names nothing that exists.
    for (const auto &guid : guids) {
        QTest::addRow("an answer, its request's guid with %s", guid.what)
            << QByteArray("PUT") << QByteArray("/matches/%1")
            << QByteArray(R"({"accepted":true,"matchRequestGuid":")" + guid.json + R"("})") << 400;
    }
    const QByteArray post("POST");
    const QByteArray creates("/match_requests");
    QTest::newRow("names with U+0000") << post << creates << create(R"(A\u0000B)") << 400;
    QTest::newRow("names with a lone high surrogate")
        << post << creates << create(R"(A\ud800B)") << 400;
    QTest::newRow("names with a lone low surrogate")
        << post << creates << create(R"(\udc00)") << 400;
    // The literal is split before the B because B is a hexadecimal digit: written in one piece, it
    // would be read as part of the \xfe escape.
    QTest::newRow("names in invalid UTF-8") << post << creates
                                            << create("A\xff\xfe"
                                                      "B")
                                            << 400;
    // One character over the limit of 200. The next row has 200 characters that take two bytes
    // each in UTF-8, 400 in all, and is accepted: the limit counts characters, not bytes.
    QTest::newRow("names over their length")
        << post << creates << create(QByteArray(201, 'n')) << 400;
    // What every store holds: refused nowhere.
    QTest::newRow("names at their length, beyond Latin-1")
        << post << creates << create(QString(200, QChar(0x00e9)).toUtf8()) << 200;
    QTest::newRow("names with a surrogate pair")
        << post << creates << create(R"(\ud83c\udfd3 Ann)") << 200;
    QTest::newRow("an id of no request")
        << QByteArray("GET") << QByteArray("/match_requests/" + QByteArray(32, '0')) << QByteArray()
        << 404;
}

void tst_QRBMatchmakingBackend::inputNoStoreCanHold()
{
    QFETCH(QByteArray, method);
    QFETCH(QByteArray, path);
    QFETCH(QByteArray, body);
    QFETCH(int, status);
    // Works on the backend itself, not on the SyncBackend, so the requests take the path from the
    // socket through the service to the store.
    QRBMatchmakerService service(*m_backend);
    QRBHttpServer server(
        [&service](const QRBHttpServer::Request &request, const QRBHttpServer::Reply &reply) {
            service.handle(request, reply);
        });
    // Port 0 lets the system choose a free one, which listen() returns; 0 as the result means that
    // it failed.
    const quint16 port = server.listen(QHostAddress::LocalHost, 0);
    QVERIFY(port != 0);
    QStringList log;
    const auto keep = [&log](const QString &line) { log.append(line); };
    if (m_postgres)
        connect(m_postgres.get(), &QRBPostgresMatchmaker::logLine, this, keep);
    else
        connect(m_memory.get(), &QRBMatchmaker::logLine, this, keep);
    const QString cid = create("Cid");
    const QString dan = create("Dan");
    const QString id = matchOf(cid);
    QVERIFY(!id.isEmpty());
    // Filled in only now because the ids exist only once the match does. The replacement is plain
    // text, so a row whose path holds an escape beginning with %1, such as %1F, would be altered
    // here as well.
    path.replace("%1", id.toUtf8());
    body.replace("%1", id.toUtf8()).replace("%2", cid.toUtf8());

    // In one pass with two other clients' creates, which must not share its fate.
    const auto request = [](const QByteArray &method, const QByteArray &path,
                            const QByteArray &body) -> QByteArray {
        return method + ' ' + path + " HTTP/1.1\r\nHost: 127.0.0.1\r\nConnection: close\r\n" +
               "Content-Length: " + QByteArray::number(body.size()) + "\r\n\r\n" + body;
    };
    // A lone doubles player. Two of them make no match, and they have nothing to do with the
    // singles match of Cid and Dan, so both creates must succeed whatever the request between them
    // does.
    const QByteArray other =
        R"({"requestTTL":5,"names":"Eve","numPlayers":1,"matchType":"doubles"})";
    const QList<int> statuses =
        exchangeAll(port, {request("POST", "/match_requests", other), request(method, path, body),
                           request("POST", "/match_requests", other)});
    QCOMPARE(statuses.at(1), status);
    QCOMPARE(statuses.at(0), 200);
    QCOMPARE(statuses.at(2), 200);
    // The status alone would not show where the input was stopped. Without such a line in the log,
    // it did not surface as an error of the database.
    QCOMPARE(log.filter("database error"), QStringList());
    QCOMPARE(log.filter("created: Eve").size(), 2);
    // The match that it named, if any, is as it was.
    const QRBMatchmakingBackend::MatchState match = backend().matchState(id);
    QCOMPARE(match.lookup, Lookup::Found);
    // The answer's body accepts on Cid's behalf, so an answer that got through would show as
    // Accepted here.
    QCOMPARE(match.match.answers.value(cid), QRBMatchmaking::Answer::Waiting);
    QCOMPARE(matchOf(dan), id);
}

void tst_QRBMatchmakingBackend::aLongPause_data()
{
    QTest::addColumn<int>("ttlCid"); // minutes; Cid waits behind a match whose countdown is 30 s
    QTest::addColumn<bool>("cidLeft");
    QTest::newRow("Cid outlives the match") << 60 << true;
    // Both 11 and 5 minutes are over after the pause of 30. The two rows differ only in what fell
    // due first, and that order must not change the outcome.
    QTest::newRow("Cid expires after the purge") << 11 << false;
    QTest::newRow("Cid expires before the purge") << 5 << false;
}

void tst_QRBMatchmakingBackend::aLongPause()
{
    QFETCH(int, ttlCid);
    QFETCH(bool, cidLeft);
    // Ann and Bea live for 60 minutes, longer than the pause, so if they are gone afterwards it is
    // the purge that took them and not their own expiry.
    const QString ann = create("Ann", 1, false, 60);
    const QString bea = create("Bea", 1, false, 60);
    const QString cid = create("Cid", 1, false, ttlCid);
    const QString id = matchOf(ann);
    QVERIFY(!id.isEmpty());
    // Half an hour at once: the countdown ran out, its purge fell due, and so did Cid's time.
    advance(30min);
    // For the match to be gone after a single jump, its settled lifetime has to count from the
    // deadline and not from the moment when the store noticed it.
    QCOMPARE(backend().matchState(id).lookup, Lookup::Missing);
    QCOMPARE(backend().requestState(ann).lookup, Lookup::Missing);
    QCOMPARE(backend().requestState(bea).lookup, Lookup::Missing);
    // Nobody was paired as of the past: Cid, if still there, waits at the free table.
    QCOMPARE(backend().requestState(cid).lookup, cidLeft ? Lookup::Found : Lookup::Missing);
    QVERIFY(matchOf(cid).isEmpty());
    const QString dan = create("Dan");
    // Dan serves as a probe: he is paired at once if Cid still waits and stays alone if Cid
    // expired.
    QCOMPARE(matchOf(dan).isEmpty(), !cidLeft);
    if (cidLeft) {
        QCOMPARE(matchOf(cid), matchOf(dan));
        // The full countdown, since it starts when Dan comes and not when the table became free
        // during the pause.
        QCOMPARE(backend().matchState(matchOf(dan)).timeRemaining, 30);
    }
}

void tst_QRBMatchmakingBackend::restartKeepsTheState()
{
    if (store() == u"memory")
        QSKIP("memory alone keeps nothing across a restart");
    const QString ann = create("Ann");
    const QString bea = create("Bea");
    const QString cid = create("Cid");
    const QString id = matchOf(ann);
    QCOMPARE(answer(ann, true), AnswerResult::Recorded);
    advance(10s);

    QString error;
    // Builds a new backend over the same file or database, so all that is read below comes from
    // what was stored. In PostgreSQL advance() has already done this once.
    QVERIFY2(open(&error), qPrintable(error));
    const QRBMatchmakingBackend::MatchState match = backend().matchState(id);
    QCOMPARE(match.lookup, Lookup::Found);
    QCOMPARE(match.match.answers.value(ann), QRBMatchmaking::Answer::Accepted);
    QCOMPARE(match.match.answers.value(bea), QRBMatchmaking::Answer::Waiting);
    // The 10 s before the restart still count: 30 less 10. The countdown neither starts over nor
    // stands still.
    QCOMPARE(match.timeRemaining, 20);
    QCOMPARE(matchOf(bea), id);
    QVERIFY(matchOf(cid).isEmpty());
    // The table stays taken, and the answers go on where they were.
    const QString dan = create("Dan");
    QVERIFY(matchOf(dan).isEmpty());
    QCOMPARE(answer(bea, true), AnswerResult::Recorded);
    // Needs both acceptances, Ann's from before the restart and Bea's from after it.
    QCOMPARE(backend().matchState(id).match.scheduled, 1);
}

void tst_QRBMatchmakingBackend::theLobby()
{
    using Lobby = QRBMatchmaking::Lobby;
    // Copies the lobby out, so each reading stays as it was while the store moves on. A null
    // result becomes an empty lobby, which fails the check on the number of tables instead of
    // being dereferenced.
    const auto lobby = [this] {
        const QRBMatchmakingBackend::LobbyPtr read = backend().lobby();
        return read ? *read : Lobby{};
    };
    Lobby shown = lobby();
    QCOMPARE(shown.tables.size(), 1);
    QCOMPARE(shown.tables[0].name, "Table 1");
    QCOMPARE(shown.tables[0].state, Lobby::TableState::Free);
    QVERIFY(shown.waiting.isEmpty());
    QVERIFY(shown.recent.isEmpty());

    // Waiting, oldest first, each with its kind and times; the lobby keeps the guid for its ref.
    const QString ann = create("Ann", 1, false, 30);
    advance(2s);
    const QString pair = create("Bea & Cid", 2, true, 10);
    shown = lobby();
    QCOMPARE(shown.waiting.size(), 2);
    QCOMPARE(shown.waiting[0].guid, ann);
    QCOMPARE(shown.waiting[0].names, "Ann");
    QCOMPARE(shown.waiting[0].numPlayers, 1);
    QVERIFY(!shown.waiting[0].doubles);
    // Exact in each store, because advance() moves both times together. The gap between two
    // requests is only checked as at least 2 s, since PostgreSQL adds the real time that passed.
    QCOMPARE(shown.waiting[0].until - shown.waiting[0].since, milliseconds(30min));
    QCOMPARE(shown.waiting[1].guid, pair);
    QCOMPARE(shown.waiting[1].numPlayers, 2);
    QVERIFY(shown.waiting[1].doubles);
    QCOMPARE(shown.waiting[1].until - shown.waiting[1].since, milliseconds(10min));
    QVERIFY(shown.waiting[1].since - shown.waiting[0].since >= 2s);

    // A match leaves the waiting list and holds the table for its countdown, then for its play.
    const QString dan = create("Dan");
    shown = lobby();
    QCOMPARE(shown.waiting.size(), 1);
    QCOMPARE(shown.waiting[0].guid, pair);
    QCOMPARE(shown.tables[0].state, Lobby::TableState::Proposed);
    QCOMPARE(shown.tables[0].until, matchState(ann).match.deadline);
    QCOMPARE(answer(ann, true), AnswerResult::Recorded);
    QCOMPARE(answer(dan, true), AnswerResult::Recorded);
    shown = lobby();
    QCOMPARE(shown.tables[0].state, Lobby::TableState::Playing);
    // Read from the match so that the lobby can be compared with the stored settling time instead
    // of a time computed by the test.
    const QRBMatchmaking::Match played = matchState(ann).match;
    QCOMPARE(shown.tables[0].until, played.settledAt + m_settings.tableTime);
    QCOMPARE(shown.recent.size(), 1);
    QCOMPARE(shown.recent[0].table, "Table 1");
    QCOMPARE(shown.recent[0].teams[0], "Ann");
    QCOMPARE(shown.recent[0].teams[1], "Dan");
    QCOMPARE(shown.recent[0].result, Lobby::Result::Confirmed);
    QCOMPARE(shown.recent[0].at, played.settledAt);

    // Free again once its play is over; the pair expires from the list.
    advance(m_settings.tableTime + 1s);
    // The pair lives for 10 minutes and has to be gone by now, so the test needs a default
    // tableTime of about that or more.
    shown = lobby();
    QCOMPARE(shown.tables[0].state, Lobby::TableState::Free);
    QVERIFY(shown.waiting.isEmpty());
}

void tst_QRBMatchmakingBackend::theLobbysRecentMatches()
{
    using Lobby = QRBMatchmaking::Lobby;
    m_settings.tables.clear();
    // Each confirmed match keeps its table, and ten of them are in play at once by the end. Twelve
    // tables leave enough for every pair to be matched on arrival.
    for (int i = 1; i <= 12; ++i)
        m_settings.tables.append(QStringLiteral("Table %1").arg(i));
    QString error;
    QVERIFY2(open(&error), qPrintable(error));
    // A rejection, a countdown that ran out, then confirmed ones past the ten that are shown.
    QString ann = create("Ann");
    create("Bea");
    QCOMPARE(answer(ann, false), AnswerResult::Recorded);
    ann = create("Cid");
    create("Dan");
    QCOMPARE(answer(ann, true), AnswerResult::Recorded);
    // One second past the countdown. Cid accepted and Dan did not answer, which must be listed as
    // Expired, unlike Ann's Rejected.
    advance(m_settings.acceptTime + 1s);
    QRBMatchmakingBackend::LobbyPtr shown = backend().lobby();
    QVERIFY(shown);
    QCOMPARE(shown->recent.size(), 2);
    QCOMPARE(shown->recent[0].teams[0], "Cid");
    QCOMPARE(shown->recent[0].result, Lobby::Result::Expired);
    QCOMPARE(shown->recent[1].teams[0], "Ann");
    QCOMPARE(shown->recent[1].result, Lobby::Result::Rejected);
    for (int i = 0; i < 10; ++i) {
        const QString a = create(QStringLiteral("A%1").arg(i));
        const QString b = create(QStringLiteral("B%1").arg(i));
        QCOMPARE(answer(a, true), AnswerResult::Recorded);
        QCOMPARE(answer(b, true), AnswerResult::Recorded);
        // Gives each match a settling time of its own, so that newest first is a definite order.
        advance(1s);
    }
    shown = backend().lobby();
    QVERIFY(shown);
    // Twelve matches have been settled by now, so the two oldest, Ann's and Cid's, must have
    // dropped out, leaving A9 at index 0 down to A0 at index 9.
    QCOMPARE(shown->recent.size(), Lobby::recentCount);
    // Newest first; a settled match leaves the list when it is purged.
    QCOMPARE(shown->recent[0].teams[0], "A9");
    QCOMPARE(shown->recent[0].result, Lobby::Result::Confirmed);
    QCOMPARE(shown->recent[9].teams[0], "A0");
}

void tst_QRBMatchmakingBackend::refusedSchemas_data()
{
    // The kind decides how the test prepares the database; the message is a part of the error that
    // open() must give.
    QTest::addColumn<QString>("kind");
    QTest::addColumn<QString>("message");
    QTest::newRow("from a newer version") << "newer"
                                          << "schema version 99, from a newer";
    QTest::newRow("another program's") << "foreign"
                                       << "holds tables that are not a matchmaker's";
}

void tst_QRBMatchmakingBackend::refusedSchemas()
{
    QFETCH(QString, kind);
    QFETCH(QString, message);
    if (store() == u"memory")
        QSKIP("memory has no schema");
    QString error;
    if (store() == u"postgres") {
        if (kind == u"newer") {
            // Lets the store create its own schema and then raises only the version, so the number
            // is the sole reason for the refusal. That exactly one row changes also confirms that
            // the version is kept in a single row.
            QVERIFY2(open(&error), qPrintable(error));
            close();
            QCOMPARE(sql("UPDATE schema_version SET version = 99").numRowsAffected(), 1);
        } else {
            QVERIFY(sql("CREATE TABLE accounts (name text)").isActive());
        }
    } else {
        const QString connection = "refused-" + kind;
        {
            // The inner block makes the query and the connection go out of scope before
            // removeDatabase(), which Qt requires: a connection still in use there would be warned
            // about and its queries would stop working.
            QSqlDatabase db = QSqlDatabase::addDatabase("QSQLITE", connection);
            // The same path that open() uses, so the store finds this file in place of a new one.
            // Unlike for PostgreSQL, the version can be set without the store's schema, because
            // SQLite keeps user_version in the file itself.
            db.setDatabaseName(m_dir->filePath("matchmaker.sqlite"));
            QVERIFY(db.open());
            QSqlQuery query(db);
            QVERIFY(query.exec(kind == u"newer" ? "PRAGMA user_version = 99"
                                                : "CREATE TABLE accounts (name TEXT)"));
        }
        QSqlDatabase::removeDatabase(connection);
    }
    QVERIFY(!open(&error));
    QVERIFY2(error.contains(message), qPrintable(error));
    QVERIFY(!m_backend);
}

// Starts with a QCoreApplication and no GUI; its event loop is what the server, the sockets and
// qWaitFor() run on.
QTEST_GUILESS_MAIN(tst_QRBMatchmakingBackend)
#include "tst_QRBMatchmakingBackend.moc"
