#include "ClientFixture.h"
#include "FakeNotifications.h"
#include "PrivateBus.h"
#include "app/QRBMatchAnnouncer.h"
#include "matchmaking/QRBMatch.h"
#include "platform/QRBNotifier.h"
#include "platform/QRBProposalSound.h"
#include "windows/QRBMatchFoundController.h"

#include <QApplication>
#include <QSignalSpy>
#include <QTest>
#include <QWidget>

namespace {
/// Keeps what it is asked to play, in place of the desktop's sound server.
class RecordingPlayer final : public QRBSoundPlayer
{
public:
    explicit RecordingPlayer(QStringList &played)
        : m_played(played)
    {}
    void play(const QString &soundName) override { m_played.append(soundName); }

private:
    QStringList &m_played;
};
} // namespace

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
    void aProposalSoundsOnce_data();
    void aProposalSoundsOnce();
    void theSameMatchSoundsOnce();
    void theUsersOwnAnswersMakeNoSound();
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
    QStringList m_played;
    std::unique_ptr<QRBProposalSound> m_sound;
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
    m_fake.capabilities = QStringList{QStringLiteral("body"), QStringLiteral("actions")};
    m_played.clear();
    QVERIFY(m_desktop.registerService(QStringLiteral("org.freedesktop.Notifications")));
    m_answer =
        R"({"scheduled":0,"assignedTable":"Table 1","teams":[{"names":"Ann"},{"names":"Bob"}],"timeRemaining":30})";
    m_server->setHandler([this](const RecordedRequest &) { return ScriptedReply::json(m_answer); });
    m_window = std::make_unique<QRBMatchFoundController>(*m_match);
    m_sound = std::make_unique<QRBProposalSound>(*m_settings,
                                                 std::make_unique<RecordingPlayer>(m_played));
    m_announcer = std::make_unique<QRBMatchAnnouncer>(*m_match, *m_window, *m_sound);
    m_announcer->notifier()->watchService(); // as the application does once its tray item stands
    QTRY_VERIFY(m_announcer->notifier()->isServiceAvailable());
}

void tst_QRBMatchAnnouncer::cleanup()
{
    m_announcer.reset();
    m_sound.reset();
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
    m_announcer = std::make_unique<QRBMatchAnnouncer>(*m_match, *m_window, *m_sound);
    m_announcer->notifier()->watchService();
    m_window->setPresentsOnlyWhenAsked(true);
    QTRY_VERIFY(m_announcer->notifier()->isServiceAvailable());
    QTest::ignoreMessage(QtInfoMsg,
                         "QRB: no notification service: the match window opens by itself");
    m_match->beginPollingForConfirmationWithJSON({{"scheduledMatchGuid", "m1"}});
    QTRY_VERIFY_WITH_TIMEOUT(m_window->window()->isVisible(), 15000);
    QVERIFY(m_fake.received.isEmpty());
    // No service played the sound, so ours did.
    QCOMPARE(m_played, QStringList{"message-new-instant"});
}

void tst_QRBMatchAnnouncer::aProposalSoundsOnce_data()
{
    QTest::addColumn<bool>("service");
    QTest::addColumn<bool>("servicePlaysSounds");
    QTest::addColumn<QVariant>("setting");
    QTest::addColumn<QString>("hint");
    QTest::addColumn<QStringList>("played");
    const QString sound = "message-new-instant";
    // The service plays it with the notification, and nothing else does: two sounds at once
    // would be noise.
    QTest::newRow("service plays sounds") << true << true << QVariant() << sound << QStringList();
    QTest::newRow("service plays none")
        << true << false << QVariant() << QString() << QStringList{sound};
    QTest::newRow("no service") << false << false << QVariant() << QString() << QStringList{sound};
    // Turned off, also as the settings file reads it back after a restart.
    QTest::newRow("off, service plays sounds")
        << true << true << QVariant(false) << QString() << QStringList();
    QTest::newRow("off, service plays none")
        << true << false << QVariant("false") << QString() << QStringList();
    QTest::newRow("off, no service")
        << false << false << QVariant("false") << QString() << QStringList();
    QTest::newRow("on again") << true << false << QVariant("true") << QString()
                              << QStringList{sound};
}

void tst_QRBMatchAnnouncer::aProposalSoundsOnce()
{
    QFETCH(bool, service);
    QFETCH(bool, servicePlaysSounds);
    QFETCH(QVariant, setting);
    QFETCH(QString, hint);
    QFETCH(QStringList, played);
    if (setting.isValid())
        m_settings->setValue(QRBProposalSound::settingKey, setting);
    if (servicePlaysSounds)
        m_fake.capabilities.append("sound");
    if (service) {
        propose("m1");
        QCOMPARE(m_fake.received.constLast().hints.value("sound-name").toString(), hint);
    } else {
        m_desktop.unregisterService(QStringLiteral("org.freedesktop.Notifications"));
        QTRY_VERIFY(!m_announcer->notifier()->isServiceAvailable());
        m_match->beginPollingForConfirmationWithJSON({{"scheduledMatchGuid", "m1"}});
        QTRY_VERIFY(m_match->matchFound());
        QVERIFY(m_fake.received.isEmpty());
    }
    QTest::qWait(50); // a second sound, had one been asked for, would be in by now
    QCOMPARE(m_played, played);
}

void tst_QRBMatchAnnouncer::theSameMatchSoundsOnce()
{
    m_fake.capabilities.append("sound");
    propose("m1");
    propose("m1"); // the server names the same match again
    propose("m2");
    QStringList hints;
    for (const FakeNotifications::Notification &notification : std::as_const(m_fake.received))
        hints.append(notification.hints.value("sound-name").toString());
    QCOMPARE(hints, QStringList({"message-new-instant", "", "message-new-instant"}));
    QVERIFY(m_played.isEmpty());
}

void tst_QRBMatchAnnouncer::theUsersOwnAnswersMakeNoSound()
{
    m_window->setPresentsOnlyWhenAsked(true);
    propose("m1");
    QCOMPARE(m_played, QStringList{"message-new-instant"});
    // The user chooses the notification, accepts, and the match is confirmed.
    Q_EMIT m_fake.ActionInvoked(m_fake.lastId, QStringLiteral("default"));
    QTRY_VERIFY(m_window->window()->isVisible());
    m_match->acceptMatch();
    m_match->pollForConfirmation();
    m_answer =
        R"({"scheduled":1,"assignedTable":"Table 1","teams":[{"names":"Ann"},{"names":"Bob"}]})";
    m_match->pollForConfirmation();
    QTRY_COMPARE(m_match->scheduled(), 1);
    m_window->window()->close();
    QTest::qWait(50);
    QCOMPARE(m_played, QStringList{"message-new-instant"});
}

QTEST_MAIN(tst_QRBMatchAnnouncer)
#include "tst_QRBMatchAnnouncer.moc"
