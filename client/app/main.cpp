#include "app/QRBAppDelegate.h"
#include "app/QRBTranslations.h"
#include "platform/QRBImages.h"
#include "platform/QRBInstanceChannel.h"
#include "platform/QRBSignalHandler.h"
#include "platform/QRBSingleInstance.h"

#include <QApplication>
#include <QLocale>
#include <QStandardPaths>

#include <cstdio>
#include <cstdlib>
#include <cstring>

namespace {
#if defined(Q_OS_UNIX) && !defined(Q_OS_MACOS)
bool isSet(const char *name)
{
    const char *value = std::getenv(name);
    return value && *value;
}

// Without a display Qt's xcb and wayland plugins abort the process with a long message about
// reinstalling the application; say in one line what is missing instead. Platforms that need no
// display (offscreen, minimal, vnc, ...) are left to Qt. Returns what is missing, or null.
const char *missingDisplay(int argc, char *argv[])
{
    const char *platform = std::getenv("QT_QPA_PLATFORM");
    for (int i = 1; i + 1 < argc; ++i) {
        if (std::strcmp(argv[i], "-platform") == 0 || std::strcmp(argv[i], "--platform") == 0)
            platform = argv[i + 1];
    }
    if (platform && *platform) {
        if (std::strncmp(platform, "xcb", 3) == 0)
            return isSet("DISPLAY") ? nullptr : "no X display (DISPLAY is not set)";
        if (std::strncmp(platform, "wayland", 7) == 0)
            return isSet("WAYLAND_DISPLAY") ? nullptr
                                            : "no Wayland display (WAYLAND_DISPLAY is not set)";
        return nullptr;
    }
    return isSet("DISPLAY") || isSet("WAYLAND_DISPLAY")
               ? nullptr
               : "no display (neither DISPLAY nor WAYLAND_DISPLAY is set)";
}
#endif
} // namespace

int main(int argc, char *argv[])
{
#if defined(Q_OS_UNIX) && !defined(Q_OS_MACOS)
    if (const char *missing = missingDisplay(argc, argv)) {
        std::fprintf(stderr, "qrb: %s; start it in a desktop session\n", missing);
        return 1;
    }
#endif
    QApplication application(argc, argv);
    QApplication::setOrganizationName(QStringLiteral("QRB"));
    QApplication::setApplicationName(QStringLiteral("QRB"));
    QApplication::setApplicationVersion(QStringLiteral(QRB_VERSION));
    QApplication::setQuitOnLastWindowClosed(false);
    QApplication::setWindowIcon(QRBImages::imageNamed(QStringLiteral("qrb-256.png")));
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
