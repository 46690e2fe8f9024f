#include "QRBSystemSound.h"

#include <qt_windows.h>

#include <mmsystem.h>

// Windows plays its sounds on threads of its own and returns at once: nothing to keep here.
struct QRBSystemSound::Backend
{
};

QRBSystemSound::QRBSystemSound() = default;

QRBSystemSound::~QRBSystemSound() = default;

void QRBSystemSound::play(const QString &)
{
    // The sound that the user's sound scheme gives notifications; a scheme that has none gets
    // the information sound.
    if (!PlaySoundW(L"Notification.Default", nullptr, SND_ALIAS | SND_ASYNC | SND_NODEFAULT))
        MessageBeep(MB_ICONASTERISK);
}
