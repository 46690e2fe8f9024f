#include "QRBDisplay.h"

#include <QtGlobal>

#if defined(Q_OS_UNIX) && !defined(Q_OS_MACOS)
#include <cerrno>
#include <cstddef>
#include <cstdlib>
#include <cstring>
#include <netdb.h>
#include <poll.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

namespace {
// The platform plugin Qt will load: -platform (or --platform) wins over QT_QPA_PLATFORM.
const char *platformOf(int argc, char *argv[])
{
    const char *platform = std::getenv("QT_QPA_PLATFORM");
    for (int i = 1; i + 1 < argc; ++i) {
        if (std::strcmp(argv[i], "-platform") == 0 || std::strcmp(argv[i], "--platform") == 0)
            platform = argv[i + 1];
    }
    return platform;
}

bool isSet(const char *name)
{
    const char *value = std::getenv(name);
    return value && *value;
}

// A display that is not named at all. Platforms that need none (offscreen, minimal, vnc, ...)
// are left to Qt. Returns what is missing, or null.
const char *missingDisplay(const char *platform)
{
    if (platform && *platform) {
        if (std::strncmp(platform, "xcb", 3) == 0)
            return isSet("DISPLAY") ? nullptr : "no X display (DISPLAY is not set)";
        if (std::strncmp(platform, "wayland", 7) == 0)
            return isSet("WAYLAND_DISPLAY") ? nullptr
                                            : "no Wayland display (WAYLAND_DISPLAY is not set)";
        return nullptr;
    }
    return isSet("DISPLAY") || isSet("WAYLAND_DISPLAY")
               ? nullptr
               : "no display (neither DISPLAY nor WAYLAND_DISPLAY is set)";
}

enum class Reach { Yes, No, Unknown };

// A connection attempt that gives up after a while: a host that does not answer is not known
// to be gone, so it is left to Qt.
Reach reachable(int family, const sockaddr *address, socklen_t length)
{
    const int fd = socket(family, SOCK_STREAM | SOCK_CLOEXEC | SOCK_NONBLOCK, 0);
    if (fd < 0)
        return Reach::Unknown;
    Reach result = Reach::Yes;
    if (connect(fd, address, length) != 0) {
        if (errno == EINPROGRESS) {
            pollfd waiting{fd, POLLOUT, 0};
            int error = 0;
            socklen_t size = sizeof error;
            if (poll(&waiting, 1, 3000) != 1)
                result = Reach::Unknown;
            else if (getsockopt(fd, SOL_SOCKET, SO_ERROR, &error, &size) != 0 || error != 0)
                result = Reach::No;
        } else {
            result = errno == EAGAIN ? Reach::Unknown : Reach::No;
        }
    }
    close(fd);
    return result;
}

Reach reachableUnix(const std::string &path, bool abstract)
{
    sockaddr_un address{};
    address.sun_family = AF_UNIX;
    const size_t offset = abstract ? 1 : 0; // Linux's abstract names begin with a zero byte
    if (path.size() + offset >= sizeof address.sun_path)
        return Reach::Unknown;
    std::memcpy(address.sun_path + offset, path.data(), path.size());
    const auto length =
        socklen_t(offsetof(sockaddr_un, sun_path) + offset + path.size() + (abstract ? 0 : 1));
    return reachable(AF_UNIX, reinterpret_cast<const sockaddr *>(&address), length);
}

// DISPLAY as X clients read it: [host]:number[.screen]; no host or "unix" is the local socket,
// a host name (an ssh session's localhost:10) is TCP port 6000 + number.
Reach xDisplayReachable(const char *display)
{
    const std::string text(display);
    const size_t colon = text.rfind(':');
    if (colon == std::string::npos || text.find('/') != std::string::npos)
        return Reach::Unknown; // a launchd socket path or a protocol prefix: Qt knows best
    const std::string host = text.substr(0, colon);
    const std::string number = text.substr(colon + 1, text.find('.', colon) - colon - 1);
    if (number.empty() || number.find_first_not_of("0123456789") != std::string::npos ||
        number.size() > 5)
        return Reach::Unknown;
    if (host.empty() || host == "unix") {
        const std::string path = "/tmp/.X11-unix/X" + number;
        if (reachableUnix(path, true) == Reach::Yes)
            return Reach::Yes;
        return reachableUnix(path, false);
    }
    const int port = 6000 + std::stoi(number);
    if (port > 65535)
        return Reach::Unknown;
    addrinfo hints{};
    hints.ai_socktype = SOCK_STREAM;
    addrinfo *found = nullptr;
    if (getaddrinfo(host.c_str(), std::to_string(port).c_str(), &hints, &found) != 0)
        return Reach::No;
    Reach result = Reach::No;
    for (const addrinfo *a = found; a && result != Reach::Yes; a = a->ai_next) {
        const Reach one = reachable(a->ai_family, a->ai_addr, a->ai_addrlen);
        if (one != Reach::No)
            result = one;
    }
    freeaddrinfo(found);
    return result;
}

// WAYLAND_DISPLAY is a socket's path, or its name in XDG_RUNTIME_DIR.
Reach waylandDisplayReachable(const char *display)
{
    if (display[0] == '/')
        return reachableUnix(display, false);
    const char *runtime = std::getenv("XDG_RUNTIME_DIR");
    if (!runtime || !*runtime)
        return Reach::No;
    return reachableUnix(std::string(runtime) + '/' + display, false);
}

// A display that is named but where no server answers makes Qt abort just as a missing one
// does. Returns the message, or empty when the display is there or cannot be judged.
std::string unreachableDisplay(const char *platform)
{
    const bool any = !platform || !*platform;
    const bool x = any || std::strncmp(platform, "xcb", 3) == 0;
    const bool wayland = any || std::strncmp(platform, "wayland", 7) == 0;
    const char *xDisplay = x && isSet("DISPLAY") ? std::getenv("DISPLAY") : nullptr;
    const char *waylandDisplay =
        wayland && isSet("WAYLAND_DISPLAY") ? std::getenv("WAYLAND_DISPLAY") : nullptr;
    if (!xDisplay && !waylandDisplay)
        return {};
    // Where either answers, or cannot be judged, Qt may well find a way in.
    if ((xDisplay && xDisplayReachable(xDisplay) != Reach::No) ||
        (waylandDisplay && waylandDisplayReachable(waylandDisplay) != Reach::No))
        return {};
    std::string message = "cannot connect to the ";
    if (xDisplay)
        message += std::string("X display ") + xDisplay;
    if (xDisplay && waylandDisplay)
        message += " or the ";
    if (waylandDisplay)
        message += std::string("Wayland display ") + waylandDisplay;
    return message;
}
} // namespace

std::string QRBDisplay::problem(int argc, char *argv[])
{
    const char *platform = platformOf(argc, argv);
    if (const char *missing = missingDisplay(platform))
        return missing;
    return unreachableDisplay(platform);
}
#else
// macOS and Windows always have their desktop.
std::string QRBDisplay::problem(int, char *[])
{
    return {};
}
#endif
