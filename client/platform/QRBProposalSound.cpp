/*
 * Gates one sound behind one stored setting, for two outlets: the name handed to a notification
 * and direct playback. Both read the setting afresh on each call, so a change applies from the
 * next proposal on without anything being told of it.
 */
#include "QRBProposalSound.h"

#include <QSettings>

const char *const QRBProposalSound::soundName = "message-new-instant";
const char *const QRBProposalSound::settingKey = "playSoundOnProposal";

QRBProposalSound::QRBProposalSound(QSettings &settings, std::unique_ptr<QRBSoundPlayer> player)
    : m_settings(settings)
    , m_player(std::move(player))
{}

QRBProposalSound::~QRBProposalSound() = default;

bool QRBProposalSound::isEnabled() const
{
    // Read back as "true" or "false" after a restart; toBool() takes both.
    return m_settings.value(QLatin1String(settingKey), true).toBool();
}

void QRBProposalSound::setEnabled(bool enabled)
{
    m_settings.setValue(QLatin1String(settingKey), enabled);
}

QString QRBProposalSound::notificationSound() const
{
    return isEnabled() ? QString::fromLatin1(soundName) : QString();
}

void QRBProposalSound::play()
{
    // A null player is accepted and makes this do nothing.
    if (isEnabled() && m_player)
        m_player->play(QString::fromLatin1(soundName));
}
