#include "TestHttpServer.h"

#include <QDir>
#include <QProcess>
#include <QSettings>
#include <QTemporaryDir>
#include <QTest>

namespace {
// A server that answers the launch check, and a settings profile that points at it.
struct AnsweringServer
{
    AnsweringServer()
    {
        server.setHandler(
            [](const RecordedRequest &) { return ScriptedReply::json(R"({"name":"t"})"); });
        QSettings(config.filePath(QStringLiteral("QRB/QRB.conf")), QSettings::IniFormat)
            .setValue(QStringLiteral("target"), server.url());
    }
    TestHttpServer server;
    QTemporaryDir config;
};

// The test's own environment without any display, on the settings profile in \a configHome.
QProcessEnvironment withoutDisplays(const QString &configHome)
{
    QProcessEnvironment env = QProcessEnvironment::systemEnvironment();
    for (const char *name : {"DISPLAY", "WAYLAND_DISPLAY", "QT_QPA_PLATFORM"})
        env.remove(QString::fromLatin1(name));
    env.insert(QStringLiteral("XDG_CONFIG_HOME"), configHome);
    return env;
}
} // namespace

// The real qrb binary started without a display: one line on stderr and status 1, before Qt's
// platform plugin can abort; platforms that need no display still start.
class tst_QRBLaunch : public QObject
{
    Q_OBJECT

private Q_SLOTS:
    void withoutDisplay_data();
    void withoutDisplay();
    void commandLine_data();
    void commandLine();
    void quitTheRunningOne();
};

void tst_QRBLaunch::withoutDisplay_data()
{
    QTest::addColumn<QStringList>("environment"); // NAME=value; every display variable unset
    QTest::addColumn<QStringList>("arguments");
    QTest::addColumn<QString>("message"); // empty: the client starts and checks its server

    QTest::newRow("no display at all") << QStringList() << QStringList()
                                       << "qrb: no display (neither DISPLAY nor WAYLAND_DISPLAY "
                                          "is set); start it in a desktop session";
    QTest::newRow("xcb with only a Wayland display")
        << QStringList{"QT_QPA_PLATFORM=xcb", "WAYLAND_DISPLAY=wayland-9"} << QStringList()
        << "qrb: no X display (DISPLAY is not set); start it in a desktop session";
    QTest::newRow("wayland with only an X display")
        << QStringList{"QT_QPA_PLATFORM=wayland", "DISPLAY=:99"} << QStringList()
        << "qrb: no Wayland display (WAYLAND_DISPLAY is not set); start it in a desktop session";
    QTest::newRow("-platform xcb wins over the variable")
        << QStringList{"QT_QPA_PLATFORM=offscreen"} << QStringList{"-platform", "xcb"}
        << "qrb: no X display (DISPLAY is not set); start it in a desktop session";
    QTest::newRow("an empty DISPLAY") << QStringList{"DISPLAY="} << QStringList()
                                      << "qrb: no display (neither DISPLAY nor WAYLAND_DISPLAY "
                                         "is set); start it in a desktop session";
    // Set, but nothing answers there: a closed X server, an ssh session that ended.
    QTest::newRow("a DISPLAY that names no server")
        << QStringList{"DISPLAY=:4999"} << QStringList()
        << "qrb: cannot connect to the X display :4999; start it in a desktop session";
    QTest::newRow("an ssh display that is gone")
        << QStringList{"DISPLAY=localhost:599.0"} << QStringList()
        << "qrb: cannot connect to the X display localhost:599.0; start it in a desktop session";
    QTest::newRow("xcb with a stale DISPLAY")
        << QStringList{"QT_QPA_PLATFORM=xcb", "DISPLAY=unix:4999"} << QStringList()
        << "qrb: cannot connect to the X display unix:4999; start it in a desktop session";
    QTest::newRow("a WAYLAND_DISPLAY that names no socket")
        << QStringList{"QT_QPA_PLATFORM=wayland", "WAYLAND_DISPLAY=/nonexistent/wayland-9"}
        << QStringList()
        << "qrb: cannot connect to the Wayland display /nonexistent/wayland-9; start it in a "
           "desktop session";
    QTest::newRow("both stale") << QStringList{"DISPLAY=:4999", "WAYLAND_DISPLAY=qrb-none-9"}
                                << QStringList()
                                << "qrb: cannot connect to the X display :4999 or the Wayland "
                                   "display qrb-none-9; start it in a desktop session";
    QTest::newRow("offscreen needs none")
        << QStringList{"QT_QPA_PLATFORM=offscreen"} << QStringList() << QString();
    QTest::newRow("minimal needs none")
        << QStringList{"QT_QPA_PLATFORM=minimal"} << QStringList() << QString();
}

void tst_QRBLaunch::withoutDisplay()
{
    QFETCH(QStringList, environment);
    QFETCH(QStringList, arguments);
    QFETCH(QString, message);

    AnsweringServer answering;
    TestHttpServer &server = answering.server;
    QProcessEnvironment env = withoutDisplays(answering.config.path());
    for (const QString &pair : environment)
        env.insert(pair.section(u'=', 0, 0), pair.section(u'=', 1));

    QProcess qrb;
    qrb.setProcessEnvironment(env);
    qrb.start(QStringLiteral(QRB_BINARY), arguments);
    QVERIFY(qrb.waitForStarted());
    if (message.isEmpty()) {
        QTRY_VERIFY_WITH_TIMEOUT(server.requestLines().contains("GET /info"), 10000);
        qrb.terminate();
        QVERIFY(qrb.waitForFinished(10000));
        QCOMPARE(qrb.exitCode(), 0);
        return;
    }
    QVERIFY(qrb.waitForFinished(10000));
    QCOMPARE(qrb.exitStatus(), QProcess::NormalExit);
    QCOMPARE(qrb.exitCode(), 1);
    QCOMPARE(QString::fromLocal8Bit(qrb.readAllStandardError()), message + u'\n');
    QVERIFY(server.requests.isEmpty());
}

void tst_QRBLaunch::commandLine_data()
{
    QTest::addColumn<QStringList>("environment"); // NAME=value; every display variable unset
    QTest::addColumn<QStringList>("arguments");
    QTest::addColumn<int>("exitCode");
    QTest::addColumn<QString>("out"); // a line stdout must hold
    QTest::addColumn<QString>("err"); // a line stderr must hold

    const QString usage = QStringLiteral("Usage: ");
    QTest::newRow("--help without a display")
        << QStringList() << QStringList{"--help"} << 0 << usage << QString();
    QTest::newRow("-h without a display")
        << QStringList() << QStringList{"-h"} << 0 << usage << QString();
    QTest::newRow("--help lists --version")
        << QStringList() << QStringList{"--help"} << 0 << QStringLiteral("--version") << QString();
    QTest::newRow("--help with a stale display")
        << QStringList{"DISPLAY=:4999"} << QStringList{"--help"} << 0 << usage << QString();
    QTest::newRow("--help-all") << QStringList() << QStringList{"--help-all"} << 0 << usage
                                << QString();
    QTest::newRow("--version without a display")
        << QStringList() << QStringList{"--version"} << 0 << "QRB " QRB_VERSION << QString();
    QTest::newRow("-v after a Qt option") << QStringList() << QStringList{"-platform", "xcb", "-v"}
                                          << 0 << "QRB " QRB_VERSION << QString();
    QTest::newRow("an unknown option, with a display")
        << QStringList{"QT_QPA_PLATFORM=offscreen"} << QStringList{"--bogus"} << 1 << QString()
        << QStringLiteral("Unknown option 'bogus'.");
    // Qt takes its own options first; only what is left is the client's.
    QTest::newRow("only the unknown one of Qt's options and another")
        << QStringList() << QStringList{"-platform", "offscreen", "-style", "fusion", "--bogus"}
        << 1 << QString() << QStringLiteral("Unknown option 'bogus'.");
}

// --help and --version answer without any display, as on a server or in a package check.
void tst_QRBLaunch::commandLine()
{
    QFETCH(QStringList, environment);
    QFETCH(QStringList, arguments);
    QFETCH(int, exitCode);
    QFETCH(QString, out);
    QFETCH(QString, err);

    QTemporaryDir config;
    QProcessEnvironment env = withoutDisplays(config.path());
    for (const QString &pair : environment)
        env.insert(pair.section(u'=', 0, 0), pair.section(u'=', 1));

    QProcess qrb;
    qrb.setProcessEnvironment(env);
    qrb.start(QStringLiteral(QRB_BINARY), arguments);
    QVERIFY(qrb.waitForFinished(10000));
    const QString stdoutText = QString::fromLocal8Bit(qrb.readAllStandardOutput());
    const QString stderrText = QString::fromLocal8Bit(qrb.readAllStandardError());
    QCOMPARE(qrb.exitStatus(), QProcess::NormalExit);
    QCOMPARE(qrb.exitCode(), exitCode);
    QVERIFY2(stdoutText.contains(out), qPrintable(stdoutText));
    QVERIFY2(stderrText.contains(err), qPrintable(stderrText));
    // Nothing of the client started: no settings were written.
    QVERIFY(QDir(config.path()).isEmpty());
}

// What an installer does before it replaces the files: ask the running client to quit and wait
// until it has ended, without a display of its own.
void tst_QRBLaunch::quitTheRunningOne()
{
    AnsweringServer answering;
    QTemporaryDir runtime;
    QProcessEnvironment env = withoutDisplays(answering.config.path());
    env.insert(QStringLiteral("XDG_RUNTIME_DIR"), runtime.path());
    const auto quit = [&env] {
        QProcess asking;
        asking.setProcessEnvironment(env);
        asking.start(QStringLiteral(QRB_BINARY), {QStringLiteral("--quit")});
        return asking.waitForFinished(15000) && asking.exitStatus() == QProcess::NormalExit
                   ? asking.exitCode()
                   : -1;
    };
    QCOMPARE(quit(), 2); // none runs

    QProcess running;
    QProcessEnvironment runningEnv = env;
    runningEnv.insert(QStringLiteral("QT_QPA_PLATFORM"), QStringLiteral("offscreen"));
    running.setProcessEnvironment(runningEnv);
    running.start(QStringLiteral(QRB_BINARY));
    QVERIFY(running.waitForStarted());
    // It runs, and listens.
    QTRY_VERIFY_WITH_TIMEOUT(answering.server.requestLines().contains("GET /info"), 10000);
    QCOMPARE(quit(), 0);
    // Gone by then, not merely asked: no QRB holds the profile any more.
    QCOMPARE(quit(), 2);
    QVERIFY(running.waitForFinished(10000));
    QCOMPARE(running.exitStatus(), QProcess::NormalExit);
    QCOMPARE(running.exitCode(), 0);
}

QTEST_GUILESS_MAIN(tst_QRBLaunch)
#include "tst_QRBLaunch.moc"
