/*
 * Requests wait in m_waiting by arrival, pair() turns them into matches at free tables, and
 * answers or the countdown settle a match, which is purged later. Whatever happens at a set time
 * has an entry in the one time-ordered queue m_due, and the request, match or table concerned
 * keeps an iterator to it, so both sides must change together. createRequest(), answer() and
 * tick() share one order: processDue() first, so that nothing overdue is counted or answered, then
 * the change, then pair() and armTimer().
 */
#include "QRBMatchmaker.h"

#include "QRBMatchmakerStore.h"

#include <QRandomGenerator>

using namespace std::chrono;

namespace {
// A wall clock can jump; waking at least this often keeps the timer close to it.
constexpr milliseconds maxTimerInterval{10000};
} // namespace

// An unknown guid also gives Waiting; contains() or find() tells the two apart.
QRBMatchmaker::Answer QRBMatchmaker::Answers::value(const QString &guid) const
{
    const Member *member = find(guid);
    return member ? member->answer : Answer::Waiting;
}

const QRBMatchmaker::Member *QRBMatchmaker::Answers::find(const QString &guid) const
{
    for (const Member &member : members) {
        if (member.guid == guid)
            return &member;
    }
    return nullptr;
}

QRBMatchmaker::Member *QRBMatchmaker::Answers::find(const QString &guid)
{
    // as_const picks the const overload; without it this method would call itself without end.
    // Casting the const away is allowed, as the object is not const here.
    return const_cast<Member *>(std::as_const(*this).find(guid));
}

// One rejection decides for the whole team, while acceptance needs all its members: of two lone
// players in a team, one Accepted and one Waiting give Waiting. A team number without members
// gives Accepted.
QRBMatchmaker::Answer QRBMatchmaker::Match::teamAnswer(qsizetype team) const
{
    bool allAccepted = true;
    for (const Member &member : answers.members) {
        if (member.team != team)
            continue;
        if (member.answer == Answer::Rejected)
            return Answer::Rejected;
        allAccepted = allAccepted && member.answer == Answer::Accepted;
    }
    return allAccepted ? Answer::Accepted : Answer::Waiting;
}

// m_tables takes its size from m_settings, as the parameter has been moved from by then. This
// relies on m_settings being declared before m_tables.
QRBMatchmaker::QRBMatchmaker(Settings settings, Clock clock, QRBMatchmakerStore *store,
                             QObject *parent)
    : QObject(parent)
    , m_settings(std::move(settings))
    , m_clock(std::move(clock))
    , m_store(store)
    , m_tables(m_settings.tables.size())
{
    // As a child, the timer follows the matchmaker to another thread. It is still destroyed as a
    // member, before QObject deletes its children, so it is not deleted twice.
    m_dueTimer.setParent(this);
    m_dueTimer.setObjectName(QStringLiteral("dueTimer"));
    m_dueTimer.setSingleShot(true);
    m_dueTimer.setTimerType(Qt::PreciseTimer);
    connect(&m_dueTimer, &QTimer::timeout, this, &QRBMatchmaker::tick);
    if (m_store)
        restore();
    // Restored times may have passed while the process was down. This handles them, pairs what can
    // be paired and starts the timer.
    tick();
}

QRBMatchmaker::~QRBMatchmaker() = default;

QRBMatchmaker::Clock QRBMatchmaker::wallClock()
{
    return [] { return duration_cast<milliseconds>(system_clock::now().time_since_epoch()); };
}

// Four 32-bit words are 16 bytes, so an id has 32 hex digits; the log shows the first 8 through
// shortId().
QString QRBMatchmaker::randomId()
{
    quint32 words[4];
    QRandomGenerator::system()->fillRange(words);
    return QString::fromLatin1(
        QByteArray(reinterpret_cast<const char *>(words), sizeof words).toHex());
}

void QRBMatchmaker::restore()
{
    QRBMatchmakerStore::Contents contents = m_store->load();
    for (Request &request : contents.requests) {
        // New requests must queue behind the restored ones and must not reuse a key of m_waiting:
        // with 5 and 9 loaded, the next number is 10.
        m_nextSeq = qMax(m_nextSeq, request.seq + 1);
        if (request.matchId.isEmpty())
            m_waiting.emplace(request.seq, request.guid);
        const QString guid = request.guid;
        // schedule() must get the due field of the element in the hash, not that of the loaded
        // copy, or the iterator would be lost with the copy.
        Request &stored = m_requests.emplace(guid, std::move(request)).value();
        schedule(stored.due, stored.expires, DueKind::RequestExpiry, guid);
    }
    for (Match &match : contents.matches) {
        const QString id = match.id;
        Match &stored = m_matches.emplace(id, std::move(match)).value();
        if (stored.scheduled == 0)
            schedule(stored.due, stored.deadline, DueKind::MatchCountdown, id);
        else
            schedule(stored.due, stored.settledAt + m_settings.settledLifetime, DueKind::MatchPurge,
                     id);
    }
    // The tables may have been renamed or removed since: only those that still exist count.
    for (const QRBMatchmakerStore::TableState &table : contents.tables) {
        if (table.index < m_tables.size())
            setTableBusy(table.index, table.busyUntil);
    }
}

// On Full, *guid is left as it was. On Created, the request may already be in a match, as pair()
// runs before the return.
QRBMatchmaker::CreateResult QRBMatchmaker::createRequest(const QString &names, int numPlayers,
                                                         bool doubles, minutes ttl, QString *guid,
                                                         bool bot)
{
    const milliseconds now = m_clock();
    // Expired requests and purged matches leave first, so that they do not count towards the
    // limits.
    processDue(now);
    if (waitingCount() >= m_settings.maxWaiting || storedCount() >= m_settings.maxStored)
        return CreateResult::Full;
    Request request;
    request.guid = randomId();
    request.names = names;
    request.numPlayers = numPlayers;
    request.doubles = doubles;
    request.bot = bot;
    request.expires = now + ttl;
    request.seq = m_nextSeq++;
    *guid = request.guid;
    Q_EMIT logLine(QStringLiteral("request %1 created: %2, %3 player(s), %4, %5 min")
                       .arg(shortId(request.guid), names, QString::number(numPlayers),
                            doubles ? QStringLiteral("doubles") : QStringLiteral("singles"),
                            QString::number(ttl.count())));
    m_waiting.emplace(request.seq, request.guid);
    // emplace, as insert has no overload that moves; the key is copied before the move.
    Request &stored = m_requests.emplace(QString(request.guid), std::move(request)).value();
    schedule(stored.due, stored.expires, DueKind::RequestExpiry, stored.guid);
    // Saved as waiting here; if pair() finds a match for it, propose() saves it again with its
    // matchId.
    if (m_store)
        m_store->saveRequest(stored);
    pair();
    armTimer();
    return CreateResult::Created;
}

// The pointer leads into the hash, so use it before the next call that may add or remove requests.
const QRBMatchmaker::Request *QRBMatchmaker::request(const QString &guid)
{
    processDue(m_clock());
    const auto it = m_requests.constFind(guid);
    return it == m_requests.cend() ? nullptr : &*it;
}

const QRBMatchmaker::Match *QRBMatchmaker::match(const QString &id)
{
    processDue(m_clock());
    const auto it = m_matches.constFind(id);
    return it == m_matches.cend() ? nullptr : &*it;
}

// A member may change its answer until the match settles, for example from accepted to rejected.
// Each recorded answer raises the version, even one that repeats the last.
QRBMatchmaker::AnswerResult QRBMatchmaker::answer(const QString &matchId,
                                                  const QString &requestGuid, bool accepted)
{
    const milliseconds now = m_clock();
    processDue(now);
    const auto it = m_matches.find(matchId);
    if (it == m_matches.end())
        return AnswerResult::UnknownMatch;
    Match &match = *it;
    Member *member = match.answers.find(requestGuid);
    if (!member)
        return AnswerResult::ForeignRequest;
    if (match.scheduled != 0)
        return AnswerResult::Settled;

    member->answer = accepted ? Answer::Accepted : Answer::Rejected;
    ++match.version;
    Q_EMIT logLine(QStringLiteral("match %1: request %2 %3")
                       .arg(shortId(match.id), shortId(requestGuid),
                            accepted ? QStringLiteral("accepted") : QStringLiteral("rejected")));
    // settle() saves the match itself, so only an answer that leaves the match open is saved here.
    if (!accepted)
        settle(match, -1, now);
    else if (match.teamAnswer(0) == Answer::Accepted && match.teamAnswer(1) == Answer::Accepted)
        settle(match, 1, now);
    else if (m_store)
        m_store->saveMatch(match);
    // propose() may insert into m_matches and so move its elements; the match reference must not
    // be used after this call.
    pair(); // a rejection frees the table at once
    armTimer();
    return AnswerResult::Recorded;
}

qint64 QRBMatchmaker::timeRemaining(const Match &match) const
{
    if (match.scheduled != 0)
        return 0;
    const milliseconds left = match.deadline - m_clock();
    // Rounds up, so that 0 appears only when the time is over: 1 ms gives 1, 1000 ms gives 1 and
    // 1001 ms gives 2.
    return left.count() <= 0 ? 0 : (left.count() + 999) / 1000;
}

QString QRBMatchmaker::tableName(const Match &match) const
{
    return m_settings.tables.value(match.table);
}

// pair() is called here as well because processDue() pairs only after a table changed, and
// restored requests may be waiting beside a table that was free all along.
void QRBMatchmaker::tick()
{
    processDue(m_clock());
    pair();
    armTimer();
}

std::optional<milliseconds> QRBMatchmaker::nextDue() const
{
    if (m_due.empty())
        return std::nullopt;
    return m_due.begin()->first;
}

QList<const QRBMatchmaker::Request *> QRBMatchmaker::waitingRequests() const
{
    QList<const Request *> waiting;
    waiting.reserve(waitingCount());
    for (const auto &[seq, guid] : m_waiting)
        waiting.append(&*m_requests.constFind(guid));
    return waiting;
}

// Each case removes the entry it handles, or the loop would not end. Entries added on the way are
// handled in the same pass if they are due too, such as the purge of a match whose countdown ended
// long ago.
void QRBMatchmaker::processDue(milliseconds now)
{
    // The queue is in deadline order, so this costs nothing when nothing is due.
    bool tablesChanged = false;
    while (!m_due.empty() && m_due.begin()->first <= now) {
        const auto first = m_due.begin();
        const milliseconds at = first->first;
        // A copy, as the cases erase the queue entry before they are done with its id.
        const Due due = first->second;
        switch (due.kind) {
        case DueKind::RequestExpiry:
            expireRequest(due.id);
            break;
        case DueKind::MatchCountdown: {
            Match &match = m_matches[due.id];
            // The entry is erased directly below, so the match must forget its iterator first;
            // otherwise schedule() in settle() would erase it a second time.
            match.due.reset();
            m_due.erase(first);
            // Settled when its time ran out, also when that was during a restart.
            settle(match, -1, at);
            tablesChanged = true;
            break;
        }
        case DueKind::MatchPurge:
            purgeMatch(due.id);
            break;
        case DueKind::TableFree:
            unschedule(m_tables[due.id.toInt()].due);
            tablesChanged = true;
            break;
        }
    }
    // Pairing waits until the loop is done, so that a request that expires in the same pass is not
    // put into a match.
    if (tablesChanged)
        pair();
}

// Replaces the holder's earlier entry, so a holder has one at most. The stored iterator stays
// valid while other entries come and go, as a multimap does not move its nodes.
void QRBMatchmaker::schedule(std::optional<DueQueue::iterator> &due, milliseconds at, DueKind kind,
                             const QString &id)
{
    unschedule(due);
    due = m_due.emplace(at, Due{kind, id});
}

void QRBMatchmaker::unschedule(std::optional<DueQueue::iterator> &due)
{
    if (due) {
        m_due.erase(*due);
        due.reset();
    }
}

void QRBMatchmaker::armTimer()
{
    const std::optional<milliseconds> next = nextDue();
    if (!next) {
        m_dueTimer.stop();
        return;
    }
    // An overdue entry gives 0 and fires at once. One that is 45 s away gives 10 s: tick() then
    // finds nothing due and arms the timer again.
    const milliseconds wait = std::clamp(*next - m_clock(), milliseconds(0), maxTimerInterval);
    m_dueTimer.start(wait);
}

// Also drops requests that are in a match. Those left m_waiting in propose(), so only a waiting
// one is erased there and logged as expired. The match keeps its own list of guids and can still
// be answered.
void QRBMatchmaker::expireRequest(const QString &guid)
{
    const auto it = m_requests.find(guid);
    unschedule(it->due);
    if (it->matchId.isEmpty()) {
        m_waiting.erase(it->seq);
        Q_EMIT logLine(QStringLiteral("request %1 expired").arg(shortId(guid)));
    }
    if (m_store)
        m_store->removeRequest(guid);
    m_requests.erase(it);
}

void QRBMatchmaker::purgeMatch(const QString &id)
{
    const auto it = m_matches.find(id);
    unschedule(it->due);
    // Its requests have no other use left: only the match's players could still read them.
    for (const Member &member : std::as_const(it->answers.members)) {
        // A request may have reached its own expiry before the match is purged, so it need not be
        // here any more.
        const auto request = m_requests.find(member.guid);
        if (request != m_requests.end() && request->matchId == id)
            expireRequest(member.guid);
    }
    if (m_store)
        m_store->removeMatch(id);
    Q_EMIT logLine(QStringLiteral("match %1 purged").arg(shortId(id)));
    m_matches.erase(it);
}

// Ends the countdown with 1 for confirmed or -1 for not accepted. The purge replaces the countdown
// in the queue. Callers run pair() afterwards, as a failed match frees its table without a queue
// entry.
void QRBMatchmaker::settle(Match &match, int scheduled, milliseconds at)
{
    match.scheduled = scheduled;
    match.settledAt = at;
    ++match.version;
    schedule(match.due, at + m_settings.settledLifetime, DueKind::MatchPurge, match.id);
    // A confirmed match is being played; a failed one frees its table at once.
    setTableBusy(match.table, scheduled > 0 ? at + m_settings.tableTime : at);
    if (m_store)
        m_store->saveMatch(match);
    Q_EMIT logLine(
        scheduled > 0
            ? QStringLiteral("match %1 confirmed at %2").arg(shortId(match.id), tableName(match))
            : QStringLiteral("match %1 not accepted").arg(shortId(match.id)));
}

// A time in the future gets a queue entry that wakes the pairing. The maximum means held by an
// open match: it gets no entry, because settle() will set the real time. A time that has come
// needs none either, as freeTable() compares with the clock.
void QRBMatchmaker::setTableBusy(qsizetype table, milliseconds until)
{
    if (table < 0 || table >= m_tables.size())
        return; // a table that a restart with other tables removed
    Table &state = m_tables[table];
    state.busyUntil = until;
    if (until != milliseconds::max() && until > m_clock())
        schedule(state.due, until, DueKind::TableFree, QString::number(table));
    else
        unschedule(state.due);
    if (m_store)
        m_store->saveTable(table, until);
}

// The lowest free index wins. A table is free in the very millisecond busyUntil names, the same
// limit by which processDue() takes its entry as due.
std::optional<qsizetype> QRBMatchmaker::freeTable() const
{
    const milliseconds now = m_clock();
    for (qsizetype i = 0; i < m_tables.size(); ++i) {
        if (m_tables[i].busyUntil <= now)
            return i;
    }
    return std::nullopt;
}

// Fills one table per round. Each proposal holds its table and takes its requests out of
// m_waiting, so the loop ends when tables or complete matches run out, and each round scans the
// queue afresh.
void QRBMatchmaker::pair()
{
    while (const std::optional<qsizetype> table = freeTable()) {
        // Oldest first: the first match that the queue can complete is proposed. Expired
        // requests have left the queue already.
        QStringList singles;
        QList<QStringList> teams;
        QString lonePlayer;
        std::optional<std::array<QStringList, 2>> found;
        for (const auto &[seq, guid] : m_waiting) {
            const Request &request = *m_requests.constFind(guid);
            // Singles and doubles gather side by side, and the first group to be complete wins.
            // With lone doubles player A, single B, lone doubles player C and single D in the
            // queue, A and C form one team, but D completes B against D first. A and C stay in the
            // queue.
            if (!request.doubles) {
                singles.append(guid);
                if (singles.size() == 2) {
                    found = std::array<QStringList, 2>{QStringList{singles[0]},
                                                       QStringList{singles[1]}};
                    break;
                }
            } else if (request.numPlayers == 2) {
                teams.append(QStringList{guid});
            } else if (lonePlayer.isEmpty()) {
                lonePlayer = guid;
            } else {
                teams.append(QStringList{lonePlayer, guid});
                lonePlayer.clear();
            }
            if (teams.size() == 2) {
                found = std::array<QStringList, 2>{teams[0], teams[1]};
                break;
            }
        }
        if (!found)
            return;
        propose(std::move(*found), *table);
    }
}

// The guids must belong to waiting requests and the table must be free. Two lone players named Ann
// and Bo show as "Ann & Bo"; a request for two brings its names as one text.
void QRBMatchmaker::propose(std::array<QStringList, 2> teams, qsizetype table)
{
    Match match;
    match.id = randomId();
    match.table = table;
    match.deadline = m_clock() + m_settings.acceptTime;
    for (qsizetype t = 0; t < 2; ++t) {
        QStringList names;
        for (const QString &guid : std::as_const(teams[t])) {
            Request &request = m_requests[guid];
            names.append(request.names);
            match.answers.members.append(Member{guid, qint8(t), Answer::Waiting});
            request.matchId = match.id;
            m_waiting.erase(request.seq);
            if (m_store)
                m_store->saveRequest(request);
        }
        match.teams[t].names = names.join(QLatin1String(" & "));
    }
    Q_EMIT logLine(
        QStringLiteral("match %1 proposed at %2: %3 vs %4")
            .arg(shortId(match.id), tableName(match), match.teams[0].names, match.teams[1].names));
    const QString id = match.id;
    // Stored before it is scheduled, so that the due iterator is kept in the element that stays.
    Match &stored = m_matches.emplace(id, std::move(match)).value();
    schedule(stored.due, stored.deadline, DueKind::MatchCountdown, id);
    setTableBusy(table, milliseconds::max()); // until the match settles
    if (m_store)
        m_store->saveMatch(stored);
    // Comes last, so that a directly connected slot already finds the match stored and its table
    // held.
    Q_EMIT matchProposed(id);
}
