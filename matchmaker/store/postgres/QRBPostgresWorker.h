#pragma once

#include "QRBMatchmakerTypes.h"
#include "QRBMatchmakingBackend.h"
#include "QRBPostgresConnection.h"
#include "QRBPostgresReadCopy.h"

#include <QHash>
#include <QJsonArray>
#include <QList>
#include <QMutex>
#include <QObject>
#include <QString>
#include <QStringList>
#include <QTimer>
#include <QVariant>

#include <atomic>
#include <chrono>
#include <functional>
#include <initializer_list>
#include <memory>

class QSqlQuery;

/// \brief The shared state's work in PostgreSQL, on a thread of its own with its own connection,
/// so that a database that stalls never holds the instance's event loop. It takes the jobs that
/// the event loop submitted as they come, all that waited at once: one pass, in one transaction
/// for its creates and answers, which are inserted together, lock their matches together and are
/// decided by the rules in their order of arrival; what they complete is paired once; then the
/// pass's lookups. That transaction never waits for a lock: an answer to a match that another
/// instance holds runs after it, in a transaction of its own. Pairing locks what it takes (`FOR
/// UPDATE SKIP LOCKED`), so that instances never pair a request twice or seat two live matches
/// at one table. Deadlines are the database's clock and are done by whichever instance takes them
/// first. A job that the event loop gave up on is skipped, and a pass with such a write is rolled
/// back rather than committed. While the database cannot be reached, every job answers
/// Unavailable and the connection is opened again by itself.
class QRBPostgresWorker final : public QObject
{
    Q_OBJECT
    Q_DISABLE_COPY_MOVE(QRBPostgresWorker)

public:
    static constexpr int schemaVersion = QRBPostgresConnection::schemaVersion;
    /// How often each instance looks for due work (expiries, countdowns, purges, pairing).
    static constexpr std::chrono::milliseconds duePeriod{250};

    /// Where a job stands; the event loop and this thread both move it on.
    enum class Ticket : int { Queued, Taken, Committing, Abandoned };
    using TicketPtr = std::shared_ptr<std::atomic<Ticket>>;
    struct Job
    {
        enum class Kind { Create, Answer, RequestLookup, MatchLookup, Lobby };
        Kind kind = Kind::RequestLookup;
        quint64 id = 0;
        TicketPtr ticket;
        QRBMatchmakingBackend::NewRequest create;
        QString key;  // the request's guid or the match's id
        QString guid; // an answer's request
        bool accepted = false;
    };
    struct Result
    {
        quint64 id = 0;
        QRBMatchmakingBackend::Created created;
        QRBMatchmakingBackend::RequestState request;
        QRBPostgresReadCopy::Match match;
        QRBMatchmaking::AnswerResult answer = QRBMatchmaking::AnswerResult::Unavailable;
        QRBMatchmakingBackend::LobbyPtr lobby; // null when the database failed
    };
    struct Delivery
    {
        QList<Result> results;
        QRBPostgresReadCopy::Update update;
    };
    /// Called on this thread with what a pass or a due pass found.
    using Deliver = std::function<void(const Delivery &)>;

    QRBPostgresWorker(QRBMatchmaking::Settings settings, Deliver deliver);
    ~QRBPostgresWorker() override;

    /// From any thread: the jobs go into the next pass.
    void submit(QList<Job> jobs);

    /// On this thread. Connects to \a options (shown as \a shown), checks the schema and brings
    /// it up to date. False with \a error set when the server cannot be reached, the database holds
    /// tables of another program or comes from a newer version. \a password may be empty: libpq
    /// then reads PGPASSFILE or
    /// ~/.pgpass.
    bool open(const QString &options, const QString &shown, const QString &password,
              QString *error);
    /// Expires, settles, purges and pairs what the database's clock says is due; the timer calls
    /// it every duePeriod. False while the database cannot be reached.
    bool tick();
    /// Closes the connection, on this thread, before it ends.
    void close();
    /// From any thread.
    bool isConnected() const { return m_db.isConnected(); }

Q_SIGNALS:
    /// One line per state change or change of the connection, for the log.
    void logLine(const QString &line);

private:
    // The pass's transaction: none open, open, or failed (to be rolled back at its end).
    enum class PassState { Idle, Open, Failed };
    enum class Outcome { Commit, Rollback };
    // An answer of this pass, decided at its commit.
    struct PassAnswer
    {
        QString matchId;
        QString requestGuid;
        bool accepted = false;
        qsizetype result = -1; // its slot in the pass's results
        QRBMatchmaking::AnswerResult decided = QRBMatchmaking::AnswerResult::Unavailable;
        bool expired = false;   // its countdown ran out, and nobody settled it yet
        bool elsewhere = false; // another instance holds the match
    };
    // False when a statement failed; the connection's lastError() says why.
    using Body = std::function<bool(Outcome *outcome)>;

    void runPass();
    // A transaction begun on a live connection, with nothing pending from an earlier one.
    bool begin();
    bool beginPass();
    // Ends the pass's transaction: committed unless it failed or one of \a writes was given up.
    bool commit(const QList<TicketPtr> &writes);
    void committed();
    void forgetPending();
    // Runs \a body in one transaction, again on a serialisation failure or a deadlock. False
    // when the database failed: nothing of it was committed, or (a lost commit) it is unknown.
    bool transaction(const Body &body);
    // Runs one of the prepared statements; nothing when it failed, which fails the pass.
    QSqlQuery *run(int statement, std::initializer_list<QVariant> values);
    void handleFailure(const QString &what, const QString &detail);
    // How many matches were proposed; -1 when a statement failed.
    int pairAll();
    // Reads the columns of a match's lookup from \a first on; false when its members are not a
    // matchmaker's.
    bool readMatch(const QSqlQuery &query, int first, const QString &id,
                   QRBPostgresReadCopy::Match *cached);
    // The pass's lookups of matches (slot in \a results, id), in one statement.
    void lookUpMatches(const QList<std::pair<qsizetype, QString>> &slots, QList<Result> *results);
    // Decides \a answers: one lock of their matches, the rules in their order of arrival, one
    // write. In the pass's transaction the lock never waits (\a wait false) and skips what
    // another instance holds. False when a statement failed.
    bool answerPass(QList<PassAnswer> *answers, bool wait, bool *pair);
    // After the pass's commit (\a committed: whether it lasted): the answers to matches that
    // another instance held, the countdowns they found over, and every answer's result.
    void finishAnswers(QList<PassAnswer> *answers, bool committed, QList<Result> *results);
    // When some of the pass's answers wait for a match that another instance holds: delivers
    // at once what the pass's commit decided, which is neither such an answer nor a lookup
    // (marked in \a lookups). Which results it sent.
    QList<bool> deliverDecided(bool lasted, const QList<Result> &results,
                               const QList<bool> &lookups);
    // The pass's lookups of requests, in one statement.
    void lookUpRequests(const QList<qsizetype> &slots, QList<Result> *results,
                        const QStringList &guids);
    // The lobby as the pass left it, in one statement; null when it failed.
    QRBMatchmakingBackend::LobbyPtr lookUpLobby();
    bool settleDue();
    QRBMatchmaking::CreateResult create(const QRBMatchmakingBackend::NewRequest &request,
                                        QString *guid);

    QRBMatchmaking::Settings m_settings;
    Deliver m_deliver;
    QMutex m_queueLock;
    QList<Job> m_queue;       // under m_queueLock
    bool m_runPosted = false; // under m_queueLock
    QRBPostgresConnection m_db;
    PassState m_pass = PassState::Idle;
    // What one transaction logs and makes the read copy forget or know, once it is committed.
    QStringList m_pendingLog;
    QRBPostgresReadCopy::Update m_pendingUpdate;
    QRBPostgresReadCopy::Update m_update; // committed, for the next delivery
    QJsonArray m_pendingInserts;          // the pass's creates, inserted at its commit
    QList<PassAnswer> m_passAnswers;      // the pass's answers, decided at its commit
    qint64 m_lastCount = -1'000'000;
    qsizetype m_waiting = 0; // counted every second: the caps are approximate across instances
    qsizetype m_stored = 0;
    qsizetype m_plannedFor = 0;
    QTimer m_dueTimer;
};
