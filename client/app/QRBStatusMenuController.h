#pragma once

#include <QObject>

#include <memory>

class QMenu;
class QSettings;
class QSystemTrayIcon;
class QRBMatch;
class QRBMatchFoundController;
class QRBMatchRequest;
class QRBMatchRequestController;
class QRBPreferencesController;
class QRBRestClient;
class QRBStatusMenuDelegate;

/// \brief The composition root: builds every long-lived object once, puts "QRB" in the tray
/// with its menu, and opens the windows, at most one of each.
class QRBStatusMenuController final : public QObject
{
    Q_OBJECT
    Q_DISABLE_COPY_MOVE(QRBStatusMenuController)

public:
    explicit QRBStatusMenuController(QSettings &userSettings, QObject *parent = nullptr);
    ~QRBStatusMenuController() override;

    void openPreferences();
    void createMatch();
    void closeApplication();

    QMenu &menu() const { return *statusMenu; }
    QSystemTrayIcon &trayIcon() const { return *statusItem; }
    QRBRestClient &client() const { return *restClient; }
    QRBMatch &currentMatch() const { return *match; }
    QRBMatchRequest &request() const { return *matchRequest; }
    QRBPreferencesController *preferences() const { return preferencesController.get(); }
    QRBMatchRequestController *requestWindow() const { return matchRequestController.get(); }
    QRBMatchFoundController &matchFoundWindow() const { return *matchFoundController; }

private:
    std::unique_ptr<QMenu> createStatusMenu();
    std::unique_ptr<QSystemTrayIcon> createStatusItem();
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
};
