#pragma once

#include <QDBusConnection>
#include <QObject>
#include <QString>

#include <chrono>
#include <functional>
#include <optional>
#include <utility>

class QDBusMessage;
class QDBusPendingCall;

/// \brief Desktop notifications through org.freedesktop.Notifications, where such a service is
/// on the session bus or the bus can start one. It works with or without a tray, and on Wayland
/// it is what reaches the user when no window can be raised.
class QRBNotifier final : public QObject
{
    Q_OBJECT
    Q_DISABLE_COPY_MOVE(QRBNotifier)

public:
    static const char *const service;
    /// How long a call may wait while the bus starts the service: dbus-daemon's own limit for a
    /// start is far longer, but a service that takes this long is as good as none.
    static constexpr std::chrono::milliseconds startTimeout = std::chrono::seconds(30);
    /// How long a call to a running service may take.
    static constexpr std::chrono::milliseconds callTimeout = std::chrono::seconds(5);

    /// When the notifier first asks the bus about the service: at once, or at watchService()
    /// (or the first notify()), so that start-up can leave the bus's round trips until what the
    /// user waits for is there.
    enum class Watch { AtOnce, WhenAsked };

    explicit QRBNotifier(const QDBusConnection &connection, Watch watch = Watch::AtOnce,
                         QObject *parent = nullptr);
    ~QRBNotifier() override;

    /// Begins to follow whether a service is there, unless it already does. Until the bus has
    /// answered, no service is known (isServiceAvailable() is false) and a notification waits.
    void watchService();
    bool isWatchingService() const { return m_watching; }

    /// Shows \a summary and \a body (plain texts), replacing the notification sent before.
    /// Does nothing when no notification service is there; never waits on the bus. With
    /// \a soundName, a sound of the freedesktop theme, a service that plays sounds plays it with
    /// the notification; otherwise soundNotPlayed() hands it back.
    void notify(const QString &summary, const QString &body, const QString &soundName = {});
    /// Takes the last notification off the screen, also one whose id the service has not
    /// returned yet; a notification still waiting to be sent is dropped.
    void withdraw();
    /// Whether a notification would reach a service now, running or started by the bus, as
    /// last heard from the bus; false while the bus has not answered yet (a wedged bus
    /// delivers none either).
    bool isServiceAvailable() const
    {
        return m_connection.isConnected() &&
               (m_serviceRegistered.value_or(false) || m_serviceActivatable.value_or(false));
    }

Q_SIGNALS:
    /// The user chose the notification; \a activationToken is the platform's token for raising
    /// a window (empty where the service gives none).
    void activated(const QString &activationToken);
    /// The user dismissed the notification, or the service let it go, without choosing it.
    void closedUnseen();
    /// A notification reached no service after all: the bus knows none, could not start one,
    /// or the service did not answer in time.
    void undelivered();
    /// A notification that was to sound \a soundName reached no service that plays it: no
    /// service at all, one without sounds, or one that failed; the caller may play it.
    void soundNotPlayed(const QString &soundName);

private Q_SLOTS:
    void actionInvoked(uint id, const QString &actionKey);
    void activationToken(uint id, const QString &token);
    void notificationClosed(uint id, uint reason);

private:
    void askBus(const QString &method, const std::function<void(const QDBusMessage &)> &answer);
    void lookForActivatableService();
    void serviceKnown();
    /// Whether the bus has said enough to decide: a yes from either answer, or a no from both.
    bool serviceDecided() const
    {
        return m_serviceRegistered.value_or(false) || m_serviceActivatable.value_or(false) ||
               (m_serviceRegistered && m_serviceActivatable);
    }
    void send(const QString &summary, const QString &body, bool bodyMarkup, bool playsSounds);
    void sent(uint id, bool delivered);
    void closeNotification(uint id);
    QDBusPendingCall callService(const QString &method, const QVariantList &arguments);

    QDBusConnection m_connection;
    bool m_watching = false;
    // Both unknown until the bus first answers.
    std::optional<bool> m_serviceRegistered;
    std::optional<bool> m_serviceActivatable;
    struct Waiting
    {
        QString summary, body, soundName;
    };
    // The latest notification not sent yet: the bus has not answered, or one is on its way.
    std::optional<Waiting> m_waiting;
    // The sound of the notification on its way, until a service has taken it to play.
    QString m_sendingSound;
    // One notification at a time is on its way, so that the next one knows the id to replace.
    bool m_sending = false;
    // withdraw() came while the notification was on its way: it is closed once its id is back.
    bool m_withdrawnWhileSending = false;
    uint m_lastId = 0;
    QString m_token;
    // What the service said of a notification whose id our Notify's answer has not brought yet:
    // a service may send its signals before that answer is handled.
    uint m_earlyId = 0;
    QString m_earlyToken;
    bool m_earlyClick = false;
};
