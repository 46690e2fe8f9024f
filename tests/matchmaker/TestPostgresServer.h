#pragma once

#include <QProcess>
#include <QSqlDatabase>
#include <QString>
#include <QTemporaryDir>

#include <memory>

/// \brief A PostgreSQL server of a test's own: a cluster made by initdb in a temporary folder,
/// reached on a Unix socket in that folder only, so that it collides with nothing. As root it
/// runs as nobody, since the server refuses root.
class TestPostgresServer final
{
public:
    TestPostgresServer();
    ~TestPostgresServer();
    TestPostgresServer(const TestPostgresServer &) = delete;
    TestPostgresServer &operator=(const TestPostgresServer &) = delete;

    /// The folder of initdb and postgres, or empty when they are not installed.
    static QString binaries();

    /// Makes the cluster (the first time) and starts the server; false with \a error set.
    bool start(QString *error);
    /// A fast shutdown: the clients are cut off, what was committed stays.
    void stop();
    /// The same, without waiting for it to end: stop() waits.
    void beginStop();
    bool isRunning() const { return m_server && m_server->state() == QProcess::Running; }
    /// Stops (SIGSTOP) or continues (SIGCONT) the server and all its backends: a database that
    /// stalls, its connections open.
    void stall(bool stopped);

    /// libpq's key=value form for database \a db, as the matchmaker takes it.
    QString address(const QString &db) const;
    /// A new, empty database.
    bool createDatabase(const QString &db, QString *error);
    /// A connection of the test's own, to look at what the instances wrote.
    QSqlDatabase connect(const QString &db, QString *error);

private:
    QStringList asServerUser(const QString &program) const;

    QString m_bin;
    std::unique_ptr<QTemporaryDir> m_dir;
    std::unique_ptr<QProcess> m_server;
    bool m_initialised = false;
    int m_connections = 0;
};
