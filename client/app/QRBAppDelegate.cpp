#include "QRBAppDelegate.h"

#include "QRBStatusMenuController.h"
#include "platform/QRBUpdater.h"

#include <QCoreApplication>
#include <QGuiApplication>
#include <QSettings>
#include <QTimer>

namespace {
const char *const launchedAgain = "QRB was launched again";
} // namespace

QRBAppDelegate::QRBAppDelegate(QObject *parent)
    : QObject(parent)
{
    // Nothing of ours runs before the event loop has started.
    QTimer::singleShot(0, this, &QRBAppDelegate::applicationDidFinishLaunching);
    connect(qApp, &QCoreApplication::aboutToQuit, this, &QRBAppDelegate::applicationWillTerminate);
    // A session that ends asks first (Windows' WM_QUERYENDSESSION, an X11 session manager):
    // the settings are written then too, since the end itself may not wait for the event loop.
    if (auto *gui = qobject_cast<QGuiApplication *>(QCoreApplication::instance()))
        connect(gui, &QGuiApplication::commitDataRequest, this,
                &QRBAppDelegate::applicationWillTerminate);
}

QRBAppDelegate::~QRBAppDelegate() = default;

void QRBAppDelegate::applicationDidFinishLaunching()
{
    userSettings = std::make_unique<QSettings>();
    QRBUpdater::sharedUpdater().setAutomaticallyDownloadsUpdates(true);
    m_statusMenuController = std::make_unique<QRBStatusMenuController>(*userSettings);
    if (m_showStatusWindowWhenBuilt)
        m_statusMenuController->showStatusWindow(launchedAgain);
}

void QRBAppDelegate::showStatusWindow()
{
    if (m_statusMenuController)
        m_statusMenuController->showStatusWindow(launchedAgain);
    else
        m_showStatusWindowWhenBuilt = true;
}

void QRBAppDelegate::applicationWillTerminate()
{
    if (userSettings)
        userSettings->sync();
}
