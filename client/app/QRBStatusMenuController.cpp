#include "QRBStatusMenuController.h"

#include "matchmaking/QRBMatch.h"
#include "matchmaking/QRBMatchRequest.h"
#include "server/QRBRestClient.h"
#include "windows/QRBMatchFoundController.h"
#include "windows/QRBMatchRequestController.h"
#include "windows/QRBPreferencesController.h"

#include <QPointer>
#include <QSettings>
#include <QWidget>

QRBStatusMenuController::QRBStatusMenuController(QSettings &userSettings, QObject *parent)
    : QObject(parent)
    , restClient(std::make_unique<QRBRestClient>(userSettings))
    , match(std::make_unique<QRBMatch>(*restClient))
    , matchRequest(std::make_unique<QRBMatchRequest>(userSettings, *restClient, *match))
    , matchFoundController(std::make_unique<QRBMatchFoundController>(*match))
{
    restClient->targetValid([this](bool valid) {
        if (!valid)
            openPreferences();
    });
}

QRBStatusMenuController::~QRBStatusMenuController() = default;

void QRBStatusMenuController::openPreferences()
{
    openWindow(preferencesController, [this] { return new QRBPreferencesController(*restClient); });
}

void QRBStatusMenuController::createMatch()
{
    openWindow(matchRequestController,
               [this] { return new QRBMatchRequestController(*matchRequest); });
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
