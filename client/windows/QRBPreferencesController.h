#pragma once

#include "QRBWindowController.h"
#include "platform/QRBAutostart.h"

#include <functional>

class QCheckBox;
class QLabel;
class QLineEdit;
class QRBLobbyAnnouncer;
class QRBProposalSound;
class QRBRestClient;
namespace Ui {
class QRBPreferencesController;
}

/// \brief The preferences window: edits the server address and shows at once, by a check or a
/// cross, whether the server answers; the cross's tooltip says why not. Its check box "Start QRB
/// at login" writes or removes the autostart entry, and "Play a sound when a match is proposed"
/// turns that sound on or off (shown only when given the sound), as "Tell me when someone is
/// waiting" does the lobby's notifications (shown only when given the lobby's announcer).
class QRBPreferencesController final : public QRBWindowController
{
    Q_OBJECT
    Q_DISABLE_COPY_MOVE(QRBPreferencesController)

public:
    explicit QRBPreferencesController(QRBRestClient &client,
                                      QRBAutostart autostart = QRBAutostart::forThisUser(),
                                      QRBProposalSound *proposalSound = nullptr,
                                      QRBLobbyAnnouncer *lobbyAnnouncer = nullptr,
                                      QObject *parent = nullptr);
    ~QRBPreferencesController() override;

    QLineEdit *serverUrl() const;
    QLabel *status() const;
    QCheckBox *startAtLogin() const;
    QCheckBox *playSound() const;
    QCheckBox *notifyWhenWaiting() const;

    void controlTextDidChange();

protected:
    std::unique_ptr<QWidget> loadWindow() override;
    void windowDidLoad() override;

private:
    void checkServer();
    void startAtLoginToggled(bool checked);

    QRBRestClient &client;
    QRBAutostart m_autostart;
    QRBProposalSound *m_proposalSound;
    QRBLobbyAnnouncer *m_lobbyAnnouncer;
    // Holds this controller weakly: a check still in flight must not keep it alive.
    std::function<void(bool)> imageToggler;
    std::unique_ptr<Ui::QRBPreferencesController> m_ui;
};
