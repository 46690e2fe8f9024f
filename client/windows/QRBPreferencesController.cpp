#include "QRBPreferencesController.h"

#include "app/QRBLobbyAnnouncer.h"
#include "gui/QRBImages.h"
#include "platform/QRBProposalSound.h"
#include "server/QRBRestClient.h"
#include "ui_QRBPreferencesController.h"

#include <QCheckBox>
#include <QPointer>
#include <QSignalBlocker>
#include <QUrl>

namespace {
// Why a check failed, in words the user can act on; empty when it succeeded.
QString crossReason(const std::optional<QString> &address, const QRBResponse &response)
{
    if (response.success())
        return {};
    const QString scheme = address ? QUrl(*address, QUrl::StrictMode).scheme() : QString();
    if (scheme != u"http" && scheme != u"https")
        //: Tooltip of the cross next to the server address.
        return QRBPreferencesController::tr(
            "Enter an address that starts with http:// or https://");
    if (const std::optional<QString> &error = response.error(); error)
        return *error;
    if (response.statusCode() < 200 || response.statusCode() > 299)
        //: Tooltip of the cross next to the server address; %1 is a number such as 404.
        return QRBPreferencesController::tr("The server answered with HTTP status %1")
            .arg(response.statusCode());
    //: Tooltip of the cross next to the server address.
    return QRBPreferencesController::tr("The server's answer is not a JSON object");
}
} // namespace

QRBPreferencesController::QRBPreferencesController(QRBRestClient &client, QRBAutostart autostart,
                                                   QRBProposalSound *proposalSound,
                                                   QRBLobbyAnnouncer *lobbyAnnouncer,
                                                   QObject *parent)
    : QRBWindowController(parent)
    , client(client)
    , m_autostart(std::move(autostart))
    , m_proposalSound(proposalSound)
    , m_lobbyAnnouncer(lobbyAnnouncer)
{
    imageToggler = [weakSelf = QPointer(this)](bool valid) {
        if (!weakSelf || !weakSelf->isWindowLoaded())
            return;
        const QIcon image = QRBImages::imageNamed(valid ? QStringLiteral("check.png")
                                                        : QStringLiteral("cross.png"));
        QLabel *status = weakSelf->status();
        status->setPixmap(image.pixmap(status->size(), status->devicePixelRatioF()));
    };
}

QRBPreferencesController::~QRBPreferencesController() = default;

QLineEdit *QRBPreferencesController::serverUrl() const
{
    return m_ui->serverUrl;
}

QLabel *QRBPreferencesController::status() const
{
    return m_ui->status;
}

QCheckBox *QRBPreferencesController::startAtLogin() const
{
    return m_ui->startAtLogin;
}

QCheckBox *QRBPreferencesController::playSound() const
{
    return m_ui->playSound;
}

QCheckBox *QRBPreferencesController::notifyWhenWaiting() const
{
    return m_ui->notifyWhenWaiting;
}

std::unique_ptr<QWidget> QRBPreferencesController::loadWindow()
{
    auto window = std::make_unique<QWidget>();
    m_ui = std::make_unique<Ui::QRBPreferencesController>();
    m_ui->setupUi(window.get());
    return window;
}

void QRBPreferencesController::windowDidLoad()
{
    if (const auto target = client.target())
        serverUrl()->setText(*target);
    // Connected after the fill above: filling the field is no edit.
    connect(serverUrl(), &QLineEdit::textEdited, this,
            &QRBPreferencesController::controlTextDidChange);
    checkServer();

    // The box shows what the desktop will do: the entry may have been added or removed in the
    // desktop's own settings since the last opening.
    startAtLogin()->setVisible(QRBAutostart::isSupported());
    startAtLogin()->setChecked(m_autostart.isEnabled());
    connect(startAtLogin(), &QCheckBox::toggled, this,
            &QRBPreferencesController::startAtLoginToggled);

    playSound()->setVisible(m_proposalSound != nullptr);
    if (m_proposalSound) {
        playSound()->setChecked(m_proposalSound->isEnabled());
        connect(playSound(), &QCheckBox::toggled, this,
                [this](bool checked) { m_proposalSound->setEnabled(checked); });
    }

    notifyWhenWaiting()->setVisible(m_lobbyAnnouncer != nullptr);
    if (m_lobbyAnnouncer) {
        notifyWhenWaiting()->setChecked(m_lobbyAnnouncer->isEnabled());
        connect(notifyWhenWaiting(), &QCheckBox::toggled, this,
                [this](bool checked) { m_lobbyAnnouncer->setEnabled(checked); });
    }
}

void QRBPreferencesController::startAtLoginToggled(bool checked)
{
    m_autostart.setEnabled(checked);
    // Where the entry could not be written or removed, the box goes back to the truth.
    const QSignalBlocker blocker(startAtLogin());
    startAtLogin()->setChecked(m_autostart.isEnabled());
}

void QRBPreferencesController::controlTextDidChange()
{
    client.updateTarget(serverUrl()->text());
    checkServer();
}

void QRBPreferencesController::checkServer()
{
    // Every edit starts a check, and their answers may arrive in any order: only the answer for
    // the address now in the field may set the image, or a late check of an older text would
    // show a check mark for an address that fails. The same answer gives the cross its reason.
    client.targetCheck([toggler = imageToggler, weakSelf = QPointer(this),
                        checked = serverUrl()->text(),
                        address = client.target()](const QRBResponse &response) {
        if (!weakSelf || weakSelf->serverUrl()->text() != checked)
            return;
        weakSelf->status()->setToolTip(crossReason(address, response));
        toggler(response.success());
    });
}
