/*
 * Exercises the local-socket channel by which a later launch asks the running client to show
 * itself or to quit. A test listens under a name made from a profile path, sends a command from a
 * second channel or a bare QLocalSocket, and counts the resulting signals with spies.
 * initTestCase() must set the runtime folder first, because the names are expected to lie inside
 * it. Requests that need an answer run on a second thread, since they block while the listener
 * needs the test's event loop.
 */
#include "platform/QRBInstanceChannel.h"

#include <QFile>
#include <QFileInfo>
#include <QLocalSocket>
#include <QSignalSpy>
#include <QStandardPaths>
#include <QTemporaryDir>
#include <QTest>
#include <QThread>

#include <optional>

class tst_QRBInstanceChannel : public QObject
{
    Q_OBJECT

private Q_SLOTS:
    void initTestCase();
    void oneNamePerProfile();
    void aLaterLaunchReachesTheRunningOne();
    void aLaterLaunchAsksTheRunningOneToQuit();
    void nobodyListening();
    void onlyTheCommandCounts_data();
    void onlyTheCommandCounts();
    void aSocketLeftBehindIsReplaced();

private:
    // filePath() only joins the path and creates nothing, so a profile here is just a distinct
    // string.
    QString name(const QString &profile) const
    {
        return QRBInstanceChannel::serverName(m_profiles.filePath(profile));
    }
    QTemporaryDir m_runtime;
    QTemporaryDir m_profiles;
};

void tst_QRBInstanceChannel::initTestCase()
{
    QFile::setPermissions(m_runtime.path(), QFile::ReadOwner | QFile::WriteOwner | QFile::ExeOwner);
    qputenv("XDG_RUNTIME_DIR", QFile::encodeName(m_runtime.path()));
}

void tst_QRBInstanceChannel::oneNamePerProfile()
{
    QCOMPARE(name("a"), name("a"));
    QVERIFY(name("a") != name("b"));
#ifdef Q_OS_UNIX
    // In the user's own runtime folder, short enough for a socket path.
    QVERIFY(name("a").startsWith(m_runtime.path() + "/"));
    // Unix socket paths are limited to roughly 104 to 108 bytes, depending on the platform. size()
    // counts characters, which equals bytes only while the path is ASCII.
    QVERIFY(name("a").size() < 100);
#endif
}

void tst_QRBInstanceChannel::aLaterLaunchReachesTheRunningOne()
{
    QRBInstanceChannel running(name("reach"));
    QVERIFY(running.listen());
    QSignalSpy shown(&running, &QRBInstanceChannel::showRequested);
#ifdef Q_OS_UNIX
    // Other users cannot connect.
    const QFileDevice::Permissions others = QFileDevice::ReadGroup | QFileDevice::WriteGroup |
                                            QFileDevice::ReadOther | QFileDevice::WriteOther;
    QCOMPARE(QFileInfo(name("reach")).permissions() & others, QFileDevice::Permissions());
#endif

    // The later launch blocks as it waits, so it runs beside our event loop.
    bool answered = false;
    std::unique_ptr<QThread> later(
        QThread::create([&] { answered = QRBInstanceChannel(name("reach")).requestShow(5000); }));
    later->start();
    QTRY_COMPARE(shown.size(), 1);
    // The other thread writes the result, so it is read only once that thread has finished.
    QTRY_VERIFY(later->isFinished());
    QVERIFY(answered);
}

void tst_QRBInstanceChannel::aLaterLaunchAsksTheRunningOneToQuit()
{
    QRBInstanceChannel running(name("quit"));
    QVERIFY(running.listen());
    QSignalSpy quitting(&running, &QRBInstanceChannel::quitRequested);
    QSignalSpy shown(&running, &QRBInstanceChannel::showRequested);
    // Empty means no answer came. Both ends run in this process, so the expected id is the test's
    // own.
    std::optional<qint64> answered;
    std::unique_ptr<QThread> later(
        QThread::create([&] { answered = QRBInstanceChannel(name("quit")).requestQuit(5000); }));
    later->start();
    QTRY_COMPARE(quitting.size(), 1);
    QTRY_VERIFY(later->isFinished());
    // The id to wait for, as the running client said it.
    QCOMPARE(answered, std::optional<qint64>(QCoreApplication::applicationPid()));
    QCOMPARE(shown.size(), 0);
}

void tst_QRBInstanceChannel::nobodyListening()
{
    QElapsedTimer clock;
    clock.start();
    QVERIFY(!QRBInstanceChannel(name("nobody")).requestShow(300));
    QVERIFY(!QRBInstanceChannel(name("nobody")).requestQuit(300));
    // Two waits of 300 ms make 600 ms; the rest is slack for a busy machine.
    QVERIFY(clock.elapsed() < 3000);
}

void tst_QRBInstanceChannel::onlyTheCommandCounts_data()
{
    QTest::addColumn<QByteArray>("sent");
    QTest::addColumn<int>("shows");
    QTest::addColumn<int>("quits");
    QTest::newRow("show") << QByteArray("show\n") << 1 << 0;
    QTest::newRow("quit") << QByteArray("quit\n") << 0 << 1;
    QTest::newRow("something else") << QByteArray("exit\n") << 0 << 0;
    // As long as "quit\n", five bytes, so length alone cannot decide.
    QTest::newRow("a command without its newline") << QByteArray("quit ") << 0 << 0;
    // 1 MiB without a newline: the listener has to hang up although no command ever completes.
    QTest::newRow("a flood") << QByteArray(1 << 20, 'x') << 0 << 0;
    QTest::newRow("the command, then more") << QByteArray("show\nquit\nshow\n") << 1 << 0;
}

void tst_QRBInstanceChannel::onlyTheCommandCounts()
{
    QFETCH(QByteArray, sent);
    QFETCH(int, shows);
    QFETCH(int, quits);
    QRBInstanceChannel running(name("commands"));
    QVERIFY(running.listen());
    QSignalSpy shown(&running, &QRBInstanceChannel::showRequested);
    QSignalSpy quitting(&running, &QRBInstanceChannel::quitRequested);
    QLocalSocket peer;
    peer.connectToServer(name("commands"));
    QVERIFY(peer.waitForConnected(2000));
    // Peer and listener share this thread, so the bytes are handled while the wait below runs the
    // event loop.
    peer.write(sent);
    // The running client closes the connection after the first command, whatever it was.
    QTRY_COMPARE(peer.state(), QLocalSocket::UnconnectedState);
    // Leaves time for a surplus signal to arrive; otherwise an expected count of 0 could pass too
    // early.
    QTest::qWait(20);
    QCOMPARE(shown.size(), shows);
    QCOMPARE(quitting.size(), quits);
}

void tst_QRBInstanceChannel::aSocketLeftBehindIsReplaced()
{
#ifdef Q_OS_UNIX
    // A client that was killed leaves its socket file; the next one, holding the lock, listens.
    QFile stale(name("stale"));
    // An empty ordinary file is enough to occupy the path, as binding a Unix socket fails on any
    // existing file.
    QVERIFY(stale.open(QIODevice::WriteOnly));
    stale.close();
#endif
    QRBInstanceChannel running(name("stale"));
    QVERIFY(running.listen());
}

QTEST_GUILESS_MAIN(tst_QRBInstanceChannel)
#include "tst_QRBInstanceChannel.moc"
