#include "platform/QRBSingleInstance.h"

#include <QCoreApplication>
#include <QProcess>
#include <QStandardPaths>
#include <QTest>
#include <QThread>

#include <cstdio>
#include <cstring>

// One client per profile, in this process and across processes, and never a lock that outlives
// the process holding it, however it ended.
class tst_QRBSingleInstance : public QObject
{
    Q_OBJECT

private Q_SLOTS:
    void oneAtATime();
    void killedHolderLeavesNoLock();
};

void tst_QRBSingleInstance::oneAtATime()
{
    {
        const QRBSingleInstance first;
        QVERIFY(first.isFirst());
        const QRBSingleInstance second;
        QVERIFY(!second.isFirst());
    }
    // Released with its holder.
    const QRBSingleInstance again;
    QVERIFY(again.isFirst());
}

void tst_QRBSingleInstance::killedHolderLeavesNoLock()
{
    // Twice: where the system reuses a process id, the second holder may get the first's.
    for (int round = 0; round < 2; ++round) {
        QProcess holder;
        holder.start(QCoreApplication::applicationFilePath(), {"--hold"});
        QVERIFY(holder.waitForStarted());
        QByteArray said;
        QTRY_VERIFY_WITH_TIMEOUT((said += holder.readAllStandardOutput()).contains("held") ||
                                     holder.state() == QProcess::NotRunning,
                                 30000);
        QCOMPARE(said.trimmed(), "held");
        QCOMPARE(holder.state(), QProcess::Running);
        {
            const QRBSingleInstance instance;
            QVERIFY(!instance.isFirst());
        }
        holder.kill(); // no destructor, no clean-up of its own
        QVERIFY(holder.waitForFinished(30000));
        const QRBSingleInstance instance;
        QVERIFY2(instance.isFirst(), qPrintable(QString::number(round)));
    }
}

int main(int argc, char *argv[])
{
    QCoreApplication application(argc, argv);
    QCoreApplication::setOrganizationName("QRB");
    QCoreApplication::setApplicationName("QRB");
    // A profile of the test's own, never the user's.
    QStandardPaths::setTestModeEnabled(true);
    if (argc > 1 && std::strcmp(argv[1], "--hold") == 0) {
        const QRBSingleInstance instance;
        std::puts(instance.isFirst() ? "held" : "not first");
        std::fflush(stdout);
        for (;;)
            QThread::sleep(1);
    }
    tst_QRBSingleInstance test;
    return QTest::qExec(&test, argc, argv);
}

#include "tst_QRBSingleInstance.moc"
