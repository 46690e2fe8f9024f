/*
 * Runs a QRBLobbyAnnouncer against a scripted lobby answer and a fake notification service on a
 * private session bus. init() builds fresh objects for a test; wait() puts a list into m_body, has
 * the lobby ask again and returns once the answer is in; the tests then read in m_fake what came
 * over the bus. The lobby takes its time from m_now through a callback, so the five-minute limit
 * is tested without waiting. The bus address has to be in the environment before anything opens
 * the session bus, so initTestCase() sets it first.
 */
#include "ClientFixture.h"
#include "FakeNotifications.h"
#include "PrivateBus.h"
#include "app/QRBLobbyAnnouncer.h"
#include "matchmaking/QRBLobby.h"
#include "matchmaking/QRBMatch.h"
#include "matchmaking/QRBMatchRequest.h"
#include "platform/QRBNotifier.h"

#include <QJsonArray>
#include <QJsonDocument>
#include <QJsonObject>
#include <QSignalSpy>
#include <QTest>
#include <QTimeZone>

/// "Tell me when someone is waiting", on a session bus of the suite's own with a notification
/// service on it: when a notification comes, how often, and when it goes.
class tst_QRBLobbyAnnouncer : public QObject, protected ClientFixture
{
    Q_OBJECT

private Q_SLOTS:
    void initTestCase();
    void init();
    void cleanup();
    void offByDefault();
    void newcomersAtMostEveryFiveMinutes();
    void withdrawnWhenItWaitsNoMore_data();
    void withdrawnWhenItWaitsNoMore();
    void ownRequestIsNoNews();
    void choosingItJoins();
    void newcomerBehindALongQueue();

private:
    /// The lobby now has these requests waiting: refs, with their number of players.
    void wait(const QList<QPair<QString, int>> &waiting);

    std::unique_ptr<PrivateBus> m_bus;
    // QDBusConnection has no default constructor, so this starts as an unconnected one until
    // initTestCase() assigns the real one.
    QDBusConnection m_desktop{QString()};
    FakeNotifications m_fake;
    // The server's reply to every request. The handler reads it when a request comes in, so
    // assigning here and refreshing is enough to change the lobby.
    QByteArray m_body;
    QDateTime m_now;
    std::unique_ptr<QRBMatchRequest> m_request;
    std::unique_ptr<QRBLobby> m_lobby;
    std::unique_ptr<QRBLobbyAnnouncer> m_announcer;
};

void tst_QRBLobbyAnnouncer::initTestCase()
{
    m_bus = std::make_unique<PrivateBus>();
    // A skip in initTestCase() skips all the tests of the suite, so none runs without the private
    // bus.
    if (m_bus->address().isEmpty())
        QSKIP("dbus-daemon is not installed");
    qputenv("DBUS_SESSION_BUS_ADDRESS", m_bus->address().toUtf8());
    m_desktop = m_bus->connect(QStringLiteral("desktop"));
    // The object stays registered for the whole suite; init() and cleanup() only take and release
    // the service name.
    QVERIFY(m_desktop.registerObject(QStringLiteral("/org/freedesktop/Notifications"), &m_fake,
                                     QDBusConnection::ExportAllSlots |
                                         QDBusConnection::ExportAllSignals));
}

void tst_QRBLobbyAnnouncer::init()
{
    makeFixture();
    m_fake.received.clear();
    m_fake.closed.clear();
    m_fake.clickWithToken.clear();
    QVERIFY(m_desktop.registerService(QStringLiteral("org.freedesktop.Notifications")));
    // Lies between the "since" (12:20) and "until" (12:50) that wait() writes, also after a test
    // has moved it on by five minutes to 12:35.
    m_now = QDateTime(QDate(2027, 1, 3), QTime(12, 30), QTimeZone::utc()).toUTC();
    m_body = R"({"tables":[],"waiting":[]})";
    m_server->setHandler([this](const RecordedRequest &) { return ScriptedReply::json(m_body); });
    m_request = std::make_unique<QRBMatchRequest>(*m_settings, *m_client, *m_match);
    m_lobby = std::make_unique<QRBLobby>(*m_client, [this] { return m_now; });
    m_announcer = std::make_unique<QRBLobbyAnnouncer>(*m_lobby, *m_request, *m_settings);
    m_announcer->notifier()->watchService(); // as the application does once its tray item stands
    QTRY_VERIFY(!m_lobby->isAsking());
    // The service's presence is learned over the bus, so it is known only after the event loop has
    // run.
    QTRY_VERIFY(m_announcer->notifier()->isServiceAvailable());
}

void tst_QRBLobbyAnnouncer::cleanup()
{
    // Reverse order of construction: the announcer was built on the lobby and the request, so it
    // goes before them.
    m_announcer.reset();
    m_lobby.reset();
    m_request.reset();
    m_desktop.unregisterService(QStringLiteral("org.freedesktop.Notifications"));
}

void tst_QRBLobbyAnnouncer::wait(const QList<QPair<QString, int>> &waiting)
{
    QJsonArray entries;
    for (const auto &[ref, players] : waiting) {
        // The name and type follow from the arguments: {"000000000000000b", 2} becomes "Player b"
        // waiting for "doubles".
        entries.append(QJsonObject{{"ref", ref},
                                   {"names", QString("Player " + ref.right(1))},
                                   {"numPlayers", players},
                                   {"matchType", QString(players == 2 ? "doubles" : "singles")},
                                   {"since", "2027-01-03T12:20:00Z"},
                                   {"until", "2027-01-03T12:50:00Z"}});
    }
    m_body = QJsonDocument(QJsonObject{{"tables", QJsonArray{}}, {"waiting", entries}}).toJson();
    m_lobby->refresh();
    // A timeout here returns from wait() only, not from the test that called it.
    QTRY_VERIFY(!m_lobby->isAsking());
    QTest::qWait(50); // a notification's way over the bus
}

void tst_QRBLobbyAnnouncer::offByDefault()
{
    QVERIFY(!m_announcer->isEnabled());
    wait({{"000000000000000a", 1}});
    QVERIFY(m_fake.received.isEmpty());
    QVERIFY(m_announcer->announcedRef().isEmpty());
}

void tst_QRBLobbyAnnouncer::newcomersAtMostEveryFiveMinutes()
{
    // Those that wait when the lobby is first seen are no news.
    wait({{"000000000000000a", 1}});
    m_announcer->setEnabled(true);
    // Read through a second QSettings on the same path, so the value must have reached the
    // settings and not just the announcer.
    QVERIFY(QSettings(settingsPath(), QSettings::IniFormat)
                .value(QRBLobbyAnnouncer::settingKey)
                .toBool());
    wait({{"000000000000000a", 1}});
    QVERIFY(m_fake.received.isEmpty());

    wait({{"000000000000000a", 1}, {"000000000000000b", 2}});
    QTRY_COMPARE(m_fake.received.size(), 1);
    QCOMPARE(m_fake.received.at(0).summary, "Someone is waiting for a match");
    QCOMPARE(m_fake.received.at(0).body, "Player b, doubles");
    QCOMPARE(m_announcer->announcedRef(), "000000000000000b");
    const uint first = m_fake.lastId;

    // Another within the five minutes brings none; after them, the next newcomer does.
    m_now = m_now.addSecs(5 * 60 - 1);
    // At 12:34:59, c is not announced but still counts as seen, which the next step relies on.
    wait({{"000000000000000a", 1}, {"000000000000000b", 2}, {"000000000000000c", 1}});
    QCOMPARE(m_fake.received.size(), 1);
    m_now = m_now.addSecs(1);
    wait({{"000000000000000a", 1}, {"000000000000000b", 2}, {"000000000000000c", 1}});
    QCOMPARE(m_fake.received.size(), 1); // c is no newcomer any more
    // Exactly 300 seconds after b was announced, d gets through: the limit includes its end.
    wait({{"000000000000000a", 1},
          {"000000000000000b", 2},
          {"000000000000000c", 1},
          {"000000000000000d", 1}});
    QTRY_COMPARE(m_fake.received.size(), 2);
    QCOMPARE(m_fake.received.at(1).body, "Player d, singles");
    // It replaces the one before.
    QCOMPARE(m_fake.received.at(1).replacesId, first);
}

void tst_QRBLobbyAnnouncer::withdrawnWhenItWaitsNoMore_data()
{
    QTest::addColumn<QByteArray>("lobby");
    QTest::newRow("matched or expired") << QByteArray(R"({"tables":[],"waiting":[]})");
    QTest::newRow("the lobby gone") << QByteArray("<html></html>");
}

void tst_QRBLobbyAnnouncer::withdrawnWhenItWaitsNoMore()
{
    // The lobby that init() waited for was empty, so b below is a newcomer.
    m_announcer->setEnabled(true);
    wait({{"000000000000000b", 2}});
    QTRY_COMPARE(m_fake.received.size(), 1);
    const uint id = m_fake.lastId;
    QFETCH(QByteArray, lobby);
    m_body = lobby;
    m_lobby->refresh();
    // Compares the whole list: one withdrawal, and of this very notification.
    QTRY_COMPARE(m_fake.closed, QList<uint>{id});
    QVERIFY(m_announcer->announcedRef().isEmpty());
}

void tst_QRBLobbyAnnouncer::ownRequestIsNoNews()
{
    m_announcer->setEnabled(true);
    m_request->setPollingGuid("abc");
    m_request->setPendingMatch(true);
    // refOf() turns the polling guid into the ref that the lobby lists, so this entry is the
    // user's own request.
    wait({{QRBLobby::refOf("abc"), 1}});
    QVERIFY(m_fake.received.isEmpty());
}

void tst_QRBLobbyAnnouncer::choosingItJoins()
{
    m_announcer->setEnabled(true);
    m_fake.clickWithToken = "token";
    // The signal has to come without the test emitting an action itself, and carries the entry's
    // number of players and match type.
    QSignalSpy joins(m_announcer.get(), &QRBLobbyAnnouncer::joinWanted);
    wait({{"000000000000000b", 2}});
    QTRY_COMPARE(joins.count(), 1);
    QCOMPARE(joins.at(0).at(0).toInt(), 2);
    QCOMPARE(joins.at(0).at(1).toString(), "doubles");
}

void tst_QRBLobbyAnnouncer::newcomerBehindALongQueue()
{
    // Far more than the menu shows wait already; the one who joins them is still news.
    QList<QPair<QString, int>> queue;
    for (int i = 0; i < 40; ++i)
        queue.append({QString("%1").arg(i, 16, 16, QChar(u'0')), 1});
    wait(queue);
    m_announcer->setEnabled(true);
    // Refs are padded to 16 hex digits: the queue runs from ...00 to ...27, and the newcomer, 40,
    // becomes 0000000000000028.
    queue.append({QString("%1").arg(40, 16, 16, QChar(u'0')), 2});
    wait(queue);
    QTRY_COMPARE(m_fake.received.size(), 1);
    QCOMPARE(m_announcer->announcedRef(), queue.constLast().first);
}

QTEST_MAIN(tst_QRBLobbyAnnouncer)
#include "tst_QRBLobbyAnnouncer.moc"
