#pragma once

#include "QRBMatchmakerTypes.h"

#include <QString>

#include <chrono>
#include <functional>
#include <memory>

/// \brief Where the match-making state lives and changes, as the HTTP service sees it: the
/// in-memory matchmaker on its SQLite file, or the state shared by several instances in
/// PostgreSQL. Every operation completes through a Done callback, exactly once: at once in
/// memory, later where a database must answer first (never after the backend is gone). Results
/// are copies, so nothing a caller holds is changed or freed behind it.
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

    struct NewRequest
    {
        QString names;
        int numPlayers = 1;
        bool doubles = false;
        std::chrono::minutes ttl{1};
        bool bot = false;
    };

    struct Created
    {
        QRBMatchmaking::CreateResult result = QRBMatchmaking::CreateResult::Unavailable;
        QString guid; // 128 random bits in hex, once created
    };

    /// How every operation hands over its result.
    template <typename Result> using Done = std::function<void(const Result &)>;
    /// Shared, and a new one only when it changed: a caller that keeps what it built from one
    /// builds again only for another. Null where the database cannot be reached.
    using LobbyPtr = std::shared_ptr<const QRBMatchmaking::Lobby>;

    QRBMatchmakingBackend() = default;
    QRBMatchmakingBackend(const QRBMatchmakingBackend &) = delete;
    QRBMatchmakingBackend &operator=(const QRBMatchmakingBackend &) = delete;
    virtual ~QRBMatchmakingBackend() = default;

    virtual const QRBMatchmaking::Settings &settings() const = 0;

    /// Does what fell due since the last time (expiries, countdowns, purges, pairing). Cheap when
    /// nothing is due; the service calls it before each request so that an answer never shows
    /// what its clock has passed.
    virtual void runDue() = 0;

    /// Adds a waiting request and pairs what it completes.
    virtual void createRequest(const NewRequest &request, const Done<Created> &done) = 0;
    virtual void requestState(const QString &guid, const Done<RequestState> &done) = 0;
    virtual void matchState(const QString &id, const Done<MatchState> &done) = 0;
    virtual void answer(const QString &matchId, const QString &requestGuid, bool accepted,
                        const Done<QRBMatchmaking::AnswerResult> &done) = 0;
    /// What the lobby shows now; where several instances share the state, as fresh as their
    /// read copies.
    virtual void lobby(const Done<LobbyPtr> &done) = 0;
};
