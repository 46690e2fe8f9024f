#include "QRBPostgresConnection.h"

#include "QRBPostgresReadCopy.h"

#include <QSqlQuery>
#include <QStringList>

#include <algorithm>
#include <atomic>
#include <utility>
#include <vector>

namespace {
// Each step brings the schema from version i to i + 1, as in the SQLite store: append, never
// edit. Times are the database's, so that instances whose clocks differ agree.
const char *const migrations[] = {
    "CREATE TABLE schema_version (version integer NOT NULL);"
    "CREATE TABLE requests (guid text PRIMARY KEY,"
    " seq bigint GENERATED ALWAYS AS IDENTITY UNIQUE, names text NOT NULL,"
    " num_players integer NOT NULL, doubles boolean NOT NULL, bot boolean NOT NULL,"
    " expires timestamptz NOT NULL, match_id text NOT NULL DEFAULT '');"
    "CREATE INDEX requests_singles ON requests (seq) WHERE match_id = '' AND NOT doubles;"
    "CREATE INDEX requests_doubles ON requests (num_players, seq)"
    " WHERE match_id = '' AND doubles;"
    "CREATE INDEX requests_expires ON requests (expires);"
    "CREATE INDEX requests_match ON requests (match_id) WHERE match_id <> '';"
    "CREATE TABLE matches (id text PRIMARY KEY, table_index integer NOT NULL,"
    " team0 text NOT NULL, team1 text NOT NULL, members text NOT NULL,"
    " deadline timestamptz NOT NULL, scheduled integer NOT NULL, settled_at timestamptz,"
    " version integer NOT NULL DEFAULT 0);"
    "CREATE INDEX matches_countdown ON matches (deadline) WHERE scheduled = 0;"
    "CREATE INDEX matches_settled ON matches (settled_at) WHERE scheduled <> 0;"
    "CREATE TABLE tables (idx integer PRIMARY KEY, busy_until timestamptz NOT NULL)",
    // A request in a match no longer expires by itself: the expiries' scan reads waiting ones.
    ("DROP INDEX requests_expires;"
     "CREATE INDEX requests_waiting_expires ON requests (expires) WHERE match_id = ''"),
    // When each request was created, for the lobby; those of before count from the upgrade.
    "ALTER TABLE requests ADD COLUMN created timestamptz NOT NULL DEFAULT now()",
};
static_assert(std::size(migrations) == QRBPostgresConnection::schemaVersion);

} // namespace

struct QRBPostgresConnection::Statements
{
    std::vector<std::unique_ptr<QSqlQuery>> queries;
};

QRBPostgresConnection::QRBPostgresConnection(std::span<const char *const> statements, int tables,
                                             Log log)
    : m_statements(statements)
    , m_tables(tables)
    , m_log(std::move(log))
    , m_throttle(m_log, [] { return QRBPostgresReadCopy::steadyNow(); })
{
    static std::atomic<int> counter{0};
    m_connection = QStringLiteral("qrb-matchmaker-postgres-%1").arg(counter++);
}

QRBPostgresConnection::~QRBPostgresConnection()
{
    close();
}

bool QRBPostgresConnection::open(const QString &options, const QString &shown,
                                 const QString &password, QString *error)
{
    m_options = options;
    m_password = password;
    if (!QSqlDatabase::isDriverAvailable(QStringLiteral("QPSQL"))) {
        *error = QStringLiteral("the PostgreSQL driver of Qt is missing (libqt6sql6-psql)");
        return false;
    }
    if (!connectDatabase(error)) {
        *error = QStringLiteral("cannot connect to PostgreSQL at %1: %2").arg(shown, *error);
        return false;
    }
    if (!migrate(error)) {
        *error = QStringLiteral("PostgreSQL at %1: %2").arg(shown, *error);
        disconnectDatabase();
        return false;
    }
    return true;
}

void QRBPostgresConnection::close()
{
    disconnectDatabase();
}

void QRBPostgresConnection::disconnectDatabase()
{
    // The driver goes before its statements: a statement that outlives its driver frees nothing
    // on the server, where a dead connection would have logged a warning for each of them.
    if (m_db.isValid()) {
        m_db.close();
        m_db = QSqlDatabase();
        QSqlDatabase::removeDatabase(m_connection);
    }
    m_prepared.reset();
    m_connected = false;
    m_inTransaction = false;
}

bool QRBPostgresConnection::connectDatabase(QString *error)
{
    disconnectDatabase();
    m_db = QSqlDatabase::addDatabase(QStringLiteral("QPSQL"), m_connection);
    m_db.setConnectOptions(m_options);
    if (!m_password.isEmpty())
        m_db.setPassword(m_password);
    if (!m_db.open()) {
        *error = m_db.lastError().text().trimmed();
        disconnectDatabase();
        return false;
    }
    QSqlQuery query(m_db);
    // Durable before it is answered, whatever the server's default. No bitmap scans: pairing
    // moves every request out of the waiting requests' indexes, and only a plain index scan
    // marks the entries it left dead, so that the next pass does not read them again. No
    // statement runs past the time that its answer waits.
    const QString setup[] = {
        QStringLiteral("SET synchronous_commit = on"),
        QStringLiteral("SET enable_bitmapscan = off"),
        QStringLiteral("SET statement_timeout = %1").arg(statementTimeout.count()),
    };
    if (!std::all_of(std::begin(setup), std::end(setup),
                     [&](const QString &statement) { return query.exec(statement); })) {
        *error = query.lastError().text().trimmed();
        query = QSqlQuery();
        disconnectDatabase();
        return false;
    }
    m_connected = true;
    return true;
}

bool QRBPostgresConnection::ensureConnected()
{
    if (m_connected)
        return true;
    // At most one attempt a second: each may wait for connect_timeout.
    const qint64 now = QRBPostgresReadCopy::steadyNow();
    if (now - m_lastAttempt < 1000)
        return false;
    m_lastAttempt = now;
    QString error;
    if (!connectDatabase(&error))
        return false;
    m_log(QStringLiteral("database reachable again"));
    return true;
}

bool QRBPostgresConnection::migrate(QString *error)
{
    QSqlQuery query(m_db);
    const auto fail = [&](const QString &message) {
        *error = message;
        m_db.rollback();
        return false;
    };
    if (!m_db.transaction())
        return fail(m_db.lastError().text());
    // Instances that start together migrate one after the other.
    if (!query.exec(QStringLiteral("SELECT pg_advisory_xact_lock(2024120131)")))
        return fail(query.lastError().text());
    if (!query.exec(QStringLiteral(
            "SELECT EXISTS (SELECT 1 FROM pg_tables WHERE schemaname = current_schema()"
            " AND tablename = 'schema_version'),"
            " (SELECT count(*) FROM pg_tables WHERE schemaname = current_schema())")) ||
        !query.next())
        return fail(query.lastError().text());
    const bool ours = query.value(0).toBool();
    const qint64 tableCount = query.value(1).toLongLong();
    int version = 0;
    if (ours) {
        if (!query.exec(QStringLiteral("SELECT max(version) FROM schema_version")) || !query.next())
            return fail(query.lastError().text());
        version = query.value(0).toInt();
    } else if (tableCount != 0) {
        // A database that some other program made is not ours to change.
        return fail(QStringLiteral("the database holds tables that are not a matchmaker's"));
    }
    if (version > schemaVersion) {
        return fail(QStringLiteral("the database has schema version %1, from a newer "
                                   "qrb-matchmaker; this one knows versions up to %2")
                        .arg(version)
                        .arg(schemaVersion));
    }
    for (int step = version; step < schemaVersion; ++step) {
        for (const QString &statement :
             QString::fromLatin1(migrations[step]).split(u';', Qt::SkipEmptyParts)) {
            if (!query.exec(statement))
                return fail(QStringLiteral("migration to schema version %1 failed: %2")
                                .arg(step + 1)
                                .arg(query.lastError().text()));
        }
        query.prepare(QStringLiteral("DELETE FROM schema_version"));
        bool ok = query.exec();
        query.prepare(QStringLiteral("INSERT INTO schema_version (version) VALUES (?)"));
        query.addBindValue(step + 1);
        if (!ok || !query.exec())
            return fail(query.lastError().text());
    }
    // Every table this instance knows has a row; another instance may know more.
    query.prepare(QStringLiteral("INSERT INTO tables (idx, busy_until)"
                                 " SELECT i, '-infinity' FROM generate_series(0, ? - 1) i"
                                 " ON CONFLICT DO NOTHING"));
    query.addBindValue(int(m_tables));
    if (!query.exec())
        return fail(query.lastError().text());
    query.finish();
    if (!m_db.commit())
        return fail(m_db.lastError().text());
    return true;
}

QSqlQuery *QRBPostgresConnection::run(int statement, std::initializer_list<QVariant> values)
{
    if (!m_prepared) {
        m_prepared = std::make_unique<Statements>();
        m_prepared->queries.resize(m_statements.size());
    }
    std::unique_ptr<QSqlQuery> &query = m_prepared->queries[size_t(statement)];
    if (!query) {
        query = std::make_unique<QSqlQuery>(m_db);
        query->setForwardOnly(true);
        if (!query->prepare(QLatin1String(m_statements[size_t(statement)]))) {
            m_lastError = query->lastError();
            query.reset();
            return nullptr;
        }
    }
    int i = 0;
    for (const QVariant &value : values)
        query->bindValue(i++, value);
    if (!query->exec()) {
        m_lastError = query->lastError();
        return nullptr;
    }
    return query.get();
}

bool QRBPostgresConnection::exec(const QString &statement)
{
    QSqlQuery query(m_db);
    if (query.exec(statement))
        return true;
    m_lastError = query.lastError();
    return false;
}

bool QRBPostgresConnection::begin()
{
    if (!ensureConnected())
        return false;
    if (!m_db.transaction()) {
        handleFailure(QStringLiteral("BEGIN"), m_db.lastError().text());
        return false;
    }
    m_inTransaction = true;
    return true;
}

void QRBPostgresConnection::rollback()
{
    // Only an open transaction: a ROLLBACK outside one costs a round trip and logs a warning.
    if (std::exchange(m_inTransaction, false))
        m_db.rollback();
}

bool QRBPostgresConnection::commit()
{
    // A COMMIT ends the transaction also when it fails.
    m_inTransaction = false;
    if (m_db.commit())
        return true;
    m_lastError = m_db.lastError();
    return false;
}

void QRBPostgresConnection::handleFailure(const QString &what, const QString &detail)
{
    // A lost connection, or a statement of ours that the server refused: either way the answer
    // is 503, but only the first is worth a new connection. A refused statement aborts its
    // transaction, in which the probe too would fail: it runs after the rollback.
    if (!m_connected)
        return;
    rollback();
    bool alive = false;
    {
        QSqlQuery probe(m_db);
        alive = m_db.isOpen() && probe.exec(QStringLiteral("SELECT 1"));
    }
    if (alive) {
        // One client's bad luck, repeated by many, must not fill the log: once a second per
        // kind.
        m_throttle.log(what,
                       QStringLiteral("database error in %1: %2").arg(what, detail.trimmed()));
        return;
    }
    m_log(QStringLiteral("database unreachable: %1").arg(detail.trimmed()));
    disconnectDatabase();
}
