#include "QRBMatchmakerService.h"

#include "QRBMatchRules.h"

#include <QCoreApplication>
#include <QJsonArray>
#include <QJsonDocument>
#include <QStringDecoder>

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
    if (!value.isDouble())
        return std::nullopt;
    const double number = value.toDouble();
    if (number != std::trunc(number) || number < min || number > max)
        return std::nullopt;
    return static_cast<int>(number);
}

// What \a ask hands to its callback, at once or (a store that takes the pass's lookups and
// answers together) by the time the pass's answers go out, made into the answer by \a respond.
template <typename Result, typename Ask, typename Respond>
Response whenKnown(const Ask &ask, const Respond &respond, const Result &unavailable)
{
    auto result = std::make_shared<std::optional<Result>>();
    ask([result](const Result &done) { *result = done; });
    if (result->has_value())
        return respond(result->value_or(unavailable));
    Response later;
    later.later = [result, respond, unavailable] { return respond(result->value_or(unavailable)); };
    return later;
}

Response unavailable()
{
    return error(503, QStringLiteral("The matchmaker's database cannot be reached; try again "
                                     "later"));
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
    m_sinceSweep.start();
}

Response QRBMatchmakerService::handle(const QRBHttpServer::Request &request)
{
    const QByteArray &path = request.path;
    const QByteArray &method = request.method;
    const auto only = [&](const char *allowed, auto &&answer) -> Response {
        if (method != allowed)
            return error(405, QStringLiteral("Use %1 here").arg(QLatin1String(allowed)));
        return answer();
    };
    // An id that is not UTF-8 reads as none: decoded with replacements, it could name another.
    const auto segment = [&](qsizetype prefixLength) {
        const QByteArrayView rest = QByteArrayView(path).sliced(prefixLength);
        QStringDecoder utf8(QStringDecoder::Utf8, QStringDecoder::Flag::Stateless);
        const QString id = rest.contains('%')
                               ? QString(utf8(QByteArray::fromPercentEncoding(rest.toByteArray())))
                               : QString(utf8(rest));
        return utf8.hasError() ? QString() : id;
    };

    if (path == "/info")
        return only("GET", [&] { return info(); });
    // What fell due by now is done first, so that no answer shows a passed deadline.
    m_backend.runDue();
    if (path == "/match_requests")
        return only("POST", [&] { return createRequest(request.body); });
    if (path.startsWith("/match_requests/") && path.count('/') == 2)
        return only("GET", [&] { return requestStatus(segment(16)); });
    if (path.startsWith("/matches/") && path.count('/') == 2) {
        const QString id = segment(9);
        if (method == "GET")
            return matchStatus(id);
        if (method == "PUT")
            return answerMatch(id, request.body);
        return error(405, QStringLiteral("Use GET or PUT here"));
    }
    return error(404, QStringLiteral("There is nothing at this address"));
}

Response QRBMatchmakerService::info() const
{
    return json(
        {{QStringLiteral("name"), QStringLiteral("qrb-matchmaker")},
         {QStringLiteral("version"), QCoreApplication::applicationVersion()},
         {QStringLiteral("tables"), QJsonArray::fromStringList(m_backend.settings().tables)}});
}

Response QRBMatchmakerService::createRequest(const QByteArray &body)
{
    const std::optional<QJsonObject> object = parseObject(body);
    if (!object)
        return error(400, QStringLiteral("The body must be a JSON object"));
    const std::optional<int> ttl = wholeNumber(object->value(QLatin1String("requestTTL")), 1, 540);
    if (!ttl)
        return error(
            400, QStringLiteral("\"requestTTL\" must be a whole number of minutes from 1 to 540"));
    const QJsonValue names = object->value(QLatin1String("names"));
    if (!names.isString() || names.toString().isEmpty() ||
        names.toString().size() > QRBMatchRules::maxNamesLength ||
        !QRBMatchRules::storable(names.toString()))
        return error(400, QStringLiteral("\"names\" must be a text of 1 to 200 characters"));
    const std::optional<int> players =
        wholeNumber(object->value(QLatin1String("numPlayers")), 1, 2);
    if (!players)
        return error(400, QStringLiteral("\"numPlayers\" must be 1 or 2"));
    const QString type = object->value(QLatin1String("matchType")).toString();
    if (type != u"singles" && type != u"doubles")
        return error(400, QStringLiteral("\"matchType\" must be \"singles\" or \"doubles\""));
    if (type == u"singles" && *players != 1)
        return error(400, QStringLiteral("A singles request has one player"));

    QString guid;
    switch (m_backend.createRequest(names.toString(), *players, type == u"doubles",
                                    std::chrono::minutes(*ttl), &guid)) {
    case QRBMatchmaking::CreateResult::Full:
        return error(503, QStringLiteral("Too many requests are waiting; try again later"));
    case QRBMatchmaking::CreateResult::Unavailable:
        return unavailable();
    case QRBMatchmaking::CreateResult::Created:
        break;
    }
    return json({{QStringLiteral("guid"), guid}});
}

Response QRBMatchmakerService::requestStatus(const QString &guid)
{
    // Never looked up: no store holds it, and one that cannot take it must not fail on it.
    if (!QRBMatchRules::possibleId(guid))
        return requestStatus({Lookup::Missing, {}});
    return whenKnown<QRBMatchmakingBackend::RequestState>(
        [&](const auto &done) { m_backend.requestStateInPass(guid, done); },
        [](const QRBMatchmakingBackend::RequestState &state) { return requestStatus(state); },
        {Lookup::Unavailable, {}});
}

Response QRBMatchmakerService::requestStatus(const QRBMatchmakingBackend::RequestState &state)
{
    if (state.lookup == Lookup::Unavailable)
        return unavailable();
    if (state.lookup == Lookup::Missing)
        return error(404, QStringLiteral("No such match request, or it has expired"));
    if (state.matchId.isEmpty())
        return {204, {}}; // still waiting: deliberately no JSON object
    return json({{QStringLiteral("scheduledMatchGuid"), state.matchId}});
}

Response QRBMatchmakerService::matchStatus(const QString &id)
{
    if (!QRBMatchRules::possibleId(id))
        return error(404, QStringLiteral("No such match"));
    const QRBMatchmakingBackend::MatchState state = m_backend.matchState(id);
    if (state.lookup == Lookup::Unavailable)
        return unavailable();
    if (state.lookup == Lookup::Missing) {
        m_bodies.remove(id);
        return error(404, QStringLiteral("No such match"));
    }
    if (m_sinceSweep.elapsed() > cacheSweepMs)
        sweepCache();
    // Polled every second by each player: serialised again only when the match or its
    // countdown changed.
    CachedBody &cached = m_bodies[id];
    cached.used = true;
    if (cached.body.isEmpty() || cached.version != state.match.version ||
        cached.remaining != state.timeRemaining) {
        cached.body = QJsonDocument(matchJson(state)).toJson(QJsonDocument::Compact);
        cached.version = state.match.version;
        cached.remaining = state.timeRemaining;
    }
    return {200, cached.body};
}

Response QRBMatchmakerService::answerMatch(const QString &id, const QByteArray &body)
{
    const std::optional<QJsonObject> object = parseObject(body);
    if (!object)
        return error(400, QStringLiteral("The body must be a JSON object"));
    const QJsonValue accepted = object->value(QLatin1String("accepted"));
    const QJsonValue guid = object->value(QLatin1String("matchRequestGuid"));
    if (!accepted.isBool() || !guid.isString() || !QRBMatchRules::possibleId(guid.toString()))
        return error(400,
                     QStringLiteral("Send \"accepted\" (true or false) and \"matchRequestGuid\""));
    if (!QRBMatchRules::possibleId(id))
        return answered(id, QRBMatchmaking::AnswerResult::UnknownMatch);

    return whenKnown<QRBMatchmaking::AnswerResult>(
        [&](const auto &done) {
            m_backend.answerInPass(id, guid.toString(), accepted.toBool(), done);
        },
        [this, id](QRBMatchmaking::AnswerResult result) { return answered(id, result); },
        QRBMatchmaking::AnswerResult::Unavailable);
}

Response QRBMatchmakerService::answered(const QString &id, QRBMatchmaking::AnswerResult result)
{
    switch (result) {
    case QRBMatchmaking::AnswerResult::UnknownMatch:
        return error(404, QStringLiteral("No such match"));
    case QRBMatchmaking::AnswerResult::ForeignRequest:
        return error(403, QStringLiteral("That match request is not part of this match"));
    case QRBMatchmaking::AnswerResult::Settled:
        return error(409, QStringLiteral("The match is already settled"));
    case QRBMatchmaking::AnswerResult::Unavailable:
        return unavailable();
    case QRBMatchmaking::AnswerResult::Recorded:
        break;
    }
    // Serialised once for this change; the players' next polls reuse it.
    return matchStatus(id);
}

QJsonObject QRBMatchmakerService::matchJson(const QRBMatchmakingBackend::MatchState &state)
{
    const QRBMatchmaking::Match &match = state.match;
    QJsonArray teams;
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

void QRBMatchmakerService::sweepCache()
{
    m_sinceSweep.restart();
    m_bodies.removeIf([](QHash<QString, CachedBody>::iterator it) {
        const bool keep = it->used;
        it->used = false;
        return !keep;
    });
}
