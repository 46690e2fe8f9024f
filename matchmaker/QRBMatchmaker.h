#pragma once

#include <QHash>
#include <QList>
#include <QObject>
#include <QString>
#include <QStringList>

#include <array>
#include <chrono>
#include <functional>
#include <optional>

/// \brief The match-making state: waiting requests, proposed matches and tables. It pairs
/// requests first come, first served, at free tables, and runs every countdown and expiry off
/// an injected clock so that tests need not wait.
class QRBMatchmaker final : public QObject
{
    Q_OBJECT
    Q_DISABLE_COPY_MOVE(QRBMatchmaker)

public:
    using Clock = std::function<std::chrono::milliseconds()>;

    struct Settings
    {
        QStringList tables{QStringLiteral("Table 1")};
        std::chrono::seconds acceptTime{30};
        std::chrono::minutes tableTime{20};       // a confirmed match keeps its table this long
        std::chrono::minutes settledLifetime{10}; // a settled match stays readable this long
        qsizetype maxWaiting = 10000;
    };

    enum class Answer { Waiting, Accepted, Rejected };
    enum class CreateResult { Created, Full };
    enum class AnswerResult { Recorded, UnknownMatch, ForeignRequest, Settled };

    struct Request
    {
        QString guid;
        QString names;
        int numPlayers = 1;
        bool doubles = false;
        std::chrono::milliseconds expires{};
        QString matchId; // set once the request is in a match
        bool bot = false;
    };

    struct Team
    {
        QStringList requests;
        QString names;
    };

    struct Match
    {
        QString id;
        qsizetype table = -1;
        std::array<Team, 2> teams;
        QHash<QString, Answer> answers; // by request guid
        std::chrono::milliseconds deadline{};
        int scheduled = 0;
        std::chrono::milliseconds settledAt{};

        Answer teamAnswer(qsizetype team) const;
    };

    explicit QRBMatchmaker(Settings settings, Clock clock = steadyClock(),
                           QObject *parent = nullptr);
    ~QRBMatchmaker() override;

    static Clock steadyClock();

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

    /// Expires, settles, frees and pairs by the clock; call it about once a second.
    void tick();

    QList<const Request *> waitingRequests() const;
    qsizetype waitingCount() const { return m_waiting.size(); }

Q_SIGNALS:
    /// One line per state change, for the log.
    void logLine(const QString &line);
    void matchProposed(const QString &matchId);

private:
    struct Table
    {
        std::chrono::milliseconds busyUntil = std::chrono::milliseconds::min();
    };

    static QString randomId();
    static QString shortId(const QString &id) { return id.left(8); }
    void expireRequests();
    void settleByClock();
    void settle(Match &match, int scheduled);
    void pair();
    std::optional<qsizetype> freeTable() const;
    void propose(std::array<Team, 2> teams, qsizetype table);

    Settings m_settings;
    Clock m_clock;
    QHash<QString, Request> m_requests;
    QStringList m_waiting; // guids, oldest first
    QHash<QString, Match> m_matches;
    QList<Table> m_tables;
};
