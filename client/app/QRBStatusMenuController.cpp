#include "QRBStatusMenuController.h"

#include "QRBStatusMenuDelegate.h"
#include "QRBStatusWindow.h"
#include "matchmaking/QRBMatch.h"
#include "matchmaking/QRBMatchRequest.h"
#include "platform/QRBImages.h"
#include "platform/QRBText.h"
#include "platform/QRBXEmbedTray.h"
#include "server/QRBRestClient.h"
#include "windows/QRBMatchFoundController.h"
#include "windows/QRBMatchRequestController.h"
#include "windows/QRBPreferencesController.h"

#include <QCoreApplication>
#include <QCursor>
#include <QGuiApplication>
#include <QJsonArray>
#include <QJsonObject>
#include <QMenu>
#include <QSettings>
#include <QStandardPaths>
#include <QSystemTrayIcon>
#include <QWidget>

#ifdef QRB_DBUS
#include "platform/QRBNotifier.h"
#include "platform/QRBStatusNotifierWatcher.h"

#include <QDBusConnection>
#endif
#ifdef Q_OS_WIN
#include "platform/QRBBalloonNotifier.h"
#endif

namespace {
[[maybe_unused]] bool isX11()
{
    return QGuiApplication::platformName() == u"xcb";
}
} // namespace

QRBStatusMenuController::QRBStatusMenuController(QSettings &userSettings,
                                                 std::chrono::milliseconds noTrayDelay,
                                                 QObject *parent)
    : QObject(parent)
    , restClient(std::make_unique<QRBRestClient>(userSettings))
    , match(std::make_unique<QRBMatch>(*restClient))
    , matchRequest(std::make_unique<QRBMatchRequest>(userSettings, *restClient, *match))
    , matchFoundController(std::make_unique<QRBMatchFoundController>(*match))
{
    statusMenu = createStatusMenu();
    m_noTrayTimer.setSingleShot(true);
    m_noTrayTimer.setInterval(noTrayDelay);
    connect(&m_noTrayTimer, &QTimer::timeout, this, &QRBStatusMenuController::noTrayDelayPassed);
    watchForTray();
    restClient->targetValid([this](bool valid) {
        if (!valid)
            openPreferences();
    });

    // The host lays a D-Bus menu out before it asks us to update it, so the items must already
    // be current then. While a request waits, its minutes go down without any other change.
    m_menuRefreshTimer.setInterval(menuRefreshInterval);
    connect(&m_menuRefreshTimer, &QTimer::timeout, this, &QRBStatusMenuController::refreshMenu);
    connect(matchRequest.get(), &QRBMatchRequest::pendingMatchChanged, this,
            &QRBStatusMenuController::refreshMenu);
    connect(match.get(), &QRBMatch::matchFoundChanged, this, [this](bool found) {
        if (found)
            announceMatch();
    });
}

QRBStatusMenuController::~QRBStatusMenuController() = default;

std::unique_ptr<QMenu> QRBStatusMenuController::createStatusMenu()
{
    auto menu = std::make_unique<QMenu>();
    //: Tray menu item that opens the preferences window.
    menu->addAction(tr("Preferences"), this, &QRBStatusMenuController::openPreferences);

    QAction *requestItem =
        menu->addAction(QRBStatusMenuDelegate::tr(QRBStatusMenuDelegate::idleRequestTitle), this,
                        &QRBStatusMenuController::createMatch);
    requestItem->setData(QRBStatusMenuDelegate::requestItemTag);

    QAction *infoItem = menu->addAction(QString());
    infoItem->setData(QRBStatusMenuDelegate::infoItemTag);
    infoItem->setEnabled(false);
    infoItem->setProperty("indentationLevel", 1);
    infoItem->setVisible(false);

    menu->addSeparator();
    //: Tray menu item that ends QRB.
    menu->addAction(tr("Quit"), this, &QRBStatusMenuController::closeApplication);

    menuDelegate = std::make_unique<QRBStatusMenuDelegate>(*matchRequest);
    QMenu *built = menu.get();
    connect(built, &QMenu::aboutToShow, menuDelegate.get(),
            [this, built] { menuDelegate->menuNeedsUpdate(built); });
    return menu;
}

void QRBStatusMenuController::watchForTray()
{
    m_noTrayTimer.start();
#ifdef QRB_DBUS
    // Qt's first QSystemTrayIcon call settles, for the whole run, whether the icon goes over
    // D-Bus. Nothing may make that call before we know whether a StatusNotifierItem host exists.
    m_trayWatcher = std::make_unique<QRBStatusNotifierWatcher>(QDBusConnection::sessionBus());
    connect(m_trayWatcher.get(), &QRBStatusNotifierWatcher::hostRegistered, this,
            &QRBStatusMenuController::trayAppeared);
    m_notifier = std::make_unique<QRBNotifier>(QDBusConnection::sessionBus());
    connect(m_notifier.get(), &QRBNotifier::activated, this,
            &QRBStatusMenuController::showAnnouncedMatch);
    // Dismissed without a click: the user is at the shell, not typing elsewhere, and the match
    // must not be missed.
    connect(m_notifier.get(), &QRBNotifier::closedUnseen, this, [this] {
        if (match->matchFound() && !matchFoundController->window()->isVisible())
            matchFoundController->showWindow();
    });
    // Wayland lets no window come forward without taking the keyboard (mutter and KWin focus
    // every new window): there the match window waits for the notification to be chosen.
    if (QGuiApplication::platformName().startsWith(u"wayland"))
        matchFoundController->setPresentsOnlyWhenAsked(true);
    // On X11 Qt settles on XEmbed when no D-Bus host exists at the icon's making, and a host
    // that comes later (Plasma's, started after QRB) never gets the icon. So without a host the
    // icon waits for whichever tray comes first: a D-Bus host, or an XEmbed tray manager.
    if (isX11()) {
        m_xembedTrayPoll.setInterval(std::chrono::seconds(1));
        connect(&m_xembedTrayPoll, &QTimer::timeout, this,
                &QRBStatusMenuController::lookForXEmbedTray);
        connect(m_trayWatcher.get(), &QRBStatusNotifierWatcher::firstLookDone, this, [this] {
            if (m_trayWatcher->isHostRegistered())
                return; // made already, on hostRegistered()
            if (!QRBXEmbedTray::canAsk()) {
                trayAppeared(); // Qt's XEmbed icon docks by itself whenever a tray appears
                return;
            }
            lookForXEmbedTray();
            if (!statusItem)
                m_xembedTrayPoll.start();
        });
    }
#else
#ifdef Q_OS_WIN
    // Windows' tray shows the announcement itself, as a balloon or a toast.
    m_balloon = std::make_unique<QRBBalloonNotifier>();
    connect(m_balloon.get(), &QRBBalloonNotifier::activated, this,
            &QRBStatusMenuController::showAnnouncedMatch);
#endif
    trayAppeared();
#endif
}

void QRBStatusMenuController::lookForXEmbedTray()
{
    if (QRBXEmbedTray::managerPresent())
        trayAppeared();
}

void QRBStatusMenuController::trayAppeared()
{
    m_xembedTrayPoll.stop();
    if (statusItem)
        return;
#ifdef QRB_DBUS
    // Qt asks the same watcher at this first icon, and keeps that answer.
    m_iconOverDBus = m_trayWatcher->isHostRegistered();
#endif
    statusItem = createStatusItem();
#ifdef Q_OS_WIN
    m_balloon->setTrayIcon(statusItem.get());
#endif
}

std::unique_ptr<QSystemTrayIcon> QRBStatusMenuController::createStatusItem()
{
    // Trays take no text, so the title "QRB" is the icon itself. The macOS menu bar recolours
    // a mask (template) for light and dark; other trays show it as it is.
#ifdef Q_OS_MACOS
    QIcon icon = QRBImages::imageAtEachSize(QStringLiteral("tray"));
    icon.setIsMask(true);
#elif defined(Q_OS_WIN)
    // Each size that Windows asks for at its scaling factors, drawn for it, in one .ico.
    const QIcon icon(QStringLiteral(":/images/tray.ico"));
#else
    // The installed theme's icon goes by name: hosts that look names up (GNOME's extension,
    // Plasma) then draw the file made for their size. Only where that very file is installed:
    // the theme would otherwise fall back from "qrb-tray" to "qrb", the application's icon.
    const QIcon drawn = QRBImages::imageAtEachSize(QStringLiteral("tray-badge"));
    const bool installed =
        !QStandardPaths::locate(QStandardPaths::GenericDataLocation,
                                QStringLiteral("icons/hicolor/22x22/apps/qrb-tray.png"))
             .isEmpty();
    const QIcon icon = installed ? QIcon::fromTheme(QStringLiteral("qrb-tray"), drawn) : drawn;
#endif
    auto item = std::make_unique<QSystemTrayIcon>(icon);
    item->setContextMenu(statusMenu.get());
#ifndef Q_OS_MACOS
    // Only macOS opens a tray menu on a left click by itself.
    connect(item.get(), &QSystemTrayIcon::activated, this,
            [this](QSystemTrayIcon::ActivationReason reason) {
                if (reason == QSystemTrayIcon::Trigger)
                    iconTriggered();
            });
#endif
    item->show();
    return item;
}

void QRBStatusMenuController::iconTriggered()
{
#ifndef Q_OS_WIN
    // Elsewhere a parentless menu has no position and becomes a top-level window, which a tiling
    // compositor stretches across the screen; the host shows the menu itself there.
    if (!isX11()) {
        showStatusWindow("the tray icon was clicked");
        return;
    }
#endif
    statusMenu->popup(QCursor::pos());
}

void QRBStatusMenuController::checkIconShown(const std::function<void(bool)> &answer)
{
    if (!statusItem) {
        answer(false);
        return;
    }
#ifdef QRB_DBUS
    // A registered host is not enough: the icon is shown only once the watcher lists our item.
    if (m_iconOverDBus) {
        if (!m_trayWatcher->isHostRegistered())
            answer(false);
        else
            m_trayWatcher->checkItemOf(QCoreApplication::applicationPid(), answer);
        return;
    }
#endif
    // An XEmbed icon, on X11: Qt has decided by now, and this call looks afresh for the tray
    // manager that holds it.
    answer(QSystemTrayIcon::isSystemTrayAvailable());
}

void QRBStatusMenuController::noTrayDelayPassed()
{
    m_noTrayTimer.stop();
    checkIconShown([this](bool shown) {
        if (shown)
            return;
        // A tray that took the icon without showing it is said as such: the user has a tray.
        const QByteArray reason =
            QByteArray(statusItem ? "the tray icon was not shown within "
                                  : "no system tray appeared within ") %
            QByteArray::number(
                std::chrono::duration_cast<std::chrono::seconds>(m_noTrayTimer.intervalAsDuration())
                    .count()) %
            " s";
        showStatusWindow(reason.constData());
    });
}

void QRBStatusMenuController::showStatusWindow(const char *reason)
{
    if (!m_statusWindow) {
        const QList<QAction *> items = statusMenu->actions();
        m_statusWindow = std::make_unique<QRBStatusWindow>(
            *items.at(0), *QRBStatusMenuDelegate::itemWithTag(statusMenu.get(), 1),
            *QRBStatusMenuDelegate::itemWithTag(statusMenu.get(), 2), *items.constLast());
    }
    refreshMenu();
    // One line, so that whoever finds the window knows where it came from.
    if (!m_statusWindow->window()->isVisible())
        qInfo("QRB: the QRB window opened because %s", reason);
    m_statusWindow->showWindow();
}

void QRBStatusMenuController::refreshMenu()
{
    menuDelegate->menuNeedsUpdate(statusMenu.get());
    if (!matchRequest->pendingMatch())
        m_menuRefreshTimer.stop();
    else if (!m_menuRefreshTimer.isActive())
        m_menuRefreshTimer.start();
}

void QRBStatusMenuController::announceMatch()
{
#if defined(QRB_DBUS) || defined(Q_OS_WIN)
#ifdef QRB_DBUS
    // Without a notification service nothing would tell of the match: the window comes then,
    // keyboard or not.
    if (matchFoundController->presentsOnlyWhenAsked() && !m_notifier->isServiceAvailable()) {
        qInfo("QRB: no notification service: the match window opens by itself");
        matchFoundController->showWindow();
        return;
    }
    QRBNotifier *notifier = m_notifier.get();
#else
    QRBBalloonNotifier *notifier = m_balloon.get();
#endif
    const QJsonArray teams = match->teams().toArray();
    QStringList names;
    for (qsizetype i = 0; i < std::min<qsizetype>(teams.size(), 2); ++i) {
        names.append(QRBText::displayText(
            QRBText::stringText(teams.at(i).toObject().value(QLatin1String("names")))));
    }
    //: Summary of the desktop notification; %1 is the table's name as the server sends it.
    notifier->notify(tr("A match has been proposed at: %1")
                         .arg(QRBText::displayText(QRBText::stringText(match->assignedTable()))),
                     names.size() == 2
                         //: Body of the desktop notification: the two teams' names.
                         ? tr("%1 vs %2").arg(names.at(0), names.at(1))
                         : names.value(0));
#endif
}

void QRBStatusMenuController::showAnnouncedMatch(const QString &activationToken)
{
    // The user chose the notification: now the window may take the focus. On Wayland only a
    // token from the notification service lets it.
    if (!activationToken.isEmpty() && QGuiApplication::platformName().startsWith(u"wayland"))
        qputenv("XDG_ACTIVATION_TOKEN", activationToken.toUtf8());
    if (match->matchFound())
        matchFoundController->showWindow();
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
