/*
 * Drives a shown preferences window against a scripted HTTP server and checks both what the user
 * sees and what reaches the settings. init() makes a new fixture before each test; a test then
 * stores an address under "target", makes a client on those settings and a controller on that
 * client, and shows the window. The address has to be stored first, since client and window are
 * expected to start from it. Answers arrive through the event loop, so the image is polled, while
 * text, check boxes and stored values are compared at once.
 */
#include "ClientFixture.h"
#include "TestHttpServer.h"
#include "app/QRBLobbyAnnouncer.h"
#include "gui/QRBImages.h"
#include "matchmaking/QRBLobby.h"
#include "matchmaking/QRBMatch.h"
#include "matchmaking/QRBMatchRequest.h"
#include "platform/QRBProposalSound.h"
#include "server/QRBHttpExchange.h"
#include "server/QRBRestClient.h"
#include "windows/QRBPreferencesController.h"

#include <QApplication>
#include <QCheckBox>
#include <QDir>
#include <QFile>
#include <QFileInfo>
#include <QLabel>
#include <QLineEdit>
#include <QPointer>
#include <QSettings>
#include <QTemporaryDir>
#include <QTest>

class tst_QRBPreferencesController : public QObject, protected ClientFixture
{
    Q_OBJECT

private Q_SLOTS:
    void initTestCase();
    // Qt Test calls this before every test function and again before every data row, so each row
    // starts from a newly made fixture.
    void init();
    void cleanupTestCase();
    void opensWithoutAddress();
    void opensWithStoredAddress();
    void everyEditStoresAndChecks();
    void clearingStoresEmptyTextAndShowsCross();
    void lateAnswerAfterCloseTouchesNothing();
    void onlyTheAddressInTheFieldSetsTheImage_data();
    void onlyTheAddressInTheFieldSetsTheImage();
    void crossTooltipTellsWhy_data();
    void crossTooltipTellsWhy();
    void startAtLoginReflectsTheEntry();
    void startAtLoginWritesAndRemoves();
    void startAtLoginShowsTheTruthWhenWritingFails();
    void fixedWindowOffersNoMaximize();
    void playSoundShowsAndWritesTheSetting_data();
    void playSoundShowsAndWritesTheSetting();
    void playSoundNeedsTheSound();
    void notifyWhenWaitingOffByDefault();

private:
    // True once every answer the client was waiting for has been delivered.
    static bool nothingInFlight(const QRBRestClient &client)
    {
        // The search covers children at any depth. An exchange counts as in flight until its
        // object is deleted, so one that is merely scheduled for deletion still keeps this false.
        return client.findChildren<QRBHttpExchange *>().isEmpty();
    }
    // QPixmap has no equality operator, so the tests compare QImage contents instead.
    static QImage imageOf(const QLabel *label) { return label->pixmap().toImage(); }
    static QImage named(const char *name, const QLabel *label)
    {
        // Rendered at the label's own size and pixel ratio, so that it can match the label's
        // picture pixel by pixel on a scaled display too.
        return QRBImages::imageNamed(QString::fromLatin1(name))
            .pixmap(label->size(), label->devicePixelRatioF())
            .toImage();
    }

#ifdef Q_OS_WIN
    // A Run key of the test's own, in place of the user's.
    QString autostartEntry() const
    {
        // The folder name of the fixture's directory goes into the key, which keeps the keys of
        // different fixtures apart. They share the parent "QRB tests", which cleanupTestCase()
        // removes as a whole.
        return u"HKEY_CURRENT_USER\\Software\\QRB tests\\" + QFileInfo(m_dir->path()).fileName() +
               u"\\Run";
    }
    bool entryWritten() const
    {
        // Reads the registry itself rather than asking QRBAutostart, so that a wrong answer from
        // that class cannot hide a missing entry.
        return QSettings(autostartEntry(), QSettings::NativeFormat).contains("QRB");
    }
    static bool defaultEntryWritten()
    {
        // The user's real Run key, which is only read here, to show that a window given an entry
        // of its own leaves it alone.
        return QSettings("HKEY_CURRENT_USER\\Software\\Microsoft\\Windows\\CurrentVersion\\Run",
                         QSettings::NativeFormat)
            .contains("QRB");
    }
    QRBAutostart autostart() const
    {
        // A new object on each call, so that a test sees the entry as it is now and does not
        // depend on the object a controller holds.
        return QRBAutostart(autostartEntry(), QString(), QStringLiteral("C:/QRB/qrb.exe"));
    }
#else
    QString autostartEntry() const
    {
        // The fixture directory has no "autostart" folder at first.
        // startAtLoginShowsTheTruthWhenWritingFails() relies on this name to put a file in its
        // place.
        return m_dir->filePath(QStringLiteral("autostart/qrb.desktop"));
    }
    bool entryWritten() const
    {
        return QFile::exists(autostartEntry());
    }
    bool defaultEntryWritten() const
    {
        // The "config" part must stay the same as the XDG_CONFIG_HOME that initTestCase() sets, or
        // this would look in a place where nothing is ever written.
        return QFile::exists(m_home.filePath(QStringLiteral("config/autostart/qrb.desktop")));
    }
    QRBAutostart autostart() const
    {
        return QRBAutostart(autostartEntry(), QString(), QStringLiteral("/opt/qrb/bin/qrb"));
    }
#endif

    // Where the windows made with the default autostart entry look: never the user's own.
    QTemporaryDir m_home;
};

// Runs once, before the first controller exists. Several tests make a controller without an entry
// of their own, and by then the environment must already point into m_home, which as a member
// lasts until the last test is done.
void tst_QRBPreferencesController::initTestCase()
{
    QVERIFY(m_home.isValid());
    qputenv("XDG_CONFIG_HOME", QFile::encodeName(m_home.filePath(QStringLiteral("config"))));
    qputenv("XDG_DATA_HOME", QFile::encodeName(m_home.filePath(QStringLiteral("share"))));
    // By the XDG rules this list otherwise defaults to the system's shared data folders; naming
    // the test's folder keeps files installed on the machine out of the result.
    qputenv("XDG_DATA_DIRS", QFile::encodeName(m_home.filePath(QStringLiteral("share"))));
}

void tst_QRBPreferencesController::init()
{
    makeFixture(Parts::Server);
    // Matched by its ending, so that an address with a base path is valid as well: "/pab/info"
    // gets the object just as "/info" does. A test that needs other answers sets its own handler
    // over this one.
    m_server->setHandler([](const RecordedRequest &request) {
        return request.path.endsWith(u"/info") ? ScriptedReply::json(R"({"name":"test"})")
                                               : ScriptedReply::json("{}", 404);
    });
}

void tst_QRBPreferencesController::cleanupTestCase()
{
#ifdef Q_OS_WIN
    // One call removes the keys of all fixtures, because each made its Run key below this parent.
    QSettings("HKEY_CURRENT_USER\\Software", QSettings::NativeFormat).remove("QRB tests");
#endif
}

void tst_QRBPreferencesController::opensWithoutAddress()
{
    QRBRestClient client(*m_settings);
    QRBPreferencesController controller(client);
    controller.showWindow();
    QCOMPARE(controller.serverUrl()->text(), QString());
    // The label has no picture until the first check has a result, so waiting for a picture is
    // waiting for that result.
    QTRY_VERIFY(!controller.status()->pixmap().isNull());
    QCOMPARE(imageOf(controller.status()), named("cross.png", controller.status()));
    QVERIFY(!m_settings->contains(QStringLiteral("target"))); // filling is no edit
}

void tst_QRBPreferencesController::opensWithStoredAddress()
{
    m_settings->setValue(QStringLiteral("target"), m_server->url());
    QRBRestClient client(*m_settings);
    QRBPreferencesController controller(client);
    controller.showWindow();
    QCOMPARE(controller.serverUrl()->text(), m_server->url());
    QTRY_VERIFY(!controller.status()->pixmap().isNull());
    QCOMPARE(imageOf(controller.status()), named("check.png", controller.status()));
    // Exactly one request: filling the field while the window opens must not count as an edit,
    // which would bring a second check.
    QCOMPARE(m_server->requests.size(), 1);
}

void tst_QRBPreferencesController::everyEditStoresAndChecks()
{
    // The base path is there to be typed on. Letters added straight after a bare host and port
    // would form no usable address, while "/p" grows to "/pa", "/pab" and "/pabc" on the same
    // server.
    m_settings->setValue(QStringLiteral("target"), QString(m_server->url() + u"/p"));
    QRBRestClient client(*m_settings);
    QRBPreferencesController controller(client);
    controller.showWindow();
    // The check made on opening has to be in before the typing starts, so that skipping one
    // request below leaves just those of the edits.
    QTRY_COMPARE(m_server->requests.size(), 1);

    QTest::keyClicks(controller.serverUrl(), QStringLiteral("abc"));
    // One check from the opening and one for each of three letters: 1 + 3 = 4.
    QTRY_COMPARE(m_server->requests.size(), 4);
    QStringList paths;
    for (const RecordedRequest &request : m_server->requests.mid(1))
        paths << request.path;
    // Checks may overlap, so the order in which they arrive is not fixed. Sorting gives one:
    // "/pa/info" comes before "/pab/info" because '/' sorts before 'b'.
    paths.sort();
    // Each check used the text as it stood after its edit.
    QCOMPARE(paths, (QStringList{QStringLiteral("/pa/info"), QStringLiteral("/pab/info"),
                                 QStringLiteral("/pabc/info")}));
    QCOMPARE(m_settings->value(QStringLiteral("target")).toString(), m_server->url() + u"/pabc");
}

void tst_QRBPreferencesController::clearingStoresEmptyTextAndShowsCross()
{
    m_settings->setValue(QStringLiteral("target"), m_server->url());
    QRBRestClient client(*m_settings);
    QRBPreferencesController controller(client);
    controller.showWindow();
    // Waits for the check mark first, so that the cross further down can only come from the
    // clearing.
    QTRY_COMPARE(imageOf(controller.status()), named("check.png", controller.status()));

    controller.serverUrl()->selectAll();
    QTest::keyClick(controller.serverUrl(), Qt::Key_Backspace);
    // value() gives an empty string for a missing key too. Only contains() shows that the cleared
    // address was stored as empty text and the key not removed.
    QVERIFY(m_settings->contains(QStringLiteral("target")));
    QCOMPARE(m_settings->value(QStringLiteral("target")).toString(), QString());
    QTRY_COMPARE(imageOf(controller.status()), named("cross.png", controller.status()));
}

void tst_QRBPreferencesController::lateAnswerAfterCloseTouchesNothing()
{
    // A held request stays unanswered until answerHeld(), which leaves time to close the window
    // while its check is still under way.
    m_server->setHolding(true);
    m_settings->setValue(QStringLiteral("target"), m_server->url());
    QRBRestClient client(*m_settings);
    // On the heap, so that the controller can be destroyed in the middle of the test while the
    // client lives on.
    auto controller = std::make_unique<QRBPreferencesController>(client);
    controller->showWindow();
    QTRY_COMPARE(m_server->heldCount(), 1);
    // QPointer turns null when the label is deleted, so the test can ask about it afterwards
    // without touching freed memory.
    QPointer<QLabel> status = controller->status();
    controller->close();
    controller.reset();
    QVERIFY(!status); // the window went with its controller
    m_server->answerHeld(0, ScriptedReply::json("{}"));
    // The answer is delivered and finds nothing to touch: no window comes back, nothing is
    // stored, and the client goes on serving.
    QTRY_VERIFY(nothingInFlight(client));
    // The list holds hidden top-level widgets too, so a window that was kept but not shown would
    // also be noticed.
    QVERIFY(QApplication::topLevelWidgets().isEmpty());
    QCOMPARE(m_settings->value(QStringLiteral("target")).toString(), m_server->url());
    // From here requests go to the handler of init() again, which answers /info with an object.
    m_server->setHolding(false);
    bool valid = false;
    client.targetValid([&](bool result) { valid = result; });
    QTRY_VERIFY(valid);
}

void tst_QRBPreferencesController::onlyTheAddressInTheFieldSetsTheImage_data()
{
    QTest::addColumn<bool>("laterFirst"); // the check of the newer text answers first
    QTest::newRow("older check answers last") << true;
    QTest::newRow("answers in order") << false;
}

void tst_QRBPreferencesController::onlyTheAddressInTheFieldSetsTheImage()
{
    QFETCH(bool, laterFirst);
    m_server->setHolding(true);
    m_settings->setValue(QStringLiteral("target"), QString(m_server->url() + u"/a"));
    QRBRestClient client(*m_settings);
    QRBPreferencesController controller(client);
    controller.showWindow();
    QTRY_COMPARE(m_server->heldCount(), 1);
    QTest::keyClick(controller.serverUrl(), Qt::Key_B);
    QTRY_COMPARE(m_server->heldCount(), 2);
    // The two requests are told apart by path and not by order of arrival. Requests and held
    // answers are numbered alike, so with two of them 1 - newer is the older one.
    const qsizetype newer = m_server->requests.at(1).path == u"/ab/info" ? 1 : 0;
    QCOMPARE(m_server->requests.at(newer).path, QStringLiteral("/ab/info"));

    // ".../ab" fails, ".../a" answers.
    const auto answerNewer = [&] { m_server->answerHeld(newer, ScriptedReply::json("{}", 404)); };
    const auto answerOlder = [&] { m_server->answerHeld(1 - newer, ScriptedReply::json("{}")); };
    if (laterFirst) {
        // The cross is set first and the older answer, a success, comes after it. If that answer
        // were still used, it would turn the cross into a check mark.
        answerNewer();
        QTRY_VERIFY(!controller.status()->pixmap().isNull());
        answerOlder();
    } else {
        answerOlder();
        answerNewer();
    }
    // A picture alone may come from the first answer. Only when both exchanges are gone can no
    // later answer change the label.
    QTRY_VERIFY(nothingInFlight(client));
    QCOMPARE(imageOf(controller.status()), named("cross.png", controller.status()));
    // The reason follows the same rule as the image.
    QCOMPARE(controller.status()->toolTip(), "The server answered with HTTP status 404");
}

void tst_QRBPreferencesController::crossTooltipTellsWhy_data()
{
    QTest::addColumn<QString>("address"); // "SERVER" stands for the test server's address
    QTest::addColumn<bool>("check");
    QTest::addColumn<QString>("tooltip");

    const QString noScheme = "Enter an address that starts with http:// or https://";
    QTest::newRow("answers") << "SERVER" << true << QString();
    QTest::newRow("scheme in capitals") << "SERVER_IN_CAPITALS" << true << QString();
    QTest::newRow("host and port only") << "qrb.example.com:8080" << false << noScheme;
    QTest::newRow("host only") << "localhost" << false << noScheme;
    QTest::newRow("another scheme") << "ftp://127.0.0.1" << false << noScheme;
    QTest::newRow("empty") << "" << false << noScheme;
    QTest::newRow("refused") << "http://127.0.0.1:1" << false << "Connection refused";
    // The scheme is accepted here and the host is missing, so this row gets past the scheme rule
    // and has another reason to show.
    QTest::newRow("no host") << "http://" << false << "The server address is no usable URL";
    QTest::newRow("404") << "SERVER/gone" << false << "The server answered with HTTP status 404";
    QTest::newRow("not JSON") << "SERVER/text" << false
                              << "The server's answer is not a JSON object";
}

void tst_QRBPreferencesController::crossTooltipTellsWhy()
{
    QFETCH(QString, address);
    QFETCH(bool, check);
    QFETCH(QString, tooltip);

    // Takes the place of the handler from init() and adds the paths of the "404" and "not JSON"
    // rows; every other path gets a valid answer.
    m_server->setHandler([](const RecordedRequest &request) {
        if (request.path == u"/gone/info")
            return ScriptedReply::json("{}", 404);
        if (request.path == u"/text/info")
            return ScriptedReply::json("hello");
        return ScriptedReply::json(R"({"name":"test"})");
    });
    // The longer placeholder has to go first. "SERVER" is also the start of "SERVER_IN_CAPITALS",
    // and replacing it first would leave "_IN_CAPITALS" behind the address.
    address.replace(QStringLiteral("SERVER_IN_CAPITALS"), m_server->url().toUpper());
    address.replace(QStringLiteral("SERVER"), m_server->url());
    m_settings->setValue(QStringLiteral("target"), address);
    QRBRestClient client(*m_settings);
    QRBPreferencesController controller(client);
    controller.showWindow();
    QTRY_VERIFY(!controller.status()->pixmap().isNull());
    QCOMPARE(imageOf(controller.status()),
             named(check ? "check.png" : "cross.png", controller.status()));
    QCOMPARE(controller.status()->toolTip(), tooltip);

    // An edit that mends the address takes the reason away again.
    if (!check) {
        controller.serverUrl()->clear();
        // Each typed letter is an edit with a check of its own, so many half-typed addresses are
        // judged on the way; the complete one must decide in the end.
        QTest::keyClicks(controller.serverUrl(), m_server->url());
        QTRY_COMPARE(imageOf(controller.status()), named("check.png", controller.status()));
        // Not polled: the tooltip has to change together with the image that was just waited for.
        QCOMPARE(controller.status()->toolTip(), QString());
    }
}

void tst_QRBPreferencesController::startAtLoginReflectsTheEntry()
{
    QRBRestClient client(*m_settings);
    {
        // Each opening has a controller of its own in its own block, so the first is gone before
        // the entry is changed from outside.
        QRBPreferencesController controller(client, autostart());
        controller.showWindow();
        QCOMPARE(controller.startAtLogin()->text(), QStringLiteral("Start QRB at login"));
        QVERIFY(controller.startAtLogin()->isVisible());
        QVERIFY(!controller.startAtLogin()->isChecked());
    }
    // Added elsewhere (by the desktop's own settings) between two openings.
    QVERIFY(autostart().setEnabled(true));
    {
        QRBPreferencesController controller(client, autostart());
        controller.showWindow();
        QVERIFY(controller.startAtLogin()->isChecked());
        QVERIFY(!defaultEntryWritten());
    }
}

void tst_QRBPreferencesController::startAtLoginWritesAndRemoves()
{
    QRBRestClient client(*m_settings);
    QRBPreferencesController controller(client, autostart());
    controller.showWindow();
    controller.startAtLogin()->click();
    QVERIFY(controller.startAtLogin()->isChecked());
    QVERIFY(entryWritten());
    // entryWritten() looked at the store itself; this asks the class that the check box uses, and
    // both have to agree.
    QVERIFY(autostart().isEnabled());
    // The second change comes from the keyboard, so both ways of working the box are seen to
    // write.
    QTest::keyClick(controller.startAtLogin(), Qt::Key_Space);
    QVERIFY(!controller.startAtLogin()->isChecked());
    QVERIFY(!entryWritten());
    // The check box is no server edit.
    QVERIFY(!m_settings->contains(QStringLiteral("target")));
}

void tst_QRBPreferencesController::startAtLoginShowsTheTruthWhenWritingFails()
{
#ifdef Q_OS_WIN
    // QSKIP returns from the function, so nothing after it runs on Windows.
    QSKIP("this user's own registry keys cannot be made unwritable for a test");
#endif
    // A file where the autostart folder should be: the entry cannot be written.
    QFile blocker(m_dir->filePath(QStringLiteral("autostart")));
    // Opening for writing creates an empty file named "autostart". The entry
    // "autostart/qrb.desktop" then has a file for its parent, which stops even a user whom file
    // permissions would not.
    QVERIFY(blocker.open(QIODevice::WriteOnly));
    blocker.close();
    QRBRestClient client(*m_settings);
    QRBPreferencesController controller(client, autostart());
    controller.showWindow();
    controller.startAtLogin()->click();
    // The click itself ticks the box. After the failed write the tick has to be taken back, or the
    // window would promise a start that does not happen.
    QVERIFY(!controller.startAtLogin()->isChecked());
    QVERIFY(!autostart().isEnabled());
}

void tst_QRBPreferencesController::fixedWindowOffersNoMaximize()
{
    QRBRestClient client(*m_settings);
    QRBPreferencesController controller(client, autostart());
    const Qt::WindowFlags flags = controller.window()->windowFlags();
    QVERIFY(flags & Qt::Window);
    QVERIFY(flags & Qt::WindowCloseButtonHint);
    QVERIFY(!(flags & Qt::WindowMaximizeButtonHint));
    // Equal minimum and maximum sizes are what fixes the window; the flags only concern its title
    // bar.
    QCOMPARE(controller.window()->minimumSize(), controller.window()->maximumSize());
    // A frame that draws a maximize button all the same: pressing it changes nothing.
    controller.showWindow();
    const QSize size = controller.window()->size();
    controller.window()->setWindowState(Qt::WindowMaximized);
    // The window has to leave the maximized state by itself, which may take a few events, hence
    // the polling.
    QTRY_VERIFY(!controller.window()->isMaximized());
    QCOMPARE(controller.window()->size(), size);
}

void tst_QRBPreferencesController::playSoundShowsAndWritesTheSetting_data()
{
    QTest::addColumn<QVariant>("stored");
    QTest::addColumn<bool>("checked");
    // An invalid QVariant means that the key is absent, so this row tests the default.
    QTest::newRow("never set: on") << QVariant() << true;
    // As the settings file gives them back after a restart.
    QTest::newRow("off") << QVariant("false") << false;
    QTest::newRow("on") << QVariant("true") << true;
}

void tst_QRBPreferencesController::playSoundShowsAndWritesTheSetting()
{
    QFETCH(QVariant, stored);
    QFETCH(bool, checked);
    // Storing an invalid value would still create the key, and the default would no longer be what
    // is tested.
    if (stored.isValid())
        m_settings->setValue(QRBProposalSound::settingKey, stored);
    QRBRestClient client(*m_settings);
    // Declared before the controller, which gets a pointer to it: locals are destroyed in reverse
    // order, so the sound outlives its user.
    QRBProposalSound sound(*m_settings, nullptr);
    QRBPreferencesController controller(client, autostart(), &sound);
    controller.showWindow();
    QVERIFY(controller.playSound()->isVisible());
    QCOMPARE(controller.playSound()->isChecked(), checked);
    controller.playSound()->click();
    // One click turns the setting round, so both the object and the store must hold the opposite
    // of the row's starting value.
    QCOMPARE(sound.isEnabled(), !checked);
    QCOMPARE(m_settings->value(QRBProposalSound::settingKey).toBool(), !checked);
    QVERIFY(!m_settings->contains(QStringLiteral("target"))); // no server edit
}

void tst_QRBPreferencesController::notifyWhenWaitingOffByDefault()
{
    QRBRestClient client(*m_settings);
    // Each of these objects takes references to earlier ones, so the order of declaration is
    // fixed, and the controller goes first at the end.
    QRBMatch match(client);
    QRBMatchRequest request(*m_settings, client, match);
    QRBLobby lobby(client);
    QRBLobbyAnnouncer announcer(lobby, request, *m_settings);
    QRBPreferencesController controller(client, autostart(), nullptr, &announcer);
    controller.showWindow();
    QVERIFY(controller.notifyWhenWaiting()->isVisible());
    QCOMPARE(controller.notifyWhenWaiting()->text(), "Tell me when someone is waiting");
    // Nothing is stored yet and the box is off, whereas the sound's box starts on when its key is
    // missing.
    QVERIFY(!controller.notifyWhenWaiting()->isChecked());
    controller.notifyWhenWaiting()->click();
    QVERIFY(announcer.isEnabled());
    QCOMPARE(m_settings->value(QRBLobbyAnnouncer::settingKey).toBool(), true);
    controller.notifyWhenWaiting()->click();
    QCOMPARE(m_settings->value(QRBLobbyAnnouncer::settingKey).toBool(), false);

    // Without the announcer there is nothing to turn on.
    QRBPreferencesController plain(client, autostart());
    plain.showWindow();
    QVERIFY(!plain.notifyWhenWaiting()->isVisible());
}

void tst_QRBPreferencesController::playSoundNeedsTheSound()
{
    QRBRestClient client(*m_settings);
    QRBPreferencesController controller(client, autostart());
    // A widget in a window that is not shown is never visible, so without this call the check
    // below would pass for the wrong reason.
    controller.showWindow();
    QVERIFY(!controller.playSound()->isVisible());
}

// Widgets need a QApplication, which this macro creates when the widgets module is in use.
QTEST_MAIN(tst_QRBPreferencesController)
#include "tst_QRBPreferencesController.moc"
