#include "QRBSingleInstance.h"

#include <QDir>
#include <QStandardPaths>

QRBSingleInstance::QRBSingleInstance()
{
    const QString dir = QStandardPaths::writableLocation(QStandardPaths::AppConfigLocation);
    QDir().mkpath(dir);
    m_lock = std::make_unique<QLockFile>(dir + u"/qrb.lock");
    m_lock->setStaleLockTime(0); // a live process holds it however long it runs
    m_first = m_lock->tryLock(0);
    // A lock whose owner is gone is stale and is removed by tryLock itself; if the check could
    // not tell, run rather than refuse to start.
    if (!m_first && m_lock->error() == QLockFile::UnknownError)
        m_first = true;
}
