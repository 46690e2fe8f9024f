#pragma once

#include <QByteArray>
#include <QObject>
#include <QTimer>

#include <chrono>
#include <functional>
#include <memory>

class QMenu;
class QSystemTrayIcon;
class QRBStatusNotifierWatcher;

/// \brief "QRB" in the tray: when its icon is made and over which kind of tray, what a click on
/// it does, and whether it is actually shown within the no-tray delay.
///
/// It holds no windows: where the icon cannot serve, it asks for the QRB window
/// (qrbWindowWanted()).
class QRBTrayItem final : public QObject
{
    Q_OBJECT
    Q_DISABLE_COPY_MOVE(QRBTrayItem)

public:
    static constexpr std::chrono::milliseconds defaultNoTrayDelay = std::chrono::seconds(10);

    /// \a menu is the icon's menu; \a noTrayDelay is how long a tray may take to appear before
    /// the QRB window is asked for. Starts looking for a tray at once.
    explicit QRBTrayItem(QMenu &menu, std::chrono::milliseconds noTrayDelay = defaultNoTrayDelay,
                         QObject *parent = nullptr);
    ~QRBTrayItem() override;

    /// A tray exists now: the icon is made, once.
    void trayAppeared();
    /// The no-tray delay has passed: unless the icon is actually shown (an XEmbed tray holds it,
    /// or the D-Bus watcher lists our item), the QRB window is asked for.
    void noTrayDelayPassed();
    /// A left click on the icon.
    void iconTriggered();

    /// Null until a tray exists.
    QSystemTrayIcon *icon() const { return m_icon.get(); }
    const QTimer &noTrayTimer() const { return m_noTrayTimer; }

Q_SIGNALS:
    /// The QRB window should open (or come to the front); \a reason says why, for the one line
    /// that its opening prints.
    void qrbWindowWanted(const QByteArray &reason);

private:
    void watchForTray();
    void lookForXEmbedTray();
    std::unique_ptr<QSystemTrayIcon> createIcon();
    void checkIconShown(const std::function<void(bool)> &answer);

    QMenu &m_menu;
    std::unique_ptr<QSystemTrayIcon> m_icon;
    std::unique_ptr<QRBStatusNotifierWatcher> m_trayWatcher;
    QTimer m_noTrayTimer;
    // On X11 without a D-Bus host: looks for an XEmbed tray until one appears.
    QTimer m_xembedTrayPoll;
    bool m_iconOverDBus = false;
};
