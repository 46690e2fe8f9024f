#pragma once

#include <QDBusArgument>
#include <QDBusContext>
#include <QDBusVariant>
#include <QHash>
#include <QList>
#include <QMap>
#include <QObject>
#include <QPointer>
#include <QStringList>
#include <QVariantMap>

class QAction;
class QMenu;

/// One item of a com.canonical.dbusmenu layout, with its children: (ia{sv}av).
struct QRBDBusMenuLayoutItem
{
    int id = 0;
    QVariantMap properties;
    QList<QRBDBusMenuLayoutItem> children;
};
/// An item's properties: (ia{sv}).
struct QRBDBusMenuItemProperties
{
    int id = 0;
    QVariantMap properties;
};
/// The names of an item's properties that were removed: (ias).
struct QRBDBusMenuItemKeys
{
    int id = 0;
    QStringList names;
};
/// One event of EventGroup: (isvu).
struct QRBDBusMenuEvent
{
    int id = 0;
    QString eventId;
    QDBusVariant data;
    uint timestamp = 0;
};
Q_DECLARE_METATYPE(QRBDBusMenuLayoutItem)
Q_DECLARE_METATYPE(QRBDBusMenuItemProperties)
Q_DECLARE_METATYPE(QRBDBusMenuItemKeys)
Q_DECLARE_METATYPE(QRBDBusMenuEvent)

/// \brief A QMenu as a com.canonical.dbusmenu object, which a StatusNotifierItem host draws as
/// the tray item's menu.
///
/// The root is 0; each action has an id of its own from when it joins the menu until it leaves,
/// never given to another, so a host that clicks an id it was shown before a change gets that
/// action, or an error once it is gone. Actions added later are served as those present at
/// the start. The host asks AboutToShow before it opens the menu, and the menu's aboutToShow()
/// is emitted then, so that the items are current when shown. An unknown id or property name is
/// answered with an error, as libdbusmenu does.
class QRBDBusMenu final : public QObject, protected QDBusContext
{
    Q_OBJECT
    Q_CLASSINFO("D-Bus Interface", "com.canonical.dbusmenu")
    Q_PROPERTY(uint Version READ version)
    Q_PROPERTY(QString TextDirection READ textDirection)
    Q_PROPERTY(QString Status READ status)
    Q_PROPERTY(QStringList IconThemePath READ iconThemePath)

public:
    explicit QRBDBusMenu(QMenu &menu, QObject *parent = nullptr);
    ~QRBDBusMenu() override;

    /// Registers the D-Bus types; once per process, before the first export.
    static void registerTypes();

    uint version() const { return 3; }
    QString textDirection() const;
    QString status() const { return QStringLiteral("normal"); }
    QStringList iconThemePath() const { return {}; }
    uint revision() const { return m_revision; }
    /// The id under which \a action is served, or -1 where it is not in the menu.
    int idOf(const QAction *action) const { return m_ids.value(action, -1); }

public Q_SLOTS:
    Q_SCRIPTABLE uint GetLayout(int parentId, int recursionDepth, const QStringList &propertyNames,
                                QRBDBusMenuLayoutItem &layout);
    Q_SCRIPTABLE QList<QRBDBusMenuItemProperties> GetGroupProperties(const QList<int> &ids,
                                                                     const QStringList &names);
    Q_SCRIPTABLE QDBusVariant GetProperty(int id, const QString &name);
    Q_SCRIPTABLE void Event(int id, const QString &eventId, const QDBusVariant &data,
                            uint timestamp);
    Q_SCRIPTABLE QList<int> EventGroup(const QList<QRBDBusMenuEvent> &events);
    Q_SCRIPTABLE bool AboutToShow(int id);
    Q_SCRIPTABLE QList<int> AboutToShowGroup(const QList<int> &ids, QList<int> &idErrors);

Q_SIGNALS:
    Q_SCRIPTABLE void ItemsPropertiesUpdated(const QList<QRBDBusMenuItemProperties> &updated,
                                             const QList<QRBDBusMenuItemKeys> &removed);
    Q_SCRIPTABLE void LayoutUpdated(uint revision, int parent);
    Q_SCRIPTABLE void ItemActivationRequested(int id, uint timestamp);

protected:
    bool eventFilter(QObject *watched, QEvent *event) override;

private:
    bool exists(int id) const { return id == 0 || actionOf(id); }
    QAction *actionOf(int id) const;
    QVariantMap propertiesOf(int id) const;
    QRBDBusMenuLayoutItem layoutOf(int id, int depth, const QStringList &names) const;
    void deliver(int id, const QString &eventId);
    bool refresh();
    void changed();
    void add(QAction *action);
    /// Answers the D-Bus call in progress with an error saying that \a id is no item.
    void unknownId(int id);

    QMenu &m_menu;
    QHash<const QAction *, int> m_ids;
    QMap<int, QPointer<QAction>> m_actions;
    int m_lastId = 0;
    uint m_revision = 1;
    bool m_updateScheduled = false;
};

QDBusArgument &operator<<(QDBusArgument &argument, const QRBDBusMenuLayoutItem &item);
const QDBusArgument &operator>>(const QDBusArgument &argument, QRBDBusMenuLayoutItem &item);
QDBusArgument &operator<<(QDBusArgument &argument, const QRBDBusMenuItemProperties &item);
const QDBusArgument &operator>>(const QDBusArgument &argument, QRBDBusMenuItemProperties &item);
QDBusArgument &operator<<(QDBusArgument &argument, const QRBDBusMenuItemKeys &item);
const QDBusArgument &operator>>(const QDBusArgument &argument, QRBDBusMenuItemKeys &item);
QDBusArgument &operator<<(QDBusArgument &argument, const QRBDBusMenuEvent &event);
const QDBusArgument &operator>>(const QDBusArgument &argument, QRBDBusMenuEvent &event);
