#pragma once

#include <QObject>
#include <QPointer>
#include <QString>

class QSystemTrayIcon;

/// \brief The announcement of a proposed match where the tray icon itself shows notifications
/// (Windows: a balloon, or a toast on Windows 10 and later), with the interface of QRBNotifier.
class QRBBalloonNotifier final : public QObject
{
    Q_OBJECT
    Q_DISABLE_COPY_MOVE(QRBBalloonNotifier)

public:
    explicit QRBBalloonNotifier(QObject *parent = nullptr);
    ~QRBBalloonNotifier() override;

    /// The icon that shows the messages; null until a tray exists.
    void setTrayIcon(QSystemTrayIcon *icon);
    /// Shows \a summary and \a body from the tray icon; does nothing without one. Windows
    /// plays its own notification sound with the message (Qt asks for no silent one), so
    /// \a soundName is not played again.
    void notify(const QString &summary, const QString &body, const QString &soundName = {});
    /// Whether a message would be shown now: an icon is in a tray that shows messages.
    bool isServiceAvailable() const;

Q_SIGNALS:
    /// The user clicked the message. The token is always empty: Windows needs none.
    void activated(const QString &activationToken);

private:
    QPointer<QSystemTrayIcon> m_icon;
};
