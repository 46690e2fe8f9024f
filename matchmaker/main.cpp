#include "QRBDemoBot.h"
#include "QRBHttpServer.h"
#include "QRBMatchmaker.h"
#include "QRBMatchmakerService.h"

#include <QCommandLineParser>
#include <QCoreApplication>
#include <QTextStream>
#include <QTimer>

#include <csignal>

namespace {
QTextStream &out()
{
    static QTextStream stream(stdout);
    return stream;
}

std::optional<int> positive(const QCommandLineParser &parser, const QCommandLineOption &option)
{
    bool ok = false;
    const int value = parser.value(option).toInt(&ok);
    return ok && value > 0 ? std::optional<int>(value) : std::nullopt;
}
} // namespace

int main(int argc, char *argv[])
{
    QCoreApplication application(argc, argv);
    QCoreApplication::setApplicationName(QStringLiteral("qrb-matchmaker"));
    QCoreApplication::setApplicationVersion(QStringLiteral(QRB_VERSION));
    std::signal(SIGPIPE, SIG_IGN);

    QCommandLineParser parser;
    parser.setApplicationDescription(
        QStringLiteral("The reference QRB match-making server: pairs match requests into "
                       "matches at free tables."));
    parser.addHelpOption();
    parser.addVersionOption();
    const QCommandLineOption listen(QStringLiteral("listen"),
                                    QStringLiteral("Address and port to listen on (port 0 picks "
                                                   "a free one)."),
                                    QStringLiteral("ADDR:PORT"), QStringLiteral("127.0.0.1:8080"));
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
    parser.addOptions({listen, tables, acceptSeconds, tableMinutes, demo});
    parser.process(application);

    QRBMatchmaker::Settings settings;
    settings.tables.clear();
    for (const QString &name : parser.value(tables).split(u',')) {
        if (!name.trimmed().isEmpty())
            settings.tables.append(name.trimmed());
    }
    const std::optional<int> seconds = positive(parser, acceptSeconds);
    const std::optional<int> minutes = positive(parser, tableMinutes);
    const QString address = parser.value(listen);
    const qsizetype colon = address.lastIndexOf(u':');
    bool portOk = false;
    const uint port = address.mid(colon + 1).toUInt(&portOk);
    const QHostAddress host(address.left(colon));
    if (settings.tables.isEmpty() || !seconds || !minutes || colon < 0 || !portOk || port > 65535 ||
        host.isNull()) {
        QTextStream(stderr) << "qrb-matchmaker: bad option; see --help\n";
        return 2;
    }
    settings.acceptTime = std::chrono::seconds(*seconds);
    settings.tableTime = std::chrono::minutes(*minutes);

    QRBMatchmaker matchmaker(settings);
    QObject::connect(&matchmaker, &QRBMatchmaker::logLine, &application,
                     [](const QString &line) { out() << line << Qt::endl; });
    QRBMatchmakerService service(matchmaker);
    QRBHttpServer server(
        [&service](const QRBHttpServer::Request &request) { return service.handle(request); });
    const quint16 bound = server.listen(host, static_cast<quint16>(port));
    if (bound == 0) {
        QTextStream(stderr) << "qrb-matchmaker: cannot listen on " << address << ": "
                            << server.errorString() << '\n';
        return 1;
    }
    const QString shownHost = host.protocol() == QAbstractSocket::IPv6Protocol
                                  ? u'[' + host.toString() + u']'
                                  : host.toString();
    out() << "Listening on http://" << shownHost << ':' << bound << " with "
          << settings.tables.size() << " table(s)" << (parser.isSet(demo) ? ", demo bot on" : "")
          << Qt::endl;

    std::unique_ptr<QRBDemoBot> bot;
    if (parser.isSet(demo))
        bot = std::make_unique<QRBDemoBot>(matchmaker);
    QTimer ticker;
    ticker.setTimerType(Qt::CoarseTimer);
    QObject::connect(&ticker, &QTimer::timeout, &application, [&] {
        matchmaker.tick();
        if (bot)
            bot->tick();
    });
    ticker.start(std::chrono::milliseconds(500));
    return QCoreApplication::exec();
}
