#pragma once

#include <QHash>
#include <QObject>

class QRBHttpSocket;
class QSocketNotifier;

/// \brief Tells the server's plain sockets when their descriptors can be read or written. On
/// Linux one epoll descriptor watches them all under a single notifier, and each wake-up takes a
/// batch of the ready ones: a pass of the event loop then costs nothing for an idle connection,
/// where the loop's own poll goes through every notifier's descriptor each time. Elsewhere each
/// descriptor has notifiers of its own.
class QRBHttpPoller final : public QObject
{
    Q_OBJECT
    Q_DISABLE_COPY_MOVE(QRBHttpPoller)

public:
    explicit QRBHttpPoller(QObject *parent = nullptr);
    ~QRBHttpPoller() override;

    /// Watches \a descriptor for \a socket, to be read; false if it cannot.
    bool add(int descriptor, QRBHttpSocket *socket);
    void watch(int descriptor, bool read, bool write);
    /// Before the descriptor is closed; nothing of it is reported after this.
    void remove(int descriptor);

private:
    struct Watched
    {
        QRBHttpSocket *socket = nullptr;
        bool read = false;
        bool write = false;
        QSocketNotifier *readable = nullptr; // the notifiers' way only
        QSocketNotifier *writable = nullptr;
    };
    void readyRead(QRBHttpSocket *socket);
    void readyWrite(QRBHttpSocket *socket);

    QHash<int, Watched> m_watched;
#ifdef QRB_HTTP_EPOLL
    void dispatch();

    int m_epoll = -1;
    QSocketNotifier *m_notifier = nullptr;
#endif
};
