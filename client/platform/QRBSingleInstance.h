#pragma once

#include <QtGlobal>

#include <memory>

class QLockFile;

/// \brief One running client per user and settings profile: two would poll twice and fight
/// over the settings.
class QRBSingleInstance final
{
    Q_DISABLE_COPY_MOVE(QRBSingleInstance)

public:
    /// Takes the lock beside the application's settings.
    QRBSingleInstance();
    ~QRBSingleInstance();
    bool isFirst() const { return m_first; }

    /// Waits until the holder of the lock, process \a processId, has ended, so that its files
    /// can be replaced: on Windows the process itself, elsewhere its lock. False when it still
    /// runs after \a timeoutMs.
    static bool waitForEnd(qint64 processId, int timeoutMs);

private:
    bool m_first = false;
#ifdef Q_OS_WIN
    void *m_mutex = nullptr; // a HANDLE
#elif defined(Q_OS_UNIX)
    int m_fd = -1;
#else
    std::unique_ptr<QLockFile> m_lock;
#endif
};
