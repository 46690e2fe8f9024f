#include "QRBTrayItem.h"

#include "gui/QRBImages.h"
#include "gui/QRBXEmbedTray.h"

#include <QCoreApplication>
#include <QCursor>
#include <QGuiApplication>
#include <QMenu>
#include <QStandardPaths>
#include <QSystemTrayIcon>

#ifdef QRB_DBUS
#include "gui/QRBDBusMenu.h"
#include "gui/QRBStatusNotifierItem.h"
#include "platform/QRBStatusNotifierWatcher.h"

#include <QDBusConnection>
#endif

namespace {
bool isX11()
{
    return QGuiApplication::platformName() == u"xcb";
}

#if !defined(Q_OS_MACOS) && !defined(Q_OS_WIN)
/// \a name where the hicolor theme has that very icon installed (hosts that look names up then
/// draw the file made for their size), else empty: the theme would fall back from "qrb-tray" to
/// "qrb", the application's icon.
QString installedIconName(const QString &name)
{
    return QStandardPaths::locate(QStandardPaths::GenericDataLocation,
                                  QStringLiteral("icons/hicolor/22x22/apps/") + name +
                                      QStringLiteral(".png"))
                   .isEmpty()
               ? QString()
               : name;
}
#endif
} // namespace

QRBTrayItem::QRBTrayItem(QMenu &menu, std::chrono::milliseconds noTrayDelay, QObject *parent)
    : QObject(parent)
    , m_menu(menu)
{
    // Trays take no text, so the title "QRB" is the icon itself. The macOS menu bar recolours
    // a mask (template) for light and dark; other trays show it as it is.
#ifdef Q_OS_MACOS
    m_image = QRBImages::imageAtEachSize(QStringLiteral("tray"));
    m_image.setIsMask(true);
    m_attentionImage = m_image;
#elif defined(Q_OS_WIN)
    // Each size that Windows asks for at its scaling factors, drawn for it, in one .ico.
    m_image = QIcon(QStringLiteral(":/images/tray.ico"));
    m_attentionImage = QRBImages::imageAtEachSize(QStringLiteral("tray-attention"));
#else
    m_image = QRBImages::imageAtEachSize(QStringLiteral("tray-badge"));
    m_attentionImage = QRBImages::imageAtEachSize(QStringLiteral("tray-attention"));
#endif
    m_noTrayTimer.setSingleShot(true);
    m_noTrayTimer.setInterval(noTrayDelay);
    connect(&m_noTrayTimer, &QTimer::timeout, this, &QRBTrayItem::noTrayDelayPassed);
    watchForTray();
}

QRBTrayItem::~QRBTrayItem() = default;

QRBTrayItem::Kind QRBTrayItem::kind() const
{
#ifdef QRB_DBUS
    if (m_item)
        return Kind::StatusNotifierItem;
#endif
    return m_icon ? Kind::SystemTrayIcon : Kind::None;
}

void QRBTrayItem::watchForTray()
{
    m_noTrayTimer.start();
#ifdef QRB_DBUS
    // The kind follows the watcher: our item while a host is registered, Qt's icon otherwise.
    // Qt's icon is made only while no host is there, so Qt's own choice is then XEmbed.
    m_trayWatcher = std::make_unique<QRBStatusNotifierWatcher>(QDBusConnection::sessionBus());
    connect(m_trayWatcher.get(), &QRBStatusNotifierWatcher::hostRegistered, this,
            &QRBTrayItem::hostAppeared);
    connect(m_trayWatcher.get(), &QRBStatusNotifierWatcher::hostGone, this, &QRBTrayItem::hostGone);
    m_xembedTrayPoll.setInterval(std::chrono::seconds(1));
    connect(&m_xembedTrayPoll, &QTimer::timeout, this, &QRBTrayItem::lookForXEmbedTray);
    connect(m_trayWatcher.get(), &QRBStatusNotifierWatcher::firstLookDone, this, [this] {
        if (!m_trayWatcher->isHostRegistered())
            waitForSystemTray();
        m_looked = true;
        Q_EMIT firstLookDone();
    });
#else
    trayAppeared();
    QTimer::singleShot(0, this, [this] {
        m_looked = true;
        Q_EMIT firstLookDone();
    });
#endif
}

void QRBTrayItem::waitForSystemTray()
{
    // Off X11 Qt's icon has no tray of its own to go to: only a host brings the item.
    if (!isX11())
        return;
    if (!QRBXEmbedTray::canAsk()) {
        trayAppeared(); // Qt's XEmbed icon docks by itself whenever a tray appears
        return;
    }
    lookForXEmbedTray();
    if (kind() == Kind::None)
        m_xembedTrayPoll.start();
}

void QRBTrayItem::lookForXEmbedTray()
{
    if (QRBXEmbedTray::managerPresent())
        trayAppeared();
}

void QRBTrayItem::trayAppeared()
{
    m_xembedTrayPoll.stop();
    if (kind() != Kind::None)
        return;
    m_icon = createIcon();
    applyStateToIcon(true);
}

void QRBTrayItem::hostAppeared()
{
#ifdef QRB_DBUS
    m_xembedTrayPoll.stop();
    m_icon.reset();
    if (m_item) {
        m_item->registerWithWatcher();
        return;
    }
    m_item = std::make_unique<QRBStatusNotifierItem>(
        QDBusConnection::sessionBus(), m_menu, m_image,
        installedIconName(QStringLiteral("qrb-tray")), m_attentionImage,
        installedIconName(QStringLiteral("qrb-tray-attention")));
    m_item->setNeedsAttention(m_attention);
    m_item->setToolTipText(m_toolTipText);
    m_item->dbusMenu().setRefresh(m_menuRefresh);
    connect(m_item.get(), &QRBStatusNotifierItem::activated, this,
            [this](const QString &activationToken) {
                // A Wayland host hands its token over for this click: the QRB window may then
                // come forward with the keyboard.
                if (!activationToken.isEmpty() &&
                    QGuiApplication::platformName().startsWith(u"wayland"))
                    qputenv("XDG_ACTIVATION_TOKEN", activationToken.toUtf8());
                iconTriggered();
            });
    connect(m_item.get(), &QRBStatusNotifierItem::contextMenuRequested, this, [this](int x, int y) {
        if (isX11())
            m_menu.popup(QPoint(x, y));
    });
#endif
}

void QRBTrayItem::hostGone()
{
#ifdef QRB_DBUS
    m_item.reset();
#endif
    waitForSystemTray();
}

std::unique_ptr<QSystemTrayIcon> QRBTrayItem::createIcon()
{
    auto item = std::make_unique<QSystemTrayIcon>(idleImage());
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

void QRBTrayItem::setMenuRefresh(MenuRefresh refresh)
{
    m_menuRefresh = std::move(refresh);
#ifdef QRB_DBUS
    if (m_item)
        m_item->dbusMenu().setRefresh(m_menuRefresh);
#endif
}

void QRBTrayItem::setState(bool attention, const QString &text)
{
    const bool changed = attention != m_attention;
    m_attention = attention;
    m_toolTipText = text;
#ifdef QRB_DBUS
    if (m_item) {
        m_item->setNeedsAttention(attention);
        m_item->setToolTipText(text);
    }
#endif
    if (m_icon)
        applyStateToIcon(changed);
}

void QRBTrayItem::applyStateToIcon(bool image)
{
    // Qt's icon has no attention state of its own: its image says it.
    if (image)
        m_icon->setIcon(m_attention ? m_attentionImage : idleImage());
    m_icon->setToolTip(m_toolTipText.isEmpty() ? QStringLiteral("QRB")
                                               : QStringLiteral("QRB\n") + m_toolTipText);
}

QIcon QRBTrayItem::idleImage() const
{
#if !defined(Q_OS_MACOS) && !defined(Q_OS_WIN)
    // The installed theme's icon goes by name, where there is that very icon.
    if (const QString name = installedIconName(QStringLiteral("qrb-tray")); !name.isEmpty())
        return QIcon::fromTheme(name, m_image);
#endif
    return m_image;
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
#ifdef QRB_DBUS
    // A registered host is not enough: the item is shown only once the watcher lists it.
    if (m_item) {
        if (!m_trayWatcher->isHostRegistered())
            answer(false);
        else
            m_trayWatcher->checkItemOf(QCoreApplication::applicationPid(), answer);
        return;
    }
#endif
    // Qt's icon, in an X11 tray or the platform's: this call looks afresh for the tray that
    // holds it.
    answer(m_icon && QSystemTrayIcon::isSystemTrayAvailable());
}

void QRBTrayItem::noTrayDelayPassed()
{
    m_noTrayTimer.stop();
    checkIconShown([this](bool shown) {
        if (shown)
            return;
        // A tray that took the icon without showing it is said as such: the user has a tray.
        Q_EMIT qrbWindowWanted(
            QByteArray(kind() != Kind::None ? "the tray icon was not shown within "
                                            : "no system tray appeared within ") %
            QByteArray::number(
                std::chrono::duration_cast<std::chrono::seconds>(m_noTrayTimer.intervalAsDuration())
                    .count()) %
            " s");
    });
}
