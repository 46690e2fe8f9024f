#include "QRBMatchRules.h"
#include "QRBMatchmakerService.h"
#include "QRBMatchmakerTypes.h"
#include "QRBPostgresMatchmaker.h"
#include "SyncBackend.h"
#include "TestPostgresServer.h"

#include <QElapsedTimer>
#include <QJsonArray>
#include <QJsonDocument>
#include <QJsonObject>
#include <QProcess>
#include <QRegularExpression>
#include <QScopeGuard>
#include <QSet>
#include <QSqlError>
#include <QSqlQuery>
#include <QTcpSocket>
#include <QTest>

#include <QDir>
#include <QFile>

#include <signal.h>
#include <sys/resource.h>
#include <unistd.h>

using namespace std::chrono;

/// Several instances on one real PostgreSQL: races between them, an instance or the database
/// going away, and the databases they refuse.
class tst_QRBPostgresMatchmaker : public QObject
{
    Q_OBJECT

private Q_SLOTS:
    void initTestCase();
    void init();
    void cleanup();
    void addresses_data();
    void addresses();
    void concurrentCreates_data();
    void concurrentCreates();
    void racingAnswers_data();
    void racingAnswers();
    void changesShowOnTheOtherInstance();
    void sigkillOfOneInstanceMidLoad();
    void databaseRestartMidLoad();
    void aStalledDatabaseHoldsNoInstance();
    void countdownEndsWhileNoInstanceIsUp();
    void refusals_data();
    void refusals();
    void aRefusedStatementKeepsTheConnection();
    void aFailingLookupFailsItAlone();
    void aPassDecidesItsAnswersTogether();
    void anAnswerToAMatchHeldElsewhereWaits();
    void aLookupChangesNothing();
    void theDatabaseThreadGoesFirst();
    void theLobbyIsTheSameOnEveryInstance();

private:
    // An instance in this process, on the test's database.
    std::unique_ptr<QRBPostgresMatchmaker> openHere(const QRBMatchmaking::Settings &settings);
    // An instance here with Ann and Bob, created in one pass and paired; no id if that failed.
    struct Pair
    {
        std::unique_ptr<QRBPostgresMatchmaker> matchmaker;
        QString ann;
        QString bob;
        QString id; // their match's
    };
    Pair openWithAPair()
    {
        Pair pair{openHere({}), {}, {}, {}};
        if (!pair.matchmaker)
            return pair;
        SyncBackend calls(*pair.matchmaker);
        // In one pass, which pairs them.
        const auto ann = calls.createLater("Ann", 1, false, minutes(30));
        const auto bob = calls.createLater("Bob", 1, false, minutes(30));
        if (SyncBackend::wait(ann) && SyncBackend::wait(bob)) {
            pair.ann = (*ann)->guid;
            pair.bob = (*bob)->guid;
            pair.id = calls.requestState(pair.ann).matchId;
        }
        return pair;
    }
    struct Instance
    {
        std::unique_ptr<QProcess> process;
        quint16 port = 0;
        QByteArray output; // everything it logged
    };
    struct Exchange
    {
        quint16 port = 0;
        QByteArray method;
        QByteArray path;
        QByteArray body;
        // The answer:
        int status = 0; // 0: no answer (the connection failed)
        QJsonObject json;
    };

    Instance *startInstance(const QStringList &extra = {});
    void kill(Instance *instance);
    static QByteArray log(Instance *instance)
    {
        instance->output += instance->process->readAllStandardOutput();
        return instance->output;
    }
    // Sends all at once, each on a connection of its own, and waits for every answer.
    void exchangeAll(QList<Exchange> &exchanges);
    Exchange send(const Exchange &exchange)
    {
        QList<Exchange> one{exchange};
        exchangeAll(one);
        return one.first();
    }
    Exchange exchange(quint16 port, const QByteArray &method, const QByteArray &path,
                      const QByteArray &body = {})
    {
        return send({port, method, path, body, 0, {}});
    }
    static Exchange create(quint16 port, const QString &names, int players = 1,
                           bool doubles = false)
    {
        const QByteArray body =
            QJsonDocument(QJsonObject{{"requestTTL", 30},
                                      {"names", names},
                                      {"numPlayers", players},
                                      {"matchType", doubles ? "doubles" : "singles"}})
                .toJson(QJsonDocument::Compact);
        return {port, "POST", "/match_requests", body, 0, {}};
    }
    static Exchange answer(quint16 port, const QString &id, const QString &guid, bool accepted)
    {
        const QByteArray body =
            QJsonDocument(QJsonObject{{"accepted", accepted}, {"matchRequestGuid", guid}})
                .toJson(QJsonDocument::Compact);
        return {port, "PUT", "/matches/" + id.toUtf8(), body, 0, {}};
    }
    QString matchOf(quint16 port, const QString &guid)
    {
        return exchange(port, "GET", "/match_requests/" + guid.toUtf8())
            .json.value("scheduledMatchGuid")
            .toString();
    }
    QSqlQuery sql(const QString &statement);

    TestPostgresServer m_postgres;
    QString m_skip;
    QString m_db;
    int m_dbCount = 0;
    QSqlDatabase m_check;
    std::vector<std::unique_ptr<Instance>> m_instances;
};

void tst_QRBPostgresMatchmaker::initTestCase()
{
    // A thousand connections at once, with room for the rest.
    rlimit limit{};
    if (getrlimit(RLIMIT_NOFILE, &limit) == 0 && limit.rlim_cur < 4096) {
        limit.rlim_cur = std::min<rlim_t>(4096, limit.rlim_max);
        setrlimit(RLIMIT_NOFILE, &limit);
    }
    QString error;
    if (!m_postgres.start(&error))
        m_skip = error;
}

void tst_QRBPostgresMatchmaker::init()
{
    if (QByteArray(QTest::currentTestFunction()) == "addresses")
        return; // no server needed
    if (!m_skip.isEmpty())
        QSKIP(qPrintable(m_skip));
    QString error;
    QVERIFY2(m_postgres.start(&error), qPrintable(error));
    m_db = QStringLiteral("qrb_%1").arg(++m_dbCount);
    QVERIFY2(m_postgres.createDatabase(m_db, &error), qPrintable(error));
    m_check = m_postgres.connect(m_db, &error);
    QVERIFY2(m_check.isOpen(), qPrintable(error));
}

void tst_QRBPostgresMatchmaker::cleanup()
{
    for (const auto &instance : m_instances)
        kill(instance.get());
    m_instances.clear();
    m_check.close();
}

tst_QRBPostgresMatchmaker::Instance *
tst_QRBPostgresMatchmaker::startInstance(const QStringList &extra)
{
    auto instance = std::make_unique<Instance>();
    instance->process = std::make_unique<QProcess>();
    instance->process->setProcessChannelMode(QProcess::MergedChannels);
    instance->process->start(
        QRB_MATCHMAKER,
        QStringList{"--listen", "127.0.0.1:0", "--database", m_postgres.address(m_db)} + extra);
    const QByteArray prefix = "Listening on http://127.0.0.1:";
    const bool listening = QTest::qWaitFor(
        [&] {
            log(instance.get());
            return instance->output.contains(prefix) ||
                   instance->process->state() == QProcess::NotRunning;
        },
        10000);
    const qsizetype at = instance->output.indexOf(prefix);
    const QByteArray line = at < 0 ? QByteArray() : instance->output.mid(at);
    if (!listening || at < 0 || !line.contains('\n')) {
        qWarning() << instance->output;
        return nullptr;
    }
    instance->port =
        quint16(line.mid(prefix.size(), line.indexOf(' ', prefix.size()) - prefix.size()).toUInt());
    m_instances.push_back(std::move(instance));
    return m_instances.back().get();
}

void tst_QRBPostgresMatchmaker::kill(Instance *instance)
{
    if (instance->process->state() != QProcess::NotRunning) {
        instance->process->kill();
        instance->process->waitForFinished();
    }
    log(instance);
}

void tst_QRBPostgresMatchmaker::exchangeAll(QList<Exchange> &exchanges)
{
    struct Call
    {
        std::unique_ptr<QTcpSocket> socket;
        QByteArray received;
        bool done = false;
    };
    std::vector<Call> calls(size_t(exchanges.size()));
    for (qsizetype i = 0; i < exchanges.size(); ++i) {
        Call &call = calls[size_t(i)];
        call.socket = std::make_unique<QTcpSocket>();
        QTcpSocket *socket = call.socket.get();
        const Exchange &e = exchanges[i];
        connect(socket, &QTcpSocket::connected, socket, [socket, e] {
            socket->write(e.method + ' ' + e.path + " HTTP/1.1\r\nHost: 127.0.0.1\r\n" +
                          "Connection: close\r\nContent-Length: " +
                          QByteArray::number(e.body.size()) + "\r\n\r\n" + e.body);
        });
        connect(socket, &QTcpSocket::readyRead, socket,
                [socket, &call] { call.received += socket->readAll(); });
        connect(socket, &QTcpSocket::disconnected, socket, [socket, &call] {
            call.received += socket->readAll();
            call.done = true;
        });
        connect(socket, &QTcpSocket::errorOccurred, socket,
                [&call](QAbstractSocket::SocketError) { call.done = true; });
        socket->connectToHost(QHostAddress::LocalHost, e.port);
    }
    (void)QTest::qWaitFor(
        [&] {
            return std::all_of(calls.begin(), calls.end(), [](const Call &c) { return c.done; });
        },
        60000);
    for (qsizetype i = 0; i < exchanges.size(); ++i) {
        const QByteArray &received = calls[size_t(i)].received;
        const qsizetype headEnd = received.indexOf("\r\n\r\n");
        if (!received.startsWith("HTTP/1.1 ") || headEnd < 0)
            continue;
        exchanges[i].status = received.mid(9, 3).toInt();
        exchanges[i].json = QJsonDocument::fromJson(received.mid(headEnd + 4)).object();
    }
}

QSqlQuery tst_QRBPostgresMatchmaker::sql(const QString &statement)
{
    QSqlQuery query(m_check);
    if (!query.exec(statement))
        qWarning() << statement << query.lastError().text();
    return query;
}

void tst_QRBPostgresMatchmaker::addresses_data()
{
    QTest::addColumn<QString>("text");
    QTest::addColumn<QString>("shown"); // empty: refused
    QTest::addColumn<QString>("message");
    QTest::newRow("URI") << "postgresql://qrb@db.example:5433/matches"
                         << "host='db.example' port='5433' user='qrb' dbname='matches'"
                         << "";
    QTest::newRow("URI with options") << "postgres://qrb@[::1]/qrb?sslmode=require"
                                      << "host='::1' user='qrb' dbname='qrb' sslmode='require'"
                                      << "";
    QTest::newRow("key=value") << "host=/run/postgresql  dbname = qrb user='o\\'brien'"
                               << "host='/run/postgresql' dbname='qrb' user='o\\'brien'"
                               << "";
    QTest::newRow("password in a URI") << "postgresql://qrb:s3cret@db/qrb"
                                       << ""
                                       << "holds a password";
    QTest::newRow("password as a key") << "host=db password=s3cret"
                                       << ""
                                       << "holds a password";
    QTest::newRow("unterminated quote") << "host='db"
                                        << ""
                                        << "unterminated quote";
    QTest::newRow("a value with ';'") << "host=db application_name=a;b"
                                      << ""
                                      << "cannot be passed on";
}

void tst_QRBPostgresMatchmaker::addresses()
{
    QFETCH(QString, text);
    QFETCH(QString, shown);
    QFETCH(QString, message);
    QVERIFY(QRBPostgresMatchmaker::isAddress(text));
    QString error;
    const auto address = QRBPostgresMatchmaker::parseAddress(text, &error);
    if (shown.isEmpty()) {
        QVERIFY(!address);
        QVERIFY2(error.contains(message), qPrintable(error));
        QVERIFY(!error.contains("s3cret"));
        return;
    }
    QVERIFY2(address, qPrintable(error));
    QCOMPARE(address->shown, shown);
    QVERIFY(address->options.startsWith(shown + " connect_timeout="));
    QVERIFY(!QRBPostgresMatchmaker::isAddress("/var/lib/qrb/matchmaker.sqlite"));
}

void tst_QRBPostgresMatchmaker::concurrentCreates_data()
{
    QTest::addColumn<bool>("doubles");
    QTest::addColumn<int>("tables");
    QTest::addColumn<int>("matches"); // every table seated: no pairing was lost
    QTest::newRow("singles") << false << 250 << 250;
    QTest::newRow("doubles, pairs and lone players") << true << 100 << 100;
}

void tst_QRBPostgresMatchmaker::concurrentCreates()
{
    QFETCH(bool, doubles);
    QFETCH(int, tables);
    QFETCH(int, matches);
    QStringList names;
    for (int i = 0; i < tables; ++i)
        names << "T" + QString::number(i);
    const QStringList arguments{"--tables", names.join(',')};
    Instance *a = startInstance(arguments);
    QVERIFY(a);
    Instance *b = startInstance(arguments);
    QVERIFY(b);

    // A thousand creates in flight at once, every other one on each instance.
    QList<Exchange> creates;
    for (int i = 0; i < 1000; ++i) {
        const quint16 port = i % 2 ? b->port : a->port;
        creates.append(
            create(port, "P" + QString::number(i), doubles && i % 3 == 0 ? 2 : 1, doubles));
    }
    exchangeAll(creates);
    QSet<QString> answered;
    for (const Exchange &e : std::as_const(creates)) {
        QCOMPARE(e.status, 200);
        answered.insert(e.json.value("guid").toString());
    }
    QCOMPARE(answered.size(), 1000);
    // What one instance's locks kept from pairing in the creates' passes is paired by a later
    // tick: every table is seated once that ran, and what is checked below stays put after.
    const auto liveMatches = [&] {
        QSqlQuery seated = sql("SELECT count(*) FROM matches WHERE scheduled = 0");
        return seated.next() ? seated.value(0).toInt() : -1;
    };
    const int seatedAtOnce = liveMatches();
    QTRY_COMPARE_WITH_TIMEOUT(liveMatches(), matches, 20000);

    // Checked in SQL: no answered request is missing.
    QSet<QString> stored;
    QHash<QString, QString> matchOfRequest;
    QSqlQuery requests = sql("SELECT guid, match_id FROM requests");
    while (requests.next()) {
        stored.insert(requests.value(0).toString());
        matchOfRequest.insert(requests.value(0).toString(), requests.value(1).toString());
    }
    QCOMPARE(stored, answered);

    // Every request in at most one match, and the match it names is that one.
    QHash<QString, QString> seenIn;
    QSqlQuery all = sql("SELECT id, members, table_index FROM matches WHERE scheduled = 0");
    int live = 0;
    QSet<int> seated;
    while (all.next()) {
        ++live;
        const QString id = all.value(0).toString();
        QRBMatchmaking::Answers answers;
        QVERIFY(QRBMatchmaking::decodeMembers(all.value(1).toString(), &answers));
        for (const QRBMatchmaking::Member &member : answers.members) {
            QVERIFY2(!seenIn.contains(member.guid), qPrintable(member.guid + " is in two matches"));
            seenIn.insert(member.guid, id);
            QCOMPARE(matchOfRequest.value(member.guid), id);
        }
        // Every table in at most one live match.
        QVERIFY2(!seated.contains(all.value(2).toInt()), "two live matches at one table");
        seated.insert(all.value(2).toInt());
    }
    int inMatches = 0;
    for (auto it = matchOfRequest.cbegin(); it != matchOfRequest.cend(); ++it) {
        if (!it.value().isEmpty()) {
            ++inMatches;
            QCOMPARE(seenIn.value(it.key()), it.value());
        }
    }
    QCOMPARE(live, matches);
    QSqlQuery busy = sql("SELECT count(*) FROM tables WHERE busy_until = 'infinity'");
    QVERIFY(busy.next());
    QCOMPARE(busy.value(0).toInt(), matches);
    qInfo("%d creates answered and stored, %d live matches at %d tables (%d of them when the "
          "last create was answered), %d requests in them, %d waiting; no request in two "
          "matches, no table with two",
          int(answered.size()), live, int(seated.size()), seatedAtOnce, inMatches,
          int(stored.size()) - inMatches);
}

void tst_QRBPostgresMatchmaker::racingAnswers_data()
{
    QTest::addColumn<bool>("first");  // team 0's answer, on one instance
    QTest::addColumn<bool>("second"); // team 1's, at the same time on the other
    QTest::addColumn<int>("scheduled");
    QTest::newRow("both accept") << true << true << 1;
    QTest::newRow("one rejects") << true << false << -1;
    QTest::newRow("the other rejects") << false << true << -1;
    QTest::newRow("both reject") << false << false << -1;
}

void tst_QRBPostgresMatchmaker::racingAnswers()
{
    QFETCH(bool, first);
    QFETCH(bool, second);
    QFETCH(int, scheduled);
    constexpr int count = 25;
    QStringList names;
    for (int i = 0; i < count; ++i)
        names << "T" + QString::number(i);
    Instance *a = startInstance({"--tables", names.join(',')});
    QVERIFY(a);
    Instance *b = startInstance({"--tables", names.join(',')});
    QVERIFY(b);
    QList<Exchange> creates;
    for (int i = 0; i < 2 * count; ++i)
        creates.append(create(a->port, "P" + QString::number(i)));
    exchangeAll(creates);
    // Paired in whatever order the creates arrived: the two of each match, as found.
    QHash<QString, QStringList> members;
    QStringList ids;
    for (const Exchange &e : std::as_const(creates)) {
        const QString guid = e.json.value("guid").toString();
        const QString id = matchOf(a->port, guid);
        QVERIFY(!id.isEmpty());
        QCOMPARE(matchOf(b->port, guid), id);
        if (!members.contains(id))
            ids << id;
        members[id] << guid;
    }
    QCOMPARE(ids.size(), count);
    QList<Exchange> answers;
    for (const QString &id : std::as_const(ids)) {
        QCOMPARE(members[id].size(), 2);
        answers.append(answer(a->port, id, members[id][0], first));
        answers.append(answer(b->port, id, members[id][1], second));
    }
    exchangeAll(answers);
    for (const Exchange &e : std::as_const(answers))
        QVERIFY2(e.status == 200 || e.status == 409, qPrintable(QString::number(e.status)));

    int settles = 0;
    const QByteArray logs = log(a) + log(b);
    for (const QString &id : std::as_const(ids)) {
        // The right outcome, on both instances.
        for (const quint16 port : {a->port, b->port}) {
            QTRY_COMPARE(exchange(port, "GET", "/matches/" + id.toUtf8()).json.value("scheduled"),
                         scheduled);
        }
        // One settle, whichever instance did it.
        const QByteArray shortId = id.left(8).toUtf8();
        const int confirmed = int(logs.count(QByteArray("match " + shortId + " confirmed")));
        const int failed = int(logs.count(QByteArray("match " + shortId + " not accepted")));
        QCOMPARE(confirmed + failed, 1);
        settles += confirmed + failed;
    }
    QSqlQuery rows =
        sql("SELECT count(*) FROM matches WHERE scheduled = " + QString::number(scheduled));
    QVERIFY(rows.next());
    QCOMPARE(rows.value(0).toInt(), count);
    qInfo("%d matches, %d answers raced on two instances, %d settles", count, int(answers.size()),
          settles);
}

void tst_QRBPostgresMatchmaker::changesShowOnTheOtherInstance()
{
    Instance *a = startInstance();
    QVERIFY(a);
    Instance *b = startInstance();
    QVERIFY(b);
    QList<Exchange> creates{create(a->port, "Ann"), create(a->port, "Bob")};
    exchangeAll(creates);
    const QString ann = creates[0].json.value("guid").toString();
    const QString bob = creates[1].json.value("guid").toString();
    const QString id = matchOf(a->port, ann);
    QVERIFY(!id.isEmpty());
    // B has the match in its cache, then both accept on A.
    QCOMPARE(exchange(b->port, "GET", "/matches/" + id.toUtf8()).json.value("scheduled"), 0);
    QCOMPARE(send(answer(a->port, id, ann, true)).status, 200);
    QCOMPARE(send(answer(a->port, id, bob, true)).json.value("scheduled"), 1);
    QElapsedTimer sinceChange;
    sinceChange.start();
    QTRY_COMPARE_WITH_TIMEOUT(
        exchange(b->port, "GET", "/matches/" + id.toUtf8()).json.value("scheduled"), 1, 5000);
    qInfo("the other instance showed the change after %lld ms", sinceChange.elapsed());
}

void tst_QRBPostgresMatchmaker::sigkillOfOneInstanceMidLoad()
{
    Instance *a = startInstance({"--tables", "T1,T2,T3"});
    QVERIFY(a);
    Instance *b = startInstance({"--tables", "T1,T2,T3"});
    QVERIFY(b);
    QSet<QString> answered;
    int failed = 0;
    for (int round = 0; round < 6; ++round) {
        QList<Exchange> batch;
        for (int i = 0; i < 100; ++i) {
            // A is gone after the fourth round.
            const quint16 port = i % 2 || round > 3 ? b->port : a->port;
            batch.append(create(port, "R" + QString::number(round * 100 + i)));
        }
        if (round == 3) // killed while this batch is on its way
            QTimer::singleShot(5, this, [&] { ::kill(pid_t(a->process->processId()), SIGKILL); });
        exchangeAll(batch);
        // What A did not answer goes to B, as a balancer would send it.
        QList<Exchange> again;
        for (const Exchange &e : std::as_const(batch)) {
            if (e.status == 200)
                answered.insert(e.json.value("guid").toString());
            else if (round == 3 && e.port == a->port)
                again.append(create(b->port, "again"));
            else
                QFAIL(qPrintable("answered " + QString::number(e.status)));
        }
        failed += int(again.size());
        exchangeAll(again);
        for (const Exchange &e : std::as_const(again)) {
            QCOMPARE(e.status, 200);
            answered.insert(e.json.value("guid").toString());
        }
    }
    QTRY_COMPARE(a->process->state(), QProcess::NotRunning);
    // Nothing that was answered is lost; B went on serving.
    QSet<QString> stored;
    QSqlQuery rows = sql("SELECT guid FROM requests");
    while (rows.next())
        stored.insert(rows.value(0).toString());
    for (const QString &guid : std::as_const(answered))
        QVERIFY2(stored.contains(guid), qPrintable(guid + " was answered and lost"));
    QSqlQuery live = sql("SELECT count(*) FROM matches WHERE scheduled = 0");
    QVERIFY(live.next());
    QCOMPARE(live.value(0).toInt(), 3);
    qInfo("%d creates answered, all stored; %d unanswered by the killed instance went to the "
          "other",
          int(answered.size()), failed);
}

void tst_QRBPostgresMatchmaker::databaseRestartMidLoad()
{
    // A countdown long enough to outlast a slow restart.
    Instance *a = startInstance({"--accept-seconds", "600"});
    QVERIFY(a);
    // One after the other: Ann and Bob make the match, Cat waits.
    const QString ann = send(create(a->port, "Ann")).json.value("guid").toString();
    QCOMPARE(send(create(a->port, "Bob")).status, 200);
    const QString cat = send(create(a->port, "Cat")).json.value("guid").toString();
    const QString id = matchOf(a->port, ann);
    QVERIFY(!id.isEmpty());
    QCOMPARE(exchange(a->port, "PUT", answer(a->port, id, ann, true).path,
                      answer(a->port, id, ann, true).body)
                 .status,
             200);

    // Stopped while a load of creates is on its way: each is answered as done only if it lasted.
    QList<Exchange> load;
    for (int i = 0; i < 300; ++i)
        load.append(create(a->port, "L" + QString::number(i)));
    QTimer::singleShot(50, this, [this] { m_postgres.beginStop(); });
    exchangeAll(load);
    m_postgres.stop();
    QSet<QString> answered;
    int unavailable = 0;
    int dropped = 0;
    for (const Exchange &e : std::as_const(load)) {
        if (e.status == 200)
            answered.insert(e.json.value("guid").toString());
        else if (e.status == 503)
            ++unavailable;
        else if (e.status == 0)
            ++dropped; // in a pass whose commit failed: closed unanswered
        else
            QFAIL(qPrintable("answered " + QString::number(e.status)));
    }
    QVERIFY(!m_postgres.isRunning());
    // Meanwhile: 503, never a crash and never an answer that did not last.
    QTRY_COMPARE(exchange(a->port, "GET", "/match_requests/" + cat.toUtf8()).status, 503);
    QCOMPARE(exchange(a->port, "POST", "/match_requests", create(a->port, "Dan").body).status, 503);
    QCOMPARE(exchange(a->port, "GET", "/info").status, 200);
    QVERIFY(log(a).contains("database unreachable"));

    QString error;
    QVERIFY2(m_postgres.start(&error), qPrintable(error));
    // It reconnects by itself, and what was committed is there.
    QTRY_VERIFY_WITH_TIMEOUT(
        exchange(a->port, "GET", "/match_requests/" + cat.toUtf8()).status != 503, 10000);
    QVERIFY2(exchange(a->port, "GET", "/match_requests/" + cat.toUtf8()).status == 204,
             log(a).constData());
    // Ann's answer, answered 200 before the stop, is served after it. Her team is found by its
    // names: which team a player gets follows the order the creates were stored in.
    const QJsonObject match = exchange(a->port, "GET", "/matches/" + id.toUtf8()).json;
    QStringList confirmed;
    for (const QJsonValue &team : match.value("teams").toArray())
        confirmed.append(team["names"].toString() + ": " + team["confirmed"].toString());
    confirmed.sort();
    QCOMPARE(confirmed, (QStringList{"Ann: accepted", "Bob: waiting"}));
    QCOMPARE(exchange(a->port, "POST", "/match_requests", create(a->port, "Dan").body).status, 200);
    QVERIFY(a->process->state() == QProcess::Running);
    QVERIFY(log(a).contains("database reachable again"));
    // One line when it went, one when it came back, and nothing from Qt's driver between.
    QCOMPARE(log(a).count("database unreachable"), 1);
    QCOMPARE(log(a).count("database reachable again"), 1);
    QVERIFY2(!log(a).contains("Unable to free statement"), log(a).constData());
    QSet<QString> stored;
    QSqlDatabase check = m_postgres.connect(m_db, &error);
    QSqlQuery rows(check);
    QVERIFY(rows.exec("SELECT guid FROM requests"));
    while (rows.next())
        stored.insert(rows.value(0).toString());
    for (const QString &guid : std::as_const(answered))
        QVERIFY2(stored.contains(guid), qPrintable(guid + " was answered and lost"));
    // And the database itself holds her answer, whatever the instance keeps.
    QSqlQuery row(check);
    row.prepare("SELECT members FROM matches WHERE id = ?");
    row.addBindValue(id);
    QVERIFY(row.exec() && row.next());
    QRBMatchmaking::Answers members;
    QVERIFY(QRBMatchmaking::decodeMembers(row.value(0).toString(), &members));
    QVERIFY(members.contains(ann));
    QCOMPARE(int(members.value(ann)), int(QRBMatchmaking::Answer::Accepted));
    qInfo("while the database stopped: %d creates answered and kept, %d answered 503, %d closed "
          "unanswered",
          int(answered.size()), unavailable, dropped);
}

// PostgreSQL stopped (SIGSTOP), its connections open: the instances keep answering what needs no
// database, answer the rest 503 within the answer's deadline, write nothing that they answered
// 503, and go on by themselves once it continues, with one line in the log each way.
void tst_QRBPostgresMatchmaker::aStalledDatabaseHoldsNoInstance()
{
    Instance *a = startInstance();
    QVERIFY(a);
    Instance *b = startInstance();
    QVERIFY(b);
    const QString ann = send(create(a->port, "Ann")).json.value("guid").toString();
    QVERIFY(!ann.isEmpty());

    m_postgres.stall(true);
    const auto resume = qScopeGuard([this] { m_postgres.stall(false); });
    // A create, a poll and an answer wait for the database, each on a connection of its own.
    const QList<Exchange> waiting{
        create(a->port, "Stalled"),
        {a->port, "GET", "/match_requests/" + QByteArray(32, '0'), {}, 0, {}},
        answer(b->port, QString(32, u'1'), ann, true),
    };
    std::vector<std::unique_ptr<QTcpSocket>> sockets;
    for (const Exchange &e : waiting) {
        auto socket = std::make_unique<QTcpSocket>();
        socket->connectToHost(QHostAddress::LocalHost, e.port);
        QVERIFY(socket->waitForConnected(5000));
        socket->write(e.method + ' ' + e.path + " HTTP/1.1\r\nContent-Length: " +
                      QByteArray::number(e.body.size()) + "\r\n\r\n" + e.body);
        socket->flush();
        sockets.push_back(std::move(socket));
    }
    // Meanwhile both instances answer what needs no database.
    QCOMPARE(exchange(a->port, "GET", "/info").status, 200);
    QCOMPARE(exchange(b->port, "GET", "/info").status, 200);
    for (const auto &socket : sockets)
        QCOMPARE(socket->bytesAvailable(), 0);
    // The others get their 503, and no connection is left hanging.
    for (const auto &socket : sockets) {
        QByteArray received;
        QVERIFY(QTest::qWaitFor(
            [&] {
                received += socket->readAll();
                return received.contains("\r\n\r\n");
            },
            10000));
        QVERIFY2(received.startsWith("HTTP/1.1 503"), received.constData());
    }

    m_postgres.stall(false);
    // It goes on by itself; what was answered 503 was not written.
    QTRY_COMPARE_WITH_TIMEOUT(send(create(a->port, "After")).status, 200, 10000);
    QCOMPARE(send(create(b->port, "After")).status, 200);
    QSqlQuery stalled = sql("SELECT count(*) FROM requests WHERE names = 'Stalled'");
    QVERIFY(stalled.next());
    QCOMPARE(stalled.value(0).toInt(), 0);
    log(a);
    log(b);
    for (Instance *instance : {a, b}) {
        const QByteArray output = log(instance);
        QCOMPARE(output.count("database not answering"), 1);
        QCOMPARE(output.count("database answering again"), 1);
        QVERIFY2(!output.contains("unreachable") && !output.contains("database error"),
                 output.constData());
    }
}

void tst_QRBPostgresMatchmaker::countdownEndsWhileNoInstanceIsUp()
{
    Instance *a = startInstance();
    QVERIFY(a);
    QList<Exchange> creates{create(a->port, "Ann"), create(a->port, "Bob")};
    exchangeAll(creates);
    const QString ann = creates[0].json.value("guid").toString();
    const QString id = matchOf(a->port, ann);
    QVERIFY(!id.isEmpty());
    kill(a);
    // The countdown's time passes while no instance is up.
    QVERIFY(sql("UPDATE matches SET deadline = now() - interval '5 seconds'").numRowsAffected() ==
            1);

    Instance *b = startInstance();
    QVERIFY(b);
    const QJsonObject match = exchange(b->port, "GET", "/matches/" + id.toUtf8()).json;
    QCOMPARE(match.value("scheduled").toInt(), -1);
    QCOMPARE(match.value("timeRemaining").toInt(), 0);
    // Settled as of its deadline, and its table came free then.
    QSqlQuery row = sql("SELECT settled_at = deadline FROM matches");
    QVERIFY(row.next());
    QVERIFY(row.value(0).toBool());
    QList<Exchange> next{create(b->port, "Cat"), create(b->port, "Dan")};
    exchangeAll(next);
    QVERIFY(!matchOf(b->port, next[0].json.value("guid").toString()).isEmpty());
}

void tst_QRBPostgresMatchmaker::refusals_data()
{
    QTest::addColumn<QString>("kind");
    QTest::addColumn<int>("exitCode");
    QTest::addColumn<QString>("message");
    QTest::newRow("from a newer version")
        << "newer" << 3 << "schema version 99, from a newer qrb-matchmaker";
    QTest::newRow("another program's")
        << "foreign" << 3 << "holds tables that are not a matchmaker's";
    QTest::newRow("unreachable") << "unreachable" << 3 << "cannot connect to PostgreSQL";
    QTest::newRow("password on the command line") << "password" << 2 << "holds a password";
}

void tst_QRBPostgresMatchmaker::refusals()
{
    QFETCH(QString, kind);
    QFETCH(int, exitCode);
    QFETCH(QString, message);
    QString address = m_postgres.address(m_db);
    if (kind == "newer") {
        Instance *first = startInstance();
        QVERIFY(first);
        kill(first);
        QCOMPARE(sql("UPDATE schema_version SET version = 99").numRowsAffected(), 1);
    } else if (kind == "foreign") {
        QVERIFY(sql("CREATE TABLE accounts (name text)").isActive());
    } else if (kind == "unreachable") {
        address = "host=/nonexistent port=1 user=qrb dbname=qrb";
    } else {
        address = "postgresql://qrb:s3cret@localhost/qrb";
    }
    QProcess process;
    process.start(QRB_MATCHMAKER, {"--database", address, "--listen", "127.0.0.1:0"});
    QVERIFY(process.waitForFinished(20000));
    QCOMPARE(process.exitCode(), exitCode);
    const QByteArray output = process.readAllStandardError() + process.readAllStandardOutput();
    QVERIFY2(output.contains(message.toUtf8()), output.constData());
    QVERIFY(!output.contains("s3cret"));
    if (kind == "newer") {
        // Left as it was.
        QSqlQuery version = sql("SELECT version FROM schema_version");
        QVERIFY(version.next());
        QCOMPARE(version.value(0).toInt(), 99);
    }
}

void tst_QRBPostgresMatchmaker::theLobbyIsTheSameOnEveryInstance()
{
    QRBMatchmaking::Settings settings;
    settings.tables = {"Foosball", "Pool"};
    const std::unique_ptr<QRBPostgresMatchmaker> first = openHere(settings);
    const std::unique_ptr<QRBPostgresMatchmaker> second = openHere(settings);
    QVERIFY(first && second);
    SyncBackend a(*first);
    SyncBackend b(*second);
    // What each would serve: equal bodies, and so equal ETags.
    const auto body = [](SyncBackend &on) {
        const QRBMatchmakingBackend::LobbyPtr lobby = on.lobby();
        return lobby ? QRBMatchmakerService::lobbyBody(*lobby) : QByteArray("unavailable");
    };
    const QByteArray empty = body(b); // read before the change: B's copy is stale from here
    QString ann;
    QCOMPARE(a.createRequest("Ann", 1, false, minutes(30), &ann),
             QRBMatchmaking::CreateResult::Created);
    QVERIFY(body(a).contains("\"names\":\"Ann\""));
    QTRY_COMPARE_WITH_TIMEOUT(body(b), body(a), 5000);
    QCOMPARE_NE(body(b), empty);
    // Paired on B: A shows the proposal, within its copy's age.
    QString bob;
    QCOMPARE(b.createRequest("Bob", 1, false, minutes(30), &bob),
             QRBMatchmaking::CreateResult::Created);
    QVERIFY(body(b).contains("\"state\":\"proposed\""));
    QVERIFY(!body(b).contains("\"names\":\"Ann\""));
    QTRY_COMPARE_WITH_TIMEOUT(body(a), body(b), 5000);
}

QTEST_GUILESS_MAIN(tst_QRBPostgresMatchmaker)
void tst_QRBPostgresMatchmaker::aRefusedStatementKeepsTheConnection()
{
    // The server refuses one create's insert: the creates' transaction is aborted, and the
    // connection is sound. It must stay: the next create is served on it.
    QString error;
    const std::optional<QRBPostgresMatchmaker::Address> address =
        QRBPostgresMatchmaker::parseAddress(m_postgres.address(m_db), &error);
    QVERIFY2(address, qPrintable(error));
    QRBPostgresMatchmaker matchmaker({});
    QStringList log;
    connect(&matchmaker, &QRBPostgresMatchmaker::logLine, this,
            [&log](const QString &line) { log.append(line); });
    QVERIFY2(matchmaker.open(*address, {}, &error), qPrintable(error));
    QVERIFY(sql("ALTER TABLE requests ADD CONSTRAINT no_boom CHECK (names <> 'boom')").isActive());

    SyncBackend calls(matchmaker);
    const auto ann = calls.createLater("Ann", 1, false, minutes(30));
    const auto boom = calls.createLater("boom", 1, false, minutes(30));
    // Ann's create went with it.
    QCOMPARE(SyncBackend::wait(ann)->result, QRBMatchmaking::CreateResult::Unavailable);
    QCOMPARE(SyncBackend::wait(boom)->result, QRBMatchmaking::CreateResult::Unavailable);
    QVERIFY(matchmaker.isConnected());
    QVERIFY2(log.join('\n').contains("database error in the creates"), qPrintable(log.join('\n')));
    QVERIFY(!log.join('\n').contains("unreachable"));

    QString guid;
    QCOMPARE(calls.createRequest("Bea", 1, false, minutes(30), &guid),
             QRBMatchmaking::CreateResult::Created);
    QSqlQuery names = sql("SELECT names FROM requests");
    QVERIFY(names.next());
    QCOMPARE(names.value(0).toString(), "Bea");
    QVERIFY(!names.next());
}

void tst_QRBPostgresMatchmaker::aFailingLookupFailsItAlone()
{
    // Lookups that the server refuses, in the middle of a pass whose creates are other
    // clients': each fails alone, the creates are committed, and the log takes one line a
    // second of them.
    const std::unique_ptr<QRBPostgresMatchmaker> matchmaker = openHere({});
    QVERIFY(matchmaker);
    QStringList log;
    connect(matchmaker.get(), &QRBPostgresMatchmaker::logLine, this,
            [&log](const QString &line) { log.append(line); });
    SyncBackend calls(*matchmaker);
    QVERIFY(sql("ALTER TABLE matches RENAME TO matches_away").isActive());
    QElapsedTimer elapsed;
    elapsed.start();
    // Ann's create and the first lookup share a pass; the others come one pass after another.
    const auto ann = calls.createLater("Ann", 1, false, minutes(30));
    constexpr int lookups = 50;
    const auto first = calls.matchLater(QRBMatchRules::randomId());
    QCOMPARE(SyncBackend::wait(ann)->result, QRBMatchmaking::CreateResult::Created);
    QCOMPARE(SyncBackend::wait(first)->lookup, QRBMatchmakingBackend::Lookup::Unavailable);
    for (int i = 1; i < lookups; ++i) {
        QCOMPARE(calls.matchState(QRBMatchRules::randomId()).lookup,
                 QRBMatchmakingBackend::Lookup::Unavailable);
    }
    const qint64 seconds = elapsed.elapsed() / 1000;
    QVERIFY(sql("ALTER TABLE matches_away RENAME TO matches").isActive());
    QString bea;
    QCOMPARE(calls.createRequest("Bea", 1, false, minutes(30), &bea),
             QRBMatchmaking::CreateResult::Created);
    QVERIFY(matchmaker->isConnected());
    const QString id = calls.requestState((*ann)->guid).matchId;
    QVERIFY(!id.isEmpty());
    QCOMPARE(calls.requestState(bea).matchId, id);

    const QStringList refused = log.filter("database error in a match's lookup");
    QVERIFY2(!refused.isEmpty() && refused.size() <= 1 + seconds, qPrintable(log.join('\n')));
    QVERIFY(log.filter("unreachable").isEmpty());
    // What was held back is counted once its second is over.
    const QRegularExpression counted(QStringLiteral("^database error in a match's lookup: .*"
                                                    " \\((\\d+) times in [0-9.]+ s\\)$"),
                                     QRegularExpression::DotMatchesEverythingOption);
    QTRY_VERIFY_WITH_TIMEOUT(!log.filter(counted).isEmpty(), 5000);
    // Every refused lookup is in the log: alone, or in a count.
    int logged = 0;
    for (const QString &line : log.filter("database error in a match's lookup")) {
        const QRegularExpressionMatch match = counted.match(line);
        logged += match.hasMatch() ? match.captured(1).toInt() : 1;
    }
    QCOMPARE(logged, lookups);
}

std::unique_ptr<QRBPostgresMatchmaker>
tst_QRBPostgresMatchmaker::openHere(const QRBMatchmaking::Settings &settings)
{
    QString error;
    const std::optional<QRBPostgresMatchmaker::Address> address =
        QRBPostgresMatchmaker::parseAddress(m_postgres.address(m_db), &error);
    auto matchmaker = std::make_unique<QRBPostgresMatchmaker>(settings);
    if (!address || !matchmaker->open(*address, {}, &error)) {
        qWarning() << error;
        return {};
    }
    return matchmaker;
}

void tst_QRBPostgresMatchmaker::aPassDecidesItsAnswersTogether()
{
    QRBMatchmaking::Settings settings;
    settings.tables = {"T1", "T2"};
    const std::unique_ptr<QRBPostgresMatchmaker> matchmaker = openHere(settings);
    QVERIFY(matchmaker);
    SyncBackend calls(*matchmaker);
    QList<SyncBackend::Slot<QRBMatchmakingBackend::Created>> creates;
    for (const QString &name : QStringList{"Ann", "Bob", "Cid", "Dan"})
        creates << calls.createLater(name, 1, false, minutes(30));
    QStringList guids;
    for (const auto &create : std::as_const(creates)) {
        QCOMPARE(SyncBackend::wait(create)->result, QRBMatchmaking::CreateResult::Created);
        guids << (*create)->guid;
    }
    const QString first = calls.requestState(guids[0]).matchId;
    const QString second = calls.requestState(guids[2]).matchId;
    QVERIFY(!first.isEmpty() && !second.isEmpty() && first != second);
    QCOMPARE(calls.requestState(guids[1]).matchId, first);

    // One pass: each answer sees what the ones before it made of its match.
    using Result = QRBMatchmaking::AnswerResult;
    struct Answer
    {
        QString match;
        QString guid;
        bool accepted;
        Result expected;
    };
    const QList<Answer> pass{
        {first, guids[0], true, Result::Recorded},
        {first, guids[1], false, Result::Recorded}, // settles it
        {first, guids[0], true, Result::Settled},
        {second, guids[2], true, Result::Recorded},
        {second, guids[0], true, Result::ForeignRequest},
        {QString(32, u'0'), guids[0], true, Result::UnknownMatch},
        {QStringLiteral("x") + QChar(0), guids[0], true, Result::UnknownMatch},
    };
    QList<SyncBackend::Slot<Result>> results;
    for (const Answer &answer : pass)
        results << calls.answerLater(answer.match, answer.guid, answer.accepted);
    // Nothing is decided before the database has answered.
    for (const auto &result : std::as_const(results))
        QVERIFY(!result->has_value());
    for (qsizetype i = 0; i < pass.size(); ++i)
        QCOMPARE(SyncBackend::wait(results[i]), std::optional(pass[i].expected));

    // The answers' bodies come from what the pass wrote, without asking again.
    QSqlQuery row =
        sql("SELECT scheduled, version, members FROM matches WHERE id = '" + first + "'");
    QVERIFY(row.next());
    const QRBMatchmakingBackend::MatchState state = calls.matchState(first);
    QCOMPARE(state.match.scheduled, -1);
    QCOMPARE(row.value(0).toInt(), -1);
    QCOMPARE(state.match.version, row.value(1).toUInt());
    QCOMPARE(QRBMatchmaking::encodeMembers(state.match.answers), row.value(2).toString());
    QCOMPARE(calls.matchState(second).match.teamAnswer(0), QRBMatchmaking::Answer::Accepted);
    // The rejection freed the table: the pass paired nobody, since nobody waits.
    QSqlQuery table = sql("SELECT busy_until <= now() FROM tables WHERE idx = 0");
    QVERIFY(table.next());
    QVERIFY(table.value(0).toBool());
}

void tst_QRBPostgresMatchmaker::anAnswerToAMatchHeldElsewhereWaits()
{
    const Pair pair = openWithAPair();
    QVERIFY(!pair.id.isEmpty());
    QRBPostgresMatchmaker *matchmaker = pair.matchmaker.get();
    const QString &id = pair.id;
    const QString &bob = pair.bob;
    // Another session holds the match, as another instance's pass does, for a moment.
    QProcess holder;
    holder.start(TestPostgresServer::binaries() + "/psql",
                 {"-X", "-q", "-d", m_postgres.address(m_db), "-c", "BEGIN", "-c",
                  "SELECT 1 FROM matches WHERE id = '" + id + "' FOR UPDATE", "-c",
                  "SELECT pg_sleep(1)", "-c", "COMMIT"});
    QTRY_VERIFY(sql("SELECT 1 FROM pg_stat_activity WHERE query LIKE 'SELECT pg_sleep%'"
                    " AND state = 'active'")
                    .next());

    // The pass skips it, and answers it after its commit, once the other lets go. What the
    // commit decided does not wait for it; a lookup of the same pass does, and sees the answer.
    SyncBackend calls(*matchmaker);
    const auto answered = calls.answerLater(id, bob, false);
    const auto created = calls.createLater("Cid", 1, false, minutes(30));
    const auto looked = calls.matchLater(id);
    QVERIFY(SyncBackend::wait(created).has_value());
    QCOMPARE((*created)->result, QRBMatchmaking::CreateResult::Created);
    QCOMPARE(holder.state(), QProcess::Running);
    QVERIFY(!answered->has_value());
    QVERIFY(!looked->has_value());
    QCOMPARE(SyncBackend::wait(answered), QRBMatchmaking::AnswerResult::Recorded);
    QVERIFY(holder.state() == QProcess::NotRunning || holder.waitForFinished(10000));
    QCOMPARE(holder.exitCode(), 0);
    QVERIFY(SyncBackend::wait(looked).has_value());
    QCOMPARE((*looked)->match.scheduled, -1);
    QCOMPARE(calls.matchState(id).match.scheduled, -1);
    QSqlQuery row = sql("SELECT scheduled FROM matches WHERE id = '" + id + "'");
    QVERIFY(row.next());
    QCOMPARE(row.value(0).toInt(), -1);
}

void tst_QRBPostgresMatchmaker::aLookupChangesNothing()
{
    const Pair pair = openWithAPair();
    QVERIFY(!pair.id.isEmpty());
    QRBPostgresMatchmaker *matchmaker = pair.matchmaker.get();
    const QString &id = pair.id;
    // Its countdown ran out, and no instance has settled it yet.
    QVERIFY(sql("UPDATE matches SET deadline = now() - interval '1 second'").isActive());
    SyncBackend calls(*matchmaker);
    QString cid;
    QString dan;
    calls.createRequest("Cid", 1, false, minutes(30), &cid);
    calls.createRequest("Dan", 1, false, minutes(30), &dan);

    // Shown as the settling will leave it: not accepted, and no time left.
    const QRBMatchmakingBackend::MatchState state = calls.matchState(id);
    QCOMPARE(state.lookup, QRBMatchmakingBackend::Lookup::Found);
    QCOMPARE(state.match.scheduled, -1);
    QCOMPARE(state.timeRemaining, 0);
    // But the lookup wrote nothing: the table is still taken, and the next two still wait.
    QSqlQuery row = sql("SELECT scheduled FROM matches WHERE id = '" + id + "'");
    QVERIFY(row.next());
    QCOMPARE(row.value(0).toInt(), 0);
    QVERIFY(calls.requestState(cid).matchId.isEmpty());
    // The next tick settles it as of its deadline, and the freed table takes them.
    QVERIFY(matchmaker->tick());
    row = sql("SELECT scheduled FROM matches WHERE id = '" + id + "'");
    QVERIFY(row.next());
    QCOMPARE(row.value(0).toInt(), -1);
    QVERIFY(!calls.requestState(cid).matchId.isEmpty());
}

void tst_QRBPostgresMatchmaker::theDatabaseThreadGoesFirst()
{
#ifndef Q_OS_LINUX
    QSKIP("the nice value of one thread is Linux's");
#else
    if (geteuid() != 0)
        QSKIP("a lower nice value needs CAP_SYS_NICE or RLIMIT_NICE");
    const auto niceOf = [](const QString &tid) {
        errno = 0;
        const int nice = getpriority(PRIO_PROCESS, id_t(tid.toInt()));
        return errno == 0 ? nice : 100;
    };
    const QString self = QString::number(getpid());
    const int before = niceOf(self);
    const std::unique_ptr<QRBPostgresMatchmaker> matchmaker = openHere({});
    QVERIFY(matchmaker);
    // Only the database's thread: the event loop keeps its share against other programs.
    QStringList found;
    for (const QString &tid :
         QDir(QStringLiteral("/proc/self/task")).entryList(QDir::Dirs | QDir::NoDotAndDotDot)) {
        QFile comm(QStringLiteral("/proc/self/task/%1/comm").arg(tid));
        if (comm.open(QIODevice::ReadOnly) && comm.readAll().trimmed() == "qrb-postgres")
            found.append(tid);
    }
    QCOMPARE(found.size(), 1);
    QCOMPARE(niceOf(found.first()), std::max(before - 5, -20));
    QCOMPARE(niceOf(self), before);
#endif
}

#include "tst_QRBPostgresMatchmaker.moc"
