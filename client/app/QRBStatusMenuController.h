#pragma once

#include <QObject>

#include <memory>

class QSettings;
class QRBMatch;
class QRBMatchFoundController;
class QRBMatchRequest;
class QRBMatchRequestController;
class QRBPreferencesController;
class QRBRestClient;

/// \brief The composition root: builds every long-lived object once and opens the windows.
class QRBStatusMenuController final : public QObject
{
    Q_OBJECT
    Q_DISABLE_COPY_MOVE(QRBStatusMenuController)

public:
    explicit QRBStatusMenuController(QSettings &userSettings, QObject *parent = nullptr);
    ~QRBStatusMenuController() override;

    void openPreferences();
    void createMatch();

    QRBRestClient &client() const { return *restClient; }
    QRBMatch &currentMatch() const { return *match; }
    QRBMatchRequest &request() const { return *matchRequest; }
    QRBPreferencesController *preferences() const { return preferencesController.get(); }
    QRBMatchRequestController *requestWindow() const { return matchRequestController.get(); }
    QRBMatchFoundController &matchFoundWindow() const { return *matchFoundController; }

private:
    template <typename Controller, typename Factory>
    void openWindow(std::shared_ptr<Controller> &field, Factory makeController);

    std::unique_ptr<QRBRestClient> restClient;
    std::unique_ptr<QRBMatch> match;
    std::unique_ptr<QRBMatchRequest> matchRequest;
    std::shared_ptr<QRBPreferencesController> preferencesController;
    std::shared_ptr<QRBMatchRequestController> matchRequestController;
    std::unique_ptr<QRBMatchFoundController> matchFoundController;
};
