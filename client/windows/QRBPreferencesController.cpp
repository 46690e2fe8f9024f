#include "QRBPreferencesController.h"

#include "platform/QRBImages.h"
#include "server/QRBRestClient.h"
#include "ui_QRBPreferencesController.h"

#include <QPointer>

QRBPreferencesController::QRBPreferencesController(QRBRestClient &client, QObject *parent)
    : QRBWindowController(parent)
    , client(client)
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
    // show a check mark for an address that fails.
    client.targetValid([toggler = imageToggler, weakSelf = QPointer(this),
                        checked = serverUrl()->text()](bool valid) {
        if (weakSelf && weakSelf->serverUrl()->text() == checked)
            toggler(valid);
    });
}
