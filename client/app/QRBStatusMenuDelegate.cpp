#include "QRBStatusMenuDelegate.h"

#include "QRBTrayState.h"

#include <QMenu>
#include <QScreen>
#include <QSet>

#include <algorithm>

namespace {
/// Where an open menu shown at \a shown goes once its size is \a size: it grows away from the
/// screen's edges that it stood nearer (a tray's menu opens from a corner, and grows from it),
/// and stays within \a screen.
QRect placed(const QRect &shown, const QSize &size, const QRect &screen)
{
    QRect menu(shown.topLeft(), size);
    if (shown.center().x() > screen.center().x())
        menu.moveRight(shown.right());
    if (shown.center().y() > screen.center().y())
        menu.moveBottom(shown.bottom());
    // Inside the screen; one larger than the screen keeps its start on it.
    menu.moveLeft(
        std::max(screen.left(), std::min(menu.left(), screen.right() + 1 - menu.width())));
    menu.moveTop(std::max(screen.top(), std::min(menu.top(), screen.bottom() + 1 - menu.height())));
    return menu;
}
} // namespace

QRBStatusMenuDelegate::QRBStatusMenuDelegate(QRBTrayState &state, QMenu &menu, QObject *parent)
    : QObject(parent)
    , m_state(state)
    , m_menu(menu)
{
    connect(&m_state, &QRBTrayState::changed, this, &QRBStatusMenuDelegate::menuNeedsUpdate);
    menuNeedsUpdate();
}

QAction *QRBStatusMenuDelegate::itemWithTag(const QMenu *menu, const QString &tag)
{
    for (QAction *item : menu->actions()) {
        if (item->data().toString() == tag)
            return item;
    }
    return nullptr;
}

void QRBStatusMenuDelegate::menuNeedsUpdate()
{
    // Qt resizes an open menu whose items change, from its top left corner: one opened at the
    // screen's right or bottom would grow past it.
    const QRect shown = m_menu.isVisible() ? m_menu.geometry() : QRect();
    const QList<QRBTrayState::Line> &lines = m_state.lines();
    // Lines that went take their actions along, first: the lines after them then are in their
    // places already. Moving an action takes it out of the menu and in again, which would give
    // it a new D-Bus id.
    QSet<QString> tags;
    for (const QRBTrayState::Line &line : lines)
        tags.insert(line.tag);
    for (QAction *item : m_menu.actions()) {
        if (!tags.contains(item->data().toString()))
            delete item;
    }
    for (qsizetype i = 0; i < lines.size(); ++i) {
        const QRBTrayState::Line &line = lines.at(i);
        QAction *item = itemWithTag(&m_menu, line.tag);
        if (!item) {
            item = new QAction(&m_menu);
            item->setData(line.tag);
            item->setSeparator(line.kind == QRBTrayState::Kind::Separator);
            connect(item, &QAction::triggered, this,
                    [this, tag = line.tag] { Q_EMIT lineChosen(tag); });
        }
        // In its place; one that is there already stays, and keeps its D-Bus id.
        const QList<QAction *> actions = m_menu.actions();
        if (actions.value(i) != item)
            m_menu.insertAction(actions.value(i), item);
        if (line.kind == QRBTrayState::Kind::Separator) {
            item->setVisible(line.visible);
            continue;
        }
        // Qt menus have no indentation of their own: each level is drawn as a few blanks. A
        // text's "&" is an "&", not a mnemonic.
        QString text = line.text;
        text.replace(u'&', QStringLiteral("&&"));
        item->setText(text.isEmpty() ? text
                                     : QString(qsizetype{line.indentation} * 4, u' ') + text);
        // A menu shows a line that is no command as a greyed item.
        item->setEnabled(line.kind == QRBTrayState::Kind::Command && line.enabled);
        item->setVisible(line.visible);
    }
    if (shown.isValid() && m_menu.isVisible() && m_menu.size() != shown.size() && m_menu.screen())
        m_menu.setGeometry(placed(shown, m_menu.size(), m_menu.screen()->availableGeometry()));
}
