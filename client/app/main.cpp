#include "app/QRBAppDelegate.h"
#include "platform/QRBSignalHandler.h"
#include "platform/QRBSingleInstance.h"

#include <QApplication>
#include <QIcon>

int main(int argc, char *argv[])
{
    QApplication application(argc, argv);
    QApplication::setOrganizationName(QStringLiteral("QRB"));
    QApplication::setApplicationName(QStringLiteral("QRB"));
    QApplication::setApplicationVersion(QStringLiteral(QRB_VERSION));
    QApplication::setQuitOnLastWindowClosed(false);
    QApplication::setWindowIcon(QIcon(QStringLiteral(":/images/qrb-256.png")));

    const QRBSingleInstance instance;
    if (!instance.isFirst())
        return 0; // the running client carries on alone

    QRBSignalHandler signalHandler;
    QObject::connect(&signalHandler, &QRBSignalHandler::quitRequested, &application,
                     &QApplication::quit);

    QRBAppDelegate delegate;
    return QApplication::exec();
}
