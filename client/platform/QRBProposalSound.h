#pragma once

#include "QRBSoundPlayer.h"
#include "QRBSystemSound.h"

#include <QString>

#include <memory>

class QSettings;

/// \brief "Play a sound when a match is proposed": the user's setting, on unless turned off,
/// and the sound. A notification service that plays sounds is handed notificationSound() with
/// the notification; where none does, play() plays it through the player.
class QRBProposalSound final
{
public:
    /// The freedesktop sound theme's sound for "a new instant message".
    static const char *const soundName;
    /// Where the setting is kept; absent means on.
    static const char *const settingKey;

    explicit QRBProposalSound(QSettings &settings, std::unique_ptr<QRBSoundPlayer> player =
                                                       std::make_unique<QRBSystemSound>());
    ~QRBProposalSound();
    Q_DISABLE_COPY_MOVE(QRBProposalSound)

    bool isEnabled() const;
    void setEnabled(bool enabled);
    /// The sound that a notification should carry: soundName, or none when turned off.
    QString notificationSound() const;
    /// Plays the sound through the player, unless turned off.
    void play();

private:
    QSettings &m_settings;
    std::unique_ptr<QRBSoundPlayer> m_player;
};
