#include "QRBMatchmaker.h"

#include "QRBMatchmakerStore.h"

#include <QRandomGenerator>

using namespace std::chrono;

QRBMatchmaker::QRBMatchmaker(Settings settings, Clock clock, QRBMatchmakerStore *store,
                             QObject *parent)
    : QObject(parent)
    , m_settings(std::move(settings))
    , m_clock(std::move(clock))
    , m_store(store)
    , m_scheduler(m_clock)
    , m_tables(m_settings.tables.size())
{
    m_scheduler.setParent(this);
    connect(&m_scheduler, &QRBMatchmakerScheduler::woken, this, &QRBMatchmaker::tick);
    if (m_store)
        restore();
    tick();
}

QRBMatchmaker::~QRBMatchmaker() = default;

QRBMatchmaker::Clock QRBMatchmaker::wallClock()
{
    return [] { return duration_cast<milliseconds>(system_clock::now().time_since_epoch()); };
}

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
        m_nextSeq = qMax(m_nextSeq, request.seq + 1);
        if (request.matchId.isEmpty())
            m_waiting.emplace(request.seq, request.guid);
        const QString guid = request.guid;
        RequestEntry &stored = m_requests[guid];
        stored.request = std::move(request);
        m_scheduler.schedule(stored.due, stored.request.expires, Kind::RequestExpiry, guid);
    }
    for (Match &match : contents.matches) {
        const QString id = match.id;
        MatchEntry &stored = m_matches[id];
        stored.match = std::move(match);
        if (stored.match.scheduled == 0)
            m_scheduler.schedule(stored.due, stored.match.deadline, Kind::MatchCountdown, id);
        else
            m_scheduler.schedule(stored.due, stored.match.settledAt + m_settings.settledLifetime,
                                 Kind::MatchPurge, id);
    }
    // The tables may have been renamed or removed since: only those that still exist count.
    for (const QRBMatchmaking::TableState &table : contents.tables) {
        if (table.index < m_tables.size())
            setTableBusy(table.index, table.busyUntil);
    }
}

QRBMatchmaker::CreateResult QRBMatchmaker::createRequest(const QString &names, int numPlayers,
                                                         bool doubles, minutes ttl, QString *guid,
                                                         bool bot)
{
    const milliseconds now = m_clock();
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
    RequestEntry &stored = m_requests[request.guid];
    stored.request = std::move(request);
    m_scheduler.schedule(stored.due, stored.request.expires, Kind::RequestExpiry,
                         stored.request.guid);
    if (m_store)
        m_store->saveRequest(stored.request);
    pair();
    m_scheduler.arm();
    return CreateResult::Created;
}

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

QRBMatchmakingBackend::RequestState QRBMatchmaker::requestState(const QString &guid)
{
    const Request *found = request(guid);
    if (!found)
        return {Lookup::Missing, {}};
    return {Lookup::Found, found->matchId};
}

QRBMatchmakingBackend::MatchState QRBMatchmaker::matchState(const QString &id)
{
    const Match *found = match(id);
    if (!found)
        return {Lookup::Missing, {}, 0, {}};
    return {Lookup::Found, *found, timeRemaining(*found), tableName(*found)};
}

QRBMatchmaker::AnswerResult QRBMatchmaker::answer(const QString &matchId,
                                                  const QString &requestGuid, bool accepted)
{
    const milliseconds now = m_clock();
    processDue(now);
    const auto it = m_matches.find(matchId);
    if (it == m_matches.end())
        return AnswerResult::UnknownMatch;
    MatchEntry &entry = it->second;
    Match &match = entry.match;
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
    if (!accepted)
        settle(entry, -1, now);
    else if (match.teamAnswer(0) == Answer::Accepted && match.teamAnswer(1) == Answer::Accepted)
        settle(entry, 1, now);
    else if (m_store)
        m_store->saveMatch(match);
    pair(); // a rejection frees the table at once
    m_scheduler.arm();
    return AnswerResult::Recorded;
}

qint64 QRBMatchmaker::timeRemaining(const Match &match) const
{
    if (match.scheduled != 0)
        return 0;
    const milliseconds left = match.deadline - m_clock();
    return left.count() <= 0 ? 0 : (left.count() + 999) / 1000;
}

QString QRBMatchmaker::tableName(const Match &match) const
{
    return m_settings.tables.value(match.table);
}

void QRBMatchmaker::tick()
{
    processDue(m_clock());
    pair();
    m_scheduler.arm();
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
    bool tablesChanged = false;
    while (const auto first = m_scheduler.firstDue(now)) {
        const milliseconds at = first->first;
        const QRBMatchmakerScheduler::Due &due = first->second;
        switch (due.kind) {
        case Kind::RequestExpiry:
            if (m_requests.count(due.id) == 0)
                m_scheduler.discardFirst();
            else
                expireRequest(due.id);
            break;
        case Kind::MatchCountdown: {
            const auto it = m_matches.find(due.id);
            if (it == m_matches.end()) {
                m_scheduler.discardFirst();
                break;
            }
            // Settled when its time ran out, also when that was during a restart.
            settle(it->second, -1, at);
            tablesChanged = true;
            break;
        }
        case Kind::MatchPurge:
            if (m_matches.count(due.id) == 0)
                m_scheduler.discardFirst();
            else
                purgeMatch(due.id);
            break;
        case Kind::TableFree: {
            const qsizetype table = due.id.toLongLong();
            if (table < 0 || table >= m_tables.size())
                m_scheduler.discardFirst();
            else
                m_scheduler.unschedule(m_tables[table].due);
            tablesChanged = true;
            break;
        }
        }
    }
    if (tablesChanged)
        pair();
}

void QRBMatchmaker::expireRequest(const QString &guid)
{
    const auto it = m_requests.find(guid);
    m_scheduler.unschedule(it->second.due);
    if (it->second.request.matchId.isEmpty()) {
        m_waiting.erase(it->second.request.seq);
        Q_EMIT logLine(QStringLiteral("request %1 expired").arg(shortId(guid)));
    }
    if (m_store)
        m_store->removeRequest(guid);
    m_requests.erase(it);
}

void QRBMatchmaker::purgeMatch(const QString &id)
{
    const auto it = m_matches.find(id);
    m_scheduler.unschedule(it->second.due);
    // Its requests have no other use left: only the match's players could still read them.
    for (const Member &member : std::as_const(it->second.match.answers.members)) {
        const auto request = m_requests.find(member.guid);
        if (request != m_requests.end() && request->second.request.matchId == id)
            expireRequest(member.guid);
    }
    if (m_store)
        m_store->removeMatch(id);
    Q_EMIT logLine(QStringLiteral("match %1 purged").arg(shortId(id)));
    m_matches.erase(it);
}

void QRBMatchmaker::settle(MatchEntry &entry, int scheduled, milliseconds at)
{
    Match &match = entry.match;
    match.scheduled = scheduled;
    match.settledAt = at;
    ++match.version;
    m_scheduler.schedule(entry.due, at + m_settings.settledLifetime, Kind::MatchPurge, match.id);
    // A confirmed match is being played; a failed one frees its table at once.
    setTableBusy(match.table, scheduled > 0 ? at + m_settings.tableTime : at);
    if (m_store)
        m_store->saveMatch(match);
    Q_EMIT logLine(
        scheduled > 0
            ? QStringLiteral("match %1 confirmed at %2").arg(shortId(match.id), tableName(match))
            : QStringLiteral("match %1 not accepted").arg(shortId(match.id)));
}

void QRBMatchmaker::setTableBusy(qsizetype table, milliseconds until)
{
    if (table < 0 || table >= m_tables.size())
        return; // a table that a restart with other tables removed
    Table &state = m_tables[table];
    state.busyUntil = until;
    if (until != milliseconds::max() && until > m_clock())
        m_scheduler.schedule(state.due, until, Kind::TableFree, QString::number(table));
    else
        m_scheduler.unschedule(state.due);
    if (m_store)
        m_store->saveTable(table, until);
}

std::optional<qsizetype> QRBMatchmaker::freeTable() const
{
    const milliseconds now = m_clock();
    for (qsizetype i = 0; i < m_tables.size(); ++i) {
        if (m_tables[i].busyUntil <= now)
            return i;
    }
    return std::nullopt;
}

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
            const Request &request = m_requests.find(guid)->second.request;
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

void QRBMatchmaker::propose(std::array<QStringList, 2> teams, qsizetype table)
{
    Match match;
    match.id = randomId();
    match.table = table;
    match.deadline = m_clock() + m_settings.acceptTime;
    for (qsizetype t = 0; t < 2; ++t) {
        QStringList names;
        for (const QString &guid : std::as_const(teams[t])) {
            Request &request = m_requests.find(guid)->second.request;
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
    MatchEntry &stored = m_matches[id];
    stored.match = std::move(match);
    m_scheduler.schedule(stored.due, stored.match.deadline, Kind::MatchCountdown, id);
    setTableBusy(table, milliseconds::max()); // until the match settles
    if (m_store)
        m_store->saveMatch(stored.match);
    Q_EMIT matchProposed(id);
}
