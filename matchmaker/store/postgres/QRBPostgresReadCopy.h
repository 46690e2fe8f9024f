#pragma once

#include "QRBMatchmakerTypes.h"
#include "QRBMatchmakingBackend.h"

#include <QHash>
#include <QString>
#include <QStringList>

#include <chrono>
#include <optional>

/// \brief What the event loop knows of the shared state without asking the database: each
/// request's and match's last lookup, and what the instance's own passes left of them. Polls are
/// answered from it while it is fresh: a request that waits for at most waitingAge (another
/// instance may pair it at any time, and its player should see that at once: the copy only
/// spares the database a client that polls in a tight loop), any other for at most age. Times
/// are steadyNow()'s, which the database's thread stamps its lookups with too.
class QRBPostgresReadCopy final
{
public:
    static constexpr std::chrono::milliseconds age{500};
    static constexpr std::chrono::milliseconds waitingAge{10};

    struct Request
    {
        qint64 fetchedAt = 0;
        bool missing = false;
        QString matchId;
    };
    struct Match
    {
        qint64 fetchedAt = 0;
        bool missing = false;
        QRBMatchmaking::Match match;
        qint64 remainingMs = 0; // by the database's clock when fetched
    };
    /// What a transaction changed: forget these, then know these.
    struct Update
    {
        QStringList forgetRequests;
        QStringList forgetMatches;
        QHash<QString, Request> requests;
        QHash<QString, Match> matches;
        bool changed = false; // this instance changed the shared state: its lobby is stale
        bool isEmpty() const
        {
            return forgetRequests.isEmpty() && forgetMatches.isEmpty() && requests.isEmpty() &&
                   matches.isEmpty() && !changed;
        }
    };

    /// Milliseconds on a clock that both threads read alike.
    static qint64 steadyNow();

    explicit QRBPostgresReadCopy(QStringList tables);

    std::optional<QRBMatchmakingBackend::RequestState> request(const QString &guid) const;
    std::optional<QRBMatchmakingBackend::MatchState> match(const QString &id) const;
    /// The state that \a fetched shows now: a countdown that ran out is shown as the settling
    /// will leave it, which the next due pass writes (a lookup changes nothing).
    QRBMatchmakingBackend::MatchState show(const Match &fetched) const;

    void apply(const Update &update);
    void keep(const QString &guid, const Request &request) { m_requests.insert(guid, request); }
    void keep(const QString &id, const Match &match) { m_matches.insert(id, match); }
    /// Drops what is long stale, at most every few seconds.
    void sweep();

private:
    QStringList m_tables;
    QHash<QString, Request> m_requests;
    QHash<QString, Match> m_matches;
    qint64 m_lastSweep = 0;
};
