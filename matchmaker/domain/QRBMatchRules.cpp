/*
 * Holds the rules of match-making as functions that get the state and the time as arguments and
 * read no clock or store. A request from newRequest() is offered to a Pairing, whose result
 * propose() turns into a match; answer() then records replies and tells the caller when to call
 * settle(). Saving, holding tables and removing what is over are left to the caller, for which
 * tableHeld(), purgeAt() and expired() supply the times and conditions. The rest builds log lines
 * and the lobby's view of tables and results.
 */
#include "QRBMatchRules.h"

#include <QRandomGenerator>

using namespace std::chrono;
using namespace QRBMatchmaking;

namespace {
// A client's text in a log line: a line break or another control character in it would let a
// client write lines of its own into the log.
QString shown(const QString &text)
{
    QString line;
    line.reserve(text.size());
    for (const QChar c : text) {
        if (c.category() == QChar::Other_Control || c == QChar::LineSeparator ||
            c == QChar::ParagraphSeparator)
            line += QStringLiteral("\\u%1").arg(c.unicode(), 4, 16, QLatin1Char('0'));
        else
            line += c;
    }
    return line;
}
} // namespace

QString QRBMatchRules::randomId()
{
    quint32 words[4];
    QRandomGenerator::system()->fillRange(words);
    return QString::fromLatin1(
        QByteArray(reinterpret_cast<const char *>(words), sizeof words).toHex());
}

// Accepts well-formed UTF-16 without null characters; empty text passes. A valid pair is skipped
// as a whole, so a low surrogate met at the top of the loop has no partner before it.
bool QRBMatchRules::storable(QStringView text)
{
    for (qsizetype i = 0; i < text.size(); ++i) {
        const QChar c = text[i];
        if (c.isNull() || c.isLowSurrogate())
            return false;
        if (c.isHighSurrogate()) {
            if (i + 1 == text.size() || !text[i + 1].isLowSurrogate())
                return false;
            ++i;
        }
    }
    return true;
}

// The length is checked before the text is scanned, so an overlong id costs no scan.
bool QRBMatchRules::possibleId(QStringView id)
{
    return !id.isEmpty() && id.size() <= idLength && storable(id);
}

// The counts are those before the new request: with maxWaiting at 3, two waiting leave room for a
// third, and three refuse the next.
bool QRBMatchRules::full(const Settings &settings, qsizetype waiting, qsizetype stored)
{
    return waiting >= settings.maxWaiting || stored >= settings.maxStored;
}

Request QRBMatchRules::newRequest(const QString &names, int numPlayers, bool doubles, bool bot,
                                  minutes ttl, milliseconds now)
{
    Request request;
    request.guid = randomId();
    request.names = names;
    request.numPlayers = numPlayers;
    request.doubles = doubles;
    request.bot = bot;
    request.created = now;
    request.expires = now + ttl;
    return request;
}

// A request in a match outlives its own time for as long as the match is stored; once the match is
// gone, the ordinary limit applies again.
bool QRBMatchRules::expired(const Request &request, bool matchStored, milliseconds now)
{
    return request.expires <= now && (request.matchId.isEmpty() || !matchStored);
}

// Offer waiting requests oldest first and stop at the first true, when m_found holds the two
// teams. Use a new Pairing for the next match, as the groups are not emptied. A doubles request
// with a player count other than 2 counts as a lone player and waits for another one.
bool QRBMatchRules::Pairing::add(const QString &guid, bool doubles, int numPlayers)
{
    if (!doubles) {
        m_singles.append(guid);
        if (m_singles.size() == 2) {
            m_found = {QStringList{m_singles[0]}, QStringList{m_singles[1]}};
            return true;
        }
    } else if (numPlayers == 2) {
        m_teams.append(QStringList{guid});
    } else if (m_lonePlayer.isEmpty()) {
        m_lonePlayer = guid;
    } else {
        m_teams.append(QStringList{m_lonePlayer, guid});
        m_lonePlayer.clear();
    }
    if (m_teams.size() == 2) {
        m_found = {m_teams[0], m_teams[1]};
        return true;
    }
    return false;
}

// The position in the list is the table's index, and the lowest free one wins. An entry of
// milliseconds::max() keeps its table taken.
std::optional<qsizetype> QRBMatchRules::freeTable(const QList<milliseconds> &busyUntil,
                                                  milliseconds now)
{
    for (qsizetype i = 0; i < busyUntil.size(); ++i) {
        if (busyUntil[i] <= now)
            return i;
    }
    return std::nullopt;
}

// Only builds the match: linking the requests to it and holding the table remain to be done. guids
// and names must list the teams in the same order, as the index becomes the team number that
// teamAnswer() looks for.
Match QRBMatchRules::propose(const std::array<QStringList, 2> &guids,
                             const std::array<QStringList, 2> &names, qsizetype table,
                             milliseconds now, const Settings &settings)
{
    Match match;
    match.id = randomId();
    match.table = table;
    match.deadline = now + settings.acceptTime;
    for (qsizetype t = 0; t < 2; ++t) {
        for (const QString &guid : guids[size_t(t)])
            match.answers.members.append(Member{guid, qint8(t), Answer::Waiting});
        match.teams[size_t(t)].names = names[size_t(t)].join(QLatin1String(" & "));
    }
    return match;
}

// *settle becomes -1 after a rejection, 1 once both teams have accepted and 0 otherwise. The match
// is not settled here: the caller passes a value other than 0 to settle().
AnswerResult QRBMatchRules::answer(Match *match, const QString &guid, bool accepted,
                                   bool countdownOver, int *settle)
{
    *settle = 0;
    Member *member = match->answers.find(guid);
    if (!member)
        return AnswerResult::ForeignRequest;
    // countdownOver refuses a late answer even while the match is not yet marked as settled.
    if (match->scheduled != 0 || countdownOver)
        return AnswerResult::Settled;
    member->answer = accepted ? Answer::Accepted : Answer::Rejected;
    ++match->version;
    if (!accepted)
        *settle = -1;
    else if (match->teamAnswer(0) == Answer::Accepted && match->teamAnswer(1) == Answer::Accepted)
        *settle = 1;
    return AnswerResult::Recorded;
}

// Raises the version once more, so an answer that settles the match raises it by two in all.
void QRBMatchRules::settle(Match *match, int scheduled, milliseconds at)
{
    match->scheduled = scheduled;
    match->settledAt = at;
    ++match->version;
}

// Counted from the settling; 0 frees the table of a failed match at once.
milliseconds QRBMatchRules::tableHeld(int scheduled, const Settings &settings)
{
    return scheduled > 0 ? milliseconds(settings.tableTime) : 0ms;
}

// Meaningful only after settle(), which sets settledAt.
milliseconds QRBMatchRules::purgeAt(const Match &match, const Settings &settings)
{
    return match.settledAt + settings.settledLifetime;
}

qint64 QRBMatchRules::secondsToAccept(const Match &match, milliseconds left)
{
    if (match.scheduled != 0 || left.count() <= 0)
        return 0;
    // Rounds up: 29001 ms left gives 30, and the last millisecond still gives 1.
    return (left.count() + 999) / 1000;
}

QString QRBMatchRules::createdLine(const QString &guid, const QString &names, int numPlayers,
                                   bool doubles, minutes ttl)
{
    // All values go into one arg() call, which fills the markers in a single pass. With chained
    // calls, a name that contains %3 would itself be filled in.
    return QStringLiteral("request %1 created: %2, %3 player(s), %4, %5 min")
        .arg(shortId(guid), shown(names), QString::number(numPlayers),
             doubles ? QStringLiteral("doubles") : QStringLiteral("singles"),
             QString::number(ttl.count()));
}

QString QRBMatchRules::proposedLine(const Match &match, const QString &table)
{
    return QStringLiteral("match %1 proposed at %2: %3 vs %4")
        .arg(shortId(match.id), table, shown(match.teams[0].names), shown(match.teams[1].names));
}

QString QRBMatchRules::answeredLine(const QString &matchId, const QString &guid, bool accepted)
{
    return QStringLiteral("match %1: request %2 %3")
        .arg(shortId(matchId), shortId(guid),
             accepted ? QStringLiteral("accepted") : QStringLiteral("rejected"));
}

QString QRBMatchRules::settledLine(const QString &matchId, int scheduled, const QString &table)
{
    return scheduled > 0 ? QStringLiteral("match %1 confirmed at %2").arg(shortId(matchId), table)
                         : QStringLiteral("match %1 not accepted").arg(shortId(matchId));
}

QString QRBMatchRules::expiredLine(const QString &guid)
{
    return QStringLiteral("request %1 expired").arg(shortId(guid));
}

QString QRBMatchRules::purgedLine(const QString &matchId)
{
    return QStringLiteral("match %1 purged").arg(shortId(matchId));
}

// For settled matches: scheduled does not tell a rejection from a countdown that ran out, so the
// answers decide. An open match without a rejection would read as Expired.
QRBMatchmaking::Lobby::Result QRBMatchRules::result(const Match &match)
{
    using Result = QRBMatchmaking::Lobby::Result;
    if (match.scheduled > 0)
        return Result::Confirmed;
    for (const QRBMatchmaking::Member &member : match.answers.members) {
        if (member.answer == Answer::Rejected)
            return Result::Rejected;
    }
    return Result::Expired;
}

QRBMatchmaking::Lobby::Table QRBMatchRules::lobbyTable(const QString &name, milliseconds busyUntil,
                                                       std::optional<milliseconds> proposedUntil,
                                                       milliseconds now)
{
    using State = QRBMatchmaking::Lobby::TableState;
    // An open proposal goes first, because its table is held with milliseconds::max() and would
    // otherwise lose the real end of the countdown.
    if (proposedUntil)
        return {name, State::Proposed, *proposedUntil};
    // Held until a settling that has not come yet: a proposal whose match was not read.
    if (busyUntil == milliseconds::max())
        return {name, State::Proposed, now};
    // As freeTable() has it: free once busyUntil has come.
    if (busyUntil > now)
        return {name, State::Playing, busyUntil};
    return {name, State::Free, {}};
}

// Needs a settled match, as both the result and the time come from the settling.
QRBMatchmaking::Lobby::Settled QRBMatchRules::settled(const Match &match, const QString &table)
{
    return {table, {match.teams[0].names, match.teams[1].names}, result(match), match.settledAt};
}
