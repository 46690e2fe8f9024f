#include "QRBDBusMenu.h"

#include <QAction>
#include <QDBusMetaType>
#include <QGuiApplication>
#include <QMenu>
#include <QTimer>

namespace {
// A host asks for a handful of items; a longer list in one question is cut there.
constexpr qsizetype maxIdsAnswered = 256;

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
    // The menu's items are made once; only their texts, states and visibility change.
    for (QAction *action : m_menu.actions())
        connect(action, &QAction::changed, this, &QRBDBusMenu::changed);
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

QAction *QRBDBusMenu::actionOf(int id) const
{
    const QList<QAction *> actions = m_menu.actions();
    return id >= 1 && id <= actions.size() ? actions.at(id - 1) : nullptr;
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

QRBDBusMenuLayoutItem QRBDBusMenu::layoutOf(int id, int depth) const
{
    QRBDBusMenuLayoutItem item{id, propertiesOf(id), {}};
    if (id == 0 && depth != 0) {
        for (int child = 1; child <= int(m_menu.actions().size()); ++child)
            item.children.append(layoutOf(child, depth - 1));
    }
    return item;
}

uint QRBDBusMenu::GetLayout(int parentId, int recursionDepth, const QStringList &,
                            QRBDBusMenuLayoutItem &layout)
{
    layout = parentId == 0 || actionOf(parentId) ? layoutOf(parentId, recursionDepth)
                                                 : QRBDBusMenuLayoutItem{};
    return m_revision;
}

QList<QRBDBusMenuItemProperties> QRBDBusMenu::GetGroupProperties(const QList<int> &ids,
                                                                 const QStringList &names)
{
    QList<QRBDBusMenuItemProperties> answer;
    QList<int> wanted = ids;
    if (wanted.isEmpty()) {
        for (int id = 0; id <= int(m_menu.actions().size()); ++id)
            wanted.append(id);
    }
    for (qsizetype i = 0; i < std::min(wanted.size(), maxIdsAnswered); ++i) {
        const int id = wanted.at(i);
        if (id != 0 && !actionOf(id))
            continue;
        QVariantMap properties = propertiesOf(id);
        if (!names.isEmpty()) {
            for (auto it = properties.begin(); it != properties.end();)
                it = names.contains(it.key()) ? std::next(it) : properties.erase(it);
        }
        answer.append({id, properties});
    }
    return answer;
}

QDBusVariant QRBDBusMenu::GetProperty(int id, const QString &name)
{
    return QDBusVariant(propertiesOf(id).value(name));
}

void QRBDBusMenu::Event(int id, const QString &eventId, const QDBusVariant &, uint)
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
    for (qsizetype i = 0; i < std::min(events.size(), maxIdsAnswered); ++i) {
        const QRBDBusMenuEvent &event = events.at(i);
        if (event.id != 0 && !actionOf(event.id))
            idErrors.append(event.id);
        else
            Event(event.id, event.eventId, event.data, event.timestamp);
    }
    return idErrors;
}

bool QRBDBusMenu::AboutToShow(int id)
{
    return id == 0 && refresh();
}

QList<int> QRBDBusMenu::AboutToShowGroup(const QList<int> &ids, QList<int> &idErrors)
{
    QList<int> updatesNeeded;
    for (qsizetype i = 0; i < std::min(ids.size(), maxIdsAnswered); ++i) {
        const int id = ids.at(i);
        if (id != 0 && !actionOf(id))
            idErrors.append(id);
        else if (AboutToShow(id))
            updatesNeeded.append(id);
    }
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
