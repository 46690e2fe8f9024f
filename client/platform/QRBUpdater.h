#pragma once

#include <QtGlobal>

/// \brief The software-update facility. This build has no update channel of its own (Linux
/// users update through their package manager); macOS and Windows builds can bind a real
/// updater behind this interface.
class QRBUpdater final
{
    Q_DISABLE_COPY_MOVE(QRBUpdater)

public:
    static QRBUpdater &sharedUpdater();

    bool automaticallyDownloadsUpdates() const { return m_automaticallyDownloadsUpdates; }
    void setAutomaticallyDownloadsUpdates(bool enabled)
    {
        m_automaticallyDownloadsUpdates = enabled;
    }

private:
    QRBUpdater() = default;
    bool m_automaticallyDownloadsUpdates = false;
};
