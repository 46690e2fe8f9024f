/*
 * Drives QRBLogThrottle through the two functions it is built with: a sink that collects lines in
 * m_log and a clock that reads m_now. init() builds a fresh throttle before each test function and
 * each data row, so no held line carries over. The tests move m_now by hand, call log() or
 * flush(), and compare m_log with the exact lines expected.
 */
#include "QRBLogThrottle.h"

#include <QTest>

class tst_QRBLogThrottle : public QObject
{
    Q_OBJECT

private Q_SLOTS:
    void init();
    void repeats_data();
    void repeats();
    void kindsAreApart();
    void aQuietKindStartsAfresh();

private:
    QStringList m_log;
    qint64 m_now = 1'000'000;
    std::unique_ptr<QRBLogThrottle> m_throttle;
};

void tst_QRBLogThrottle::init()
{
    m_log.clear();
    m_now = 1'000'000;
    m_throttle = std::make_unique<QRBLogThrottle>(
        [this](const QString &line) { m_log.append(line); }, [this] { return m_now; });
}

void tst_QRBLogThrottle::repeats_data()
{
    QTest::addColumn<QList<int>>("at"); // ms after the first, one failure each
    QTest::addColumn<bool>("flushed");  // flush() 2 s after the first, as the store's timer does
    QTest::addColumn<QStringList>("log");
    QList<int> thousand;
    for (int i = 0; i < 1000; ++i)
        thousand.append(i);
    QTest::newRow("one") << QList<int>{0} << true << QStringList{"e0"};
    // The first line goes out at once; the other 999 are held, and the flush at 2000 ms reports
    // the last of them with their count and the time since e0.
    QTest::newRow("a thousand within the second, counted at the flush")
        << thousand << true << QStringList{"e0", "e999 (999 times in 2.0 s)"};
    // 10 and 20 are held; 1500 is past the second, so it goes out itself and counts all three.
    QTest::newRow("counted by the next one after the second")
        << QList<int>{0, 10, 20, 1500} << false << QStringList{"e0", "e1500 (3 times in 1.5 s)"};
    QTest::newRow("one a second, each logged")
        << QList<int>{0, 1000, 2000} << false << QStringList{"e0", "e1000", "e2000"};
    QTest::newRow("held until the next line or flush")
        << QList<int>{0, 999} << false << QStringList{"e0"};
}

void tst_QRBLogThrottle::repeats()
{
    QFETCH(QList<int>, at);
    QFETCH(bool, flushed);
    QFETCH(QStringList, log);
    const qint64 start = m_now;
    for (const int ms : at) {
        m_now = start + ms;
        m_throttle->log("lookup", "e" + QString::number(ms));
    }
    if (flushed) {
        m_now = start + 2000;
        m_throttle->flush();
    }
    QCOMPARE(m_log, log);
}

void tst_QRBLogThrottle::kindsAreApart()
{
    m_throttle->log("lookup", "a1");
    m_throttle->log("creates", "b1");
    m_throttle->log("lookup", "a2");
    // a2 is held behind a1, while b1 is not, as it is of another kind.
    QCOMPARE(m_log, (QStringList{"a1", "b1"}));
    m_now += 1000;
    m_throttle->flush();
    // A single held line comes out as it was, without a count.
    QCOMPARE(m_log, (QStringList{"a1", "b1", "a2"}));
}

void tst_QRBLogThrottle::aQuietKindStartsAfresh()
{
    m_throttle->log("lookup", "a1");
    m_now += 1000;
    m_throttle->flush(); // nothing held: forgotten
    m_now += 10;
    // 1010 ms after a1, so logged at once; a3 follows only 10 ms later and is held.
    m_throttle->log("lookup", "a2");
    m_now += 10;
    m_throttle->log("lookup", "a3");
    QCOMPARE(m_log, (QStringList{"a1", "a2"}));
}

QTEST_GUILESS_MAIN(tst_QRBLogThrottle)
#include "tst_QRBLogThrottle.moc"
