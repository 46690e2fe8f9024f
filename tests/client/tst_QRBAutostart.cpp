/*
 * Exercises turning start at login on and off through a desktop entry file, in a scratch directory
 * instead of the user's profile. init() makes a new directory for each test; write() puts starting
 * files there, a QRBAutostart built on explicit paths acts on them, and read() or isEnabled()
 * shows the outcome. The last test goes through forThisUser() instead, with the XDG variables
 * pointed into the same directory. Slots ending in _data supply the rows for the test whose name
 * they share.
 */
#include "platform/QRBAutostart.h"

#include <QCoreApplication>
#include <QDir>
#include <QFile>
#include <QTemporaryDir>
#include <QTest>

class tst_QRBAutostart : public QObject
{
    Q_OBJECT

private Q_SLOTS:
    void init();
    void writtenFromTheInstalledEntry();
    void writtenWithoutAnInstalledEntry();
    void removed();
    void reflectsTheFile_data();
    void reflectsTheFile();
    void failedWriteChangesNothing();
    void execValue_data();
    void execValue();
    void thisUsersFolderIsXdgConfigHome();

private:
    // Nothing creates the folder here, so in a test that wrote no file into it, setEnabled(true)
    // has to make config/autostart as well.
    QString entryPath() const
    {
        return m_dir->filePath(QStringLiteral("config/autostart/qrb.desktop"));
    }
    // Creates the parent folders first. A failure ends the whole run with qFatal(), because
    // QVERIFY returns without a value and so cannot be used in a function that returns one.
    QString write(const QString &name, const QByteArray &text) const
    {
        const QString path = m_dir->filePath(name);
        QDir().mkpath(QFileInfo(path).absolutePath());
        QFile file(path);
        if (!file.open(QIODevice::WriteOnly))
            qFatal("cannot write %s", qPrintable(path));
        file.write(text);
        return path;
    }
    // A missing file and an empty one both read as an empty string, so tests that care about the
    // difference ask QFile::exists().
    QString read(const QString &path) const
    {
        QFile file(path);
        return file.open(QIODevice::ReadOnly) ? QString::fromUtf8(file.readAll()) : QString();
    }

    // Replaced by init() before each test; the old directory is deleted with its object, so no
    // entry carries over to the next test or row.
    std::unique_ptr<QTemporaryDir> m_dir;
};

void tst_QRBAutostart::init()
{
    m_dir = std::make_unique<QTemporaryDir>();
    QVERIFY(m_dir->isValid());
}

void tst_QRBAutostart::writtenFromTheInstalledEntry()
{
    // Holds what must not be carried over: Hidden, TryExec and OnlyShowIn can each keep a desktop
    // from starting the entry, Exec names another command, and the action group has a Name and an
    // Exec of its own that must not be mixed up with the main ones.
    const QString installed = write(QStringLiteral("share/applications/qrb.desktop"),
                                    "[Desktop Entry]\nType=Application\nName=QRB\nIcon=qrb\n"
                                    "Exec=qrb\nTryExec=qrb\nHidden=true\nOnlyShowIn=KDE;\n"
                                    "Categories=Network;Game;\n\n[Desktop Action New]\n"
                                    "Name=New\nExec=qrb --new\n");
    const QRBAutostart autostart(entryPath(), installed, QStringLiteral("/usr/bin/qrb"));
    QVERIFY(!autostart.isEnabled());
    QVERIFY(autostart.setEnabled(true));
    QVERIFY(autostart.isEnabled());
    // The desktop's name and icon stay; the command is ours; nothing keeps it from starting.
    QCOMPARE(read(entryPath()), QStringLiteral("[Desktop Entry]\nType=Application\nName=QRB\n"
                                               "Icon=qrb\nCategories=Network;Game;\n"
                                               "Exec=/usr/bin/qrb\n"
                                               "X-GNOME-Autostart-enabled=true\n"));
    // Written again, it is the same file.
    QVERIFY(autostart.setEnabled(true));
    // The second write must replace the first text rather than append to it.
    QCOMPARE(read(entryPath()), autostart.entryText());
}

void tst_QRBAutostart::writtenWithoutAnInstalledEntry()
{
    // Three sources that cannot serve as a template: no path at all, a path without a file, and an
    // entry that is a link instead of an application. All must lead to the same built-in text.
    for (const QString &installed :
         {QString(), m_dir->filePath(QStringLiteral("missing.desktop")),
          write(QStringLiteral("link.desktop"), "[Desktop Entry]\nType=Link\nName=QRB\n")}) {
        const QRBAutostart autostart(entryPath(), installed,
                                     QStringLiteral("/home/me/src/qrb/build/default/client/qrb"));
        QVERIFY(autostart.setEnabled(true));
        const QString text = read(entryPath());
        QVERIFY2(text.startsWith(u"[Desktop Entry]\nType=Application\nName=QRB\n"),
                 qPrintable(text));
        // The newlines on both sides make this match a whole line, so a longer key or value would
        // not pass.
        QVERIFY(text.contains(u"\nIcon=qrb\n"));
        QVERIFY(text.contains(u"\nExec=/home/me/src/qrb/build/default/client/qrb\n"));
        QVERIFY(autostart.isEnabled());
    }
}

void tst_QRBAutostart::removed()
{
    const QRBAutostart autostart(entryPath(), QString(), QStringLiteral("/usr/bin/qrb"));
    QVERIFY(autostart.setEnabled(false)); // nothing there: nothing to do
    QVERIFY(autostart.setEnabled(true));
    QVERIFY(QFile::exists(entryPath()));
    QVERIFY(autostart.setEnabled(false));
    QVERIFY(!QFile::exists(entryPath()));
    QVERIFY(!autostart.isEnabled());
    // Only the entry goes; the folder and its other entries stay.
    write(QStringLiteral("config/autostart/other.desktop"), "[Desktop Entry]\n");
    QVERIFY(autostart.setEnabled(true));
    QVERIFY(autostart.setEnabled(false));
    QVERIFY(QFile::exists(m_dir->filePath(QStringLiteral("config/autostart/other.desktop"))));
}

// An existing file counts as enabled unless its [Desktop Entry] group says Hidden=true or
// X-GNOME-Autostart-enabled=false.
void tst_QRBAutostart::reflectsTheFile_data()
{
    QTest::addColumn<QByteArray>("text");
    QTest::addColumn<bool>("enabled");
    QTest::newRow("plain entry") << QByteArray("[Desktop Entry]\nType=Application\nExec=qrb\n")
                                 << true;
    // With no key to turn it off, even an empty file counts as enabled.
    QTest::newRow("empty file") << QByteArray() << true;
    QTest::newRow("Hidden=true") << QByteArray("[Desktop Entry]\nExec=qrb\nHidden=true\n") << false;
    QTest::newRow("Hidden=false") << QByteArray("[Desktop Entry]\nHidden=false\n") << true;
    QTest::newRow("turned off in GNOME")
        << QByteArray("[Desktop Entry]\nX-GNOME-Autostart-enabled=false\n") << false;
    QTest::newRow("spaces around =")
        << QByteArray("[Desktop Entry]\nX-GNOME-Autostart-enabled = false\n") << false;
    QTest::newRow("Hidden in another group")
        << QByteArray("[Desktop Entry]\nExec=qrb\n[Desktop Action x]\nHidden=true\n") << true;
}

void tst_QRBAutostart::reflectsTheFile()
{
    QFETCH(QByteArray, text);
    QFETCH(bool, enabled);
    // Built before the file is written, so the rows that expect true pass only if isEnabled()
    // looks at the disk when it is called.
    const QRBAutostart autostart(entryPath(), QString(), QStringLiteral("/usr/bin/qrb"));
    write(QStringLiteral("config/autostart/qrb.desktop"), text);
    QCOMPARE(autostart.isEnabled(), enabled);
}

void tst_QRBAutostart::failedWriteChangesNothing()
{
    // The autostart folder cannot be made: a file stands where it would be.
    write(QStringLiteral("config/autostart"), "not a folder");
    const QRBAutostart autostart(entryPath(), QString(), QStringLiteral("/usr/bin/qrb"));
    // The entry's parent path is a regular file, so the failure has to come back as false, and the
    // file in the way must keep its text.
    QVERIFY(!autostart.setEnabled(true));
    QVERIFY(!autostart.isEnabled());
    QCOMPARE(read(m_dir->filePath(QStringLiteral("config/autostart"))),
             QStringLiteral("not a folder"));
}

// Expected values carry two layers of escaping: a backslash before special characters inside the
// quotes, then each backslash doubled for the file's string format. So $ becomes \\$ in the file,
// and one backslash becomes two and then four. A percent sign is doubled because it starts a field
// code in Exec, and needs no quotes.
void tst_QRBAutostart::execValue_data()
{
    QTest::addColumn<QString>("program");
    QTest::addColumn<QString>("value");
    QTest::newRow("plain") << "/usr/bin/qrb"
                           << "/usr/bin/qrb";
    QTest::newRow("blank") << "/home/a b/qrb"
                           << "\"/home/a b/qrb\"";
    QTest::newRow("dollar") << "/opt/$x/qrb"
                            << "\"/opt/\\\\$x/qrb\"";
    QTest::newRow("quote") << "/opt/a\"b/qrb"
                           << "\"/opt/a\\\\\"b/qrb\"";
    QTest::newRow("backslash") << "/opt/a\\b/qrb"
                               << "\"/opt/a\\\\\\\\b/qrb\"";
    QTest::newRow("percent") << "/opt/100%/qrb"
                             << "/opt/100%%/qrb";
    QTest::newRow("newline") << "/opt/a\nb/qrb"
                             << "\"/opt/a\\nb/qrb\"";
    QTest::newRow("semicolon") << "/opt/a;b/qrb"
                               << "\"/opt/a;b/qrb\"";
}

void tst_QRBAutostart::execValue()
{
    QFETCH(QString, program);
    QFETCH(QString, value);
    QCOMPARE(QRBAutostart::execValue(program), value);
}

void tst_QRBAutostart::thisUsersFolderIsXdgConfigHome()
{
    // These variables stay set for the rest of the process; the other tests are unaffected because
    // they pass their paths explicitly.
    const QByteArray config = QFile::encodeName(m_dir->filePath(QStringLiteral("config")));
    const QByteArray data = QFile::encodeName(m_dir->filePath(QStringLiteral("share")));
    qputenv("XDG_CONFIG_HOME", config);
    // Both data variables lead to a folder that was not created, so a copy of QRB installed on the
    // machine cannot supply the entry.
    qputenv("XDG_DATA_HOME", data);
    qputenv("XDG_DATA_DIRS", data);
    const QRBAutostart autostart = QRBAutostart::forThisUser();
    QCOMPARE(autostart.entryFile(), entryPath());
    // Not installed: the running binary is the command.
    QVERIFY(autostart.entryText().contains(
        u"\nExec=" + QRBAutostart::execValue(QCoreApplication::applicationFilePath()) + u'\n'));
}

// A QCoreApplication is enough here, so the test runs without a display.
QTEST_GUILESS_MAIN(tst_QRBAutostart)
#include "tst_QRBAutostart.moc"
