#pragma once

#include "QRBWindowController.h"

#include <functional>

class QLabel;
class QLineEdit;
class QRBRestClient;
namespace Ui {
class QRBPreferencesController;
}

/// \brief The preferences window: edits the server address and shows at once, by a check or a
/// cross, whether the server answers; the cross's tooltip says why not.
class QRBPreferencesController final : public QRBWindowController
{
    Q_OBJECT
    Q_DISABLE_COPY_MOVE(QRBPreferencesController)

public:
    explicit QRBPreferencesController(QRBRestClient &client, QObject *parent = nullptr);
    ~QRBPreferencesController() override;

    QLineEdit *serverUrl() const;
    QLabel *status() const;

    void controlTextDidChange();

protected:
    std::unique_ptr<QWidget> loadWindow() override;
    void windowDidLoad() override;

private:
    void checkServer();

    QRBRestClient &client;
    // Holds this controller weakly: a check still in flight must not keep it alive.
    std::function<void(bool)> imageToggler;
    std::unique_ptr<Ui::QRBPreferencesController> m_ui;
};
