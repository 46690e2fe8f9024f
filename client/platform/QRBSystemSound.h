#pragma once

#include "QRBSoundPlayer.h"

#include <memory>

/// \brief The platform's sound player: libcanberra with the freedesktop sound theme on Linux
/// and the BSDs, loaded when first asked for so that QRB runs without it; the
/// "Notification.Default" sound on Windows. Where neither exists, nothing plays.
class QRBSystemSound final : public QRBSoundPlayer
{
public:
    QRBSystemSound();
    ~QRBSystemSound() override;
    Q_DISABLE_COPY_MOVE(QRBSystemSound)

    void play(const QString &soundName) override;

private:
    struct Backend;
    std::unique_ptr<Backend> m_backend;
};
