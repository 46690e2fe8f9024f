#include "QRBSingleInstance.h"

#include <QCryptographicHash>
#include <QDir>
#include <QStandardPaths>

#include <windows.h>

// A named mutex in this session's namespace: Windows releases it however the process ends. A
// lock file would outlive a killed process, and QLockFile takes it as held when a new process
// of the same name has the dead one's id (wine hands out the same ids after each start).
QRBSingleInstance::QRBSingleInstance()
{
    const QString dir = QStandardPaths::writableLocation(QStandardPaths::AppConfigLocation);
    const QByteArray profile = QCryptographicHash::hash(QDir(dir).absolutePath().toLower().toUtf8(),
                                                        QCryptographicHash::Sha256)
                                   .toHex()
                                   .left(24);
    const QString name = u"Local\\QRB-" + QString::fromLatin1(profile);
    m_mutex = ::CreateMutexW(nullptr, FALSE, reinterpret_cast<const wchar_t *>(name.utf16()));
    // Where no mutex can be made at all, run rather than refuse to start.
    m_first = m_mutex == nullptr || ::GetLastError() != ERROR_ALREADY_EXISTS;
}

QRBSingleInstance::~QRBSingleInstance()
{
    if (m_mutex)
        ::CloseHandle(m_mutex);
}
