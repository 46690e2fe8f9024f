/*
 * Exercises turning start at login on and off through the Windows registry. init() picks a fresh
 * key name, QRBAutostart writes or removes its value there, and separate QSettings objects on the
 * same key set up the start state and check the result. cleanup() then removes the keys. The last
 * test looks at the real Run key's name and command but does not write to it.
 */
#include "platform/QRBAutostart.h"

#include <QCoreApplication>
#include <QDir>
#include <QSettings>
#include <QTest>
#include <QUuid>

// Start at login on Windows: the value "QRB" under a Run key. Each test uses a key of its own
// under HKCU\Software\QRB tests, never the user's real Run key.
class tst_QRBAutostart : public QObject
{
    Q_OBJECT

private Q_SLOTS:
    void init();
    void cleanup();
    void writesTheQuotedCommand_data();
    void writesTheQuotedCommand();
    void removedAndOthersKept();
    void reflectsTheRegistry_data();
    void reflectsTheRegistry();
    void thisUsersRunKey();

private:
    // The key that QRBAutostart and the checking QSettings objects share, so both see the same
    // values.
    QString m_key;
};

// Only chooses a name; the key comes into being with the first value written to it.
void tst_QRBAutostart::init()
{
    m_key = u"HKEY_CURRENT_USER\\Software\\QRB tests\\" +
            QUuid::createUuid().toString(QUuid::WithoutBraces) + u"\\Run";
}

// Runs after failed tests too. Removing the "QRB tests" group also takes the parent keys named by
// UUID, which clearing the Run key alone would leave behind.
void tst_QRBAutostart::cleanup()
{
    QSettings(m_key, QSettings::NativeFormat).clear();
    QSettings(QStringLiteral("HKEY_CURRENT_USER\\Software"), QSettings::NativeFormat)
        .remove(QStringLiteral("QRB tests"));
}

void tst_QRBAutostart::writesTheQuotedCommand_data()
{
    QTest::addColumn<QString>("program");
    QTest::addColumn<QString>("command");
    QTest::newRow("plain") << "C:/QRB/qrb.exe"
                           << "\"C:\\QRB\\qrb.exe\"";
    QTest::newRow("a space in the user's name")
        << "C:/Users/Jane Doe/AppData/Local/Programs/QRB/qrb.exe"
        << "\"C:\\Users\\Jane Doe\\AppData\\Local\\Programs\\QRB\\qrb.exe\"";
    QTest::newRow("non-ASCII") << "C:/Users/Zoë/QRB/qrb.exe"
                               << "\"C:\\Users\\Zoë\\QRB\\qrb.exe\"";
}

void tst_QRBAutostart::writesTheQuotedCommand()
{
    QFETCH(QString, program);
    QFETCH(QString, command);
    const QRBAutostart autostart(m_key, QString(), program);
    QVERIFY(!autostart.isEnabled());
    QVERIFY(autostart.setEnabled(true));
    QCOMPARE(QSettings(m_key, QSettings::NativeFormat).value("QRB").toString(), command);
    QVERIFY(autostart.isEnabled());
    // Written again, it stays one value.
    QVERIFY(autostart.setEnabled(true));
    QCOMPARE(QSettings(m_key, QSettings::NativeFormat).childKeys(), QStringList{"QRB"});
}

void tst_QRBAutostart::removedAndOthersKept()
{
    // Stands for another program's entry in the same key, which must outlive both removals below.
    QSettings(m_key, QSettings::NativeFormat).setValue("Other", "\"C:\\Other\\other.exe\"");
    const QRBAutostart autostart(m_key, QString(), "C:/QRB/qrb.exe");
    QVERIFY(autostart.setEnabled(true));
    QVERIFY(autostart.setEnabled(false));
    QVERIFY(!autostart.isEnabled());
    // Removing what is not there succeeds too.
    QVERIFY(autostart.setEnabled(false));
    const QSettings run(m_key, QSettings::NativeFormat);
    QCOMPARE(run.childKeys(), QStringList{"Other"});
    QCOMPARE(run.value("Other").toString(), "\"C:\\Other\\other.exe\"");
}

// Any text that is not blank counts as enabled, even when it names a different path: isEnabled()
// does not compare the command with its own.
void tst_QRBAutostart::reflectsTheRegistry_data()
{
    QTest::addColumn<QVariant>("value");
    QTest::addColumn<bool>("enabled");
    QTest::newRow("none") << QVariant() << false;
    QTest::newRow("empty") << QVariant(QString()) << false;
    QTest::newRow("blank") << QVariant(QStringLiteral("  ")) << false;
    QTest::newRow("another path") << QVariant(QStringLiteral("\"D:\\old\\qrb.exe\"")) << true;
}

void tst_QRBAutostart::reflectsTheRegistry()
{
    QFETCH(QVariant, value);
    QFETCH(bool, enabled);
    // The invalid QVariant of the "none" row means that no value is written, which differs from
    // the "empty" row's empty string.
    if (value.isValid())
        QSettings(m_key, QSettings::NativeFormat).setValue("QRB", value);
    QCOMPARE(QRBAutostart(m_key, QString(), "C:/QRB/qrb.exe").isEnabled(), enabled);
}

void tst_QRBAutostart::thisUsersRunKey()
{
    QVERIFY(QRBAutostart::isSupported());
    // This object refers to the user's real key, so the test must not call setEnabled() on it.
    const QRBAutostart autostart = QRBAutostart::forThisUser();
    QCOMPARE(autostart.entryFile(),
             "HKEY_CURRENT_USER\\Software\\Microsoft\\Windows\\CurrentVersion\\Run");
    // Trimmed because just the command matters here, not white space around it.
    QCOMPARE(autostart.entryText().trimmed(),
             u'"' + QDir::toNativeSeparators(QCoreApplication::applicationFilePath()) + u'"');
}

QTEST_GUILESS_MAIN(tst_QRBAutostart)
#include "tst_QRBAutostartWindows.moc"
