#include "platform/QRBSingleInstance.h"

#include <QCoreApplication>
#include <QDeadlineTimer>
#include <QProcess>
#include <QStandardPaths>
#include <QTest>
#include <QThread>

#include <cstdio>
#include <cstring>
#include <memory>

// One client per profile, in this process and across processes, and never a lock that outlives
// the process holding it, however it ended.
class tst_QRBSingleInstance : public QObject
{
    Q_OBJECT

private Q_SLOTS:
    void oneAtATime();
    void killedHolderLeavesNoLock();
    void waitsForTheHoldersEnd();

private:
    // Starts this test as a process that takes the lock and holds it until it is killed.
    static bool startHolder(QProcess &holder);
};

bool tst_QRBSingleInstance::startHolder(QProcess &holder)
{
    holder.start(QCoreApplication::applicationFilePath(), {"--hold"});
    if (!holder.waitForStarted())
        return false;
    QByteArray said;
    QDeadlineTimer deadline(30000);
    while (!said.contains("held") && holder.state() == QProcess::Running && !deadline.hasExpired())
        if (holder.waitForReadyRead(int(deadline.remainingTime())))
            said += holder.readAllStandardOutput();
    return said.trimmed() == "held" && holder.state() == QProcess::Running;
}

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
        QVERIFY(startHolder(holder));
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

// What qrb --quit waits for before an installer replaces the files: the holder's end, not only
// its answer.
void tst_QRBSingleInstance::waitsForTheHoldersEnd()
{
    QProcess holder;
    QVERIFY(startHolder(holder));
    QVERIFY(!QRBSingleInstance::waitForEnd(holder.processId(), 200));
    const qint64 processId = holder.processId();
    bool ended = false;
    std::unique_ptr<QThread> waiting(QThread::create(
        [processId, &ended] { ended = QRBSingleInstance::waitForEnd(processId, 30000); }));
    waiting->start();
    holder.kill();
    QVERIFY(waiting->wait(35000));
    QVERIFY(ended);
    const QRBSingleInstance instance;
    QVERIFY(instance.isFirst());
    holder.waitForFinished(30000);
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
