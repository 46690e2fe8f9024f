#include "QRBSingleInstance.h"

#include <QDeadlineTimer>
#include <QDir>
#include <QFile>
#include <QStandardPaths>
#include <QThread>

#ifdef Q_OS_UNIX
#include <cerrno>
#include <fcntl.h>
#include <sys/file.h>
#include <unistd.h>
#else
#include <QLockFile>
#endif

QRBSingleInstance::QRBSingleInstance()
{
    const QString dir = QStandardPaths::writableLocation(QStandardPaths::AppConfigLocation);
    QDir().mkpath(dir);
    const QString path = dir + u"/qrb.lock";
#ifdef Q_OS_UNIX
    // flock() ends with the process however it ends, so no lock is ever left stale; it is also
    // far cheaper at start-up than QLockFile, which probes the file system first.
    m_fd = ::open(QFile::encodeName(path).constData(), O_RDWR | O_CREAT | O_CLOEXEC, 0600);
    // Where no lock can be taken at all, run rather than refuse to start.
    m_first = m_fd < 0 || ::flock(m_fd, LOCK_EX | LOCK_NB) == 0 || errno != EWOULDBLOCK;
#else
    m_lock = std::make_unique<QLockFile>(path);
    m_lock->setStaleLockTime(0); // a live process holds it however long it runs
    m_first = m_lock->tryLock(0) || m_lock->error() == QLockFile::UnknownError;
#endif
}

QRBSingleInstance::~QRBSingleInstance()
{
#ifdef Q_OS_UNIX
    if (m_fd >= 0)
        ::close(m_fd);
#endif
}

bool QRBSingleInstance::waitForEnd(qint64 processId, int timeoutMs)
{
    Q_UNUSED(processId)
    // Unix lets a running program's files be replaced, so the lock's release, as the holder
    // leaves main(), is end enough. A process id would still answer while the holder is left
    // unreaped, or belong to another process already.
    const QDeadlineTimer deadline(timeoutMs);
    while (!QRBSingleInstance().isFirst()) {
        if (deadline.hasExpired())
            return false;
        QThread::msleep(20);
    }
    return true;
}
