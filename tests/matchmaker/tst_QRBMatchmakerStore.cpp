/*
 * Tests how matchmaking state lasts in an SQLite file, at two levels. Some tests drive
 * QRBMatchmaker and QRBMatchmakerStore in this process; others run the QRB_MATCHMAKER program and
 * talk to it over HTTP on the loopback address. For the latter, the address in the program's first
 * output line becomes m_url, which send() and the helpers built on it need, so the program has to
 * be up before they are called. init() gives each test a fresh directory and cleanup() kills
 * whatever program the test left running.
 */
#include "QRBMatchmaker.h"
#include "QRBMatchmakerStore.h"

#include <QCryptographicHash>
#include <QDir>
#include <QFile>
#include <QJsonArray>
#include <QJsonDocument>
#include <QJsonObject>
#include <QNetworkAccessManager>
#include <QNetworkReply>
#include <QProcess>
#include <QSignalSpy>
#include <QSqlDatabase>
#include <QSqlQuery>
#include <QTemporaryDir>
#include <QTest>

#include <optional>

#ifdef Q_OS_UNIX
#include <sys/stat.h>
#endif

using namespace std::chrono;

/// The state on disk: what a restart keeps, and what a database that is not ours gets.
class tst_QRBMatchmakerStore : public QObject
{
    Q_OBJECT

private Q_SLOTS:
    void init();
    void cleanup();
    void stateSurvivesARestart();
    void restartAfterSigkill();
    void badDatabases_data();
    void badDatabases();
    void oneMatchmakerPerFile();
    void answersWaitForTheCommit();
#ifdef Q_OS_UNIX
    void stateIsPrivate();
#endif

private:
    struct Reply
    {
        // Stays 0 when no HTTP status arrived, whether by timeout or a failed connection, so a
        // comparison with a real status then fails.
        int status = 0;
        QJsonObject json;
    };
    Reply send(const QByteArray &method, const QString &path, const QByteArray &body = {});
    bool start(const QStringList &arguments);
    // Returns the new request's guid, or an empty string if the reply held none. The names go into
    // the JSON unescaped, so they must contain no quote or backslash.
    QString create(const QString &names)
    {
        return send("POST", "/match_requests",
                    R"({"requestTTL":30,"names":")" + names.toUtf8() +
                        R"(","numPlayers":1,"matchType":"singles"})")
            .json.value("guid")
            .toString();
    }
    Reply accept(const QString &id, const QString &guid)
    {
        return send("PUT", "/matches/" + id,
                    "{\"accepted\":true,\"matchRequestGuid\":\"" + guid.toUtf8() + "\"}");
    }
    QString path() const
    {
        return m_dir->filePath("matchmaker.sqlite");
    }

    std::unique_ptr<QTemporaryDir> m_dir;
    // A clock moved by hand. init() does not reset it, so the 40 seconds that
    // stateSurvivesARestart() adds remain for later tests: compare times relative to m_now, not to
    // this starting value.
    milliseconds m_now{1'700'000'000'000};
    std::unique_ptr<QProcess> m_process;
    QNetworkAccessManager m_network;
    QString m_url;
};

void tst_QRBMatchmakerStore::init()
{
    // QtTest calls this before each test function and each data row, so no database is carried
    // over from one to the next.
    m_dir = std::make_unique<QTemporaryDir>();
}

void tst_QRBMatchmakerStore::cleanup()
{
    // A failed QVERIFY returns from the test at once, so the program is stopped here rather than
    // at the end of each test. Waiting for its exit means it no longer uses the directory when the
    // next init() removes it.
    if (m_process) {
        m_process->kill();
        m_process->waitForFinished();
        m_process.reset();
    }
}

tst_QRBMatchmakerStore::Reply
tst_QRBMatchmakerStore::send(const QByteArray &method, const QString &path, const QByteArray &body)
{
    QNetworkRequest request{QUrl(m_url + path)};
    request.setHeader(QNetworkRequest::ContentTypeHeader, "application/json");
    // The default body is null, which sends a request without any body; an empty but non-null one
    // would take the other branch.
    QNetworkReply *reply = body.isNull() ? m_network.sendCustomRequest(request, method)
                                         : m_network.sendCustomRequest(request, method, body);
    // The reply signals from the event loop, which first runs inside wait(), so a spy attached
    // after sending cannot miss it.
    QSignalSpy finished(reply, &QNetworkReply::finished);
    if (!finished.wait(5000))
        return {};
    Reply result{reply->attribute(QNetworkRequest::HttpStatusCodeAttribute).toInt(),
                 QJsonDocument::fromJson(reply->readAll()).object()};
    reply->deleteLater();
    return result;
}

// Runs the program and waits until it has printed a full line, then takes the address from it.
// Returns false, with the program's output as a warning, if it exits, stays silent for 10 seconds
// or prints something else first.
bool tst_QRBMatchmakerStore::start(const QStringList &arguments)
{
    m_process = std::make_unique<QProcess>();
    // Port 0 lets the system pick a free port, so a restarted program may have another address and
    // m_url must be read anew each time.
    m_process->start(QRB_MATCHMAKER, arguments + QStringList{"--listen", "127.0.0.1:0"});
    QByteArray output;
    const bool listening = QTest::qWaitFor(
        [&] {
            output += m_process->readAllStandardOutput();
            // Checking for an exit too ends the wait early when the program fails at startup,
            // instead of using up the 10 seconds.
            return output.contains('\n') || m_process->state() == QProcess::NotRunning;
        },
        10000);
    const QByteArray line = output.left(output.indexOf('\n'));
    if (!listening || !line.startsWith("Listening on ")) {
        qWarning() << output << m_process->readAllStandardError();
        return false;
    }
    // "Listening on " is 13 characters long, so the address begins at index 13 and runs to the
    // next space.
    m_url = QString::fromUtf8(line.mid(13, line.indexOf(' ', 13) - 13));
    return true;
}

void tst_QRBMatchmakerStore::stateSurvivesARestart()
{
    // Stopped and started again on the same file, with a clock that moved on meanwhile.
    QRBMatchmaker::Settings settings;
    settings.tables = {"Table 1", "Table 2"};
    const auto clock = [this] { return m_now; };
    QString ann, bob, cat, dan, eve, fay, confirmed, pending;
    {
        // The matchmaker holds a pointer to the store, so the store is declared first and
        // destroyed last. The end of this scope closes the file, without which the second store
        // could not open it.
        QRBMatchmakerStore store;
        QString error;
        QVERIFY2(store.open(path(), &error), qPrintable(error));
        QRBMatchmaker matchmaker(settings, clock, &store);
        QVERIFY(matchmaker.createRequest("Ann", 1, false, minutes(30), &ann) ==
                QRBMatchmaker::CreateResult::Created);
        matchmaker.createRequest("Bob", 1, false, minutes(30), &bob);
        matchmaker.createRequest("Cat & Dan", 2, true, minutes(30), &cat);
        matchmaker.createRequest("Dan", 1, true, minutes(5), &dan);
        // Bob's request has already been paired with Ann's inside createRequest(), so her match id
        // can be read straight away.
        confirmed = matchmaker.request(ann)->matchId;
        matchmaker.answer(confirmed, ann, true);
        matchmaker.answer(confirmed, bob, true);
        matchmaker.createRequest("Eve", 1, false, minutes(30), &eve);
        matchmaker.createRequest("Fay", 1, false, minutes(30), &fay);
        pending = matchmaker.request(eve)->matchId;
        matchmaker.answer(pending, eve, true);
        QVERIFY(store.commit());
    }
    m_now += seconds(40); // Eve and Fay's countdown ran out while it was down

    QRBMatchmakerStore store;
    QString error;
    QVERIFY2(store.open(path(), &error), qPrintable(error));
    QRBMatchmaker matchmaker(settings, clock, &store);
    // Cat & Dan's two players and Dan's one make three, one short of a match for four, so both
    // requests still wait.
    QCOMPARE(matchmaker.waitingCount(), 2);
    QCOMPARE(matchmaker.waitingRequests().at(0)->guid, cat); // in their order of arrival
    QCOMPARE(matchmaker.waitingRequests().at(1)->names, "Dan");
    // The deadline is kept as a point in time: five minutes from the creation, not from the
    // restart.
    QCOMPARE(matchmaker.waitingRequests().at(1)->expires, m_now - seconds(40) + minutes(5));

    const QRBMatchmaker::Match *match = matchmaker.match(confirmed);
    QVERIFY(match);
    QCOMPARE(match->scheduled, 1);
    QCOMPARE(match->teams[1].names, "Bob");
    QCOMPARE(matchmaker.tableName(*match), "Table 1");
    QCOMPARE(matchmaker.request(bob)->matchId, confirmed);

    match = matchmaker.match(pending);
    QVERIFY(match);
    QCOMPARE(match->scheduled, -1);
    QCOMPARE(match->answers.value(eve), QRBMatchmaker::Answer::Accepted);
    // The countdown lasts 30 seconds. With creation at T, now is T+40 s, and T+40 s minus 10 s
    // gives T+30 s, the moment it ran out.
    QCOMPARE(match->settledAt, m_now - seconds(10)); // when the countdown ended, not now
    // Its table came free then: Cat & Dan's team waits for a partner, not for a table.
    QCOMPARE(matchmaker.answer(pending, eve, true), QRBMatchmaker::AnswerResult::Settled);
    QString late;
    // Two and two make the four players needed. Table 1 is still held by the confirmed match, so
    // this one can only get Table 2, which Eve and Fay's lapsed match gave back.
    matchmaker.createRequest("Gus & Hal", 2, true, minutes(30), &late);
    QVERIFY(!matchmaker.request(late)->matchId.isEmpty());
}

void tst_QRBMatchmakerStore::restartAfterSigkill()
{
    const QStringList arguments{"--database", path(), "--tables", "Table 1,Table 2"};
    QVERIFY(start(arguments));
    const QString ann = create("Ann");
    const QString bob = create("Bob");
    const QString cat = create("Cat");
    const QString id =
        send("GET", "/match_requests/" + ann).json.value("scheduledMatchGuid").toString();
    QVERIFY(!id.isEmpty());
    QCOMPARE(accept(id, ann).status, 200);
    const QJsonObject before = send("GET", "/matches/" + id).json;

    // Every answer above was durable before it was sent: SIGKILL loses none of it.
    m_process->kill();
    // The old process must be gone before the next one starts, since a file still held by one
    // matchmaker is refused to another.
    QVERIFY(m_process->waitForFinished());
    QVERIFY(start(arguments));

    // 204 means the request is known but has no match yet; the guid that was never issued gets 404
    // below.
    QCOMPARE(send("GET", "/match_requests/" + cat).status, 204); // still waiting
    QCOMPARE(send("GET", "/match_requests/" + bob).json.value("scheduledMatchGuid").toString(), id);
    const QJsonObject after = send("GET", "/matches/" + id).json;
    QCOMPARE(after.value("teams"), before.value("teams"));
    QCOMPARE(after.value("teams")[0].toObject().value("confirmed").toString(), "accepted");
    QCOMPARE(after.value("scheduled").toInt(), 0);
    QVERIFY(after.value("timeRemaining").toInt() > 0);
    // The countdown is still running, so Bob's acceptance completes the pair and moves the match
    // from 0, awaiting answers, to 1, scheduled. A lapsed match would show -1.
    QCOMPARE(accept(id, bob).json.value("scheduled").toInt(), 1);
    QCOMPARE(send("GET", "/match_requests/nonsense").status, 404);
}

// Each row pairs a way to spoil the file with a part of the error expected from it. badDatabases()
// treats every kind it does not test for by name as "foreign", so a new kind needs a branch there.
void tst_QRBMatchmakerStore::badDatabases_data()
{
    QTest::addColumn<QString>("kind");
    QTest::addColumn<QString>("message");
    QTest::newRow("not a database") << "garbage"
                                    << "file is not a database";
    QTest::newRow("from a newer version") << "newer"
                                          << "schema version 99, from a newer qrb-matchmaker";
    QTest::newRow("another program's") << "foreign"
                                       << "holds tables that are not a matchmaker's";
    QTest::newRow("damaged") << "damaged"
                             << "is damaged or not a database";
}

void tst_QRBMatchmakerStore::badDatabases()
{
    QFETCH(QString, kind);
    QFETCH(QString, message);
    if (kind == "garbage") {
        QFile file(path());
        QVERIFY(file.open(QIODevice::WriteOnly));
        file.write(QByteArray(8192, 'x'));
    } else if (kind == "damaged") {
        {
            QRBMatchmakerStore store;
            QString error;
            QVERIFY(store.open(path(), &error));
            QRBMatchmaker matchmaker(
                {}, [this] { return m_now; }, &store);
            // Enough requests to grow the file past three pages, which the size check below
            // confirms before anything is overwritten.
            for (int i = 0; i < 200; ++i) {
                QString guid;
                matchmaker.createRequest("Player " + QString::number(i), 1, true, minutes(30),
                                         &guid);
            }
        }
        // The header survives, the pages of the tables do not.
        QFile file(path());
        // ReadWrite keeps the existing contents, whereas WriteOnly alone would truncate the file.
        QVERIFY(file.open(QIODevice::ReadWrite));
        QVERIFY(file.size() > 3 * 4096);
        // With SQLite's default page size of 4096 bytes, this overwrites pages 2 and 3, bytes 4096
        // to 12287, and leaves page 1 with the file header intact.
        file.seek(4096);
        file.write(QByteArray(2 * 4096, '\x5a'));
    } else {
        const QString connection = "bad-" + kind;
        {
            // The handle and the query must be gone before removeDatabase(), or Qt warns that the
            // connection is still in use; hence the inner scope.
            QSqlDatabase db = QSqlDatabase::addDatabase("QSQLITE", connection);
            db.setDatabaseName(path());
            QVERIFY(db.open());
            QSqlQuery query(db);
            QVERIFY(query.exec(kind == "newer" ? "PRAGMA user_version = 99"
                                               : "CREATE TABLE accounts (name TEXT)"));
        }
        QSqlDatabase::removeDatabase(connection);
    }
    // Taken before either open attempt, so the comparison at the end covers both the store and the
    // program. A file that cannot be read gives an empty array, which the next check rejects.
    const QByteArray before = [&] {
        QFile file(path());
        return file.open(QIODevice::ReadOnly) ? file.readAll() : QByteArray();
    }();
    QVERIFY(!before.isEmpty());

    {
        // This store is destroyed before the program starts, so the program's refusal is about the
        // contents and not about a lock.
        QRBMatchmakerStore store;
        QString error;
        QVERIFY(!store.open(path(), &error));
        QVERIFY2(error.contains(message), qPrintable(error));
    }

    // The program says so and stops, and the file is left as it was.
    QProcess process;
    process.start(QRB_MATCHMAKER, {"--database", path(), "--listen", "127.0.0.1:0"});
    QVERIFY(process.waitForFinished(10000));
    QCOMPARE(process.exitCode(), 3);
    QVERIFY(process.readAllStandardError().contains(message.toUtf8()));
    QFile file(path());
    QVERIFY(file.open(QIODevice::ReadOnly));
    QCOMPARE(QCryptographicHash::hash(file.readAll(), QCryptographicHash::Sha256),
             QCryptographicHash::hash(before, QCryptographicHash::Sha256));
}

void tst_QRBMatchmakerStore::oneMatchmakerPerFile()
{
    QRBMatchmakerStore first;
    QString error;
    QVERIFY2(first.open(path(), &error), qPrintable(error));
    // The first store stays open in the same process, so the refusal does not depend on the two
    // being separate programs.
    QRBMatchmakerStore second;
    QVERIFY(!second.open(path(), &error));
    QVERIFY2(error.contains("locked"), qPrintable(error));
}

// What a client is told is on disk: the answer to a create, and to a lookup in the same pass,
// comes once the pass's commit made it durable, not before.
void tst_QRBMatchmakerStore::answersWaitForTheCommit()
{
    QTemporaryDir dir;
    QRBMatchmakerStore store;
    QString error;
    QVERIFY2(store.open(dir.filePath("matchmaker.sqlite"), &error), qPrintable(error));
    QRBMatchmaker matchmaker({}, QRBMatchmaker::wallClock(), &store);
    // Empty until the callback runs, which tells an answer not yet given from any answer given.
    std::optional<QRBMatchmakingBackend::Created> created;
    matchmaker.createRequest(
        {"Ann", 1, false, minutes(30), false},
        [&created](const QRBMatchmakingBackend::Created &done) { created = done; });
    QVERIFY(!created);
    QVERIFY(store.inTransaction());
    std::optional<QRBMatchmakingBackend::RequestState> state;
    matchmaker.requestState(
        matchmaker.waitingRequests().value(0)->guid,
        [&state](const QRBMatchmakingBackend::RequestState &done) { state = done; });
    QVERIFY(!state);
    QVERIFY(store.commit());
    // commit() runs the held callbacks before it returns; no event loop turns in between.
    QVERIFY(created && state);
    QCOMPARE(created->result, QRBMatchmaking::CreateResult::Created);
    QCOMPARE(state->lookup, QRBMatchmakingBackend::Lookup::Found);
    // With nothing left to commit, a lookup is answered at once.
    state.reset();
    matchmaker.requestState(
        created->guid, [&state](const QRBMatchmakingBackend::RequestState &done) { state = done; });
    QVERIFY(state);
}

#ifdef Q_OS_UNIX // modes and umask are POSIX's
void tst_QRBMatchmakerStore::stateIsPrivate()
{
    // Every guid answers a match: no other local user may read them, whatever the umask.
    const QString folder = m_dir->filePath("state/qrb-matchmaker");
    const QString database = folder + "/matchmaker.sqlite";
    // Started by hand instead of through start(), because the umask has to be set on the process
    // object before it launches.
    m_process = std::make_unique<QProcess>();
    // Runs in the child only, leaving the test's own umask alone. Under 022 a plainly created file
    // would get 0644 and a directory 0755, so the stricter modes below must come from the program
    // itself.
    m_process->setChildProcessModifier([] { umask(022); });
    m_process->start(QRB_MATCHMAKER, {"--database", database, "--listen", "127.0.0.1:0"});
    QByteArray output;
    QVERIFY(QTest::qWaitFor(
        [&] { return (output += m_process->readAllStandardOutput()).contains('\n'); }, 10000));
    m_url = QString::fromUtf8(output.mid(13, output.indexOf(' ', 13) - 13));
    QVERIFY(!create("Ann").isEmpty()); // the WAL holds it now

    // Masks off the file type and keeps the permission bits. A failed stat() gives 01000000, which
    // is above 07777 and so matches no real mode.
    const auto mode = [](const QString &path) {
        struct stat info = {};
        return stat(QFile::encodeName(path).constData(), &info) == 0 ? info.st_mode & 07777
                                                                     : 01000000u;
    };
    QCOMPARE(mode(folder), 0700u);
    // Listed while the program still runs, because SQLite normally deletes the -wal file when the
    // last connection closes. Every file found is checked, including others SQLite may put beside
    // the database.
    const QStringList files = QDir(folder).entryList(QDir::Files | QDir::Hidden);
    QVERIFY(files.contains("matchmaker.sqlite") && files.contains("matchmaker.sqlite-wal"));
    for (const QString &file : files)
        QVERIFY2(mode(folder + u'/' + file) == 0600u, qPrintable(file));
}
#endif

// Supplies a main() with a QCoreApplication: the network and process classes get their event loop,
// and no display is needed.
QTEST_GUILESS_MAIN(tst_QRBMatchmakerStore)
#include "tst_QRBMatchmakerStore.moc"
