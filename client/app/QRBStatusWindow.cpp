#include "QRBStatusWindow.h"

#include "ui_QRBStatusWindow.h"

#include <QAction>

QRBStatusWindow::QRBStatusWindow(QAction &preferences, QAction &request, QAction &info,
                                 QAction &quit, QObject *parent)
    : QRBWindowController(parent)
    , m_preferences(preferences)
    , m_request(request)
    , m_info(info)
    , m_quit(quit)
{
    for (QAction *item : {&m_request, &m_info})
        connect(item, &QAction::changed, this, &QRBStatusWindow::mirrorItems);
}

QRBStatusWindow::~QRBStatusWindow() = default;

std::unique_ptr<QWidget> QRBStatusWindow::loadWindow()
{
    auto window = std::make_unique<QWidget>();
    m_ui = std::make_unique<Ui::QRBStatusWindow>();
    m_ui->setupUi(window.get());
    // The buttons trigger the menu's own items, so both run exactly the same commands.
    connect(m_ui->preferencesButton, &QPushButton::clicked, &m_preferences, &QAction::trigger);
    connect(m_ui->requestButton, &QPushButton::clicked, &m_request, &QAction::trigger);
    connect(m_ui->quitButton, &QPushButton::clicked, &m_quit, &QAction::trigger);
    return window;
}

void QRBStatusWindow::windowDidLoad()
{
    mirrorItems();
}

void QRBStatusWindow::mirrorItems()
{
    if (!isWindowLoaded())
        return;
    // The menu indents its info item with blanks; a centred label needs none.
    m_ui->requestButton->setText(m_request.text().trimmed());
    m_ui->requestButton->setEnabled(m_request.isEnabled());
    m_ui->infoLabel->setText(m_info.text().trimmed());
    m_ui->infoLabel->setVisible(m_info.isVisible());
}
