/*
 * Checks the desktop notifier against a private D-Bus daemon, so the user's real notification
 * service is never involved. Each run has two connections to that bus: one on which a fake service
 * is published, and one handed to the notifier under test. A test sets up the fake, calls
 * publish() if a service should exist, calls notify() and then compares what the fake received
 * with the signals the notifier emits. Calls, replies and signals all pass through the event loop,
 * so expected events are waited for, and the absence of an event is checked after a short fixed
 * wait.
 */
#include "FakeNotifications.h"
#include "PrivateBus.h"
#include "platform/QRBNotifier.h"

#include <QDBusMessage>
#include <QFile>
#include <QSignalSpy>
#include <QTest>

class tst_QRBNotifier : public QObject
{
    Q_OBJECT

private Q_SLOTS:
    void init();
    void cleanup();
    void notificationCarriesTheTexts_data();
    void notificationCarriesTheTexts();
    void aSoundGoesWithTheNotificationOrBack_data();
    void aSoundGoesWithTheNotificationOrBack();
    void aNewProposalReplacesTheLastNotification();
    void defaultActionShowsTheMatch_data();
    void defaultActionShowsTheMatch();
    void othersActionsAreIgnored();
    void dismissedUnseenIsTold_data();
    void dismissedUnseenIsTold();
    void withoutAServiceNothingHappens();
    void aNotifierToldToWaitAsksLater_data();
    void aNotifierToldToWaitAsksLater();
    void aServiceThatComesAndGoesIsFollowed();
    void proposalsInARowMakeOneNotification();
    void theBusStartsTheService();
    void aServiceThatCannotStartIsNone();
    void withdrawnNotificationIsClosed_data();
    void withdrawnNotificationIsClosed();

private:
    // The object is registered before the name. As soon as the name has an owner, the notifier may
    // call it, and a call that found no object at the path would fail. Capabilities and click
    // settings of the fake should be set before this runs.
    void publish()
    {
        QVERIFY(m_desktop.registerObject(QStringLiteral("/org/freedesktop/Notifications"), &m_fake,
                                         QDBusConnection::ExportAllSlots |
                                             QDBusConnection::ExportAllSignals));
        QVERIFY(m_desktop.registerService(QStringLiteral("org.freedesktop.Notifications")));
    }

    std::unique_ptr<PrivateBus> m_bus;
    // An empty name gives an unconnected handle. Both members are placeholders until init()
    // assigns real connections.
    QDBusConnection m_desktop{QString()};
    QDBusConnection m_client{QString()};
    // One fake serves all tests, so whatever a test changes in it has to be reset in init(), or it
    // leaks into the next one.
    FakeNotifications m_fake;
    // Qt keeps D-Bus connections by name for the whole process. Counting up gives each run new
    // names, "desktop1" and "client1", then "desktop2" and "client2", so no run picks up a
    // connection to an earlier bus.
    int m_round = 0;
};

void tst_QRBNotifier::init()
{
    m_bus = std::make_unique<PrivateBus>();
    // Without a bus address there is nothing to connect to, so the test is skipped and not failed.
    if (m_bus->address().isEmpty())
        QSKIP("dbus-daemon is not installed");
    ++m_round;
    m_desktop = m_bus->connect(QStringLiteral("desktop%1").arg(m_round));
    m_client = m_bus->connect(QStringLiteral("client%1").arg(m_round));
    m_fake.received.clear();
    // The starting set lacks "body-markup" and "sound". Tests that need either one append it
    // before publishing.
    m_fake.capabilities = QStringList{QStringLiteral("body"), QStringLiteral("actions")};
    m_fake.clickWithToken.clear();
    m_fake.clickBeforeAnswer = false;
    m_fake.closed.clear();
}

void tst_QRBNotifier::cleanup()
{
    // The fake is taken off the connection first, then both handles are let go, and the bus they
    // were connected to goes last.
    m_desktop.unregisterObject(QStringLiteral("/org/freedesktop/Notifications"));
    m_desktop = QDBusConnection(QString());
    m_client = QDBusConnection(QString());
    m_bus.reset();
}

void tst_QRBNotifier::notificationCarriesTheTexts_data()
{
    QTest::addColumn<bool>("markup");
    QTest::addColumn<QString>("body");
    QTest::addColumn<QString>("sent");
    // A service that does not announce markup shows the body literally, so escaping here would put
    // "&amp;" on the screen.
    QTest::newRow("plain service") << false << "Ann & Bob vs <b>Cat</b>"
                                   << "Ann & Bob vs <b>Cat</b>";
    // Where the body is markup, a server's text must not become markup.
    QTest::newRow("markup service") << true << "Ann & Bob vs <b>Cat</b>"
                                    << "Ann &amp; Bob vs &lt;b&gt;Cat&lt;/b&gt;";
}

void tst_QRBNotifier::notificationCarriesTheTexts()
{
    QFETCH(bool, markup);
    QFETCH(QString, body);
    QFETCH(QString, sent);
    // Added before publish(), because the notifier may ask for the capabilities as soon as it sees
    // the service.
    if (markup)
        m_fake.capabilities.append(QStringLiteral("body-markup"));
    publish();
    QRBNotifier notifier(m_client);
    notifier.notify(QStringLiteral("A match has been proposed at: Table 1"), body);
    QTRY_COMPARE(m_fake.received.size(), 1);
    const FakeNotifications::Notification &shown = m_fake.received.constFirst();
    QCOMPARE(shown.appName, "QRB");
    QCOMPARE(shown.summary, "A match has been proposed at: Table 1");
    QCOMPARE(shown.body, sent);
    // In the notification protocol, 0 means a new notification that replaces none.
    QCOMPARE(shown.replacesId, 0u);
    // The "default" key is the action invoked by a click on the notification itself; without it, a
    // click would not be reported.
    QVERIFY(shown.actions.contains("default"));
    QCOMPARE(shown.actions.size() % 2, 0); // key and label pairs
}

void tst_QRBNotifier::aSoundGoesWithTheNotificationOrBack_data()
{
    QTest::addColumn<bool>("service");
    QTest::addColumn<bool>("playsSounds");
    QTest::addColumn<QString>("sound");
    // The sound takes one of two ways: as a hint inside the notification, or back to the caller
    // through soundNotPlayed. No row expects both, which would play it twice.
    QTest::addColumn<QString>("hint");
    QTest::addColumn<QStringList>("givenBack");
    const QString name = "message-new-instant";
    QTest::newRow("service plays sounds") << true << true << name << name << QStringList();
    // The service is there but does not announce "sound", so the notification goes out without the
    // hint and the name is given back for the caller to play.
    QTest::newRow("service plays none") << true << false << name << QString() << QStringList{name};
    QTest::newRow("no service") << false << false << name << QString() << QStringList{name};
    QTest::newRow("no sound asked for") << true << true << QString() << QString() << QStringList();
    QTest::newRow("no sound, no service")
        << false << false << QString() << QString() << QStringList();
}

void tst_QRBNotifier::aSoundGoesWithTheNotificationOrBack()
{
    QFETCH(bool, service);
    QFETCH(bool, playsSounds);
    QFETCH(QString, sound);
    QFETCH(QString, hint);
    QFETCH(QStringList, givenBack);
    if (playsSounds)
        m_fake.capabilities.append(QStringLiteral("sound"));
    if (service)
        publish();
    QRBNotifier notifier(m_client);
    QStringList returned;
    connect(&notifier, &QRBNotifier::soundNotPlayed, this,
            [&returned](const QString &name) { returned.append(name); });
    QSignalSpy undelivered(&notifier, &QRBNotifier::undelivered);
    notifier.notify(QStringLiteral("A match has been proposed at: Table 1"), "Ann vs Bob", sound);
    if (service) {
        QTRY_COMPARE(m_fake.received.size(), 1);
        QCOMPARE(m_fake.received.constFirst().hints.value("sound-name").toString(), hint);
    }
    // An empty list matches at once, so the comparison below would pass before a wrong signal had
    // time to arrive. The wait closes that gap.
    if (givenBack.isEmpty())
        QTest::qWait(100); // the bus's and the service's answers are in by now
    QTRY_COMPARE(returned, givenBack);
    // Having no service is not reported as a failed delivery. The sound given back is the only
    // sign of it.
    QVERIFY(undelivered.isEmpty());
    if (!service)
        QVERIFY(m_fake.received.isEmpty());
}

void tst_QRBNotifier::aNewProposalReplacesTheLastNotification()
{
    publish();
    QRBNotifier notifier(m_client);
    notifier.notify("first", "");
    QTRY_COMPARE(m_fake.received.size(), 1);
    const uint first = m_fake.lastId;
    // Without this pause the second call could come before the first id is known, a case that has
    // its own test below.
    QTest::qWait(50); // the id comes back with the reply
    notifier.notify("second", "");
    QTRY_COMPARE(m_fake.received.size(), 2);
    QCOMPARE(m_fake.received.at(1).replacesId, first);
}

void tst_QRBNotifier::defaultActionShowsTheMatch_data()
{
    QTest::addColumn<bool>("beforeAnswer");
    QTest::newRow("clicked after Notify's answer") << false;
    QTest::newRow("clicked before Notify's answer") << true;
}

// The token that comes with the click must reach the activated signal, since it is passed on with
// it. In the second row the click arrives before Notify has returned the id, so the notifier
// cannot yet tell whose click it is and must not lose it.
void tst_QRBNotifier::defaultActionShowsTheMatch()
{
    QFETCH(bool, beforeAnswer);
    m_fake.clickWithToken = QStringLiteral("token-1");
    m_fake.clickBeforeAnswer = beforeAnswer;
    publish();
    QRBNotifier notifier(m_client);
    QSignalSpy activated(&notifier, &QRBNotifier::activated);
    notifier.notify("A match", "");
    QTRY_COMPARE(activated.size(), 1);
    QCOMPARE(activated.first().first().toString(), "token-1");
}

void tst_QRBNotifier::othersActionsAreIgnored()
{
    publish();
    QRBNotifier notifier(m_client);
    QSignalSpy activated(&notifier, &QRBNotifier::activated);
    notifier.notify("A match", "");
    QTRY_COMPARE(m_fake.received.size(), 1);
    const uint ours = m_fake.lastId;
    // The id has to be known by now, so that the signals below are refused for what they carry and
    // not because the notifier has no id to compare with.
    QTest::qWait(50);

    // Another application's notification, another action of ours, and a peer that is not the
    // notification service sending the right id.
    Q_EMIT m_fake.ActionInvoked(ours + 1, QStringLiteral("default"));
    Q_EMIT m_fake.ActionInvoked(ours, QStringLiteral("other"));
    // This peer uses the right path, interface, id and action. The sender is all that differs from
    // a genuine signal, so the notifier has to check that as well.
    QDBusConnection stranger = m_bus->connect(QStringLiteral("stranger%1").arg(m_round));
    QDBusMessage forged = QDBusMessage::createSignal(
        QStringLiteral("/org/freedesktop/Notifications"),
        QStringLiteral("org.freedesktop.Notifications"), QStringLiteral("ActionInvoked"));
    forged << ours << QStringLiteral("default");
    QVERIFY(stranger.send(forged));
    QTest::qWait(100);
    QCOMPARE(activated.size(), 0);

    // The genuine signal comes last and must still work. It proves that the silence above came
    // from filtering and not from a notifier that hears nothing.
    Q_EMIT m_fake.ActionInvoked(ours, QStringLiteral("default"));
    QTRY_COMPARE(activated.size(), 1);
}

void tst_QRBNotifier::dismissedUnseenIsTold_data()
{
    // Added to the id of our notification: 0 names ours, 1 names one that belongs to somebody
    // else.
    QTest::addColumn<int>("idOffset");
    QTest::addColumn<uint>("reason");
    QTest::addColumn<int>("told");
    QTest::newRow("dismissed by the user") << 0 << 2u << 1;
    QTest::newRow("expired") << 0 << 1u << 1;
    // Reason 3 follows a close request made by the application itself, so it says nothing about
    // the user and is not told.
    QTest::newRow("closed by us") << 0 << 3u << 0;
    QTest::newRow("another application's") << 1 << 2u << 0;
}

void tst_QRBNotifier::dismissedUnseenIsTold()
{
    QFETCH(int, idOffset);
    QFETCH(uint, reason);
    QFETCH(int, told);
    publish();
    QRBNotifier notifier(m_client);
    QSignalSpy closed(&notifier, &QRBNotifier::closedUnseen);
    notifier.notify("A match", "");
    QTRY_COMPARE(m_fake.received.size(), 1);
    QTest::qWait(50); // the id comes back with the reply
    Q_EMIT m_fake.NotificationClosed(m_fake.lastId + uint(idOffset), reason);
    // Told once at most: the same notification cannot close twice.
    Q_EMIT m_fake.NotificationClosed(m_fake.lastId + uint(idOffset), reason);
    QTest::qWait(100);
    QCOMPARE(closed.size(), told);
}

void tst_QRBNotifier::withoutAServiceNothingHappens()
{
    QRBNotifier notifier(m_client);
    notifier.notify("A match", "");
    // A connection name that was never set up gives an invalid connection. Both the constructor
    // and notify() must cope with it.
    QRBNotifier unconnected(QDBusConnection(QStringLiteral("never connected")));
    unconnected.notify("A match", "");
    QTest::qWait(50);
    QVERIFY(m_fake.received.isEmpty());
}

void tst_QRBNotifier::aNotifierToldToWaitAsksLater_data()
{
    QTest::addColumn<bool>("toldToWatch");
    QTest::newRow("told to watch") << true;
    // Nobody told it: the notification itself makes it ask, and waits for the answer.
    QTest::newRow("first notification") << false;
}

void tst_QRBNotifier::aNotifierToldToWaitAsksLater()
{
    QFETCH(bool, toldToWatch);
    publish();
    // In this mode the constructor sends no query, so a service that is already published stays
    // unknown to the notifier until it is told to watch or has something to show.
    QRBNotifier notifier(m_client, QRBNotifier::Watch::WhenAsked);
    QTest::qWait(100); // time to hear of the service, had it asked
    QVERIFY(!notifier.isWatchingService());
    QVERIFY(!notifier.isServiceAvailable());
    if (toldToWatch) {
        notifier.watchService();
        QTRY_VERIFY(notifier.isServiceAvailable());
    }
    notifier.notify(QStringLiteral("A match has been proposed at: Table 1"), QString());
    // Checked without waiting: notify() starts the watch itself, before it returns. The text must
    // be kept until the bus has answered, or the first notification would be lost.
    QVERIFY(notifier.isWatchingService());
    QTRY_COMPARE(m_fake.received.size(), 1);
    QCOMPARE(m_fake.received.constFirst().summary, "A match has been proposed at: Table 1");
}

void tst_QRBNotifier::aServiceThatComesAndGoesIsFollowed()
{
    // Whether the service is there is never asked at the moment of a proposal, so its coming
    // and going must be followed.
    QRBNotifier notifier(m_client);
    QTest::qWait(100); // its first look: no service
    // Sent when the service is known to be absent, so it is dropped and not queued. The first
    // notification received later must therefore be "shown".
    notifier.notify("nobody to show it", "");
    publish();
    QTest::qWait(100);
    notifier.notify("shown", "");
    QTRY_COMPARE(m_fake.received.size(), 1);
    QCOMPARE(m_fake.received.constFirst().summary, "shown");

    // Only the name is given up; the object stays registered. The notifier has to go by the owner
    // of the name.
    QVERIFY(m_desktop.unregisterService(QStringLiteral("org.freedesktop.Notifications")));
    QTest::qWait(100);
    notifier.notify("gone again", "");
    QTest::qWait(100);
    QCOMPARE(m_fake.received.size(), 1);
}

void tst_QRBNotifier::proposalsInARowMakeOneNotification()
{
    // The second comes before the first one's id: it must still replace it, not stand beside.
    publish();
    QRBNotifier notifier(m_client);
    // With the service known, "first" goes out at once. Otherwise all three could still be waiting
    // for the bus, and the count of two below would not hold.
    QTRY_VERIFY(notifier.isServiceAvailable());
    notifier.notify("first", "");
    notifier.notify("second", "");
    notifier.notify("third", "");
    // "first" is sent and its id is awaited. "second" waits for that id and is overtaken by
    // "third", so two calls are made for three proposals.
    QTRY_COMPARE(m_fake.received.size(), 2);
    QCOMPARE(m_fake.received.at(0).summary, "first");
    QCOMPARE(m_fake.received.at(1).summary, "third");
    // Holds because a replacement keeps the id it replaces: the last id is still that of "first".
    QCOMPARE(m_fake.received.at(1).replacesId, m_fake.lastId);
    QTest::qWait(100);
    QCOMPARE(m_fake.received.size(), 2);
}

void tst_QRBNotifier::theBusStartsTheService()
{
    // Nothing owns the name: only the bus knows how to start the service, and the first
    // notification, sent before the bus has said so, must start it and arrive.
    QVERIFY(m_bus->addService(QStringLiteral("org.freedesktop.Notifications"),
                              QStringLiteral(QRB_FAKE_NOTIFICATIONS " --click")));
    QRBNotifier notifier(m_client);
    QSignalSpy activated(&notifier, &QRBNotifier::activated);
    QSignalSpy undelivered(&notifier, &QRBNotifier::undelivered);
    // The constructor does not wait for the bus, so the next call is certain to come before its
    // answer.
    QVERIFY(!notifier.isServiceAvailable()); // not known yet
    notifier.notify("A match", "");
    QTRY_VERIFY(notifier.isServiceAvailable());
    // The started service "clicks" it at once: the click is proof that it was shown.
    QTRY_COMPARE_WITH_TIMEOUT(activated.size(), 1, 15000);
    // This token comes from the separate program the bus has started, not from m_fake, which is
    // never published here and receives nothing.
    QCOMPARE(activated.first().first().toString(), "e2e-activation-token");
    QCOMPARE(undelivered.size(), 0);

#ifdef Q_OS_LINUX
    // What the bus started ends with the bus, not after it.
    const QList<qint64> started = m_bus->startedProcesses();
    QCOMPARE(started.size(), 1);
    // The process must be seen alive first, or its absence after the bus has ended would prove
    // nothing.
    QVERIFY(QFile::exists(QStringLiteral("/proc/%1").arg(started.first())));
    // The handles go before the bus, as in cleanup(), which later finds them empty and does no
    // harm. The process id was copied above because the bus cannot be asked once it is gone.
    m_desktop = m_client = QDBusConnection(QString());
    m_bus.reset();
    // In this file the state letter follows the program name in parentheses, so a zombie shows up
    // as ") Z ".
    QFile stat(QStringLiteral("/proc/%1/stat").arg(started.first()));
    // Gone, or a zombie that waits for whoever adopted it.
    QVERIFY(!stat.open(QIODevice::ReadOnly) || stat.readAll().contains(") Z "));
#endif
}

void tst_QRBNotifier::aServiceThatCannotStartIsNone()
{
    QVERIFY(m_bus->addService(QStringLiteral("org.freedesktop.Notifications"),
                              QStringLiteral("/bin/false")));
    QRBNotifier notifier(m_client);
    QSignalSpy undelivered(&notifier, &QRBNotifier::undelivered);
    // The name can be started, so it counts as available, although the program exits at once with
    // an error. The failure shows up when a notification is sent.
    QTRY_VERIFY(notifier.isServiceAvailable()); // as far as the bus knows
    notifier.notify("A match", "");
    // The long limit leaves the bus time to try the start and report its failure.
    QTRY_COMPARE_WITH_TIMEOUT(undelivered.size(), 1, 15000);

    // Once the service is there after all, the next proposal reaches it.
    QVERIFY(m_bus->addService(QStringLiteral("org.freedesktop.Notifications"),
                              QStringLiteral("/bin/false --still-not")));
    publish();
    QTest::qWait(100);
    notifier.notify("shown", "");
    QTRY_COMPARE(m_fake.received.size(), 1);
    // Still the one failure from before: the second notification was delivered, and the first was
    // not tried and reported again.
    QCOMPARE(undelivered.size(), 1);
}

void tst_QRBNotifier::withdrawnNotificationIsClosed_data()
{
    QTest::addColumn<bool>("waitForTheId");
    QTest::newRow("its id known") << true;
    QTest::newRow("its id still on the way") << false;
}

void tst_QRBNotifier::withdrawnNotificationIsClosed()
{
    QFETCH(bool, waitForTheId);
    publish();
    QRBNotifier notifier(m_client);
    QSignalSpy closedUnseen(&notifier, &QRBNotifier::closedUnseen);
    notifier.notify("never sent", "");
    // Both calls run before the event loop does, so the notification is still waiting inside the
    // notifier. If it were sent later, the count of one below would become two.
    notifier.withdraw(); // before the bus has answered: dropped, nothing to close
    QTRY_VERIFY(notifier.isServiceAvailable());
    notifier.notify("A match", "");
    if (waitForTheId) {
        QTRY_COMPARE(m_fake.received.size(), 1);
        QTest::qWait(50); // the id comes back with the reply
    }
    // In the second row the call is already out but its id has not come back. The wish to close
    // must be remembered and carried out when the id arrives.
    notifier.withdraw();
    QTRY_COMPARE(m_fake.closed.size(), 1);
    QCOMPARE(m_fake.received.size(), 1);
    QCOMPARE(m_fake.received.constFirst().summary, "A match");
    QCOMPARE(m_fake.closed.constFirst(), m_fake.lastId);
    notifier.withdraw(); // once is enough
    QTest::qWait(100);
    QCOMPARE(m_fake.closed.size(), 1);
    QCOMPARE(closedUnseen.size(), 0); // its own closing is no dismissal

    // The next proposal is a new notification, not a replacement of the closed one.
    notifier.notify("Another match", "");
    QTRY_COMPARE(m_fake.received.size(), 2);
    // Withdrawing must also forget the id. Otherwise this call would ask to replace a notification
    // that no longer exists.
    QCOMPARE(m_fake.received.at(1).replacesId, 0u);
}

// The notifier needs an event loop but no widgets, so an application without a GUI is enough and
// the test runs without a display.
QTEST_GUILESS_MAIN(tst_QRBNotifier)
#include "tst_QRBNotifier.moc"
