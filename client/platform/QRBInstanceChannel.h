#pragma once

#include <QObject>
#include <QString>

#include <optional>

class QLocalServer;
class QLocalSocket;

/// \brief Lets a later launch on the same profile ask the running client to show itself, or to
/// quit (as an installer must before it replaces the program's files).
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
    /// For a later launch: ask the running client to quit. Its process id once it has agreed,
    /// which it does before it starts to quit; nothing when none answered within \a timeoutMs.
    std::optional<qint64> requestQuit(int timeoutMs = 3000) const;

Q_SIGNALS:
    void showRequested();
    void quitRequested();

private:
    void acceptConnections();
    void answer(QLocalSocket *socket);
    // Connected and the command written, or false by the deadline.
    bool send(QLocalSocket &socket, const QByteArray &command, int timeoutMs) const;

    QString m_name;
    QLocalServer *m_server = nullptr;
};
