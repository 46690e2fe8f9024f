/*
 * Puts a tray item and its menu on a private D-Bus daemon and checks them from outside, through
 * real method calls and signals. Before each test, init opens three connections to that daemon:
 * one carries a fake watcher, one plays the host, and one belongs to the item. Tests send requests
 * from the host connection through call() or property(), change the item or its QMenu directly,
 * and compare replies, emitted signals and triggered actions. All of it runs in one process, so
 * waiting for an answer has to keep the event loop turning. cleanup takes the pieces down in
 * reverse order of dependence.
 */
#include "FakeStatusNotifierWatcher.h"
#include "PrivateBus.h"
#include "gui/QRBDBusMenu.h"
#include "gui/QRBStatusNotifierItem.h"

#include <QAction>
#include <QApplication>
#include <QDBusConnectionInterface>
#include <QDBusMessage>
#include <QDBusMetaType>
#include <QDBusReply>
#include <QMenu>
#include <QPainter>
#include <QPixmap>
#include <QSignalSpy>
#include <QTest>
#include <QXmlStreamReader>

/// Our StatusNotifierItem and its menu as a host sees them, over a bus of the suite's own.
class tst_QRBStatusNotifierItem : public QObject
{
    Q_OBJECT

private Q_SLOTS:
    // Qt Test runs init and cleanup around each test function, and around each data row of the two
    // tests that have a _data slot, so no row sees a menu or item changed by an earlier one.
    void init();
    void cleanup();
    void registersWithTheWatcher();
    void propertiesAsAHostReadsThem();
    void attentionAndToolTipAreSignalled();
    void activationTokenGoesWithItsClick();
    void menuLayout();
    void menuIsCurrentBeforeItOpens();
    void menuEvents_data();
    void menuEvents();
    void everyMemberAsSpecified_data();
    void everyMemberAsSpecified();

private:
    // Sends one method call from the host connection to the item's bus name and returns the reply,
    // which may be an error message; the caller checks type() where that matters.
    QDBusMessage call(const QString &path, const QString &interface, const QString &method,
                      const QVariantList &arguments = {})
    {
        QDBusMessage message =
            QDBusMessage::createMethodCall(m_item->serviceName(), path, interface, method);
        message.setArguments(arguments);
        // The item that must answer lives in this same thread. BlockWithGui runs an event loop
        // during the wait so the item can handle the call; a plain blocking wait would hold up the
        // very code it is waiting for until the call timed out.
        return m_host.call(message, QDBus::BlockWithGui);
    }
    QVariant property(const QString &name)
    {
        // Get answers with a variant inside a variant, so the result is unwrapped twice: first to
        // QDBusVariant, then to its content. An error reply holds no QDBusVariant, and the result
        // is then an invalid QVariant.
        const QDBusMessage reply =
            call("/StatusNotifierItem", "org.freedesktop.DBus.Properties", "Get",
                 {QStringLiteral("org.kde.StatusNotifierItem"), name});
        return reply.arguments().value(0).value<QDBusVariant>().variant();
    }
    template <typename T> T demarshalled(const QVariant &value)
    {
        // QtDBus leaves structures and arrays of them as an undecoded QDBusArgument inside the
        // variant. The cast runs the type's own streaming operator, so a mismatch between its
        // writing and reading sides shows up here too.
        return qdbus_cast<T>(value.value<QDBusArgument>());
    }
    // Gives an icon with exactly two sizes in one solid colour, so that a test can predict the
    // number of images, their widths and the bytes of any pixel.
    static QIcon drawn(const QColor &colour)
    {
        QIcon icon;
        for (int px : {22, 44}) {
            QPixmap pixmap(px, px);
            pixmap.fill(colour);
            icon.addPixmap(pixmap);
        }
        return icon;
    }

    // Declared first so that it is destroyed last: members go in reverse order, which keeps the
    // bus beyond the connections and the item, and the menu beyond the item that refers to it.
    std::unique_ptr<PrivateBus> m_bus;
    // QDBusConnection has no default constructor; these three are unconnected placeholders until
    // init assigns real connections.
    QDBusConnection m_panel{QString()};
    QDBusConnection m_host{QString()};
    QDBusConnection m_client{QString()};
    FakeStatusNotifierWatcher m_watcher;
    std::unique_ptr<QMenu> m_menu;
    std::unique_ptr<QRBStatusNotifierItem> m_item;
    // Makes connection names differ between runs of init: panel1, host1 and client1, then panel2
    // and so on. Qt looks connections up by name, so a repeated name could lead back to one from
    // an earlier bus.
    int m_round = 0;
};

void tst_QRBStatusNotifierItem::init()
{
    m_bus = std::make_unique<PrivateBus>();
    if (m_bus->address().isEmpty())
        QSKIP("dbus-daemon is not installed");
    ++m_round;
    m_panel = m_bus->connect(QStringLiteral("panel%1").arg(m_round));
    m_host = m_bus->connect(QStringLiteral("host%1").arg(m_round));
    m_client = m_bus->connect(QStringLiteral("client%1").arg(m_round));
    // The watcher object is a plain member that lives through the whole suite, so its list would
    // otherwise still hold names from the previous test.
    m_watcher.registered.clear();
    // The object is exported before the service name is claimed, so whoever sees the name appear
    // can call it at once. Both come before the item is built, so the item finds a watcher on the
    // bus.
    QVERIFY(m_panel.registerObject(QStringLiteral("/StatusNotifierWatcher"), &m_watcher,
                                   QDBusConnection::ExportAllProperties |
                                       QDBusConnection::ExportAllSignals |
                                       QDBusConnection::ExportAllSlots));
    QVERIFY(m_panel.registerService(QStringLiteral("org.kde.StatusNotifierWatcher")));
    m_menu = std::make_unique<QMenu>();
    m_menu->addAction(QStringLiteral("Preferences"));
    m_menu->addAction(QStringLiteral("Request a Match!"));
    QAction *info = m_menu->addAction(QStringLiteral("    Request alive for ~3 more min(s)"));
    info->setEnabled(false);
    info->setVisible(false);
    m_menu->addSeparator();
    m_menu->addAction(QStringLiteral("Quit && leave"));
    // The item takes the menu by reference, so the menu must outlive it. Black and red tell the
    // normal icon from the attention icon when their pixels are read back.
    m_item = std::make_unique<QRBStatusNotifierItem>(
        m_client, *m_menu, drawn(Qt::black), QStringLiteral("qrb-tray"), drawn(Qt::red), QString());
}

void tst_QRBStatusNotifierItem::cleanup()
{
    // The item goes before the menu it refers to, and both go while the bus is still running, so
    // the item can still leave it in order.
    m_item.reset();
    m_menu.reset();
    // Has to be called while m_panel is still the connection on which the watcher was exported;
    // the next line replaces it.
    m_panel.unregisterObject(QStringLiteral("/StatusNotifierWatcher"));
    m_panel = m_host = m_client = QDBusConnection(QString());
    m_bus.reset();
}

void tst_QRBStatusNotifierItem::registersWithTheWatcher()
{
    // Registration reaches the watcher as a message over the bus, so the check retries while
    // events are processed. The comparison with a one-entry list also rules out a double
    // registration.
    QTRY_COMPARE(m_watcher.registered, QStringList{m_item->serviceName()});
    QVERIFY(m_item->serviceName().startsWith("org.kde.StatusNotifierItem-"));
    // A watcher that came anew is told again.
    m_item->registerWithWatcher();
    QTRY_COMPARE(m_watcher.registered.size(), 2);
    // Gone with the item: the name the watcher listed is released.
    const QString name = m_item->serviceName();
    // The name was copied beforehand because the item can't be asked for it any more. The reset in
    // cleanup then finds an empty pointer and does nothing.
    m_item.reset();
    QTRY_VERIFY(!m_host.interface()->isServiceRegistered(name).value());
}

void tst_QRBStatusNotifierItem::propertiesAsAHostReadsThem()
{
    QCOMPARE(property("Id").toString(), "qrb");
    QCOMPARE(property("Title").toString(), "QRB");
    QCOMPARE(property("Category").toString(), "ApplicationStatus");
    QCOMPARE(property("Status").toString(), "Active");
    QCOMPARE(property("IconName").toString(), "qrb-tray");
    QCOMPARE(property("ItemIsMenu").toBool(), false);
    QCOMPARE(property("Menu").value<QDBusObjectPath>().path(), "/MenuBar");

    // Every size there is, ARGB32 in network byte order: black is 0xff000000, red 0xffff0000.
    const auto icon = demarshalled<QRBDBusImageList>(property("IconPixmap"));
    // One image per pixmap added in drawn(), smallest first: 22, then 44. The larger holds 44 * 44
    // * 4 = 7744 bytes, which means rows without padding.
    QCOMPARE(icon.size(), 2);
    QCOMPARE(icon.at(0).width, 22);
    QCOMPARE(icon.at(1).width, 44);
    QCOMPARE(icon.at(1).pixels.size(), 44 * 44 * 4);
    // The first pixel shows the byte order. On a little-endian machine black lies in memory as 00
    // 00 00 ff, so pixels copied without swapping would fail here.
    QCOMPARE(icon.at(0).pixels.left(4), QByteArray::fromHex("ff000000"));
    const auto attention = demarshalled<QRBDBusImageList>(property("AttentionIconPixmap"));
    QCOMPARE(attention.size(), 2);
    QCOMPARE(attention.at(0).pixels.left(4), QByteArray::fromHex("ffff0000"));

    // GetAll, as hosts read an item at once.
    const QDBusMessage all = call("/StatusNotifierItem", "org.freedesktop.DBus.Properties",
                                  "GetAll", {QStringLiteral("org.kde.StatusNotifierItem")});
    QCOMPARE(all.type(), QDBusMessage::ReplyMessage);
    // Only the presence of the keys is checked; the values of several of them were read one by one
    // above.
    const QVariantMap properties = qdbus_cast<QVariantMap>(all.arguments().value(0));
    for (const char *name :
         {"Id", "Status", "IconPixmap", "AttentionIconPixmap", "ToolTip", "Menu"})
        QVERIFY2(properties.contains(QLatin1String(name)), name);
}

void tst_QRBStatusNotifierItem::attentionAndToolTipAreSignalled()
{
    // The spies listen to the object itself, not to the bus. The setters emit before they return,
    // so the counts can be compared without waiting, whereas property() makes the full trip
    // through the daemon.
    QSignalSpy status(m_item.get(), &QRBStatusNotifierItem::NewStatus);
    QSignalSpy toolTip(m_item.get(), &QRBStatusNotifierItem::NewToolTip);
    m_item->setNeedsAttention(true);
    m_item->setNeedsAttention(true); // no change, no signal
    QCOMPARE(status.size(), 1);
    QCOMPARE(status.first().first().toString(), "NeedsAttention");
    QCOMPARE(property("Status").toString(), "NeedsAttention");
    m_item->setToolTipText("A match has been proposed at: Table 1");
    QCOMPARE(toolTip.size(), 1);
    // The tooltip travels as a structure, hence demarshalled(). Its title is the fixed application
    // title; only the text follows setToolTipText().
    const auto shown = demarshalled<QRBDBusToolTip>(property("ToolTip"));
    QCOMPARE(shown.title, "QRB");
    QCOMPARE(shown.text, "A match has been proposed at: Table 1");
    m_item->setNeedsAttention(false);
    QCOMPARE(property("Status").toString(), "Active");
}

void tst_QRBStatusNotifierItem::activationTokenGoesWithItsClick()
{
    QSignalSpy activated(m_item.get(), &QRBStatusNotifierItem::activated);
    // The token must arrive before the click it belongs to. Waiting for the reply here ensures the
    // item has handled it before Activate is sent.
    QCOMPARE(call("/StatusNotifierItem", "org.kde.StatusNotifierItem", "ProvideXdgActivationToken",
                  {QStringLiteral("token-1")})
                 .type(),
             QDBusMessage::ReplyMessage);
    call("/StatusNotifierItem", "org.kde.StatusNotifierItem", "Activate", {0, 0});
    QTRY_COMPARE(activated.size(), 1);
    QCOMPARE(activated.at(0).first().toString(), "token-1");
    // The token was for that click only.
    call("/StatusNotifierItem", "org.kde.StatusNotifierItem", "Activate", {0, 0});
    QTRY_COMPARE(activated.size(), 2);
    QVERIFY(activated.at(1).first().toString().isEmpty());
}

void tst_QRBStatusNotifierItem::menuLayout()
{
    // Asks for the tree under the root, id 0, with depth -1 for all levels and an empty name list
    // for all properties. The reply holds a revision number first and the layout second, which is
    // why argument 1 is read.
    const QDBusMessage reply =
        call("/MenuBar", "com.canonical.dbusmenu", "GetLayout", {0, -1, QStringList()});
    QCOMPARE(reply.type(), QDBusMessage::ReplyMessage);
    const auto root = qdbus_cast<QRBDBusMenuLayoutItem>(reply.arguments().value(1));
    QCOMPARE(root.id, 0);
    // Five children: the hidden line is listed as well, with visible set to false, and the
    // separator counts as an item.
    QCOMPARE(root.children.size(), 5);
    const QRBDBusMenuLayoutItem &info = root.children.at(2);
    QCOMPARE(info.properties.value("label").toString(), "    Request alive for ~3 more min(s)");
    QCOMPARE(info.properties.value("enabled").toBool(), false);
    QCOMPARE(info.properties.value("visible").toBool(), false);
    QCOMPARE(root.children.at(3).properties.value("type").toString(), "separator");
    // Qt's "&&" is a plain "&" for dbusmenu, whose mnemonic mark is "_".
    QCOMPARE(root.children.at(4).properties.value("label").toString(), "Quit & leave");
    // The second entry has id 2. The click and label tests use that number directly.
    QCOMPARE(root.children.at(1).id, 2);
}

void tst_QRBStatusNotifierItem::menuIsCurrentBeforeItOpens()
{
    // The host asks AboutToShow before it lays the menu out: the refresh runs then, and the
    // answer says whether anything changed.
    QAction *request = m_menu->actions().at(1);
    // Stands in for the application's own refresh. The menu is never shown here, so the handler
    // runs only if the AboutToShow call makes the menu emit its signal.
    connect(m_menu.get(), &QMenu::aboutToShow, request,
            [request] { request->setText(QStringLiteral("Awaiting match...")); });
    // The exported menu object is found as a QObject child of the item, which gives access to its
    // signals without a bus subscription.
    QSignalSpy updated(m_item->findChild<QRBDBusMenu *>(), &QRBDBusMenu::ItemsPropertiesUpdated);
    QSignalSpy layoutUpdated(m_item->findChild<QRBDBusMenu *>(), &QRBDBusMenu::LayoutUpdated);
    QDBusMessage reply = call("/MenuBar", "com.canonical.dbusmenu", "AboutToShow", {0});
    QCOMPARE(reply.arguments().value(0).toBool(), true);
    // The new label was told before the answer, as a property of its item.
    QCOMPARE(updated.size(), 1);
    const auto told = updated.first().first().value<QList<QRBDBusMenuItemProperties>>();
    // Only item 2 is reported, and with its label alone: an update carries what changed, not the
    // whole item.
    QCOMPARE(told.size(), 1);
    QCOMPARE(told.first().id, 2);
    QCOMPARE(told.first().properties, (QVariantMap{{"label", "Awaiting match..."}}));
    reply = call("/MenuBar", "com.canonical.dbusmenu", "GetLayout", {0, -1, QStringList()});
    const auto root = qdbus_cast<QRBDBusMenuLayoutItem>(reply.arguments().value(1));
    QCOMPARE(root.children.at(1).properties.value("label").toString(), "Awaiting match...");
    // Lets anything still queued be delivered first; otherwise a LayoutUpdated emitted later would
    // slip past the check for none.
    QCoreApplication::processEvents();
    QVERIFY(layoutUpdated.isEmpty()); // no item came or went
    // Nothing changed the second time.
    reply = call("/MenuBar", "com.canonical.dbusmenu", "AboutToShow", {0});
    // The handler runs again, but QAction::setText() with the same text reports no change, so
    // there is nothing to refresh and the answer is false.
    QCOMPARE(reply.arguments().value(0).toBool(), false);
}

void tst_QRBStatusNotifierItem::menuEvents_data()
{
    QTest::addColumn<int>("id");
    QTest::addColumn<QString>("event");
    // How many times an action fires for one delivery of the event. Only a click on an enabled,
    // ordinary item gives 1.
    QTest::addColumn<int>("triggered");
    QTest::newRow("clicked") << 2 << "clicked" << 1;
    QTest::newRow("hovered") << 2 << "hovered" << 0;
    QTest::newRow("a disabled item") << 3 << "clicked" << 0;
    QTest::newRow("the separator") << 4 << "clicked" << 0;
    QTest::newRow("no such item") << 99 << "clicked" << 0;
    // The root is a valid id with no action behind it, so it gets a normal reply and triggers
    // nothing, unlike 99, which gets an error.
    QTest::newRow("the root") << 0 << "clicked" << 0;
}

void tst_QRBStatusNotifierItem::menuEvents()
{
    QFETCH(int, id);
    QFETCH(QString, event);
    QFETCH(int, triggered);
    int count = 0;
    // All actions feed the same counter, so a click that reached the wrong item would be counted
    // too.
    for (QAction *action : m_menu->actions())
        connect(action, &QAction::triggered, this, [&count] { ++count; });
    // Hidden actions can't be triggered either. With the line visible, its disabled state is the
    // only thing left to stop the click.
    m_menu->actions().at(2)->setVisible(true); // shown, still disabled
    // An id that is no item is an error, alone or as the whole group.
    const auto answered = id == 99 ? QDBusMessage::ErrorMessage : QDBusMessage::ReplyMessage;
    // The argument types must match the signature isvu: the QDBusVariant makes the data a variant,
    // and 0u makes the timestamp unsigned, where a plain 0 would be sent as a signed integer.
    QCOMPARE(call("/MenuBar", "com.canonical.dbusmenu", "Event",
                  {id, event, QVariant::fromValue(QDBusVariant(0)), 0u})
                 .type(),
             answered);
    // The same through EventGroup, as newer hosts send it.
    QRBDBusMenuEvent grouped{id, event, QDBusVariant(0), 0};
    const QDBusMessage reply = call("/MenuBar", "com.canonical.dbusmenu", "EventGroup",
                                    {QVariant::fromValue(QList<QRBDBusMenuEvent>{grouped})});
    QCOMPARE(reply.type(), answered);
    // A fixed wait, since most rows expect no trigger: a retrying check for 0 would pass at once
    // and miss an action fired after the reply.
    QTest::qWait(50);
    // The event was sent twice, once by each method, so the clicked row expects 2 and the others
    // 0.
    QCOMPARE(count, 2 * triggered);
}

void tst_QRBStatusNotifierItem::everyMemberAsSpecified_data()
{
    // Every member of KDE's StatusNotifierItem (with ItemIsMenu, Menu and IconThemePath, which
    // hosts read too, and Plasma's ProvideXdgActivationToken) and of com.canonical.dbusmenu,
    // with its signature: a property's type and access, a method's arguments in and out, a
    // signal's arguments.
    QTest::addColumn<QString>("path");
    QTest::addColumn<QString>("interface");
    // Each entry is compared as text with what the test builds from the XML, so spacing counts. A
    // method without results ends in "->" with nothing after it, and a signal without arguments is
    // only its name.
    QTest::addColumn<QStringList>("members");
    const QString item = QStringLiteral("/StatusNotifierItem");
    QTest::newRow("StatusNotifierItem") << item << "org.kde.StatusNotifierItem"
                                        << QStringList{"property Category s read",
                                                       "property Id s read",
                                                       "property Title s read",
                                                       "property Status s read",
                                                       "property WindowId i read",
                                                       "property IconThemePath s read",
                                                       "property IconName s read",
                                                       "property IconPixmap a(iiay) read",
                                                       "property OverlayIconName s read",
                                                       "property OverlayIconPixmap a(iiay) read",
                                                       "property AttentionIconName s read",
                                                       "property AttentionIconPixmap a(iiay) read",
                                                       "property AttentionMovieName s read",
                                                       "property ToolTip (sa(iiay)ss) read",
                                                       "property ItemIsMenu b read",
                                                       "property Menu o read",
                                                       "method ContextMenu ii ->",
                                                       "method Activate ii ->",
                                                       "method SecondaryActivate ii ->",
                                                       "method Scroll is ->",
                                                       "method ProvideXdgActivationToken s ->",
                                                       "signal NewTitle",
                                                       "signal NewIcon",
                                                       "signal NewAttentionIcon",
                                                       "signal NewOverlayIcon",
                                                       "signal NewToolTip",
                                                       "signal NewStatus s"};
    QTest::newRow("dbusmenu") << "/MenuBar"
                              << "com.canonical.dbusmenu"
                              << QStringList{"property Version u read",
                                             "property TextDirection s read",
                                             "property Status s read",
                                             "property IconThemePath as read",
                                             "method GetLayout iias -> u(ia{sv}av)",
                                             "method GetGroupProperties aias -> a(ia{sv})",
                                             "method GetProperty is -> v",
                                             "method Event isvu ->",
                                             "method EventGroup a(isvu) -> ai",
                                             "method AboutToShow i -> b",
                                             "method AboutToShowGroup ai -> aiai",
                                             "signal ItemsPropertiesUpdated a(ia{sv})a(ias)",
                                             "signal LayoutUpdated ui",
                                             "signal ItemActivationRequested iu"};
}

void tst_QRBStatusNotifierItem::everyMemberAsSpecified()
{
    QFETCH(QString, path);
    QFETCH(QString, interface);
    QFETCH(QStringList, members);
    // Introspection describes what QtDBus really exports for the path, so a slot with a wrong
    // argument type or a property with wrong access shows up here.
    const QDBusMessage reply = call(path, "org.freedesktop.DBus.Introspectable", "Introspect");
    QCOMPARE(reply.type(), QDBusMessage::ReplyMessage);
    QXmlStreamReader xml(reply.arguments().value(0).toString());
    QStringList found;
    QString current, kind, name, in, out;
    bool inInterface = false;
    while (!xml.atEnd()) {
        xml.readNext();
        const QXmlStreamAttributes attributes = xml.attributes();
        if (xml.isStartElement() && xml.name() == u"interface") {
            // The same document also describes other interfaces, such as the standard ones. The
            // flag is set anew at each interface element, and everything inside the others is
            // skipped.
            inInterface = attributes.value("name") == interface;
        } else if (!inInterface) {
            continue;
        } else if (xml.isStartElement() && xml.name() == u"property") {
            found << "property " + attributes.value("name").toString() + ' ' +
                         attributes.value("type").toString() + ' ' +
                         attributes.value("access").toString();
        } else if (xml.isStartElement() && (xml.name() == u"method" || xml.name() == u"signal")) {
            kind = xml.name().toString();
            name = attributes.value("name").toString();
            // The signatures are gathered argument by argument, so those of the previous member
            // must be dropped first. An argument not marked "out" is added to the incoming side.
            in.clear();
            out.clear();
        } else if (xml.isStartElement() && xml.name() == u"arg") {
            (attributes.value("direction") == u"out" ? out : in) += attributes.value("type");
        } else if (xml.isEndElement() && (xml.name() == u"method" || xml.name() == u"signal")) {
            // The member is complete only at its end tag, after its arguments. For GetLayout, "i",
            // "i" and "as" have become "iias", and "u" and "(ia{sv}av)" the result, giving "method
            // GetLayout iias -> u(ia{sv}av)".
            QString member = kind + ' ' + name;
            if (kind == u"method")
                member += ' ' + in + " ->" + (out.isEmpty() ? QString() : ' ' + out);
            else if (!in.isEmpty() || !out.isEmpty()) // a signal's arguments are all "out"
                member += ' ' + in + out;
            found << member;
        }
    }
    // The reader also counts as at its end after a parse error, so without this check broken XML
    // would look like missing members.
    QVERIFY2(!xml.hasError(), qPrintable(xml.errorString()));
    // The order of export doesn't matter, so both lists are sorted. The comparison is exact: a
    // member too many fails as surely as a missing or altered one.
    found.sort();
    members.sort();
    QCOMPARE(found, members);
}

// Supplies main() with an application object, which QMenu and QPixmap need. The moc output is
// included below because the Q_OBJECT class is defined in this source file and not in a header.
QTEST_MAIN(tst_QRBStatusNotifierItem)
#include "tst_QRBStatusNotifierItem.moc"
