#pragma once

#include <QString>
#include <QtGlobal>

/// \brief Plays a short sound through the desktop's own sound server, for an event that a
/// notification did not sound already. Behind an interface so that a suite can see what plays.
class QRBSoundPlayer
{
public:
    QRBSoundPlayer() = default;
    virtual ~QRBSoundPlayer() = default;
    Q_DISABLE_COPY_MOVE(QRBSoundPlayer)

    /// Starts \a soundName of the freedesktop sound theme ("message-new-instant") and returns
    /// at once, without waiting for the sound server; where the platform has no such theme, its
    /// own notification sound plays instead.
    virtual void play(const QString &soundName) = 0;
};
