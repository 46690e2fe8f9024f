#include "QRBTrayItem.h"

#include "platform/QRBImages.h"
#include "platform/QRBXEmbedTray.h"

#include <QCoreApplication>
#include <QCursor>
#include <QGuiApplication>
#include <QMenu>
#include <QStandardPaths>
#include <QSystemTrayIcon>

#ifdef QRB_DBUS
#include "platform/QRBStatusNotifierWatcher.h"

#include <QDBusConnection>
#endif

namespace {
bool isX11()
{
    return QGuiApplication::platformName() == u"xcb";
}
} // namespace

QRBTrayItem::QRBTrayItem(QMenu &menu, std::chrono::milliseconds noTrayDelay, QObject *parent)
    : QObject(parent)
    , m_menu(menu)
{
    m_noTrayTimer.setSingleShot(true);
    m_noTrayTimer.setInterval(noTrayDelay);
    connect(&m_noTrayTimer, &QTimer::timeout, this, &QRBTrayItem::noTrayDelayPassed);
    watchForTray();
}

QRBTrayItem::~QRBTrayItem() = default;

void QRBTrayItem::watchForTray()
{
    m_noTrayTimer.start();
#ifdef QRB_DBUS
    // Qt's first QSystemTrayIcon call settles, for the whole run, whether the icon goes over
    // D-Bus. Nothing may make that call before we know whether a StatusNotifierItem host exists.
    m_trayWatcher = std::make_unique<QRBStatusNotifierWatcher>(QDBusConnection::sessionBus());
    connect(m_trayWatcher.get(), &QRBStatusNotifierWatcher::hostRegistered, this,
            &QRBTrayItem::trayAppeared);
    // On X11 Qt settles on XEmbed when no D-Bus host exists at the icon's making, and a host
    // that comes later (Plasma's, started after QRB) never gets the icon. So without a host the
    // icon waits for whichever tray comes first: a D-Bus host, or an XEmbed tray manager.
    if (isX11()) {
        m_xembedTrayPoll.setInterval(std::chrono::seconds(1));
        connect(&m_xembedTrayPoll, &QTimer::timeout, this, &QRBTrayItem::lookForXEmbedTray);
        connect(m_trayWatcher.get(), &QRBStatusNotifierWatcher::firstLookDone, this, [this] {
            if (m_trayWatcher->isHostRegistered())
                return; // made already, on hostRegistered()
            if (!QRBXEmbedTray::canAsk()) {
                trayAppeared(); // Qt's XEmbed icon docks by itself whenever a tray appears
                return;
            }
            lookForXEmbedTray();
            if (!m_icon)
                m_xembedTrayPoll.start();
        });
    }
#else
    trayAppeared();
#endif
}

void QRBTrayItem::lookForXEmbedTray()
{
    if (QRBXEmbedTray::managerPresent())
        trayAppeared();
}

void QRBTrayItem::trayAppeared()
{
    m_xembedTrayPoll.stop();
    if (m_icon)
        return;
#ifdef QRB_DBUS
    // Qt asks the same watcher at this first icon, and keeps that answer.
    m_iconOverDBus = m_trayWatcher->isHostRegistered();
#endif
    m_icon = createIcon();
}

std::unique_ptr<QSystemTrayIcon> QRBTrayItem::createIcon()
{
    // Trays take no text, so the title "QRB" is the icon itself. The macOS menu bar recolours
    // a mask (template) for light and dark; other trays show it as it is.
#ifdef Q_OS_MACOS
    QIcon image = QRBImages::imageAtEachSize(QStringLiteral("tray"));
    image.setIsMask(true);
#else
    // The installed theme's icon goes by name: hosts that look names up (GNOME's extension,
    // Plasma) then draw the file made for their size. Only where that very file is installed:
    // the theme would otherwise fall back from "qrb-tray" to "qrb", the application's icon.
    const QIcon drawn = QRBImages::imageAtEachSize(QStringLiteral("tray-badge"));
    const bool installed =
        !QStandardPaths::locate(QStandardPaths::GenericDataLocation,
                                QStringLiteral("icons/hicolor/22x22/apps/qrb-tray.png"))
             .isEmpty();
    const QIcon image = installed ? QIcon::fromTheme(QStringLiteral("qrb-tray"), drawn) : drawn;
#endif
    auto item = std::make_unique<QSystemTrayIcon>(image);
    item->setContextMenu(&m_menu);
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

void QRBTrayItem::iconTriggered()
{
#ifndef Q_OS_WIN
    // Elsewhere a parentless menu has no position and becomes a top-level window, which a tiling
    // compositor stretches across the screen; the host shows the menu itself there.
    if (!isX11()) {
        Q_EMIT qrbWindowWanted(QByteArrayLiteral("the tray icon was clicked"));
        return;
    }
#endif
    m_menu.popup(QCursor::pos());
}

void QRBTrayItem::checkIconShown(const std::function<void(bool)> &answer)
{
    if (!m_icon) {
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

void QRBTrayItem::noTrayDelayPassed()
{
    m_noTrayTimer.stop();
    checkIconShown([this](bool shown) {
        if (shown)
            return;
        // A tray that took the icon without showing it is said as such: the user has a tray.
        Q_EMIT qrbWindowWanted(QByteArray(m_icon ? "the tray icon was not shown within "
                                                 : "no system tray appeared within ") %
                               QByteArray::number(std::chrono::duration_cast<std::chrono::seconds>(
                                                      m_noTrayTimer.intervalAsDuration())
                                                      .count()) %
                               " s");
    });
}
