#include "platform/QRBImages.h"

#include <QGuiApplication>
#include <QTest>

/// Runs without an application of QtTest's own: each test makes and ends its own.
class tst_QRBImages : public QObject
{
    Q_OBJECT

private Q_SLOTS:
    void iconsGoWithTheApplication();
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

QTEST_APPLESS_MAIN(tst_QRBImages)
#include "tst_QRBImages.moc"
