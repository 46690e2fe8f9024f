/*
 * Checks how a client learns over D-Bus whether a tray host is registered, and whether one of the
 * tray's items belongs to a given process. Two connections to a private bus play the two sides:
 * one publishes a fake watcher under the well-known name, the other is handed to the class under
 * test. Bus, connections and fakes are rebuilt around every data row, so no row sees another's
 * names. Answers arrive through the event loop, so the tests spin it until a signal, a state or a
 * callback turns up, and wait a fixed time where nothing must come.
 */
#include "FakeStatusNotifierWatcher.h"
#include "PrivateBus.h"
#include "platform/QRBStatusNotifierWatcher.h"

#include <QDBusConnectionInterface>
#include <QDBusMessage>
#include <QSignalSpy>
#include <QTest>

#include <optional>

// A watcher whose answer is of the wrong type.
class OddWatcher : public QObject
{
    Q_OBJECT
    Q_CLASSINFO("D-Bus Interface", "org.kde.StatusNotifierWatcher")
    Q_PROPERTY(QString IsStatusNotifierHostRegistered READ answer)

public:
    using QObject::QObject;
    // A lenient QVariant conversion to bool would turn the string "no" into true, so this answer
    // shows whether the type is checked before the value is believed.
    QString answer() const { return QStringLiteral("no"); }
};

class tst_QRBStatusNotifierWatcher : public QObject
{
    Q_OBJECT

private Q_SLOTS:
    void init();
    void cleanup();
    void hostKnownAtStart_data();
    void hostKnownAtStart();
    void hostRegistersLater_data();
    void hostRegistersLater();
    void onlyTheWatcherIsBelieved();
    void aRestartedPanelIsSeenAgain();
    void noBusMeansNoHost();
    void serviceOfAnEntry_data();
    void serviceOfAnEntry();
    void itemOfThisProcess_data();
    void itemOfThisProcess();
    void itemCheckWithoutAWatcher();

private:
    // The panel's side of the bus: registers the fake watcher under the well-known name.
    template <typename Fake> Fake *make() { return new Fake(this); }
    // The object is registered before the name, so a client that reacts to the name's appearance
    // already finds something to ask. A failing QVERIFY returns from this helper only; the calling
    // test runs on, though marked as failed.
    void publish(QObject *watcher)
    {
        QVERIFY(m_panel.registerObject(QStringLiteral("/StatusNotifierWatcher"), watcher,
                                       QDBusConnection::ExportAllProperties |
                                           QDBusConnection::ExportAllSignals));
        QVERIFY(m_panel.registerService(QStringLiteral("org.kde.StatusNotifierWatcher")));
    }
    // Takes the name away first, in the reverse order of publish(). The fake itself stays alive,
    // so the same object can be published again.
    void unpublish()
    {
        m_panel.unregisterService(QStringLiteral("org.kde.StatusNotifierWatcher"));
        m_panel.unregisterObject(QStringLiteral("/StatusNotifierWatcher"));
    }

    std::unique_ptr<PrivateBus> m_bus;
    // Placeholders: QDBusConnection has no default constructor, and init() assigns the real
    // connections.
    QDBusConnection m_panel{QString()};
    QDBusConnection m_client{QString()};
    // Numbers the connection names, since one test object serves all rows: the third round uses
    // "panel3" and "client3".
    int m_round = 0;
};

void tst_QRBStatusNotifierWatcher::init()
{
    m_bus = std::make_unique<PrivateBus>();
    if (m_bus->address().isEmpty())
        QSKIP("dbus-daemon is not installed");
    ++m_round;
    m_panel = m_bus->connect(QStringLiteral("panel%1").arg(m_round));
    m_client = m_bus->connect(QStringLiteral("client%1").arg(m_round));
    QVERIFY(m_panel.isConnected() && m_client.isConnected());
}

void tst_QRBStatusNotifierWatcher::cleanup()
{
    // The fakes are children of this object through make(), so they would otherwise pile up from
    // row to row. Only direct children are listed, because deleting a parent already deletes its
    // own children.
    qDeleteAll(findChildren<QObject *>(Qt::FindDirectChildrenOnly));
    // Both handles are let go before the bus they are connected to is destroyed.
    m_panel = QDBusConnection(QString());
    m_client = QDBusConnection(QString());
    m_bus.reset();
}

void tst_QRBStatusNotifierWatcher::hostKnownAtStart_data()
{
    QTest::addColumn<int>("panel"); // 0 none, 1 watcher only, 2 watcher with host, 3 odd
    QTest::addColumn<bool>("registered");
    QTest::newRow("no tray at all") << 0 << false;
    QTest::newRow("watcher without a host") << 1 << false;
    QTest::newRow("host registered") << 2 << true;
    QTest::newRow("answer of the wrong type") << 3 << false;
}

void tst_QRBStatusNotifierWatcher::hostKnownAtStart()
{
    QFETCH(int, panel);
    QFETCH(bool, registered);
    // Both fakes are built in every row, but at most one is published; row 0 leaves the name
    // without an owner.
    auto *fake = make<FakeStatusNotifierWatcher>();
    fake->hostRegistered = panel == 2;
    auto *odd = make<OddWatcher>();
    if (panel == 3)
        publish(odd);
    else if (panel != 0)
        publish(fake);

    QRBStatusNotifierWatcher watcher(m_client);
    QSignalSpy appeared(&watcher, &QRBStatusNotifierWatcher::hostRegistered);
    QSignalSpy looked(&watcher, &QRBStatusNotifierWatcher::firstLookDone);
    // No event loop has run since the constructor, so the look must still be pending. That is also
    // why spies attached after construction miss nothing.
    QVERIFY(!watcher.hasLooked()); // never blocks the start-up
    QTRY_COMPARE(looked.size(), 1);
    QVERIFY(watcher.hasLooked());
    QCOMPARE(watcher.isHostRegistered(), registered);
    // A host found by the first look is announced by the signal too, not only one that registers
    // later.
    QCOMPARE(appeared.size(), registered ? 1 : 0);
}

void tst_QRBStatusNotifierWatcher::hostRegistersLater_data()
{
    QTest::addColumn<bool>("watcherAtStart");
    QTest::newRow("the panel starts later") << false;
    QTest::newRow("the host registers on a running watcher") << true;
}

void tst_QRBStatusNotifierWatcher::hostRegistersLater()
{
    QFETCH(bool, watcherAtStart);
    auto *fake = make<FakeStatusNotifierWatcher>();
    if (watcherAtStart)
        publish(fake);
    QRBStatusNotifierWatcher watcher(m_client);
    QSignalSpy appeared(&watcher, &QRBStatusNotifierWatcher::hostRegistered);
    QTRY_VERIFY(watcher.hasLooked());
    QVERIFY(!watcher.isHostRegistered());

    if (watcherAtStart) {
        // The name keeps its owner here, so the news has to come from the running watcher; in the
        // other branch it is the name's appearance that must prompt a new look.
        fake->registerHost();
    } else {
        fake->hostRegistered = true; // a panel that is its own host
        publish(fake);
    }
    QTRY_COMPARE(appeared.size(), 1);
    QVERIFY(watcher.isHostRegistered());
    fake->registerHost(); // a second host changes nothing
    // Gives an unwanted second signal time to arrive; comparing at once would pass even if one
    // were on its way.
    QTest::qWait(50);
    QCOMPARE(appeared.size(), 1);
}

void tst_QRBStatusNotifierWatcher::onlyTheWatcherIsBelieved()
{
    auto *fake = make<FakeStatusNotifierWatcher>();
    publish(fake);
    QRBStatusNotifierWatcher watcher(m_client);
    QSignalSpy appeared(&watcher, &QRBStatusNotifierWatcher::hostRegistered);
    QTRY_VERIFY(watcher.hasLooked());

    // Any peer can send a signal with the watcher's path and interface; it is not the watcher.
    QDBusConnection stranger = m_bus->connect(QStringLiteral("stranger%1").arg(m_round));
    QVERIFY(stranger.send(QDBusMessage::createSignal(
        QStringLiteral("/StatusNotifierWatcher"), QStringLiteral("org.kde.StatusNotifierWatcher"),
        QStringLiteral("StatusNotifierHostRegistered"))));
    QTest::qWait(100);
    QCOMPARE(appeared.size(), 0);
    QVERIFY(!watcher.isHostRegistered());

    // The real watcher is still heard, so the silence above was not that of a client that had
    // stopped listening.
    fake->registerHost();
    QTRY_COMPARE(appeared.size(), 1);
}

void tst_QRBStatusNotifierWatcher::aRestartedPanelIsSeenAgain()
{
    auto *fake = make<FakeStatusNotifierWatcher>();
    fake->hostRegistered = true;
    publish(fake);
    QRBStatusNotifierWatcher watcher(m_client);
    QSignalSpy appeared(&watcher, &QRBStatusNotifierWatcher::hostRegistered);
    QTRY_VERIFY(watcher.isHostRegistered());

    unpublish();
    // The loss must be noticed before the panel returns, otherwise the old state could pass for
    // the new one.
    QTRY_VERIFY(!watcher.isHostRegistered());
    publish(fake);
    // One signal from the first look and one from the panel's return.
    QTRY_COMPARE(appeared.size(), 2);
    QVERIFY(watcher.isHostRegistered());
}

void tst_QRBStatusNotifierWatcher::noBusMeansNoHost()
{
    QRBStatusNotifierWatcher watcher(QDBusConnection(QStringLiteral("never connected")));
    QSignalSpy looked(&watcher, &QRBStatusNotifierWatcher::firstLookDone);
    // Even without a bus the first look ends, and only after the constructor, or this spy would
    // miss it. Whoever waits for it is not left hanging.
    QTRY_COMPARE(looked.size(), 1);
    QVERIFY(!watcher.isHostRegistered());
}

void tst_QRBStatusNotifierWatcher::serviceOfAnEntry_data()
{
    QTest::addColumn<QString>("entry");
    QTest::addColumn<QString>("service");
    // The service ends at the first "/" here, and at the "@" in the next row, where cutting at the
    // slash alone would leave ":1.21@".
    QTest::newRow("KDE") << "org.kde.StatusNotifierItem-12-1/StatusNotifierItem"
                         << "org.kde.StatusNotifierItem-12-1";
    QTest::newRow("GNOME") << ":1.21@/StatusNotifierItem"
                           << ":1.21";
    QTest::newRow("bare service") << ":1.7"
                                  << ":1.7";
    QTest::newRow("path only") << "/StatusNotifierItem"
                               << "";
    QTest::newRow("empty") << ""
                           << "";
}

void tst_QRBStatusNotifierWatcher::serviceOfAnEntry()
{
    QFETCH(QString, entry);
    QFETCH(QString, service);
    QCOMPARE(QRBStatusNotifierWatcher::serviceOf(entry), service);
}

void tst_QRBStatusNotifierWatcher::itemOfThisProcess_data()
{
    // "CLIENT" stands for the client's own unique name on the bus, which this process owns;
    // the bus daemon's name is another process's.
    QTest::addColumn<QStringList>("items");
    QTest::addColumn<bool>("ours");
    QTest::newRow("none listed") << QStringList() << false;
    QTest::newRow("ours, as GNOME lists it") << QStringList{"CLIENT@/StatusNotifierItem"} << true;
    QTest::newRow("ours, as KDE lists it") << QStringList{"CLIENT/StatusNotifierItem"} << true;
    // The match comes last, after an item of another process and a name without an owner, so
    // neither may settle the answer early.
    QTest::newRow("ours among others")
        << QStringList{"org.freedesktop.DBus/StatusNotifierItem", "gone.name/x", "CLIENT"} << true;
    QTest::newRow("another process's")
        << QStringList{"org.freedesktop.DBus/StatusNotifierItem"} << false;
    QTest::newRow("a name nobody owns")
        << QStringList{"org.kde.StatusNotifierItem-1-1/Item"} << false;
    QTest::newRow("nonsense") << QStringList{"", "@", "/", "not a bus name"} << false;
}

void tst_QRBStatusNotifierWatcher::itemOfThisProcess()
{
    QFETCH(QStringList, items);
    QFETCH(bool, ours);
    auto *fake = make<FakeStatusNotifierWatcher>();
    fake->hostRegistered = true;
    // The unique name is known only now, because QtTest calls the _data function before init()
    // connects. With the name ":1.5", "CLIENT@/StatusNotifierItem" becomes
    // ":1.5@/StatusNotifierItem".
    for (QString &item : items)
        item.replace(QStringLiteral("CLIENT"), m_client.baseService());
    fake->items = items;
    publish(fake);
    QRBStatusNotifierWatcher watcher(m_client);
    std::optional<bool> answer;
    // Asked straight after construction, before the first look can have finished, so the check
    // cannot count on its result.
    watcher.checkItemOf(QCoreApplication::applicationPid(), [&answer](bool shown) {
        QVERIFY(!answer); // answered once
        answer = shown;
    });
    QVERIFY(!answer); // never before the call returns
    QTRY_VERIFY(answer.has_value());
    QCOMPARE(*answer, ours);
    // Keeps the loop running while the captured variable still exists, so that a second answer
    // would fail the check inside the callback.
    QTest::qWait(50);
}

void tst_QRBStatusNotifierWatcher::itemCheckWithoutAWatcher()
{
    // First a working bus on which nobody owns the watcher's name, then no bus at all. Both must
    // end in an answer of false, not in a callback that never comes.
    for (const QDBusConnection &connection :
         {m_client, QDBusConnection(QStringLiteral("never connected"))}) {
        QRBStatusNotifierWatcher watcher(connection);
        std::optional<bool> answer;
        watcher.checkItemOf(QCoreApplication::applicationPid(),
                            [&answer](bool shown) { answer = shown; });
        QTRY_VERIFY(answer.has_value());
        QVERIFY(!*answer);
    }
}

// A QCoreApplication is enough: it supplies the event loop that QTRY and D-Bus need, and no
// display is required.
QTEST_GUILESS_MAIN(tst_QRBStatusNotifierWatcher)
#include "tst_QRBStatusNotifierWatcher.moc"
