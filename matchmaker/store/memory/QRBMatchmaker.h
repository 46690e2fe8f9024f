#pragma once

#include "QRBMatchmakerScheduler.h"
#include "QRBMatchmakerTypes.h"
#include "QRBMatchmakingBackend.h"

#include <QHash>
#include <QList>
#include <QObject>
#include <QString>

#include <chrono>
#include <deque>
#include <map>
#include <optional>
#include <unordered_map>
#include <vector>

class QRBMatchmakerStore;

/// \brief The match-making state of one instance, in memory: waiting requests, proposed matches
/// and tables. It pairs requests first come, first served, at free tables. Every deadline is
/// wall-clock time from an injected clock, so that tests need not wait and a restart keeps the
/// countdowns. With a store, what each operation changed is written through to it at the
/// operation's end; memory stays the working copy.
class QRBMatchmaker final : public QObject, public QRBMatchmakingBackend
{
    Q_OBJECT
    Q_DISABLE_COPY_MOVE(QRBMatchmaker)

public:
    using Clock = QRBMatchmaking::Clock;
    using Settings = QRBMatchmaking::Settings;
    using Answer = QRBMatchmaking::Answer;
    using CreateResult = QRBMatchmaking::CreateResult;
    using AnswerResult = QRBMatchmaking::AnswerResult;
    using Request = QRBMatchmaking::Request;
    using Member = QRBMatchmaking::Member;
    using Answers = QRBMatchmaking::Answers;
    using Team = QRBMatchmaking::Team;
    using Match = QRBMatchmaking::Match;

    /// With a \a store, the state is first loaded from it and every change is written to it.
    explicit QRBMatchmaker(Settings settings, Clock clock = wallClock(),
                           QRBMatchmakerStore *store = nullptr, QObject *parent = nullptr);
    ~QRBMatchmaker() override;

    static Clock wallClock();

    const Settings &settings() const override { return m_settings; }

    CreateResult createRequest(const QString &names, int numPlayers, bool doubles,
                               std::chrono::minutes ttl, QString *guid, bool bot = false);
    AnswerResult answer(const QString &matchId, const QString &requestGuid, bool accepted);
    RequestState requestState(const QString &guid) const;
    MatchState matchState(const QString &id) const;

    /// The same for the service: done at once, or with a store once what the answer shows is
    /// durable (its commit runs once the loop's pass is done), so that no answer reports a change
    /// that a failed commit lost.
    void createRequest(const NewRequest &request, const Done<Created> &done) override;
    void requestState(const QString &guid, const Done<RequestState> &done) override;
    void matchState(const QString &id, const Done<MatchState> &done) override;
    void answer(const QString &matchId, const QString &requestGuid, bool accepted,
                const Done<AnswerResult> &done) override;
    void lobby(const Done<LobbyPtr> &done) override;
    /// Built again only after a change.
    LobbyPtr lobby();

    /// A stored request or match, or nothing. A lookup only: what fell due is done by tick() and
    /// runDue(). The pointer stays valid until that object is purged.
    const Request *request(const QString &guid) const;
    const Match *match(const QString &id) const;

    /// Seconds left to accept, rounded up.
    qint64 timeRemaining(const Match &match) const;
    QString tableName(const Match &match) const;

    /// Expires, settles, purges and pairs what is due by the clock. The timer calls it at the next
    /// due time; callers with a clock of their own call it themselves.
    void tick();
    void runDue() override { tick(); }
    /// The next time that something is due, if anything is.
    std::optional<std::chrono::milliseconds> nextDue() const { return m_scheduler.nextDue(); }

    QList<const Request *> waitingRequests() const;
    qsizetype waitingCount() const { return qsizetype(m_waiting.size()); }
    qsizetype storedCount() const
    {
        return qsizetype(m_requests.size()) + qsizetype(m_matches.size());
    }

Q_SIGNALS:
    /// One line per state change, for the log.
    void logLine(const QString &line);
    void matchProposed(const QString &matchId);

private:
    using Kind = QRBMatchmakerScheduler::Kind;
    using Handle = QRBMatchmakerScheduler::Handle;
    struct StringHash
    {
        size_t operator()(const QString &text) const noexcept { return qHash(text); }
    };
    // Nodes: their addresses, and so their handles', stay put while others come and go.
    struct RequestEntry
    {
        Request request;
        Handle due;
    };
    struct MatchEntry
    {
        Match match;
        Handle due;
    };
    using Requests = std::unordered_map<QString, RequestEntry, StringHash>;
    using Matches = std::unordered_map<QString, MatchEntry, StringHash>;
    void restore();
    // Calls \a done with \a result, once what it shows is durable; Unavailable if it was not.
    template <typename Result>
    void whenDurable(const Done<Result> &done, const Result &result, const Result &unavailable);
    // Writes what the last operation changed to the store, if there is one.
    void writeThrough();
    void processDue(std::chrono::milliseconds now);
    void expireRequest(Requests::iterator it);
    void purgeMatch(Matches::iterator it);
    void settle(MatchEntry &entry, int scheduled, std::chrono::milliseconds at);
    void setTableBusy(qsizetype table, std::chrono::milliseconds until);
    void pair();
    void propose(const std::array<QStringList, 2> &teams, qsizetype table);

    Settings m_settings;
    Clock m_clock;
    QRBMatchmakerStore *m_store;
    QRBMatchmakerScheduler m_scheduler; // before the handles below, which leave it as they go
    Requests m_requests;
    std::map<quint64, QString> m_waiting; // guids by order of arrival
    quint64 m_nextSeq = 1;
    Matches m_matches;
    QList<std::chrono::milliseconds> m_busyUntil; // by table
    std::vector<Handle> m_tableDue;               // by table; never resized, as handles stay put
    // Changed by the operation under way, for writeThrough(); the keys only, with repeats.
    struct Changed
    {
        QStringList requests;
        QStringList matches;
        QList<qsizetype> tables;
    } m_changed;
    // The lobby: the open match at each table, the settled matches in the order they settled,
    // and the last one built with the count of changes it shows.
    std::vector<QString> m_proposedAt; // by table; never resized
    std::deque<QString> m_settled;
    quint64 m_changes = 0;
    quint64 m_lobbyBuiltAt = 0;
    LobbyPtr m_lobby;
};
