#pragma once

#include <QByteArray>
#include <QHash>
#include <QList>
#include <QObject>
#include <QString>
#include <QStringList>
#include <QTimer>
#include <QVarLengthArray>

#include <array>
#include <chrono>
#include <functional>
#include <map>
#include <optional>

class QRBMatchmakerStore;

/// \brief The match-making state: waiting requests, proposed matches and tables. It pairs
/// requests first come, first served, at free tables. Every deadline is wall-clock time from an
/// injected clock, so that tests need not wait and a restart keeps the countdowns. With a store,
/// every change is written through to it; memory stays the working copy.
class QRBMatchmaker final : public QObject
{
    Q_OBJECT
    Q_DISABLE_COPY_MOVE(QRBMatchmaker)

public:
    /// Milliseconds since the Unix epoch.
    using Clock = std::function<std::chrono::milliseconds()>;

    struct Settings
    {
        QStringList tables{QStringLiteral("Table 1")};
        std::chrono::seconds acceptTime{30};
        std::chrono::minutes tableTime{20};       // a confirmed match keeps its table this long
        std::chrono::minutes settledLifetime{10}; // a settled match stays readable this long
        qsizetype maxWaiting = 10000;
        qsizetype maxStored = 200000; // requests and matches together
    };

    enum class Answer : qint8 { Waiting, Accepted, Rejected };
    enum class CreateResult { Created, Full };
    enum class AnswerResult { Recorded, UnknownMatch, ForeignRequest, Settled };

    // Due times: one entry per request and per match, in deadline order.
    enum class DueKind : qint8 { RequestExpiry, MatchCountdown, MatchPurge, TableFree };
    struct Due
    {
        DueKind kind;
        QString id;
    };
    using DueQueue = std::multimap<std::chrono::milliseconds, Due>;

    struct Request
    {
        QString guid;
        QString names;
        int numPlayers = 1;
        bool doubles = false;
        bool bot = false;
        std::chrono::milliseconds expires{};
        QString matchId; // set once the request is in a match
        quint64 seq = 0; // the order of arrival
        std::optional<DueQueue::iterator> due;
    };

    struct Member
    {
        QString guid;
        qint8 team = 0;
        Answer answer = Answer::Waiting;
    };

    /// The answers of a match's two to four requests, by guid. A flat array: a hash per match
    /// cost more than the rest of the match.
    struct Answers
    {
        QVarLengthArray<Member, 4> members;

        qsizetype size() const { return members.size(); }
        Answer value(const QString &guid) const;
        bool contains(const QString &guid) const { return find(guid) != nullptr; }
        const Member *find(const QString &guid) const;
        Member *find(const QString &guid);
    };

    struct Team
    {
        QString names;
    };

    struct Match
    {
        QString id;
        qsizetype table = -1;
        std::array<Team, 2> teams;
        Answers answers;
        std::chrono::milliseconds deadline{};
        int scheduled = 0;
        std::chrono::milliseconds settledAt{};
        quint32 version = 0; // counts the changes, for answers cached elsewhere
        std::optional<DueQueue::iterator> due;

        Answer teamAnswer(qsizetype team) const;
        // The serialised answer of the service, kept until the match or its countdown changes.
        mutable QByteArray cachedBody;
        mutable qint64 cachedRemaining = -1;
        mutable quint32 cachedVersion = 0;
    };

    /// With a \a store, the state is first loaded from it and every change is written to it.
    explicit QRBMatchmaker(Settings settings, Clock clock = wallClock(),
                           QRBMatchmakerStore *store = nullptr, QObject *parent = nullptr);
    ~QRBMatchmaker() override;

    static Clock wallClock();

    const Settings &settings() const { return m_settings; }

    /// Adds a waiting request; the guid is 128 random bits in hex.
    CreateResult createRequest(const QString &names, int numPlayers, bool doubles,
                               std::chrono::minutes ttl, QString *guid, bool bot = false);
    /// A live request, or nothing once it expired or never existed.
    const Request *request(const QString &guid);
    const Match *match(const QString &id);
    AnswerResult answer(const QString &matchId, const QString &requestGuid, bool accepted);

    /// Seconds left to accept, rounded up.
    qint64 timeRemaining(const Match &match) const;
    QString tableName(const Match &match) const;

    /// Expires, settles, purges and pairs what is due by the clock. A timer calls it at the next
    /// due time; callers with a clock of their own call it themselves.
    void tick();
    /// The next time that something is due, if anything is.
    std::optional<std::chrono::milliseconds> nextDue() const;

    QList<const Request *> waitingRequests() const;
    qsizetype waitingCount() const { return qsizetype(m_waiting.size()); }
    qsizetype storedCount() const { return m_requests.size() + m_matches.size(); }

Q_SIGNALS:
    /// One line per state change, for the log.
    void logLine(const QString &line);
    void matchProposed(const QString &matchId);

private:
    struct Table
    {
        std::chrono::milliseconds busyUntil = std::chrono::milliseconds::min();
        std::optional<DueQueue::iterator> due;
    };

    static QString randomId();
    static QString shortId(const QString &id) { return id.left(8); }
    void restore();
    void processDue(std::chrono::milliseconds now);
    void schedule(std::optional<DueQueue::iterator> &due, std::chrono::milliseconds at,
                  DueKind kind, const QString &id);
    void unschedule(std::optional<DueQueue::iterator> &due);
    void armTimer();
    void expireRequest(const QString &guid);
    void purgeMatch(const QString &id);
    void settle(Match &match, int scheduled, std::chrono::milliseconds at);
    void setTableBusy(qsizetype table, std::chrono::milliseconds until);
    void pair();
    std::optional<qsizetype> freeTable() const;
    void propose(std::array<QStringList, 2> teams, qsizetype table);

    Settings m_settings;
    Clock m_clock;
    QRBMatchmakerStore *m_store;
    QHash<QString, Request> m_requests;
    std::map<quint64, QString> m_waiting; // guids by order of arrival
    quint64 m_nextSeq = 1;
    QHash<QString, Match> m_matches;
    QList<Table> m_tables;
    DueQueue m_due;
    QTimer m_dueTimer;
};
