/*
 * Caches lookups by guid and match id, each stamped with the time it was fetched. apply() brings
 * in what a transaction changed, request() and match() return nullopt when an entry is absent or
 * too old, so that the caller asks the database, and show() turns a stored match into an answer
 * with its countdown moved on. There is no lock, so one thread has to make all calls on an
 * instance; steadyNow() is static and uses no member.
 */
#include "QRBPostgresReadCopy.h"

#include "QRBMatchRules.h"

using namespace std::chrono;
using Lookup = QRBMatchmakingBackend::Lookup;

qint64 QRBPostgresReadCopy::steadyNow()
{
    return duration_cast<milliseconds>(steady_clock::now().time_since_epoch()).count();
}

QRBPostgresReadCopy::QRBPostgresReadCopy(QStringList tables)
    : m_tables(std::move(tables))
    , m_lastSweep(steadyNow())
{}

std::optional<QRBMatchmakingBackend::RequestState>
QRBPostgresReadCopy::request(const QString &guid) const
{
    const auto it = m_requests.constFind(guid);
    if (it == m_requests.cend())
        return std::nullopt;
    // A waiting request may have been paired by another instance: that shows sooner.
    const milliseconds limit = it->matchId.isEmpty() && !it->missing ? waitingAge : age;
    if (steadyNow() - it->fetchedAt > limit.count())
        return std::nullopt;
    if (it->missing)
        return QRBMatchmakingBackend::RequestState{Lookup::Missing, {}};
    return QRBMatchmakingBackend::RequestState{Lookup::Found, it->matchId};
}

std::optional<QRBMatchmakingBackend::MatchState> QRBPostgresReadCopy::match(const QString &id) const
{
    const auto it = m_matches.constFind(id);
    if (it == m_matches.cend())
        return std::nullopt;
    // With 300 ms left when fetched, a match is served up to 299 ms later and looked up again from
    // 300 ms, though age would allow 500. One that had already run out when fetched is served for
    // the full age, since show() settles it.
    const qint64 elapsed = steadyNow() - it->fetchedAt;
    // A countdown that runs out is looked up again: another instance may have settled it.
    if (elapsed > age.count() || (!it->missing && it->match.scheduled == 0 && it->remainingMs > 0 &&
                                  it->remainingMs - elapsed <= 0))
        return std::nullopt;
    return show(*it);
}

QRBMatchmakingBackend::MatchState QRBPostgresReadCopy::show(const Match &fetched) const
{
    if (fetched.missing)
        return {Lookup::Missing, {}, 0, {}};
    QRBMatchmaking::Match match = fetched.match;
    const qint64 left = fetched.remainingMs - (steadyNow() - fetched.fetchedAt);
    // Tests the time left at the fetch, not now, and settles a local copy, so the stored entry
    // stays as fetched.
    if (match.scheduled == 0 && fetched.remainingMs <= 0)
        QRBMatchRules::settle(&match, -1, match.deadline);
    const qint64 seconds = QRBMatchRules::secondsToAccept(match, milliseconds(left));
    // Read before the match is moved into the answer; an index outside the list gives an empty
    // name.
    const QString table = m_tables.value(match.table);
    return {Lookup::Found, std::move(match), seconds, table};
}

void QRBPostgresReadCopy::apply(const Update &update)
{
    // Removal comes first, so an id that is both forgotten and known in one update stays known.
    for (const QString &guid : update.forgetRequests)
        m_requests.remove(guid);
    for (const QString &id : update.forgetMatches)
        m_matches.remove(id);
    for (auto it = update.requests.cbegin(); it != update.requests.cend(); ++it)
        m_requests.insert(it.key(), it.value());
    for (auto it = update.matches.cbegin(); it != update.matches.cend(); ++it)
        m_matches.insert(it.key(), it.value());
}

void QRBPostgresReadCopy::sweep()
{
    const qint64 now = steadyNow();
    if (now - m_lastSweep < 5000)
        return;
    m_lastSweep = now;
    // Four times age is 2000 ms, well past the point where request() and match() stop using an
    // entry, so this only frees memory.
    const qint64 oldest = now - 4 * age.count();
    m_requests.removeIf(
        [&](QHash<QString, Request>::iterator it) { return it->fetchedAt < oldest; });
    m_matches.removeIf([&](QHash<QString, Match>::iterator it) { return it->fetchedAt < oldest; });
}
