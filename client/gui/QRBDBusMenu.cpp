#include "QRBDBusMenu.h"

#include <QAction>
#include <QActionEvent>
#include <QDBusError>
#include <QDBusMetaType>
#include <QGuiApplication>
#include <QMenu>
#include <QTimer>

namespace {
// A host asks for a handful of items; a longer list in one question is cut there.
constexpr qsizetype maxIdsAnswered = 256;
// How much of an unknown property name an error repeats.
constexpr qsizetype maxNameShown = 64;

/// The properties that dbusmenu gives a default, and their defaults: asked for one that an item
/// does not set, GetProperty answers its default, as libdbusmenu does.
const QVariantMap &defaultProperties()
{
    static const QVariantMap defaults{
        {QStringLiteral("type"), QStringLiteral("standard")},
        {QStringLiteral("label"), QString()},
        {QStringLiteral("enabled"), true},
        {QStringLiteral("visible"), true},
        {QStringLiteral("icon-name"), QString()},
        {QStringLiteral("toggle-type"), QString()},
        {QStringLiteral("toggle-state"), -1},
        {QStringLiteral("children-display"), QString()},
        {QStringLiteral("disposition"), QStringLiteral("normal")},
    };
    return defaults;
}

/// \a properties cut to \a names; no names means all of them.
QVariantMap only(QVariantMap properties, const QStringList &names)
{
    if (names.isEmpty())
        return properties;
    for (auto it = properties.begin(); it != properties.end();)
        it = names.contains(it.key()) ? std::next(it) : properties.erase(it);
    return properties;
}

/// dbusmenu marks the mnemonic with "_", and a literal "_" doubled; Qt uses "&".
QString labelOf(const QString &text)
{
    QString label;
    for (qsizetype i = 0; i < text.size(); ++i) {
        const QChar c = text.at(i);
        if (c == u'_') {
            label += QStringLiteral("__");
        } else if (c == u'&') {
            if (i + 1 < text.size() && text.at(i + 1) == u'&') {
                label += u'&';
                ++i;
            } else {
                label += u'_';
            }
        } else {
            label += c;
        }
    }
    return label;
}
} // namespace

QRBDBusMenu::QRBDBusMenu(QMenu &menu, QObject *parent)
    : QObject(parent)
    , m_menu(menu)
{
    for (QAction *action : m_menu.actions())
        add(action);
    // Actions that join or leave the menu later, and every change of an action's text, state
    // or visibility, come to the menu as events.
    m_menu.installEventFilter(this);
}

QRBDBusMenu::~QRBDBusMenu() = default;

void QRBDBusMenu::registerTypes()
{
    qDBusRegisterMetaType<QRBDBusMenuLayoutItem>();
    qDBusRegisterMetaType<QRBDBusMenuItemProperties>();
    qDBusRegisterMetaType<QList<QRBDBusMenuItemProperties>>();
    qDBusRegisterMetaType<QRBDBusMenuItemKeys>();
    qDBusRegisterMetaType<QList<QRBDBusMenuItemKeys>>();
    qDBusRegisterMetaType<QRBDBusMenuEvent>();
    qDBusRegisterMetaType<QList<QRBDBusMenuEvent>>();
    qDBusRegisterMetaType<QList<int>>();
}

QString QRBDBusMenu::textDirection() const
{
    return QGuiApplication::layoutDirection() == Qt::RightToLeft ? QStringLiteral("rtl")
                                                                 : QStringLiteral("ltr");
}

bool QRBDBusMenu::eventFilter(QObject *watched, QEvent *event)
{
    if (watched == &m_menu) {
        switch (event->type()) {
        case QEvent::ActionAdded:
            add(static_cast<QActionEvent *>(event)->action());
            changed();
            break;
        case QEvent::ActionRemoved:
            // Also sent by an action that is being deleted: only its address is used.
            m_actions.remove(m_ids.take(static_cast<QActionEvent *>(event)->action()));
            changed();
            break;
        case QEvent::ActionChanged:
            changed();
            break;
        default:
            break;
        }
    }
    return QObject::eventFilter(watched, event);
}

void QRBDBusMenu::add(QAction *action)
{
    if (m_ids.contains(action))
        return;
    m_ids.insert(action, ++m_lastId);
    m_actions.insert(m_lastId, action);
}

QAction *QRBDBusMenu::actionOf(int id) const
{
    return id >= 1 ? m_actions.value(id).data() : nullptr;
}

QVariantMap QRBDBusMenu::propertiesOf(int id) const
{
    if (id == 0)
        return {{QStringLiteral("children-display"), QStringLiteral("submenu")}};
    const QAction *action = actionOf(id);
    if (!action)
        return {};
    QVariantMap properties{{QStringLiteral("visible"), action->isVisible()}};
    if (action->isSeparator()) {
        properties.insert(QStringLiteral("type"), QStringLiteral("separator"));
        return properties;
    }
    // The info line's indentation is blanks in its text; hosts draw them as they are.
    properties.insert(QStringLiteral("label"), labelOf(action->text()));
    properties.insert(QStringLiteral("enabled"), action->isEnabled());
    return properties;
}

QRBDBusMenuLayoutItem QRBDBusMenu::layoutOf(int id, int depth, const QStringList &names) const
{
    QRBDBusMenuLayoutItem item{id, only(propertiesOf(id), names), {}};
    if (id == 0 && depth != 0) {
        for (const QAction *action : m_menu.actions()) {
            if (const int child = idOf(action); child > 0)
                item.children.append(layoutOf(child, depth - 1, names));
        }
    }
    return item;
}

void QRBDBusMenu::unknownId(int id)
{
    if (calledFromDBus()) {
        sendErrorReply(QDBusError::InvalidArgs,
                       QStringLiteral("No menu item has the id %1").arg(id));
    }
}

uint QRBDBusMenu::GetLayout(int parentId, int recursionDepth, const QStringList &propertyNames,
                            QRBDBusMenuLayoutItem &layout)
{
    if (!exists(parentId)) {
        unknownId(parentId);
        return m_revision;
    }
    layout = layoutOf(parentId, recursionDepth, propertyNames);
    return m_revision;
}

QList<QRBDBusMenuItemProperties> QRBDBusMenu::GetGroupProperties(const QList<int> &ids,
                                                                 const QStringList &names)
{
    QList<QRBDBusMenuItemProperties> answer;
    QList<int> wanted = ids;
    if (wanted.isEmpty()) {
        wanted.append(0);
        for (const QAction *action : m_menu.actions())
            wanted.append(idOf(action));
    }
    // Ids that are no item are left out of the answer, as libdbusmenu leaves them.
    for (qsizetype i = 0; i < std::min(wanted.size(), maxIdsAnswered); ++i) {
        if (const int id = wanted.at(i); exists(id))
            answer.append({id, only(propertiesOf(id), names)});
    }
    return answer;
}

QDBusVariant QRBDBusMenu::GetProperty(int id, const QString &name)
{
    if (!exists(id)) {
        unknownId(id);
        return QDBusVariant(QString());
    }
    // A property that the item leaves at its default is answered with the default.
    const QVariant value = propertiesOf(id).value(name, defaultProperties().value(name));
    if (!value.isValid()) {
        if (calledFromDBus()) {
            sendErrorReply(QDBusError::InvalidArgs,
                           QStringLiteral("The menu item %1 has no property \"%2\"")
                               .arg(id)
                               .arg(name.left(maxNameShown)));
        }
        return QDBusVariant(QString());
    }
    return QDBusVariant(value);
}

void QRBDBusMenu::Event(int id, const QString &eventId, const QDBusVariant &, uint)
{
    if (!exists(id)) {
        unknownId(id);
        return;
    }
    deliver(id, eventId);
}

void QRBDBusMenu::deliver(int id, const QString &eventId)
{
    if (id == 0 && eventId == u"opened") {
        refresh();
        return;
    }
    QAction *action = actionOf(id);
    if (eventId != u"clicked" || !action || !action->isEnabled() || !action->isVisible() ||
        action->isSeparator())
        return;
    // After the reply: the action may open a window, which is no business of the host's call.
    QTimer::singleShot(0, action, [action] { action->trigger(); });
}

QList<int> QRBDBusMenu::EventGroup(const QList<QRBDBusMenuEvent> &events)
{
    QList<int> idErrors;
    bool anyFound = false;
    for (qsizetype i = 0; i < std::min(events.size(), maxIdsAnswered); ++i) {
        const QRBDBusMenuEvent &event = events.at(i);
        if (!exists(event.id)) {
            idErrors.append(event.id);
            continue;
        }
        anyFound = true;
        deliver(event.id, event.eventId);
    }
    // Where none of the ids is an item, the answer is an error.
    if (!events.isEmpty() && !anyFound && calledFromDBus())
        sendErrorReply(QDBusError::InvalidArgs, QStringLiteral("None of the ids is a menu item"));
    return idErrors;
}

bool QRBDBusMenu::AboutToShow(int id)
{
    if (!exists(id)) {
        unknownId(id);
        return false;
    }
    return id == 0 && refresh();
}

QList<int> QRBDBusMenu::AboutToShowGroup(const QList<int> &ids, QList<int> &idErrors)
{
    QList<int> updatesNeeded;
    bool anyFound = false;
    for (qsizetype i = 0; i < std::min(ids.size(), maxIdsAnswered); ++i) {
        const int id = ids.at(i);
        if (!exists(id)) {
            idErrors.append(id);
            continue;
        }
        anyFound = true;
        if (id == 0 && refresh())
            updatesNeeded.append(id);
    }
    if (!ids.isEmpty() && !anyFound && calledFromDBus())
        sendErrorReply(QDBusError::InvalidArgs, QStringLiteral("None of the ids is a menu item"));
    return updatesNeeded;
}

bool QRBDBusMenu::refresh()
{
    const uint before = m_revision;
    Q_EMIT m_menu.aboutToShow(); // the menu's own refresh, as when Qt shows it
    return m_revision != before;
}

void QRBDBusMenu::changed()
{
    ++m_revision;
    // One signal for the changes of one pass (the refresh changes two items at once).
    if (std::exchange(m_updateScheduled, true))
        return;
    QTimer::singleShot(0, this, [this] {
        m_updateScheduled = false;
        Q_EMIT LayoutUpdated(m_revision, 0);
    });
}

QDBusArgument &operator<<(QDBusArgument &argument, const QRBDBusMenuLayoutItem &item)
{
    argument.beginStructure();
    argument << item.id << item.properties;
    argument.beginArray(qMetaTypeId<QDBusVariant>());
    for (const QRBDBusMenuLayoutItem &child : item.children)
        argument << QDBusVariant(QVariant::fromValue(child));
    argument.endArray();
    argument.endStructure();
    return argument;
}

const QDBusArgument &operator>>(const QDBusArgument &argument, QRBDBusMenuLayoutItem &item)
{
    argument.beginStructure();
    argument >> item.id >> item.properties;
    argument.beginArray();
    item.children.clear();
    while (!argument.atEnd()) {
        QDBusVariant child;
        argument >> child;
        item.children.append(qdbus_cast<QRBDBusMenuLayoutItem>(child.variant()));
    }
    argument.endArray();
    argument.endStructure();
    return argument; // NOLINT(bugprone-return-const-ref-from-parameter): QtDBus's signature
}

QDBusArgument &operator<<(QDBusArgument &argument, const QRBDBusMenuItemProperties &item)
{
    argument.beginStructure();
    argument << item.id << item.properties;
    argument.endStructure();
    return argument;
}

const QDBusArgument &operator>>(const QDBusArgument &argument, QRBDBusMenuItemProperties &item)
{
    argument.beginStructure();
    argument >> item.id >> item.properties;
    argument.endStructure();
    return argument; // NOLINT(bugprone-return-const-ref-from-parameter): QtDBus's signature
}

QDBusArgument &operator<<(QDBusArgument &argument, const QRBDBusMenuItemKeys &item)
{
    argument.beginStructure();
    argument << item.id << item.names;
    argument.endStructure();
    return argument;
}

const QDBusArgument &operator>>(const QDBusArgument &argument, QRBDBusMenuItemKeys &item)
{
    argument.beginStructure();
    argument >> item.id >> item.names;
    argument.endStructure();
    return argument; // NOLINT(bugprone-return-const-ref-from-parameter): QtDBus's signature
}

QDBusArgument &operator<<(QDBusArgument &argument, const QRBDBusMenuEvent &event)
{
    argument.beginStructure();
    argument << event.id << event.eventId << event.data << event.timestamp;
    argument.endStructure();
    return argument;
}

const QDBusArgument &operator>>(const QDBusArgument &argument, QRBDBusMenuEvent &event)
{
    argument.beginStructure();
    argument >> event.id >> event.eventId >> event.data >> event.timestamp;
    argument.endStructure();
    return argument; // NOLINT(bugprone-return-const-ref-from-parameter): QtDBus's signature
}
