#pragma once

#include <QObject>

#include <memory>

class QRBMatch;
class QRBMatchFoundController;
class QRBBalloonNotifier;
class QRBNotifier;
class QRBProposalSound;
class QSystemTrayIcon;

/// \brief Tells the user of a proposed match, and takes the telling back once it is settled.
///
/// On X11 the match window comes forward by itself, without the keyboard, and a desktop
/// notification goes with it. On Wayland no window comes forward without taking the keyboard:
/// there the notification comes first, and the window when the user chooses it, or by itself
/// when no notification can be shown, cannot be delivered, or was dismissed unseen.
class QRBMatchAnnouncer final : public QObject
{
    Q_OBJECT
    Q_DISABLE_COPY_MOVE(QRBMatchAnnouncer)

public:
    QRBMatchAnnouncer(QRBMatch &match, QRBMatchFoundController &matchFoundWindow,
                      QRBProposalSound &sound, QObject *parent = nullptr);
    ~QRBMatchAnnouncer() override;

    /// "A match has been proposed at: " and the table of \a match, as the notification says it.
    static QString proposalText(const QRBMatch &match);
#ifdef QRB_DBUS
    /// It asks the bus about the notification service once watchService() is called on it (the
    /// application does so once the tray item stands) or at its first notification.
    QRBNotifier *notifier() const
    {
        return m_notifier.get();
    }
#elif defined(Q_OS_WIN)
    /// Windows' tray icon shows the notification itself; without one nothing is shown.
    void setTrayIcon(QSystemTrayIcon *icon);
#endif

private:
    void announceMatch();
    void showAnnouncedMatch(const QString &activationToken);
    void showUnannouncedMatch(const char *why);

    QRBMatch &m_match;
    QRBMatchFoundController &m_window;
    QRBProposalSound &m_sound;
    // The match that sounded last: a proposal of the same match again is no news.
    QString m_soundedMatch;
#ifdef QRB_DBUS
    std::unique_ptr<QRBNotifier> m_notifier;
#elif defined(Q_OS_WIN)
    std::unique_ptr<QRBBalloonNotifier> m_notifier;
#endif
};
