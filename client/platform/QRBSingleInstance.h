#pragma once

#include <QLockFile>

#include <memory>

/// \brief One running client per user and settings profile: two would poll twice and fight
/// over the settings.
class QRBSingleInstance final
{
    Q_DISABLE_COPY_MOVE(QRBSingleInstance)

public:
    /// Takes the lock beside the application's settings; a lock left by a crashed run is taken
    /// over.
    QRBSingleInstance();
    bool isFirst() const { return m_first; }

private:
    std::unique_ptr<QLockFile> m_lock;
    bool m_first = false;
};
