#pragma once

#include "QRBTrayItem.h"

#include <QObject>
#include <QTimer>

#include <QDateTime>

#include <chrono>
#include <functional>
#include <memory>

class QMenu;
class QSettings;
class QRBLobby;
class QRBLobbyAnnouncer;
class QRBMatch;
class QRBMatchAnnouncer;
class QRBMatchFoundController;
class QRBMatchRequest;
class QRBMatchRequestController;
class QRBPreferencesController;
class QRBProposalSound;
class QRBRestClient;
class QRBStatusMenuDelegate;
class QRBStatusWindow;
class QRBTrayState;

/// \brief The composition root: builds every long-lived object once, with the tray state that
/// the menu, the tray item and the QRB window draw from, and opens the windows, at most one of
/// each.
///
/// The tray item (QRBTrayItem) decides when and where "QRB" is shown, the announcer
/// (QRBMatchAnnouncer) how a proposed match is told.
class QRBStatusMenuController final : public QObject
{
    Q_OBJECT
    Q_DISABLE_COPY_MOVE(QRBStatusMenuController)

public:
    static constexpr std::chrono::milliseconds menuRefreshInterval = std::chrono::minutes(1);

    /// \a noTrayDelay is how long a tray may take to appear before the QRB window opens.
    /// \a clock tells the lobby's time (UTC); the tests move one of their own.
    explicit QRBStatusMenuController(
        QSettings &userSettings,
        std::chrono::milliseconds noTrayDelay = QRBTrayItem::defaultNoTrayDelay,
        std::function<QDateTime()> clock = {}, QObject *parent = nullptr);
    ~QRBStatusMenuController() override;

    void openPreferences();
    void createMatch();
    /// Opens the request window with the choices of the waiting request \a ref of the lobby,
    /// so that the user joins it; the plain window where it waits no more.
    void joinWaiting(const QString &ref);
    void closeApplication();

    /// Opens the QRB window, or brings it to the front. Opening it prints \a reason on stderr.
    void showStatusWindow(const char *reason);
    /// Makes the tray state afresh, which every view then follows.
    void refreshMenu();
    /// Runs the command of the menu's line with \a tag, from the menu or the QRB window.
    void choose(const QString &tag);

    QMenu &menu() const { return *statusMenu; }
    QRBTrayState &trayState() const { return *m_trayState; }
    QRBTrayItem &trayItem() const { return *statusItem; }
    QRBMatchAnnouncer &announcer() const { return *m_announcer; }
    QRBLobby &lobby() const { return *m_lobby; }
    QRBLobbyAnnouncer &lobbyAnnouncer() const { return *m_lobbyAnnouncer; }
    QRBRestClient &client() const { return *restClient; }
    QRBMatch &currentMatch() const { return *match; }
    QRBMatchRequest &request() const { return *matchRequest; }
    QRBPreferencesController *preferences() const { return preferencesController.get(); }
    QRBMatchRequestController *requestWindow() const { return matchRequestController.get(); }
    QRBMatchFoundController &matchFoundWindow() const { return *matchFoundController; }
    QRBStatusWindow *statusWindow() const { return m_statusWindow.get(); }
    const QTimer &menuRefreshTimer() const { return m_menuRefreshTimer; }

private:
    std::unique_ptr<QMenu> createStatusMenu();
    void showTrayState();
    template <typename Controller, typename Factory>
    void openWindow(std::shared_ptr<Controller> &field, Factory makeController);

    // In the order of creation; destroyed the other way round.
    std::unique_ptr<QRBRestClient> restClient;
    std::unique_ptr<QRBMatch> match;
    std::unique_ptr<QRBMatchRequest> matchRequest;
    std::unique_ptr<QRBMatchFoundController> matchFoundController;
    std::unique_ptr<QRBLobby> m_lobby;
    std::unique_ptr<QRBTrayState> m_trayState;
    std::unique_ptr<QRBProposalSound> m_proposalSound;
    std::unique_ptr<QRBStatusMenuDelegate> menuDelegate;
    std::unique_ptr<QMenu> statusMenu;
    std::unique_ptr<QRBTrayItem> statusItem;
    std::shared_ptr<QRBPreferencesController> preferencesController;
    std::shared_ptr<QRBMatchRequestController> matchRequestController;

    std::unique_ptr<QRBMatchAnnouncer> m_announcer;
    std::unique_ptr<QRBLobbyAnnouncer> m_lobbyAnnouncer;
    std::unique_ptr<QRBStatusWindow> m_statusWindow;
    QTimer m_menuRefreshTimer;
    // The D-Bus menu's opening that waits for the lobby's answer.
    QMetaObject::Connection m_lobbyAnswerAwaited;
};
