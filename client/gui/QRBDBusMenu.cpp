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
// AboutToShow calls held for one refresh at most; a host that sends more is answered at once.
constexpr qsizetype maxWaitingOpenings = 64;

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
    m_refreshDeadline.setSingleShot(true);
    m_refreshDeadline.setInterval(refreshDeadline);
    connect(&m_refreshDeadline, &QTimer::timeout, this, &QRBDBusMenu::answerWaitingOpenings);
}

QRBDBusMenu::~QRBDBusMenu()
{
    // No host is left waiting for D-Bus's timeout.
    answerWaitingOpenings();
}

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
            changed(true);
            break;
        case QEvent::ActionRemoved: {
            // Also sent by an action that is being deleted: only its address is used.
            const int id = m_ids.take(static_cast<QActionEvent *>(event)->action());
            m_actions.remove(id);
            m_told.remove(id);
            changed(true);
            break;
        }
        case QEvent::ActionChanged:
            changed(false);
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
    // Whatever changes after this is told, also before a host has read the new item.
    m_told.insert(m_lastId, propertiesOf(m_lastId));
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
        Q_EMIT m_menu.aboutToShow(); // the menu's own refresh, as when Qt shows it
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
    // Items have no submenus to refresh.
    return id == 0 && opened(false, {});
}

QList<int> QRBDBusMenu::AboutToShowGroup(const QList<int> &ids, QList<int> &idErrors)
{
    bool anyFound = false;
    bool rootFound = false;
    for (qsizetype i = 0; i < std::min(ids.size(), maxIdsAnswered); ++i) {
        const int id = ids.at(i);
        if (!exists(id)) {
            idErrors.append(id);
            continue;
        }
        anyFound = true;
        rootFound = rootFound || id == 0;
    }
    if (!ids.isEmpty() && !anyFound && calledFromDBus()) {
        sendErrorReply(QDBusError::InvalidArgs, QStringLiteral("None of the ids is a menu item"));
        return {};
    }
    if (rootFound && opened(true, idErrors))
        return {0};
    return {};
}

bool QRBDBusMenu::opened(bool group, const QList<int> &idErrors)
{
    const uint before = m_revision;
    Q_EMIT m_menu.aboutToShow(); // the menu's own refresh, as when Qt shows it
    const bool wait = calledFromDBus() && m_refresh &&
                      m_waitingOpenings.size() < maxWaitingOpenings &&
                      // One refresh for the openings that come while it runs.
                      (!m_waitingOpenings.isEmpty() ||
                       !m_refresh([menu = QPointer(this), round = m_refreshRound + 1] {
                           if (menu && menu->m_refreshRound == round)
                               menu->answerWaitingOpenings();
                       }));
    if (!wait) {
        // The host hears of the changes before the answer that says there were some.
        if (calledFromDBus())
            sendChanges();
        return m_revision != before;
    }
    if (m_waitingOpenings.isEmpty()) {
        ++m_refreshRound;
        m_refreshDeadline.start();
    }
    setDelayedReply(true);
    m_waitingOpenings.append({connection(), message(), before, group, idErrors});
    return false;
}

void QRBDBusMenu::answerWaitingOpenings()
{
    m_refreshDeadline.stop();
    ++m_refreshRound; // a refresh that ends later answers nothing
    if (m_waitingOpenings.isEmpty())
        return;
    sendChanges();
    for (const WaitingOpening &opening : std::exchange(m_waitingOpenings, {})) {
        const bool updateNeeded = m_revision != opening.revision;
        QDBusMessage reply = opening.call.createReply();
        if (opening.group) {
            reply << QVariant::fromValue(updateNeeded ? QList<int>{0} : QList<int>{})
                  << QVariant::fromValue(opening.idErrors);
        } else {
            reply << updateNeeded;
        }
        opening.connection.send(reply);
    }
}

void QRBDBusMenu::changed(bool layout)
{
    ++m_revision;
    m_layoutChanged = m_layoutChanged || layout;
    // The signals of one pass go together (a refresh changes several items at once).
    if (std::exchange(m_updateScheduled, true))
        return;
    QTimer::singleShot(0, this, &QRBDBusMenu::sendChanges);
}

void QRBDBusMenu::sendChanges()
{
    if (!std::exchange(m_updateScheduled, false))
        return;
    QList<QRBDBusMenuItemProperties> updated;
    QList<QRBDBusMenuItemKeys> removed;
    for (auto told = m_told.begin(); told != m_told.end(); ++told) {
        const QVariantMap now = propertiesOf(told.key());
        if (now == *told)
            continue;
        QVariantMap changedProperties;
        for (auto it = now.cbegin(); it != now.cend(); ++it) {
            if (const auto was = told->constFind(it.key());
                was == told->cend() || *was != it.value())
                changedProperties.insert(it.key(), it.value());
        }
        QStringList gone;
        for (auto it = told->cbegin(); it != told->cend(); ++it) {
            if (!now.contains(it.key()))
                gone.append(it.key());
        }
        if (!changedProperties.isEmpty())
            updated.append({told.key(), changedProperties});
        if (!gone.isEmpty())
            removed.append({told.key(), gone});
        *told = now;
    }
    if (!updated.isEmpty() || !removed.isEmpty())
        Q_EMIT ItemsPropertiesUpdated(updated, removed);
    if (std::exchange(m_layoutChanged, false))
        Q_EMIT LayoutUpdated(m_revision, 0);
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
