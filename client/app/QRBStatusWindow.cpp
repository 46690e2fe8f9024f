#include "QRBStatusWindow.h"

#include "QRBTrayState.h"
#include "ui_QRBStatusWindow.h"

QRBStatusWindow::QRBStatusWindow(QRBTrayState &state, QObject *parent)
    : QRBWindowController(parent)
    , m_state(state)
{
    connect(&m_state, &QRBTrayState::changed, this, &QRBStatusWindow::mirrorState);
}

QRBStatusWindow::~QRBStatusWindow() = default;

std::unique_ptr<QWidget> QRBStatusWindow::loadWindow()
{
    auto window = std::make_unique<QWidget>();
    m_ui = std::make_unique<Ui::QRBStatusWindow>();
    m_ui->setupUi(window.get());
    // Each button chooses its line, as the menu's item does, so both run the same commands.
    const std::pair<QPushButton *, QString> buttons[] = {
        {m_ui->preferencesButton, QRBTrayState::preferencesTag},
        {m_ui->requestButton, QRBTrayState::requestTag},
        {m_ui->quitButton, QRBTrayState::quitTag},
    };
    for (const auto &button : buttons) {
        connect(button.first, &QPushButton::clicked, this,
                [this, tag = button.second] { Q_EMIT lineChosen(tag); });
    }
    return window;
}

void QRBStatusWindow::windowDidLoad()
{
    mirrorState();
}

void QRBStatusWindow::mirrorState()
{
    if (!isWindowLoaded())
        return;
    const auto show = [this](QWidget *widget, const QString &tag, auto setText) {
        const QRBTrayState::Line *line = m_state.line(tag);
        widget->setVisible(line && line->visible);
        if (!line)
            return;
        setText(line->text);
        widget->setEnabled(line->enabled);
    };
    // Buttons read "&" as a mnemonic; a line's text is plain.
    const auto buttonText = [](QPushButton *button) {
        return
            [button](QString text) { button->setText(text.replace(u'&', QStringLiteral("&&"))); };
    };
    show(m_ui->preferencesButton, QRBTrayState::preferencesTag,
         buttonText(m_ui->preferencesButton));
    show(m_ui->requestButton, QRBTrayState::requestTag, buttonText(m_ui->requestButton));
    show(m_ui->quitButton, QRBTrayState::quitTag, buttonText(m_ui->quitButton));
    // The info line is a state, not a command: shown, never greyed out.
    const QRBTrayState::Line *info = m_state.line(QRBTrayState::requestInfoTag);
    m_ui->infoLabel->setText(info ? info->text : QString());
    m_ui->infoLabel->setVisible(info && info->visible);
}
