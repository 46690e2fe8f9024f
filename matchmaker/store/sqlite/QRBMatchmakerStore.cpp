/*
 * Keeps requests, matches and table reservations in one SQLite file, so that a restart can pick
 * them up again. open() checks the file, brings its schema up to date and prepares the write
 * statements, so it has to succeed before load() or a save or remove call. Each write goes through
 * begin(), which opens a transaction if none is open and queues one commit() on the event loop,
 * and then through exec(). Writes made in the same turn of the loop therefore last or are lost
 * together. whenCommitted() ties a callback to that commit. The first failure sets m_failed, after
 * which no further statement or transaction is attempted.
 */
#include "QRBMatchmakerStore.h"

#include <QMetaObject>
#include <QSqlError>
#include <QSqlRecord>
#include <QStringList>

#include <atomic>
#include <utility>

using namespace std::chrono;
using QRBMatchmaking::decodeMembers;
using QRBMatchmaking::encodeMembers;

namespace {
// Each step brings the schema from version i to i + 1. Append, never edit: a database records
// the version it reached, and the steps after it run on the next start.
const char *const migrations[] = {
    "CREATE TABLE requests (guid TEXT PRIMARY KEY, seq INTEGER NOT NULL, names TEXT NOT NULL,"
    " num_players INTEGER NOT NULL, doubles INTEGER NOT NULL, bot INTEGER NOT NULL,"
    " expires INTEGER NOT NULL, match_id TEXT NOT NULL);"
    "CREATE TABLE matches (id TEXT PRIMARY KEY, table_index INTEGER NOT NULL,"
    " team0 TEXT NOT NULL, team1 TEXT NOT NULL, members TEXT NOT NULL,"
    " deadline INTEGER NOT NULL, scheduled INTEGER NOT NULL, settled_at INTEGER NOT NULL);"
    "CREATE TABLE tables (idx INTEGER PRIMARY KEY, busy_until INTEGER NOT NULL);",
    // When each request was created, for the lobby; 0 for those of before, which it shows as
    // waiting since their load.
    "ALTER TABLE requests ADD COLUMN created INTEGER NOT NULL DEFAULT 0;",
};
// migrate() uses the schema version as an index into this array, so a step appended without
// raising schemaVersion, or the reverse, must not compile.
static_assert(std::size(migrations) == QRBMatchmakerStore::schemaVersion);

QString sqlError(const QSqlQuery &query)
{
    return query.lastError().text();
}
} // namespace

QRBMatchmakerStore::QRBMatchmakerStore(QObject *parent)
    : QObject(parent)
{
    // Qt keeps connections by name for the whole process, and adding one under a name in use
    // replaces the earlier connection. The counter gives each store its own name, and it is atomic
    // so that stores may be created on different threads.
    static std::atomic<int> counter{0};
    m_connection = QStringLiteral("qrb-matchmaker-store-%1").arg(counter++);
}

QRBMatchmakerStore::~QRBMatchmakerStore()
{
    // Whoever waited for an answer is gone by now; what was written still lasts.
    m_whenCommitted.clear();
    if (m_db.isOpen()) {
        // The commit that begin() queued will not run once this object is gone, so an open batch
        // is written here.
        commit();
        closeDatabase();
    }
    // removeDatabase() expects that no handle to the connection is left, so the member lets go of
    // its own first.
    m_db = QSqlDatabase();
    QSqlDatabase::removeDatabase(m_connection);
}

bool QRBMatchmakerStore::open(const QString &path, QString *error)
{
    if (openDatabase(path, error))
        return true;
    // Not even a lock stays behind.
    closeDatabase();
    return false;
}

// The prepared statements go before the connection they belong to. This also runs after an open()
// that failed halfway, when some of the pointers are still null; resetting those does nothing.
void QRBMatchmakerStore::closeDatabase()
{
    m_saveRequest.reset();
    m_removeRequest.reset();
    m_saveMatch.reset();
    m_removeMatch.reset();
    m_saveTable.reset();
    m_db.close();
}

bool QRBMatchmakerStore::openDatabase(const QString &path, QString *error)
{
    m_db = QSqlDatabase::addDatabase(QStringLiteral("QSQLITE"), m_connection);
    if (!m_db.isValid()) {
        *error = QStringLiteral("the SQLite driver of Qt is missing (libqt6sql6-sqlite)");
        return false;
    }
    m_db.setDatabaseName(path);
    // Another matchmaker on the file is an error to report soon, not to wait out.
    m_db.setConnectOptions(QStringLiteral("QSQLITE_BUSY_TIMEOUT=1000"));
    if (!m_db.open()) {
        *error = QStringLiteral("cannot open %1: %2").arg(path, m_db.lastError().text());
        return false;
    }
    QSqlQuery query(m_db);
    // An exclusive lock keeps a second matchmaker off the same file; WAL with a full sync makes
    // each commit durable when it returns.
    const auto pragma = [&](const char *statement) {
        if (query.exec(QLatin1String(statement)))
            return true;
        *error = QStringLiteral("%1 is not a usable database: %2").arg(path, sqlError(query));
        return false;
    };
    // Comes before the first read, so that the locks taken from then on are kept until the
    // connection closes instead of being released after each transaction.
    if (!pragma("PRAGMA locking_mode = EXCLUSIVE"))
        return false;
    // A sound file gives a single row, "ok"; other rows describe the damage. A file that is not a
    // database fails in the statement itself, which is why the detail comes from either the row or
    // the query's error.
    if (!query.exec(QStringLiteral("PRAGMA quick_check")) || !query.next() ||
        query.value(0).toString() != u"ok") {
        const QString detail = query.isActive() ? query.value(0).toString() : sqlError(query);
        *error = QStringLiteral("%1 is damaged or not a database: %2").arg(path, detail);
        return false;
    }
    // Only the first row was read, and a statement still open would get in the way of the change
    // of journal mode below.
    query.finish();
    // Nothing is written before the file is known to be ours: switching to WAL already would.
    if (!migrate(error, [&] {
            return pragma("PRAGMA journal_mode = WAL") && pragma("PRAGMA synchronous = FULL");
        })) {
        if (!error->startsWith(path))
            error->prepend(path + u": ");
        return false;
    }

    // The statements are prepared once and reused for each write. Their question marks are bound
    // by position, so the column order here and the bindValue() indexes in the save methods must
    // change together.
    const auto prepare = [this](std::unique_ptr<QSqlQuery> &query, const char *sql) {
        query = std::make_unique<QSqlQuery>(m_db);
        return query->prepare(QLatin1String(sql));
    };
    if (!prepare(m_saveRequest,
                 "INSERT OR REPLACE INTO requests (guid, seq, names, num_players, doubles, bot,"
                 " expires, match_id, created) VALUES (?, ?, ?, ?, ?, ?, ?, ?, ?)") ||
        !prepare(m_removeRequest, "DELETE FROM requests WHERE guid = ?") ||
        !prepare(m_saveMatch,
                 "INSERT OR REPLACE INTO matches (id, table_index, team0, team1, members,"
                 " deadline, scheduled, settled_at) VALUES (?, ?, ?, ?, ?, ?, ?, ?)") ||
        !prepare(m_removeMatch, "DELETE FROM matches WHERE id = ?") ||
        !prepare(m_saveTable, "INSERT OR REPLACE INTO tables (idx, busy_until) VALUES (?, ?)")) {
        *error = QStringLiteral("%1: cannot prepare the statements: %2")
                     .arg(path, m_db.lastError().text());
        return false;
    }
    return true;
}

// Runs the steps that the file has not seen, going by SQLite's user_version. A new file reports 0
// and runs steps 0 and 1, ending at version 2; a file at version 1 runs only step 1; one at
// version 2 runs none. \a beforeWriting is called in all three cases, once the file has been
// accepted.
bool QRBMatchmakerStore::migrate(QString *error, const std::function<bool()> &beforeWriting)
{
    QSqlQuery query(m_db);
    if (!query.exec(QStringLiteral("PRAGMA user_version")) || !query.next()) {
        *error = sqlError(query);
        return false;
    }
    const int version = query.value(0).toInt();
    if (version > schemaVersion) {
        *error = QStringLiteral("the database has schema version %1, from a newer "
                                "qrb-matchmaker; this one knows versions up to %2")
                     .arg(version)
                     .arg(schemaVersion);
        return false;
    }
    if (version == 0) {
        // A database that some other program made is not ours to change.
        if (!query.exec(QStringLiteral("SELECT count(*) FROM sqlite_master")) || !query.next()) {
            *error = sqlError(query);
            return false;
        }
        // Version 0 is also what a file reports when nobody ever set the number, so only one with
        // an empty schema counts as new.
        if (query.value(0).toInt() != 0) {
            *error = QStringLiteral("the database holds tables that are not a matchmaker's");
            return false;
        }
    }
    query.finish(); // an open statement is an open read transaction
    // Has to stay outside the transactions below, because SQLite does not switch to WAL within
    // one.
    if (!beforeWriting())
        return false;
    // Each step commits together with its new version number. If step 1 fails after step 0 went
    // through, the file stays at version 1 and the next start resumes there.
    for (int step = version; step < schemaVersion; ++step) {
        if (!m_db.transaction()) {
            *error = m_db.lastError().text();
            return false;
        }
        bool ok = true;
        // The driver executes one statement per call, hence the split. A migration therefore
        // cannot contain a semicolon inside a literal or a trigger body.
        for (const QString &statement :
             QString::fromLatin1(migrations[step]).split(u';', Qt::SkipEmptyParts)) {
            ok = ok && query.exec(statement);
        }
        // PRAGMA takes no bound values; the number is ours, not a client's.
        ok = ok && query.exec(QStringLiteral("PRAGMA user_version = %1").arg(step + 1));
        if (!ok || !m_db.commit()) {
            *error = QStringLiteral("migration to schema version %1 failed: %2")
                         .arg(step + 1)
                         .arg(sqlError(query));
            m_db.rollback();
            return false;
        }
    }
    return true;
}

// Reads everything into memory, with the columns taken by their position in each SELECT. Requests
// come back in the order of their seq; matches and tables have no particular order.
QRBMatchmakerStore::Contents QRBMatchmakerStore::load()
{
    Contents contents;
    QSqlQuery query(m_db);
    // Rows are read once from first to last, so the driver need not cache them.
    query.setForwardOnly(true);
    if (query.exec(QStringLiteral("SELECT guid, seq, names, num_players, doubles, bot, expires,"
                                  " match_id, created FROM requests ORDER BY seq"))) {
        while (query.next()) {
            QRBMatchmaking::Request request;
            request.guid = query.value(0).toString();
            request.seq = query.value(1).toULongLong();
            request.names = query.value(2).toString();
            request.numPlayers = query.value(3).toInt();
            request.doubles = query.value(4).toBool();
            request.bot = query.value(5).toBool();
            request.expires = milliseconds(query.value(6).toLongLong());
            request.matchId = query.value(7).toString();
            request.created = milliseconds(query.value(8).toLongLong());
            contents.requests.append(std::move(request));
        }
    }
    if (query.exec(QStringLiteral("SELECT id, table_index, team0, team1, members, deadline,"
                                  " scheduled, settled_at FROM matches"))) {
        while (query.next()) {
            QRBMatchmaking::Match match;
            match.id = query.value(0).toString();
            match.table = query.value(1).toLongLong();
            match.teams[0].names = query.value(2).toString();
            match.teams[1].names = query.value(3).toString();
            // A match whose members cannot be decoded is left out, and the rest still load.
            if (!decodeMembers(query.value(4).toString(), &match.answers))
                continue;
            match.deadline = milliseconds(query.value(5).toLongLong());
            match.scheduled = query.value(6).toInt();
            match.settledAt = milliseconds(query.value(7).toLongLong());
            contents.matches.append(std::move(match));
        }
    }
    if (query.exec(QStringLiteral("SELECT idx, busy_until FROM tables"))) {
        while (query.next())
            contents.tables.append(
                {query.value(0).toLongLong(), milliseconds(query.value(1).toLongLong())});
    }
    return contents;
}

// Called ahead of each write. The first call of a batch opens the transaction and queues its
// commit; later calls find m_inTransaction set and return at once.
void QRBMatchmakerStore::begin()
{
    if (m_inTransaction || m_failed)
        return;
    if (!m_db.transaction()) {
        m_failed = true;
        m_error = m_db.lastError().text();
        Q_EMIT failed(m_error);
        return;
    }
    m_inTransaction = true;
    if (!m_commitPosted) {
        // Runs after the other events of this pass: its changes share one commit.
        m_commitPosted = true;
        QMetaObject::invokeMethod(this, &QRBMatchmakerStore::commit, Qt::QueuedConnection);
    }
}

// Runs a bound statement and records the first failure. Later calls return before touching the
// database, so a write that follows a failed begin() is dropped here, and failed() is not emitted
// again for it.
bool QRBMatchmakerStore::exec(QSqlQuery &query)
{
    if (m_failed)
        return false;
    if (query.exec())
        return true;
    m_failed = true;
    m_error = sqlError(query);
    Q_EMIT failed(m_error);
    return false;
}

// Inserts or updates alike, since a row with the same guid is replaced as a whole. Each column
// must therefore be bound, not just the changed ones.
void QRBMatchmakerStore::saveRequest(const QRBMatchmaking::Request &request)
{
    begin();
    QSqlQuery &q = *m_saveRequest;
    q.bindValue(0, request.guid);
    // SQLite's integers are signed 64-bit; load() turns the value back into an unsigned one.
    q.bindValue(1, qint64(request.seq));
    q.bindValue(2, request.names);
    q.bindValue(3, request.numPlayers);
    q.bindValue(4, request.doubles);
    q.bindValue(5, request.bot);
    q.bindValue(6, qint64(request.expires.count()));
    // Qt binds a null string as SQL NULL, which the NOT NULL column would refuse, so a request
    // without a match stores an empty string.
    q.bindValue(7, request.matchId.isNull() ? QStringLiteral("") : request.matchId);
    q.bindValue(8, qint64(request.created.count()));
    exec(q);
}

// An unknown guid deletes no row and does not count as a failure.
void QRBMatchmakerStore::removeRequest(const QString &guid)
{
    begin();
    m_removeRequest->bindValue(0, guid);
    exec(*m_removeRequest);
}

void QRBMatchmakerStore::saveMatch(const QRBMatchmaking::Match &match)
{
    begin();
    QSqlQuery &q = *m_saveMatch;
    q.bindValue(0, match.id);
    q.bindValue(1, qint64(match.table));
    q.bindValue(2, match.teams[0].names);
    q.bindValue(3, match.teams[1].names);
    // The members share one text column, which load() takes apart again with decodeMembers().
    q.bindValue(4, encodeMembers(match.answers));
    q.bindValue(5, qint64(match.deadline.count()));
    q.bindValue(6, match.scheduled);
    q.bindValue(7, qint64(match.settledAt.count()));
    exec(q);
}

void QRBMatchmakerStore::removeMatch(const QString &id)
{
    begin();
    m_removeMatch->bindValue(0, id);
    exec(*m_removeMatch);
}

void QRBMatchmakerStore::saveTable(qsizetype index, milliseconds busyUntil)
{
    begin();
    m_saveTable->bindValue(0, qint64(index));
    m_saveTable->bindValue(1, qint64(busyUntil.count()));
    exec(*m_saveTable);
}

// Ends the batch and tells the waiting callbacks whether it lasted. After a failed statement
// nothing of the batch is committed, not even the writes that went well before it, and the
// callbacks receive false. Without an open transaction there is nothing to write. A direct call
// ahead of the queued one is fine: the queued one then finds no batch or commits a later one.
bool QRBMatchmakerStore::commit()
{
    m_commitPosted = false;
    bool durable = !m_failed;
    if (durable && m_inTransaction) {
        m_inTransaction = false;
        if (!m_db.commit()) {
            durable = false;
            m_failed = true;
            m_error = m_db.lastError().text();
            m_db.rollback();
            Q_EMIT failed(m_error);
        }
    }
    // The list is emptied before the first callback runs, so a callback may write or call
    // whenCommitted() again without changing the list being walked.
    for (const std::function<void(bool)> &done : std::exchange(m_whenCommitted, {}))
        done(durable);
    return durable;
}

// Call this after the writes it should wait for. With no transaction open, \a done runs before
// this method returns, so a call made ahead of the first write would report on the state before
// it.
void QRBMatchmakerStore::whenCommitted(std::function<void(bool)> done)
{
    if (!m_inTransaction) {
        done(!m_failed);
        return;
    }
    m_whenCommitted.push_back(std::move(done));
}
