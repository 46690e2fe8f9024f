#pragma once

#include "QRBMatchmakerTypes.h"
#include "QRBMatchmakingBackend.h"
#include "QRBPostgresReadCopy.h"
#include "QRBPostgresWorker.h"

#include <QElapsedTimer>
#include <QList>
#include <QObject>
#include <QString>
#include <QThread>
#include <QTimer>

#include <chrono>
#include <functional>
#include <map>
#include <memory>
#include <optional>

/// \brief The match-making state shared by several instances in one PostgreSQL database, as the
/// event loop sees it. The database is the only copy, and its statements run on a thread of its
/// own (QRBPostgresWorker), so that the loop keeps answering whatever the database does. The
/// jobs of one pass of the loop go to that thread together; polls are answered from the read
/// copy while it is fresh. Every job is answered within answerDeadline: by the database, or
/// Unavailable, in which case the thread skips it, or rolls back the pass that holds it.
class QRBPostgresMatchmaker final : public QObject, public QRBMatchmakingBackend
{
    Q_OBJECT
    Q_DISABLE_COPY_MOVE(QRBPostgresMatchmaker)

public:
    static constexpr int schemaVersion = QRBPostgresWorker::schemaVersion;
    static constexpr std::chrono::milliseconds duePeriod = QRBPostgresWorker::duePeriod;
    /// The longest that an answer waits for the database.
    static constexpr std::chrono::milliseconds answerDeadline{2000};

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
    /// Waits for the database's thread to end its statement, if one runs.
    ~QRBPostgresMatchmaker() override;

    /// Connects, checks the schema and brings it up to date, waiting for it. False with \a error
    /// set when the server cannot be reached, the database holds tables of another program or
    /// comes from a newer version. \a password may be empty: libpq then reads PGPASSFILE or
    /// ~/.pgpass.
    bool open(const Address &address, const QString &password, QString *error);

    const QRBMatchmaking::Settings &settings() const override { return m_settings; }
    void runDue() override {} // the database's clock decides in every query; a timer does the rest
    void createRequest(const NewRequest &request, const Done<Created> &done) override;
    void requestState(const QString &guid, const Done<RequestState> &done) override;
    void matchState(const QString &id, const Done<MatchState> &done) override;
    void answer(const QString &matchId, const QString &requestGuid, bool accepted,
                const Done<QRBMatchmaking::AnswerResult> &done) override;
    /// Read again once it is older than the read copy's age, for all who wait for it at once.
    void lobby(const Done<LobbyPtr> &done) override;

    /// Does what is due now, waiting for it; false while the database cannot be reached.
    bool tick();
    bool isConnected() const { return m_worker->isConnected(); }

Q_SIGNALS:
    /// One line per state change or change of the connection, for the log.
    void logLine(const QString &line);

private:
    using Job = QRBPostgresWorker::Job;
    using Result = QRBPostgresWorker::Result;
    struct Waiting
    {
        qint64 deadline = 0; // on QRBPostgresReadCopy::steadyNow()
        QRBPostgresWorker::TicketPtr ticket;
        std::function<void(const Result *)> done; // null: the database did not answer in time
    };
    void submit(Job job, std::function<void(const Result *)> done);
    void send();
    void deliver(const QRBPostgresWorker::Delivery &delivery);
    void expire();

    QRBMatchmaking::Settings m_settings;
    QRBPostgresReadCopy m_copy;
    QThread m_thread;
    QRBPostgresWorker *m_worker = nullptr; // on m_thread
    QList<Job> m_batch;                    // this pass's jobs, sent at its end
    std::map<quint64, Waiting> m_waiting;  // by id, which is also the order of their deadlines
    quint64 m_nextId = 1;
    QTimer m_deadline;
    bool m_sendPosted = false;
    bool m_stalled = false; // said in the log once, until the database answers again
    LobbyPtr m_lobby;
    qint64 m_lobbyFetchedAt = 0;          // on QRBPostgresReadCopy::steadyNow()
    QList<Done<LobbyPtr>> m_lobbyWaiting; // while its lookup runs
};
