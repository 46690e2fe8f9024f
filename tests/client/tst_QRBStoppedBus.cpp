#include "FakeNotifications.h"
#include "PrivateBus.h"
#include "TestHttpServer.h"
#include "app/QRBStatusMenuController.h"
#include "matchmaking/QRBMatch.h"
#include "windows/QRBMatchFoundController.h"

#include <QDeadlineTimer>
#include <QJsonObject>
#include <QLabel>
#include <QSettings>
#include <QTemporaryDir>
#include <QTest>
#include <QWidget>

// The whole client on a session bus whose daemon has stopped answering, as a wedged desktop's
// does: the main thread must never wait on it, least of all when a match is proposed.
class tst_QRBStoppedBus : public QObject
{
    Q_OBJECT

private Q_SLOTS:
    void initTestCase();
    void cleanup();
    void proposedMatchIsShownAndPolled();

private:
    std::unique_ptr<PrivateBus> m_bus;
};

void tst_QRBStoppedBus::initTestCase()
{
    m_bus = std::make_unique<PrivateBus>();
    if (m_bus->address().isEmpty())
        QSKIP("dbus-daemon is not installed");
    // Read once, when the client first asks for the session bus.
    qputenv("DBUS_SESSION_BUS_ADDRESS", m_bus->address().toUtf8());
}

void tst_QRBStoppedBus::cleanup()
{
    m_bus->resume();
}

void tst_QRBStoppedBus::proposedMatchIsShownAndPolled()
{
    int polls = 0;
    TestHttpServer server;
    server.setHandler([&polls](const RecordedRequest &request) {
        if (request.path == "/info")
            return ScriptedReply::json(R"({"name":"test"})");
        if (request.path == "/lobby")
            return ScriptedReply::json("{}", 404);
        return ScriptedReply::json(
            R"({"scheduled":0,"assignedTable":"Table 1","teams":[{"names":"Ann"},{"names":"Bob"}],)"
            R"("timeRemaining":)" +
            QByteArray::number(30 - polls++) + "}");
    });
    // A desktop with a notification service, so that the proposal is also sent over the bus.
    FakeNotifications notifications;
    QDBusConnection desktop = m_bus->connect("desktop");
    QVERIFY(desktop.registerObject("/org/freedesktop/Notifications", &notifications,
                                   QDBusConnection::ExportAllSlots));
    QVERIFY(desktop.registerService("org.freedesktop.Notifications"));
    QTemporaryDir dir;
    QSettings settings(dir.filePath("qrb.ini"), QSettings::IniFormat);
    settings.setValue("target", server.url());
    QRBStatusMenuController controller(settings);
    // Started, with the bus still answering.
    QTRY_VERIFY(server.requestLines().contains("GET /info"));

    m_bus->stop();
    // A call that waits on the bus waits 25 s; everything here takes a fraction of a second.
    const QDeadlineTimer deadline(std::chrono::seconds(10));
    QRBMatch &match = controller.currentMatch();
    match.beginPollingForConfirmationWithJSON({{"scheduledMatchGuid", "m1"}});
    QWidget *window = controller.matchFoundWindow().window();
    QLabel *countdown = controller.matchFoundWindow().matchFeedbackMessage();
    QTRY_VERIFY_WITH_TIMEOUT(window->isVisible() && countdown->text().startsWith("30 seconds"),
                             10000);
    QVERIFY(match.pollTimer().isActive());
    match.pollForConfirmation(); // the next tick, without waiting for it
    QTRY_VERIFY_WITH_TIMEOUT(countdown->text().startsWith("29 seconds"), 10000);
    // QTRY counts its own steps, not the time a blocked call took: the deadline does.
    QVERIFY2(!deadline.hasExpired(), "the main thread waited on the stopped bus");

    // What was sent meanwhile arrives once the bus goes on.
    m_bus->resume();
    QTRY_COMPARE(notifications.received.size(), 1);
    QCOMPARE(notifications.received.constFirst().summary, "A match has been proposed at: Table 1");
    desktop.unregisterObject("/org/freedesktop/Notifications");
}

QTEST_MAIN(tst_QRBStoppedBus)
#include "tst_QRBStoppedBus.moc"
