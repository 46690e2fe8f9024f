#include "gui/QRBImages.h"

#include <QGuiApplication>
#include <QTest>

/// Runs without an application of QtTest's own: each test makes and ends its own.
class tst_QRBImages : public QObject
{
    Q_OBJECT

private Q_SLOTS:
    void iconsGoWithTheApplication();
    void iconsDrawnForEachSize_data();
    void iconsDrawnForEachSize();
};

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
