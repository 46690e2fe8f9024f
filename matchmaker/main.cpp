/*
 * Starts the match-making server: turns the command line into settings, opens the storage, puts
 * the HTTP server in front of it and runs the Qt event loop until exit. The form of --database
 * decides the way taken: a PostgreSQL address goes to serveShared(), while a path or ":memory:"
 * stays in main() with the SQLite store and the optional demo bot. Both ways share startServer(),
 * the connection limit and the TLS setup. Each object refers to one built before it, so the order
 * of the declarations is also the order that keeps them valid at shutdown.
 */
#include "QRBDemoBot.h"
#include "QRBHttpServer.h"
#include "QRBMatchmaker.h"
#include "QRBMatchmakerService.h"
#include "QRBMatchmakerStore.h"
#include "QRBPostgresMatchmaker.h"

#include <QCommandLineParser>
#include <QCoreApplication>
#include <QDir>
#include <QFile>
#include <QFileInfo>
#include <QSslCertificate>
#include <QSslKey>
#include <QSslSocket>
#include <QTextStream>
#include <QTimer>

#include <QHostInfo>

#include <csignal>
#include <functional>
#include <memory>
#ifdef Q_OS_UNIX
#include <sys/resource.h>
#include <sys/stat.h>
#endif

namespace {
// One stream for all of stdout, built on first use. Its buffer holds the half line that
// startServer() leaves until the caller's Qt::endl sends the whole line out.
QTextStream &out()
{
    static QTextStream stream(stdout);
    return stream;
}

// The option's value as an int above zero; "0", "-5", "abc" and a number too large for int all
// come back empty. main() collects these results and refuses them together in one check.
std::optional<int> positive(const QCommandLineParser &parser, const QCommandLineOption &option)
{
    bool ok = false;
    const int value = parser.value(option).toInt(&ok);
    return ok && value > 0 ? std::optional<int>(value) : std::nullopt;
}

QTextStream &err()
{
    static QTextStream stream(stderr);
    return stream;
}

// QStandardPaths has StateLocation only from Qt 6.7 on.
QString defaultDatabase()
{
    // Unset, empty and relative values are all treated alike and give way to ~/.local/state: the
    // XDG rules ask for absolute paths, and a relative one would move the database with the
    // working directory.
    QString state = qEnvironmentVariable("XDG_STATE_HOME");
    if (state.isEmpty() || QDir::isRelativePath(state))
        state = QDir::homePath() + u"/.local/state";
    return state + u"/qrb-matchmaker/matchmaker.sqlite";
}

#ifdef Q_OS_UNIX
// Descriptors that are not connections: the database and its WAL, the listening socket, the
// event loop's own, and newcomers at the cap, each held while it is let in or turned away.
constexpr rlim_t spareDescriptors = 128;

// Raises the soft limit on open files to what \a connections need, up to the hard limit; returns
// how many connections fit.
int fitConnections(int connections)
{
    // When the limit cannot even be read, the number asked for is returned unchanged, so the start
    // goes on without a check.
    rlimit limit{};
    if (getrlimit(RLIMIT_NOFILE, &limit) != 0)
        return connections;
    // The default of 10000 connections needs 10000 + 128 = 10128 descriptors.
    const rlim_t needed = rlim_t(connections) + spareDescriptors;
    if (limit.rlim_cur < needed) {
        rlimit raised = limit;
        // A process may raise its soft limit up to the hard one without privileges, so the wish is
        // cut there: with a hard limit of 4096, 4096 is set and not 10128. If the call fails,
        // limit keeps the old values and the count below rests on those.
        raised.rlim_cur = std::min(needed, limit.rlim_max);
        if (setrlimit(RLIMIT_NOFILE, &raised) == 0)
            limit = raised;
    }
    if (limit.rlim_cur >= needed)
        return connections;
    // Compared before subtracting because rlim_t is unsigned and would wrap round below the
    // reserve. A limit of 4096 leaves 4096 - 128 = 3968 connections; one of 100 leaves 0, on which
    // main() stops.
    const int fit = limit.rlim_cur > spareDescriptors ? int(limit.rlim_cur - spareDescriptors) : 0;
    err() << "qrb-matchmaker: the open-file limit is " << qulonglong(limit.rlim_cur)
          << ", which leaves room for " << fit << " of the " << connections
          << " connections asked for; raise it (LimitNOFILE= or ulimit -Hn)" << Qt::endl;
    return fit;
}
#else
// Windows has no soft limit on sockets to raise.
int fitConnections(int connections)
{
    return connections;
}
#endif

// Where to listen, as parseListen() reads it. Port 0 is valid and lets the system pick a free
// port.
struct ListenAddress
{
    QHostAddress host;
    quint16 port = 0;
};

// HOST:PORT, with HOST an IPv4 address, a host name, or an IPv6 address in brackets as in a URL
// ([::]:8080); a bare IPv6 address takes its last colon as the port's.
std::optional<ListenAddress> parseListen(const QString &text)
{
    // The last colon splits host from port: "[::]:8080" gives "[::]" and 8080, and "::1:8080"
    // gives "::1" and 8080. No colon (-1) and an empty host (0) are both refused here.
    const qsizetype colon = text.lastIndexOf(u':');
    if (colon <= 0)
        return std::nullopt;
    bool portOk = false;
    // Parsed as a uint and then held to 65535, so that 70000 is refused rather than wrapped by the
    // cast to quint16 at the end. An empty port fails too, as does "[::1]" alone, whose last colon
    // leaves "1]".
    const uint port = text.mid(colon + 1).toUInt(&portOk);
    if (!portOk || port > 65535)
        return std::nullopt;
    QString name = text.left(colon);
    const bool bracketed = name.startsWith(u'[') && name.endsWith(u']');
    if (bracketed)
        name = name.mid(1, name.size() - 2);
    // Stays null when the text is not a literal address, which is what sends a host name on to the
    // lookup below.
    QHostAddress host(name);
    if (bracketed && host.protocol() != QAbstractSocket::IPv6Protocol)
        return std::nullopt;
    // A name with a stray bracket, such as "[::1", skips the lookup and ends as a bad address. The
    // lookup blocks, which holds nobody up as the event loop is not running yet.
    if (host.isNull() && !bracketed && !name.contains(u'[')) {
        // Looked up once, at start-up; the first address it has is the one served.
        const QList<QHostAddress> found = QHostInfo::fromName(name).addresses();
        if (!found.isEmpty())
            host = found.constFirst();
    }
    if (host.isNull())
        return std::nullopt;
    return ListenAddress{host, quint16(port)};
}

// Builds the server's TLS settings from two PEM files. On failure it has already told stderr the
// reason, so main() only needs to return its exit code.
std::optional<QSslConfiguration> loadTls(const QString &certPath, const QString &keyPath)
{
    if (!QSslSocket::supportsSsl()) {
        err() << "qrb-matchmaker: this Qt has no TLS backend" << Qt::endl;
        return std::nullopt;
    }
    // The file may hold several certificates, and they are presented in the file's order: the
    // server's own has to come first, followed by its intermediates.
    const QList<QSslCertificate> chain = QSslCertificate::fromPath(certPath, QSsl::Pem);
    if (chain.isEmpty()) {
        err() << "qrb-matchmaker: no PEM certificate in " << certPath << Qt::endl;
        return std::nullopt;
    }
    QFile keyFile(keyPath);
    if (!keyFile.open(QIODevice::ReadOnly)) {
        err() << "qrb-matchmaker: cannot read " << keyPath << ": " << keyFile.errorString()
              << Qt::endl;
        return std::nullopt;
    }
    const QByteArray pem = keyFile.readAll();
    // QSslKey must be told the algorithm and does not detect it, so RSA is tried first and EC when
    // that gives a null key. No passphrase is passed, which is why an encrypted key ends as null
    // as well.
    QSslKey key(pem, QSsl::Rsa, QSsl::Pem);
    if (key.isNull())
        key = QSslKey(pem, QSsl::Ec, QSsl::Pem);
    if (key.isNull()) {
        // The key's text stays out of every message.
        err() << "qrb-matchmaker: " << keyPath
              << " holds no unencrypted RSA or EC private key in PEM" << Qt::endl;
        return std::nullopt;
    }
    QSslConfiguration configuration = QSslConfiguration::defaultConfiguration();
    configuration.setLocalCertificateChain(chain);
    configuration.setPrivateKey(key);
    // Clients are not asked for a certificate; TLS identifies only the server here.
    configuration.setPeerVerifyMode(QSslSocket::VerifyNone);
    configuration.setProtocol(QSsl::TlsV1_2OrLater);
    return configuration;
}

// The HTTP server in front of \a service, listening on \a host and \a port; null, once stderr
// says why, when it cannot listen (\a shown names the address there).
std::unique_ptr<QRBHttpServer> startServer(QRBMatchmakerService &service,
                                           const QRBHttpServer::Limits &limits,
                                           const std::optional<QSslConfiguration> &tls,
                                           const QHostAddress &host, quint16 port,
                                           const QString &shown)
{
    // The handler keeps a reference to service, so the service has to outlive the returned server.
    // Callers ensure this by declaring the service first: locals are destroyed in reverse order.
    auto server = std::make_unique<QRBHttpServer>(
        [&service](const QRBHttpServer::Request &request, const QRBHttpServer::Reply &reply) {
            service.handle(request, reply);
        },
        limits);
    if (tls)
        server->setTls(*tls);
    const quint16 bound = server->listen(host, port);
    if (bound == 0) {
        err() << "qrb-matchmaker: cannot listen on " << shown << ": " << server->errorString()
              << Qt::endl;
        return nullptr;
    }
    // The start of the line that scripts and tests wait for; the caller ends it.
    const QString shownHost = host.protocol() == QAbstractSocket::IPv6Protocol
                                  ? u'[' + host.toString() + u']'
                                  : host.toString();
    out() << "Listening on " << (tls ? "https" : "http") << "://" << shownHost << ':' << bound;
    return server;
}

// Several instances on one PostgreSQL database: the state is the database's. The creates of a
// pass are committed before the answers go out; no demo bot (it needs the state in memory).
int serveShared(const QString &database, const QString &passwordFile,
                const QRBMatchmaker::Settings &settings, const QRBHttpServer::Limits &limits,
                const std::optional<QSslConfiguration> &tls, const QHostAddress &host, quint16 port)
{
    QString error;
    // Returns 2 for an address that does not parse, 3 when the password file or the database
    // cannot be opened and 1 when listening fails; otherwise the event loop's own exit code.
    const std::optional<QRBPostgresMatchmaker::Address> address =
        QRBPostgresMatchmaker::parseAddress(database, &error);
    if (!address) {
        // The string itself stays out of the message: it may hold a password.
        err() << "qrb-matchmaker: --database: " << error << Qt::endl;
        return 2;
    }
    QString password;
    // Without the option the password stays empty, and the sources named in the help of --database
    // remain, such as ~/.pgpass.
    if (!passwordFile.isEmpty()) {
        QFile file(passwordFile);
        if (!file.open(QIODevice::ReadOnly)) {
            err() << "qrb-matchmaker: cannot read " << passwordFile << ": " << file.errorString()
                  << Qt::endl;
            return 3;
        }
        // Only the first line counts; trimmed() takes off its line end, along with any blanks at
        // either side.
        password = QString::fromUtf8(file.readLine()).trimmed();
    }
    QRBPostgresMatchmaker matchmaker(settings);
    // Connected before open(), so that lines logged while connecting are printed too.
    QObject::connect(&matchmaker, &QRBPostgresMatchmaker::logLine, &matchmaker,
                     [](const QString &line) { out() << line << Qt::endl; });
    if (!matchmaker.open(*address, password, &error)) {
        err() << "qrb-matchmaker: " << error << Qt::endl;
        return 3;
    }
    password.fill(u'\0');
    QRBMatchmakerService service(matchmaker);
    // Declared last and so destroyed first, while the service and matchmaker it reaches through
    // its handler still exist.
    const std::unique_ptr<QRBHttpServer> server = startServer(
        service, limits, tls, host, port, host.toString() + u':' + QString::number(port));
    if (!server)
        return 1;
    // Ends the line begun in startServer(). It prints the address's shown form and not the
    // database argument, which may hold a password.
    out() << " with " << settings.tables.size() << " table(s); shared database " << address->shown
          << Qt::endl;
    return QCoreApplication::exec();
}
} // namespace

// Exit codes: 1 when no connection fits or the server cannot listen, 2 for bad options, 3 for
// trouble with the database or its password file, 4 for TLS files that cannot be used. Once
// running, the code is the event loop's.
int main(int argc, char *argv[])
{
    // Qt's own poll() loop costs far less per wakeup than GLib's at thousands of sockets
    // (measured: 5.6x the throughput at 10,000 connections).
    if (!qEnvironmentVariableIsSet("QT_NO_GLIB"))
        qputenv("QT_NO_GLIB", "1");
#ifdef Q_OS_UNIX
    // The database holds every guid, and a guid answers a match: its folder and files are the
    // service's alone.
    umask(077);
    // A peer that goes away mid-answer must not end the process.
    std::signal(SIGPIPE, SIG_IGN);
#endif
    // Everything above has to come before this line: Qt reads QT_NO_GLIB when the application
    // object creates its event dispatcher, and a later change would have no effect.
    QCoreApplication application(argc, argv);
    QCoreApplication::setApplicationName(QStringLiteral("qrb-matchmaker"));
    QCoreApplication::setApplicationVersion(QStringLiteral(QRB_VERSION));

    QCommandLineParser parser;
    parser.setApplicationDescription(
        QStringLiteral("The reference QRB match-making server: pairs match requests into "
                       "matches at free tables."));
    parser.addHelpOption();
    parser.addVersionOption();
    const QCommandLineOption listen(QStringLiteral("listen"),
                                    QStringLiteral("Address and port to listen on, an IPv6 "
                                                   "address in brackets ([::]:8080); port 0 "
                                                   "picks a free one."),
                                    QStringLiteral("HOST:PORT"), QStringLiteral("127.0.0.1:8080"));
    const QCommandLineOption tables(QStringLiteral("tables"),
                                    QStringLiteral("Comma-separated names of the tables."),
                                    QStringLiteral("NAMES"), QStringLiteral("Table 1"));
    const QCommandLineOption acceptSeconds(QStringLiteral("accept-seconds"),
                                           QStringLiteral("Seconds both teams have to accept."),
                                           QStringLiteral("N"), QStringLiteral("30"));
    const QCommandLineOption tableMinutes(QStringLiteral("table-minutes"),
                                          QStringLiteral("Minutes a confirmed match keeps its "
                                                         "table."),
                                          QStringLiteral("N"), QStringLiteral("20"));
    const QCommandLineOption demo(QStringLiteral("demo"),
                                  QStringLiteral("A bot opponent joins each waiting request and "
                                                 "accepts every match it is in."));
    const QCommandLineOption database(
        QStringLiteral("database"),
        QStringLiteral("The SQLite file that keeps the state across restarts, \":memory:\" to "
                       "keep nothing; or a PostgreSQL database that several instances share, "
                       "as postgresql://USER@HOST:PORT/DB or libpq's key=value form, its "
                       "password in ~/.pgpass, PGPASSFILE or --database-password-file."),
        QStringLiteral("PATH"), defaultDatabase());
    const QCommandLineOption passwordFile(
        QStringLiteral("database-password-file"),
        QStringLiteral("A file whose first line is the PostgreSQL password."),
        QStringLiteral("FILE"));
    const QCommandLineOption maxConnections(QStringLiteral("max-connections"),
                                            QStringLiteral("Most connections open at once."),
                                            QStringLiteral("N"), QStringLiteral("10000"));
    const QCommandLineOption maxPerAddress(
        QStringLiteral("max-connections-per-address"),
        QStringLiteral("Most connections open at once from one address; 0: no such cap, as "
                       "behind a balancer, whose connections all come from one address."),
        QStringLiteral("N"), QStringLiteral("0"));
    const QCommandLineOption maxStored(
        QStringLiteral("max-stored"),
        QStringLiteral("Most requests and matches stored; over it, new requests get 503."),
        QStringLiteral("N"), QStringLiteral("200000"));
    const QCommandLineOption tlsCert(QStringLiteral("tls-cert"),
                                     QStringLiteral("Serve HTTPS with this PEM certificate "
                                                    "(chain)."),
                                     QStringLiteral("FILE"));
    const QCommandLineOption tlsKey(QStringLiteral("tls-key"),
                                    QStringLiteral("The PEM private key of --tls-cert."),
                                    QStringLiteral("FILE"));
    QList<QCommandLineOption> options{listen,    tables,   acceptSeconds,  tableMinutes,
                                      demo,      database, maxConnections, maxPerAddress,
                                      maxStored, tlsCert,  tlsKey,         passwordFile};
    // --help shows each default, taken from the option itself so the two cannot drift apart.
    for (QCommandLineOption &option : options) {
        // Options without a default, such as --demo and --tls-cert, keep their text as it is. The
        // loop changes the copies in the list; the parser finds values by option name, so the
        // original constants still work for lookups below.
        if (!option.defaultValues().isEmpty())
            option.setDescription(option.description() + u" Default: " +
                                  option.defaultValues().join(u',') + u'.');
    }
    parser.addOptions(options);
    // Handles --help, --version and unknown options by itself and ends the process then; the lines
    // below see only a command line that parsed.
    parser.process(application);

    QRBMatchmaker::Settings settings;
    // Emptied first so that the tables are exactly those named by the option. Blank names are
    // dropped: "A, ,B" gives A and B, and "," gives none, which is refused below.
    settings.tables.clear();
    for (const QString &name : parser.value(tables).split(u',')) {
        if (!name.trimmed().isEmpty())
            settings.tables.append(name.trimmed());
    }
    const std::optional<int> seconds = positive(parser, acceptSeconds);
    const std::optional<int> minutes = positive(parser, tableMinutes);
    const std::optional<int> connections = positive(parser, maxConnections);
    const std::optional<int> stored = positive(parser, maxStored);
    // Read without positive() because 0 is valid here and means no cap. toInt() also returns 0 on
    // failure, so only the flag tells "0" from "abc".
    bool perAddressOk = false;
    const int perAddress = parser.value(maxPerAddress).toInt(&perAddressOk);
    const QString address = parser.value(listen);
    const std::optional<ListenAddress> where = parseListen(address);
    if (!where) {
        QTextStream(stderr) << "qrb-matchmaker: bad --listen " << address
                            << "; use HOST:PORT or [IPv6]:PORT, such as 0.0.0.0:8080 or "
                               "[::]:8080\n";
        return 2;
    }
    // The last comparison wants --tls-cert and --tls-key both given or both absent; one alone is
    // an error rather than a silent fall back to plain HTTP.
    if (settings.tables.isEmpty() || !seconds || !minutes || !connections || !stored ||
        !perAddressOk || perAddress < 0 || parser.isSet(tlsCert) != parser.isSet(tlsKey)) {
        QTextStream(stderr) << "qrb-matchmaker: bad option; see --help\n";
        return 2;
    }
    const QHostAddress &host = where->host;
    settings.acceptTime = std::chrono::seconds(*seconds);
    settings.tableTime = std::chrono::minutes(*minutes);
    settings.maxStored = *stored;

    // Left empty for plain HTTP. Loaded before any database is opened, so a bad certificate or key
    // ends the start with the stored state untouched.
    std::optional<QSslConfiguration> tls;
    if (parser.isSet(tlsCert)) {
        tls = loadTls(parser.value(tlsCert), parser.value(tlsKey));
        if (!tls)
            return 4;
    }

    const QString path = parser.value(database);
    if (QRBPostgresMatchmaker::isAddress(path)) {
        // Refused openly instead of ignored: the bot works on a QRBMatchmaker, and the shared way
        // never builds one.
        if (parser.isSet(demo)) {
            err() << "qrb-matchmaker: --demo needs the SQLite store" << Qt::endl;
            return 2;
        }
        QRBHttpServer::Limits limits;
        limits.maxConnections = fitConnections(*connections);
        limits.maxConnectionsPerAddress = perAddress;
        // Zero means that the open-file limit does not even cover the reserve; fitConnections()
        // has already said so on stderr.
        if (limits.maxConnections <= 0)
            return 1;
        return serveShared(path, parser.value(passwordFile), settings, limits, tls, host,
                           where->port);
    }
    // ":memory:" names no file and needs no folder. For any other path the missing parents are
    // created, and folders that exist already count as success.
    if (path != u":memory:" && !QDir().mkpath(QFileInfo(path).absolutePath())) {
        err() << "qrb-matchmaker: cannot create the folder of " << path << Qt::endl;
        return 3;
    }
    // Declared ahead of the matchmaker, which keeps a pointer to it, and so destroyed after it.
    QRBMatchmakerStore store;
    QString storeError;
    if (!store.open(path, &storeError)) {
        // Never a silent reset: the operator decides what happens to the file.
        err() << "qrb-matchmaker: " << storeError << Qt::endl;
        return 3;
    }
    // Covers writes that fail later on; a failure to open is reported through storeError above.
    QObject::connect(&store, &QRBMatchmakerStore::failed, &application, [](const QString &message) {
        // Memory is ahead of the disk now; a restart goes back to what lasted.
        err() << "qrb-matchmaker: writing the database failed: " << message << Qt::endl;
        QCoreApplication::exit(3);
    });

    QRBMatchmaker matchmaker(settings, QRBMatchmaker::wallClock(), &store);
    QObject::connect(&matchmaker, &QRBMatchmaker::logLine, &application,
                     [](const QString &line) { out() << line << Qt::endl; });
    QRBMatchmakerService service(matchmaker);
    QRBHttpServer::Limits limits;
    limits.maxConnections = fitConnections(*connections);
    limits.maxConnectionsPerAddress = perAddress;
    if (limits.maxConnections <= 0)
        return 1;
    const std::unique_ptr<QRBHttpServer> server =
        startServer(service, limits, tls, host, where->port, address);
    if (!server)
        return 1;
    out() << " with " << settings.tables.size() << " table(s)"
          << (parser.isSet(demo) ? ", demo bot on" : "") << "; database " << path << ", "
          << matchmaker.waitingCount() << " waiting, " << matchmaker.storedCount() << " stored"
          << Qt::endl;

    // Null without --demo. The bot only notes a proposed match with its due time; the acceptance
    // itself is sent from tick(), at the first tick at or after that time.
    std::unique_ptr<QRBDemoBot> bot;
    if (parser.isSet(demo))
        bot = std::make_unique<QRBDemoBot>(matchmaker);
    // The matchmaker keeps its own timer; only the bot needs a tick.
    QTimer ticker;
    // A coarse timer may be off by about 5%, some 25 ms at this interval, which the bot's delays
    // can bear and which lets the system group wakeups.
    ticker.setTimerType(Qt::CoarseTimer);
    // The handler dereferences bot unchecked, which holds because the timer is started only when
    // there is one. As ticker is declared after bot, it is destroyed first and cannot fire into a
    // deleted bot.
    QObject::connect(&ticker, &QTimer::timeout, &application, [&] { bot->tick(); });
    if (bot)
        ticker.start(std::chrono::milliseconds(500));
    return QCoreApplication::exec();
}
