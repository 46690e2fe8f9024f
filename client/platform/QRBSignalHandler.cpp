/*
 * Carries SIGTERM, SIGINT and SIGHUP out of signal context through a socket pair. The handler
 * writes the signal's number as one byte to end 0; a notifier on end 1 wakes the event loop, which
 * reads the byte and emits quitRequested(). The pair is global, because a signal handler is given
 * no object, so only one instance can be in use at a time.
 */
#include "QRBSignalHandler.h"

#include <QSocketNotifier>

#ifdef Q_OS_UNIX
#include <cerrno>
#include <csignal>
#include <fcntl.h>
#include <sys/socket.h>
#include <unistd.h>

namespace {
// Written by the signal handler, read by the event loop: the only async-signal-safe road in.
int signalPipe[2] = {-1, -1};

void forwardSignal(int signalNumber)
{
    // The interrupted code may be about to read errno; a failed write (a full pipe) sets it.
    const int savedErrno = errno;
    const unsigned char byte = static_cast<unsigned char>(signalNumber);
    [[maybe_unused]] const auto written = ::write(signalPipe[0], &byte, 1);
    errno = savedErrno;
}
} // namespace
#endif

QRBSignalHandler::QRBSignalHandler(QObject *parent)
    : QObject(parent)
{
#ifdef Q_OS_UNIX
    if (::socketpair(AF_UNIX, SOCK_STREAM, 0, signalPipe) != 0)
        return;
    ::fcntl(signalPipe[0], F_SETFD, FD_CLOEXEC);
    ::fcntl(signalPipe[1], F_SETFD, FD_CLOEXEC);
    ::fcntl(signalPipe[0], F_SETFL, O_NONBLOCK);
    m_notifier = new QSocketNotifier(signalPipe[1], QSocketNotifier::Read, this);
    connect(m_notifier, &QSocketNotifier::activated, this, [this] {
        unsigned char byte = 0;
        if (::read(signalPipe[1], &byte, 1) == 1)
            Q_EMIT quitRequested(byte);
    });

    // Installed last, once the pair and its reader exist; if socketpair() failed, the signals keep
    // their previous actions.
    struct sigaction action = {};
    action.sa_handler = forwardSignal;
    sigemptyset(&action.sa_mask);
    action.sa_flags = SA_RESTART;
    for (const int signalNumber : {SIGTERM, SIGINT, SIGHUP})
        ::sigaction(signalNumber, &action, nullptr);
#endif
}

QRBSignalHandler::~QRBSignalHandler()
{
#ifdef Q_OS_UNIX
    // The default actions return before the descriptors close, so that a later signal does not
    // write to a closed or reused one.
    struct sigaction action = {};
    action.sa_handler = SIG_DFL;
    sigemptyset(&action.sa_mask);
    for (const int signalNumber : {SIGTERM, SIGINT, SIGHUP})
        ::sigaction(signalNumber, &action, nullptr);
    delete m_notifier;
    m_notifier = nullptr;
    for (int &fd : signalPipe) {
        if (fd >= 0)
            ::close(fd);
        fd = -1;
    }
#endif
}
