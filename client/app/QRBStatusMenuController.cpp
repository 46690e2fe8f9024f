#include "QRBStatusMenuController.h"

#include "QRBStatusMenuDelegate.h"
#include "matchmaking/QRBMatch.h"
#include "matchmaking/QRBMatchRequest.h"
#include "platform/QRBImages.h"
#include "server/QRBRestClient.h"
#include "windows/QRBMatchFoundController.h"
#include "windows/QRBMatchRequestController.h"
#include "windows/QRBPreferencesController.h"

#include <QCoreApplication>
#include <QCursor>
#include <QMenu>
#include <QSettings>
#include <QSystemTrayIcon>
#include <QWidget>

QRBStatusMenuController::QRBStatusMenuController(QSettings &userSettings, QObject *parent)
    : QObject(parent)
    , restClient(std::make_unique<QRBRestClient>(userSettings))
    , match(std::make_unique<QRBMatch>(*restClient))
    , matchRequest(std::make_unique<QRBMatchRequest>(userSettings, *restClient, *match))
    , matchFoundController(std::make_unique<QRBMatchFoundController>(*match))
{
    statusMenu = createStatusMenu();
    statusItem = createStatusItem();
    restClient->targetValid([this](bool valid) {
        if (!valid)
            openPreferences();
    });
}

QRBStatusMenuController::~QRBStatusMenuController() = default;

std::unique_ptr<QMenu> QRBStatusMenuController::createStatusMenu()
{
    auto menu = std::make_unique<QMenu>();
    menu->addAction(QStringLiteral("Preferences"), this, &QRBStatusMenuController::openPreferences);

    QAction *requestItem =
        menu->addAction(QString::fromLatin1(QRBStatusMenuDelegate::idleRequestTitle), this,
                        &QRBStatusMenuController::createMatch);
    requestItem->setData(QRBStatusMenuDelegate::requestItemTag);

    QAction *infoItem = menu->addAction(QString());
    infoItem->setData(QRBStatusMenuDelegate::infoItemTag);
    infoItem->setEnabled(false);
    infoItem->setProperty("indentationLevel", 1);
    infoItem->setVisible(false);

    menu->addSeparator();
    menu->addAction(QStringLiteral("Quit"), this, &QRBStatusMenuController::closeApplication);

    menuDelegate = std::make_unique<QRBStatusMenuDelegate>(*matchRequest);
    QMenu *built = menu.get();
    connect(built, &QMenu::aboutToShow, menuDelegate.get(),
            [this, built] { menuDelegate->menuNeedsUpdate(built); });
    return menu;
}

std::unique_ptr<QSystemTrayIcon> QRBStatusMenuController::createStatusItem()
{
    // Trays take no text, so the title "QRB" is the icon itself. The macOS menu bar recolours
    // a mask (template) for light and dark; other trays show it as it is.
#ifdef Q_OS_MACOS
    QIcon icon = QRBImages::imageNamed(QStringLiteral("tray"));
    icon.setIsMask(true);
#else
    const QIcon icon = QRBImages::imageNamed(QStringLiteral("tray-badge"));
#endif
    auto item = std::make_unique<QSystemTrayIcon>(icon);
    item->setContextMenu(statusMenu.get());
#ifndef Q_OS_MACOS
    // Only macOS opens a tray menu on a left click by itself.
    connect(item.get(), &QSystemTrayIcon::activated, this,
            [this](QSystemTrayIcon::ActivationReason reason) {
                if (reason == QSystemTrayIcon::Trigger)
                    statusMenu->popup(QCursor::pos());
            });
#endif
    // Without a tray (yet) Qt docks the icon as soon as one appears.
    item->show();
    return item;
}

void QRBStatusMenuController::openPreferences()
{
    openWindow(preferencesController, [this] { return new QRBPreferencesController(*restClient); });
}

void QRBStatusMenuController::createMatch()
{
    openWindow(matchRequestController,
               [this] { return new QRBMatchRequestController(*matchRequest); });
}

void QRBStatusMenuController::closeApplication()
{
    // The settings are flushed on the way out, when the application is about to quit.
    QCoreApplication::quit();
}

template <typename Controller, typename Factory>
void QRBStatusMenuController::openWindow(std::shared_ptr<Controller> &field, Factory makeController)
{
    if (field)
        return;
    // Dropped through deleteLater(): the last reference usually goes inside the window's own
    // close event.
    field = std::shared_ptr<Controller>(makeController(),
                                        [](Controller *controller) { controller->deleteLater(); });
    // The stay-on-top flag must be set before the first show; on a shown window it re-creates
    // the native window.
    field->window()->setWindowFlag(Qt::WindowStaysOnTopHint);
    field->showWindow();

    Controller *opened = field.get();
    connect(opened, &QRBWindowController::windowWillClose, this, [&field, opened] {
        // A window of an earlier controller may close late; it must not drop a newer one.
        if (field.get() == opened)
            field.reset();
    });
}
