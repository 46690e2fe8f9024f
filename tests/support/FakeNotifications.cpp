/*
 * Records each notification and, when clickWithToken is set, plays a user's click by emitting the
 * token and then the action.
 */
#include "FakeNotifications.h"

#include <QTimer>

uint FakeNotifications::Notify(const QString &appName, uint replacesId, const QString &icon,
                               const QString &summary, const QString &body,
                               const QStringList &actions, const QVariantMap &hints, int)
{
    received.append({appName, icon, summary, body, replacesId, actions, hints});
    // A replacement keeps its id; only new notifications use up a number.
    const uint id = replacesId != 0 ? replacesId : m_nextId++;
    lastId = id;
    Q_EMIT notified(summary, body);
    if (!clickWithToken.isEmpty() && clickBeforeAnswer) {
        Q_EMIT ActivationToken(id, clickWithToken);
        Q_EMIT ActionInvoked(id, QStringLiteral("default"));
    } else if (!clickWithToken.isEmpty()) {
        // Runs from the event loop, after Notify has returned the id; the token is read then, not
        // captured now.
        QTimer::singleShot(0, this, [this, id] {
            Q_EMIT ActivationToken(id, clickWithToken);
            Q_EMIT ActionInvoked(id, QStringLiteral("default"));
        });
    }
    return id;
}

void FakeNotifications::CloseNotification(uint id)
{
    closed.append(id);
    Q_EMIT NotificationClosed(id, 3);
}
