#pragma once

#include "QRBLogThrottle.h"

#include <QSqlDatabase>
#include <QSqlError>
#include <QString>
#include <QVariant>

#include <atomic>
#include <chrono>
#include <functional>
#include <initializer_list>
#include <memory>
#include <span>

class QSqlQuery;

/// \brief One connection to the shared database, on the thread that made it: connecting (at
/// most once a second while the server cannot be reached), the schema and its migrations, the
/// prepared statements, and what a failure means for the connection. It logs one line when the
/// database goes away and one when it is back; a statement that the server refused is logged at
/// most once a second per kind, with a count.
class QRBPostgresConnection final
{
public:
    static constexpr int schemaVersion = 3;
    /// The longest that one statement may run on the server.
    static constexpr std::chrono::milliseconds statementTimeout{2000};
    using Log = std::function<void(const QString &line)>;

    /// \a statements are the texts that run() prepares by index; \a tables how many tables this
    /// instance knows, each of which gets its row.
    QRBPostgresConnection(std::span<const char *const> statements, int tables, Log log);
    ~QRBPostgresConnection();
    QRBPostgresConnection(const QRBPostgresConnection &) = delete;
    QRBPostgresConnection &operator=(const QRBPostgresConnection &) = delete;

    /// Connects to \a options (shown as \a shown), checks the schema and brings it up to date.
    /// False with \a error set when the server cannot be reached, the database holds tables of
    /// another program or comes from a newer version. \a password may be empty: libpq then reads
    /// PGPASSFILE or ~/.pgpass.
    bool open(const QString &options, const QString &shown, const QString &password,
              QString *error);
    void close();
    /// From any thread.
    bool isConnected() const { return m_connected; }
    /// Connected, or connected again now; false while the server cannot be reached.
    bool ensureConnected();

    bool begin();
    void rollback();
    bool commit();
    /// Runs prepared statement \a statement; nothing when it failed, with lastError() set.
    QSqlQuery *run(int statement, std::initializer_list<QVariant> values);
    /// Runs a statement of no values once, outside the prepared ones.
    bool exec(const QString &statement);
    const QSqlError &lastError() const { return m_lastError; }
    /// After a failure of \a what: a refused statement is logged; a lost connection is closed,
    /// to be opened again by ensureConnected().
    void handleFailure(const QString &what, const QString &detail);
    /// Logs what the throttle held back once its second is over.
    void flushLog() { m_throttle.flush(); }

private:
    struct Statements;
    bool connectDatabase(QString *error);
    void disconnectDatabase();
    bool migrate(QString *error);

    std::span<const char *const> m_statements;
    int m_tables = 0;
    Log m_log;
    QString m_connection;
    QString m_options;
    QString m_password;
    QSqlDatabase m_db;
    std::unique_ptr<Statements> m_prepared;
    QSqlError m_lastError;
    std::atomic<bool> m_connected = false; // read from other threads too
    bool m_inTransaction = false;
    qint64 m_lastAttempt = -1'000'000; // on QRBPostgresReadCopy::steadyNow()
    QRBLogThrottle m_throttle;
};
