#pragma once

#include "QRBMatchmakerTypes.h"

#include <QList>
#include <QString>
#include <QStringList>
#include <QStringView>

#include <array>
#include <chrono>
#include <optional>

/// \brief The rules of match-making, over plain values: who is paired with whom and how a
/// proposal looks, what an answer does and how a match settles, when requests expire, what the
/// countdown shows, and the ids. Every store applies their results its own way (to its maps, its
/// file or its database) and none writes them again.
class QRBMatchRules final
{
public:
    QRBMatchRules() = delete;

    /// The length of randomId()'s ids; the longest names a request takes. In UTF-16 code units.
    static constexpr qsizetype idLength = 32;
    static constexpr qsizetype maxNamesLength = 200;

    /// 128 random bits in hex: a request's guid, a match's id.
    static QString randomId();
    /// Whether every store holds \a text as it is: no U+0000, which no PostgreSQL text holds,
    /// and no half of a surrogate pair, which has no UTF-8 form.
    static bool storable(QStringView text);
    /// Whether \a id could name a stored request or match: one that no store can hold, or
    /// longer than randomId() makes them, names none, and is never looked up.
    static bool possibleId(QStringView id);

    /// Whether a new request is refused: the caps on waiting requests and on all that is stored.
    static bool full(const QRBMatchmaking::Settings &settings, qsizetype waiting, qsizetype stored);
    /// A waiting request as it is created at \a now; its guid is new. It lives as long as
    /// expired() says.
    static QRBMatchmaking::Request newRequest(const QString &names, int numPlayers, bool doubles,
                                              bool bot, std::chrono::minutes ttl,
                                              std::chrono::milliseconds now);

    /// Whether \a request is gone by its time to live at \a now: it waits past it, or the match
    /// it was in is gone (\a matchStored false). A request in a match lives as long as that match
    /// and is purged with it, so that a pairing in its last moment still reaches its player, whose
    /// polls would otherwise read that the request is gone.
    static bool expired(const QRBMatchmaking::Request &request, bool matchStored,
                        std::chrono::milliseconds now);

    /// Pairing, first come, first served: fed the waiting requests in order of arrival, it says
    /// at the first one that completes a match: two singles, or two doubles teams (a pair, or
    /// two lone players in arrival order).
    class Pairing
    {
    public:
        using Teams = std::array<QStringList, 2>; // guids
        /// True once the teams are complete; feed no more then.
        bool add(const QString &guid, bool doubles, int numPlayers);
        const Teams &teams() const { return m_found; }

    private:
        QStringList m_singles;
        QList<QStringList> m_teams;
        QString m_lonePlayer;
        Teams m_found;
    };
    /// The first table that is free at \a now, by index.
    static std::optional<qsizetype> freeTable(const QList<std::chrono::milliseconds> &busyUntil,
                                              std::chrono::milliseconds now);
    /// The proposal of \a teams (guids, with their players' names) at \a table, made at \a now:
    /// its id is new, every member waits, its countdown runs for the accept time.
    static QRBMatchmaking::Match propose(const std::array<QStringList, 2> &guids,
                                         const std::array<QStringList, 2> &names, qsizetype table,
                                         std::chrono::milliseconds now,
                                         const QRBMatchmaking::Settings &settings);

    /// What an answer does to an open match: Recorded with \a settle 1 once every member
    /// accepted, -1 on a rejection, 0 while others still wait. A match whose countdown is over
    /// takes no answers.
    static QRBMatchmaking::AnswerResult answer(QRBMatchmaking::Match *match, const QString &guid,
                                               bool accepted, bool countdownOver, int *settle);
    /// Settles \a match as \a scheduled (1 confirmed, -1 not accepted) at \a at.
    static void settle(QRBMatchmaking::Match *match, int scheduled, std::chrono::milliseconds at);
    /// How long a settled match keeps its table from the settling on: a confirmed match is being
    /// played, a failed one frees its table at once.
    static std::chrono::milliseconds tableHeld(int scheduled,
                                               const QRBMatchmaking::Settings &settings);
    /// When a settled match and its requests are purged.
    static std::chrono::milliseconds purgeAt(const QRBMatchmaking::Match &match,
                                             const QRBMatchmaking::Settings &settings);

    /// How a settled match ended, as the lobby shows it: a countdown that ran out with no
    /// rejection is expired.
    static QRBMatchmaking::Lobby::Result result(const QRBMatchmaking::Match &match);
    /// A table as the lobby shows it at \a now: held by the open match whose countdown ends at
    /// \a proposedUntil, if there is one, else playing until \a busyUntil or free.
    static QRBMatchmaking::Lobby::Table
    lobbyTable(const QString &name, std::chrono::milliseconds busyUntil,
               std::optional<std::chrono::milliseconds> proposedUntil,
               std::chrono::milliseconds now);
    static QRBMatchmaking::Lobby::Settled settled(const QRBMatchmaking::Match &match,
                                                  const QString &table);

    /// The countdown as it is shown: seconds left to accept, rounded up, zero once settled.
    static qint64 secondsToAccept(const QRBMatchmaking::Match &match,
                                  std::chrono::milliseconds left);

    /// The log's lines for each change.
    static QString shortId(const QString &id) { return id.left(8); }
    static QString createdLine(const QString &guid, const QString &names, int numPlayers,
                               bool doubles, std::chrono::minutes ttl);
    static QString proposedLine(const QRBMatchmaking::Match &match, const QString &table);
    static QString answeredLine(const QString &matchId, const QString &guid, bool accepted);
    static QString settledLine(const QString &matchId, int scheduled, const QString &table);
    static QString expiredLine(const QString &guid);
    static QString purgedLine(const QString &matchId);
};
