#include "QRBStatusMenuDelegate.h"

#include "QRBTrayState.h"

#include <QMenu>
#include <QSet>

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
}
