#pragma once

#include "QRBLogThrottle.h"
#include "QRBMatchmakerTypes.h"
#include "QRBMatchmakingBackend.h"

#include <QElapsedTimer>
#include <QHash>
#include <QJsonArray>
#include <QObject>
#include <QSqlDatabase>
#include <QSqlError>
#include <QString>
#include <QStringList>
#include <QTimer>
#include <QVariant>

#include <chrono>
#include <functional>
#include <initializer_list>
#include <memory>
#include <optional>

class QSqlQuery;

/// \brief The match-making state shared by several instances in one PostgreSQL database. The
/// database is the only copy. The creates and answers of one pass of the event loop share one
/// transaction: its creates are inserted together, its answers lock their matches together and
/// are decided by the rules in their order of arrival, what they complete is paired once, and it
/// is committed before any of their answers is sent (commitBeforeAnswers()), which then looks up
/// the pass's requests together. That transaction never waits for a lock: an answer to a match
/// that another instance holds runs after it, in a transaction of its own. Pairing locks what it
/// takes (`FOR UPDATE SKIP LOCKED`), so that instances never pair a request twice or seat two
/// live matches at one table. Deadlines are the database's clock and are done by whichever
/// instance takes them first. Polls are answered from a copy at most cacheAge old. While the
/// database cannot be reached, everything answers Unavailable and the connection is opened again
/// by itself.
class QRBPostgresMatchmaker final : public QObject, public QRBMatchmakingBackend
{
    Q_OBJECT
    Q_DISABLE_COPY_MOVE(QRBPostgresMatchmaker)

public:
    static constexpr int schemaVersion = 2;
    /// How old a copy that answers a poll may be: what another instance changed shows within it.
    static constexpr std::chrono::milliseconds cacheAge{500};
    /// The same for a request that waits, which another instance may pair at any time.
    static constexpr std::chrono::milliseconds waitingCacheAge{50};
    /// How often each instance looks for due work (expiries, countdowns, purges, pairing).
    static constexpr std::chrono::milliseconds duePeriod{250};

    /// A libpq connection string without a password, and the form of it to show in a log.
    struct Address
    {
        QString options; // libpq key=value pairs
        QString shown;
    };
    /// Reads "postgresql://USER@HOST:PORT/DB?key=value" or libpq's "key=value ..." form. A
    /// password in either is refused: it belongs in PGPASSFILE, ~/.pgpass or a password file.
    static std::optional<Address> parseAddress(const QString &text, QString *error);
    /// Whether \a text names a PostgreSQL database rather than an SQLite file.
    static bool isAddress(const QString &text);

    explicit QRBPostgresMatchmaker(QRBMatchmaking::Settings settings, QObject *parent = nullptr);
    ~QRBPostgresMatchmaker() override;

    /// Connects, checks the schema and brings it up to date. False with \a error set when the
    /// server cannot be reached, the database holds tables of another program or comes from a
    /// newer version. \a password may be empty: libpq then reads PGPASSFILE or ~/.pgpass.
    bool open(const Address &address, const QString &password, QString *error);

    const QRBMatchmaking::Settings &settings() const override { return m_settings; }
    void runDue() override {} // the database's clock decides in every query; a timer does the rest
    QRBMatchmaking::CreateResult createRequest(const QString &names, int numPlayers, bool doubles,
                                               std::chrono::minutes ttl, QString *guid,
                                               bool bot = false) override;
    RequestState requestState(const QString &guid) override;
    void requestStateInPass(const QString &guid, const RequestStateDone &done) override;
    MatchState matchState(const QString &id) override;
    /// Answers at once, in a commit of its own (with whatever else the pass holds).
    QRBMatchmaking::AnswerResult answer(const QString &matchId, const QString &requestGuid,
                                        bool accepted) override;
    void answerInPass(const QString &matchId, const QString &requestGuid, bool accepted,
                      const AnswerDone &done) override;

    /// Expires, settles, purges and pairs what the database's clock says is due; the timer calls
    /// it every duePeriod. False while the database cannot be reached.
    bool tick();
    bool isConnected() const { return m_connected; }
    /// Commits the creates and answers of this pass and looks up its requests; false when they,
    /// or any since the last call, did not last (the database failed), so that their answers must
    /// not be sent. For the hook that runs before the answers go out.
    bool commitBeforeAnswers();

Q_SIGNALS:
    /// One line per state change or change of the connection, for the log.
    void logLine(const QString &line);

private:
    struct CachedRequest
    {
        qint64 fetchedAt = 0; // on m_monotonic
        bool missing = false;
        QString matchId;
    };
    struct CachedMatch
    {
        qint64 fetchedAt = 0;
        bool missing = false;
        QRBMatchmaking::Match match;
        qint64 remainingMs = 0; // by the database's clock when fetched
    };
    enum class Outcome { Commit, Rollback };
    // An answer of this pass, decided at its commit.
    struct PassAnswer
    {
        QString matchId;
        QString requestGuid;
        bool accepted = false;
        AnswerDone done;
        QRBMatchmaking::AnswerResult result = QRBMatchmaking::AnswerResult::Unavailable;
        bool expired = false;   // its countdown ran out, and nobody settled it yet
        bool elsewhere = false; // another instance holds the match
    };
    // False when a statement failed; m_lastError says why.
    using Body = std::function<bool(Outcome *outcome)>;
    struct Statements;

    bool connectDatabase(QString *error);
    bool ensureConnected();
    // A transaction begun on a live connection, with nothing pending from an earlier one.
    bool begin();
    bool beginCreates();
    // Runs by itself once the pass is done, and before any other transaction.
    bool commit();
    void committed();
    void forgetPending();
    bool migrate(QString *error);
    // Runs \a body in one transaction, again on a serialisation failure or a deadlock. False
    // when the database failed: nothing of it was committed, or (a lost commit) it is unknown.
    bool transaction(const Body &body);
    // Runs one of the prepared statements; nothing when it failed, with m_lastError set.
    QSqlQuery *run(int statement, std::initializer_list<QVariant> values);
    // The same for a lookup of one client's, whose failure, handled here, fails it alone.
    QSqlQuery *lookUp(int statement, std::initializer_list<QVariant> values, const QString &what);
    void handleFailure(const QString &what, const QString &detail);
    // A statement that the server refused, on a connection that still works.
    void logRefused(const QString &what, const QString &detail);
    void disconnectDatabase();
    void rollback();
    bool commitTransaction();
    // How many matches were proposed; -1 when a statement failed.
    int pairAll();
    // Reads the columns of a match's lookup from \a first on; false when its members are not a
    // matchmaker's.
    bool readMatch(const QSqlQuery &query, int first, const QString &id, CachedMatch *cached);
    bool fetchMatch(const QString &id, CachedMatch *cached);
    // Decides \a answers: one lock of their matches, the rules in their order of arrival, one
    // write. In the pass's transaction the lock never waits (\a wait false) and skips what
    // another instance holds. False when a statement failed.
    bool answerPass(QList<PassAnswer> *answers, bool wait, bool *pair);
    // After the pass's commit (\a committed: whether it lasted): the answers to matches that
    // another instance held, the countdowns they found over, and every answer's result.
    void finishAnswers(QList<PassAnswer> *answers, bool committed);
    // The pass's lookups of requests that no fresh copy answers, in one statement.
    void lookUpPass();
    bool settleDue();
    void sweepCaches();

    QRBMatchmaking::Settings m_settings;
    QString m_connection;
    QSqlDatabase m_db;
    std::unique_ptr<Statements> m_prepared;
    QSqlError m_lastError;
    bool m_connected = false;
    bool m_inTransaction = false;
    bool m_createsOpen = false;
    bool m_createsFailed = false;
    bool m_commitPosted = false;
    bool m_createsLost = false; // since the answers last went out
    bool m_pairInPass = false;  // the pass's transaction pairs before its commit
    // What one transaction logs and makes the caches forget, once it is committed.
    QStringList m_pendingLog;
    QStringList m_pendingMatches;
    QStringList m_pendingRequests;
    QHash<QString, QString> m_pendingKnown; // guid: its match id, as the transaction left it
    QHash<QString, CachedMatch> m_pendingMatchStates; // the same for the matches it answered
    QJsonArray m_pendingInserts;                      // the pass's creates, inserted at its commit
    QList<PassAnswer> m_passAnswers;                  // the pass's answers, decided at its commit
    QList<std::pair<QString, RequestStateDone>> m_passLookups; // and its lookups, after it
    QElapsedTimer m_monotonic;
    qint64 m_lastAttempt = -1'000'000;
    qint64 m_lastSweep = 0;
    qint64 m_lastCount = -1'000'000;
    qsizetype m_waiting = 0; // counted every second: the caps are approximate across instances
    qsizetype m_stored = 0;
    qsizetype m_plannedFor = 0;
    QHash<QString, CachedRequest> m_requests;
    QHash<QString, CachedMatch> m_matches;
    QTimer m_dueTimer;
    QRBLogThrottle m_throttle;
};
