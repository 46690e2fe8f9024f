#pragma once

#include <QIcon>
#include <QString>

/// \brief Images looked up by name among the application's resources.
namespace QRBImages {

/// The image called \a name ("check.png", or "confirmed_icon_waiting" without an extension),
/// with its @2x variant where one exists; a null icon when there is none. Names come partly from
/// the server, so anything that could step out of the image folder finds nothing.
QIcon imageNamed(const QString &name);

/// The image \a name (without an extension), its @2x file and each "name-N.png" drawn for N
/// pixels, as plain pixmaps of their own sizes, for a tray or window icon: QIcon marks an "@2x"
/// file as ratio 2 and takes it only on screens of that ratio, so Qt's D-Bus tray would send the
/// small image twice and no sharper one. Not cached: a tray icon is made once.
QIcon imageAtEachSize(const QString &name);

} // namespace QRBImages
