#pragma once

#include <QDBusArgument>
#include <QDBusConnection>
#include <QDBusContext>
#include <QDBusMessage>
#include <QDBusVariant>
#include <QHash>
#include <QList>
#include <QMap>
#include <QObject>
#include <QPointer>
#include <QStringList>
#include <QTimer>
#include <QVariantMap>

#include <chrono>
#include <functional>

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
/// the start. As libdbusmenu does, a change of an item's properties is told in
/// ItemsPropertiesUpdated, and only items that come, go or move in LayoutUpdated: hosts such as
/// GNOME's AppIndicator extension read nothing but the items' types from a new layout.
///
/// The host asks AboutToShow before it opens the menu, and the menu's aboutToShow() is emitted
/// then, so that the items are current when shown. Where the refresh (setRefresh()) needs an
/// answer from elsewhere, the call is answered once the items are current, or after
/// refreshDeadline with what there is: "changed" exactly when something changed meanwhile, so a
/// host lays the menu out once, and never grows it while it is open. An unknown id or property
/// name is answered with an error, as libdbusmenu does.
class QRBDBusMenu final : public QObject, protected QDBusContext
{
    Q_OBJECT
    Q_CLASSINFO("D-Bus Interface", "com.canonical.dbusmenu")
    Q_PROPERTY(uint Version READ version)
    Q_PROPERTY(QString TextDirection READ textDirection)
    Q_PROPERTY(QString Status READ status)
    Q_PROPERTY(QStringList IconThemePath READ iconThemePath)

public:
    /// Brings the items up to date as a host opens the menu, after its aboutToShow(): true where
    /// they are current now; otherwise false, and \a whenCurrent is called once they are.
    using Refresh = std::function<bool(const std::function<void()> &whenCurrent)>;

    /// How long a host's AboutToShow waits at most for the refresh; a host's menu opens only
    /// once it is answered.
    static constexpr std::chrono::milliseconds refreshDeadline = std::chrono::milliseconds(250);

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

    void setRefresh(Refresh refresh) { m_refresh = std::move(refresh); }
    /// How long AboutToShow waits for the refresh; refreshDeadline unless set.
    void setRefreshDeadline(std::chrono::milliseconds deadline)
    {
        m_refreshDeadline.setInterval(deadline);
    }
    /// Runs while AboutToShow calls wait for the refresh.
    const QTimer &refreshDeadlineTimer() const { return m_refreshDeadline; }
    /// How many AboutToShow calls wait for the refresh.
    qsizetype waitingOpenings() const { return m_waitingOpenings.size(); }
    /// The refresh is done, or its deadline passed: every waiting AboutToShow is answered now,
    /// after the signals of what changed.
    void answerWaitingOpenings();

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
    /// An AboutToShow or AboutToShowGroup whose answer waits for the refresh.
    struct WaitingOpening
    {
        QDBusConnection connection;
        QDBusMessage call;
        uint revision = 0; ///< when it came
        bool group = false;
        QList<int> idErrors; ///< AboutToShowGroup's
    };

    bool exists(int id) const { return id == 0 || actionOf(id); }
    QAction *actionOf(int id) const;
    QVariantMap propertiesOf(int id) const;
    QRBDBusMenuLayoutItem layoutOf(int id, int depth, const QStringList &names) const;
    void deliver(int id, const QString &eventId);
    /// The root opens: the items are refreshed, and where that waits for an answer from
    /// elsewhere, the D-Bus call in progress waits too. Whether anything changed by now.
    bool opened(bool group, const QList<int> &idErrors);
    /// The menu changed: the signals follow in the next pass of the event loop.
    void changed(bool layout);
    /// Sends the signals of the changes since the last time.
    void sendChanges();
    void add(QAction *action);
    /// Answers the D-Bus call in progress with an error saying that \a id is no item.
    void unknownId(int id);

    QMenu &m_menu;
    QHash<const QAction *, int> m_ids;
    QMap<int, QPointer<QAction>> m_actions;
    // Each item's properties as the hosts were last told them.
    QMap<int, QVariantMap> m_told;
    int m_lastId = 0;
    // Goes up with every change, of the layout or of a property.
    uint m_revision = 1;
    bool m_updateScheduled = false;
    bool m_layoutChanged = false;
    Refresh m_refresh;
    QList<WaitingOpening> m_waitingOpenings;
    QTimer m_refreshDeadline;
    // Which refresh the waiting openings wait for; a late one of an earlier round is no answer.
    quint64 m_refreshRound = 0;
};

QDBusArgument &operator<<(QDBusArgument &argument, const QRBDBusMenuLayoutItem &item);
const QDBusArgument &operator>>(const QDBusArgument &argument, QRBDBusMenuLayoutItem &item);
QDBusArgument &operator<<(QDBusArgument &argument, const QRBDBusMenuItemProperties &item);
const QDBusArgument &operator>>(const QDBusArgument &argument, QRBDBusMenuItemProperties &item);
QDBusArgument &operator<<(QDBusArgument &argument, const QRBDBusMenuItemKeys &item);
const QDBusArgument &operator>>(const QDBusArgument &argument, QRBDBusMenuItemKeys &item);
QDBusArgument &operator<<(QDBusArgument &argument, const QRBDBusMenuEvent &event);
const QDBusArgument &operator>>(const QDBusArgument &argument, QRBDBusMenuEvent &event);
