/*
 * Turns QSocketNotifier signals into calls on the socket: add() starts with reading on and writing
 * off, watch() switches both, and remove() ends them before the descriptor is closed.
 */
#include "QRBHttpPoller.h"

#include "QRBHttpSocket.h"

#include <QSocketNotifier>

// The portable way: a read and a write notifier for each descriptor.

QRBHttpPoller::QRBHttpPoller(QObject *parent)
    : QObject(parent)
{}

QRBHttpPoller::~QRBHttpPoller() = default;

bool QRBHttpPoller::add(int descriptor, QRBHttpSocket *socket)
{
    Watched &watched = m_watched[descriptor];
    watched.socket = socket;
    watched.read = true;
    watched.readable = new QSocketNotifier(descriptor, QSocketNotifier::Read, this);
    // The socket is the context object, so its destruction ends the connection and the captured
    // pointer is not used afterwards.
    connect(watched.readable, &QSocketNotifier::activated, socket,
            [this, socket] { readyRead(socket); });
    watched.writable = new QSocketNotifier(descriptor, QSocketNotifier::Write, this);
    // A socket with room in its send buffer counts as writable, so this would fire on every pass
    // with nothing to send.
    watched.writable->setEnabled(false);
    connect(watched.writable, &QSocketNotifier::activated, socket,
            [this, socket] { readyWrite(socket); });
    return true;
}

void QRBHttpPoller::watch(int descriptor, bool read, bool write)
{
    const auto it = m_watched.find(descriptor);
    if (it == m_watched.end())
        return;
    it->read = read;
    it->write = write;
    it->readable->setEnabled(read);
    it->writable->setEnabled(write);
}

void QRBHttpPoller::remove(int descriptor)
{
    const auto it = m_watched.find(descriptor);
    if (it == m_watched.end())
        return;
    // Later, as this may run in their own signal.
    for (QSocketNotifier *notifier : {it->readable, it->writable}) {
        // Deletion waits for the event loop; until then, disabling and disconnecting keep the
        // notifier from reaching the socket.
        notifier->setEnabled(false);
        notifier->disconnect();
        notifier->deleteLater();
    }
    m_watched.erase(it);
}

void QRBHttpPoller::readyRead(QRBHttpSocket *socket)
{
    Q_EMIT socket->readyRead();
}

void QRBHttpPoller::readyWrite(QRBHttpSocket *socket)
{
    socket->writePending();
}
