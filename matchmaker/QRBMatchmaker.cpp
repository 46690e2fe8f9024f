#include "QRBMatchmaker.h"

#include <QRandomGenerator>

using namespace std::chrono;

QRBMatchmaker::Answer QRBMatchmaker::Match::teamAnswer(qsizetype team) const
{
    bool allAccepted = true;
    for (const QString &guid : teams[team].requests) {
        const Answer a = answers.value(guid, Answer::Waiting);
        if (a == Answer::Rejected)
            return Answer::Rejected;
        allAccepted = allAccepted && a == Answer::Accepted;
    }
    return allAccepted ? Answer::Accepted : Answer::Waiting;
}

QRBMatchmaker::QRBMatchmaker(Settings settings, Clock clock, QObject *parent)
    : QObject(parent)
    , m_settings(std::move(settings))
    , m_clock(std::move(clock))
    , m_tables(m_settings.tables.size())
{}

QRBMatchmaker::~QRBMatchmaker() = default;

QRBMatchmaker::Clock QRBMatchmaker::steadyClock()
{
    return [] { return duration_cast<milliseconds>(steady_clock::now().time_since_epoch()); };
}

QString QRBMatchmaker::randomId()
{
    quint32 words[4];
    QRandomGenerator::system()->fillRange(words);
    return QString::fromLatin1(
        QByteArray(reinterpret_cast<const char *>(words), sizeof words).toHex());
}

QRBMatchmaker::CreateResult QRBMatchmaker::createRequest(const QString &names, int numPlayers,
                                                         bool doubles, minutes ttl, QString *guid,
                                                         bool bot)
{
    if (m_waiting.size() >= m_settings.maxWaiting)
        return CreateResult::Full;
    Request request{randomId(), names, numPlayers, doubles, m_clock() + ttl, {}, bot};
    *guid = request.guid;
    Q_EMIT logLine(QStringLiteral("request %1 created: %2, %3 player(s), %4, %5 min")
                     .arg(shortId(request.guid), names, QString::number(numPlayers),
                          doubles ? QStringLiteral("doubles") : QStringLiteral("singles"),
                          QString::number(ttl.count())));
    m_waiting.append(request.guid);
    m_requests.insert(request.guid, std::move(request));
    pair();
    return CreateResult::Created;
}

const QRBMatchmaker::Request *QRBMatchmaker::request(const QString &guid)
{
    const auto it = m_requests.constFind(guid);
    if (it == m_requests.cend())
        return nullptr;
    if (it->expires <= m_clock()) {
        expireRequests();
        return nullptr;
    }
    return &*it;
}

const QRBMatchmaker::Match *QRBMatchmaker::match(const QString &id)
{
    settleByClock();
    const auto it = m_matches.constFind(id);
    return it == m_matches.cend() ? nullptr : &*it;
}

QRBMatchmaker::AnswerResult QRBMatchmaker::answer(const QString &matchId,
                                                  const QString &requestGuid, bool accepted)
{
    settleByClock();
    const auto it = m_matches.find(matchId);
    if (it == m_matches.end())
        return AnswerResult::UnknownMatch;
    Match &match = *it;
    if (!match.answers.contains(requestGuid))
        return AnswerResult::ForeignRequest;
    if (match.scheduled != 0)
        return AnswerResult::Settled;

    match.answers[requestGuid] = accepted ? Answer::Accepted : Answer::Rejected;
    Q_EMIT logLine(QStringLiteral("match %1: request %2 %3")
                     .arg(shortId(match.id), shortId(requestGuid),
                          accepted ? QStringLiteral("accepted") : QStringLiteral("rejected")));
    if (!accepted) {
        settle(match, -1);
        pair(); // its table is free again
    } else if (match.teamAnswer(0) == Answer::Accepted && match.teamAnswer(1) == Answer::Accepted) {
        settle(match, 1);
    }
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
    expireRequests();
    settleByClock();
    pair();
}

QList<const QRBMatchmaker::Request *> QRBMatchmaker::waitingRequests() const
{
    QList<const Request *> waiting;
    waiting.reserve(m_waiting.size());
    for (const QString &guid : m_waiting)
        waiting.append(&*m_requests.constFind(guid));
    return waiting;
}

void QRBMatchmaker::expireRequests()
{
    const milliseconds now = m_clock();
    for (auto it = m_requests.begin(); it != m_requests.end();) {
        if (it->expires > now) {
            ++it;
            continue;
        }
        if (it->matchId.isEmpty()) {
            m_waiting.removeOne(it->guid);
            Q_EMIT logLine(QStringLiteral("request %1 expired").arg(shortId(it->guid)));
        }
        it = m_requests.erase(it);
    }
}

void QRBMatchmaker::settleByClock()
{
    const milliseconds now = m_clock();
    for (auto it = m_matches.begin(); it != m_matches.end();) {
        if (it->scheduled == 0 && it->deadline <= now)
            settle(*it, -1);
        if (it->scheduled != 0 && it->settledAt + m_settings.settledLifetime <= now)
            it = m_matches.erase(it);
        else
            ++it;
    }
}

void QRBMatchmaker::settle(Match &match, int scheduled)
{
    match.scheduled = scheduled;
    match.settledAt = m_clock();
    // A confirmed match is being played; a failed one frees its table at once.
    m_tables[match.table].busyUntil =
        scheduled > 0 ? match.settledAt + m_settings.tableTime : match.settledAt;
    Q_EMIT logLine(
        scheduled > 0
            ? QStringLiteral("match %1 confirmed at %2").arg(shortId(match.id), tableName(match))
            : QStringLiteral("match %1 not accepted").arg(shortId(match.id)));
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
        // Oldest first: the first match that the queue can complete is proposed.
        const milliseconds now = m_clock();
        QStringList singles;
        QList<Team> teams;
        QString lonePlayer;
        std::optional<std::array<Team, 2>> found;
        for (const QString &guid : std::as_const(m_waiting)) {
            const Request &request = m_requests[guid];
            if (request.expires <= now)
                continue;
            if (!request.doubles) {
                singles.append(guid);
                if (singles.size() == 2) {
                    found = std::array<Team, 2>{Team{{singles[0]}, m_requests[singles[0]].names},
                                                Team{{singles[1]}, m_requests[singles[1]].names}};
                    break;
                }
            } else if (request.numPlayers == 2) {
                teams.append(Team{{guid}, request.names});
            } else if (lonePlayer.isEmpty()) {
                lonePlayer = guid;
            } else {
                teams.append(Team{{lonePlayer, guid},
                                  m_requests[lonePlayer].names + u" & " + request.names});
                lonePlayer.clear();
            }
            if (teams.size() == 2) {
                found = std::array<Team, 2>{teams[0], teams[1]};
                break;
            }
        }
        if (!found)
            return;
        propose(std::move(*found), *table);
    }
}

void QRBMatchmaker::propose(std::array<Team, 2> teams, qsizetype table)
{
    Match match;
    match.id = randomId();
    match.table = table;
    match.deadline = m_clock() + m_settings.acceptTime;
    for (const Team &team : teams) {
        for (const QString &guid : team.requests) {
            match.answers.insert(guid, Answer::Waiting);
            m_requests[guid].matchId = match.id;
            m_waiting.removeOne(guid);
        }
    }
    match.teams = std::move(teams);
    m_tables[table].busyUntil = milliseconds::max(); // until the match settles
    Q_EMIT logLine(
        QStringLiteral("match %1 proposed at %2: %3 vs %4")
            .arg(shortId(match.id), tableName(match), match.teams[0].names, match.teams[1].names));
    const QString id = match.id;
    m_matches.insert(id, std::move(match));
    Q_EMIT matchProposed(id);
}
