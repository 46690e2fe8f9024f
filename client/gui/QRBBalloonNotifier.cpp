/*
 * Shows announcements through a tray icon it does not own and relays clicks on them as activated()
 * with an empty token.
 */
#include "QRBBalloonNotifier.h"

#include <QSystemTrayIcon>

QRBBalloonNotifier::QRBBalloonNotifier(QObject *parent)
    : QObject(parent)
{}

QRBBalloonNotifier::~QRBBalloonNotifier() = default;

void QRBBalloonNotifier::setTrayIcon(QSystemTrayIcon *icon)
{
    // Without this, setting the same icon twice would emit activated() twice per click.
    if (m_icon)
        disconnect(m_icon, nullptr, this, nullptr);
    m_icon = icon;
    if (icon)
        connect(icon, &QSystemTrayIcon::messageClicked, this, [this] { Q_EMIT activated({}); });
}

void QRBBalloonNotifier::notify(const QString &summary, const QString &body, const QString &)
{
    // The check also covers m_icon, which becomes null once the icon is deleted.
    if (isServiceAvailable())
        m_icon->showMessage(summary, body, m_icon->icon());
}

bool QRBBalloonNotifier::isServiceAvailable() const
{
    return m_icon && m_icon->isVisible() && QSystemTrayIcon::supportsMessages() &&
           QSystemTrayIcon::isSystemTrayAvailable();
}
