#include "QRBPostgresMatchmaker.h"

#include "QRBMatchRules.h"

#include <QJsonArray>
#include <QJsonDocument>
#include <QJsonObject>
#include <QRegularExpression>
#include <QSet>
#include <QSqlError>
#include <QSqlQuery>
#include <QUrl>
#include <QUrlQuery>

#include <algorithm>
#include <atomic>
#include <memory>

using namespace std::chrono;
using QRBMatchmaking::AnswerResult;
using QRBMatchmaking::CreateResult;
using QRBMatchmaking::encodeMembers;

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
    "DROP INDEX requests_expires;"
    "CREATE INDEX requests_waiting_expires ON requests (expires) WHERE match_id = ''",
};
static_assert(std::size(migrations) == QRBPostgresMatchmaker::schemaVersion);

// Serialisation failures and deadlocks: the transaction is worth running again.
bool retryable(const QSqlError &error)
{
    const QString state = error.nativeErrorCode();
    return state == u"40001" || state == u"40P01";
}

// A text[] literal: every element quoted, so that no id can end or split it.
QString textArray(const QStringList &values)
{
    QString literal = QStringLiteral("{");
    for (const QString &value : values) {
        if (literal.size() > 1)
            literal += u',';
        literal += u'"';
        for (const QChar c : value) {
            if (c == u'"' || c == u'\\')
                literal += u'\\';
            literal += c;
        }
        literal += u'"';
    }
    return literal + u'}';
}

QString quoted(const QString &value)
{
    QString text = value;
    text.replace(u'\\', QLatin1String("\\\\")).replace(u'\'', QLatin1String("\\'"));
    return u'\'' + text + u'\'';
}

constexpr qint64 ms(milliseconds value)
{
    return value.count();
}

// What a match's lookup reads, in readMatch()'s order.
#define MATCH_COLUMNS                                                                              \
    "table_index, team0, team1, members, scheduled,"                                               \
    " (extract(epoch FROM deadline) * 1000)::bigint,"                                              \
    " COALESCE((extract(epoch FROM settled_at) * 1000)::bigint, 0), version,"                      \
    " (extract(epoch FROM deadline - clock_timestamp()) * 1000)::bigint"
constexpr int matchColumns = 9;
// The matches that answers name, with what the rules need besides, for answerPass().
#define ANSWERED_MATCHES                                                                           \
    "SELECT id, " MATCH_COLUMNS ", deadline <= now(), (extract(epoch FROM now()) * 1000)::bigint"  \
    " FROM matches WHERE id = ANY (?::text[])"

// The statements, prepared once per connection.
enum Statement {
    InsertRequests,
    FreeTable,
    Waiting,
    Propose,
    LockMatches,
    LockMatchesWaiting,
    MatchesExist,
    WriteAnswers,
    SettleDue,
    ExpireRequests,
    PurgeMatches,
    GetRequests,
    GetMatch,
    Count,
    StatementCount
};
const char *const statements[StatementCount] = {
    // The creates of a pass, in one statement and in their order of arrival, from a JSON array.
    "INSERT INTO requests (guid, names, num_players, doubles, bot, expires)"
    " SELECT g, n, p, d, b, now() + t * interval '1 millisecond'"
    " FROM ROWS FROM (json_to_recordset(?::json)"
    " AS (g text, n text, p integer, d boolean, b boolean, t bigint))"
    " WITH ORDINALITY AS r(g, n, p, d, b, t, o) ORDER BY o",
    // Up to a batch of free tables, and the oldest waiting requests of each kind that could
    // complete as many matches: two singles, two pairs or four lone doubles players each. Rows
    // another instance is pairing are skipped.
    "SELECT idx FROM tables WHERE idx < ? AND busy_until <= now() ORDER BY idx LIMIT ?"
    " FOR UPDATE SKIP LOCKED",
    "WITH singles AS (SELECT guid, seq, names, doubles, num_players FROM requests"
    " WHERE match_id = '' AND NOT doubles AND expires > now() ORDER BY seq LIMIT 2 * ?"
    " FOR UPDATE SKIP LOCKED),"
    " pairs AS (SELECT guid, seq, names, doubles, num_players FROM requests WHERE match_id = ''"
    " AND doubles AND num_players = 2 AND expires > now() ORDER BY seq LIMIT 2 * ?"
    " FOR UPDATE SKIP LOCKED),"
    " lones AS (SELECT guid, seq, names, doubles, num_players FROM requests WHERE match_id = ''"
    " AND doubles AND num_players = 1 AND expires > now() ORDER BY seq LIMIT 4 * ?"
    " FOR UPDATE SKIP LOCKED)"
    " SELECT * FROM singles UNION ALL SELECT * FROM pairs UNION ALL SELECT * FROM lones",
    // The proposals, from a JSON array: their requests assigned, their tables taken and the
    // matches inserted, in one statement.
    "WITH m AS (SELECT * FROM json_to_recordset(?::json)"
    " AS (id text, t integer, a text, b text, mem text)),"
    " assigned AS (UPDATE requests r SET match_id = g.id"
    " FROM unnest(?::text[], ?::text[]) AS g(guid, id) WHERE r.guid = g.guid),"
    " taken AS (UPDATE tables SET busy_until = 'infinity' FROM m WHERE idx = m.t)"
    " INSERT INTO matches (id, table_index, team0, team1, members, deadline, scheduled)"
    " SELECT id, t, a, b, mem, now() + ?::bigint * interval '1 millisecond', 0 FROM m",
    // The matches that the pass's answers name (an array of ids), in its transaction, which
    // must never wait: a row that another instance holds is skipped, and told from a missing one
    // by the next statement.
    ANSWERED_MATCHES " FOR UPDATE SKIP LOCKED",
    // The same after the pass, for those another instance held: the row lock orders answers to
    // one match, whichever instances they reach, and taking the rows in one order keeps two
    // such transactions from waiting for each other.
    ANSWERED_MATCHES " ORDER BY id FOR UPDATE",
    "SELECT id FROM matches WHERE id = ANY (?::text[])",
    // What the pass's answers made of their matches, and of the tables of those that settled;
    // in arrays, whose lengths the planner sees.
    "WITH a AS (SELECT * FROM unnest(?::text[], ?::text[], ?::integer[], ?::integer[],"
    " ?::integer[], ?::bigint[]) AS a(id, mem, s, v, t, busy)),"
    " changed AS (UPDATE matches m SET members = a.mem, scheduled = a.s, version = a.v,"
    " settled_at = CASE WHEN a.s <> 0 THEN now() END FROM a WHERE m.id = a.id)"
    " UPDATE tables SET busy_until = now() + a.busy * interval '1 millisecond' FROM a"
    " WHERE a.s <> 0 AND idx = a.t",
    // Countdowns that ran out: not accepted as of their deadline, also when no instance was up
    // then; each freed its table at that time.
    "WITH due AS (SELECT id FROM matches WHERE scheduled = 0 AND deadline <= now()"
    " ORDER BY deadline LIMIT 1000 FOR UPDATE SKIP LOCKED),"
    " settled AS (UPDATE matches m SET scheduled = -1, settled_at = m.deadline,"
    " version = m.version + 1 FROM due WHERE m.id = due.id"
    " RETURNING m.id, m.table_index, m.deadline),"
    " freed AS (UPDATE tables t SET busy_until = s.deadline FROM settled s"
    " WHERE t.idx = s.table_index RETURNING t.idx)"
    " SELECT id, (SELECT count(*) FROM freed) FROM settled",
    // QRBMatchRules::expired(): only a waiting request expires; one in a match goes with it.
    "DELETE FROM requests WHERE guid IN (SELECT guid FROM requests WHERE match_id = ''"
    " AND expires <= now() ORDER BY expires LIMIT 1000 FOR UPDATE SKIP LOCKED) RETURNING guid",
    // A purged match takes its requests along: only its players could still read them.
    "WITH purged AS (DELETE FROM matches WHERE id IN (SELECT id FROM matches"
    " WHERE scheduled <> 0 AND settled_at <= now() - ?::bigint * interval '1 millisecond'"
    " ORDER BY settled_at LIMIT 1000 FOR UPDATE SKIP LOCKED) RETURNING id),"
    " gone AS (DELETE FROM requests r USING purged p WHERE r.match_id = p.id RETURNING r.guid)"
    " SELECT id, (SELECT count(*) FROM gone) FROM purged",
    // Not QRBMatchRules::expired(); a request's match is stored as long as the request names it.
    "SELECT guid, match_id FROM requests WHERE guid = ANY (?::text[])"
    " AND (expires > now() OR match_id <> '')",
    "SELECT " MATCH_COLUMNS " FROM matches WHERE id = ?",
    "SELECT (SELECT count(*) FROM requests WHERE match_id = ''),"
    " (SELECT count(*) FROM requests) + (SELECT count(*) FROM matches)",
};
#undef ANSWERED_MATCHES
#undef MATCH_COLUMNS

} // namespace

struct QRBPostgresMatchmaker::Statements
{
    std::array<std::unique_ptr<QSqlQuery>, StatementCount> queries;
};

bool QRBPostgresMatchmaker::isAddress(const QString &text)
{
    static const QRegularExpression keyValue(QStringLiteral("^\\s*[a-z_]+\\s*="));
    return text.startsWith(u"postgresql://") || text.startsWith(u"postgres://") ||
           keyValue.match(text).hasMatch();
}

std::optional<QRBPostgresMatchmaker::Address>
QRBPostgresMatchmaker::parseAddress(const QString &text, QString *error)
{
    QList<std::pair<QString, QString>> pairs;
    const QString passwordHere =
        QStringLiteral("the connection string holds a password; put it in ~/.pgpass, "
                       "PGPASSFILE or --database-password-file instead");
    if (text.startsWith(u"postgresql://") || text.startsWith(u"postgres://")) {
        const QUrl url(text, QUrl::StrictMode);
        if (!url.isValid()) {
            *error = QStringLiteral("not a valid postgresql:// address");
            return std::nullopt;
        }
        if (!url.password().isEmpty()) {
            *error = passwordHere;
            return std::nullopt;
        }
        if (!url.host().isEmpty())
            pairs.append({QStringLiteral("host"), url.host()});
        if (url.port() != -1)
            pairs.append({QStringLiteral("port"), QString::number(url.port())});
        if (!url.userName().isEmpty())
            pairs.append({QStringLiteral("user"), url.userName()});
        const QString db = url.path().mid(1);
        if (!db.isEmpty())
            pairs.append({QStringLiteral("dbname"), db});
        for (const auto &[key, value] : QUrlQuery(url).queryItems(QUrl::FullyDecoded))
            pairs.append({key, value});
    } else {
        // libpq's form: key = value, the value bare or in single quotes with \ escapes.
        qsizetype i = 0;
        const auto skipSpace = [&] {
            while (i < text.size() && text[i].isSpace())
                ++i;
        };
        while (true) {
            skipSpace();
            if (i >= text.size())
                break;
            const qsizetype keyStart = i;
            while (i < text.size() && (text[i].isLetterOrNumber() || text[i] == u'_'))
                ++i;
            const QString key = text.mid(keyStart, i - keyStart);
            skipSpace();
            if (key.isEmpty() || i >= text.size() || text[i] != u'=') {
                *error = QStringLiteral("not a valid key=value connection string");
                return std::nullopt;
            }
            ++i;
            skipSpace();
            QString value;
            if (i < text.size() && text[i] == u'\'') {
                ++i;
                bool closed = false;
                while (i < text.size()) {
                    if (text[i] == u'\\' && i + 1 < text.size()) {
                        value += text[i + 1];
                        i += 2;
                    } else if (text[i] == u'\'') {
                        ++i;
                        closed = true;
                        break;
                    } else {
                        value += text[i++];
                    }
                }
                if (!closed) {
                    *error = QStringLiteral("an unterminated quote in the connection string");
                    return std::nullopt;
                }
            } else {
                while (i < text.size() && !text[i].isSpace())
                    value += text[i++];
            }
            pairs.append({key, value});
        }
    }

    Address address;
    QStringList parts;
    QStringList keys;
    for (const auto &[key, value] : std::as_const(pairs)) {
        if (key == u"password") {
            *error = passwordHere;
            return std::nullopt;
        }
        // Qt's driver turns ';' into a space before libpq sees the string.
        if (value.contains(u';')) {
            *error = QStringLiteral("a ';' in the value of %1 cannot be passed on").arg(key);
            return std::nullopt;
        }
        keys.append(key);
        parts.append(key + u'=' + quoted(value));
    }
    address.shown = parts.join(u' ');
    // A server that does not answer must not hold the event loop for long.
    if (!keys.contains(u"connect_timeout"))
        parts.append(QStringLiteral("connect_timeout=3"));
    if (!keys.contains(u"tcp_user_timeout"))
        parts.append(QStringLiteral("tcp_user_timeout=10000"));
    if (!keys.contains(u"application_name"))
        parts.append(QStringLiteral("application_name=qrb-matchmaker"));
    address.options = parts.join(u' ');
    return address;
}

QRBPostgresMatchmaker::QRBPostgresMatchmaker(QRBMatchmaking::Settings settings, QObject *parent)
    : QObject(parent)
    , m_settings(std::move(settings))
    , m_throttle([this](const QString &line) { Q_EMIT logLine(line); },
                 [this] { return m_monotonic.elapsed(); })
{
    static std::atomic<int> counter{0};
    m_connection = QStringLiteral("qrb-matchmaker-postgres-%1").arg(counter++);
    m_monotonic.start();
    m_dueTimer.setParent(this);
    m_dueTimer.setObjectName(QStringLiteral("dueTimer"));
    m_dueTimer.setInterval(duePeriod);
    connect(&m_dueTimer, &QTimer::timeout, this, &QRBPostgresMatchmaker::tick);
}

QRBPostgresMatchmaker::~QRBPostgresMatchmaker()
{
    m_prepared.reset(); // statements before their connection
    m_db.close();
    m_db = QSqlDatabase();
    QSqlDatabase::removeDatabase(m_connection);
}

bool QRBPostgresMatchmaker::open(const Address &address, const QString &password, QString *error)
{
    m_db = QSqlDatabase::addDatabase(QStringLiteral("QPSQL"), m_connection);
    if (!m_db.isValid()) {
        *error = QStringLiteral("the PostgreSQL driver of Qt is missing (libqt6sql6-psql)");
        return false;
    }
    m_db.setConnectOptions(address.options);
    if (!password.isEmpty())
        m_db.setPassword(password);
    if (!connectDatabase(error)) {
        *error =
            QStringLiteral("cannot connect to PostgreSQL at %1: %2").arg(address.shown, *error);
        return false;
    }
    if (!migrate(error)) {
        *error = QStringLiteral("PostgreSQL at %1: %2").arg(address.shown, *error);
        disconnectDatabase();
        return false;
    }
    // The first look at what fell due while no instance was up comes once the loop runs.
    m_dueTimer.start();
    QTimer::singleShot(0, this, &QRBPostgresMatchmaker::tick);
    return true;
}

void QRBPostgresMatchmaker::disconnectDatabase()
{
    m_prepared.reset();
    m_db.close();
    m_connected = false;
    m_inTransaction = false;
}

void QRBPostgresMatchmaker::rollback()
{
    // Only an open transaction: a ROLLBACK outside one costs a round trip and logs a warning.
    if (std::exchange(m_inTransaction, false))
        m_db.rollback();
}

bool QRBPostgresMatchmaker::commitTransaction()
{
    // A COMMIT ends the transaction also when it fails.
    m_inTransaction = false;
    return m_db.commit();
}

void QRBPostgresMatchmaker::logRefused(const QString &what, const QString &detail)
{
    // One client's bad luck, repeated by many, must not fill the log: once a second per kind.
    m_throttle.log(what, QStringLiteral("database error in %1: %2").arg(what, detail.trimmed()));
}

bool QRBPostgresMatchmaker::connectDatabase(QString *error)
{
    disconnectDatabase();
    if (!m_db.open()) {
        *error = m_db.lastError().text().trimmed();
        m_connected = false;
        return false;
    }
    QSqlQuery query(m_db);
    // Durable before it is answered, whatever the server's default. No bitmap scans: pairing
    // moves every request out of the waiting requests' indexes, and only a plain index scan
    // marks the entries it left dead, so that the next pass does not read them again.
    const char *const setup[] = {"SET synchronous_commit = on", "SET enable_bitmapscan = off"};
    if (!std::all_of(std::begin(setup), std::end(setup),
                     [&](const char *statement) { return query.exec(QLatin1String(statement)); })) {
        *error = query.lastError().text().trimmed();
        m_db.close();
        m_connected = false;
        return false;
    }
    m_connected = true;
    return true;
}

bool QRBPostgresMatchmaker::ensureConnected()
{
    if (m_connected)
        return true;
    // At most one attempt a second: each may wait for connect_timeout.
    const qint64 now = m_monotonic.elapsed();
    if (now - m_lastAttempt < 1000)
        return false;
    m_lastAttempt = now;
    QString error;
    if (!connectDatabase(&error))
        return false;
    Q_EMIT logLine(QStringLiteral("database reachable again"));
    return true;
}

bool QRBPostgresMatchmaker::migrate(QString *error)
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
    query.addBindValue(int(m_settings.tables.size()));
    if (!query.exec())
        return fail(query.lastError().text());
    query.finish();
    if (!m_db.commit())
        return fail(m_db.lastError().text());
    return true;
}

QSqlQuery *QRBPostgresMatchmaker::run(int statement, std::initializer_list<QVariant> values)
{
    if (!m_prepared)
        m_prepared = std::make_unique<Statements>();
    std::unique_ptr<QSqlQuery> &query = m_prepared->queries[statement];
    if (!query) {
        query = std::make_unique<QSqlQuery>(m_db);
        // A client's lookup is read whole at once: the savepoint around it (lookUp()) is
        // released before its rows are read, which would discard rows still to come.
        query->setForwardOnly(statement != GetRequests && statement != GetMatch);
        if (!query->prepare(QLatin1String(statements[statement]))) {
            m_lastError = query->lastError();
            m_createsFailed = m_createsFailed || m_createsOpen;
            query.reset();
            return nullptr;
        }
    }
    int i = 0;
    for (const QVariant &value : values)
        query->bindValue(i++, value);
    if (!query->exec()) {
        m_lastError = query->lastError();
        // Any error ends the pass's transaction too: none of it may be answered as done.
        m_createsFailed = m_createsFailed || m_createsOpen;
        return nullptr;
    }
    return query.get();
}

QSqlQuery *QRBPostgresMatchmaker::lookUp(int statement, std::initializer_list<QVariant> values,
                                         const QString &what)
{
    if (!m_createsOpen || !m_inTransaction) {
        QSqlQuery *query = run(statement, values);
        if (!query)
            handleFailure(what, m_lastError.text());
        return query;
    }
    // Inside the pass's transaction, whose creates and answers are other clients': a failure
    // of the lookup is rolled back to the savepoint and fails this lookup alone.
    QSqlQuery savepoint(m_db);
    const bool failedBefore = m_createsFailed;
    if (savepoint.exec(QStringLiteral("SAVEPOINT lookup"))) {
        QSqlQuery *query = run(statement, values);
        const QSqlError error = m_lastError;
        if (savepoint.exec(query ? QStringLiteral("RELEASE SAVEPOINT lookup")
                                 : QStringLiteral("ROLLBACK TO SAVEPOINT lookup"))) {
            if (!query) {
                m_createsFailed = failedBefore; // run() took the pass for lost
                logRefused(what, error.text());
            }
            return query;
        }
    }
    m_lastError = savepoint.lastError();
    m_createsFailed = true;
    handleFailure(what, m_lastError.text());
    return nullptr;
}

void QRBPostgresMatchmaker::committed()
{
    for (const QString &id : std::as_const(m_pendingMatches))
        m_matches.remove(id);
    for (const QString &guid : std::as_const(m_pendingRequests))
        m_requests.remove(guid);
    // What this transaction made of a request is known without asking: its first poll is free.
    const qint64 now = m_monotonic.elapsed();
    for (auto it = m_pendingKnown.cbegin(); it != m_pendingKnown.cend(); ++it)
        m_requests.insert(it.key(), CachedRequest{now, false, it.value()});
    // The same for the matches that its answers changed: the answers' own bodies are free.
    for (auto it = m_pendingMatchStates.cbegin(); it != m_pendingMatchStates.cend(); ++it)
        m_matches.insert(it.key(), it.value());
    const QStringList log = m_pendingLog;
    forgetPending();
    for (const QString &line : log)
        Q_EMIT logLine(line);
}

void QRBPostgresMatchmaker::forgetPending()
{
    m_pendingLog.clear();
    m_pendingMatches.clear();
    m_pendingRequests.clear();
    m_pendingKnown.clear();
    m_pendingMatchStates.clear();
    m_pendingInserts = {};
}

bool QRBPostgresMatchmaker::begin()
{
    if (!ensureConnected())
        return false;
    forgetPending();
    if (!m_db.transaction()) {
        handleFailure(QStringLiteral("BEGIN"), m_db.lastError().text());
        return false;
    }
    m_inTransaction = true;
    return true;
}

bool QRBPostgresMatchmaker::beginCreates()
{
    if (m_createsOpen)
        return !m_createsFailed;
    if (!begin())
        return false;
    m_createsOpen = true;
    m_createsFailed = false;
    if (!m_commitPosted) {
        // Runs after the other events of this pass: its creates share one commit.
        m_commitPosted = true;
        QMetaObject::invokeMethod(this, &QRBPostgresMatchmaker::commit, Qt::QueuedConnection);
    }
    return true;
}

bool QRBPostgresMatchmaker::commitBeforeAnswers()
{
    // A commit that failed earlier in the pass (before another transaction, say) counts too:
    // the answers of its creates are queued with the rest.
    const bool ok = commit() && !m_createsLost;
    m_createsLost = false;
    lookUpPass();
    return ok;
}

bool QRBPostgresMatchmaker::commit()
{
    m_commitPosted = false;
    bool pair = std::exchange(m_pairInPass, false);
    if (!m_createsOpen)
        return true;
    QList<PassAnswer> answers = std::exchange(m_passAnswers, {});
    const QJsonArray inserts = std::exchange(m_pendingInserts, {});
    if (!inserts.isEmpty() && !m_createsFailed &&
        !run(InsertRequests,
             {QString::fromUtf8(QJsonDocument(inserts).toJson(QJsonDocument::Compact))})) {
        m_createsFailed = true;
        handleFailure(QStringLiteral("the creates"), m_lastError.text());
    }
    if (!answers.isEmpty() && !m_createsFailed && !answerPass(&answers, false, &pair)) {
        m_createsFailed = true;
        handleFailure(QStringLiteral("the answers"), m_lastError.text());
    }
    // What the pass's creates and rejections complete is paired once, for all of them.
    if (pair && !m_createsFailed && pairAll() < 0) {
        m_createsFailed = true;
        handleFailure(QStringLiteral("pairing"), m_lastError.text());
    }
    m_createsOpen = false;
    bool ok = !m_createsFailed;
    if (!ok) {
        rollback();
    } else if (!commitTransaction()) {
        ok = false;
        handleFailure(QStringLiteral("COMMIT"), m_db.lastError().text());
    }
    if (ok) {
        committed();
    } else {
        m_createsLost = true;
        forgetPending();
    }
    finishAnswers(&answers, ok);
    return ok;
}

bool QRBPostgresMatchmaker::transaction(const Body &body)
{
    // What waits for a lock runs alone, never inside the pass's transaction, which holds
    // locks until the end of the pass: so no two transactions ever wait for each other.
    if (!commit())
        return false;
    for (int attempt = 0; attempt < 3; ++attempt) {
        if (!begin())
            return false;
        Outcome outcome = Outcome::Commit;
        if (!body(&outcome)) {
            const QSqlError error = m_lastError;
            rollback();
            if (retryable(error))
                continue;
            handleFailure(QStringLiteral("a statement"), error.text());
            return false;
        }
        if (outcome == Outcome::Rollback) {
            rollback();
            return true;
        }
        if (!commitTransaction()) {
            const QSqlError error = m_db.lastError();
            if (retryable(error))
                continue;
            // Whether it lasted is unknown; the client is told to try again.
            handleFailure(QStringLiteral("COMMIT"), error.text());
            return false;
        }
        committed();
        return true;
    }
    return false;
}

void QRBPostgresMatchmaker::handleFailure(const QString &what, const QString &detail)
{
    // A lost connection, or a statement of ours that the server refused: either way the answer
    // is 503, but only the first is worth a new connection. A refused statement aborts its
    // transaction, in which the probe too would fail: it runs after the rollback. Creates of
    // this pass are lost with it.
    m_createsFailed = m_createsFailed || (m_createsOpen && m_inTransaction);
    rollback();
    QSqlQuery probe(m_db);
    if (m_db.isOpen() && probe.exec(QStringLiteral("SELECT 1"))) {
        logRefused(what, detail);
        return;
    }
    probe = QSqlQuery();
    if (m_connected)
        Q_EMIT logLine(QStringLiteral("database unreachable: %1").arg(detail.trimmed()));
    disconnectDatabase();
}

int QRBPostgresMatchmaker::pairAll()
{
    // Bounded: one transaction must not hold its locks for long.
    constexpr int batch = 64;
    QSqlQuery *query = run(FreeTable, {int(m_settings.tables.size()), batch});
    if (!query)
        return -1;
    QList<int> tables;
    while (query->next())
        tables.append(query->value(0).toInt());
    query->finish();
    if (tables.isEmpty())
        return 0;

    struct Row
    {
        QString guid;
        qint64 seq;
        QString names;
        bool doubles;
        int players;
    };
    QList<Row> rows;
    const int wanted = int(tables.size());
    query = run(Waiting, {wanted, wanted, wanted});
    if (!query)
        return -1;
    while (query->next()) {
        rows.append({query->value(0).toString(), query->value(1).toLongLong(),
                     query->value(2).toString(), query->value(3).toBool(),
                     query->value(4).toInt()});
    }
    query->finish();
    std::sort(rows.begin(), rows.end(), [](const Row &a, const Row &b) { return a.seq < b.seq; });

    // The first match that the oldest requests complete, again and again, as one table after
    // the other is taken: the same as pairing one at a time.
    QJsonArray proposals;
    QHash<QString, QString> names;
    for (const Row &row : std::as_const(rows))
        names.insert(row.guid, row.names);
    QSet<QString> taken;
    QStringList guids; // of the proposals' members, and each one's match
    QStringList guidMatches;
    for (const int table : std::as_const(tables)) {
        QRBMatchRules::Pairing pairing;
        bool found = false;
        for (const Row &row : std::as_const(rows)) {
            if (taken.contains(row.guid))
                continue;
            found = pairing.add(row.guid, row.doubles, row.players);
            if (found)
                break;
        }
        if (!found)
            break;
        std::array<QStringList, 2> teamNames;
        for (size_t t = 0; t < 2; ++t) {
            for (const QString &guid : pairing.teams()[t])
                teamNames[t].append(names.value(guid));
        }
        // The countdown is the database's: the deadline is written as now() plus the accept
        // time.
        const QRBMatchmaking::Match match =
            QRBMatchRules::propose(pairing.teams(), teamNames, table, 0ms, m_settings);
        for (const QRBMatchmaking::Member &member : match.answers.members) {
            guids.append(member.guid);
            guidMatches.append(match.id);
            taken.insert(member.guid);
            m_pendingRequests.append(member.guid);
            m_pendingKnown.insert(member.guid, match.id);
        }
        proposals.append(QJsonObject{{QLatin1String("id"), match.id},
                                     {QLatin1String("t"), table},
                                     {QLatin1String("a"), match.teams[0].names},
                                     {QLatin1String("b"), match.teams[1].names},
                                     {QLatin1String("mem"), encodeMembers(match.answers)}});
        m_pendingLog.append(QRBMatchRules::proposedLine(match, m_settings.tables.value(table)));
    }
    if (proposals.isEmpty())
        return 0;
    if (!run(Propose, {QString::fromUtf8(QJsonDocument(proposals).toJson(QJsonDocument::Compact)),
                       textArray(guids), textArray(guidMatches),
                       qint64(ms(milliseconds(m_settings.acceptTime)))}))
        return -1;
    // Until the next count: the paired wait no more, or a busy instance would soon refuse
    // every create as if its creates of the last second all still waited.
    m_waiting = std::max<qsizetype>(0, m_waiting - guids.size());
    return int(proposals.size());
}

QRBMatchmaking::CreateResult QRBPostgresMatchmaker::createRequest(const QString &names,
                                                                  int numPlayers, bool doubles,
                                                                  minutes ttl, QString *guid,
                                                                  bool bot)
{
    if (QRBMatchRules::full(m_settings, m_waiting, m_stored))
        return m_connected || ensureConnected() ? CreateResult::Full : CreateResult::Unavailable;
    // The service refuses such names; inserted with the pass's others, one would fail them all.
    if (!QRBMatchRules::storable(names))
        return CreateResult::Unavailable;
    // Its time to live is counted by the database's clock, from the insert on.
    const QRBMatchmaking::Request request =
        QRBMatchRules::newRequest(names, numPlayers, doubles, bot, ttl, 0ms);
    const QString created = request.guid;
    // The creates of one pass share a transaction and its commit, which runs before their
    // answers are sent; if it fails, none of them is answered. Nothing in it waits for a lock
    // (SKIP LOCKED throughout), so it cannot be part of a deadlock.
    if (!beginCreates())
        return CreateResult::Unavailable;
    // Inserted with the pass's other creates, before its pairing and its commit.
    m_pendingInserts.append(QJsonObject{{QLatin1String("g"), created},
                                        {QLatin1String("n"), names},
                                        {QLatin1String("p"), numPlayers},
                                        {QLatin1String("d"), doubles},
                                        {QLatin1String("b"), bot},
                                        {QLatin1String("t"), qint64(ms(request.expires))}});
    m_pendingLog.append(QRBMatchRules::createdLine(created, names, numPlayers, doubles, ttl));
    m_pendingRequests.append(created);
    m_pendingKnown.insert(created, {}); // waiting, unless the pass's pairing takes it
    m_pairInPass = true;
    ++m_waiting;
    ++m_stored;
    *guid = created;
    return CreateResult::Created;
}

QRBMatchmakingBackend::RequestState QRBPostgresMatchmaker::requestState(const QString &guid)
{
    RequestState state{Lookup::Unavailable, {}};
    requestStateInPass(guid, [&state](const RequestState &done) { state = done; });
    lookUpPass();
    return state;
}

void QRBPostgresMatchmaker::requestStateInPass(const QString &guid, const RequestStateDone &done)
{
    const auto it = m_requests.constFind(guid);
    // A waiting request may have been paired by another instance: that shows sooner.
    if (it != m_requests.cend() && m_monotonic.elapsed() - it->fetchedAt <=
                                       ms(it->matchId.isEmpty() ? waitingCacheAge : cacheAge)) {
        done(it->missing ? RequestState{Lookup::Missing, {}}
                         : RequestState{Lookup::Found, it->matchId});
        return;
    }
    if (!QRBMatchRules::possibleId(guid)) {
        done({Lookup::Missing, {}}); // stored nowhere, and it must not fail the pass's lookups
        return;
    }
    m_passLookups.append({guid, done});
}

void QRBPostgresMatchmaker::lookUpPass()
{
    const QList<std::pair<QString, RequestStateDone>> lookups = std::exchange(m_passLookups, {});
    if (lookups.isEmpty())
        return;
    QStringList guids;
    for (const auto &lookup : lookups)
        guids.append(lookup.first);
    QSqlQuery *query = ensureConnected() ? lookUp(GetRequests, {textArray(guids)},
                                                  QStringLiteral("a request's lookup"))
                                         : nullptr;
    if (!query) {
        for (const auto &[guid, done] : lookups)
            done({Lookup::Unavailable, {}});
        return;
    }
    const qint64 now = m_monotonic.elapsed();
    QHash<QString, QString> found;
    while (query->next())
        found.insert(query->value(0).toString(), query->value(1).toString());
    query->finish();
    for (const auto &[guid, done] : lookups) {
        const auto it = found.constFind(guid);
        const bool missing = it == found.cend();
        m_requests.insert(guid, CachedRequest{now, missing, missing ? QString() : *it});
        done(missing ? RequestState{Lookup::Missing, {}} : RequestState{Lookup::Found, *it});
    }
}

bool QRBPostgresMatchmaker::readMatch(const QSqlQuery &query, int first, const QString &id,
                                      CachedMatch *cached)
{
    QRBMatchmaking::Match &match = cached->match;
    match.id = id;
    match.table = query.value(first).toLongLong();
    match.teams[0].names = query.value(first + 1).toString();
    match.teams[1].names = query.value(first + 2).toString();
    match.answers = {};
    const bool decoded =
        QRBMatchmaking::decodeMembers(query.value(first + 3).toString(), &match.answers);
    if (!decoded)
        match.answers = {};
    match.scheduled = query.value(first + 4).toInt();
    match.deadline = milliseconds(query.value(first + 5).toLongLong());
    match.settledAt = milliseconds(query.value(first + 6).toLongLong());
    match.version = query.value(first + 7).toUInt();
    cached->remainingMs = query.value(first + 8).toLongLong();
    cached->fetchedAt = m_monotonic.elapsed();
    return decoded;
}

bool QRBPostgresMatchmaker::fetchMatch(const QString &id, CachedMatch *cached)
{
    if (!ensureConnected())
        return false;
    QSqlQuery *query = lookUp(GetMatch, {id}, QStringLiteral("a match's lookup"));
    if (!query)
        return false;
    cached->fetchedAt = m_monotonic.elapsed();
    cached->missing = !query->next();
    // Members not written by a matchmaker: nothing to show.
    if (!cached->missing && !readMatch(*query, 0, id, cached))
        cached->missing = true;
    query->finish();
    return true;
}

QRBMatchmakingBackend::MatchState QRBPostgresMatchmaker::matchState(const QString &id)
{
    if (!QRBMatchRules::possibleId(id))
        return {Lookup::Missing, {}, 0, {}};
    const auto remainingNow = [this](const CachedMatch &cached) {
        return cached.remainingMs - (m_monotonic.elapsed() - cached.fetchedAt);
    };
    auto it = m_matches.find(id);
    const bool stale = it == m_matches.end() ||
                       m_monotonic.elapsed() - it->fetchedAt > ms(cacheAge) ||
                       (!it->missing && it->match.scheduled == 0 && remainingNow(*it) <= 0);
    if (stale) {
        CachedMatch fresh;
        if (!fetchMatch(id, &fresh))
            return {Lookup::Unavailable, {}, 0, {}};
        // Its countdown ran out and no instance has settled it yet: shown as the settling will
        // leave it, which the next tick writes (a lookup changes nothing).
        if (!fresh.missing && fresh.match.scheduled == 0 && fresh.remainingMs <= 0)
            QRBMatchRules::settle(&fresh.match, -1, fresh.match.deadline);
        it = m_matches.insert(id, fresh);
    }
    if (it->missing)
        return {Lookup::Missing, {}, 0, {}};
    return {Lookup::Found, it->match,
            QRBMatchRules::secondsToAccept(it->match, milliseconds(remainingNow(*it))),
            m_settings.tables.value(it->match.table)};
}

bool QRBPostgresMatchmaker::settleDue()
{
    return transaction([&](Outcome *) {
        QSqlQuery *query = run(SettleDue, {});
        if (!query)
            return false;
        QStringList settled;
        while (query->next())
            settled.append(query->value(0).toString());
        query->finish();
        for (const QString &id : std::as_const(settled)) {
            m_pendingMatches.append(id);
            m_pendingLog.append(QRBMatchRules::settledLine(id, -1, {}));
        }
        // The freed tables take the next waiting requests.
        return settled.isEmpty() || pairAll() >= 0;
    });
}

bool QRBPostgresMatchmaker::answerPass(QList<PassAnswer> *answers, bool wait, bool *pair)
{
    struct Locked
    {
        CachedMatch cached;
        bool countdownOver = false;
        milliseconds now{0}; // the database's
        bool changed = false;
    };
    QStringList ids;
    QSet<QString> named;
    for (const PassAnswer &answer : std::as_const(*answers)) {
        if (!named.contains(answer.matchId)) {
            named.insert(answer.matchId);
            ids.append(answer.matchId);
        }
    }
    const QString idList = textArray(ids);
    QSqlQuery *query = run(wait ? LockMatchesWaiting : LockMatches, {idList});
    if (!query)
        return false;
    QHash<QString, Locked> locked;
    while (query->next()) {
        const QString id = query->value(0).toString();
        Locked &match = locked[id];
        readMatch(*query, 1, id, &match.cached); // undecodable members: nobody's match
        match.countdownOver = query->value(1 + matchColumns).toBool();
        match.now = milliseconds(query->value(2 + matchColumns).toLongLong());
    }
    query->finish();
    // Skipped: missing, or another instance holds it, and only a transaction of its own may wait.
    QSet<QString> elsewhere;
    if (!wait && locked.size() < ids.size()) {
        query = run(MatchesExist, {idList});
        if (!query)
            return false;
        while (query->next())
            elsewhere.insert(query->value(0).toString());
        query->finish();
    }

    // In their order of arrival, each on what the ones before it made of its match.
    for (PassAnswer &answer : *answers) {
        answer.expired = false;
        const auto it = locked.find(answer.matchId);
        if (it == locked.end()) {
            answer.elsewhere = elsewhere.contains(answer.matchId);
            answer.result = AnswerResult::UnknownMatch;
            continue;
        }
        QRBMatchmaking::Match &match = it->cached.match;
        int scheduled = 0;
        answer.result = QRBMatchRules::answer(&match, answer.requestGuid, answer.accepted,
                                              it->countdownOver, &scheduled);
        if (answer.result != AnswerResult::Recorded) {
            // A countdown that ran out is settled afterwards, by the same statement as every
            // other instance's.
            answer.expired =
                it->countdownOver && answer.result == AnswerResult::Settled && match.scheduled == 0;
            continue;
        }
        it->changed = true;
        m_pendingLog.append(
            QRBMatchRules::answeredLine(answer.matchId, answer.requestGuid, answer.accepted));
        if (scheduled == 0)
            continue;
        QRBMatchRules::settle(&match, scheduled, it->now);
        m_pendingLog.append(QRBMatchRules::settledLine(answer.matchId, scheduled,
                                                       m_settings.tables.value(match.table)));
        // The freed table takes the next waiting requests.
        *pair = *pair || scheduled < 0;
    }
    QStringList changed;
    QStringList members;
    QStringList scheduled;
    QStringList versions;
    QStringList tables;
    QStringList busy;
    for (auto it = locked.cbegin(); it != locked.cend(); ++it) {
        if (!it->changed)
            continue;
        const QRBMatchmaking::Match &match = it->cached.match;
        changed.append(match.id);
        members.append(encodeMembers(match.answers));
        scheduled.append(QString::number(match.scheduled));
        versions.append(QString::number(match.version));
        tables.append(QString::number(match.table));
        busy.append(QString::number(ms(QRBMatchRules::tableHeld(match.scheduled, m_settings))));
        m_pendingMatches.append(match.id);
        m_pendingMatchStates.insert(match.id, it->cached);
    }
    if (changed.isEmpty())
        return true;
    return run(WriteAnswers, {textArray(changed), textArray(members), textArray(scheduled),
                              textArray(versions), textArray(tables), textArray(busy)}) != nullptr;
}

void QRBPostgresMatchmaker::finishAnswers(QList<PassAnswer> *answers, bool committed)
{
    // The answers to matches that another instance held: in a transaction of their own, which
    // waits for those matches.
    QList<PassAnswer> elsewhere;
    for (const PassAnswer &answer : std::as_const(*answers)) {
        if (committed && answer.elsewhere)
            elsewhere.append(answer);
    }
    const bool answeredElsewhere =
        elsewhere.isEmpty() || transaction([&](Outcome *) {
            bool pair = false;
            return answerPass(&elsewhere, true, &pair) && (!pair || pairAll() >= 0);
        });
    bool expired = false;
    for (PassAnswer &answer : *answers) {
        if (!committed) {
            answer.result = AnswerResult::Unavailable;
        } else if (answer.elsewhere) {
            const PassAnswer done = elsewhere.takeFirst();
            answer.result = answeredElsewhere ? done.result : AnswerResult::Unavailable;
            answer.expired = answeredElsewhere && done.expired;
        }
        expired = expired || answer.expired;
    }
    // Countdowns that they found over are settled as every other instance settles them.
    const bool settled = !expired || settleDue();
    for (const PassAnswer &answer : std::as_const(*answers))
        answer.done(answer.expired && !settled ? AnswerResult::Unavailable : answer.result);
}

void QRBPostgresMatchmaker::answerInPass(const QString &matchId, const QString &requestGuid,
                                         bool accepted, const AnswerDone &done)
{
    // In the pass's transaction, with the creates and the other answers: one lock of their
    // matches, one write and one commit for them all, before any of their answers is sent.
    if (!QRBMatchRules::possibleId(matchId)) {
        done(AnswerResult::UnknownMatch); // stored nowhere, and it must not fail the pass
        return;
    }
    if (!beginCreates()) {
        done(AnswerResult::Unavailable);
        return;
    }
    m_passAnswers.append({matchId, requestGuid, accepted, done});
}

QRBMatchmaking::AnswerResult
QRBPostgresMatchmaker::answer(const QString &matchId, const QString &requestGuid, bool accepted)
{
    AnswerResult result = AnswerResult::Unavailable;
    answerInPass(matchId, requestGuid, accepted, [&result](AnswerResult done) { result = done; });
    commit();
    return result;
}

bool QRBPostgresMatchmaker::tick()
{
    m_throttle.flush();
    if (!ensureConnected())
        return false;
    const qint64 now = m_monotonic.elapsed();
    if (now - m_lastCount >= 1000) {
        QSqlQuery *query = run(Count, {});
        if (!query) {
            handleFailure(QStringLiteral("counting"), m_lastError.text());
            return false;
        }
        if (query->next()) {
            m_waiting = query->value(0).toLongLong();
            m_stored = query->value(1).toLongLong();
        }
        query->finish();
        m_lastCount = now;
        // The statements are planned again once the tables grew or shrank twofold: a plan kept
        // from when they were small would scan them whole once they are large.
        if (m_stored > 2 * m_plannedFor + 64 || 2 * m_stored + 64 < m_plannedFor) {
            QSqlQuery discard(m_db);
            if (!discard.exec(QStringLiteral("DISCARD PLANS"))) {
                handleFailure(QStringLiteral("planning"), discard.lastError().text());
                return false;
            }
            m_plannedFor = m_stored;
        }
    }
    // Expiries first, then the countdowns (in a transaction of their own, which pairs what their
    // tables free), then the purges, which may include a match that ran out long ago and has
    // just been settled; and pairing once more, for requests that another instance's locks kept
    // from pairing.
    const bool expired = transaction([&](Outcome *) {
        QSqlQuery *query = run(ExpireRequests, {});
        if (!query)
            return false;
        while (query->next()) {
            const QString guid = query->value(0).toString();
            m_pendingRequests.append(guid);
            m_pendingLog.append(QRBMatchRules::expiredLine(guid));
        }
        query->finish();
        return true;
    });
    const bool paired = expired && settleDue() && transaction([&](Outcome *) {
                            QSqlQuery *query =
                                run(PurgeMatches, {qint64(ms(m_settings.settledLifetime))});
                            if (!query)
                                return false;
                            while (query->next()) {
                                const QString id = query->value(0).toString();
                                m_pendingMatches.append(id);
                                m_pendingLog.append(QRBMatchRules::purgedLine(id));
                            }
                            query->finish();
                            return pairAll() >= 0;
                        });
    if (now - m_lastSweep >= 5000)
        sweepCaches();
    return paired;
}

void QRBPostgresMatchmaker::sweepCaches()
{
    const qint64 now = m_monotonic.elapsed();
    m_lastSweep = now;
    const qint64 oldest = now - 4 * ms(cacheAge);
    m_requests.removeIf(
        [&](QHash<QString, CachedRequest>::iterator it) { return it->fetchedAt < oldest; });
    m_matches.removeIf(
        [&](QHash<QString, CachedMatch>::iterator it) { return it->fetchedAt < oldest; });
}
