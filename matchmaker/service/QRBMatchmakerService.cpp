/*
 * Turns each HTTP request into a backend call, and the backend's result into a status and a JSON
 * body. handle() picks the route, lets the backend run what is due, and passes on to a handler
 * that checks the client's fields before the backend gets them. The backend may answer later, so
 * callbacks copy what they need, and those that use this object first check that it still exists.
 * Match and lobby bodies are kept between polls and rebuilt when the backend returns something
 * other than what they were made from.
 */
#include "QRBMatchmakerService.h"

#include "QRBLobbyPage.h"
#include "QRBMatchRules.h"

#include <QCoreApplication>
#include <QCryptographicHash>
#include <QDateTime>
#include <QJsonArray>
#include <QJsonDocument>
#include <QStringDecoder>
#include <QTimeZone>

#include <algorithm>
#include <cmath>
#include <memory>
#include <optional>

using Response = QRBHttpServer::Response;
using QRBMatchmaking::Answer;
using Lookup = QRBMatchmakingBackend::Lookup;

namespace {
// Bodies of matches not polled for this long are dropped: purged matches leave nothing behind.
constexpr qint64 cacheSweepMs = 60000;

Response error(int status, const QString &message)
{
    return {status, QRBHttpServer::errorBody(message)};
}

Response json(const QJsonObject &object)
{
    return {200, QJsonDocument(object).toJson(QJsonDocument::Compact)};
}

// Empty input, broken JSON and a valid array or plain value all give nullopt, which the callers
// turn into a 400.
std::optional<QJsonObject> parseObject(const QByteArray &body)
{
    QJsonParseError parseError;
    const QJsonDocument document = QJsonDocument::fromJson(body, &parseError);
    if (parseError.error != QJsonParseError::NoError || !document.isObject())
        return std::nullopt;
    return document.object();
}

// A JSON number that is a whole number in [min, max].
std::optional<int> wholeNumber(const QJsonValue &value, int min, int max)
{
    // A text such as "2" is refused, not converted, and so is a missing field, which reads as an
    // undefined value.
    if (!value.isDouble())
        return std::nullopt;
    const double number = value.toDouble();
    // For 1 to 540, 1.5 fails because its whole part is 1, while 2.0 passes as 2. The range is
    // checked before the cast, since casting a double that does not fit an int is undefined.
    if (number != std::trunc(number) || number < min || number > max)
        return std::nullopt;
    return static_cast<int>(number);
}

Response unavailable()
{
    return error(503, QStringLiteral("The matchmaker's database cannot be reached; try again "
                                     "later"));
}

// The part of a second is dropped, not rounded: 61500 ms after the epoch reads
// 1970-01-01T00:01:01Z.
QString isoTime(std::chrono::milliseconds at)
{
    // ISO 8601 in UTC with its Z, to the second, whatever Qt's own form of an offset.
    return QDateTime::fromMSecsSinceEpoch(at.count(), QTimeZone::utc())
        .toString(QStringLiteral("yyyy-MM-dd'T'HH:mm:ss'Z'"));
}

// These words are part of the protocol: the lobby page matches them against its own list and uses
// them as class names. Free leaves the switch instead of returning, so that a value outside the
// enum also ends in a defined text.
QString tableStateText(QRBMatchmaking::Lobby::TableState state)
{
    switch (state) {
    case QRBMatchmaking::Lobby::TableState::Proposed:
        return QStringLiteral("proposed");
    case QRBMatchmaking::Lobby::TableState::Playing:
        return QStringLiteral("playing");
    case QRBMatchmaking::Lobby::TableState::Free:
        break;
    }
    return QStringLiteral("free");
}

QString resultText(QRBMatchmaking::Lobby::Result result)
{
    switch (result) {
    case QRBMatchmaking::Lobby::Result::Confirmed:
        return QStringLiteral("confirmed");
    case QRBMatchmaking::Lobby::Result::Rejected:
        return QStringLiteral("rejected");
    case QRBMatchmaking::Lobby::Result::Expired:
        break;
    }
    return QStringLiteral("expired");
}

// Whether an If-None-Match value names \a tag: one of its list, weak or not, or "*".
bool namesTag(const QByteArray &header, const QByteArray &tag)
{
    // The tag is compared with its quotes on. For the header W/"ab", "cd" the parts become "ab"
    // and "cd" once the blanks and the weak mark are gone. Splitting at commas suits the tags made
    // here, which hold hex digits only.
    for (const QByteArray &part : header.split(',')) {
        QByteArrayView candidate = QByteArrayView(part).trimmed();
        if (candidate.startsWith("W/"))
            candidate = candidate.sliced(2);
        if (candidate == tag || candidate == "*")
            return true;
    }
    return false;
}

QString confirmedText(Answer answer)
{
    switch (answer) {
    case Answer::Accepted:
        return QStringLiteral("accepted");
    case Answer::Rejected:
        return QStringLiteral("rejected");
    case Answer::Waiting:
        break;
    }
    return QStringLiteral("waiting");
}
} // namespace

QRBMatchmakerService::QRBMatchmakerService(QRBMatchmakingBackend &backend)
    : m_backend(backend)
{
    // An elapsed timer has no meaningful reading until it is started, and matchBody() reads this
    // one.
    m_sinceSweep.start();
}

// Routes are tried from top to bottom and the first that fits answers. With the lobby disabled,
// its two paths fall through to the same 404 as an unknown address.
void QRBMatchmakerService::handle(const QRBHttpServer::Request &request, const Reply &reply)
{
    const QByteArray &path = request.path;
    const QByteArray &method = request.method;
    // Runs the handler for the one allowed method and answers 405 for others. It is called before
    // handle() returns, which is why capturing by reference is enough here but not in the backend
    // callbacks.
    const auto only = [&](const char *allowed, auto &&answer) {
        if (method != allowed)
            reply(error(405, QStringLiteral("Use %1 here").arg(QLatin1String(allowed))));
        else
            answer();
    };
    // The prefix length has to equal the literal tested on the route: 16 for "/match_requests/"
    // and 9 for "/matches/".
    const auto segment = [&](qsizetype prefixLength) -> const QString & {
        return pathSegment(QByteArrayView(path).sliced(prefixLength));
    };

    // This and the page below do not depend on any request or match, so they are answered without
    // making the backend do its due work.
    if (path == "/info")
        return only("GET", [&] { reply(info()); });
    if (m_lobbyEnabled && path == "/")
        return only("GET", [&] { reply(QRBLobbyPage::response()); });
    // What fell due by now is done first, so that no answer shows a passed deadline.
    m_backend.runDue();
    if (path == "/match_requests")
        return only("POST", [&] { createRequest(request.body, reply); });
    if (m_lobbyEnabled && path == "/lobby")
        return only("GET", [&] { lobby(request.ifNoneMatch, reply); });
    // Two slashes mean exactly one segment after the prefix: /match_requests/abc fits,
    // /match_requests/abc/x does not. An empty segment fits too and is left to possibleId().
    if (path.startsWith("/match_requests/") && path.count('/') == 2)
        return only("GET", [&] { requestStatus(segment(16), reply); });
    if (path.startsWith("/matches/") && path.count('/') == 2) {
        // Refers to m_segment, which the next request overwrites. Handlers may use it while they
        // run, but a callback needs its own copy.
        const QString &id = segment(9);
        if (method == "GET")
            return matchStatus(id, reply);
        if (method == "PUT")
            return answerMatch(id, request.body, reply);
        return reply(error(405, QStringLiteral("Use GET or PUT here")));
    }
    reply(error(404, QStringLiteral("There is nothing at this address")));
}

const QString &QRBMatchmakerService::pathSegment(QByteArrayView rest)
{
    // Ids are ASCII: copied into the string that the last request used, so that a player's poll
    // makes none of its own.
    if (std::all_of(rest.begin(), rest.end(), [](char c) { return uchar(c) < 0x80 && c != '%'; })) {
        // If a pending callback still shares this string's data, Qt detaches before the write, so
        // the callback keeps the old id.
        m_segment.resize(rest.size());
        QChar *out = m_segment.data();
        for (const char c : rest)
            *out++ = QLatin1Char(c);
        return m_segment;
    }
    // An id that is not UTF-8 reads as none: decoded with replacements, it could name another.
    QStringDecoder utf8(QStringDecoder::Utf8, QStringDecoder::Flag::Stateless);
    // Percent signs are decoded to bytes first and the bytes then read as UTF-8, since one
    // character may be spread over several escapes. The slashes were counted before this, so an
    // escaped slash stays inside the id.
    const QString id = rest.contains('%')
                           ? QString(utf8(QByteArray::fromPercentEncoding(rest.toByteArray())))
                           : QString(utf8(rest));
    // The decoder does its work when its result is converted to a QString, so hasError() tells
    // something only after id has been built.
    m_segment = utf8.hasError() ? QString() : id;
    return m_segment;
}

Response QRBMatchmakerService::info()
{
    // The tables and the version are fixed for the life of the program: made once, on the
    // first request, and shared by every answer after it.
    if (m_info.body.isEmpty())
        m_info = json(
            {{QStringLiteral("name"), QStringLiteral("qrb-matchmaker")},
             {QStringLiteral("version"), QCoreApplication::applicationVersion()},
             {QStringLiteral("tables"), QJsonArray::fromStringList(m_backend.settings().tables)}});
    return m_info;
}

// Checks the fields one after another and answers with the first that fails, so the backend gets a
// request only when all of them hold.
void QRBMatchmakerService::createRequest(const QByteArray &body, const Reply &reply)
{
    const std::optional<QJsonObject> object = parseObject(body);
    if (!object)
        return reply(error(400, QStringLiteral("The body must be a JSON object")));
    const std::optional<int> ttl = wholeNumber(object->value(QLatin1String("requestTTL")), 1, 540);
    if (!ttl)
        return reply(error(
            400, QStringLiteral("\"requestTTL\" must be a whole number of minutes from 1 to 540")));
    // The length is counted in UTF-16 units, so a character outside the basic plane, such as most
    // emoji, counts as two.
    const QJsonValue names = object->value(QLatin1String("names"));
    if (!names.isString() || names.toString().isEmpty() ||
        names.toString().size() > QRBMatchRules::maxNamesLength ||
        !QRBMatchRules::storable(names.toString()))
        return reply(error(400, QStringLiteral("\"names\" must be a text of 1 to 200 characters")));
    const std::optional<int> players =
        wholeNumber(object->value(QLatin1String("numPlayers")), 1, 2);
    if (!players)
        return reply(error(400, QStringLiteral("\"numPlayers\" must be 1 or 2")));
    // A missing field or one that is not a text becomes an empty string here, which the comparison
    // below refuses.
    const QString type = object->value(QLatin1String("matchType")).toString();
    if (type != u"singles" && type != u"doubles")
        return reply(
            error(400, QStringLiteral("\"matchType\" must be \"singles\" or \"doubles\"")));
    // Doubles takes one player or a pair, singles just one. players may be dereferenced because
    // the check above has returned when it is empty.
    if (type == u"singles" && *players != 1)
        return reply(error(400, QStringLiteral("A singles request has one player")));

    QRBMatchmakingBackend::NewRequest request;
    request.names = names.toString();
    request.numPlayers = *players;
    request.doubles = type == u"doubles";
    request.ttl = std::chrono::minutes(*ttl);
    // The callback may outlive this call, so it holds a copy of reply. It uses nothing of this
    // object and therefore needs no check that the service still exists.
    m_backend.createRequest(request, [reply](const QRBMatchmakingBackend::Created &created) {
        switch (created.result) {
        case QRBMatchmaking::CreateResult::Full:
            return reply(
                error(503, QStringLiteral("Too many requests are waiting; try again later")));
        case QRBMatchmaking::CreateResult::Unavailable:
            return reply(unavailable());
        case QRBMatchmaking::CreateResult::Created:
            break;
        }
        reply(json({{QStringLiteral("guid"), created.guid}}));
    });
}

void QRBMatchmakerService::requestStatus(const QString &guid, const Reply &reply)
{
    // Never looked up: no store holds it, and one that cannot take it must not fail on it.
    if (!QRBMatchRules::possibleId(guid))
        return reply(error(404, QStringLiteral("No such match request, or it has expired")));
    // The lookup is judged before matchId is read: an empty id means "still waiting" only for a
    // request that was found.
    m_backend.requestState(guid, [reply](const QRBMatchmakingBackend::RequestState &state) {
        if (state.lookup == Lookup::Unavailable)
            return reply(unavailable());
        if (state.lookup == Lookup::Missing)
            return reply(error(404, QStringLiteral("No such match request, or it has expired")));
        if (state.matchId.isEmpty())
            return reply({204, {}}); // still waiting: deliberately no JSON object
        reply(json({{QStringLiteral("scheduledMatchGuid"), state.matchId}}));
    });
}

void QRBMatchmakerService::matchStatus(const QString &id, const Reply &reply)
{
    if (!QRBMatchRules::possibleId(id))
        return reply(error(404, QStringLiteral("No such match")));
    // id is captured by value, as the parameter may refer to m_segment. If the service is gone by
    // the time the backend answers, nothing is sent.
    m_backend.matchState(id, [this, alive = std::weak_ptr<bool>(m_alive), id,
                              reply](const QRBMatchmakingBackend::MatchState &state) {
        if (!alive.expired())
            reply(matchBody(id, state));
    });
}

Response QRBMatchmakerService::matchBody(const QString &id,
                                         const QRBMatchmakingBackend::MatchState &state)
{
    if (state.lookup == Lookup::Unavailable)
        return unavailable();
    if (state.lookup == Lookup::Missing) {
        // The backend no longer knows the match, so its body would serve no later poll.
        m_bodies.remove(id);
        return error(404, QStringLiteral("No such match"));
    }
    // Has to come before the entry is looked up: removing entries from the hash could leave a
    // reference to one of them dangling.
    if (m_sinceSweep.elapsed() > cacheSweepMs)
        sweepCache();
    // Polled every second by each player: serialised again only when the match or its
    // countdown changed.
    CachedBody &cached = m_bodies[id];
    // Spares the entry at the next sweep.
    cached.used = true;
    // A new entry has an empty body, so it is filled whatever its initial numbers are. Two polls
    // that both see 29 seconds left share one body; at 28 it is made again although the version is
    // the same.
    if (cached.body.isEmpty() || cached.version != state.match.version ||
        cached.remaining != state.timeRemaining) {
        cached.body = QJsonDocument(matchJson(state)).toJson(QJsonDocument::Compact);
        cached.version = state.match.version;
        cached.remaining = state.timeRemaining;
    }
    return {200, cached.body};
}

// The body is checked before the match id, so a malformed answer to an unknown match gets 400, not
// 404.
void QRBMatchmakerService::answerMatch(const QString &id, const QByteArray &body,
                                       const Reply &reply)
{
    const std::optional<QJsonObject> object = parseObject(body);
    if (!object)
        return reply(error(400, QStringLiteral("The body must be a JSON object")));
    // Must be a JSON boolean: 1 or "true" is refused, so that no conversion decides whether a
    // match is accepted.
    const QJsonValue accepted = object->value(QLatin1String("accepted"));
    const QJsonValue guid = object->value(QLatin1String("matchRequestGuid"));
    if (!accepted.isBool() || !guid.isString() || !QRBMatchRules::possibleId(guid.toString()))
        return reply(error(
            400, QStringLiteral("Send \"accepted\" (true or false) and \"matchRequestGuid\"")));
    if (!QRBMatchRules::possibleId(id))
        return reply(error(404, QStringLiteral("No such match")));

    m_backend.answer(
        id, guid.toString(), accepted.toBool(),
        [this, alive = std::weak_ptr<bool>(m_alive), id,
         reply](QRBMatchmaking::AnswerResult result) {
            // The failures need nothing of this object and are sent directly. A recorded answer
            // goes on to matchStatus(), which asks the backend again, so the client gets the match
            // as it stands after its own answer.
            switch (result) {
            case QRBMatchmaking::AnswerResult::UnknownMatch:
                return reply(error(404, QStringLiteral("No such match")));
            case QRBMatchmaking::AnswerResult::ForeignRequest:
                return reply(
                    error(403, QStringLiteral("That match request is not part of this match")));
            case QRBMatchmaking::AnswerResult::Settled:
                return reply(error(409, QStringLiteral("The match is already settled")));
            case QRBMatchmaking::AnswerResult::Unavailable:
                return reply(unavailable());
            case QRBMatchmaking::AnswerResult::Recorded:
                break;
            }
            // Serialised once for this change; the players' next polls reuse it.
            if (!alive.expired())
                matchStatus(id, reply);
        });
}

QJsonObject QRBMatchmakerService::matchJson(const QRBMatchmakingBackend::MatchState &state)
{
    const QRBMatchmaking::Match &match = state.match;
    QJsonArray teams;
    // The array keeps the order of match.teams, and teamAnswer() takes the same index, so names
    // and answer belong together.
    for (qsizetype i = 0; i < 2; ++i) {
        teams.append(
            QJsonObject{{QStringLiteral("names"), match.teams[i].names},
                        {QStringLiteral("confirmed"), confirmedText(match.teamAnswer(i))}});
    }
    return {{QStringLiteral("scheduled"), match.scheduled},
            {QStringLiteral("assignedTable"), state.tableName},
            {QStringLiteral("teams"), teams},
            {QStringLiteral("timeRemaining"), state.timeRemaining}};
}

// Removes bodies that were not polled since the last sweep and clears the mark on the rest. A body
// last polled at 50 s survives a sweep at 61 s, which clears its mark, and goes in one at 122 s
// unless it was polled in between. Sweeps are started by match polls alone.
void QRBMatchmakerService::sweepCache()
{
    m_sinceSweep.restart();
    m_bodies.removeIf([](QHash<QString, CachedBody>::iterator it) {
        const bool keep = it->used;
        it->used = false;
        return !keep;
    });
}

void QRBMatchmakerService::lobby(const QByteArray &ifNoneMatch, const Reply &reply)
{
    // A null lobby stands for a store that failed. ifNoneMatch is copied into the callback, since
    // the request it came from may be gone by then.
    m_backend.lobby([this, alive = std::weak_ptr<bool>(m_alive), ifNoneMatch,
                     reply](const QRBMatchmakingBackend::LobbyPtr &lobby) {
        if (!lobby)
            return reply(unavailable());
        if (!alive.expired())
            reply(lobbyResponse(ifNoneMatch, lobby));
    });
}

Response QRBMatchmakerService::lobbyResponse(const QByteArray &ifNoneMatch,
                                             const QRBMatchmakingBackend::LobbyPtr &lobby)
{
    // Each lobby is serialised and hashed once, whoever asks for it; a backend hands over the
    // same one until something changed. The tag is the body's hash, so that instances agree.
    if (lobby != m_lobby) {
        // The caller has already ruled out null. A new lobby object can still give the same bytes,
        // for instance when a change does not show in it; then the old body and tag are kept and
        // clients go on getting 304.
        QByteArray body = lobbyBody(*lobby);
        if (body != m_lobbyBody) {
            // 32 hex digits are 128 bits of the hash. The quotes belong to the tag itself, as the
            // ETag syntax asks for them.
            m_lobbyTag =
                '"' + QCryptographicHash::hash(body, QCryptographicHash::Sha256).toHex().left(32) +
                '"';
            m_lobbyBody = std::move(body);
        }
        // Set even when the body came out equal, so that the next call with this lobby skips the
        // serialising.
        m_lobby = lobby;
    }
    Response response;
    // Every client asks again before it shows it: a cache in between keeps nothing stale.
    response.headers = "ETag: " + m_lobbyTag + "\r\nCache-Control: no-cache\r\n";
    // A 304 goes out without a body but still with the tag, so the client knows which copy was
    // confirmed.
    if (!ifNoneMatch.isEmpty() && namesTag(ifNoneMatch, m_lobbyTag)) {
        response.status = 304;
        return response;
    }
    response.body = m_lobbyBody;
    return response;
}

QString QRBMatchmakerService::lobbyRef(const QString &guid)
{
    // Sixteen hex digits keep 64 of the 256 bits. The hash is taken over the guid's text exactly
    // as issued, so another letter case would give another ref.
    return QString::fromLatin1(
        QCryptographicHash::hash(guid.toUtf8(), QCryptographicHash::Sha256).toHex().left(16));
}

// The result depends on the lobby alone, not on the clock: times are given as instants and the
// viewer works out what is left. A current time or a countdown in here would change the tag on
// each build.
QByteArray QRBMatchmakerService::lobbyBody(const QRBMatchmaking::Lobby &lobby)
{
    using State = QRBMatchmaking::Lobby::TableState;
    QJsonArray tables;
    for (const QRBMatchmaking::Lobby::Table &table : lobby.tables) {
        QJsonObject object{{QStringLiteral("name"), table.name},
                           {QStringLiteral("state"), tableStateText(table.state)}};
        // A free table has no end time, so the field is left out; the page then shows the state
        // without a time.
        if (table.state != State::Free)
            object.insert(QStringLiteral("until"), isoTime(table.until));
        tables.append(object);
    }
    QJsonArray waiting;
    for (const QRBMatchmaking::Lobby::Waiting &request : lobby.waiting) {
        waiting.append(
            QJsonObject{{QStringLiteral("ref"), lobbyRef(request.guid)},
                        {QStringLiteral("names"), request.names},
                        {QStringLiteral("numPlayers"), request.numPlayers},
                        {QStringLiteral("matchType"),
                         request.doubles ? QStringLiteral("doubles") : QStringLiteral("singles")},
                        {QStringLiteral("since"), isoTime(request.since)},
                        {QStringLiteral("until"), isoTime(request.until)}});
    }
    QJsonArray recent;
    for (const QRBMatchmaking::Lobby::Settled &match : lobby.recent) {
        // The two teams stay in their stored order, and the page expects exactly two.
        recent.append(
            QJsonObject{{QStringLiteral("table"), match.table},
                        {QStringLiteral("teams"), QJsonArray{match.teams[0], match.teams[1]}},
                        {QStringLiteral("result"), resultText(match.result)},
                        {QStringLiteral("at"), isoTime(match.at)}});
    }
    return QJsonDocument(QJsonObject{{QStringLiteral("tables"), tables},
                                     {QStringLiteral("waiting"), waiting},
                                     {QStringLiteral("recent"), recent}})
        .toJson(QJsonDocument::Compact);
}
