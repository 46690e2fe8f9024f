#pragma once

#include <QObject>
#include <QString>

class QLocalServer;

/// \brief Lets a second launch on the same profile ask the running client to show itself.
///
/// The lock of QRBSingleInstance decides which process runs; this channel only carries the
/// request. Its socket is private to the user and named after the settings profile.
class QRBInstanceChannel final : public QObject
{
    Q_OBJECT
    Q_DISABLE_COPY_MOVE(QRBInstanceChannel)

public:
    /// The socket name for the settings profile in \a profileDirectory.
    static QString serverName(const QString &profileDirectory);

    explicit QRBInstanceChannel(const QString &serverName, QObject *parent = nullptr);
    ~QRBInstanceChannel() override;

    /// For the running client, which holds the lock: listen for later launches.
    bool listen();
    /// For a later launch: ask the running client to show itself; false when none answered
    /// within \a timeoutMs.
    bool requestShow(int timeoutMs = 3000) const;

Q_SIGNALS:
    void showRequested();

private:
    void acceptConnections();

    QString m_name;
    QLocalServer *m_server = nullptr;
};
