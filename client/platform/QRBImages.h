#pragma once

#include <QIcon>
#include <QString>

/// \brief Images looked up by name among the application's resources.
namespace QRBImages {

/// The image called \a name ("check.png", or "confirmed_icon_waiting" without an extension),
/// with its @2x variant where one exists; a null icon when there is none. Names come partly from
/// the server, so anything that could step out of the image folder finds nothing.
QIcon imageNamed(const QString &name);

} // namespace QRBImages
