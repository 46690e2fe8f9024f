#pragma once

#include "QRBMatchmakerTypes.h"

#include <QString>

#include <chrono>
#include <functional>

/// \brief Where the match-making state lives and changes, as the HTTP service sees it: the
/// in-memory matchmaker on its SQLite file, or the state shared by several instances in
/// PostgreSQL. Lookups return copies, so nothing a caller holds is changed or freed behind it.
class QRBMatchmakingBackend
{
public:
    enum class Lookup { Found, Missing, Unavailable };

    struct RequestState
    {
        Lookup lookup = Lookup::Missing;
        QString matchId; // empty while the request waits
    };

    struct MatchState
    {
        Lookup lookup = Lookup::Missing;
        QRBMatchmaking::Match match;
        qint64 timeRemaining = 0; // seconds left to accept, rounded up
        QString tableName;
    };

    QRBMatchmakingBackend() = default;
    QRBMatchmakingBackend(const QRBMatchmakingBackend &) = delete;
    QRBMatchmakingBackend &operator=(const QRBMatchmakingBackend &) = delete;
    virtual ~QRBMatchmakingBackend() = default;

    virtual const QRBMatchmaking::Settings &settings() const = 0;

    /// Does what fell due since the last time (expiries, countdowns, purges, pairing). Cheap when
    /// nothing is due; the service calls it before each request so that an answer never shows
    /// what its clock has passed.
    virtual void runDue() = 0;

    /// Adds a waiting request (the guid is 128 random bits in hex) and pairs what it completes.
    virtual QRBMatchmaking::CreateResult createRequest(const QString &names, int numPlayers,
                                                       bool doubles, std::chrono::minutes ttl,
                                                       QString *guid, bool bot = false) = 0;
    virtual RequestState requestState(const QString &guid) = 0;
    using RequestStateDone = std::function<void(const RequestState &)>;
    /// The same, for a caller that needs it only when the pass's answers go out: a store may
    /// then look up the pass's requests together. \a done is called by then; here, at once.
    virtual void requestStateInPass(const QString &guid, const RequestStateDone &done)
    {
        done(requestState(guid));
    }
    virtual MatchState matchState(const QString &id) = 0;
    virtual QRBMatchmaking::AnswerResult answer(const QString &matchId, const QString &requestGuid,
                                                bool accepted) = 0;

    using AnswerDone = std::function<void(QRBMatchmaking::AnswerResult)>;
    /// The same, for a caller that needs the result only when the pass's answers go out: a
    /// store may then take the pass's answers together. \a done is called by then; here, at
    /// once.
    virtual void answerInPass(const QString &matchId, const QString &requestGuid, bool accepted,
                              const AnswerDone &done)
    {
        done(answer(matchId, requestGuid, accepted));
    }
};
