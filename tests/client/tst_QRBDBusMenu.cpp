/*
 * Checks a QMenu exported over D-Bus by calling it from a second connection, as a tray host would,
 * and comparing the replies and signals with fixed expectations. Client and host connections both
 * live in this one thread, so a call is answered only while the event loop runs, and the tests
 * wait by spinning it. Most tests read the five-item menu that init builds; the two about openings
 * put the menu of a real controller at the same object path and script the lobby server behind it.
 * The final test hands the menu to an external reader instead of the host connection.
 */
#include "ClientFixture.h"
#include "PrivateBus.h"
#include "TestHttpServer.h"
#include "app/QRBStatusMenuController.h"
#include "app/QRBStatusMenuDelegate.h"
#include "app/QRBTrayItem.h"
#include "gui/QRBDBusMenu.h"
#include "matchmaking/QRBLobby.h"

#include <QAction>
#include <QApplication>
#include <QDBusError>
#include <QDBusMessage>
#include <QDBusPendingCall>
#include <QDBusPendingReply>
#include <QFileInfo>
#include <QJsonArray>
#include <QJsonDocument>
#include <QJsonObject>
#include <QMenu>
#include <QProcess>
#include <QProcessEnvironment>
#include <QRegularExpression>
#include <QSettings>
#include <QSignalSpy>
#include <QTest>
#include <QTimeZone>

/// The tray's menu as com.canonical.dbusmenu, as hosts and libdbusmenu read it, over a bus of the
/// suite's own.
class tst_QRBDBusMenu : public QObject, protected ClientFixture
{
    Q_OBJECT

private Q_SLOTS:
    // Qt Test runs initTestCase once, then init and cleanup around each data row, so each row
    // starts with a fresh bus, menu and ids. A slot ending in _data fills the table for the slot
    // of the same name.
    void initTestCase();
    void init();
    void cleanup();
    void unknownIdsAndNamesAreErrors_data();
    void unknownIdsAndNamesAreErrors();
    void knownIdsAreAnswered_data();
    void knownIdsAreAnswered();
    void layoutHonoursPropertyNames_data();
    void layoutHonoursPropertyNames();
    void idsStayAcrossLayoutChanges();
    void changesAreToldAsLibdbusmenuTellsThem_data();
    void changesAreToldAsLibdbusmenuTellsThem();
    void openingWaitsForTheLobby_data();
    void openingWaitsForTheLobby();
    void aFloodOfOpeningsIsBounded();
    void libdbusmenuReadsTheMenu();

private:
    // Builds the message without sending it, so that the tests can choose between the blocking
    // call() and asyncCall(). Service and path must match what init registers.
    static QDBusMessage callTo(const QString &method, const QVariantList &arguments)
    {
        QDBusMessage message = QDBusMessage::createMethodCall(
            QStringLiteral("org.qrb.test"), QStringLiteral("/MenuBar"),
            QStringLiteral("com.canonical.dbusmenu"), method);
        message.setArguments(arguments);
        return message;
    }
    QDBusMessage call(const QString &method, const QVariantList &arguments)
    {
        // BlockWithGui keeps the event loop running during the wait. The menu answers from this
        // same thread, so a plain blocking call would stall until it timed out.
        return m_host.call(callTo(method, arguments), QDBus::BlockWithGui);
    }
    // Parent 0 is the root and depth -1 the whole tree. An empty name list asks for all
    // properties.
    QRBDBusMenuLayoutItem layout(const QStringList &names = {}, int parent = 0, int depth = -1)
    {
        // GetLayout answers with a revision first and the item second, hence value(1). An error
        // reply has no second argument and ends up as a default item without children.
        const QDBusMessage reply = call(QStringLiteral("GetLayout"), {parent, depth, names});
        return qdbus_cast<QRBDBusMenuLayoutItem>(reply.arguments().value(1));
    }
    /// The id under which the host sees the item labelled \a label, or -1.
    int idOf(const QString &label)
    {
        // Each call reads a new layout and looks only at the root's direct children; the first
        // match wins if two share a label.
        for (const QRBDBusMenuLayoutItem &item : layout().children) {
            if (item.properties.value(QStringLiteral("label")).toString() == label)
                return item.id;
        }
        return -1;
    }
    static QVariant event(int id)
    {
        return QVariant::fromValue(QRBDBusMenuEvent{id, "clicked", QDBusVariant(0), 0});
    }

    // Declared before the connections and the menu, so it would be destroyed after them; cleanup
    // keeps the same order explicitly.
    std::unique_ptr<PrivateBus> m_bus;
    // An empty name gives an unconnected placeholder, which init replaces and cleanup puts back.
    QDBusConnection m_host{QString()};
    QDBusConnection m_client{QString()};
    std::unique_ptr<QMenu> m_menu;
    std::unique_ptr<QRBDBusMenu> m_exported;
    // Makes the connection names differ from round to round, since Qt D-Bus keeps connections by
    // name for the whole process.
    int m_round = 0;
};

void tst_QRBDBusMenu::initTestCase()
{
    // Comes before any call, because Qt D-Bus can only marshal custom structs whose types are
    // registered. The bus address below is likewise set before anything asks for the session bus,
    // which Qt connects once and then keeps.
    QRBDBusMenu::registerTypes();
    // The tray item of a controller finds no tray on whatever session bus the machine has.
    qputenv("DBUS_SESSION_BUS_ADDRESS", "unix:path=/nonexistent/qrb-test-bus");
}

void tst_QRBDBusMenu::init()
{
    // An empty address means that no daemon runs. The skip then leaves both connections as
    // placeholders, and cleanup has to cope with that.
    m_bus = std::make_unique<PrivateBus>();
    if (m_bus->address().isEmpty())
        QSKIP("dbus-daemon is not installed");
    ++m_round;
    m_host = m_bus->connect(QStringLiteral("host%1").arg(m_round));
    m_client = m_bus->connect(QStringLiteral("client%1").arg(m_round));
    // The tray menu's shape: 1 Preferences, 2 Request, 3 the info line (hidden), 4 a separator,
    // 5 Quit.
    m_menu = std::make_unique<QMenu>();
    m_menu->addAction(QStringLiteral("Preferences"));
    m_menu->addAction(QStringLiteral("Request a Match!"));
    QAction *info = m_menu->addAction(QStringLiteral("    Request alive for ~3 more min(s)"));
    // Disabled as well as hidden: the change tests make this line visible and expect only
    // "visible" to be told, and the dumper test expects both properties to be false.
    info->setEnabled(false);
    info->setVisible(false);
    m_menu->addSeparator();
    m_menu->addAction(QStringLiteral("Quit"));
    // Created once the menu is filled. The tests rely on the items getting ids 1 to 5 in the order
    // they were added, with 0 for the root.
    m_exported = std::make_unique<QRBDBusMenu>(*m_menu);
    // The scriptable signals are exported along with the slots, so that a host on the bus can hear
    // LayoutUpdated and ItemsPropertiesUpdated and not only call methods.
    QVERIFY(m_client.registerObject(QStringLiteral("/MenuBar"), m_exported.get(),
                                    QDBusConnection::ExportScriptableSlots |
                                        QDBusConnection::ExportScriptableSignals |
                                        QDBusConnection::ExportAllProperties));
    // The name is claimed last, so whoever finds the service also finds the menu object under it.
    QVERIFY(m_client.registerService(QStringLiteral("org.qrb.test")));
}

// Takes things down in the reverse of init: the object leaves the bus, then the export goes before
// the menu it refers to, then the connections go before the daemon they talk to.
void tst_QRBDBusMenu::cleanup()
{
    // False when init skipped before connecting.
    if (m_client.isConnected())
        m_client.unregisterObject(QStringLiteral("/MenuBar"));
    m_exported.reset();
    m_menu.reset();
    m_host = m_client = QDBusConnection(QString());
    m_bus.reset();
}

// Id 99 is never handed out in the five-item menu. Each row must fail as a whole; for the groups
// that is so because none of their ids is known, whereas a partly known group is answered, as the
// rows of knownIdsAreAnswered show.
void tst_QRBDBusMenu::unknownIdsAndNamesAreErrors_data()
{
    QTest::addColumn<QString>("method");
    QTest::addColumn<QVariantList>("arguments");
    const QVariant none = QVariant::fromValue(QDBusVariant(0));
    QTest::newRow("GetProperty, no such id") << "GetProperty" << QVariantList{99, "label"};
    QTest::newRow("GetProperty, no such name") << "GetProperty" << QVariantList{1, "colour"};
    QTest::newRow("GetProperty, a negative id") << "GetProperty" << QVariantList{-1, "label"};
    QTest::newRow("GetLayout, no such parent")
        << "GetLayout" << QVariantList{99, -1, QStringList()};
    // The timestamp is written 0u because Event takes an unsigned 32-bit number there. A plain 0
    // would go out as a signed int, giving the call another signature.
    QTest::newRow("Event, no such id") << "Event" << QVariantList{99, "clicked", none, 0u};
    QTest::newRow("EventGroup, no id known")
        << "EventGroup"
        << QVariantList{
               QVariant::fromValue(QList<QRBDBusMenuEvent>{{99, "clicked", QDBusVariant(0), 0}})};
    QTest::newRow("AboutToShow, no such id") << "AboutToShow" << QVariantList{99};
    QTest::newRow("AboutToShowGroup, no id known")
        << "AboutToShowGroup" << QVariantList{QVariant::fromValue(QList<int>{99, 98})};
}

// An error reply alone is not enough: the call must also leave every action untriggered.
void tst_QRBDBusMenu::unknownIdsAndNamesAreErrors()
{
    QFETCH(QString, method);
    QFETCH(QVariantList, arguments);
    int triggered = 0;
    // Listens to each action, so that a click landing on the wrong item is noticed too, not just
    // one on an expected item.
    for (QAction *action : m_menu->actions())
        connect(action, &QAction::triggered, this, [&triggered] { ++triggered; });
    const QDBusMessage reply = call(method, arguments);
    QCOMPARE(reply.type(), QDBusMessage::ErrorMessage);
    // Compares the name on the wire, which tells a refused argument from a method that was not
    // found or a call that timed out.
    QCOMPARE(reply.errorName(), QDBusError::errorString(QDBusError::InvalidArgs));
    QVERIFY(!reply.errorMessage().isEmpty());
    QCoreApplication::processEvents(); // where a click would have been delivered
    QCOMPARE(triggered, 0);
}

// The column "answer" holds the complete argument list of the reply, so a method that returns two
// lists has two entries.
void tst_QRBDBusMenu::knownIdsAreAnswered_data()
{
    QTest::addColumn<QString>("method");
    QTest::addColumn<QVariantList>("arguments");
    QTest::addColumn<QVariantList>("answer");
    QTest::newRow("a label") << "GetProperty" << QVariantList{1, "label"}
                             << QVariantList{QVariant::fromValue(QDBusVariant("Preferences"))};
    QTest::newRow("a hidden item") << "GetProperty" << QVariantList{3, "visible"}
                                   << QVariantList{QVariant::fromValue(QDBusVariant(false))};
    QTest::newRow("the root") << "GetProperty" << QVariantList{0, "children-display"}
                              << QVariantList{QVariant::fromValue(QDBusVariant("submenu"))};
    // What an item leaves at its default is answered with the default, as libdbusmenu does.
    QTest::newRow("a default") << "GetProperty" << QVariantList{1, "toggle-state"}
                               << QVariantList{QVariant::fromValue(QDBusVariant(-1))};
    QTest::newRow("a separator's type")
        << "GetProperty" << QVariantList{4, "type"}
        << QVariantList{QVariant::fromValue(QDBusVariant("separator"))};
    // A group with some ids known: those are served, the others listed.
    QTest::newRow("EventGroup, one id unknown")
        << "EventGroup"
        << QVariantList{QVariant::fromValue(QList<QRBDBusMenuEvent>{
               {99, "hovered", QDBusVariant(0), 0}, {1, "hovered", QDBusVariant(0), 0}})}
        << QVariantList{QVariant::fromValue(QList<int>{99})};
    // The answer's first list names the ids whose menu needs an update, the second the ids not
    // known. Id 0 is known but unchanged, so the first stays empty; 99 lands in the second. No
    // refresh is set on this export, so nothing has to be waited for.
    QTest::newRow("AboutToShowGroup, one id unknown")
        << "AboutToShowGroup" << QVariantList{QVariant::fromValue(QList<int>{99, 0})}
        << QVariantList{QVariant::fromValue(QList<int>{}), QVariant::fromValue(QList<int>{99})};
    // Item 2 has no submenu to prepare, so the answer is false and not an error.
    QTest::newRow("AboutToShow, an item")
        << "AboutToShow" << QVariantList{2} << QVariantList{false};
}

void tst_QRBDBusMenu::knownIdsAreAnswered()
{
    QFETCH(QString, method);
    QFETCH(QVariantList, arguments);
    QFETCH(QVariantList, answer);
    const QDBusMessage reply = call(method, arguments);
    QCOMPARE(reply.type(), QDBusMessage::ReplyMessage);
    // Checked before the loop, which indexes the reply by the expected size.
    QCOMPARE(reply.arguments().size(), answer.size());
    for (qsizetype i = 0; i < answer.size(); ++i) {
        const QVariant got = reply.arguments().at(i);
        const QVariant expected = answer.at(i);
        // The comparison follows the expected type. Property values travel wrapped in a
        // QDBusVariant, so both sides are unwrapped to compare the contents.
        if (expected.canConvert<QDBusVariant>()) {
            QCOMPARE(got.value<QDBusVariant>().variant(), expected.value<QDBusVariant>().variant());
        } else if (expected.canConvert<QList<int>>() && expected.userType() != QMetaType::Bool) {
            // An array of ints arrives as a QDBusArgument still to be read, which qdbus_cast does;
            // comparing the raw variants would fail even for equal lists.
            QCOMPARE(qdbus_cast<QList<int>>(got), expected.value<QList<int>>());
        } else {
            QCOMPARE(got, expected);
        }
    }
}

// The column "sent" is the union of names over the root and its five items, in alphabetical order
// because the test sorts what it saw.
void tst_QRBDBusMenu::layoutHonoursPropertyNames_data()
{
    QTest::addColumn<QStringList>("names");
    QTest::addColumn<QStringList>("sent");
    QTest::newRow("all") << QStringList()
                         << QStringList{"children-display", "enabled", "label", "type", "visible"};
    QTest::newRow("the labels") << QStringList{"label"} << QStringList{"label"};
    QTest::newRow("two") << QStringList{"visible", "type"} << QStringList{"type", "visible"};
    // A name that the menu does not have filters everything out; it is not an error here, unlike
    // in GetProperty.
    QTest::newRow("none of ours") << QStringList{"icon-name"} << QStringList();
}

void tst_QRBDBusMenu::layoutHonoursPropertyNames()
{
    QFETCH(QStringList, names);
    QFETCH(QStringList, sent);
    const QRBDBusMenuLayoutItem root = layout(names);
    QCOMPARE(root.children.size(), 5);
    QSet<QString> seen;
    // The root is checked with its children because children-display is a property of the root.
    // Without it the row "all" would miss that name.
    for (const QRBDBusMenuLayoutItem &item : QList<QRBDBusMenuLayoutItem>{root} + root.children) {
        for (const QString &name : item.properties.keys()) {
            // An empty filter allows each name; otherwise a single name outside the filter fails,
            // and the message shows which.
            QVERIFY2(names.isEmpty() || names.contains(name), qPrintable(name));
            seen.insert(name);
        }
    }
    QStringList seenNames(seen.begin(), seen.end());
    seenNames.sort();
    QCOMPARE(seenNames, sent);
    // The same filter in GetGroupProperties.
    const QDBusMessage group =
        call("GetGroupProperties", {QVariant::fromValue(QList<int>{1, 4}), names});
    // Items 1 and 4 are an ordinary item and the separator, so both kinds pass through the filter.
    for (const QRBDBusMenuItemProperties &item :
         qdbus_cast<QList<QRBDBusMenuItemProperties>>(group.arguments().value(0))) {
        for (const QString &name : item.properties.keys())
            QVERIFY2(names.isEmpty() || names.contains(name), qPrintable(name));
    }
    // Depth 0 is the parent alone; an item's layout is that item.
    QVERIFY(layout(names, 0, 0).children.isEmpty());
    // Asks for Quit as the parent: the returned item itself must be number 5, not a root that
    // contains it.
    const QRBDBusMenuLayoutItem quit = layout({}, 5);
    QCOMPARE(quit.id, 5);
    QCOMPARE(quit.properties.value("label").toString(), "Quit");
}

void tst_QRBDBusMenu::idsStayAcrossLayoutChanges()
{
    // As the menu grows lines and loses them, each item keeps its id, a new one gets an id that
    // was never used, and a gone one's id is an error, not whatever now stands at its place.
    QSignalSpy updated(m_exported.get(), &QRBDBusMenu::LayoutUpdated);
    // Both ids are read before the menu changes, to be compared with the ids after it.
    const int request = idOf("Request a Match!");
    const int quit = idOf("Quit");
    QAction *preferences = m_menu->actions().at(0);
    int quitTriggered = 0;
    // Place 4 is Quit. Connecting to the action itself shows that the later click by id reaches
    // the same object.
    connect(m_menu->actions().at(4), &QAction::triggered, this,
            [&quitTriggered] { ++quitTriggered; });

    // One item comes and one goes before the event loop runs again. The count stays at 5 and the
    // new line stands where Preferences stood, so an export that numbered items by place would be
    // caught.
    auto *table = new QAction(QStringLiteral("Foosball: free"), m_menu.get());
    m_menu->insertAction(preferences, table);
    delete preferences;
    // The signal comes in a later pass of the event loop, so it has to be waited for.
    QTRY_VERIFY(!updated.isEmpty());
    const QRBDBusMenuLayoutItem root = layout();
    QCOMPARE(root.children.size(), 5);
    QCOMPARE(root.children.at(0).properties.value("label").toString(), "Foosball: free");
    QCOMPARE(idOf("Request a Match!"), request);
    QCOMPARE(idOf("Quit"), quit);
    const int added = idOf("Foosball: free");
    // Ids 1 to 5 were taken at the start. Id 1 is free again after the deletion but must not be
    // given to the new line.
    QVERIFY(added > 5);

    // The host clicks what it showed.
    QCOMPARE(call("Event", {quit, "clicked", QVariant::fromValue(QDBusVariant(0)), 0u}).type(),
             QDBusMessage::ReplyMessage);
    // The click may reach the action after the reply has gone out, so the count is polled.
    QTRY_COMPARE(quitTriggered, 1);
    QCOMPARE(call("Event", {1, "clicked", QVariant::fromValue(QDBusVariant(0)), 0u}).type(),
             QDBusMessage::ErrorMessage);
    QCOMPARE(call("GetProperty", {1, "label"}).type(), QDBusMessage::ErrorMessage);

    // An action that joined later is served as the first ones were: its clicks and its changes.
    QSignalSpy tableTriggered(table, &QAction::triggered);
    call("Event", {added, "clicked", QVariant::fromValue(QDBusVariant(0)), 0u});
    QTRY_COMPARE(tableTriggered.size(), 1);
    // Set up only now, so the count of 1 below covers the new text alone and not the signals of
    // the earlier changes.
    QSignalSpy propertiesUpdated(m_exported.get(), &QRBDBusMenu::ItemsPropertiesUpdated);
    table->setText(QStringLiteral("Foosball: playing until 12:40"));
    QTRY_COMPARE(propertiesUpdated.size(), 1);
    QCOMPARE(idOf("Foosball: playing until 12:40"), added);
    // Taken out and put back, it is a new item.
    m_menu->removeAction(table);
    // removeAction does not delete the action, which the menu still owns as its parent, so the
    // same object can go back in.
    m_menu->insertAction(m_menu->actions().at(0), table);
    // The same QAction does not bring its old id back: if the line was 6 at first, it must now be
    // 7 or higher.
    QVERIFY(idOf("Foosball: playing until 12:40") > added);
}

namespace {
/// What ItemsPropertiesUpdated told, as "id:name=value,...;-id:name,..." for the removed names.
QString toldOf(const QSignalSpy &spy)
{
    QStringList told;
    // Goes through all recorded signals and joins them in one text, so a surplus signal with
    // content shows up as a difference.
    for (const QList<QVariant> &signal : spy) {
        for (const auto &item : qdbus_cast<QList<QRBDBusMenuItemProperties>>(signal.at(0))) {
            QStringList properties;
            // The expected rows list an item's names alphabetically, as in
            // 2:enabled=false,label=Awaiting match...
            for (auto it = item.properties.cbegin(); it != item.properties.cend(); ++it)
                properties.append(it.key() + u'=' + it.value().toString());
            told.append(QString::number(item.id) + u':' + properties.join(u','));
        }
        // The signal's second argument carries the names an item no longer has, told without
        // values.
        for (const auto &item : qdbus_cast<QList<QRBDBusMenuItemKeys>>(signal.at(1)))
            told.append(u'-' + QString::number(item.id) + u':' + item.names.join(u','));
    }
    return told.join(u';');
}
} // namespace

void tst_QRBDBusMenu::changesAreToldAsLibdbusmenuTellsThem_data()
{
    // GNOME's AppIndicator extension reads only the items' types from a new layout: a changed
    // label, state or visibility that comes only as LayoutUpdated is never shown there.
    QTest::addColumn<QString>("change");
    QTest::addColumn<QString>("told");
    QTest::addColumn<bool>("layoutTold");
    // Read "told" as the text made by toldOf; "layoutTold" says whether exactly one LayoutUpdated
    // comes, or none.
    QTest::newRow("a label") << "label"
                             << "2:label=Awaiting match..." << false;
    // Qt marks a mnemonic with an ampersand, dbusmenu with an underscore, so &Preferences has to
    // arrive as _Preferences.
    QTest::newRow("a mnemonic") << "mnemonic"
                                << "1:label=_Preferences" << false;
    QTest::newRow("disabled") << "disabled"
                              << "2:enabled=false" << false;
    // Becoming visible is told as a value, although true is the protocol's default, and not as a
    // removed name.
    QTest::newRow("shown") << "shown"
                           << "3:visible=true" << false;
    // Three setters on two items give one entry for each item, with both changes of item 2
    // gathered in its entry.
    QTest::newRow("a request's lines, in one pass")
        << "request"
        << "2:enabled=false,label=Awaiting match...;3:visible=true" << false;
    // The state at the end of the pass equals what was last told, so no signal is due although the
    // action changed twice.
    QTest::newRow("changed and back, in one pass") << "back"
                                                   << "" << false;
    // The item keeps its id 1 and its place. It gains a type and loses the names enabled and
    // label, and this counts as a property change, not a new layout.
    QTest::newRow("a separator now") << "separator"
                                     << "1:type=separator;-1:enabled,label" << false;
    // The host reads a new item's properties with the layout, so they are not told separately.
    QTest::newRow("an item added") << "added"
                                   << "" << true;
    // The label is set after the insertion, so it is told as a change of item 6, the first id
    // after the initial five, besides the new layout.
    QTest::newRow("an item added, then its label") << "added, label"
                                                   << "6:label=Foosball: free" << true;
    QTest::newRow("an item gone") << "gone"
                                  << "" << true;
}

void tst_QRBDBusMenu::changesAreToldAsLibdbusmenuTellsThem()
{
    QFETCH(QString, change);
    QFETCH(QString, told);
    QFETCH(bool, layoutTold);
    QSignalSpy properties(m_exported.get(), &QRBDBusMenu::ItemsPropertiesUpdated);
    QSignalSpy layout(m_exported.get(), &QRBDBusMenu::LayoutUpdated);
    // A copy taken before the change, so the indexes below mean the original places. After "gone"
    // its first pointer is dangling and must not be used.
    const QList<QAction *> actions = m_menu->actions();
    if (change == u"label") {
        actions.at(1)->setText("Awaiting match...");
    } else if (change == u"mnemonic") {
        actions.at(0)->setText("&Preferences");
    } else if (change == u"disabled") {
        actions.at(1)->setEnabled(false);
    } else if (change == u"shown") {
        actions.at(2)->setVisible(true);
    } else if (change == u"request") {
        actions.at(1)->setText("Awaiting match...");
        actions.at(1)->setEnabled(false);
        actions.at(2)->setVisible(true);
    } else if (change == u"back") {
        actions.at(1)->setEnabled(false);
        actions.at(1)->setEnabled(true);
    } else if (change == u"separator") {
        actions.at(0)->setSeparator(true);
    } else if (change.startsWith(u"added")) {
        // For "added" the text is there before the insertion. The other row inserts an empty
        // action and sets the text afterwards, which makes it a change to an item already in the
        // menu.
        auto *table = new QAction(change == u"added" ? "Foosball: free" : QString(), m_menu.get());
        m_menu->insertAction(actions.at(0), table);
        if (change != u"added")
            table->setText("Foosball: free");
    } else if (change == u"gone") {
        delete actions.at(0);
    }
    // The host that had the menu before hears of the change, as the signals say it, in the
    // next pass of the event loop.
    if (!told.isEmpty() || layoutTold)
        QTRY_VERIFY(!properties.isEmpty() || !layout.isEmpty());
    // One more pass, so that a surplus signal has its chance to arrive. For the row "back" this is
    // the only wait, as there is nothing to wait for.
    QCoreApplication::processEvents();
    QCOMPARE(toldOf(properties), told);
    QCOMPARE(layout.size(), layoutTold ? 1 : 0);
}

namespace {
// A lobby with one table and nobody waiting. It also serves as the unchanged answer, when the
// server repeats it to the opening's question.
const QByteArray lobbyBefore = R"({"tables":[{"name":"Foosball","state":"free"}],"waiting":[]})";
// Another request waits now.
const QByteArray lobbyAfter = R"({"tables":[{"name":"Foosball","state":"free"}],
  "waiting":[{"ref":"3f9a0c1d2e4b5a70","names":"Cy","numPlayers":1,"matchType":"singles",
              "since":"2027-01-03T12:20:00Z","until":"2027-01-03T12:50:00Z"}]})";
} // namespace

void tst_QRBDBusMenu::openingWaitsForTheLobby_data()
{
    QTest::addColumn<QString>("method");
    QTest::addColumn<QByteArray>("first"); // the lobby's first answer
    QTest::addColumn<QString>("answer");   // to the question that the opening asks
    QTest::addColumn<bool>("waits");       // the opening's answer waits for the lobby's
    QTest::addColumn<bool>("changed");     // and says that the menu changed
    QTest::newRow("the lobby changed") << "AboutToShow" << lobbyBefore << "after" << true << true;
    QTest::newRow("the lobby is as it was")
        << "AboutToShow" << lobbyBefore << "before" << true << false;
    // A dropped question makes the lobby unavailable and its table line leaves the menu, so this
    // opening reports a change as well.
    QTest::newRow("the server drops the question")
        << "AboutToShow" << lobbyBefore << "dropped" << true << true;
    // At the deadline nothing has changed yet, so the answer is false; the lobby's answer arrives
    // later and is told by a signal.
    QTest::newRow("no answer by the deadline")
        << "AboutToShow" << lobbyBefore << "late" << true << false;
    // The page is not a lobby, so the opening puts no question to the server and is answered at
    // once.
    QTest::newRow("a server without a lobby, not asked again yet")
        << "AboutToShow" << QByteArray("<html></html>") << "none" << false << false;
    QTest::newRow("a group, the lobby changed")
        << "AboutToShowGroup" << lobbyBefore << "after" << true << true;
    QTest::newRow("a group, the lobby is as it was")
        << "AboutToShowGroup" << lobbyBefore << "before" << true << false;
}

void tst_QRBDBusMenu::openingWaitsForTheLobby()
{
    QFETCH(QString, method);
    QFETCH(QByteArray, first);
    QFETCH(QString, answer);
    QFETCH(bool, waits);
    QFETCH(bool, changed);
    makeFixture(Parts::Server);
    m_settings->setValue("target", m_server->url());
    // The handler refers to "first", which lives until the end of the test. Paths other than /info
    // and /lobby get a 404.
    m_server->setHandler([&first](const RecordedRequest &request) {
        if (request.path == "/info")
            return ScriptedReply::json(R"({"name":"test"})");
        return request.path == "/lobby" ? ScriptedReply::json(first)
                                        : ScriptedReply::json("{}", 404);
    });
    // Fixed at 12:30, which lies between the since 12:20 and until 12:50 of the waiting request in
    // lobbyAfter, so the result does not depend on the machine's clock.
    const QDateTime now(QDate(2027, 1, 3), QTime(12, 30), QTimeZone::utc());
    QRBStatusMenuController controller(*m_settings, QRBTrayItem::defaultNoTrayDelay,
                                       [&now] { return now; });
    // The controller's menu, as its tray item serves it to a host.
    m_client.unregisterObject("/MenuBar");
    QRBDBusMenu exported(controller.menu());
    // The default deadline is checked before the test replaces it with ten minutes below.
    QCOMPARE(exported.refreshDeadlineTimer().intervalAsDuration(), QRBDBusMenu::refreshDeadline);
    QVERIFY(QRBDBusMenu::refreshDeadline <= std::chrono::milliseconds(250));
    // Connects an opening of this export with the controller's lobby; the export made in init has
    // no such refresh.
    exported.setRefresh(controller.trayItem().menuRefresh());
    // The deadline passes only where the test says so.
    exported.setRefreshDeadline(std::chrono::minutes(10));
    // Takes the path that init's menu has just left. The service name stays registered, so callTo
    // needs no change.
    QVERIFY(m_client.registerObject("/MenuBar", &exported,
                                    QDBusConnection::ExportScriptableSlots |
                                        QDBusConnection::ExportScriptableSignals));
    // The first question has to be over before the server starts holding, or it would be mixed up
    // with the one that the opening asks.
    QTRY_VERIFY(!controller.lobby().isAsking());
    QCOMPARE(controller.lobby().isAvailable(), first == lobbyBefore);
    // Looks the item up anew each time instead of keeping a pointer, since the menu's items come
    // and go with the lobby's answers.
    const auto cy = [&] {
        return QRBStatusMenuDelegate::itemWithTag(&controller.menu(), "waiting:3f9a0c1d2e4b5a70");
    };
    QSignalSpy layoutUpdated(&exported, &QRBDBusMenu::LayoutUpdated);

    m_server->setHolding(true);
    const QVariantList arguments = method == u"AboutToShow"
                                       ? QVariantList{0}
                                       : QVariantList{QVariant::fromValue(QList<int>{0})};
    // Sent without waiting, because the reply depends on an answer that the test itself releases
    // further down.
    QDBusPendingCall opening = m_host.asyncCall(callTo(method, arguments));
    // One held request proves that the opening asked the lobby; zero, that it did not.
    QTRY_COMPARE(m_server->heldCount(), waits ? 1 : 0);
    // Whatever the menu sent before the next answer has come by the time that answer does.
    QCOMPARE(call("GetProperty", {0, "children-display"}).type(), QDBusMessage::ReplyMessage);
    QCOMPARE(opening.isFinished(), !waits);
    if (waits) {
        QVERIFY(exported.refreshDeadlineTimer().isActive());
        if (answer == u"after") {
            m_server->answerHeld(0, ScriptedReply::json(lobbyAfter));
        } else if (answer == u"before") {
            m_server->answerHeld(0, ScriptedReply::json(lobbyBefore));
        } else if (answer == u"dropped") {
            // The client asks again on a new connection; that one is dropped too.
            for (qsizetype dropped = 0; !opening.isFinished() && dropped < 3; ++dropped) {
                // The held requests are counted from 0 and the dropped ones stay in the count, so
                // a repeated question shows as a higher count. The wait also ends if the opening
                // was answered without another question.
                QTRY_VERIFY(m_server->heldCount() > dropped || opening.isFinished());
                if (m_server->heldCount() > dropped)
                    m_server->answerHeld(dropped, ScriptedReply::dropped());
            }
        } else {
            exported.answerWaitingOpenings(); // as the deadline does
        }
    }
    QTRY_VERIFY(opening.isFinished()); // the menu answers from this thread
    const QDBusMessage reply = opening.reply();
    QCOMPARE(reply.type(), QDBusMessage::ReplyMessage);
    // The single call answers with a bool. The group answers with the ids that changed, here {0}
    // or nothing, and the ids unknown, here none.
    if (method == u"AboutToShow") {
        QCOMPARE(reply.arguments().value(0).toBool(), changed);
    } else {
        QCOMPARE(qdbus_cast<QList<int>>(reply.arguments().value(0)),
                 changed ? QList<int>{0} : QList<int>{});
        QCOMPARE(qdbus_cast<QList<int>>(reply.arguments().value(1)), QList<int>{});
    }
    // With no opening left waiting, the deadline timer must have stopped too.
    QVERIFY(!exported.refreshDeadlineTimer().isActive());
    QCOMPARE(exported.waitingOpenings(), 0);
    // The layout read after the answer is the one the host shows, and it stays so.
    const QRBDBusMenuLayoutItem shown = layout();
    QCOMPARE(bool(cy()), answer == u"after");
    if (answer == u"dropped")
        QVERIFY(!QRBStatusMenuDelegate::itemWithTag(&controller.menu(), "table:Foosball"));
    QCOMPARE(shown.children.size(), controller.menu().actions().size());
    if (answer == u"late") {
        // The answer that comes after the deadline changes the menu as any other change does.
        layoutUpdated.clear();
        // Still number 0: the deadline answered the host but left the question to the server open,
        // so its answer can still arrive.
        m_server->answerHeld(0, ScriptedReply::json(lobbyAfter));
        QTRY_VERIFY(cy());
        // The whole late change must come as one LayoutUpdated, not one for each line added.
        QTRY_COMPARE(layoutUpdated.size(), 1);
    }
}

void tst_QRBDBusMenu::aFloodOfOpeningsIsBounded()
{
    // A peer that opens the menu again and again while the lobby's answer is out holds a bounded
    // number of answers back; each call is answered, the rest at once.
    makeFixture(Parts::Server);
    m_settings->setValue("target", m_server->url());
    m_server->setHandler([](const RecordedRequest &request) {
        if (request.path == "/info")
            return ScriptedReply::json(R"({"name":"test"})");
        return request.path == "/lobby" ? ScriptedReply::json(lobbyBefore)
                                        : ScriptedReply::json("{}", 404);
    });
    QRBStatusMenuController controller(*m_settings);
    m_client.unregisterObject("/MenuBar");
    QRBDBusMenu exported(controller.menu());
    exported.setRefresh(controller.trayItem().menuRefresh());
    exported.setRefreshDeadline(std::chrono::minutes(10));
    QVERIFY(m_client.registerObject("/MenuBar", &exported, QDBusConnection::ExportScriptableSlots));
    // Waits until the first lobby answer is in, so that the held question below is the one the
    // openings ask.
    QTRY_VERIFY(controller.lobby().isAvailable());

    m_server->setHolding(true);
    constexpr int calls = 100; // under the bus's own limit of pending calls per connection
    QList<QDBusPendingCall> openings;
    for (int i = 0; i < calls; ++i)
        openings.append(m_host.asyncCall(callTo("AboutToShow", {0})));
    const auto finished = [&openings] {
        return int(std::count_if(openings.cbegin(), openings.cend(),
                                 [](const QDBusPendingCall &call) { return call.isFinished(); }));
    };
    // Of the 100 calls 64 are held back, so 100 - 64 = 36 must be finished while the server is
    // still silent.
    QTRY_COMPARE(finished(), calls - 64);
    QCOMPARE(exported.waitingOpenings(), 64);
    QCOMPARE(m_server->heldCount(), 1); // one question to the server for all of them
    // This one answer releases all 64 openings together.
    m_server->answerHeld(0, ScriptedReply::json(lobbyAfter));
    QTRY_COMPARE(finished(), calls);
    QCOMPARE(exported.waitingOpenings(), 0);
    // A finished call may also have failed, so the reply type is checked for each.
    for (const QDBusPendingCall &opening : openings)
        QCOMPARE(opening.reply().type(), QDBusMessage::ReplyMessage);
}

void tst_QRBDBusMenu::libdbusmenuReadsTheMenu()
{
    // libdbusmenu's own client, as GNOME's AppIndicator extension and others use it.
    const QString dumper = QStringLiteral("/usr/libexec/dbusmenu-dumper");
    if (!QFileInfo(dumper).isExecutable())
        QSKIP("libdbusmenu-tools is not installed");
    QProcess process;
    QProcessEnvironment environment = QProcessEnvironment::systemEnvironment();
    // The dumper looks for the service on the session bus, so that address must be the private
    // bus; otherwise it would inherit the nonexistent one set in initTestCase.
    environment.insert(QStringLiteral("DBUS_SESSION_BUS_ADDRESS"), m_bus->address());
    process.setProcessEnvironment(environment);
    process.start(dumper, {QStringLiteral("--dbus-name=org.qrb.test"),
                           QStringLiteral("--dbus-object=/MenuBar")});
    // The menu answers from this thread: the event loop runs while the dumper reads.
    QTRY_COMPARE_WITH_TIMEOUT(process.state(), QProcess::NotRunning, 20000);
    QCOMPARE(process.exitStatus(), QProcess::NormalExit);
    QCOMPARE(process.exitCode(), 0);
    // It prints JSON but for its strings, which it quotes as GVariant text does: 'Quit'.
    QString printed = QString::fromUtf8(process.readAllStandardOutput());
    // Turns 'Quit' into "Quit" so that Qt's JSON parser accepts it. Strings that contain a quote
    // or a backslash are not matched, so a label in init with either would need more than this.
    printed.replace(QRegularExpression(QStringLiteral("'([^'\\\\]*)'")), QStringLiteral("\"\\1\""));
    QJsonParseError error;
    const QJsonDocument dumped = QJsonDocument::fromJson(printed.toUtf8(), &error);
    QVERIFY2(error.error == QJsonParseError::NoError, qPrintable(error.errorString()));
    const QJsonArray items = dumped.object().value("submenu").toArray();
    QCOMPARE(items.size(), 5);
    QCOMPARE(items.at(0).toObject().value("id").toInt(), 1);
    QCOMPARE(items.at(0).toObject().value("label").toString(), "Preferences");
    // The fallback is true, so a property missing from the dump fails the check instead of passing
    // as false.
    QCOMPARE(items.at(2).toObject().value("visible").toBool(true), false);
    QCOMPARE(items.at(2).toObject().value("enabled").toBool(true), false);
    QCOMPARE(items.at(3).toObject().value("type").toString(), "separator");
    QCOMPARE(items.at(4).toObject().value("label").toString(), "Quit");
}

// Creates a QApplication because this file includes QApplication and the tests use widgets such as
// QMenu. The moc file is included after it since the Q_OBJECT class is defined in this source
// file.
QTEST_MAIN(tst_QRBDBusMenu)
#include "tst_QRBDBusMenu.moc"
