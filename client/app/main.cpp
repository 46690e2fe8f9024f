#include "app/QRBAppDelegate.h"
#include "platform/QRBImages.h"
#include "platform/QRBSignalHandler.h"
#include "platform/QRBSingleInstance.h"

#include <QApplication>

int main(int argc, char *argv[])
{
    QApplication application(argc, argv);
    QApplication::setOrganizationName(QStringLiteral("QRB"));
    QApplication::setApplicationName(QStringLiteral("QRB"));
    QApplication::setApplicationVersion(QStringLiteral(QRB_VERSION));
    QApplication::setQuitOnLastWindowClosed(false);
    QApplication::setWindowIcon(QRBImages::imageNamed(QStringLiteral("qrb-256.png")));

    const QRBSingleInstance instance;
    if (!instance.isFirst())
        return 0; // the running client carries on alone

    QRBSignalHandler signalHandler;
    QObject::connect(&signalHandler, &QRBSignalHandler::quitRequested, &application,
                     &QApplication::quit);

    QRBAppDelegate delegate;
    return QApplication::exec();
}
