#include "FakeStatusNotifierWatcher.h"
#include "PrivateBus.h"
#include "TestHttpServer.h"
#include "app/QRBLobbyAnnouncer.h"
#include "app/QRBMatchAnnouncer.h"
#include "app/QRBStatusMenuController.h"
#include "app/QRBStatusWindow.h"
#include "app/QRBTrayItem.h"
#include "gui/QRBStatusNotifierItem.h"
#include "platform/QRBNotifier.h"

#include <QApplication>
#include <QMenu>
#include <QSettings>
#include <QSignalSpy>
#include <QSystemTrayIcon>
#include <QTemporaryDir>
#include <QTest>
#include <QWidget>

/// The QRB window opens 10 s after launch unless the icon is actually shown: over D-Bus, a
/// registered host is not enough, the watcher must list our item.
class tst_QRBTrayShown : public QObject
{
    Q_OBJECT

private Q_SLOTS:
    void initTestCase();
    void init();
    void cleanup();
    void qrbWindowUnlessTheItemIsListed_data();
    void qrbWindowUnlessTheItemIsListed();
    void kindFollowsTheWatcher();
    void notificationsAreWatchedOnceTheItemStands();

private:
    std::unique_ptr<PrivateBus> m_bus;
    QDBusConnection m_panel{QString()};
    FakeStatusNotifierWatcher m_watcher;
    QTemporaryDir m_dir;
    std::unique_ptr<QSettings> m_settings;
    std::unique_ptr<TestHttpServer> m_server;
};

void tst_QRBTrayShown::initTestCase()
{
    m_bus = std::make_unique<PrivateBus>();
    if (m_bus->address().isEmpty())
        QSKIP("dbus-daemon is not installed");
    // The application's session bus is this private one, with the panel's watcher on it.
    qputenv("DBUS_SESSION_BUS_ADDRESS", m_bus->address().toUtf8());
    m_panel = m_bus->connect(QStringLiteral("panel"));
    QVERIFY(m_panel.registerObject(QStringLiteral("/StatusNotifierWatcher"), &m_watcher,
                                   QDBusConnection::ExportAllProperties |
                                       QDBusConnection::ExportAllSignals |
                                       QDBusConnection::ExportAllSlots));
    QVERIFY(m_panel.registerService(QStringLiteral("org.kde.StatusNotifierWatcher")));
}

void tst_QRBTrayShown::init()
{
    m_settings = std::make_unique<QSettings>(m_dir.filePath("qrb.ini"), QSettings::IniFormat);
    m_server = std::make_unique<TestHttpServer>();
    m_settings->setValue("target", m_server->url());
    m_server->setHandler([](const RecordedRequest &) { return ScriptedReply::json("{}"); });
    m_watcher.hostRegistered = true;
}

void tst_QRBTrayShown::cleanup()
{
    m_server.reset();
    m_settings.reset();
}

void tst_QRBTrayShown::qrbWindowUnlessTheItemIsListed_data()
{
    // "OURS" stands for the application's own name on the bus.
    QTest::addColumn<QStringList>("items");
    QTest::addColumn<bool>("qrbWindow");
    QTest::newRow("host, but our item not listed") << QStringList() << true;
    QTest::newRow("host, another's item listed")
        << QStringList{"org.freedesktop.DBus/StatusNotifierItem"} << true;
    QTest::newRow("our item listed") << QStringList{"OURS@/StatusNotifierItem"} << false;
}

void tst_QRBTrayShown::qrbWindowUnlessTheItemIsListed()
{
    QFETCH(QStringList, items);
    QFETCH(bool, qrbWindow);
    for (QString &item : items)
        item.replace("OURS", QDBusConnection::sessionBus().baseService());
    m_watcher.items = items;

    QRBStatusMenuController controller(*m_settings, std::chrono::milliseconds(60000));
    // Our own item, made once the host is known.
    QTRY_VERIFY(controller.trayItem().kind() == QRBTrayItem::Kind::StatusNotifierItem);
    QVERIFY(!controller.trayItem().icon());
    if (qrbWindow) {
        QTest::ignoreMessage(
            QtInfoMsg,
            "QRB: the QRB window opened because the tray icon was not shown within 60 s");
    }
    controller.trayItem().noTrayDelayPassed();
    QVERIFY(!controller.statusWindow()); // the watcher answers later
    if (qrbWindow) {
        QTRY_VERIFY(controller.statusWindow() && controller.statusWindow()->window()->isVisible());
    } else {
        QTest::qWait(200);
        QVERIFY(!controller.statusWindow());
    }
}

void tst_QRBTrayShown::kindFollowsTheWatcher()
{
    // No host at first: off X11 Qt's icon has no tray to go to, so there is no item yet.
    m_watcher.hostRegistered = false;
    m_watcher.registered.clear();
    QMenu menu;
    QRBTrayItem item(menu, std::chrono::milliseconds(60000));
    QTest::qWait(200);
    QCOMPARE(item.kind(), QRBTrayItem::Kind::None);

    // A host registers: our item, registered with the watcher, attention state included.
    item.setState(true, QStringLiteral("A match has been proposed at: Table 1"));
    m_watcher.registerHost();
    QTRY_COMPARE(item.kind(), QRBTrayItem::Kind::StatusNotifierItem);
    QCOMPARE(item.statusNotifierItem()->status(), "NeedsAttention");
    QCOMPARE(item.statusNotifierItem()->toolTip().text, "A match has been proposed at: Table 1");
    QTRY_COMPARE(m_watcher.registered, QStringList{item.statusNotifierItem()->serviceName()});
    item.trayAppeared(); // an X11 tray as well: our item stays
    QVERIFY(!item.icon());

    // The panel quits, and comes back: the item goes with it, and comes again.
    QVERIFY(m_panel.unregisterService(QStringLiteral("org.kde.StatusNotifierWatcher")));
    QTRY_COMPARE(item.kind(), QRBTrayItem::Kind::None);
    QVERIFY(m_panel.registerService(QStringLiteral("org.kde.StatusNotifierWatcher")));
    QTRY_COMPARE(item.kind(), QRBTrayItem::Kind::StatusNotifierItem);
    QTRY_COMPARE(m_watcher.registered.size(), 2);

    // Qt's icon, made while no host was there, gives way to our item when one comes.
    item.hostGone();
    item.trayAppeared();
    QCOMPARE(item.kind(), QRBTrayItem::Kind::SystemTrayIcon);
    QCOMPARE(item.icon()->contextMenu(), &menu);
    item.hostAppeared();
    QCOMPARE(item.kind(), QRBTrayItem::Kind::StatusNotifierItem);
    QVERIFY(!item.icon());
}

void tst_QRBTrayShown::notificationsAreWatchedOnceTheItemStands()
{
    QRBStatusMenuController controller(*m_settings, std::chrono::milliseconds(60000));
    // The notifiers' questions to the bus do not go ahead of the tray item's registration.
    QVERIFY(!controller.announcer().notifier()->isWatchingService());
    QVERIFY(!controller.lobbyAnnouncer().notifier()->isWatchingService());
    QSignalSpy looked(&controller.trayItem(), &QRBTrayItem::firstLookDone);
    QVERIFY(looked.wait());
    QCOMPARE(controller.trayItem().kind(), QRBTrayItem::Kind::StatusNotifierItem);
    QVERIFY(controller.announcer().notifier()->isWatchingService());
    QVERIFY(controller.lobbyAnnouncer().notifier()->isWatchingService());
    // (An item of the test before may still be registering.)
    QTRY_VERIFY(
        m_watcher.registered.contains(controller.trayItem().statusNotifierItem()->serviceName()));
}

QTEST_MAIN(tst_QRBTrayShown)
#include "tst_QRBTrayShown.moc"
