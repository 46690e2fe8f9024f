#include "QRBHttpPoller.h"

#include "QRBHttpSocket.h"

#include <QSocketNotifier>

#include <cerrno>
#include <sys/epoll.h>
#include <unistd.h>

// Linux's way: one epoll descriptor, level-triggered like a notifier, under one read notifier.

namespace {
// Ready descriptors taken per wake-up; the rest wait for the next one.
constexpr int batch = 256;

quint32 eventsOf(bool read, bool write)
{
    return (read ? quint32(EPOLLIN) : 0) | (write ? quint32(EPOLLOUT) : 0);
}
} // namespace

QRBHttpPoller::QRBHttpPoller(QObject *parent)
    : QObject(parent)
    , m_epoll(::epoll_create1(EPOLL_CLOEXEC))
{
    if (m_epoll < 0)
        return;
    m_notifier = new QSocketNotifier(m_epoll, QSocketNotifier::Read, this);
    connect(m_notifier, &QSocketNotifier::activated, this, &QRBHttpPoller::dispatch);
}

QRBHttpPoller::~QRBHttpPoller()
{
    delete m_notifier;
    if (m_epoll >= 0)
        ::close(m_epoll);
}

bool QRBHttpPoller::add(int descriptor, QRBHttpSocket *socket)
{
    if (m_epoll < 0)
        return false;
    epoll_event event{};
    event.events = eventsOf(true, false);
    event.data.fd = descriptor;
    if (::epoll_ctl(m_epoll, EPOLL_CTL_ADD, descriptor, &event) < 0)
        return false;
    m_watched.insert(descriptor, {socket, true, false, nullptr, nullptr});
    return true;
}

void QRBHttpPoller::watch(int descriptor, bool read, bool write)
{
    const auto it = m_watched.find(descriptor);
    if (it == m_watched.end() || (it->read == read && it->write == write))
        return;
    // Out of the set while neither is wanted: epoll reports an error or the peer's end even then.
    const bool was = it->read || it->write;
    const bool is = read || write;
    it->read = read;
    it->write = write;
    epoll_event event{};
    event.events = eventsOf(read, write);
    event.data.fd = descriptor;
    const int operation = !is ? EPOLL_CTL_DEL : was ? EPOLL_CTL_MOD : EPOLL_CTL_ADD;
    (void)::epoll_ctl(m_epoll, operation, descriptor, &event);
}

void QRBHttpPoller::remove(int descriptor)
{
    const auto it = m_watched.find(descriptor);
    if (it == m_watched.end())
        return;
    if (it->read || it->write)
        (void)::epoll_ctl(m_epoll, EPOLL_CTL_DEL, descriptor, nullptr);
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

void QRBHttpPoller::dispatch()
{
    epoll_event events[batch];
    int ready = 0;
    do {
        ready = ::epoll_wait(m_epoll, events, batch, 0);
    } while (ready < 0 && errno == EINTR);
    for (int i = 0; i < ready; ++i) {
        const int descriptor = events[i].data.fd;
        const quint32 happened = events[i].events;
        // Looked up for each event: one handled before it in this batch may have closed it.
        auto it = m_watched.constFind(descriptor);
        if (it == m_watched.cend())
            continue;
        // An error or the peer's end is reported to both sides, as a notifier does.
        const bool ended = happened & (EPOLLERR | EPOLLHUP);
        if (it->read && (ended || (happened & EPOLLIN))) {
            readyRead(it->socket);
            it = m_watched.constFind(descriptor);
            if (it == m_watched.cend())
                continue;
        }
        if (it->write && (ended || (happened & EPOLLOUT)))
            readyWrite(it->socket);
    }
}
