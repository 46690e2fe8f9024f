#include "gui/QRBImages.h"

#include <QFile>
#include <QGuiApplication>
#include <QTest>

/// Runs without an application of QtTest's own: each test makes and ends its own.
class tst_QRBImages : public QObject
{
    Q_OBJECT

private Q_SLOTS:
    // First: a plugin that an earlier test loaded would stay loaded.
    void theTraysIconLoadsNoImagePlugin();
    void iconsGoWithTheApplication();
    void iconsDrawnForEachSize_data();
    void iconsDrawnForEachSize();
};

void tst_QRBImages::theTraysIconLoadsNoImagePlugin()
{
#ifndef Q_OS_LINUX
    QSKIP("reads the process's mappings from /proc");
#else
    // The tray's icon is read at start-up: Qt's own PNG reader serves it, and the GIF, ICO and
    // JPEG plugins (with libjpeg) are not loaded for it.
    char name[] = "tst_QRBImages";
    char *argv[] = {name, nullptr};
    int argc = 1;
    QGuiApplication application(argc, argv);
    QVERIFY(!QRBImages::imageAtEachSize(QStringLiteral("tray-badge")).isNull());
    QVERIFY(!QRBImages::imageAtEachSize(QStringLiteral("tray-attention")).isNull());
    QFile maps(QStringLiteral("/proc/self/maps"));
    QVERIFY(maps.open(QIODevice::ReadOnly));
    const QByteArray mapped = maps.readAll();
    QVERIFY2(!mapped.contains("/imageformats/"), "an image plugin was loaded");
#endif
}

void tst_QRBImages::iconsGoWithTheApplication()
{
    // Twice: a second application must be cleaned up as well as the first.
    for (int run = 0; run < 2; ++run) {
        QIcon kept;
        {
            char name[] = "tst_QRBImages";
            char *argv[] = {name, nullptr};
            int argc = 1;
            QGuiApplication application(argc, argv);
            kept = QRBImages::imageNamed(QStringLiteral("check.png"));
            QVERIFY(!kept.isNull());
            QVERIFY(!kept.isDetached()); // shared with the cache
            QCOMPARE(QRBImages::imageNamed(QStringLiteral("check.png")).cacheKey(),
                     kept.cacheKey()); // decoded once
        }
        // The cache let go of it with the application, not at the end of the process.
        QVERIFY(kept.isDetached());
    }
}

void tst_QRBImages::iconsDrawnForEachSize_data()
{
    QTest::addColumn<QString>("name");
    QTest::addColumn<QList<int>>("sizes");
    // What trays ask for: GNOME 16, Plasma 22, others 24, 32, 48; twice those at ratio 2.
    QTest::newRow("tray") << "tray-badge" << QList<int>{16, 22, 24, 32, 44, 48, 64, 96};
    QTest::newRow("application") << "qrb" << QList<int>{16, 22, 24, 32, 48, 64, 128, 256};
}

void tst_QRBImages::iconsDrawnForEachSize()
{
    QFETCH(QString, name);
    QFETCH(QList<int>, sizes);
    char arg0[] = "tst_QRBImages";
    char *argv[] = {arg0, nullptr};
    int argc = 1;
    QGuiApplication application(argc, argv);
    const QIcon icon = QRBImages::imageAtEachSize(name);
    QList<int> offered;
    for (const QSize &size : icon.availableSizes()) {
        QCOMPARE(size.width(), size.height());
        offered.append(size.width());
    }
    std::sort(offered.begin(), offered.end());
    QCOMPARE(offered, sizes);
    // Each comes as drawn, never scaled from another: the 16 px image is not the 22 px one
    // made smaller.
    const QPixmap small = icon.pixmap(QSize(16, 16));
    QCOMPARE(small.size(), QSize(16, 16));
    const QImage scaled = icon.pixmap(QSize(22, 22))
                              .toImage()
                              .scaled(16, 16, Qt::IgnoreAspectRatio, Qt::SmoothTransformation);
    QVERIFY(small.toImage().convertToFormat(scaled.format()) != scaled);
}

QTEST_APPLESS_MAIN(tst_QRBImages)
#include "tst_QRBImages.moc"
