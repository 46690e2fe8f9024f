#include "TestHttpServer.h"
#include "app/QRBAppDelegate.h"
#include "app/QRBStatusMenuController.h"
#include "matchmaking/QRBMatchRequest.h"
#include "platform/QRBSignalHandler.h"
#include "platform/QRBUpdater.h"
#include "windows/QRBPreferencesController.h"

#include <QApplication>
#include <QFile>
#include <QProcess>
#include <QSettings>
#include <QSignalSpy>
#include <QStandardPaths>
#include <QTemporaryDir>
#include <QTest>
#include <QWidget>

#include <cerrno>
#include <csignal>

class tst_QRBAppDelegate : public QObject
{
    Q_OBJECT

private Q_SLOTS:
    void initTestCase();
    void init();
    void launchChecksTheServer_data();
    void launchChecksTheServer();
    void quitFlushesWhatTheRunWrote();
    void signalsQuitCleanly_data();
    void signalsQuitCleanly();
    void signalHandlerKeepsErrno();
    void realBinaryEndsCleanlyOnSigterm();

private:
    QTemporaryDir m_home;
    QTemporaryDir m_machine; // the machine-wide settings (/etc/xdg on Linux)
};

static QSettings machineSettings()
{
    return QSettings(QSettings::SystemScope, QCoreApplication::organizationName(),
                     QCoreApplication::applicationName());
}

void tst_QRBAppDelegate::initTestCase()
{
    QStandardPaths::setTestModeEnabled(true);
    QCoreApplication::setOrganizationName(QStringLiteral("QRB"));
    QCoreApplication::setApplicationName(QStringLiteral("QRB-test"));
    QSettings::setPath(QSettings::NativeFormat, QSettings::SystemScope, m_machine.path());
}

void tst_QRBAppDelegate::init()
{
    QSettings().clear();
    machineSettings().clear();
}

static int visibleTopLevels()
{
    int count = 0;
    for (QWidget *widget : QApplication::topLevelWidgets())
        count += widget->isVisible();
    return count;
}

// The user's own address, or the one an office set for the whole machine, which the user's
// overrides: a wrong one of either kind opens the preferences.
void tst_QRBAppDelegate::launchChecksTheServer_data()
{
    QTest::addColumn<QString>("target");        // the user's; "server" for the test server
    QTest::addColumn<QString>("machineTarget"); // the machine-wide default, likewise
    QTest::addColumn<bool>("preferencesOpen");
    const QString refuses = QStringLiteral("http://127.0.0.1:1");
    QTest::newRow("nothing stored") << QString() << QString() << true;
    QTest::newRow("server answers") << "server" << QString() << false;
    QTest::newRow("server refuses") << refuses << QString() << true;
    QTest::newRow("the machine's server answers") << QString() << "server" << false;
    QTest::newRow("the machine's server refuses") << QString() << refuses << true;
    QTest::newRow("the user's answers, the machine's refuses") << "server" << refuses << false;
    QTest::newRow("the user's refuses, the machine's answers") << refuses << "server" << true;
}

void tst_QRBAppDelegate::launchChecksTheServer()
{
    QFETCH(QString, target);
    QFETCH(QString, machineTarget);
    QFETCH(bool, preferencesOpen);

    TestHttpServer server;
    server.setHandler(
        [](const RecordedRequest &) { return ScriptedReply::json(R"({"name":"t"})"); });
    const auto store = [&server](QSettings settings, const QString &value) {
        if (!value.isEmpty())
            settings.setValue(QStringLiteral("target"), value == u"server" ? server.url() : value);
    };
    store(QSettings(), target);
    store(machineSettings(), machineTarget);

    QRBAppDelegate delegate;
    QTRY_VERIFY(delegate.statusMenuController());
    QVERIFY(QRBUpdater::sharedUpdater().automaticallyDownloadsUpdates());
    if (preferencesOpen) {
        QTRY_VERIFY(delegate.statusMenuController()->preferences());
        QVERIFY(delegate.statusMenuController()->preferences()->window()->isVisible());
        QCOMPARE(visibleTopLevels(), 1);
        delegate.statusMenuController()->preferences()->close();
        QVERIFY(!delegate.statusMenuController()->preferences());
    } else {
        // The server check; the lobby is asked for alongside.
        QTRY_VERIFY(server.requestLines().contains("GET /info"));
        QTest::qWait(50);
        QVERIFY(!delegate.statusMenuController()->preferences());
        QCOMPARE(visibleTopLevels(), 0);
    }
}

void tst_QRBAppDelegate::quitFlushesWhatTheRunWrote()
{
    TestHttpServer server;
    server.setHandler(
        [](const RecordedRequest &) { return ScriptedReply::json(R"({"guid":"r1"})"); });
    QSettings().setValue(QStringLiteral("target"), server.url());
    QSettings().sync();
    const QString file = QSettings().fileName();

    QRBAppDelegate delegate;
    QTRY_VERIFY(delegate.statusMenuController());
    // Written during the run; the event loop does not run before the quit, so only the flush
    // can put it on disk.
    delegate.statusMenuController()->request().createMatchFromOptions(
        {{"names", "Flushed & Co"}, {"requestTTL", 17}}, [](bool) {});
    QFile before(file);
    QVERIFY(before.open(QIODevice::ReadOnly));
    QVERIFY(!before.readAll().contains("Flushed"));
    delegate.applicationWillTerminate();

    QFile written(file);
    QVERIFY(written.open(QIODevice::ReadOnly));
    const QByteArray text = written.readAll();
    QVERIFY2(text.contains("names=Flushed & Co"), text.constData());
    QVERIFY2(text.contains("requestTTL=17"), text.constData());
}

void tst_QRBAppDelegate::signalsQuitCleanly_data()
{
    QTest::addColumn<int>("signalNumber");
    QTest::newRow("SIGTERM") << SIGTERM;
    QTest::newRow("SIGINT") << SIGINT;
    QTest::newRow("SIGHUP") << SIGHUP;
}

void tst_QRBAppDelegate::signalsQuitCleanly()
{
    QFETCH(int, signalNumber);
    QRBSignalHandler handler;
    QSignalSpy spy(&handler, &QRBSignalHandler::quitRequested);
    std::raise(signalNumber);
    QTRY_COMPARE(spy.size(), 1);
    QCOMPARE(spy.first().first().toInt(), signalNumber);
}

void tst_QRBAppDelegate::signalHandlerKeepsErrno()
{
    QRBSignalHandler handler;
    // Signals faster than the event loop reads them fill the pipe, and then the handler's write
    // fails; the code that the signal interrupted must still find its own errno.
    for (int i = 0; i < 100000; ++i) {
        errno = EINPROGRESS;
        std::raise(SIGHUP);
        QCOMPARE(errno, EINPROGRESS);
    }
}

void tst_QRBAppDelegate::realBinaryEndsCleanlyOnSigterm()
{
    // The real binary, on a profile of its own, with an address that answers: it stays quiet
    // in the tray until SIGTERM, then must end as through "Quit", with its settings on disk.
    TestHttpServer server;
    server.setHandler(
        [](const RecordedRequest &) { return ScriptedReply::json(R"({"name":"t"})"); });
    QTemporaryDir config;
    const QString settingsFile = config.filePath(QStringLiteral("QRB/QRB.conf"));
    {
        QSettings seed(settingsFile, QSettings::IniFormat);
        seed.setValue(QStringLiteral("target"), server.url());
        seed.setValue(QStringLiteral("names"), QStringLiteral("Ann & Bob"));
        seed.setValue(QStringLiteral("requestTTL"), 45);
    }
    QByteArray seeded;
    {
        QFile file(settingsFile);
        QVERIFY(file.open(QIODevice::ReadOnly));
        seeded = file.readAll();
    }

    QProcess qrb;
    QProcessEnvironment environment = QProcessEnvironment::systemEnvironment();
    environment.insert(QStringLiteral("XDG_CONFIG_HOME"), config.path());
    environment.insert(QStringLiteral("QT_QPA_PLATFORM"), QStringLiteral("offscreen"));
    qrb.setProcessEnvironment(environment);
    qrb.start(QStringLiteral(QRB_BINARY), {});
    QVERIFY(qrb.waitForStarted());
    QTRY_VERIFY_WITH_TIMEOUT(server.requestLines().contains("GET /info"), 10000);

    qrb.terminate();
    QVERIFY(qrb.waitForFinished(10000));
    QCOMPARE(qrb.exitStatus(), QProcess::NormalExit);
    QCOMPARE(qrb.exitCode(), 0);
    // Nothing changed in this run, so the file must be exactly as it was: a flush that
    // rewrote or emptied it shows here. That a change made in the run reaches the disk is the
    // tray end-to-end test's to see, which edits the settings through the real windows.
    QFile written(settingsFile);
    QVERIFY(written.open(QIODevice::ReadOnly));
    QCOMPARE(written.readAll(), seeded);
}

QTEST_MAIN(tst_QRBAppDelegate)
#include "tst_QRBAppDelegate.moc"
