#include "app/QRBAppDelegate.h"
#include "app/QRBTranslations.h"
#include "platform/QRBDisplay.h"
#include "platform/QRBInstanceChannel.h"
#include "platform/QRBSignalHandler.h"
#include "platform/QRBSingleInstance.h"

#include <QApplication>
#include <QCommandLineParser>
#include <QDeadlineTimer>
#include <QLocale>
#include <QStandardPaths>

#include <cstdio>
#include <cstdlib>
#include <optional>
#include <string>

namespace {
void describe(QCommandLineParser &parser)
{
    parser.setApplicationDescription(
        QStringLiteral("QRB, the tray client for match-making at shared game tables: request a "
                       "match, and accept or reject it when the server proposes one. The server's "
                       "address is set in its Preferences window."));
    parser.addHelpOption();
    parser.addVersionOption();
    parser.addOption(QCommandLineOption(
        QStringLiteral("quit"),
        QStringLiteral("Ask the QRB that runs on this settings profile to quit, and wait until "
                       "it has ended, for at most 10 seconds. Exit status 0 once it has ended, "
                       "2 when none was running, 1 when it did not end.")));
}

// What an installer runs before it replaces or removes the program's files, which a running
// QRB holds on Windows. Needs no display, so that it also works over ssh.
int quitTheRunningOne(int &argc, char *argv[])
{
    const QCoreApplication application(argc, argv);
    constexpr int timeoutMs = 10'000;
    const QDeadlineTimer deadline(timeoutMs);
    const QRBInstanceChannel channel(QRBInstanceChannel::serverName(
        QStandardPaths::writableLocation(QStandardPaths::AppConfigLocation)));
    // Asked in short rounds, with a look at the lock before each: a QRB that is already on its
    // way out (asked before, or by its menu) answers nobody, but ends.
    bool running = false;
    while (!deadline.hasExpired()) {
        if (QRBSingleInstance().isFirst())
            return running ? 0 : 2;
        running = true;
        const int round = int(qMin<qint64>(500, deadline.remainingTime()));
        if (const std::optional<qint64> processId = channel.requestQuit(round)) {
            if (QRBSingleInstance::waitForEnd(*processId, int(deadline.remainingTime())))
                return 0;
            break;
        }
    }
    std::fputs("qrb: the running QRB did not end within 10 seconds\n", stderr);
    return 1;
}

// --help, --version and --quit answer before the display check and before QApplication, so
// that they work on a server or in a package check. Qt's own options (-platform, -style, ...)
// are still in argv here, so an error is left to the full parse once QApplication has taken
// them.
void answerWithoutDisplay(int &argc, char *argv[])
{
    QStringList arguments;
    for (int i = 0; i < argc; ++i)
        arguments.append(QString::fromLocal8Bit(argv[i]));
    QCommandLineParser parser;
    describe(parser);
    parser.parse(arguments);
    if (parser.isSet(QStringLiteral("quit")))
        std::exit(quitTheRunningOne(argc, argv));
    const bool helpAll = parser.isSet(QStringLiteral("help-all"));
    if (!helpAll && !parser.isSet(QStringLiteral("help")) &&
        !parser.isSet(QStringLiteral("version")))
        return;
    const QCoreApplication application(argc, argv); // no display needed
    if (helpAll)
        parser.process(application);
    else if (parser.isSet(QStringLiteral("help")))
        parser.showHelp();
    parser.showVersion();
}
} // namespace

int main(int argc, char *argv[])
{
    QCoreApplication::setOrganizationName(QStringLiteral("QRB"));
    QCoreApplication::setApplicationName(QStringLiteral("QRB"));
    QCoreApplication::setApplicationVersion(QStringLiteral(QRB_VERSION));
    answerWithoutDisplay(argc, argv);
    // Qt's xcb and wayland plugins abort with a long message about reinstalling the
    // application when there is no display to reach; one line says what is wrong instead.
    if (const std::string problem = QRBDisplay::problem(argc, argv); !problem.empty()) {
        std::fprintf(stderr, "qrb: %s; start it in a desktop session\n", problem.c_str());
        return 1;
    }
    QApplication application(argc, argv);
    {
        // An unknown option stops here, with a line on stderr.
        QCommandLineParser parser;
        describe(parser);
        parser.process(application);
    }
    QApplication::setQuitOnLastWindowClosed(false);
    // The shells find the application's name and icon through its desktop entry (on Wayland
    // that is the app id); the windows carry the icon drawn for each size as well, set when the
    // first of them is made.
    QGuiApplication::setDesktopFileName(QStringLiteral("qrb"));
    const QRBTranslations translations(QLocale::system().uiLanguages());

    const QRBSingleInstance instance;
    QRBInstanceChannel channel(QRBInstanceChannel::serverName(
        QStandardPaths::writableLocation(QStandardPaths::AppConfigLocation)));
    if (!instance.isFirst()) {
        // The running client shows its QRB window, so that it can be reached without a tray.
        channel.requestShow();
        return 0;
    }
    channel.listen();
    QObject::connect(&channel, &QRBInstanceChannel::quitRequested, &application,
                     &QApplication::quit);

    QRBSignalHandler signalHandler;
    QObject::connect(&signalHandler, &QRBSignalHandler::quitRequested, &application,
                     &QApplication::quit);

    QRBAppDelegate delegate;
    QObject::connect(&channel, &QRBInstanceChannel::showRequested, &delegate,
                     &QRBAppDelegate::showStatusWindow);
    return QApplication::exec();
}
