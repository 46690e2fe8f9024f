#pragma once

#include <QByteArray>
#include <QIcon>
#include <QObject>
#include <QString>
#include <QTimer>

#include <chrono>
#include <functional>
#include <memory>

class QMenu;
class QSystemTrayIcon;
class QRBStatusNotifierItem;
class QRBStatusNotifierWatcher;

/// \brief "QRB" in the tray: which kind of item it is, made and remade as trays come and go,
/// its state (attention and tooltip), what a click on it does, and whether it is shown within
/// the no-tray delay.
///
/// Where a StatusNotifierItem host (a D-Bus tray) is registered, the item is our own
/// StatusNotifierItem; where none is, Qt's QSystemTrayIcon, which then docks in an X11 tray
/// (XEmbed), or serves Windows and macOS. It holds no windows: where the icon cannot serve, it
/// asks for the QRB window (qrbWindowWanted()).
class QRBTrayItem final : public QObject
{
    Q_OBJECT
    Q_DISABLE_COPY_MOVE(QRBTrayItem)

public:
    static constexpr std::chrono::milliseconds defaultNoTrayDelay = std::chrono::seconds(10);

    /// Brings the menu's lines up to date as a D-Bus host opens it: true where they are current
    /// now; otherwise false, and \a whenCurrent is called once they are.
    using MenuRefresh = std::function<bool(const std::function<void()> &whenCurrent)>;

    enum class Kind {
        None,               ///< no tray yet
        StatusNotifierItem, ///< our own item, at a D-Bus host
        SystemTrayIcon,     ///< Qt's icon: XEmbed, Windows, macOS
    };

    /// \a menu is the icon's menu; \a noTrayDelay is how long a tray may take to appear before
    /// the QRB window is asked for. Starts looking for a tray at once.
    explicit QRBTrayItem(QMenu &menu, std::chrono::milliseconds noTrayDelay = defaultNoTrayDelay,
                         QObject *parent = nullptr);
    ~QRBTrayItem() override;

    /// A tray that Qt's icon serves exists now (an X11 tray manager, or the platform's own):
    /// unless our StatusNotifierItem is there, Qt's icon is made, once.
    void trayAppeared();
    /// A StatusNotifierItem host is registered now: our item replaces Qt's icon, or registers
    /// again with a watcher that is new.
    void hostAppeared();
    /// The host is gone: without one, Qt's icon serves where a tray of its own is there.
    void hostGone();
    /// The no-tray delay has passed: unless the icon is actually shown (an XEmbed tray holds it,
    /// or the D-Bus watcher lists our item), the QRB window is asked for.
    void noTrayDelayPassed();
    /// A left click on the icon.
    void iconTriggered();

    /// How a host's opening of the D-Bus menu waits for its lines; none waits by default.
    void setMenuRefresh(MenuRefresh refresh);
    const MenuRefresh &menuRefresh() const { return m_menuRefresh; }

    /// While \a attention the item asks for the user (a match waits for the answer); \a text is
    /// what its tooltip says under "QRB" (empty for nothing more).
    void setState(bool attention, const QString &text);
    bool needsAttention() const { return m_attention; }
    QString toolTipText() const { return m_toolTipText; }

    Kind kind() const;
    /// Null unless the kind is SystemTrayIcon.
    QSystemTrayIcon *icon() const { return m_icon.get(); }
#ifdef QRB_DBUS
    /// Null unless the kind is StatusNotifierItem.
    QRBStatusNotifierItem *statusNotifierItem() const
    {
        return m_item.get();
    }
#endif
    const QTimer &noTrayTimer() const
    {
        return m_noTrayTimer;
    }
    /// Whether the trays have been looked at once (firstLookDone()).
    bool hasLooked() const
    {
        return m_looked;
    }

Q_SIGNALS:
    /// The first look at the trays is over, always from a later event than the constructor:
    /// the item stands at the host that was found, Qt's icon is made, or the no-tray delay runs.
    /// Start-up leaves what the item need not wait for until then.
    void firstLookDone();
    /// The QRB window should open (or come to the front); \a reason says why, for the one line
    /// that its opening prints.
    void qrbWindowWanted(const QByteArray &reason);

private:
    void watchForTray();
    void waitForSystemTray();
    void lookForXEmbedTray();
    std::unique_ptr<QSystemTrayIcon> createIcon();
    void applyStateToIcon(bool image);
    QIcon idleImage() const;
    void checkIconShown(const std::function<void(bool)> &answer);

    QMenu &m_menu;
    MenuRefresh m_menuRefresh;
    QIcon m_image;
    QIcon m_attentionImage;
    std::unique_ptr<QSystemTrayIcon> m_icon;
#ifdef QRB_DBUS
    std::unique_ptr<QRBStatusNotifierItem> m_item;
    std::unique_ptr<QRBStatusNotifierWatcher> m_trayWatcher;
#endif
    QTimer m_noTrayTimer;
    // On X11 without a D-Bus host: looks for an XEmbed tray until one appears.
    QTimer m_xembedTrayPoll;
    bool m_attention = false;
    bool m_looked = false;
    QString m_toolTipText;
};
