#include "QRBImages.h"

#include <QCoreApplication>
#include <QFile>
#include <QHash>
#include <QImage>
#include <QImageReader>
#include <QPixmap>
#include <QStringList>

namespace QRBImages {

namespace {
bool isPlainName(const QString &name)
{
    if (name.isEmpty() || name.startsWith(u'.'))
        return false;
    for (const QChar c : name) {
        const bool allowed = (c >= u'a' && c <= u'z') || (c >= u'A' && c <= u'Z') ||
                             (c >= u'0' && c <= u'9') || c == u'_' || c == u'-' || c == u'.';
        if (!allowed)
            return false;
    }
    return true;
}
// Decoded once; only images that exist are kept, so the cache is as small as the resources.
QHash<QString, QIcon> &cache()
{
    static QHash<QString, QIcon> icons;
    return icons;
}

// Icons hold pixmaps of the application's graphics system: they must not outlive the
// application object, as a static would.
void clearCache()
{
    cache().clear();
}
} // namespace

QIcon imageNamed(const QString &name)
{
    if (!isPlainName(name))
        return {};
    if (const auto it = cache().constFind(name); it != cache().cend())
        return *it;
    const QString file = name.endsWith(u".png") ? name : name + u".png";
    const QString path = u":/images/" + file;
    if (!QFile::exists(path))
        return {};
    // Called from the application object's destructor, once; so again for each new application.
    if (cache().isEmpty())
        qAddPostRoutine(clearCache);
    // QIcon picks up "name@2x.png" beside the file by itself.
    return *cache().insert(name, QIcon(path));
}

QIcon imageAtEachSize(const QString &name)
{
    QIcon icon;
    if (!isPlainName(name))
        return icon;
    // Drawn for each size a tray or the desktop asks for (name-16.png and so on), so that no
    // host has to scale letters down; the plain and @2x files where that is all there is.
    QStringList files{name + u".png", name + u"@2x.png"};
    for (const int size : {16, 22, 24, 32, 44, 48, 64, 96, 128, 256})
        files.append(name + u'-' + QString::number(size) + u".png");
    for (const QString &file : std::as_const(files)) {
        // Read as PNG, which Qt has built in: a reader left to detect the format asks every
        // image plugin (GIF, ICO, JPEG, ...) whether it takes "png", loading each one, and for a
        // file that is not there tries the name with each of their extensions. The tray's icon
        // is read at start-up.
        const QString path = u":/images/" + file;
        if (!QFile::exists(path))
            continue;
        QImageReader reader(path, "png");
        reader.setAutoDetectImageFormat(false);
        QImage image = reader.read();
        if (image.isNull())
            continue;
        image.setDevicePixelRatio(1.0);
        icon.addPixmap(QPixmap::fromImage(std::move(image)));
    }
    return icon;
}

} // namespace QRBImages
