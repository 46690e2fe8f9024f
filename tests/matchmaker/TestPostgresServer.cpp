/*
 * Runs a private PostgreSQL for a test, from making its cluster to handing out connections.
 * start() finds the binaries, makes the cluster once, launches postgres as a child process and
 * tries real connections until one opens; after stop() it can be called again on the same data.
 * address() and connect() read the folder it creates, so they need an earlier start(), while
 * stop() and stall() do nothing when no server runs. One counter numbers the connections and tells
 * the destructor which names to release.
 */
#include "TestPostgresServer.h"

#include <QDir>
#include <QFile>
#include <QSqlError>
#include <QSqlQuery>
#include <QTest>

#include <grp.h>
#include <pwd.h>
#include <signal.h>
#include <unistd.h>

namespace {
constexpr int socketPort = 5432; // names the socket file only: it lives in our own folder
const char *const user = "qrb";
} // namespace

TestPostgresServer::TestPostgresServer() = default;

TestPostgresServer::~TestPostgresServer()
{
    // The server ends before the members go, since its data and socket are deleted along with
    // m_dir.
    stop();
    // Failed attempts took a number too, so after 3 calls of connect() the names are
    // test-postgres-0 to test-postgres-2. Callers must have dropped their QSqlDatabase copies by
    // now, or Qt warns that the connection is still in use.
    for (int i = 0; i < m_connections; ++i)
        QSqlDatabase::removeDatabase(QStringLiteral("test-postgres-%1").arg(i));
}

QString TestPostgresServer::binaries()
{
    // Debian keeps each major version apart; the newest one installed serves.
    QDir root(QStringLiteral("/usr/lib/postgresql"));
    QStringList versions = root.entryList(QDir::Dirs | QDir::NoDotAndDotDot);
    // Compared as numbers, since as text "9" would come before "16" in this descending order. A
    // name that is no whole number, such as "9.6", counts as 0 and goes last.
    std::sort(versions.begin(), versions.end(),
              [](const QString &a, const QString &b) { return a.toInt() > b.toInt(); });
    for (const QString &version : versions) {
        const QString bin = root.filePath(version + QStringLiteral("/bin"));
        if (QFile::exists(bin + QStringLiteral("/initdb")) &&
            QFile::exists(bin + QStringLiteral("/postgres")))
            return bin;
    }
    return {};
}

// Returns the program first, so that callers append their arguments and then split off the head.
// setpriv replaces itself with the program, so the process id that QProcess reports is the
// server's own, which beginStop() and stall() rely on.
QStringList TestPostgresServer::asServerUser(const QString &program) const
{
    if (geteuid() != 0)
        return {program};
    const passwd *nobody = getpwnam("nobody");
    return {QStringLiteral("setpriv"),
            QStringLiteral("--reuid=%1").arg(nobody ? nobody->pw_uid : 65534),
            QStringLiteral("--regid=%1").arg(nobody ? nobody->pw_gid : 65534),
            QStringLiteral("--clear-groups"), program};
}

bool TestPostgresServer::start(QString *error)
{
    if (isRunning())
        return true;
    // Set only once initdb has succeeded: a failed first start is tried again in a new folder,
    // while a restart skips this block and finds its old data.
    if (!m_initialised) {
        m_bin = binaries();
        if (m_bin.isEmpty()) {
            *error = QStringLiteral("PostgreSQL's initdb and postgres are not installed");
            return false;
        }
        m_dir = std::make_unique<QTemporaryDir>();
        // QTemporaryDir lets only its owner in, so without the chown initdb, running as nobody,
        // could not write there.
        if (geteuid() == 0) {
            const passwd *nobody = getpwnam("nobody");
            if (!nobody || chown(qPrintable(m_dir->path()), nobody->pw_uid, nobody->pw_gid) != 0) {
                *error = QStringLiteral("cannot give the cluster's folder to nobody");
                return false;
            }
        }
        QStringList initdb = asServerUser(m_bin + QStringLiteral("/initdb"));
        initdb << QStringLiteral("-D") << m_dir->filePath(QStringLiteral("data"))
               << QStringLiteral("-U") << QLatin1String(user) << QStringLiteral("--auth=trust")
               << QStringLiteral("-E") << QStringLiteral("UTF8") << QStringLiteral("--no-sync");
        QProcess process;
        process.setProcessChannelMode(QProcess::MergedChannels);
        // takeFirst() removes the program from the list, and start() takes that list by reference,
        // so it sees only the arguments that are left.
        process.start(initdb.takeFirst(), initdb);
        if (!process.waitForFinished(60000) || process.exitCode() != 0) {
            *error = QStringLiteral("initdb failed: ") + QString::fromLocal8Bit(process.readAll());
            return false;
        }
        m_initialised = true;
    }
    QStringList postgres = asServerUser(m_bin + QStringLiteral("/postgres"));
    // Durability against a machine's crash is not what these tests look at: fsync off.
    postgres << QStringLiteral("-D") << m_dir->filePath(QStringLiteral("data"))
             << QStringLiteral("-k") << m_dir->path() << QStringLiteral("-p")
             << QString::number(socketPort) << QStringLiteral("-c")
             << QStringLiteral("listen_addresses=") << QStringLiteral("-c")
             << QStringLiteral("fsync=off") << QStringLiteral("-c")
             << QStringLiteral("max_connections=60");
    m_server = std::make_unique<QProcess>();
    m_server->setProcessChannelMode(QProcess::MergedChannels);
    m_server->setStandardOutputFile(m_dir->filePath(QStringLiteral("server.log")),
                                    QIODevice::Append);
    m_server->start(postgres.takeFirst(), postgres);
    if (!m_server->waitForStarted(10000)) {
        *error = QStringLiteral("postgres did not start");
        return false;
    }
    // Ready once a connection succeeds.
    QString last;
    // A server that has exited ends the wait at once instead of using up the 30 seconds, so true
    // does not yet mean ready; the isRunning() check below tells the two apart. qWaitFor runs the
    // event loop between tries, which lets QProcess notice the exit.
    const bool ready = QTest::qWaitFor(
        [&] {
            if (!isRunning())
                return true;
            QSqlDatabase db = connect(QStringLiteral("postgres"), &last);
            const bool open = db.isOpen();
            db.close();
            return open;
        },
        30000);
    if (!ready || !isRunning()) {
        QFile log(m_dir->filePath(QStringLiteral("server.log")));
        *error =
            QStringLiteral("postgres is not ready: ") + last +
            (log.open(QIODevice::ReadOnly) ? QString::fromLocal8Bit(log.readAll()) : QString());
        return false;
    }
    return true;
}

void TestPostgresServer::beginStop()
{
    if (isRunning())
        ::kill(pid_t(m_server->processId()), SIGINT); // fast shutdown
}

void TestPostgresServer::stop()
{
    if (!isRunning())
        return;
    beginStop();
    // A server held by stall(true) cannot act on the SIGINT, so it gets here after 30 seconds and
    // is killed outright.
    if (!m_server->waitForFinished(30000)) {
        m_server->kill();
        m_server->waitForFinished();
    }
}

QString TestPostgresServer::address(const QString &db) const
{
    // To libpq a host that starts with a slash is a socket folder, and the port completes the file
    // name: /tmp/x with 5432 means /tmp/x/.s.PGSQL.5432.
    return QStringLiteral("host=%1 port=%2 user=%3 dbname=%4")
        .arg(m_dir->path())
        .arg(socketPort)
        .arg(QLatin1String(user), db);
}

bool TestPostgresServer::createDatabase(const QString &db, QString *error)
{
    QSqlDatabase admin = connect(QStringLiteral("postgres"), error);
    if (!admin.isOpen())
        return false;
    // Closed again: one left open per database ran the server out of connections.
    bool created = false;
    {
        // The query has a block of its own so that it is gone before the connection closes. The
        // chain stops at the first failure, so lastError() belongs to the statement that failed.
        QSqlQuery query(admin);
        // The name is the test's own, never a client's.
        created =
            query.exec(QStringLiteral("SET client_min_messages = warning")) &&
            query.exec(QStringLiteral("DROP DATABASE IF EXISTS \"%1\" WITH (FORCE)").arg(db)) &&
            query.exec(QStringLiteral("CREATE DATABASE \"%1\"").arg(db));
        if (!created)
            *error = query.lastError().text();
    }
    admin.close();
    return created;
}

// The connection is returned even when it did not open, so callers test isOpen(). A success leaves
// the error text untouched, including one from an earlier try.
QSqlDatabase TestPostgresServer::connect(const QString &db, QString *error)
{
    QSqlDatabase connection = QSqlDatabase::addDatabase(
        QStringLiteral("QPSQL"), QStringLiteral("test-postgres-%1").arg(m_connections++));
    connection.setHostName(m_dir->path());
    connection.setPort(socketPort);
    connection.setUserName(QLatin1String(user));
    connection.setDatabaseName(db);
    if (!connection.open())
        *error = connection.lastError().text();
    return connection;
}

void TestPostgresServer::stall(bool stopped)
{
    // A stopped process has not ended, so isRunning() still holds when stall(false) comes to wake
    // it.
    if (!isRunning())
        return;
    const qint64 postmaster = m_server->processId();
    const int signal = stopped ? SIGSTOP : SIGCONT;
    // The postmaster first, so that it starts no backend that the loop below misses.
    if (stopped)
        ::kill(pid_t(postmaster), signal);
    for (const QString &entry : QDir(QStringLiteral("/proc")).entryList(QDir::Dirs)) {
        bool isPid = false;
        const qint64 pid = entry.toLongLong(&isPid);
        if (!isPid)
            continue;
        QFile stat(QStringLiteral("/proc/%1/stat").arg(entry));
        if (!stat.open(QIODevice::ReadOnly))
            continue;
        // "pid (name) state ppid ...": the name may hold blanks, not a ')'.
        const QByteArray line = stat.readAll();
        // For "812 (postgres) S 800 ..." the cut leaves "S 800 ...", so fields[1] is the parent's
        // id, 800.
        const QList<QByteArray> fields = line.mid(line.lastIndexOf(')') + 2).split(' ');
        if (fields.size() > 1 && fields[1].toLongLong() == postmaster)
            ::kill(pid_t(pid), signal);
    }
    if (!stopped)
        ::kill(pid_t(postmaster), signal);
}
