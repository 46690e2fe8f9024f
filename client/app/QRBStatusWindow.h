#pragma once

#include "windows/QRBWindowController.h"

class QString;
class QRBTrayState;
namespace Ui {
class QRBStatusWindow;
}

/// \brief The small window titled "QRB" that offers the tray menu's commands as buttons, for
/// desktops without a tray and for a second launch. It draws from the tray state, as the menu
/// does, so it shows the pending state exactly as the menu does.
class QRBStatusWindow final : public QRBWindowController
{
    Q_OBJECT
    Q_DISABLE_COPY_MOVE(QRBStatusWindow)

public:
    explicit QRBStatusWindow(QRBTrayState &state, QObject *parent = nullptr);
    ~QRBStatusWindow() override;

Q_SIGNALS:
    /// The user chose the command of the line with \a tag, as from the menu.
    void lineChosen(const QString &tag);

protected:
    std::unique_ptr<QWidget> loadWindow() override;
    void windowDidLoad() override;

private:
    void mirrorState();

    QRBTrayState &m_state;
    std::unique_ptr<Ui::QRBStatusWindow> m_ui;
};
