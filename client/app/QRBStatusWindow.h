#pragma once

#include "windows/QRBWindowController.h"

#include <QHash>
#include <QString>

class QRBTrayState;

/// \brief The small window titled "QRB" that offers the tray menu's lines, for desktops without
/// a tray and for a second launch: a button for each command, a label for each line that says
/// something. It draws from the tray state, as the menu does, so it shows exactly what the menu
/// shows, and a line added to the state appears here too.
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
    QWidget *widgetFor(const QString &tag, int kind, QWidget *parent);

    QRBTrayState &m_state;
    // Each line's widget, by the line's tag, with the kind it was made for.
    QHash<QString, std::pair<QWidget *, int>> m_widgets;
};
