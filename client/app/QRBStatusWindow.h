#pragma once

#include "windows/QRBWindowController.h"

class QAction;
class QMenu;
namespace Ui {
class QRBStatusWindow;
}

/// \brief The small window titled "QRB" that offers the tray menu's commands as buttons, for
/// desktops without a tray and for a second launch. It mirrors the menu's items, so it shows the
/// pending state exactly as the menu does.
class QRBStatusWindow final : public QRBWindowController
{
    Q_OBJECT
    Q_DISABLE_COPY_MOVE(QRBStatusWindow)

public:
    /// \a preferences, \a request, \a info and \a quit are the menu's items.
    QRBStatusWindow(QAction &preferences, QAction &request, QAction &info, QAction &quit,
                    QObject *parent = nullptr);
    ~QRBStatusWindow() override;

protected:
    std::unique_ptr<QWidget> loadWindow() override;
    void windowDidLoad() override;

private:
    void mirrorItems();

    QAction &m_preferences;
    QAction &m_request;
    QAction &m_info;
    QAction &m_quit;
    std::unique_ptr<Ui::QRBStatusWindow> m_ui;
};
