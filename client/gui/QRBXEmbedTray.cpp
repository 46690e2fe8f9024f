/*
 * Asks the X server, over the connection Qt already holds, whether a window owns the tray
 * selection of the default screen. A false from managerPresent() can also mean that the question
 * could not be put, which canAsk() tells apart.
 */
#include "QRBXEmbedTray.h"

#include <QByteArray>
#include <QGuiApplication>

#ifdef QRB_XCB
#include <xcb/xcb.h>

#include <cstdlib>
#endif

namespace QRBXEmbedTray {

namespace {
#ifdef QRB_XCB
// Null without an application object or on another platform than X11; the connection stays Qt's
// and must not be closed here.
xcb_connection_t *x11Connection()
{
    const auto *x11 =
        qGuiApp ? qGuiApp->nativeInterface<QNativeInterface::QX11Application>() : nullptr;
    return x11 ? x11->connection() : nullptr;
}
#endif
} // namespace

bool canAsk()
{
#ifdef QRB_XCB
    return x11Connection() != nullptr;
#else
    return false;
#endif
}

bool managerPresent()
{
#ifdef QRB_XCB
    xcb_connection_t *connection = x11Connection();
    if (!connection)
        return false;
    // The tray of the default screen, the one Qt puts its icon on.
    int screen = 0;
    if (const char *display = std::getenv("DISPLAY")) {
        const QByteArray text(display);
        const qsizetype dot = text.lastIndexOf('.');
        // ":0.1" gives screen 1 and ":0" leaves 0; a dot before the last colon belongs to the
        // host's name.
        if (dot > text.lastIndexOf(':'))
            screen = text.mid(dot + 1).toInt();
    }
    const QByteArray name = "_NET_SYSTEM_TRAY_S" + QByteArray::number(screen);
    // The 1 means "only if it exists", so asking does not create the atom.
    xcb_intern_atom_reply_t *atom = xcb_intern_atom_reply(
        connection, xcb_intern_atom(connection, 1, uint16_t(name.size()), name.constData()),
        nullptr);
    if (!atom)
        return false;
    const xcb_atom_t selection = atom->atom;
    std::free(atom);
    if (selection == XCB_ATOM_NONE)
        return false; // nobody ever made the atom: no tray either
    xcb_get_selection_owner_reply_t *owner = xcb_get_selection_owner_reply(
        connection, xcb_get_selection_owner(connection, selection), nullptr);
    // A failed request gives a null reply and counts as no owner; free() accepts null.
    const bool owned = owner && owner->owner != XCB_WINDOW_NONE;
    std::free(owner);
    return owned;
#else
    return false;
#endif
}

} // namespace QRBXEmbedTray
