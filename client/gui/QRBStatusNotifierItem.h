#pragma once

#include <QDBusArgument>
#include <QDBusConnection>
#include <QDBusObjectPath>
#include <QIcon>
#include <QList>
#include <QObject>
#include <QString>

class QMenu;
class QRBDBusMenu;

/// One image of a StatusNotifierItem: width, height and ARGB32 pixels in network byte order,
/// (iiay).
struct QRBDBusImage
{
    int width = 0;
    int height = 0;
    QByteArray pixels;
};
using QRBDBusImageList = QList<QRBDBusImage>;
/// A StatusNotifierItem's tooltip: icon name, icon images, title and text, (sa(iiay)ss).
struct QRBDBusToolTip
{
    QString iconName;
    QRBDBusImageList iconPixmaps;
    QString title;
    QString text;
};
Q_DECLARE_METATYPE(QRBDBusImage)
Q_DECLARE_METATYPE(QRBDBusToolTip)

/// \brief "QRB" as an org.kde.StatusNotifierItem of our own on the session bus, with its menu
/// as com.canonical.dbusmenu, registered with the tray's org.kde.StatusNotifierWatcher.
///
/// Unlike Qt's own item it has an attention state (Status "NeedsAttention", with its own icon)
/// and a tooltip, and it takes the activation token that a Wayland host hands over before a
/// click (ProvideXdgActivationToken). Why the tray needs an item of its own is in
/// docs/architecture.md.
class QRBStatusNotifierItem final : public QObject
{
    Q_OBJECT
    Q_DISABLE_COPY_MOVE(QRBStatusNotifierItem)
    Q_CLASSINFO("D-Bus Interface", "org.kde.StatusNotifierItem")
    Q_PROPERTY(QString Category READ category)
    Q_PROPERTY(QString Id READ id)
    Q_PROPERTY(QString Title READ title)
    Q_PROPERTY(QString Status READ status)
    Q_PROPERTY(int WindowId READ windowId)
    Q_PROPERTY(QString IconThemePath READ iconThemePath)
    Q_PROPERTY(QString IconName READ iconName)
    Q_PROPERTY(QRBDBusImageList IconPixmap READ iconPixmap)
    Q_PROPERTY(QString OverlayIconName READ overlayIconName)
    Q_PROPERTY(QRBDBusImageList OverlayIconPixmap READ overlayIconPixmap)
    Q_PROPERTY(QString AttentionIconName READ attentionIconName)
    Q_PROPERTY(QRBDBusImageList AttentionIconPixmap READ attentionIconPixmap)
    Q_PROPERTY(QString AttentionMovieName READ attentionMovieName)
    Q_PROPERTY(QRBDBusToolTip ToolTip READ toolTip)
    Q_PROPERTY(bool ItemIsMenu READ itemIsMenu)
    Q_PROPERTY(QDBusObjectPath Menu READ menu)

public:
    static const char *const itemPath;
    static const char *const menuPath;

    /// The icons are sent at each size they hold; a name is sent along where the icon theme
    /// has that very icon installed (hosts that look names up then draw the file made for their
    /// size). The item registers itself with the watcher at once.
    QRBStatusNotifierItem(const QDBusConnection &connection, QMenu &menu, const QIcon &icon,
                          const QString &iconName, const QIcon &attentionIcon,
                          const QString &attentionIconName, QObject *parent = nullptr);
    ~QRBStatusNotifierItem() override;

    /// Registers with the watcher again, as when a new one appeared.
    void registerWithWatcher();
    /// The attention state: "NeedsAttention" while \a attention, else "Active".
    void setNeedsAttention(bool attention);
    /// The tooltip's text under the title "QRB"; empty for none.
    void setToolTipText(const QString &text);
    /// The bus name under which the item is registered.
    QString serviceName() const { return m_serviceName; }
    /// The menu as the hosts read it.
    QRBDBusMenu &dbusMenu() const { return *m_menu; }

    QString category() const { return QStringLiteral("ApplicationStatus"); }
    QString id() const { return QStringLiteral("qrb"); }
    QString title() const { return QStringLiteral("QRB"); }
    QString status() const;
    int windowId() const { return 0; }
    QString iconThemePath() const { return {}; }
    QString iconName() const { return m_iconName; }
    QRBDBusImageList iconPixmap() const { return m_iconImages; }
    QString overlayIconName() const { return {}; }
    QRBDBusImageList overlayIconPixmap() const { return {}; }
    QString attentionIconName() const { return m_attentionIconName; }
    QRBDBusImageList attentionIconPixmap() const { return m_attentionImages; }
    QString attentionMovieName() const { return {}; }
    QRBDBusToolTip toolTip() const;
    bool itemIsMenu() const { return false; }
    QDBusObjectPath menu() const;

public Q_SLOTS:
    Q_SCRIPTABLE void ContextMenu(int x, int y);
    Q_SCRIPTABLE void Activate(int x, int y);
    Q_SCRIPTABLE void SecondaryActivate(int x, int y);
    Q_SCRIPTABLE void Scroll(int delta, const QString &orientation);
    Q_SCRIPTABLE void ProvideXdgActivationToken(const QString &token);

Q_SIGNALS:
    Q_SCRIPTABLE void NewTitle();
    Q_SCRIPTABLE void NewIcon();
    Q_SCRIPTABLE void NewAttentionIcon();
    Q_SCRIPTABLE void NewOverlayIcon();
    Q_SCRIPTABLE void NewToolTip();
    Q_SCRIPTABLE void NewStatus(const QString &status);
    /// A left click; \a activationToken is the host's token for raising a window (empty where
    /// it gave none).
    void activated(const QString &activationToken);
    /// The host asks us to show the menu ourselves, at \a x, \a y on the screen.
    void contextMenuRequested(int x, int y);

private:
    static QRBDBusImageList imagesOf(const QIcon &icon);

    QDBusConnection m_connection;
    QString m_serviceName;
    QRBDBusMenu *m_menu; // a child
    QString m_iconName;
    QRBDBusImageList m_iconImages;
    QString m_attentionIconName;
    QRBDBusImageList m_attentionImages;
    bool m_attention = false;
    QString m_toolTipText;
    QString m_activationToken;
};

QDBusArgument &operator<<(QDBusArgument &argument, const QRBDBusImage &image);
const QDBusArgument &operator>>(const QDBusArgument &argument, QRBDBusImage &image);
QDBusArgument &operator<<(QDBusArgument &argument, const QRBDBusToolTip &toolTip);
const QDBusArgument &operator>>(const QDBusArgument &argument, QRBDBusToolTip &toolTip);
