#include "ClientFixture.h"
#include "FakeNotifications.h"
#include "PrivateBus.h"
#include "app/QRBMatchAnnouncer.h"
#include "matchmaking/QRBMatch.h"
#include "platform/QRBNotifier.h"
#include "windows/QRBMatchFoundController.h"

#include <QApplication>
#include <QSignalSpy>
#include <QTest>
#include <QWidget>

/// How a proposed match is told, on a session bus of the suite's own with a notification
/// service on it, and how the telling is taken back.
class tst_QRBMatchAnnouncer : public QObject, protected ClientFixture
{
    Q_OBJECT

private Q_SLOTS:
    void initTestCase();
    void init();
    void cleanup();
    void settledMatchIsWithdrawn_data();
    void settledMatchIsWithdrawn();
    void closedWindowWithdrawsTheNotification();
    void aNewerMatchReplacesTheNotification();
    void waitingWindowOpensWhenTheNotificationIsChosen();
    // Last: it leaves a service on the bus that cannot start.
    void waitingWindowOpensWhenNoServiceCanStart();

private:
    /// Proposes a match whose polls answer \a answer, and waits for its notification.
    void propose(const QByteArray &guid);

    std::unique_ptr<PrivateBus> m_bus;
    QDBusConnection m_desktop{QString()};
    FakeNotifications m_fake;
    QByteArray m_answer;
    std::unique_ptr<QRBMatchFoundController> m_window;
    std::unique_ptr<QRBMatchAnnouncer> m_announcer;
};

void tst_QRBMatchAnnouncer::initTestCase()
{
    m_bus = std::make_unique<PrivateBus>();
    if (m_bus->address().isEmpty())
        QSKIP("dbus-daemon is not installed");
    // Read once, when the announcer first asks for the session bus.
    qputenv("DBUS_SESSION_BUS_ADDRESS", m_bus->address().toUtf8());
    m_desktop = m_bus->connect(QStringLiteral("desktop"));
    QVERIFY(m_desktop.registerObject(QStringLiteral("/org/freedesktop/Notifications"), &m_fake,
                                     QDBusConnection::ExportAllSlots |
                                         QDBusConnection::ExportAllSignals));
}

void tst_QRBMatchAnnouncer::init()
{
    makeFixture();
    m_fake.received.clear();
    m_fake.closed.clear();
    m_fake.clickWithToken.clear();
    QVERIFY(m_desktop.registerService(QStringLiteral("org.freedesktop.Notifications")));
    m_answer =
        R"({"scheduled":0,"assignedTable":"Table 1","teams":[{"names":"Ann"},{"names":"Bob"}],"timeRemaining":30})";
    m_server->setHandler([this](const RecordedRequest &) { return ScriptedReply::json(m_answer); });
    m_window = std::make_unique<QRBMatchFoundController>(*m_match);
    m_announcer = std::make_unique<QRBMatchAnnouncer>(*m_match, *m_window);
    QTRY_VERIFY(m_announcer->notifier()->isServiceAvailable());
}

void tst_QRBMatchAnnouncer::cleanup()
{
    m_announcer.reset();
    m_window.reset();
    m_desktop.unregisterService(QStringLiteral("org.freedesktop.Notifications"));
}

void tst_QRBMatchAnnouncer::propose(const QByteArray &guid)
{
    const qsizetype before = m_fake.received.size();
    m_match->beginPollingForConfirmationWithJSON(
        {{"scheduledMatchGuid", QString::fromLatin1(guid)}});
    QTRY_COMPARE(m_fake.received.size(), before + 1);
    QCOMPARE(m_fake.received.constLast().summary, "A match has been proposed at: Table 1");
    QCOMPARE(m_fake.received.constLast().body, "Ann vs Bob");
    QTest::qWait(50); // the id comes back with the reply
}

void tst_QRBMatchAnnouncer::settledMatchIsWithdrawn_data()
{
    QTest::addColumn<QByteArray>("answer");
    QTest::addColumn<int>("status");
    QTest::newRow("confirmed") << QByteArray(R"({"scheduled":1})") << 200;
    QTest::newRow("not accepted") << QByteArray(R"({"scheduled":-1})") << 200;
    QTest::newRow("gone") << QByteArray("{}") << 404;
}

void tst_QRBMatchAnnouncer::settledMatchIsWithdrawn()
{
    QFETCH(QByteArray, answer);
    QFETCH(int, status);
    propose("m1");
    m_match->pollForConfirmation();
    QTest::qWait(100);
    QVERIFY(m_fake.closed.isEmpty()); // still open: it stays

    m_server->setHandler(
        [answer, status](const RecordedRequest &) { return ScriptedReply::json(answer, status); });
    m_match->pollForConfirmation();
    QTRY_COMPARE(m_fake.closed.size(), 1);
    QCOMPARE(m_fake.closed.constFirst(), m_fake.lastId);
}

void tst_QRBMatchAnnouncer::closedWindowWithdrawsTheNotification()
{
    propose("m1");
    QTRY_VERIFY(m_window->window()->isVisible()); // off Wayland it comes by itself
    m_window->window()->close();
    QTRY_COMPARE(m_fake.closed.size(), 1);
    QCOMPARE(m_fake.closed.constFirst(), m_fake.lastId);
}

void tst_QRBMatchAnnouncer::aNewerMatchReplacesTheNotification()
{
    propose("m1");
    const uint first = m_fake.lastId;
    propose("m2");
    QCOMPARE(m_fake.received.constLast().replacesId, first);
    QVERIFY(m_fake.closed.isEmpty());
}

void tst_QRBMatchAnnouncer::waitingWindowOpensWhenTheNotificationIsChosen()
{
    // As on Wayland: the window waits until the notification is chosen.
    m_window->setPresentsOnlyWhenAsked(true);
    propose("m1");
    QTest::qWait(100);
    QVERIFY(!m_window->window()->isVisible());
    Q_EMIT m_fake.ActionInvoked(m_fake.lastId, QStringLiteral("default"));
    QTRY_VERIFY(m_window->window()->isVisible());
}

void tst_QRBMatchAnnouncer::waitingWindowOpensWhenNoServiceCanStart()
{
    // The bus says it can start a service, and then cannot: the window must not wait for a
    // notification that never comes.
    m_desktop.unregisterService(QStringLiteral("org.freedesktop.Notifications"));
    QVERIFY(m_bus->addService(QStringLiteral("org.freedesktop.Notifications"),
                              QStringLiteral("/bin/false")));
    m_window = std::make_unique<QRBMatchFoundController>(*m_match);
    m_announcer = std::make_unique<QRBMatchAnnouncer>(*m_match, *m_window);
    m_window->setPresentsOnlyWhenAsked(true);
    QTRY_VERIFY(m_announcer->notifier()->isServiceAvailable());
    QTest::ignoreMessage(QtInfoMsg,
                         "QRB: no notification service: the match window opens by itself");
    m_match->beginPollingForConfirmationWithJSON({{"scheduledMatchGuid", "m1"}});
    QTRY_VERIFY_WITH_TIMEOUT(m_window->window()->isVisible(), 15000);
    QVERIFY(m_fake.received.isEmpty());
}

QTEST_MAIN(tst_QRBMatchAnnouncer)
#include "tst_QRBMatchAnnouncer.moc"
