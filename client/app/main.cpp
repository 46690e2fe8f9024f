#include "app/QRBAppDelegate.h"
#include "platform/QRBSignalHandler.h"

#include <QApplication>

int main(int argc, char *argv[])
{
    QApplication application(argc, argv);
    QApplication::setOrganizationName(QStringLiteral("QRB"));
    QApplication::setApplicationName(QStringLiteral("QRB"));
    QApplication::setApplicationVersion(QStringLiteral(QRB_VERSION));
    QApplication::setQuitOnLastWindowClosed(false);

    QRBSignalHandler signalHandler;
    QObject::connect(&signalHandler, &QRBSignalHandler::quitRequested, &application,
                     &QApplication::quit);

    QRBAppDelegate delegate;
    return QApplication::exec();
}
