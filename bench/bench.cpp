// The benchmark driver. Subcommands:
//   serve                  answer every GET with a fixed match, print the port, run until killed
//   launch BINARY [floor]  time from start to the first request, then idle RSS and wakeups
//   polls qrb|floor URL N  CPU time and memory of N confirmation polls, one after another
//   ready BINARY [floor]   on the session bus (a private one), a StatusNotifierWatcher of our
//                          own stamps the item's registration: time from start to it, then the
//                          RSS after BENCH_IDLE_SECONDS; BENCH_CHILD_CPUS pins the program
//   hertz URL SECONDS      CPU time of a match polled by its own one-second timer
//   settle PORT N          N settled matches on the matchmaker at 127.0.0.1:PORT; prints a match id
//   memory N               bytes per stored object of the matchmaker's working copy, N settled
//                          matches and their 2 N requests in one process
//   creates PORT C N       N creates over C kept-alive connections; prints creates/s
//   cycle PORT C SECONDS [P]
//                          P players (default 1) on each of C kept-alive connections, their
//                          requests pipelined, each creating a request, polling it until it is
//                          proposed and rejecting the match, again and again for SECONDS; prints
//                          requests/s, p50 and p99 in ms, the failures, the cycles per second
//                          and its own share of a core
//   failover URL C SECONDS GET URL on C kept-alive connections, each every 10 ms, for SECONDS;
//                          prints the polls, the failed ones and when the failures were
//   fair URL SECONDS       a real client beside an attack: on two kept-alive connections (http
//                          or https, any certificate), GET /info and a PUT of an answer every
//                          10 ms each, for SECONDS; a connection that the server closed while
//                          idle is opened again before the next request, as clients do; prints
//                          the requests, those lost (no whole answer), p50, p99 and the slowest
//                          in ms, and the connections opened
#include "QRBMatchmaker.h"
#include "matchmaking/QRBMatch.h"
#include "server/QRBRestClient.h"

#include <QCoreApplication>
#ifdef QRB_DBUS
#include <QDBusConnection>
#include <QDBusMessage>
#include <QDBusVariant>
#include <QDBusVirtualObject>
#endif
#include <QElapsedTimer>
#include <QFile>
#include <QJsonDocument>
#include <QJsonObject>
#include <QNetworkAccessManager>
#include <QNetworkReply>
#include <QProcess>
#include <QSettings>
#include <QSslSocket>
#include <QTcpServer>
#include <QTcpSocket>
#include <QTemporaryDir>
#include <QTextStream>
#include <QThread>
#include <QTimer>

#include <algorithm>
#include <deque>
#include <utility>

#include <sched.h>
#include <sys/resource.h>
#include <unistd.h>

namespace {
const QByteArray matchBody =
    R"({"scheduled":0,"assignedTable":"Table 1","teams":[{"names":"Jack & Jill","confirmed":"accepted"},)"
    R"({"names":"Ann & Bob","confirmed":"waiting"}],"timeRemaining":30})";

QTextStream &out()
{
    static QTextStream stream(stdout);
    return stream;
}

qint64 statusField(qint64 pid, const char *field)
{
    QFile status(QStringLiteral("/proc/%1/status").arg(pid));
    if (!status.open(QIODevice::ReadOnly))
        return -1;
    for (const QByteArray &line : status.readAll().split('\n')) {
        if (line.startsWith(field))
            return line.mid(qsizetype(qstrlen(field))).trimmed().split(' ').first().toLongLong();
    }
    return -1;
}

// User plus system time of another process, in milliseconds.
double processCpuMs(qint64 pid)
{
    QFile stat(QStringLiteral("/proc/%1/stat").arg(pid));
    if (!stat.open(QIODevice::ReadOnly))
        return -1;
    const QByteArray line = stat.readAll();
    const QList<QByteArray> fields = line.mid(line.lastIndexOf(')') + 2).split(' ');
    const double ticks = fields.value(11).toDouble() + fields.value(12).toDouble();
    return ticks * 1000.0 / double(sysconf(_SC_CLK_TCK));
}

// The client that \a process starts gets a settings profile of its own in \a config, with
// \a url as its server.
void useProfile(QProcess &process, const QTemporaryDir &config, const QString &url)
{
    {
        QSettings seed(config.filePath(QStringLiteral("QRB/QRB.conf")), QSettings::IniFormat);
        seed.setValue(QStringLiteral("target"), url);
    }
    QProcessEnvironment environment = QProcessEnvironment::systemEnvironment();
    environment.insert(QStringLiteral("XDG_CONFIG_HOME"), config.path());
    process.setProcessEnvironment(environment);
}

double cpuSeconds()
{
    rusage usage{};
    getrusage(RUSAGE_SELF, &usage);
    return double(usage.ru_utime.tv_sec + usage.ru_stime.tv_sec) +
           double(usage.ru_utime.tv_usec + usage.ru_stime.tv_usec) / 1e6;
}

// A minimal HTTP/1.1 responder with keep-alive: the same answer for every request.
void serve(QTcpServer &server, const QByteArray &body)
{
    const QByteArray response =
        "HTTP/1.1 200 OK\r\nContent-Type: application/json\r\nContent-Length: " +
        QByteArray::number(body.size()) + "\r\n\r\n" + body;
    QObject::connect(&server, &QTcpServer::newConnection, &server, [&server, response] {
        while (QTcpSocket *socket = server.nextPendingConnection()) {
            auto buffer = std::make_shared<QByteArray>();
            QObject::connect(socket, &QTcpSocket::readyRead, socket, [socket, buffer, response] {
                buffer->append(socket->readAll());
                qsizetype end;
                while ((end = buffer->indexOf("\r\n\r\n")) >= 0) {
                    buffer->remove(0, end + 4);
                    socket->write(response);
                }
            });
            QObject::connect(socket, &QTcpSocket::disconnected, socket, &QObject::deleteLater);
        }
    });
}

int launch(const QString &binary, bool floor)
{
    QTcpServer server;
    server.listen(QHostAddress::LocalHost, 0);
    const QString url = QStringLiteral("http://127.0.0.1:%1").arg(server.serverPort());
    QElapsedTimer clock;
    qint64 firstRequest = -1;
    QObject::connect(&server, &QTcpServer::newConnection, &server, [&] {
        if (firstRequest < 0)
            firstRequest = clock.nsecsElapsed();
    });
    serve(server, "{\"name\":\"bench\"}");

    QTemporaryDir config;
    QProcess process;
    useProfile(process, config, url);
    clock.start();
    process.start(binary, floor ? QStringList{url + u"/info"} : QStringList{});
    if (!process.waitForStarted()) {
        QTextStream(stderr) << "launch: cannot start " << binary << ": " << process.errorString()
                            << '\n';
        return 1;
    }
    while (firstRequest < 0 && clock.elapsed() < 20000 && process.state() == QProcess::Running)
        QCoreApplication::processEvents(QEventLoop::WaitForMoreEvents, 5);
    // No figure at all rather than a made-up one: the caller reports the error.
    if (firstRequest < 0) {
        const bool exited = process.state() != QProcess::Running;
        process.kill();
        process.waitForFinished();
        QTextStream(stderr) << "launch: " << binary
                            << (exited ? " exited before its first request: "
                                       : " sent no request within 20 s: ")
                            << QString::fromLocal8Bit(process.readAllStandardError()).trimmed()
                            << '\n';
        return 1;
    }

    // Settle, then count wakeups while idle.
    const qint64 pid = process.processId();
    const auto settle = [&](int ms) {
        QElapsedTimer t;
        t.start();
        while (t.elapsed() < ms)
            QCoreApplication::processEvents(QEventLoop::WaitForMoreEvents, 20);
    };
    settle(1000);
    const qint64 rss = statusField(pid, "VmRSS:");
    const qint64 hwm = statusField(pid, "VmHWM:");
    const int idleSeconds = qEnvironmentVariableIntValue("BENCH_IDLE_SECONDS");
    const auto switches = [&] {
        return statusField(pid, "voluntary_ctxt_switches:") +
               statusField(pid, "nonvoluntary_ctxt_switches:");
    };
    const qint64 before = switches();
    const double cpuBefore = processCpuMs(pid);
    settle(1000 * (idleSeconds > 0 ? idleSeconds : 60));
    const qint64 idle = switches() - before;
    const double idleCpu = processCpuMs(pid) - cpuBefore;
    process.kill();
    process.waitForFinished();
    out() << "launch_ms " << double(firstRequest) / 1e6 << " rss_kib " << rss << " hwm_kib " << hwm
          << " idle_switches " << idle << " idle_cpu_ms " << idleCpu << Qt::endl;
    return 0;
}

#ifdef QRB_DBUS
// Just enough of org.kde.StatusNotifierWatcher for a tray to register with it: a host is said
// to be there, and the first RegisterStatusNotifierItem is the moment the icon is ready.
class StampingWatcher final : public QDBusVirtualObject
{
public:
    explicit StampingWatcher(QElapsedTimer &clock)
        : m_clock(clock)
    {}
    qint64 registeredAt = -1;

    QString introspect(const QString &) const override
    {
        return QStringLiteral(
            "<interface name=\"org.kde.StatusNotifierWatcher\">"
            "<method name=\"RegisterStatusNotifierItem\"><arg type=\"s\" "
            "direction=\"in\"/></method>"
            "<method name=\"RegisterStatusNotifierHost\"><arg type=\"s\" "
            "direction=\"in\"/></method>"
            "<property name=\"RegisteredStatusNotifierItems\" type=\"as\" access=\"read\"/>"
            "<property name=\"IsStatusNotifierHostRegistered\" type=\"b\" access=\"read\"/>"
            "<property name=\"ProtocolVersion\" type=\"i\" access=\"read\"/>"
            "</interface>");
    }

    bool handleMessage(const QDBusMessage &message, const QDBusConnection &connection) override
    {
        const QString member = message.member();
        if (member == u"RegisterStatusNotifierItem") {
            if (registeredAt < 0)
                registeredAt = m_clock.nsecsElapsed();
            const QString item = message.arguments().value(0).toString();
            m_items.append(item.startsWith(u'/') ? message.service() + item : item);
            connection.send(message.createReply());
            return true;
        }
        if (member == u"RegisterStatusNotifierHost") {
            connection.send(message.createReply());
            return true;
        }
        if (member == u"Get" || member == u"GetAll") {
            const QVariantMap properties{{QStringLiteral("RegisteredStatusNotifierItems"), m_items},
                                         {QStringLiteral("IsStatusNotifierHostRegistered"), true},
                                         {QStringLiteral("ProtocolVersion"), 0}};
            if (member == u"GetAll") {
                connection.send(message.createReply(QVariant::fromValue(properties)));
                return true;
            }
            const QString name = message.arguments().value(1).toString();
            if (!properties.contains(name))
                return false;
            connection.send(
                message.createReply(QVariant::fromValue(QDBusVariant(properties.value(name)))));
            return true;
        }
        return false;
    }

private:
    QElapsedTimer &m_clock;
    QStringList m_items;
};

// The CPUs in BENCH_CHILD_CPUS ("6,7"), for the measured program alone.
cpu_set_t childCpus(bool &pinned)
{
    cpu_set_t set;
    CPU_ZERO(&set);
    pinned = false;
    for (const QString &cpu :
         qEnvironmentVariable("BENCH_CHILD_CPUS").split(u',', Qt::SkipEmptyParts)) {
        bool ok = false;
        const int index = cpu.toInt(&ok);
        if (ok && index >= 0 && index < CPU_SETSIZE) {
            CPU_SET(index, &set);
            pinned = true;
        }
    }
    return set;
}

int ready(const QString &binary, bool floor)
{
    QDBusConnection bus = QDBusConnection::sessionBus();
    QElapsedTimer clock;
    StampingWatcher watcher(clock);
    if (!bus.registerVirtualObject(QStringLiteral("/StatusNotifierWatcher"), &watcher) ||
        !bus.registerService(QStringLiteral("org.kde.StatusNotifierWatcher"))) {
        QTextStream(stderr) << "ready: cannot be the StatusNotifierWatcher on the session bus: "
                            << bus.lastError().message() << '\n';
        return 1;
    }
    // The client asks its server at start; an answer keeps it from opening its preferences.
    QTcpServer server;
    server.listen(QHostAddress::LocalHost, 0);
    const QString url = QStringLiteral("http://127.0.0.1:%1").arg(server.serverPort());
    serve(server, "{\"name\":\"bench\"}");
    QTemporaryDir config;
    QProcess process;
    useProfile(process, config, url);
    bool pinned = false;
    const cpu_set_t cpus = childCpus(pinned);
    if (pinned) {
        process.setChildProcessModifier([cpus] { sched_setaffinity(0, sizeof(cpus), &cpus); });
    }
    clock.start();
    process.start(binary, floor ? QStringList{url + u"/info"} : QStringList{});
    if (!process.waitForStarted()) {
        QTextStream(stderr) << "ready: cannot start " << binary << ": " << process.errorString()
                            << '\n';
        return 1;
    }
    while (watcher.registeredAt < 0 && clock.elapsed() < 20000 &&
           process.state() == QProcess::Running)
        QCoreApplication::processEvents(QEventLoop::WaitForMoreEvents, 5);
    if (watcher.registeredAt < 0) {
        process.kill();
        process.waitForFinished();
        QTextStream(stderr) << "ready: " << binary << " registered no item within 20 s: "
                            << QString::fromLocal8Bit(process.readAllStandardError()).trimmed()
                            << '\n';
        return 1;
    }
    QElapsedTimer idle;
    idle.start();
    const int idleSeconds = qEnvironmentVariableIntValue("BENCH_IDLE_SECONDS");
    while (idle.elapsed() < 1000 * qint64(idleSeconds))
        QCoreApplication::processEvents(QEventLoop::WaitForMoreEvents, 20);
    const qint64 rss = statusField(process.processId(), "VmRSS:");
    process.kill();
    process.waitForFinished();
    out() << "ready_ms " << double(watcher.registeredAt) / 1e6 << " rss_kib " << rss << Qt::endl;
    return 0;
}
#endif

int polls(const QString &mode, const QString &url, int measured)
{
    // The first thousand polls warm the network stack up; growth is measured after them.
    constexpr int warmUp = 1000;
    const int count = warmUp + measured;
    qint64 rssBefore = 0;
    int done = 0;
    double cpuStart = 0;
    QTemporaryDir dir;
    QSettings settings(dir.filePath(QStringLiteral("s.ini")), QSettings::IniFormat);
    QRBRestClient client(settings);
    client.setTarget(url);
    QRBMatch match(client);
    QNetworkAccessManager network;
    const QNetworkRequest request(QUrl(url + u"/matches/m1"));

    std::function<void()> next;
    // After each answer: the baseline once warmed up, then the next poll until all are done.
    const auto answered = [&] {
        if (++done == warmUp) {
            rssBefore = statusField(QCoreApplication::applicationPid(), "VmRSS:");
            cpuStart = cpuSeconds();
        }
        if (done < count)
            next();
    };
    if (mode == u"qrb") {
        // One chain of polls, one after another, through the client and into the match, as the
        // match's own polls go. The match's one-second timer is never started: its polls would
        // run a second chain beside this one and share out the cost (the hertz command measures
        // the timer on its own).
        next = [&] {
            client.get(QStringLiteral("/matches/m1"), [&](const QRBResponse &answer) {
                match.applyAnswer(answer);
                answered();
            });
        };
        next();
    } else {
        next = [&] {
            QNetworkReply *reply = network.get(request);
            QObject::connect(reply, &QNetworkReply::finished, reply, [&, reply] {
                const QJsonObject json = QJsonDocument::fromJson(reply->readAll()).object();
                (void)json.value(QLatin1String("scheduled")).toInteger();
                reply->deleteLater();
                answered();
            });
        };
        next();
    }
    while (done < count)
        QCoreApplication::processEvents(QEventLoop::WaitForMoreEvents);
    const double cpu = cpuSeconds() - cpuStart;
    const qint64 rssAfter = statusField(QCoreApplication::applicationPid(), "VmRSS:");
    out() << "cpu_us_per_poll " << cpu * 1e6 / measured << " rss_before_kib " << rssBefore
          << " rss_after_kib " << rssAfter << " peak_kib "
          << statusField(QCoreApplication::applicationPid(), "VmHWM:") << Qt::endl;
    return 0;
}
// The match's own one-second timer, for \a seconds: the cost of a match left open.
int pollAtOneHertz(const QString &url, int seconds)
{
    QTemporaryDir dir;
    QSettings settings(dir.filePath(QStringLiteral("s.ini")), QSettings::IniFormat);
    QRBRestClient client(settings);
    client.setTarget(url);
    QRBMatch match(client);
    int answers = 0;
    QObject::connect(&match, &QRBMatch::timeRemainingChanged, &match, [&] { ++answers; });
    const double start = cpuSeconds();
    match.beginPollingForConfirmationWithJSON(
        {{QStringLiteral("scheduledMatchGuid"), QStringLiteral("m1")}});
    QTimer::singleShot(seconds * 1000, qApp, &QCoreApplication::quit);
    QCoreApplication::exec();
    out() << "polls " << answers << " cpu_ms " << (cpuSeconds() - start) * 1000.0 << Qt::endl;
    return 0;
}
// One request on a kept-alive connection, waiting for its whole answer.
QByteArray exchange(QTcpSocket &socket, const QByteArray &method, const QByteArray &path,
                    const QByteArray &body = {})
{
    socket.write(method + ' ' + path + " HTTP/1.1\r\nContent-Length: " +
                 QByteArray::number(body.size()) + "\r\n\r\n" + body);
    QByteArray answer;
    for (;;) {
        const qsizetype end = answer.indexOf("\r\n\r\n");
        if (end >= 0) {
            const qsizetype at = answer.indexOf("Content-Length: ");
            const qsizetype length =
                at < 0 || at > end
                    ? 0
                    : answer.mid(at + 16, answer.indexOf('\r', at) - at - 16).toLongLong();
            if (answer.size() >= end + 4 + length)
                return answer.mid(end + 4, length);
        }
        if (!socket.waitForReadyRead(10000))
            return {};
        answer += socket.readAll();
    }
}

// Create, create, reject, N times: N settled matches and 2 N requests stay stored.
int settle(quint16 port, int count)
{
    QTcpSocket socket;
    socket.connectToHost(QHostAddress::LocalHost, port);
    if (!socket.waitForConnected(5000))
        return 1;
    const QByteArray create =
        R"({"requestTTL":540,"names":"Bench","numPlayers":1,"matchType":"singles"})";
    QByteArray id;
    for (int i = 0; i < count; ++i) {
        const QByteArray guid =
            QJsonDocument::fromJson(exchange(socket, "POST", "/match_requests", create))
                .object()
                .value(QLatin1String("guid"))
                .toString()
                .toLatin1();
        exchange(socket, "POST", "/match_requests", create);
        id = QJsonDocument::fromJson(exchange(socket, "GET", "/match_requests/" + guid))
                 .object()
                 .value(QLatin1String("scheduledMatchGuid"))
                 .toString()
                 .toLatin1();
        if (id.isEmpty())
            return 1;
        exchange(socket, "PUT", "/matches/" + id,
                 R"({"accepted":false,"matchRequestGuid":")" + guid + "\"}");
    }
    out() << id << Qt::endl;
    return 0;
}
int memoryPerObject(int count)
{
    if (count <= 0) {
        QTextStream(stderr) << "memory: N must be a count of rounds above 0\n";
        return 2;
    }
    QRBMatchmaker::Settings settings;
    // Room for what is asked for: two requests and their match a round. Past the default cap
    // the store refuses, and a refused request has nothing to look up.
    settings.maxStored = std::max(settings.maxStored, qsizetype{3} * count);
    QRBMatchmaker matchmaker(settings, [] { return std::chrono::milliseconds(1'700'000'000'000); });
    const qint64 before = statusField(QCoreApplication::applicationPid(), "VmRSS:");
    for (int i = 0; i < count; ++i) {
        QString a;
        QString b;
        const auto created = QRBMatchmaker::CreateResult::Created;
        const QRBMatchmaker::Request *request = nullptr;
        if (matchmaker.createRequest(QStringLiteral("Bench"), 1, false, std::chrono::minutes(540),
                                     &a) != created ||
            matchmaker.createRequest(QStringLiteral("Bench"), 1, false, std::chrono::minutes(540),
                                     &b) != created ||
            !(request = matchmaker.request(a)) || request->matchId.isEmpty()) {
            QTextStream(stderr) << "memory: round " << i + 1 << " of " << count
                                << " was refused or not paired, with " << matchmaker.storedCount()
                                << " objects stored\n";
            return 1;
        }
        const QString matchId = request->matchId; // the answer may purge the request
        matchmaker.answer(matchId, a, false);
    }
    const qint64 after = statusField(QCoreApplication::applicationPid(), "VmRSS:");
    out() << "stored " << matchmaker.storedCount() << " bytes_per_object "
          << double(after - before) * 1024.0 / double(matchmaker.storedCount()) << Qt::endl;
    return 0;
}
// Kept-alive connections that each send a request, wait for its whole answer, and go on with
// the next: the event loop runs them all at once. With a depth above one, each connection
// carries that many players, whose requests are pipelined: a player's next request goes out as
// soon as its own answer is in, whatever the others on its connection still wait for. The
// answers come in the order sent, so the connection keeps the players it owes an answer, in
// that order.
class Driver final : public QObject
{
public:
    struct Answer
    {
        int status = 0; // 0: the connection failed
        qint64 at = 0;  // ms since the start
        QByteArray body;
    };
    // The player is connection * depth + its place on the connection.
    using Next = std::function<std::optional<QByteArray>(int player)>;
    using Done = std::function<void(int player, const Answer &answer)>;

    Driver(QUrl url, int connections, Next next, Done done, int pauseMs = 0, int depth = 1)
        : m_url(std::move(url))
        , m_pauseMs(pauseMs)
        , m_depth(depth)
        , m_next(std::move(next))
        , m_done(std::move(done))
        , m_sockets(size_t(connections))
        , m_buffers(size_t(connections))
        , m_owed(size_t(connections))
    {
        m_clock.start();
        for (int i = 0; i < connections; ++i)
            open(i);
    }
    qint64 elapsed() const { return m_clock.elapsed(); }

private:
    void open(int i)
    {
        m_sockets[size_t(i)] = std::make_unique<QTcpSocket>();
        QTcpSocket *socket = m_sockets[size_t(i)].get();
        m_buffers[size_t(i)].clear();
        connect(socket, &QTcpSocket::connected, this, [this, i] {
            for (int k = 0; k < m_depth; ++k)
                send(i * m_depth + k);
        });
        connect(socket, &QTcpSocket::readyRead, this, [this, i] { read(i); });
        connect(socket, &QTcpSocket::errorOccurred, this, [this, i](QAbstractSocket::SocketError) {
            // Every player owed an answer on it has lost its request; one that owed none (its
            // connection never opened) fails once.
            std::deque<int> owed = std::exchange(m_owed[size_t(i)], {});
            if (owed.empty())
                owed.push_back(i * m_depth);
            for (const int player : owed)
                m_done(player, {0, m_clock.elapsed(), {}});
            // Again a little later, as a client's next poll would.
            QTimer::singleShot(10, this, [this, i] {
                m_sockets[size_t(i)].release()->deleteLater();
                open(i);
            });
        });
        socket->connectToHost(m_url.host(), quint16(m_url.port()));
    }
    void send(int player)
    {
        const int i = player / m_depth;
        const std::optional<QByteArray> request = m_next(player);
        if (!request)
            return;
        m_owed[size_t(i)].push_back(player);
        m_sockets[size_t(i)]->write(*request);
    }
    void read(int i)
    {
        QByteArray &buffer = m_buffers[size_t(i)];
        buffer += m_sockets[size_t(i)]->readAll();
        while (!m_owed[size_t(i)].empty()) {
            const qsizetype end = buffer.indexOf("\r\n\r\n");
            if (end < 0)
                return;
            // A balancer may send the names in lower case.
            const QByteArray head = buffer.left(end).toLower();
            const qsizetype at = head.indexOf("content-length:");
            const qsizetype length =
                at < 0 ? 0
                       : head.mid(at + 15, head.indexOf('\r', at) - at - 15).trimmed().toLongLong();
            if (buffer.size() < end + 4 + length)
                return;
            const int status = buffer.mid(9, 3).toInt();
            const QByteArray body = buffer.mid(end + 4, length);
            buffer.remove(0, end + 4 + length);
            const int player = m_owed[size_t(i)].front();
            m_owed[size_t(i)].pop_front();
            m_done(player, {status, m_clock.elapsed(), body});
            if (m_pauseMs > 0)
                QTimer::singleShot(m_pauseMs, m_sockets[size_t(i)].get(),
                                   [this, player] { send(player); });
            else
                send(player);
        }
    }

    QUrl m_url;
    int m_pauseMs;
    int m_depth;
    Next m_next;
    Done m_done;
    std::vector<std::unique_ptr<QTcpSocket>> m_sockets;
    std::vector<QByteArray> m_buffers;
    std::vector<std::deque<int>> m_owed;
    QElapsedTimer m_clock;
};

QByteArray httpRequest(const QByteArray &method, const QByteArray &path, const QByteArray &body)
{
    return method + ' ' + path +
           " HTTP/1.1\r\nHost: bench\r\nContent-Length: " + QByteArray::number(body.size()) +
           "\r\n\r\n" + body;
}

int creates(quint16 port, int connections, int total)
{
    const QByteArray request =
        httpRequest("POST", "/match_requests",
                    R"({"requestTTL":540,"names":"Bench","numPlayers":1,"matchType":"singles"})");
    int sent = 0;
    int answered = 0;
    int failed = 0;
    qint64 last = 0;
    std::unique_ptr<Driver> driver;
    driver = std::make_unique<Driver>(
        QUrl(QStringLiteral("http://127.0.0.1:%1").arg(port)), connections,
        [&](int) -> std::optional<QByteArray> {
            if (sent >= total)
                return std::nullopt;
            ++sent;
            return request;
        },
        [&](int, const Driver::Answer &answer) {
            ++answered;
            failed += answer.status == 200 ? 0 : 1;
            last = answer.at;
            if (answered == total)
                QCoreApplication::quit();
        });
    QTimer::singleShot(120000, qApp, &QCoreApplication::quit);
    QCoreApplication::exec();
    out() << "creates_per_s " << (last > 0 ? double(answered) * 1000.0 / double(last) : 0)
          << " failed " << failed + (total - answered) << Qt::endl;
    return 0;
}

int cycle(quint16 port, int connections, int seconds, int perConnection)
{
    // Rejections, so that every match frees its table at once and the cycle can go on.
    const QByteArray create =
        httpRequest("POST", "/match_requests",
                    R"({"requestTTL":540,"names":"Bench","numPlayers":1,"matchType":"singles"})");
    struct Player
    {
        QByteArray guid;
        QByteArray matchId;
        qint64 sentAt = 0; // us
    };
    std::vector<Player> players;
    players.resize(size_t(connections) * size_t(perConnection));
    std::vector<qint64> latencies; // us
    latencies.reserve(1 << 20);
    qint64 failed = 0;
    qint64 cycles = 0; // matches answered: what the players got done, however often they polled
    bool running = true;
    QElapsedTimer clock;
    clock.start();
    const Driver driver(
        QUrl(QStringLiteral("http://127.0.0.1:%1").arg(port)), connections,
        [&](int i) -> std::optional<QByteArray> {
            if (!running)
                return std::nullopt;
            Player &player = players[size_t(i)];
            player.sentAt = clock.nsecsElapsed() / 1000;
            if (player.guid.isEmpty())
                return create;
            if (player.matchId.isEmpty())
                return httpRequest("GET", "/match_requests/" + player.guid, {});
            return httpRequest("PUT", "/matches/" + player.matchId,
                               R"({"accepted":false,"matchRequestGuid":")" + player.guid + "\"}");
        },
        [&](int i, const Driver::Answer &answer) {
            Player &player = players[size_t(i)];
            if (!running)
                return;
            latencies.push_back(clock.nsecsElapsed() / 1000 - player.sentAt);
            const QJsonObject json = QJsonDocument::fromJson(answer.body).object();
            if (player.guid.isEmpty()) {
                player.guid = json.value(QLatin1String("guid")).toString().toLatin1();
                failed += player.guid.isEmpty() ? 1 : 0;
            } else if (player.matchId.isEmpty()) {
                player.matchId =
                    json.value(QLatin1String("scheduledMatchGuid")).toString().toLatin1();
                if (answer.status != 200 && answer.status != 204) { // 204: still waiting
                    ++failed;
                    player.guid.clear();
                }
            } else {
                // 409: the other player's rejection came first.
                const bool done = answer.status == 200 || answer.status == 409;
                failed += done ? 0 : 1;
                cycles += done ? 1 : 0;
                player = {};
            }
        },
        0, perConnection);
    QTimer::singleShot(seconds * 1000, qApp, [&] {
        running = false;
        QCoreApplication::quit();
    });
    QCoreApplication::exec();
    const double elapsed = double(clock.elapsed()) / 1000.0;
    std::sort(latencies.begin(), latencies.end());
    const auto percentile = [&](double p) {
        return latencies.empty()
                   ? 0.0
                   : double(latencies[size_t(double(latencies.size() - 1) * p)]) / 1000.0;
    };
    // The last figure is this driver's own busy share of its core, to tell whether it limits.
    out() << double(latencies.size()) / elapsed << ' ' << percentile(0.5) << ' ' << percentile(0.99)
          << ' ' << failed << ' ' << double(cycles) / elapsed << ' ' << cpuSeconds() / elapsed
          << Qt::endl;
    return 0;
}

int failover(const QUrl &url, int connections, int seconds)
{
    const QByteArray request = httpRequest("GET", url.path().toUtf8(), {});
    int polls = 0;
    int failed = 0;
    qint64 first = -1;
    qint64 lastFailure = -1;
    bool running = true;
    const Driver driver(
        url, connections,
        [&](int) -> std::optional<QByteArray> {
            if (!running)
                return std::nullopt;
            return request;
        },
        [&](int, const Driver::Answer &answer) {
            ++polls;
            if (answer.status != 200) {
                ++failed;
                if (first < 0)
                    first = answer.at;
                lastFailure = answer.at;
            }
        },
        10);
    QTimer::singleShot(seconds * 1000, qApp, [&] {
        running = false;
        QCoreApplication::quit();
    });
    QCoreApplication::exec();
    out() << "polls " << polls << " failed " << failed << " first_failure_s "
          << (first < 0 ? 0.0 : double(first) / 1000.0) << " last_failure_s "
          << (lastFailure < 0 ? 0.0 : double(lastFailure) / 1000.0) << Qt::endl;
    return 0;
}

// One kept-alive connection of a client that sends a request, waits for its whole answer, and
// opens a new connection when the server closed the one it had while it was idle.
class FairClient
{
public:
    explicit FairClient(const QUrl &url)
        : m_url(url)
    {}

    // Milliseconds to the whole answer, or -1 when it was lost.
    double request(const QByteArray &bytes)
    {
        QElapsedTimer clock;
        clock.start();
        // What an idle connection holds is its end (or garbage): it is not used again.
        if (m_socket && (m_socket->state() != QAbstractSocket::ConnectedState ||
                         m_socket->bytesAvailable() > 0 || m_socket->waitForReadyRead(0) ||
                         m_socket->state() != QAbstractSocket::ConnectedState))
            m_socket.reset();
        if (!m_socket && !open())
            return -1;
        m_socket->write(bytes);
        QByteArray answer;
        qsizetype wanted = -1;
        while (wanted < 0 || answer.size() < wanted) {
            if (m_socket->bytesAvailable() == 0 && !m_socket->waitForReadyRead(5000))
                break;
            answer += m_socket->readAll();
            const qsizetype headEnd = answer.indexOf("\r\n\r\n");
            if (wanted < 0 && headEnd >= 0) {
                const qsizetype field = answer.indexOf("Content-Length: ");
                const qsizetype length =
                    field < 0 || field > headEnd
                        ? 0
                        : answer.mid(field + 16, answer.indexOf('\r', field) - field - 16)
                              .toLongLong();
                wanted = headEnd + 4 + length;
            }
        }
        if (wanted < 0 || answer.size() < wanted || !answer.startsWith("HTTP/1.1 ")) {
            m_socket.reset();
            return -1;
        }
        if (answer.contains("\r\nConnection: close\r\n"))
            m_socket.reset();
        return double(clock.nsecsElapsed()) / 1e6;
    }
    int opened() const { return m_opened; }

private:
    bool open()
    {
        ++m_opened;
        if (m_url.scheme() == u"https") {
            auto tls = std::make_unique<QSslSocket>();
            tls->setPeerVerifyMode(QSslSocket::VerifyNone);
            tls->connectToHostEncrypted(m_url.host(), quint16(m_url.port()));
            if (!tls->waitForEncrypted(5000))
                return false;
            m_socket = std::move(tls);
        } else {
            m_socket = std::make_unique<QTcpSocket>();
            m_socket->connectToHost(m_url.host(), quint16(m_url.port()));
            if (!m_socket->waitForConnected(5000)) {
                m_socket.reset();
                return false;
            }
        }
        return true;
    }

    QUrl m_url;
    std::unique_ptr<QTcpSocket> m_socket;
    int m_opened = 0;
};

int fair(const QUrl &url, int seconds)
{
    const QByteArray poll = httpRequest("GET", "/info", {});
    // An answer to a match that is not there: the server reads the body and answers 404.
    const QByteArray put = httpRequest("PUT", "/matches/0123456789abcdef0123456789abcdef",
                                       R"({"confirmed":"accepted","names":"Bench"})");
    FairClient poller(url);
    FairClient answerer(url);
    std::vector<double> millis;
    int polls = 0;
    int puts = 0;
    int lostPolls = 0;
    int lostPuts = 0;
    QElapsedTimer clock;
    clock.start();
    for (qint64 next = 0; clock.elapsed() < qint64(seconds) * 1000; next += 10) {
        const qint64 wait = next - clock.elapsed();
        if (wait > 0)
            QThread::msleep(quint64(wait));
        const double polled = poller.request(poll);
        const double answered = answerer.request(put);
        ++polls;
        ++puts;
        lostPolls += polled < 0;
        lostPuts += answered < 0;
        for (const double each : {polled, answered}) {
            if (each >= 0)
                millis.push_back(each);
        }
    }
    std::sort(millis.begin(), millis.end());
    const auto at = [&](double q) {
        return millis.empty()
                   ? 0.0
                   : millis[std::min(millis.size() - 1, std::size_t(double(millis.size()) * q))];
    };
    out() << "polls " << polls << " lost " << lostPolls << " puts " << puts << " lost " << lostPuts
          << " p50_ms " << at(0.5) << " p99_ms " << at(0.99) << " max_ms "
          << (millis.empty() ? 0.0 : millis.back()) << " connections "
          << poller.opened() + answerer.opened() << Qt::endl;
    return 0;
}
} // namespace

int main(int argc, char *argv[])
{
    QCoreApplication application(argc, argv);
    const QStringList args = QCoreApplication::arguments();
    const QString command = args.value(1);
    if (command == u"serve") {
        QTcpServer server;
        server.listen(QHostAddress::LocalHost, 0);
        serve(server, matchBody);
        out() << server.serverPort() << Qt::endl;
        return QCoreApplication::exec();
    }
    if (command == u"launch" && args.size() >= 3)
        return launch(args[2], args.value(3) == u"floor");
#ifdef QRB_DBUS
    if (command == u"ready" && args.size() >= 3)
        return ready(args[2], args.value(3) == u"floor");
#endif
    if (command == u"hertz" && args.size() >= 4)
        return pollAtOneHertz(args[2], args[3].toInt());
    if (command == u"memory" && args.size() >= 3)
        return memoryPerObject(args[2].toInt());
    if (command == u"settle" && args.size() >= 4)
        return settle(quint16(args[2].toUInt()), args[3].toInt());
    if (command == u"creates" && args.size() >= 5)
        return creates(quint16(args[2].toUInt()), args[3].toInt(), args[4].toInt());
    if (command == u"cycle" && args.size() >= 5)
        return cycle(quint16(args[2].toUInt()), args[3].toInt(), args[4].toInt(),
                     std::clamp(args.value(5, QStringLiteral("1")).toInt(), 1, 128));
    if (command == u"failover" && args.size() >= 5)
        return failover(QUrl(args[2]), args[3].toInt(), args[4].toInt());
    if (command == u"fair" && args.size() >= 4)
        return fair(QUrl(args[2]), args[3].toInt());
    if (command == u"polls" && args.size() >= 5)
        return polls(args[2], args[3], args[4].toInt());
    QTextStream(stderr) << "usage: qrb-bench serve | launch BINARY [floor] | ready BINARY [floor] "
                           "| polls qrb|floor "
                           "URL N\n";
    return 2;
}
