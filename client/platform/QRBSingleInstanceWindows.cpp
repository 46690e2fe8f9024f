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

bool QRBSingleInstance::waitForEnd(qint64 processId, int timeoutMs)
{
    // The mutex goes while the process is still ending, with its program and libraries still
    // mapped; only the process's own end frees them for an installer to replace.
    HANDLE process = ::OpenProcess(SYNCHRONIZE, FALSE, DWORD(processId));
    if (!process) // it has ended already, and its id is no more
        return ::GetLastError() == ERROR_INVALID_PARAMETER;
    const bool ended = ::WaitForSingleObject(process, DWORD(qMax(timeoutMs, 0))) == WAIT_OBJECT_0;
    ::CloseHandle(process);
    return ended;
}
