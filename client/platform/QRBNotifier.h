#pragma once

#include <QDBusConnection>
#include <QObject>
#include <QString>

#include <optional>
#include <utility>

/// \brief Desktop notifications through org.freedesktop.Notifications, where such a service is
/// on the session bus. It works with or without a tray, and on Wayland it is what reaches the
/// user when no window can be raised.
class QRBNotifier final : public QObject
{
    Q_OBJECT
    Q_DISABLE_COPY_MOVE(QRBNotifier)

public:
    static const char *const service;

    explicit QRBNotifier(const QDBusConnection &connection, QObject *parent = nullptr);
    ~QRBNotifier() override;

    /// Shows \a summary and \a body (plain texts), replacing the notification sent before.
    /// Does nothing when no notification service is there; never waits on the bus.
    void notify(const QString &summary, const QString &body);
    /// Whether a notification would reach a service now, as last heard from the bus; false
    /// while the bus has not answered yet (a wedged bus delivers none either).
    bool isServiceAvailable() const
    {
        return m_connection.isConnected() && m_serviceRegistered.value_or(false);
    }

Q_SIGNALS:
    /// The user chose the notification; \a activationToken is the platform's token for raising
    /// a window (empty where the service gives none).
    void activated(const QString &activationToken);
    /// The user dismissed the notification, or the service let it go, without choosing it.
    void closedUnseen();

private Q_SLOTS:
    void actionInvoked(uint id, const QString &actionKey);
    void activationToken(uint id, const QString &token);
    void notificationClosed(uint id, uint reason);

private:
    void send(const QString &summary, const QString &body, bool bodyMarkup);
    void setServiceRegistered(bool registered);

    QDBusConnection m_connection;
    std::optional<bool> m_serviceRegistered;              // unknown until the bus first answers
    std::optional<std::pair<QString, QString>> m_waiting; // a notification sent before that
    uint m_lastId = 0;
    QString m_token;
};
