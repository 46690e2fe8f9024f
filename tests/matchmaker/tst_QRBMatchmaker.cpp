/*
 * Runs QRBMatchmaker, its scheduler and the demo bot on a clock the tests own: m_now moves only
 * when a test moves it. Requests go in through create(), which may pair them on the spot; answers,
 * tick() or runDue() then settle, expire or purge them. advance() moves the clock and ticks once,
 * while tests that add to m_now directly keep passing time apart from the work that falls due.
 * Results are read back through lookups by guid, counters and the logLine signal. In a match,
 * scheduled is 0 while open, 1 once confirmed and -1 when rejected or timed out.
 */
#include "QRBDemoBot.h"
#include "QRBMatchmaker.h"
#include "QRBMatchmakerScheduler.h"

#include <QTest>
#include <QTimer>

using namespace std::chrono;

class tst_QRBMatchmaker : public QObject
{
    Q_OBJECT

private Q_SLOTS:
    // Qt Test calls this before each test function and before each row of a data-driven one, so
    // tests share no requests or matches.
    void init();
    void singlesPairFirstComeFirstServed();
    void aLoneRequestWaits();
    void doubles_data();
    void doubles();
    void singlesAndDoublesDoNotMix();
    void noFreeTableMeansWaiting();
    void confirmedMatchKeepsItsTableForItsTime();
    void rejectionSettlesAndFreesTheTable();
    void countdownRunsOut();
    void answersFromOutsiders();
    void requestsExpire();
    void settledMatchesStayReadableForTenMinutes();
    void waitingRequestsAreCapped();
    void purgesGoInDeadlineOrder();
    void namesCannotWriteLinesOfTheirOwn();
    void everythingDueGoesInDeadlineOrder_data();
    void everythingDueGoesInDeadlineOrder();
    void schedulerHandsOverInDeadlineOrder();
    void takenEntriesLeaveNoHandleBehind();
    void theTimerWaitsForTheNextDeadline();
    void theTimerIsSetAgainOnlyWhenItWouldBeLate();
    void storedObjectsAreCapped();
    void demoBotJoinsAndAccepts();
    void lookupsStayValidWhileOthersComeAndGo();
    void lookupsLeaveDueWorkToTick();

private:
    // Returns an empty string when the matchmaker refuses the request, which is how the tests on
    // the caps recognise a refusal. The defaults give a singles request of one player that lives
    // ten minutes.
    QString create(const QString &names, int players = 1, bool doubles = false, int ttl = 10)
    {
        QString guid;
        const auto result =
            m_matchmaker->createRequest(names, players, doubles, minutes(ttl), &guid);
        return result == QRBMatchmaker::CreateResult::Created ? guid : QString();
    }
    // Null both when the request is gone and when it has no match yet, so a test that must tell
    // the two apart also asks request().
    const QRBMatchmaker::Match *matchOf(const QString &guid)
    {
        const QRBMatchmaker::Request *request = m_matchmaker->request(guid);
        return request && !request->matchId.isEmpty() ? m_matchmaker->match(request->matchId)
                                                      : nullptr;
    }
    // One tick for the whole step, however long: everything that fell due on the way is handled in
    // that single call.
    void advance(milliseconds by)
    {
        m_now += by;
        m_matchmaker->tick();
    }
    // Replaces the matchmaker from init(). Guids and pointers obtained from the old one mean
    // nothing to the new one, so call this before creating any request.
    void makeMatchmaker(QStringList tables)
    {
        QRBMatchmaker::Settings settings;
        settings.tables = std::move(tables);
        m_matchmaker = std::make_unique<QRBMatchmaker>(settings, [this] { return m_now; });
    }

    // Declared before the matchmaker, whose clock reads it, and therefore destroyed after it.
    milliseconds m_now{1'000'000};
    std::unique_ptr<QRBMatchmaker> m_matchmaker;
};

void tst_QRBMatchmaker::init()
{
    makeMatchmaker({"Table 1"});
}

void tst_QRBMatchmaker::singlesPairFirstComeFirstServed()
{
    makeMatchmaker({"Table 1", "Table 2"});
    const QString ann = create("Ann");
    const QString bob = create("Bob");
    const QString cat = create("Cat");
    QVERIFY(!ann.isEmpty() && ann != bob);
    QCOMPARE(ann.size(), 32); // 128 bits in hex
    // Bob's create() made the match; no tick was needed.
    const QRBMatchmaker::Match *match = matchOf(ann);
    QVERIFY(match);
    // The same address, so both requests lead to one stored match and not to two equal ones.
    QCOMPARE(match, matchOf(bob));
    QCOMPARE(match->teams[0].names, "Ann");
    QCOMPARE(match->teams[1].names, "Bob");
    QCOMPARE(m_matchmaker->tableName(*match), "Table 1");
    QCOMPARE(m_matchmaker->timeRemaining(*match), 30);
    QVERIFY(!matchOf(cat));
    QCOMPARE(m_matchmaker->waitingCount(), 1);

    // The next one takes the second table.
    const QString dan = create("Dan");
    // Table 1 is still held by the open proposal to Ann and Bob.
    QCOMPARE(m_matchmaker->tableName(*matchOf(dan)), "Table 2");
    QCOMPARE(matchOf(dan), matchOf(cat));
}

void tst_QRBMatchmaker::aLoneRequestWaits()
{
    const QString ann = create("Ann");
    // Half of the default ten minutes, so the request has neither expired nor found a partner.
    advance(minutes(5));
    QVERIFY(m_matchmaker->request(ann));
    QVERIFY(!matchOf(ann));
}

void tst_QRBMatchmaker::doubles_data()
{
    QTest::addColumn<QList<int>>("players"); // players per request, in order
    QTest::addColumn<QString>("team1");
    QTest::addColumn<QString>("team2");
    // The expected teams show the order: the first two requests form team 1, the next two team 2.
    QTest::newRow("four single players") << QList<int>{1, 1, 1, 1} << "P0 & P1"
                                         << "P2 & P3";
    QTest::newRow("two pairs") << QList<int>{2, 2} << "P0"
                               << "P1";
    // P1 is the pair and makes a whole team, listed first although P0 came earlier; the single
    // players P0 and P2 are put together as its opponents.
    QTest::newRow("a pair and two singles") << QList<int>{1, 2, 1} << "P1"
                                            << "P0 & P2";
    // An empty team1 tells the test to expect no match.
    QTest::newRow("three singles are not enough") << QList<int>{1, 1, 1} << ""
                                                  << "";
}

void tst_QRBMatchmaker::doubles()
{
    QFETCH(QList<int>, players);
    QFETCH(QString, team1);
    QFETCH(QString, team2);
    QStringList guids;
    for (qsizetype i = 0; i < players.size(); ++i)
        guids << create("P" + QString::number(i), players[i], true);
    const QRBMatchmaker::Match *match = matchOf(guids.first());
    if (team1.isEmpty()) {
        QVERIFY(!match);
        // Nobody is taken off the queue for an incomplete match: all three still wait.
        QCOMPARE(m_matchmaker->waitingCount(), players.size());
        return;
    }
    QVERIFY(match);
    QCOMPARE(match->teams[0].names, team1);
    QCOMPARE(match->teams[1].names, team2);
    // There is one answer per request, not per player: two pairs give two answers, four single
    // players give four.
    QCOMPARE(match->answers.size(), players.size());
    QCOMPARE(m_matchmaker->waitingCount(), 0);
}

void tst_QRBMatchmaker::singlesAndDoublesDoNotMix()
{
    const QString single = create("S");
    const QString lonePair = create("D", 2, true);
    // Two requests are waiting, but each needs opponents of its own match type.
    QVERIFY(!matchOf(single));
    QVERIFY(!matchOf(lonePair));
}

void tst_QRBMatchmaker::noFreeTableMeansWaiting()
{
    const QString a = create("A");
    create("B");
    const QString c = create("C");
    const QString d = create("D");
    QVERIFY(matchOf(a));
    // C and D would make a pair, but an open proposal occupies the only table just as a confirmed
    // match does.
    QVERIFY(!matchOf(c));
    QVERIFY(!matchOf(d));
    QCOMPARE(m_matchmaker->waitingCount(), 2);
}

void tst_QRBMatchmaker::confirmedMatchKeepsItsTableForItsTime()
{
    const QString a = create("A");
    const QString b = create("B");
    // The id is kept as a copy, and the match is looked up anew by it after every change.
    const QString id = matchOf(a)->id;
    QCOMPARE(m_matchmaker->answer(id, a, true), QRBMatchmaker::AnswerResult::Recorded);
    // One acceptance is recorded for its team but leaves the match open; the second one confirms
    // it.
    QCOMPARE(m_matchmaker->match(id)->scheduled, 0);
    QCOMPARE(m_matchmaker->match(id)->teamAnswer(0), QRBMatchmaker::Answer::Accepted);
    QCOMPARE(m_matchmaker->answer(id, b, true), QRBMatchmaker::AnswerResult::Recorded);
    QCOMPARE(m_matchmaker->match(id)->scheduled, 1);
    QCOMPARE(m_matchmaker->timeRemaining(*m_matchmaker->match(id)), 0);

    // They have to outlast the twenty minutes at the table. With the default ten they would expire
    // before it became free.
    const QString c = create("C", 1, false, 60);
    const QString d = create("D", 1, false, 60);
    advance(minutes(19));
    QVERIFY(!matchOf(c)); // the table is still being played at
    // The twentieth minute frees the table, and the same tick pairs the two who were waiting.
    advance(minutes(1));
    QVERIFY(matchOf(c));
    QCOMPARE(matchOf(c), matchOf(d));
}

void tst_QRBMatchmaker::rejectionSettlesAndFreesTheTable()
{
    const QString a = create("A");
    const QString b = create("B");
    const QString c = create("C");
    const QString d = create("D");
    const QString id = matchOf(a)->id;
    // B is the second request and so team 1 in the zero-based count. One rejection is enough to
    // settle the match.
    QCOMPARE(m_matchmaker->answer(id, b, false), QRBMatchmaker::AnswerResult::Recorded);
    QCOMPARE(m_matchmaker->match(id)->scheduled, -1);
    QCOMPARE(m_matchmaker->match(id)->teamAnswer(1), QRBMatchmaker::Answer::Rejected);
    // No tick lies between: answer() itself frees the table and pairs C with D.
    QVERIFY(matchOf(c)); // at once, on the freed table
    QCOMPARE(matchOf(c), matchOf(d));
    // A settled match takes no more answers.
    QCOMPARE(m_matchmaker->answer(id, a, true), QRBMatchmaker::AnswerResult::Settled);
    QCOMPARE(m_matchmaker->match(id)->scheduled, -1);
}

void tst_QRBMatchmaker::countdownRunsOut()
{
    const QString a = create("A");
    create("B");
    const QString id = matchOf(a)->id;
    m_matchmaker->answer(id, a, true);
    advance(milliseconds(29'500));
    // Half a second is left and shown as 1, so the remaining time is rounded up; it does not read
    // 0 while the match can still be answered.
    QCOMPARE(m_matchmaker->timeRemaining(*m_matchmaker->match(id)), 1);
    QCOMPARE(m_matchmaker->match(id)->scheduled, 0);
    advance(milliseconds(500));
    // Exactly 30 s after the proposal the countdown is over, and A's acceptance alone does not
    // save the match.
    QCOMPARE(m_matchmaker->match(id)->scheduled, -1);
    QCOMPARE(m_matchmaker->answer(id, a, true), QRBMatchmaker::AnswerResult::Settled);
}

void tst_QRBMatchmaker::answersFromOutsiders()
{
    const QString a = create("A");
    create("B");
    const QString outsider = create("C");
    const QString id = matchOf(a)->id;
    // C is a stored request, but not one of this match; a guid that does not exist gets the same
    // result.
    QCOMPARE(m_matchmaker->answer(id, outsider, false),
             QRBMatchmaker::AnswerResult::ForeignRequest);
    QCOMPARE(m_matchmaker->answer(id, "nobody", false),
             QRBMatchmaker::AnswerResult::ForeignRequest);
    // Here the request is a valid one and the match is not, which has its own result.
    QCOMPARE(m_matchmaker->answer("no-match", a, false), QRBMatchmaker::AnswerResult::UnknownMatch);
    // None of the three rejections above touched the match.
    QCOMPARE(m_matchmaker->match(id)->scheduled, 0);
    QCOMPARE(m_matchmaker->match(id)->teamAnswer(0), QRBMatchmaker::Answer::Waiting);
}

void tst_QRBMatchmaker::requestsExpire()
{
    const QString a = create("A", 1, false, 1);
    advance(seconds(59));
    QVERIFY(m_matchmaker->request(a));
    advance(seconds(1));
    // The deadline itself counts as due: at 59 s the request is there, at 60 s it is gone.
    QVERIFY(!m_matchmaker->request(a));
    QCOMPARE(m_matchmaker->waitingCount(), 0);
    // An expired request never gets a match.
    const QString b = create("B");
    QVERIFY(!matchOf(b));
}

void tst_QRBMatchmaker::settledMatchesStayReadableForTenMinutes()
{
    const QString a = create("A", 1, false, 60);
    const QString b = create("B", 1, false, 60);
    const QString id = matchOf(a)->id;
    m_matchmaker->answer(id, a, false);
    // One millisecond short of the limit, then exactly at it, to pin down the boundary. The clock
    // has not moved before this, so the ten minutes run from the rejection.
    advance(minutes(10) - milliseconds(1));
    QVERIFY(m_matchmaker->match(id));
    advance(milliseconds(1));
    QVERIFY(!m_matchmaker->match(id));
}

void tst_QRBMatchmaker::waitingRequestsAreCapped()
{
    QRBMatchmaker::Settings settings;
    settings.maxWaiting = 3;
    settings.tables = {"T"};
    m_matchmaker = std::make_unique<QRBMatchmaker>(settings, [this] { return m_now; });
    create("A", 2, true);
    create("B", 1, false);
    create("C", 1, true);
    // D could have joined C against the pair A and so emptied most of the queue, but the cap
    // refuses it before any pairing. The singles request B counts towards the three as well.
    QVERIFY(create("D", 1, true).isEmpty()); // full
    QCOMPARE(m_matchmaker->waitingCount(), 3);
}

void tst_QRBMatchmaker::purgesGoInDeadlineOrder()
{
    makeMatchmaker({"Table 1"});
    QStringList log;
    connect(m_matchmaker.get(), &QRBMatchmaker::logLine, this, [&](const QString &line) {
        // The line is cut to its first two words, such as "request" and the first eight characters
        // of the guid. The countdown's own line ends differently and is left out.
        if (line.endsWith(" expired") || line.endsWith(" purged"))
            log << line.section(' ', 0, 1);
    });
    // Created out of deadline order: a settled match (10 min) among requests of 3, 12 and 7 min.
    const QString a = create("A", 1, true, 3);
    const QString b = create("B", 1, false, 60);
    const QString c = create("C", 1, false, 60);
    const QString id = matchOf(b)->id;
    m_matchmaker->answer(id, b, false);
    // Both pairs would expire at 12 min, later than the purge of their match at 10.5 min, so no
    // expiry line may show up for them.
    const QString d = create("D", 2, true, 12);
    const QString e = create("E", 2, true, 12);
    QVERIFY(matchOf(d)); // D and E pair at the freed table
    const QString f = create("F", 1, true, 7);
    const QString late = matchOf(d)->id;
    QCOMPARE(m_matchmaker->nextDue(), m_now + seconds(30)); // the countdown of D and E

    // All of it at once, still in deadline order: A at 3 min, F at 7, the rejected match at 10,
    // and the one whose countdown ran out at 10.5, with D and E before their own TTL.
    advance(minutes(30));
    // The second match ends at 30 s and is purged ten minutes after that moment, not after the
    // late tick. Counted from the tick, it would still be stored here.
    QCOMPARE(log, QStringList({"request " + a.left(8), "request " + f.left(8),
                               "match " + id.left(8), "match " + late.left(8)}));
    // B and C had an hour to live but go with their match, without log lines of their own.
    QVERIFY(!m_matchmaker->request(b) && !m_matchmaker->request(c) && !m_matchmaker->request(d));
    QCOMPARE(m_matchmaker->storedCount(), 0);
    QVERIFY(!m_matchmaker->nextDue());
}

void tst_QRBMatchmaker::namesCannotWriteLinesOfTheirOwn()
{
    makeMatchmaker({"Table 1"});
    QStringList log;
    connect(m_matchmaker.get(), &QRBMatchmaker::logLine, this,
            [&log](const QString &line) { log << line; });
    const QString ann = create("Ann\nrequest 00000000 expired");
    const QString bea = create(QStringLiteral("Bea\r\x1b[2K\u2028\u0085"));
    QCOMPARE(log.size(), 3); // two creates, the proposal
    // U+2028 needs its own test below, as Unicode files it under line separators and not under
    // control characters.
    for (const QString &line : std::as_const(log)) {
        for (const QChar c : line)
            QVERIFY2(c.category() != QChar::Other_Control && c != QChar::LineSeparator,
                     qPrintable(line));
    }
    // The line feed has become a backslash, a u and four hex digits, so the forged text stays
    // inside the line of Ann's request.
    QVERIFY(log[0].endsWith(": Ann\\u000arequest 00000000 expired, 1 player(s), singles, 10 min"));
    QVERIFY(log[2].endsWith(": Ann\\u000arequest 00000000 expired vs "
                            "Bea\\u000d\\u001b[2K\\u2028\\u0085"));
    // Stored and shown to the players as they were sent.
    QCOMPARE(matchOf(ann)->teams[1].names, QStringLiteral("Bea\r\x1b[2K\u2028\u0085"));
}

// Each row places Cid's expiry relative to two moments of the match: 0.5 min, when its countdown
// ends, and 10.5 min, when it is purged. An expiry at 11 comes last, one at 1 or 10 falls in
// between.
void tst_QRBMatchmaker::everythingDueGoesInDeadlineOrder_data()
{
    QTest::addColumn<int>("ttlAnnBea"); // minutes; the pair's countdown ends after 30 s
    QTest::addColumn<int>("ttlCid");    // a lone doubles player, who waits
    QTest::addColumn<bool>("cidFirst"); // before Ann and Bea
    QTest::addColumn<QStringList>("log");
    // M: the match of Ann and Bea, not accepted at 30 s, purged 10 min later.
    QTest::newRow("the purge takes requests before their time")
        << 60 << 11 << false << QStringList{"M not accepted", "M purged", "Cid expired"};
    // Ann and Bea reach their five minutes inside the match; the expected log has no line for
    // that, as they stay until the purge.
    QTest::newRow("requests expire in their match before its purge")
        << 5 << 11 << false << QStringList{"M not accepted", "M purged", "Cid expired"};
    QTest::newRow("an expiry between the countdown and the purge")
        << 60 << 1 << true << QStringList{"M not accepted", "Cid expired", "M purged"};
    QTest::newRow("an expiry just before the purge")
        << 60 << 10 << false << QStringList{"M not accepted", "Cid expired", "M purged"};
}

void tst_QRBMatchmaker::everythingDueGoesInDeadlineOrder()
{
    QFETCH(int, ttlAnnBea);
    QFETCH(int, ttlCid);
    QFETCH(bool, cidFirst);
    QFETCH(QStringList, log);
    // Half an hour in one tick, as after a pause, or a tick a minute: the same, in the same order.
    for (const int ticks : {1, 30}) {
        // A new matchmaker for each pass, so the second one starts with nothing stored.
        makeMatchmaker({"Table 1"});
        QHash<QString, QString> names;
        QStringList lines;
        connect(m_matchmaker.get(), &QRBMatchmaker::logLine, this, [&](const QString &line) {
            // These two kinds of line are emitted inside create(), before the test can know the
            // guid that belongs in names. The later ones turn from "match", id and text into "M"
            // and text; an id not in names would leave the name empty and fail the comparison.
            if (!line.contains(" created") && !line.contains(" proposed"))
                lines << names.value(line.section(' ', 1, 1)) + ' ' + line.section(' ', 2);
        });
        const auto createCid = [&] { names[create("Cid", 1, true, ttlCid).left(8)] = "Cid"; };
        if (cidFirst)
            createCid();
        const QString ann = create("Ann", 1, false, ttlAnnBea);
        const QString bea = create("Bea", 1, false, ttlAnnBea);
        names[matchOf(ann)->id.left(8)] = "M";
        if (!cidFirst)
            createCid();
        // One step of 30 minutes or thirty of one minute: the same half hour either way.
        for (int i = 0; i < ticks; ++i)
            advance(minutes(30) / ticks);
        QCOMPARE(lines, log);
        QCOMPARE(m_matchmaker->storedCount(), 0);
        QVERIFY(!m_matchmaker->request(ann) && !m_matchmaker->request(bea));
        QVERIFY(!m_matchmaker->nextDue());
    }
}

void tst_QRBMatchmaker::schedulerHandsOverInDeadlineOrder()
{
    using Scheduler = QRBMatchmakerScheduler;
    Scheduler scheduler([this] { return m_now; });
    // Declared after the scheduler and so destroyed before it, which matters because a handle
    // removes its entry from the scheduler when it goes.
    Scheduler::Handle a, b, c, d, e;
    scheduler.schedule(c, 30ms, Scheduler::Kind::MatchPurge, "c");
    scheduler.schedule(a, 10ms, Scheduler::Kind::RequestExpiry, "a");
    scheduler.schedule(d, 20ms, Scheduler::Kind::TableFree);
    scheduler.schedule(b, 20ms, Scheduler::Kind::MatchCountdown, "b");
    scheduler.schedule(e, 20ms, Scheduler::Kind::RequestExpiry, "e"); // after b, as it came later
    scheduler.schedule(d, 40ms, Scheduler::Kind::TableFree);          // replaces its first entry
    QStringList taken;
    // takeDue() hands over one entry per call, the earliest first, and includes those due exactly
    // at the limit, as c at 30 ms shows.
    while (const std::optional<Scheduler::Due> due = scheduler.takeDue(30ms)) {
        taken << QString::number(due->at.count()) + due->id;
        QCOMPARE(scheduler.takeDue(due->at - 1ms), std::nullopt); // nothing earlier is left
    }
    QCOMPARE(taken, QStringList({"10a", "20b", "20e", "30c"}));
    QVERIFY(!a.isScheduled() && !b.isScheduled() && !c.isScheduled() && !e.isScheduled());
    QVERIFY(d.isScheduled());
    // d was moved from 20 to 40 ms, so it was not handed over with b and e and is now the only
    // entry left.
    QCOMPARE(scheduler.nextDue(), 40ms);
}

void tst_QRBMatchmaker::takenEntriesLeaveNoHandleBehind()
{
    using Scheduler = QRBMatchmakerScheduler;
    Scheduler scheduler([this] { return m_now; });
    Scheduler::Handle kept;
    scheduler.schedule(kept, 50ms, Scheduler::Kind::RequestExpiry, "kept");
    {
        // Lives only in this block, so that its destructor runs while the scheduler and the other
        // entry are still there.
        Scheduler::Handle taken;
        scheduler.schedule(taken, 10ms, Scheduler::Kind::MatchCountdown, "taken");
        QCOMPARE(scheduler.takeDue(10ms)->id, "taken");
        // What was handed over is no longer the handle's: this touches no other entry.
        scheduler.unschedule(taken);
        // A handle whose entry was taken can be used again.
        scheduler.schedule(taken, 20ms, Scheduler::Kind::MatchPurge, "taken");
        QCOMPARE(scheduler.nextDue(), 20ms);
    } // a handle that goes takes its entry along
    QCOMPARE(scheduler.nextDue(), 50ms);
    QCOMPARE(scheduler.takeDue(50ms)->id, "kept");
    QVERIFY(!kept.isScheduled());
    QCOMPARE(scheduler.nextDue(), std::nullopt);
}

void tst_QRBMatchmaker::theTimerWaitsForTheNextDeadline()
{
    // The timer is found by its object name, so renaming it in the scheduler breaks this test.
    auto *timer = m_matchmaker->findChild<QTimer *>("dueTimer");
    QVERIFY(timer);
    QVERIFY(!timer->isActive()); // nothing stored, nothing due
    create("A", 1, false, 1);
    QVERIFY(timer->isActive());
    QCOMPARE(timer->interval(), 10000); // a minute away: woken every 10 s for clock jumps
    const QString b = create("B", 1, false, 60);
    QCOMPARE(m_matchmaker->nextDue(), m_now + seconds(30)); // their countdown
    m_now += seconds(25);
    m_matchmaker->tick();
    // Now the deadline is nearer than the ten-second limit, and the timer waits exactly the five
    // seconds left.
    QCOMPARE(timer->interval(), 5000);
    m_now += seconds(5);
    m_matchmaker->tick(); // what the timer does when it fires
    QCOMPARE(matchOf(b)->scheduled, -1);
    // A was created 30 s ago with a minute to live. Its deadline stays in the schedule although it
    // has been in a match, and comes before the purge.
    QCOMPARE(m_matchmaker->nextDue(), m_now + seconds(30)); // the first request's TTL
}

void tst_QRBMatchmaker::theTimerIsSetAgainOnlyWhenItWouldBeLate()
{
    // Armed before every request: a timer already due in time is kept, one that would fire
    // after the next deadline, or whose own time has passed, is set again.
    using Scheduler = QRBMatchmakerScheduler;
    m_now = 1000ms;
    Scheduler scheduler([this] { return m_now; });
    auto *timer = scheduler.findChild<QTimer *>("dueTimer");
    QVERIFY(timer);
    Scheduler::Handle later, earlier, between;
    scheduler.schedule(later, 1050ms, Scheduler::Kind::RequestExpiry, "later");
    scheduler.arm();
    // interval() is the value last set, not the time left, so it shows whether arm() set the timer
    // again. The event loop does not run here, so the timer cannot fire in between.
    QCOMPARE(timer->interval(), 50);
    scheduler.schedule(earlier, 1020ms, Scheduler::Kind::MatchCountdown, "earlier");
    scheduler.arm();
    QCOMPARE(timer->interval(), 20);
    m_now = 1010ms;
    scheduler.schedule(between, 1040ms, Scheduler::Kind::MatchPurge, "between");
    scheduler.arm();
    // Setting it again at 1010 would have given 10, the time left until 1020.
    QCOMPARE(timer->interval(), 20); // still fires at 1020, before anything is due
    m_now = 1030ms;                  // its time passed without it firing: a clock that jumped
    scheduler.arm();
    // The entry at 1020 is already 10 ms late, and the wait is held at 0 and not negative.
    QCOMPARE(timer->interval(), 0);
}

void tst_QRBMatchmaker::storedObjectsAreCapped()
{
    // Create, create, reject, again: every round leaves two requests and a match behind.
    QRBMatchmaker::Settings settings;
    settings.maxStored = 7;
    m_matchmaker = std::make_unique<QRBMatchmaker>(settings, [this] { return m_now; });
    const auto round = [&] {
        const QString a = create("A", 1, false, 60);
        const QString b = create("B", 1, false, 60);
        if (a.isEmpty() || b.isEmpty())
            return false;
        // The rejection frees the table, without which the next round could not pair. The table
        // comes from the default settings.
        return m_matchmaker->answer(matchOf(a)->id, a, false) ==
               QRBMatchmaker::AnswerResult::Recorded;
    };
    QVERIFY(round());
    QVERIFY(round());
    // Two rounds of three objects each: settled matches and their requests go on counting until
    // they are purged.
    QCOMPARE(m_matchmaker->storedCount(), 6);
    QVERIFY(!create("C", 1, false, 60).isEmpty());
    QVERIFY(create("D").isEmpty()); // full: the service answers 503
    QCOMPARE(m_matchmaker->storedCount(), 7);
    // Once the settled matches and their requests are purged, there is room again.
    advance(settings.settledLifetime);
    // C is left, with an hour to live; the six objects of the two rounds are gone.
    QCOMPARE(m_matchmaker->storedCount(), 1);
    QVERIFY(!create("D").isEmpty());
}

void tst_QRBMatchmaker::demoBotJoinsAndAccepts()
{
    QRBDemoBot bot(*m_matchmaker, [this] { return m_now; });
    const QString ann = create("Ann", 1, true);
    bot.tick();
    m_now += seconds(2);
    bot.tick();
    QVERIFY(!matchOf(ann)); // the bot gives people a moment first
    m_now += seconds(1);
    // Three seconds after the bot first saw Ann it fills the match: a partner for her and a second
    // team.
    bot.tick();
    const QRBMatchmaker::Match *match = matchOf(ann);
    QVERIFY(match);
    QCOMPARE(match->teams[0].names, "Ann & Demo Partner");
    const QString id = match->id;

    m_now += QRBDemoBot::acceptDelay;
    // The match is still open at this point, as Ann has not answered; her own acceptance below is
    // what confirms it.
    bot.tick();
    // The bot accepted its own two requests, never Ann's.
    QCOMPARE(m_matchmaker->match(id)->answers.value(ann), QRBMatchmaker::Answer::Waiting);
    QCOMPARE(m_matchmaker->match(id)->teamAnswer(1), QRBMatchmaker::Answer::Accepted);
    m_matchmaker->answer(id, ann, true);
    QCOMPARE(m_matchmaker->match(id)->scheduled, 1);
}

void tst_QRBMatchmaker::lookupsStayValidWhileOthersComeAndGo()
{
    makeMatchmaker({"Table 1"});
    const QString ann = create("Ann");
    const QString bob = create("Bob");
    // These pointers are kept across thousands of insertions on purpose: callers may hold a
    // lookup's result while other requests are added.
    const QRBMatchmaker::Request *request = m_matchmaker->request(ann);
    const QRBMatchmaker::Match *match = matchOf(ann);
    QVERIFY(request && match);
    // Enough others that the tables behind the lookups grow several times.
    for (int i = 0; i < 5000; ++i)
        QVERIFY(!create("P" + QString::number(i), 1, false, 60).isEmpty());
    QCOMPARE(request->names, "Ann");
    QCOMPARE(match->teams[1].names, "Bob");
    // Settling also frees the table and pairs waiting requests within this call, and the old
    // pointer must still show the outcome.
    QCOMPARE(m_matchmaker->answer(match->id, bob, false), QRBMatchmaker::AnswerResult::Recorded);
    QCOMPARE(match->scheduled, -1);
}

void tst_QRBMatchmaker::lookupsLeaveDueWorkToTick()
{
    const QString ann = create("Ann", 1, false, 1);
    // The clock alone moves, a minute past Ann's deadline, with no tick.
    m_now += minutes(2);
    // A lookup changes nothing; the timer's tick (or the service, before each request) does.
    QVERIFY(m_matchmaker->request(ann));
    QCOMPARE(m_matchmaker->storedCount(), 1);
    // Does the overdue expiry at once, without waiting for the timer.
    m_matchmaker->runDue();
    QVERIFY(!m_matchmaker->request(ann));
    QCOMPARE(m_matchmaker->storedCount(), 0);
}

QTEST_GUILESS_MAIN(tst_QRBMatchmaker)
#include "tst_QRBMatchmaker.moc"
