// A notification service for the end-to-end tests: owns org.freedesktop.Notifications on the
// session bus and prints one line per notification: "Notify<TAB>summary<TAB>body". With
// --click it also "clicks" each notification at once, as a user would; with --sound it says that
// it plays sounds (the capability "sound").
#include "FakeNotifications.h"

#include <QCoreApplication>
#include <QDBusConnection>

#include <cstdio>

int main(int argc, char *argv[])
{
    QCoreApplication application(argc, argv);
    FakeNotifications service;
    if (QCoreApplication::arguments().contains(QStringLiteral("--click")))
        service.clickWithToken = QStringLiteral("e2e-activation-token");
    if (QCoreApplication::arguments().contains(QStringLiteral("--sound")))
        service.capabilities.append(QStringLiteral("sound"));
    QObject::connect(&service, &FakeNotifications::notified, &application,
                     [](const QString &summary, const QString &body) {
                         std::printf("Notify\t%s\t%s\n", qPrintable(summary), qPrintable(body));
                         std::fflush(stdout);
                     });
    QDBusConnection bus = QDBusConnection::sessionBus();
    if (!bus.registerObject(QStringLiteral("/org/freedesktop/Notifications"), &service,
                            QDBusConnection::ExportAllSlots | QDBusConnection::ExportAllSignals) ||
        !bus.registerService(QStringLiteral("org.freedesktop.Notifications"))) {
        std::fprintf(stderr, "cannot own org.freedesktop.Notifications\n");
        return 1;
    }
    std::printf("Ready\n");
    std::fflush(stdout);
    return QCoreApplication::exec();
}
