#include "app/QRBAppDelegate.h"
#include "platform/QRBImages.h"
#include "platform/QRBInstanceChannel.h"
#include "platform/QRBSignalHandler.h"
#include "platform/QRBSingleInstance.h"

#include <QApplication>
#include <QStandardPaths>

int main(int argc, char *argv[])
{
    QApplication application(argc, argv);
    QApplication::setOrganizationName(QStringLiteral("QRB"));
    QApplication::setApplicationName(QStringLiteral("QRB"));
    QApplication::setApplicationVersion(QStringLiteral(QRB_VERSION));
    QApplication::setQuitOnLastWindowClosed(false);
    QApplication::setWindowIcon(QRBImages::imageNamed(QStringLiteral("qrb-256.png")));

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
