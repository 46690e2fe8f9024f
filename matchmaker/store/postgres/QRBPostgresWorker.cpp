#include "QRBPostgresWorker.h"

#include "QRBMatchRules.h"

#include <QJsonArray>
#include <QJsonDocument>
#include <QJsonObject>
#include <QMutexLocker>
#include <QSet>
#include <QSqlError>
#include <QSqlQuery>

#include <algorithm>
#include <atomic>
#include <memory>

using namespace std::chrono;
using QRBMatchmaking::AnswerResult;
using QRBMatchmaking::CreateResult;
using QRBMatchmaking::encodeMembers;

namespace {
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
// The matches that answers name, with what the rules need besides, for answerPass(): the
// countdownOver of QRBMatchRules::answer() is deadline <= now.
#define ANSWERED_MATCHES                                                                           \
    "SELECT id, " MATCH_COLUMNS ", deadline <= now(), (extract(epoch FROM now()) * 1000)::bigint"  \
    " FROM matches WHERE id = ANY (?::text[])"

// The statements, prepared once per connection.
enum Statement {
    InsertRequests,
    Pairable,
    Propose,
    LockMatches,
    LockMatchesWaiting,
    MatchesExist,
    WriteAnswers,
    SettleDue,
    ExpireRequests,
    PurgeMatches,
    GetRequests,
    GetMatches,
    Count,
    GetLobby,
    StatementCount
};
const char *const statements[StatementCount] = {
    // The creates of a pass, in one statement and in their order of arrival, from a JSON array.
    "INSERT INTO requests (guid, names, num_players, doubles, bot, expires)"
    " SELECT g, n, p, d, b, now() + t * interval '1 millisecond'"
    " FROM ROWS FROM (json_to_recordset(?::json)"
    " AS (g text, n text, p integer, d boolean, b boolean, t bigint))"
    " WITH ORDINALITY AS r(g, n, p, d, b, t, o) ORDER BY o",
    // Up to a batch of free tables (QRBMatchRules::freeTable(): free once busy_until has come),
    // and the oldest waiting requests of each kind that could complete as many matches: two
    // singles, two pairs or four lone doubles players each (not QRBMatchRules::expired()). Rows
    // another instance is pairing are skipped. In one statement, which the pass waits for once:
    // a table's row has a null guid.
    "WITH free AS (SELECT idx FROM tables WHERE idx < ? AND busy_until <= now() ORDER BY idx"
    " LIMIT ? FOR UPDATE SKIP LOCKED),"
    " wanted AS (SELECT count(*) AS n FROM free),"
    " singles AS (SELECT guid, seq, names, doubles, num_players FROM requests"
    " WHERE match_id = '' AND NOT doubles AND expires > now() ORDER BY seq"
    " LIMIT 2 * (SELECT n FROM wanted) FOR UPDATE SKIP LOCKED),"
    " pairs AS (SELECT guid, seq, names, doubles, num_players FROM requests WHERE match_id = ''"
    " AND doubles AND num_players = 2 AND expires > now() ORDER BY seq"
    " LIMIT 2 * (SELECT n FROM wanted) FOR UPDATE SKIP LOCKED),"
    " lones AS (SELECT guid, seq, names, doubles, num_players FROM requests WHERE match_id = ''"
    " AND doubles AND num_players = 1 AND expires > now() ORDER BY seq"
    " LIMIT 4 * (SELECT n FROM wanted) FOR UPDATE SKIP LOCKED)"
    " SELECT idx, NULL::text, NULL::bigint, NULL::text, NULL::boolean, NULL::integer FROM free"
    " UNION ALL SELECT NULL::integer, * FROM singles UNION ALL SELECT NULL::integer, * FROM pairs"
    " UNION ALL SELECT NULL::integer, * FROM lones",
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
    // Countdowns that ran out (the countdownOver of QRBMatchRules::answer(): deadline <= now):
    // QRBMatchRules::settle() as not accepted at their deadline, also when no instance was up
    // then; each freed its table at that time (QRBMatchRules::tableHeld() of a failed match: 0).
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
    // QRBMatchRules::purgeAt(): settled_at plus the settled lifetime. A purged match takes its
    // requests along: only its players could still read them.
    "WITH purged AS (DELETE FROM matches WHERE id IN (SELECT id FROM matches"
    " WHERE scheduled <> 0 AND settled_at <= now() - ?::bigint * interval '1 millisecond'"
    " ORDER BY settled_at LIMIT 1000 FOR UPDATE SKIP LOCKED) RETURNING id),"
    " gone AS (DELETE FROM requests r USING purged p WHERE r.match_id = p.id RETURNING r.guid)"
    " SELECT id, (SELECT count(*) FROM gone) FROM purged",
    // Not QRBMatchRules::expired(); a request's match is stored as long as the request names it.
    "SELECT guid, match_id FROM requests WHERE guid = ANY (?::text[])"
    " AND (expires > now() OR match_id <> '')",
    // The pass's lookups of matches, in one statement.
    "SELECT id, " MATCH_COLUMNS " FROM matches WHERE id = ANY (?::text[])",
    "SELECT (SELECT count(*) FROM requests WHERE match_id = ''),"
    " (SELECT count(*) FROM requests) + (SELECT count(*) FROM matches)",
    // The lobby, as one JSON text of arrays: the tables (-1: held until a settling), the open
    // matches' countdowns, the waiting requests (not QRBMatchRules::expired()) and the last
    // settled matches. Times in milliseconds since the epoch, by the database's clock.
    "SELECT json_build_object('now', (extract(epoch FROM now()) * 1000)::bigint,"
    " 'tables', (SELECT json_agg(json_build_array(idx, CASE WHEN busy_until = 'infinity'"
    " THEN -1 WHEN isfinite(busy_until) THEN (extract(epoch FROM busy_until) * 1000)::bigint"
    " ELSE 0 END)) FROM tables),"
    " 'open', (SELECT json_agg(json_build_array(table_index,"
    " (extract(epoch FROM deadline) * 1000)::bigint)) FROM matches WHERE scheduled = 0),"
    " 'waiting', (SELECT json_agg(json_build_array(guid, names, num_players, doubles,"
    " (extract(epoch FROM created) * 1000)::bigint, (extract(epoch FROM expires) * 1000)::bigint)"
    " ORDER BY seq) FROM requests WHERE match_id = '' AND expires > now()),"
    " 'recent', (SELECT json_agg(r ORDER BY o) FROM (SELECT json_build_array(table_index, team0,"
    " team1, members, scheduled, (extract(epoch FROM settled_at) * 1000)::bigint) AS r,"
    " row_number() OVER (ORDER BY settled_at DESC, id) AS o FROM matches WHERE scheduled <> 0"
    " ORDER BY settled_at DESC, id LIMIT ?) AS s))::text",
};
#undef ANSWERED_MATCHES
#undef MATCH_COLUMNS

} // namespace

QRBPostgresWorker::QRBPostgresWorker(QRBMatchmaking::Settings settings, Deliver deliver)
    : m_settings(std::move(settings))
    , m_deliver(std::move(deliver))
    , m_db(statements, int(m_settings.tables.size()),
           [this](const QString &line) { Q_EMIT logLine(line); })
{
    m_dueTimer.setParent(this);
    m_dueTimer.setObjectName(QStringLiteral("dueTimer"));
    m_dueTimer.setInterval(duePeriod);
    connect(&m_dueTimer, &QTimer::timeout, this, &QRBPostgresWorker::tick);
}

QRBPostgresWorker::~QRBPostgresWorker()
{
    close();
}

void QRBPostgresWorker::close()
{
    m_dueTimer.stop();
    m_db.close();
}

void QRBPostgresWorker::submit(QList<Job> jobs)
{
    const QMutexLocker locker(&m_queueLock);
    m_queue.append(std::move(jobs));
    if (!m_runPosted) {
        // Whatever comes in until this thread gets to it joins the same pass.
        m_runPosted = true;
        QMetaObject::invokeMethod(this, &QRBPostgresWorker::runPass, Qt::QueuedConnection);
    }
}

bool QRBPostgresWorker::open(const QString &options, const QString &shown, const QString &password,
                             QString *error)
{
    if (!m_db.open(options, shown, password, error))
        return false;
    // The first look at what fell due while no instance was up comes once the loop runs.
    m_dueTimer.start();
    QTimer::singleShot(0, this, &QRBPostgresWorker::tick);
    return true;
}

void QRBPostgresWorker::committed()
{
    QRBPostgresReadCopy::Update &update = m_update;
    // Every change of the state logs a line.
    update.changed = update.changed || !m_pendingLog.isEmpty();
    update.forgetRequests.append(m_pendingUpdate.forgetRequests);
    update.forgetMatches.append(m_pendingUpdate.forgetMatches);
    for (const QString &guid : std::as_const(m_pendingUpdate.forgetRequests))
        update.requests.remove(guid);
    for (const QString &id : std::as_const(m_pendingUpdate.forgetMatches))
        update.matches.remove(id);
    // What this transaction made of a request or match is known without asking: the first poll
    // after it, and the answers' own bodies, are free.
    update.requests.insert(m_pendingUpdate.requests);
    update.matches.insert(m_pendingUpdate.matches);
    const QStringList log = m_pendingLog;
    forgetPending();
    for (const QString &line : log)
        Q_EMIT logLine(line);
}

void QRBPostgresWorker::forgetPending()
{
    m_pendingLog.clear();
    m_pendingUpdate = {};
    m_pendingInserts = {};
}

bool QRBPostgresWorker::begin()
{
    forgetPending();
    return m_db.begin();
}

QSqlQuery *QRBPostgresWorker::run(int statement, std::initializer_list<QVariant> values)
{
    QSqlQuery *query = m_db.run(statement, values);
    // Any error ends the pass's transaction too: none of it may be answered as done.
    if (!query && m_pass == PassState::Open)
        m_pass = PassState::Failed;
    return query;
}

void QRBPostgresWorker::handleFailure(const QString &what, const QString &detail)
{
    if (m_pass == PassState::Open)
        m_pass = PassState::Failed;
    m_db.handleFailure(what, detail);
}

bool QRBPostgresWorker::beginPass()
{
    if (m_pass != PassState::Idle)
        return m_pass == PassState::Open;
    if (!begin())
        return false;
    m_pass = PassState::Open;
    return true;
}

bool QRBPostgresWorker::commit(const QList<TicketPtr> &writes)
{
    if (m_pass == PassState::Idle)
        return true;
    QList<PassAnswer> &answers = m_passAnswers;
    const QJsonArray inserts = std::exchange(m_pendingInserts, {});
    // What the pass's creates and rejections complete is paired once, for all of them.
    bool pair = !inserts.isEmpty();
    const auto fail = [this](const QString &what) {
        m_pass = PassState::Failed;
        handleFailure(what, m_db.lastError().text());
    };
    if (!inserts.isEmpty() && m_pass == PassState::Open &&
        !run(InsertRequests,
             {QString::fromUtf8(QJsonDocument(inserts).toJson(QJsonDocument::Compact))}))
        fail(QStringLiteral("the creates"));
    if (!answers.isEmpty() && m_pass == PassState::Open && !answerPass(&answers, false, &pair))
        fail(QStringLiteral("the answers"));
    if (pair && m_pass == PassState::Open && pairAll() < 0)
        fail(QStringLiteral("pairing"));
    // A write that the event loop has answered 503 for must not last: then none of the pass does.
    if (m_pass == PassState::Open) {
        for (const TicketPtr &ticket : writes) {
            Ticket taken = Ticket::Taken;
            if (!ticket->compare_exchange_strong(taken, Ticket::Committing))
                m_pass = PassState::Failed;
        }
    }
    bool ok = m_pass == PassState::Open;
    m_pass = PassState::Idle;
    if (!ok) {
        m_db.rollback();
    } else if (!m_db.commit()) {
        ok = false;
        handleFailure(QStringLiteral("COMMIT"), m_db.lastError().text());
    }
    if (ok)
        committed();
    else
        forgetPending();
    return ok;
}

bool QRBPostgresWorker::transaction(const Body &body)
{
    // What waits for a lock runs alone, never inside the pass's transaction, which holds
    // locks until its end: so no two transactions ever wait for each other.
    Q_ASSERT(m_pass == PassState::Idle);
    for (int attempt = 0; attempt < 3; ++attempt) {
        if (!begin())
            return false;
        Outcome outcome = Outcome::Commit;
        if (!body(&outcome)) {
            const QSqlError error = m_db.lastError();
            m_db.rollback();
            if (retryable(error))
                continue;
            handleFailure(QStringLiteral("a statement"), error.text());
            return false;
        }
        if (outcome == Outcome::Rollback) {
            m_db.rollback();
            return true;
        }
        if (!m_db.commit()) {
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

int QRBPostgresWorker::pairAll()
{
    // Bounded: one transaction must not hold its locks for long.
    constexpr int batch = 64;
    QSqlQuery *query = run(Pairable, {int(m_settings.tables.size()), batch});
    if (!query)
        return -1;
    struct Row
    {
        QString guid;
        qint64 seq;
        QString names;
        bool doubles;
        int players;
    };
    QList<int> tables;
    QList<Row> rows;
    while (query->next()) {
        if (query->value(1).isNull()) {
            tables.append(query->value(0).toInt());
            continue;
        }
        rows.append({query->value(1).toString(), query->value(2).toLongLong(),
                     query->value(3).toString(), query->value(4).toBool(),
                     query->value(5).toInt()});
    }
    query->finish();
    if (tables.isEmpty())
        return 0;
    std::sort(tables.begin(), tables.end());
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
            m_pendingUpdate.forgetRequests.append(member.guid);
            m_pendingUpdate.requests.insert(member.guid,
                                            {QRBPostgresReadCopy::steadyNow(), false, match.id});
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

QRBMatchmaking::CreateResult
QRBPostgresWorker::create(const QRBMatchmakingBackend::NewRequest &request, QString *guid)
{
    if (QRBMatchRules::full(m_settings, m_waiting, m_stored))
        return m_db.ensureConnected() ? CreateResult::Full : CreateResult::Unavailable;
    // The service refuses such names; inserted with the pass's others, one would fail them all.
    if (!QRBMatchRules::storable(request.names))
        return CreateResult::Unavailable;
    // Its time to live is counted by the database's clock, from the insert on.
    const QRBMatchmaking::Request made = QRBMatchRules::newRequest(
        request.names, request.numPlayers, request.doubles, request.bot, request.ttl, 0ms);
    // The creates of one pass share a transaction and its commit, which runs before their
    // answers are sent; if it fails, none of them is answered. Nothing in it waits for a lock
    // (SKIP LOCKED throughout), so it cannot be part of a deadlock.
    if (!beginPass())
        return CreateResult::Unavailable;
    // Inserted with the pass's other creates, before its pairing and its commit.
    m_pendingInserts.append(QJsonObject{{QLatin1String("g"), made.guid},
                                        {QLatin1String("n"), request.names},
                                        {QLatin1String("p"), request.numPlayers},
                                        {QLatin1String("d"), request.doubles},
                                        {QLatin1String("b"), request.bot},
                                        {QLatin1String("t"), qint64(ms(made.expires))}});
    m_pendingLog.append(QRBMatchRules::createdLine(made.guid, request.names, request.numPlayers,
                                                   request.doubles, request.ttl));
    m_pendingUpdate.forgetRequests.append(made.guid);
    // Waiting, unless the pass's pairing takes it.
    m_pendingUpdate.requests.insert(made.guid, {QRBPostgresReadCopy::steadyNow(), false, {}});
    ++m_waiting;
    ++m_stored;
    *guid = made.guid;
    return CreateResult::Created;
}

void QRBPostgresWorker::runPass()
{
    QList<Job> jobs;
    {
        const QMutexLocker locker(&m_queueLock);
        jobs.swap(m_queue);
        m_runPosted = false;
    }
    QList<Result> results;
    QList<TicketPtr> writes;
    QList<qsizetype> requestSlots;
    QStringList requestGuids;
    QList<std::pair<qsizetype, QString>> matchSlots;
    QList<qsizetype> lobbySlots;
    for (const Job &job : std::as_const(jobs)) {
        // One that the event loop gave up on before it came here is not done at all.
        Ticket queued = Ticket::Queued;
        if (!job.ticket->compare_exchange_strong(queued, Ticket::Taken))
            continue;
        const qsizetype slot = results.size();
        results.append(Result{});
        Result &result = results.last();
        result.id = job.id;
        switch (job.kind) {
        case Job::Kind::Create:
            result.created.result = create(job.create, &result.created.guid);
            if (result.created.result == CreateResult::Created)
                writes.append(job.ticket);
            break;
        case Job::Kind::Answer:
            // In the pass's transaction, with the creates and the other answers: one lock of
            // their matches, one write and one commit for them all.
            if (!QRBMatchRules::possibleId(job.key)) {
                result.answer = AnswerResult::UnknownMatch; // stored nowhere, nor fails the pass
            } else if (beginPass()) {
                m_passAnswers.append({job.key, job.guid, job.accepted, slot});
                writes.append(job.ticket);
            }
            break;
        case Job::Kind::RequestLookup:
            if (!QRBMatchRules::possibleId(job.key)) {
                // Stored nowhere, and it must not fail the pass's other lookups.
                result.request = {QRBMatchmakingBackend::Lookup::Missing, {}};
            } else {
                requestSlots.append(slot);
                requestGuids.append(job.key);
            }
            break;
        case Job::Kind::MatchLookup:
            matchSlots.append({slot, job.key});
            break;
        case Job::Kind::Lobby:
            lobbySlots.append(slot);
            break;
        }
    }
    const bool lasted = commit(writes);
    for (Result &result : results) {
        if (!lasted && result.created.result == CreateResult::Created)
            result.created = {CreateResult::Unavailable, {}};
    }
    QList<bool> lookups(results.size(), false);
    for (const qsizetype slot : std::as_const(requestSlots))
        lookups[slot] = true;
    for (const auto &[slot, id] : std::as_const(matchSlots))
        lookups[slot] = true;
    for (const qsizetype slot : std::as_const(lobbySlots))
        lookups[slot] = true;
    const QList<bool> sent = deliverDecided(lasted, results, lookups);
    finishAnswers(&m_passAnswers, lasted, &results);
    m_passAnswers.clear();
    // The lookups see what the pass left.
    lookUpRequests(requestSlots, &results, requestGuids);
    lookUpMatches(matchSlots, &results);
    if (!lobbySlots.isEmpty()) {
        const QRBMatchmakingBackend::LobbyPtr lobby = lookUpLobby();
        for (const qsizetype slot : std::as_const(lobbySlots))
            results[slot].lobby = lobby;
    }
    Delivery delivery{{}, std::exchange(m_update, {})};
    for (qsizetype i = 0; i < results.size(); ++i) {
        if (!sent[i])
            delivery.results.append(std::move(results[i]));
    }
    m_deliver(delivery);
}

QList<bool> QRBPostgresWorker::deliverDecided(bool lasted, const QList<Result> &results,
                                              const QList<bool> &lookups)
{
    QList<bool> sent(results.size(), false);
    QList<bool> waiting(results.size(), false);
    bool waits = false;
    for (const PassAnswer &answer : std::as_const(m_passAnswers)) {
        if (lasted && (answer.elsewhere || answer.expired)) {
            waiting[answer.result] = true;
            waits = true;
        }
    }
    if (!waits)
        return sent; // everything goes out together
    // An answer to a match that another instance holds waits for that instance's commit: what
    // this pass's commit decided goes out now, without it. The lookups stay behind, as they must
    // see those answers too.
    Delivery now{{}, std::exchange(m_update, {})};
    for (const PassAnswer &answer : std::as_const(m_passAnswers)) {
        if (!waiting[answer.result]) {
            Result result = results[answer.result];
            result.answer = answer.decided;
            now.results.append(result);
            sent[answer.result] = true;
        }
    }
    for (qsizetype i = 0; i < results.size(); ++i) {
        if (!sent[i] && !waiting[i] && !lookups[i]) {
            now.results.append(results[i]);
            sent[i] = true;
        }
    }
    m_deliver(now);
    return sent;
}

void QRBPostgresWorker::lookUpRequests(const QList<qsizetype> &slots, QList<Result> *results,
                                       const QStringList &guids)
{
    if (slots.isEmpty())
        return;
    QSqlQuery *query = m_db.ensureConnected() ? run(GetRequests, {textArray(guids)}) : nullptr;
    if (!query) {
        handleFailure(QStringLiteral("a request's lookup"), m_db.lastError().text());
        for (const qsizetype slot : slots)
            (*results)[slot].request = {QRBMatchmakingBackend::Lookup::Unavailable, {}};
        return;
    }
    const qint64 now = QRBPostgresReadCopy::steadyNow();
    QHash<QString, QString> found;
    while (query->next())
        found.insert(query->value(0).toString(), query->value(1).toString());
    query->finish();
    for (qsizetype i = 0; i < slots.size(); ++i) {
        const auto it = found.constFind(guids[i]);
        const bool missing = it == found.cend();
        (*results)[slots[i]].request =
            missing
                ? QRBMatchmakingBackend::RequestState{QRBMatchmakingBackend::Lookup::Missing, {}}
                : QRBMatchmakingBackend::RequestState{QRBMatchmakingBackend::Lookup::Found, *it};
        m_update.requests.insert(guids[i], {now, missing, missing ? QString() : *it});
    }
}

QRBMatchmakingBackend::LobbyPtr QRBPostgresWorker::lookUpLobby()
{
    QSqlQuery *query = m_db.ensureConnected()
                           ? run(GetLobby, {qint64(QRBMatchmaking::Lobby::recentCount)})
                           : nullptr;
    if (!query || !query->next()) {
        handleFailure(QStringLiteral("the lobby's lookup"), m_db.lastError().text());
        if (query)
            query->finish();
        return {};
    }
    const QJsonObject read = QJsonDocument::fromJson(query->value(0).toString().toUtf8()).object();
    query->finish();
    const milliseconds now(qint64(read.value(QLatin1String("now")).toDouble()));
    const auto time = [](const QJsonValue &value) {
        return milliseconds(qint64(value.toDouble()));
    };
    // Each of its lists as rows of fields.
    const auto rows = [&read](const char *name) {
        QList<QJsonArray> found;
        const QJsonArray list = read.value(QLatin1String(name)).toArray();
        for (qsizetype i = 0; i < list.size(); ++i)
            found.append(list.at(i).toArray());
        return found;
    };
    auto lobby = std::make_shared<QRBMatchmaking::Lobby>();
    const qsizetype tableCount = m_settings.tables.size();
    QList<milliseconds> busyUntil(tableCount, milliseconds::min());
    QList<std::optional<milliseconds>> proposedUntil(tableCount);
    for (const QJsonArray &row : rows("tables")) {
        const qsizetype index = row.at(0).toInteger(-1);
        if (index >= 0 && index < tableCount)
            busyUntil[index] = row.at(1).toInteger() < 0 ? milliseconds::max() : time(row.at(1));
    }
    for (const QJsonArray &row : rows("open")) {
        const qsizetype index = row.at(0).toInteger(-1);
        if (index >= 0 && index < tableCount)
            proposedUntil[index] = time(row.at(1));
    }
    for (qsizetype i = 0; i < tableCount; ++i) {
        lobby->tables.append(
            QRBMatchRules::lobbyTable(m_settings.tables[i], busyUntil[i], proposedUntil[i], now));
    }
    for (const QJsonArray &row : rows("waiting")) {
        lobby->waiting.append({row.at(0).toString(), row.at(1).toString(), row.at(2).toInt(),
                               row.at(3).toBool(), time(row.at(4)), time(row.at(5))});
    }
    for (const QJsonArray &row : rows("recent")) {
        QRBMatchmaking::Match match;
        match.table = row.at(0).toInteger(-1);
        match.teams[0].names = row.at(1).toString();
        match.teams[1].names = row.at(2).toString();
        if (!QRBMatchmaking::decodeMembers(row.at(3).toString(), &match.answers))
            continue; // not a matchmaker's
        match.scheduled = row.at(4).toInt();
        match.settledAt = time(row.at(5));
        lobby->recent.append(QRBMatchRules::settled(match, m_settings.tables.value(match.table)));
    }
    return lobby;
}

bool QRBPostgresWorker::readMatch(const QSqlQuery &query, int first, const QString &id,
                                  QRBPostgresReadCopy::Match *cached)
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
    cached->fetchedAt = QRBPostgresReadCopy::steadyNow();
    return decoded;
}

void QRBPostgresWorker::lookUpMatches(const QList<std::pair<qsizetype, QString>> &slots,
                                      QList<Result> *results)
{
    if (slots.isEmpty())
        return;
    QStringList ids;
    for (const auto &[slot, id] : slots) {
        if (QRBMatchRules::possibleId(id))
            ids.append(id);
    }
    QHash<QString, QRBPostgresReadCopy::Match> found;
    bool failed = false;
    if (!ids.isEmpty()) {
        QSqlQuery *query = m_db.ensureConnected() ? run(GetMatches, {textArray(ids)}) : nullptr;
        if (!query) {
            handleFailure(QStringLiteral("a match's lookup"), m_db.lastError().text());
            failed = true;
        } else {
            while (query->next()) {
                const QString id = query->value(0).toString();
                QRBPostgresReadCopy::Match &match = found[id];
                // Members not written by a matchmaker: nothing to show.
                match.missing = !readMatch(*query, 1, id, &match);
            }
            query->finish();
        }
    }
    const qint64 now = QRBPostgresReadCopy::steadyNow();
    for (const auto &[slot, id] : slots) {
        QRBPostgresReadCopy::Match &match = (*results)[slot].match;
        if (failed && QRBMatchRules::possibleId(id)) {
            match.fetchedAt = -1; // unavailable
            continue;
        }
        const auto it = found.constFind(id);
        if (it != found.cend()) {
            match = *it;
        } else {
            match.missing = true;
            match.fetchedAt = now;
        }
        // An id that no store can hold is stored nowhere, and not worth a copy.
        if (QRBMatchRules::possibleId(id))
            m_update.matches.insert(id, match);
    }
}
bool QRBPostgresWorker::settleDue()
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
            m_pendingUpdate.forgetMatches.append(id);
            m_pendingLog.append(QRBMatchRules::settledLine(id, -1, {}));
        }
        // The freed tables take the next waiting requests.
        return settled.isEmpty() || pairAll() >= 0;
    });
}

bool QRBPostgresWorker::answerPass(QList<PassAnswer> *answers, bool wait, bool *pair)
{
    struct Locked
    {
        QRBPostgresReadCopy::Match cached;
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
            answer.decided = AnswerResult::UnknownMatch;
            continue;
        }
        QRBMatchmaking::Match &match = it->cached.match;
        int scheduled = 0;
        answer.decided = QRBMatchRules::answer(&match, answer.requestGuid, answer.accepted,
                                               it->countdownOver, &scheduled);
        if (answer.decided != AnswerResult::Recorded) {
            // A countdown that ran out is settled afterwards, by the same statement as every
            // other instance's.
            answer.expired = it->countdownOver && answer.decided == AnswerResult::Settled &&
                             match.scheduled == 0;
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
        m_pendingUpdate.forgetMatches.append(match.id);
        m_pendingUpdate.matches.insert(match.id, it->cached);
    }
    if (changed.isEmpty())
        return true;
    return run(WriteAnswers, {textArray(changed), textArray(members), textArray(scheduled),
                              textArray(versions), textArray(tables), textArray(busy)}) != nullptr;
}

void QRBPostgresWorker::finishAnswers(QList<PassAnswer> *answers, bool committed,
                                      QList<Result> *results)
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
            answer.decided = AnswerResult::Unavailable;
        } else if (answer.elsewhere) {
            const PassAnswer done = elsewhere.takeFirst();
            answer.decided = answeredElsewhere ? done.decided : AnswerResult::Unavailable;
            answer.expired = answeredElsewhere && done.expired;
        }
        expired = expired || answer.expired;
    }
    // Countdowns that they found over are settled as every other instance settles them.
    const bool settled = !expired || settleDue();
    for (const PassAnswer &answer : std::as_const(*answers))
        (*results)[answer.result].answer =
            answer.expired && !settled ? AnswerResult::Unavailable : answer.decided;
}

bool QRBPostgresWorker::tick()
{
    m_db.flushLog();
    if (!m_db.ensureConnected())
        return false;
    const qint64 now = QRBPostgresReadCopy::steadyNow();
    if (now - m_lastCount >= 1000) {
        QSqlQuery *query = run(Count, {});
        if (!query) {
            handleFailure(QStringLiteral("counting"), m_db.lastError().text());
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
            if (!m_db.exec(QStringLiteral("DISCARD PLANS"))) {
                handleFailure(QStringLiteral("planning"), m_db.lastError().text());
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
            m_pendingUpdate.forgetRequests.append(guid);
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
                                m_pendingUpdate.forgetMatches.append(id);
                                m_pendingLog.append(QRBMatchRules::purgedLine(id));
                            }
                            query->finish();
                            return pairAll() >= 0;
                        });
    // What the read copy must forget goes out now.
    if (!m_update.isEmpty())
        m_deliver(Delivery{{}, std::exchange(m_update, {})});
    return paired;
}
