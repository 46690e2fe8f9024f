#include "app/QRBAppDelegate.h"
#include "app/QRBTranslations.h"
#include "platform/QRBDisplay.h"
#include "platform/QRBInstanceChannel.h"
#include "platform/QRBSignalHandler.h"
#include "platform/QRBSingleInstance.h"

#include <QApplication>
#include <QLocale>
#include <QStandardPaths>

#include <cstdio>
#include <string>

int main(int argc, char *argv[])
{
    // Qt's xcb and wayland plugins abort with a long message about reinstalling the
    // application when there is no display to reach; one line says what is wrong instead.
    if (const std::string problem = QRBDisplay::problem(argc, argv); !problem.empty()) {
        std::fprintf(stderr, "qrb: %s; start it in a desktop session\n", problem.c_str());
        return 1;
    }
    QApplication application(argc, argv);
    QApplication::setOrganizationName(QStringLiteral("QRB"));
    QApplication::setApplicationName(QStringLiteral("QRB"));
    QApplication::setApplicationVersion(QStringLiteral(QRB_VERSION));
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

    QRBSignalHandler signalHandler;
    QObject::connect(&signalHandler, &QRBSignalHandler::quitRequested, &application,
                     &QApplication::quit);

    QRBAppDelegate delegate;
    QObject::connect(&channel, &QRBInstanceChannel::showRequested, &delegate,
                     &QRBAppDelegate::showStatusWindow);
    return QApplication::exec();
}
