#pragma once

#include <QObject>

class QAction;
class QMenu;
class QString;
class QRBTrayState;

/// \brief Draws the tray menu from the tray state: an action per line, found by the line's tag
/// (the action's data), kept as long as its line is there, so that its D-Bus id stays too.
class QRBStatusMenuDelegate final : public QObject
{
    Q_OBJECT
    Q_DISABLE_COPY_MOVE(QRBStatusMenuDelegate)

public:
    /// Draws \a menu from \a state now and at each of its changes.
    QRBStatusMenuDelegate(QRBTrayState &state, QMenu &menu, QObject *parent = nullptr);

    /// Brings the menu's actions in line with the state's lines.
    void menuNeedsUpdate();

    /// The item of \a menu with \a tag, or null.
    static QAction *itemWithTag(const QMenu *menu, const QString &tag);

Q_SIGNALS:
    /// The user chose the line with \a tag.
    void lineChosen(const QString &tag);

private:
    QRBTrayState &m_state;
    QMenu &m_menu;
};
