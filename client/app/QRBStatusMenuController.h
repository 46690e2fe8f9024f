#pragma once

#include <QObject>
#include <QTimer>

#include <chrono>
#include <functional>
#include <memory>

class QMenu;
class QSettings;
class QSystemTrayIcon;
class QRBBalloonNotifier;
class QRBMatch;
class QRBMatchFoundController;
class QRBMatchRequest;
class QRBMatchRequestController;
class QRBNotifier;
class QRBPreferencesController;
class QRBRestClient;
class QRBStatusMenuDelegate;
class QRBStatusNotifierWatcher;
class QRBStatusWindow;

/// \brief The composition root: builds every long-lived object once, puts "QRB" in the tray
/// with its menu, and opens the windows, at most one of each.
class QRBStatusMenuController final : public QObject
{
    Q_OBJECT
    Q_DISABLE_COPY_MOVE(QRBStatusMenuController)

public:
    static constexpr std::chrono::milliseconds defaultNoTrayDelay = std::chrono::seconds(10);
    static constexpr std::chrono::milliseconds menuRefreshInterval = std::chrono::minutes(1);

    /// \a noTrayDelay is how long a tray may take to appear before the QRB window opens.
    explicit QRBStatusMenuController(QSettings &userSettings,
                                     std::chrono::milliseconds noTrayDelay = defaultNoTrayDelay,
                                     QObject *parent = nullptr);
    ~QRBStatusMenuController() override;

    void openPreferences();
    void createMatch();
    void closeApplication();

    /// Opens the QRB window, or brings it to the front. Opening it prints \a reason on stderr.
    void showStatusWindow(const char *reason);
    /// A tray exists now: the icon is made, once.
    void trayAppeared();
    /// The no-tray delay has passed: unless the icon is actually shown (an XEmbed tray holds it,
    /// or the D-Bus watcher lists our item), the QRB window opens.
    void noTrayDelayPassed();
    /// A left click on the icon.
    void iconTriggered();
    /// Refreshes the menu's request and info items from the match request.
    void refreshMenu();

    QMenu &menu() const { return *statusMenu; }
    /// Null until a tray exists.
    QSystemTrayIcon *trayIcon() const { return statusItem.get(); }
    QRBRestClient &client() const { return *restClient; }
    QRBMatch &currentMatch() const { return *match; }
    QRBMatchRequest &request() const { return *matchRequest; }
    QRBPreferencesController *preferences() const { return preferencesController.get(); }
    QRBMatchRequestController *requestWindow() const { return matchRequestController.get(); }
    QRBMatchFoundController &matchFoundWindow() const { return *matchFoundController; }
    QRBStatusWindow *statusWindow() const { return m_statusWindow.get(); }
    const QTimer &noTrayTimer() const { return m_noTrayTimer; }
    const QTimer &menuRefreshTimer() const { return m_menuRefreshTimer; }

private:
    std::unique_ptr<QMenu> createStatusMenu();
    std::unique_ptr<QSystemTrayIcon> createStatusItem();
    void watchForTray();
    void checkIconShown(const std::function<void(bool)> &answer);
    void lookForXEmbedTray();
    void announceMatch();
    void showAnnouncedMatch(const QString &activationToken);
    template <typename Controller, typename Factory>
    void openWindow(std::shared_ptr<Controller> &field, Factory makeController);

    // In the order of creation; destroyed the other way round.
    std::unique_ptr<QRBRestClient> restClient;
    std::unique_ptr<QRBMatch> match;
    std::unique_ptr<QRBMatchRequest> matchRequest;
    std::unique_ptr<QRBMatchFoundController> matchFoundController;
    std::unique_ptr<QRBStatusMenuDelegate> menuDelegate;
    std::unique_ptr<QMenu> statusMenu;
    std::unique_ptr<QSystemTrayIcon> statusItem;
    std::shared_ptr<QRBPreferencesController> preferencesController;
    std::shared_ptr<QRBMatchRequestController> matchRequestController;

    std::unique_ptr<QRBStatusWindow> m_statusWindow;
#ifdef QRB_DBUS
    std::unique_ptr<QRBStatusNotifierWatcher> m_trayWatcher;
    std::unique_ptr<QRBNotifier> m_notifier;
#elif defined(Q_OS_WIN)
    std::unique_ptr<QRBBalloonNotifier> m_balloon;
#endif
    QTimer m_noTrayTimer;
    // On X11 without a D-Bus host: looks for an XEmbed tray until one appears.
    QTimer m_xembedTrayPoll;
    bool m_iconOverDBus = false;
    QTimer m_menuRefreshTimer;
};
