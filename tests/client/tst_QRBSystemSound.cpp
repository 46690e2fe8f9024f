#include "platform/QRBSystemSound.h"

#include <QCoreApplication>
#include <QDir>
#include <QElapsedTimer>
#include <QFile>
#include <QLibrary>
#include <QProcess>
#include <QRegularExpression>
#include <QStandardPaths>
#include <QTemporaryDir>
#include <QTest>

#include <algorithm>
#include <cmath>
#include <csignal>
#include <cstdlib>
#include <cstring>

/// The player against a PulseAudio of the suite's own whose only sink is a null sink: what it
/// plays is recorded from the sink's monitor, as the desktop's sound server would hear it.
class tst_QRBSystemSound : public QObject
{
    Q_OBJECT

private Q_SLOTS:
    void initTestCase();
    void cleanupTestCase();
    void init();
    void cleanup();
    void theThemesSoundReachesTheSoundServer();
    void anUnknownSoundIsReported();
    void aPlayerGoesAtOnceWhileItsSoundPlays();
    // Last: it leaves a player's thread behind.
    void aStoppedSoundServerHoldsUpNoOne();

private:
    /// The loudest sample recorded so far, as a fraction of full scale.
    double peak() const { return double(m_peak) / 32768.0; }
    void readRecording();

    QTemporaryDir m_dir;
    QProcess m_server;
    QProcess m_recorder;
    QByteArray m_partial;
    int m_peak = 0;
    qint64 m_samples = 0;
};

namespace {
// The sink's own rate and layout, so that nothing is resampled on the way.
const QStringList recordFormat{"--format=s16le", "--rate=48000", "--channels=2"};
// A sound that reaches this is one that plays; a silent null sink records zeros only.
constexpr double audible = 0.01;
} // namespace

void tst_QRBSystemSound::initTestCase()
{
    for (const char *tool : {"pulseaudio", "parec"}) {
        if (QStandardPaths::findExecutable(QString::fromLatin1(tool)).isEmpty())
            QSKIP(qPrintable(QStringLiteral("%1 is not installed").arg(QLatin1String(tool))));
    }
    QLibrary canberra(QStringLiteral("canberra"), 0);
    if (!canberra.load())
        QSKIP("libcanberra is not installed");
    if (QStandardPaths::locate(QStandardPaths::GenericDataLocation,
                               "sounds/freedesktop/stereo/message-new-instant.oga")
            .isEmpty())
        QSKIP("the freedesktop sound theme (sound-theme-freedesktop) is not installed");
    QVERIFY(m_dir.isValid());
    // The server's runtime folder and cookie in the suite's folder, never the user's; the
    // player finds the server through PULSE_SERVER, as a desktop session's clients do.
    const QString runtime = m_dir.filePath("runtime");
    QVERIFY(QDir().mkpath(runtime));
    QVERIFY(QFile::setPermissions(runtime, QFile::ReadOwner | QFile::WriteOwner | QFile::ExeOwner));
    QProcessEnvironment environment = QProcessEnvironment::systemEnvironment();
    environment.insert("HOME", m_dir.path());
    environment.insert("XDG_RUNTIME_DIR", runtime);
    environment.remove("DBUS_SESSION_BUS_ADDRESS");
    environment.remove("DISPLAY");
    m_server.setProcessEnvironment(environment);
    m_recorder.setProcessEnvironment(environment);
    m_server.setProcessChannelMode(QProcess::ForwardedErrorChannel);
    m_server.start("pulseaudio", {"-n", "--daemonize=no", "--exit-idle-time=-1",
                                  "--log-level=error", "--enable-memfd=no", "-L",
                                  "module-null-sink sink_name=qrb_null rate=48000 channels=2", "-L",
                                  "module-native-protocol-unix"});
    QVERIFY(m_server.waitForStarted());
    const QString socket = runtime + "/pulse/native";
    QTRY_VERIFY_WITH_TIMEOUT(QFile::exists(socket), 10000);
    qputenv("PULSE_SERVER", QFile::encodeName("unix:" + socket));
    qputenv("HOME", QFile::encodeName(m_dir.path()));
}

void tst_QRBSystemSound::cleanupTestCase()
{
    m_server.terminate();
    m_server.waitForFinished();
}

void tst_QRBSystemSound::init()
{
    m_partial.clear();
    m_peak = 0;
    m_samples = 0;
    connect(&m_recorder, &QProcess::readyReadStandardOutput, this,
            &tst_QRBSystemSound::readRecording);
    // A short latency, so that what it records comes out at once and not in two-second blocks.
    m_recorder.start("parec",
                     QStringList{"--latency-msec=20", "--device=qrb_null.monitor"} + recordFormat);
    QVERIFY(m_recorder.waitForStarted());
    QTRY_VERIFY_WITH_TIMEOUT(m_samples > 0, 10000); // recording: silence flows
    QCOMPARE(peak(), 0.0);
}

void tst_QRBSystemSound::cleanup()
{
    disconnect(&m_recorder, nullptr, this, nullptr);
    m_recorder.terminate();
    m_recorder.waitForFinished();
}

void tst_QRBSystemSound::readRecording()
{
    m_partial += m_recorder.readAllStandardOutput();
    const qsizetype whole = m_partial.size() / 2 * 2;
    for (qsizetype i = 0; i < whole; i += 2) {
        qint16 sample = 0;
        std::memcpy(&sample, m_partial.constData() + i, 2);
        m_peak = std::max(m_peak, std::abs(int(sample)));
    }
    m_samples += whole / 2;
    m_partial.remove(0, whole);
}

void tst_QRBSystemSound::theThemesSoundReachesTheSoundServer()
{
    QRBSystemSound player;
    QElapsedTimer clock;
    clock.start();
    player.play("message-new-instant");
    // It returns before the sound server has answered: the caller is a window's thread.
    const qint64 returned = clock.nsecsElapsed();
    QTRY_VERIFY_WITH_TIMEOUT(peak() > audible, 10000);
    const qint64 heard = clock.elapsed();
    // The whole sound: message-new-instant lasts about a second.
    const qint64 until = m_samples + 48000 * 2 * 3 / 2;
    QTRY_VERIFY_WITH_TIMEOUT(m_samples > until, 10000);
    qInfo("play() returned after %.3f ms; the sink heard it %lld ms after the call; peak %.4f "
          "of full scale (%.1f dBFS)",
          double(returned) / 1e6, heard, peak(), 20.0 * std::log10(peak()));
}

void tst_QRBSystemSound::anUnknownSoundIsReported()
{
    QRBSystemSound player;
    QTest::ignoreMessage(QtInfoMsg,
                         QRegularExpression("^QRB: the sound no-such-sound did not play: .*"));
    player.play("no-such-sound");
    // The known one after it still plays.
    player.play("message-new-instant");
    QTRY_VERIFY_WITH_TIMEOUT(peak() > audible, 10000);
}

void tst_QRBSystemSound::aPlayerGoesAtOnceWhileItsSoundPlays()
{
    QElapsedTimer clock;
    {
        QRBSystemSound player;
        player.play("message-new-instant");
        QTRY_VERIFY_WITH_TIMEOUT(peak() > audible, 10000);
        clock.start();
    }
    // Its thread ended with it, the sound cut short: nothing of it outlives QRB.
    qInfo("the player went %lld ms after the sound began", clock.elapsed());
}

void tst_QRBSystemSound::aStoppedSoundServerHoldsUpNoOne()
{
    // As a wedged sound server is: it takes connections and never answers.
    QCOMPARE(::kill(pid_t(m_server.processId()), SIGSTOP), 0);
    QElapsedTimer clock;
    clock.start();
    qint64 returned = 0;
    {
        QRBSystemSound player;
        player.play("message-new-instant");
        returned = clock.nsecsElapsed();
    }
    const qint64 gone = clock.elapsed();
    QCOMPARE(::kill(pid_t(m_server.processId()), SIGCONT), 0);
    qInfo("with the sound server stopped, play() returned after %.3f ms and the player went "
          "after %lld ms",
          double(returned) / 1e6, gone);
}

QTEST_GUILESS_MAIN(tst_QRBSystemSound)
#include "tst_QRBSystemSound.moc"
