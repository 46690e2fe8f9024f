/*
 * Keeps requests, matches and table times in memory and proposes a match once a table is free and
 * the waiting requests make up two teams. The deadlines of all three share one scheduler, whose
 * wake-up runs tick(). A change follows a fixed order: handle what is due, apply the change, pair,
 * arm the scheduler, and last write the touched objects to the store, if there is one. The calls
 * that take a callback wrap the plain ones and hold the result back while the store has a
 * transaction open. A request is in the waiting queue exactly as long as it has no match.
 */
#include "QRBMatchmaker.h"

#include "QRBMatchRules.h"
#include "QRBMatchmakerStore.h"

#include <QScopeGuard>

#include <algorithm>

using namespace std::chrono;

// The later initialisers read m_settings and m_clock, because the parameters have been moved from.
// Members are initialised in the order of their declaration, so those two must be declared ahead
// of the ones built from them. The time min() lies before any clock reading, so no table starts
// out busy.
QRBMatchmaker::QRBMatchmaker(Settings settings, Clock clock, QRBMatchmakerStore *store,
                             QObject *parent)
    : QObject(parent)
    , m_settings(std::move(settings))
    , m_clock(std::move(clock))
    , m_store(store)
    , m_scheduler(m_clock)
    , m_busyUntil(m_settings.tables.size(), milliseconds::min())
    , m_tableDue(size_t(m_settings.tables.size()))
    , m_proposedAt(size_t(m_settings.tables.size()))
{
    // As a child, the scheduler follows this object to another thread. Being a member, it is
    // destroyed before the QObject base deletes its children, and so is not deleted twice.
    m_scheduler.setParent(this);
    connect(&m_scheduler, &QRBMatchmakerScheduler::woken, this, &QRBMatchmaker::tick);
    if (m_store)
        restore();
    m_changed = {}; // what restore() applied came from the file
    // Catches up with deadlines that passed while the program was not running, then pairs and arms
    // the scheduler.
    tick();
}

QRBMatchmaker::~QRBMatchmaker() = default;

// Counts from the Unix epoch because deadlines are stored: one written by an earlier run must
// still compare correctly with the time now, which a steady clock does not promise across a
// reboot.
QRBMatchmaker::Clock QRBMatchmaker::wallClock()
{
    return [] { return duration_cast<milliseconds>(system_clock::now().time_since_epoch()); };
}

void QRBMatchmaker::restore()
{
    QRBMatchmakerStore::Contents contents = m_store->load();
    const milliseconds now = m_clock();
    for (Request &request : contents.requests) {
        if (request.created == milliseconds::zero())
            request.created = std::min(now, request.expires); // stored before it was kept
        // Goes past the highest number restored, so that none is given twice: after 4 and 9 the
        // next is at least 10.
        m_nextSeq = qMax(m_nextSeq, request.seq + 1);
        if (request.matchId.isEmpty())
            m_waiting.emplace(request.seq, request.guid);
        // Copied first, because the move below leaves the request's own strings unspecified.
        const QString guid = request.guid;
        RequestEntry &stored = m_requests[guid];
        stored.request = std::move(request);
        m_scheduler.schedule(stored.due, stored.request.expires, Kind::RequestExpiry, guid);
    }
    for (Match &match : contents.matches) {
        const QString id = match.id;
        MatchEntry &stored = m_matches[id];
        stored.match = std::move(match);
        // Zero means that the match is still open, so its next deadline is the countdown; any
        // other value means settled, and what comes next is the purge.
        if (stored.match.scheduled == 0) {
            m_scheduler.schedule(stored.due, stored.match.deadline, Kind::MatchCountdown, id);
            if (stored.match.table >= 0 && size_t(stored.match.table) < m_proposedAt.size())
                m_proposedAt[size_t(stored.match.table)] = id;
        } else {
            m_scheduler.schedule(stored.due, QRBMatchRules::purgeAt(stored.match, m_settings),
                                 Kind::MatchPurge, id);
            m_settled.push_back(id);
        }
    }
    // Puts them in the order in which settle() would have added them: lobby() reads the newest
    // from the back, and purging expects the oldest in front.
    std::sort(m_settled.begin(), m_settled.end(), [this](const QString &a, const QString &b) {
        return m_matches.find(a)->second.match.settledAt <
               m_matches.find(b)->second.match.settledAt;
    });
    // The tables may have been renamed or removed since: only those that still exist count.
    for (const QRBMatchmaking::TableState &table : contents.tables) {
        if (table.index < m_busyUntil.size())
            setTableBusy(table.index, table.busyUntil);
    }
}

QRBMatchmaker::CreateResult QRBMatchmaker::createRequest(const QString &names, int numPlayers,
                                                         bool doubles, minutes ttl, QString *guid,
                                                         bool bot)
{
    // Declared first, so it runs last, on every return. Even a refused request may have followed
    // expiries in processDue() that have to be written.
    const auto written = qScopeGuard([this] { writeThrough(); });
    const milliseconds now = m_clock();
    // Requests that have run out leave before the limit is checked, so they take no place from the
    // new one.
    processDue(now);
    if (QRBMatchRules::full(m_settings, waitingCount(), storedCount()))
        return CreateResult::Full;
    Request request = QRBMatchRules::newRequest(names, numPlayers, doubles, bot, ttl, now);
    request.seq = m_nextSeq++;
    *guid = request.guid;
    Q_EMIT logLine(QRBMatchRules::createdLine(request.guid, names, numPlayers, doubles, ttl));
    // The queue entry and the map key are made while request still has its guid; after the move
    // the stored copy is used.
    m_waiting.emplace(request.seq, request.guid);
    RequestEntry &stored = m_requests[request.guid];
    stored.request = std::move(request);
    m_scheduler.schedule(stored.due, stored.request.expires, Kind::RequestExpiry,
                         stored.request.guid);
    m_changed.requests.append(stored.request.guid);
    // Pairs at once, so the request may have its match before the caller even learns its guid.
    // Arming comes after, since a proposal adds a countdown.
    pair();
    m_scheduler.arm();
    return CreateResult::Created;
}

// The pointer leads into the map, or is null for an unknown guid. It must not be kept across a
// call that can expire or purge, as that erases the entry.
const QRBMatchmaker::Request *QRBMatchmaker::request(const QString &guid) const
{
    const auto it = m_requests.find(guid);
    return it == m_requests.end() ? nullptr : &it->second.request;
}

const QRBMatchmaker::Match *QRBMatchmaker::match(const QString &id) const
{
    const auto it = m_matches.find(id);
    return it == m_matches.end() ? nullptr : &it->second.match;
}

QRBMatchmakingBackend::RequestState QRBMatchmaker::requestState(const QString &guid) const
{
    const Request *found = request(guid);
    if (!found)
        return {Lookup::Missing, {}};
    return {Lookup::Found, found->matchId};
}

QRBMatchmakingBackend::MatchState QRBMatchmaker::matchState(const QString &id) const
{
    const Match *found = match(id);
    if (!found)
        return {Lookup::Missing, {}, 0, {}};
    // The match is copied, so the result stays valid when the entry goes. The seconds left are
    // worked out at each call.
    return {Lookup::Found, *found, timeRemaining(*found), tableName(*found)};
}

QRBMatchmaker::AnswerResult QRBMatchmaker::answer(const QString &matchId,
                                                  const QString &requestGuid, bool accepted)
{
    const auto written = qScopeGuard([this] { writeThrough(); });
    const milliseconds now = m_clock();
    // A match whose countdown has run out is settled here first, so a late answer meets a settled
    // match, not an open one.
    processDue(now);
    const auto it = m_matches.find(matchId);
    if (it == m_matches.end())
        return AnswerResult::UnknownMatch;
    MatchEntry &entry = it->second;
    Match &match = entry.match;
    // Stays 0 while the match is undecided; the rules set it when this answer decides the match.
    int scheduled = 0;
    const AnswerResult result =
        QRBMatchRules::answer(&match, requestGuid, accepted, match.deadline <= now, &scheduled);
    if (result != AnswerResult::Recorded)
        return result;
    Q_EMIT logLine(QRBMatchRules::answeredLine(match.id, requestGuid, accepted));
    // settle() notes the change itself, so just the undecided case has to do so here.
    if (scheduled != 0)
        settle(entry, scheduled, now);
    else
        m_changed.matches.append(match.id);
    pair(); // a rejection frees the table at once
    m_scheduler.arm();
    return AnswerResult::Recorded;
}

// Passes the result on at once when no transaction is open. Otherwise it waits for the commit and
// sends the unavailable form if that fails, so that no client is told of something that was not
// stored.
template <typename Result>
void QRBMatchmaker::whenDurable(const Done<Result> &done, const Result &result,
                                const Result &unavailable)
{
    if (!m_store || !m_store->inTransaction()) {
        done(result);
        return;
    }
    // Everything is captured by value: the arguments are gone by the time the store commits.
    m_store->whenCommitted(
        [done, result, unavailable](bool durable) { done(durable ? result : unavailable); });
}

void QRBMatchmaker::createRequest(const NewRequest &request, const Done<Created> &done)
{
    Created created;
    created.result = createRequest(request.names, request.numPlayers, request.doubles, request.ttl,
                                   &created.guid, request.bot);
    whenDurable(done, created, Created{CreateResult::Unavailable, {}});
}

void QRBMatchmaker::requestState(const QString &guid, const Done<RequestState> &done)
{
    // Reads wait as well, since what they found may be part of a change not yet committed.
    whenDurable(done, requestState(guid), RequestState{Lookup::Unavailable, {}});
}

void QRBMatchmaker::matchState(const QString &id, const Done<MatchState> &done)
{
    whenDurable(done, matchState(id), MatchState{Lookup::Unavailable, {}, 0, {}});
}

void QRBMatchmaker::answer(const QString &matchId, const QString &requestGuid, bool accepted,
                           const Done<AnswerResult> &done)
{
    // The inner call is an argument, so it has finished, its writing included, before
    // whenDurable() asks the store about a transaction.
    whenDurable(done, answer(matchId, requestGuid, accepted), AnswerResult::Unavailable);
}

void QRBMatchmaker::lobby(const Done<LobbyPtr> &done)
{
    whenDurable(done, lobby(), LobbyPtr());
}

QRBMatchmakingBackend::LobbyPtr QRBMatchmaker::lobby()
{
    // Handing out the same object while nothing changed lets the service recognise it by its
    // address and skip the serialising.
    if (m_lobby && m_lobbyBuiltAt == m_changes)
        return m_lobby;
    const milliseconds now = m_clock();
    auto built = std::make_shared<QRBMatchmaking::Lobby>();
    built->tables.reserve(m_settings.tables.size());
    for (qsizetype i = 0; i < m_settings.tables.size(); ++i) {
        std::optional<milliseconds> proposedUntil;
        // While a proposal is open the table is busy until max(), which is no time to show, so the
        // match's own deadline goes along.
        if (const Match *open = match(m_proposedAt[size_t(i)]); open && open->scheduled == 0)
            proposedUntil = open->deadline;
        built->tables.append(
            QRBMatchRules::lobbyTable(m_settings.tables[i], m_busyUntil[i], proposedUntil, now));
    }
    built->waiting.reserve(waitingCount());
    for (const auto &[seq, guid] : m_waiting) {
        // Dereferenced without a check: a request leaves the queue before or together with its map
        // entry, so each guid in the queue is found.
        const Request &request = m_requests.find(guid)->second.request;
        built->waiting.append({request.guid, request.names, request.numPlayers, request.doubles,
                               request.created, request.expires});
    }
    // Walks from the back, so the latest settled comes first, and stops at recentCount or when
    // there are no more.
    for (auto it = m_settled.rbegin();
         it != m_settled.rend() && built->recent.size() < QRBMatchmaking::Lobby::recentCount;
         ++it) {
        const Match &settled = m_matches.find(*it)->second.match;
        built->recent.append(QRBMatchRules::settled(settled, tableName(settled)));
    }
    m_lobby = std::move(built);
    m_lobbyBuiltAt = m_changes;
    return m_lobby;
}

qint64 QRBMatchmaker::timeRemaining(const Match &match) const
{
    return QRBMatchRules::secondsToAccept(match, match.deadline - m_clock());
}

QString QRBMatchmaker::tableName(const Match &match) const
{
    // value() gives an empty name for an index outside the list, as for a match whose table a
    // later configuration no longer has.
    return m_settings.tables.value(match.table);
}

void QRBMatchmaker::tick()
{
    const auto written = qScopeGuard([this] { writeThrough(); });
    processDue(m_clock());
    pair();
    m_scheduler.arm();
}

void QRBMatchmaker::writeThrough()
{
    // One step for each call, however many objects changed: the counter only has to differ from
    // the one the lobby was built at.
    if (!m_changed.requests.isEmpty() || !m_changed.matches.isEmpty() ||
        !m_changed.tables.isEmpty())
        ++m_changes;
    if (m_store) {
        // What each changed object is now: stored, or gone.
        for (const QString &guid : std::as_const(m_changed.requests)) {
            const auto it = m_requests.find(guid);
            if (it == m_requests.end())
                m_store->removeRequest(guid);
            else
                m_store->saveRequest(it->second.request);
        }
        for (const QString &id : std::as_const(m_changed.matches)) {
            const auto it = m_matches.find(id);
            if (it == m_matches.end())
                m_store->removeMatch(id);
            else
                m_store->saveMatch(it->second.match);
        }
        for (const qsizetype table : std::as_const(m_changed.tables))
            m_store->saveTable(table, m_busyUntil[table]);
    }
    // Emptied without a store too; otherwise the lists would grow and each later call would count
    // as a change.
    m_changed.requests.clear();
    m_changed.matches.clear();
    m_changed.tables.clear();
}

QList<const QRBMatchmaker::Request *> QRBMatchmaker::waitingRequests() const
{
    QList<const Request *> waiting;
    waiting.reserve(waitingCount());
    for (const auto &[seq, guid] : m_waiting)
        waiting.append(&m_requests.find(guid)->second.request);
    return waiting;
}

void QRBMatchmaker::processDue(milliseconds now)
{
    // Pairing waits until nothing more is due, so a request that expires at the same moment as a
    // table becomes free is not matched.
    bool tablesFreed = false;
    // One at a time, in deadline order: settling a countdown can make its purge due as well.
    while (const std::optional<QRBMatchmakerScheduler::Due> due = m_scheduler.takeDue(now)) {
        switch (due->kind) {
        case Kind::RequestExpiry:
            // One in a live match stays: the match's purge takes it.
            if (const auto it = m_requests.find(due->id);
                it != m_requests.end() &&
                QRBMatchRules::expired(it->second.request,
                                       m_matches.count(it->second.request.matchId) != 0, now))
                expireRequest(it);
            break;
        case Kind::MatchCountdown:
            // Settled when its time ran out, also when that was during a restart.
            if (const auto it = m_matches.find(due->id); it != m_matches.end()) {
                // The deadline is passed, not now. If the countdown ended at 12:00 and this runs
                // at 12:10, the table's hold and the purge both count from 12:00.
                settle(it->second, -1, due->at);
                // Needed because a hold that has ended already gets no TableFree entry of its own.
                tablesFreed = true;
            }
            break;
        case Kind::MatchPurge:
            if (const auto it = m_matches.find(due->id); it != m_matches.end())
                purgeMatch(it);
            break;
        // The stored busy time needs no update, having simply passed, and nothing has to be saved.
        // The counter is raised by hand so that the cached lobby is rebuilt.
        case Kind::TableFree:
            tablesFreed = true;
            ++m_changes; // the lobby shows it free
            break;
        }
    }
    if (tablesFreed)
        pair();
}

void QRBMatchmaker::expireRequest(Requests::iterator it)
{
    // Also when its match is purged: its own deadline, if still to come, leaves the queue with it.
    const Request &request = it->second.request;
    // A matched request left the queue when its match was proposed, so there is nothing to take
    // out and no expiry to log.
    if (request.matchId.isEmpty()) {
        m_waiting.erase(request.seq);
        Q_EMIT logLine(QRBMatchRules::expiredLine(request.guid));
    }
    // Noted before the erase, which leaves request dangling.
    m_changed.requests.append(request.guid);
    m_requests.erase(it);
}

void QRBMatchmaker::purgeMatch(Matches::iterator it)
{
    const Match &purged = it->second.match;
    // Its requests have no other use left: only the match's players could still read them.
    for (const Member &member : std::as_const(purged.answers.members)) {
        // Skips a request that is gone or that belongs to another match. Expiring one changes the
        // request map alone, so the reference to the match stays valid in this loop.
        const auto request = m_requests.find(member.guid);
        if (request != m_requests.end() && request->second.request.matchId == purged.id)
            expireRequest(request);
    }
    m_changed.matches.append(purged.id);
    // Purged in the order they settled, mostly: the search ends at the front.
    if (const auto settled = std::find(m_settled.begin(), m_settled.end(), purged.id);
        settled != m_settled.end())
        m_settled.erase(settled);
    Q_EMIT logLine(QRBMatchRules::purgedLine(purged.id));
    m_matches.erase(it);
}

void QRBMatchmaker::settle(MatchEntry &entry, int scheduled, milliseconds at)
{
    Match &match = entry.match;
    QRBMatchRules::settle(&match, scheduled, at);
    // Uses the same due as the countdown, which must not stay queued: processDue() settles on a
    // countdown without asking whether the match already was.
    m_scheduler.schedule(entry.due, QRBMatchRules::purgeAt(match, m_settings), Kind::MatchPurge,
                         match.id);
    // Replaces the open-ended max() of the proposal with a real end, which may already lie in the
    // past.
    setTableBusy(match.table, at + QRBMatchRules::tableHeld(scheduled, m_settings));
    if (match.table >= 0 && size_t(match.table) < m_proposedAt.size() &&
        m_proposedAt[size_t(match.table)] == match.id)
        m_proposedAt[size_t(match.table)].clear();
    m_settled.push_back(match.id);
    m_changed.matches.append(match.id);
    Q_EMIT logLine(QRBMatchRules::settledLine(match.id, scheduled, tableName(match)));
}

void QRBMatchmaker::setTableBusy(qsizetype table, milliseconds until)
{
    if (table < 0 || table >= m_busyUntil.size())
        return; // a table that a restart with other tables removed
    m_busyUntil[table] = until;
    // An end 30 minutes ahead gets a wake-up at that time. max() has no known end and a past time
    // needs none, so in both cases an earlier wake-up is withdrawn.
    if (until != milliseconds::max() && until > m_clock())
        m_scheduler.schedule(m_tableDue[size_t(table)], until, Kind::TableFree);
    else
        m_scheduler.unschedule(m_tableDue[size_t(table)]);
    m_changed.tables.append(table);
}

void QRBMatchmaker::pair()
{
    // Each round fills one free table. The loop ends because propose() makes that table busy
    // without limit, so it is not offered again.
    while (const std::optional<qsizetype> table =
               QRBMatchRules::freeTable(m_busyUntil, m_clock())) {
        // Expired requests have left the queue already.
        QRBMatchRules::Pairing pairing;
        bool found = false;
        for (const auto &[seq, guid] : m_waiting) {
            const Request &request = m_requests.find(guid)->second.request;
            // Requests are offered in the queue's order until add() reports that the ones so far
            // contain a match, so later requests are not looked at once earlier ones suffice.
            found = pairing.add(guid, request.doubles, request.numPlayers);
            if (found)
                break;
        }
        // What waits makes no match, and another free table would not change that.
        if (!found)
            return;
        propose(pairing.teams(), *table);
    }
}

void QRBMatchmaker::propose(const std::array<QStringList, 2> &teams, qsizetype table)
{
    std::array<QStringList, 2> names;
    for (size_t t = 0; t < 2; ++t) {
        for (const QString &guid : teams[t])
            names[t].append(m_requests.find(guid)->second.request.names);
    }
    Match match = QRBMatchRules::propose(teams, names, table, m_clock(), m_settings);
    // Ties the members to the match and takes them out of the queue. pair() has left its loop over
    // the queue by now, so erasing here disturbs no iterator.
    for (const Member &member : std::as_const(match.answers.members)) {
        Request &request = m_requests.find(member.guid)->second.request;
        request.matchId = match.id;
        m_waiting.erase(request.seq);
        m_changed.requests.append(request.guid);
    }
    Q_EMIT logLine(QRBMatchRules::proposedLine(match, tableName(match)));
    // Copied before the move, as the match gives up its own id there.
    const QString id = match.id;
    MatchEntry &stored = m_matches[id];
    stored.match = std::move(match);
    m_scheduler.schedule(stored.due, stored.match.deadline, Kind::MatchCountdown, id);
    setTableBusy(table, milliseconds::max()); // until the match settles
    m_proposedAt[size_t(table)] = id;
    m_changed.matches.append(id);
    // Comes last, when the maps, the queue and the table agree. A directly connected slot runs
    // inside the loop of pair(), before the change is written to the store.
    Q_EMIT matchProposed(id);
}
