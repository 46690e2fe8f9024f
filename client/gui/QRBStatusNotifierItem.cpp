/*
 * Puts a tray item on a D-Bus connection: one object answers for the icon, its state and clicks, a
 * second one for the menu, and one bus name stands for both. The constructor turns the icons into
 * byte images once, exports both objects, claims the name and then announces it to the watcher.
 * Later the setters store a value and signal the bus where it differs from the last one. Calls of
 * the host arrive as slots, and clicks go on to the application as plain Qt signals. On a
 * connection that is not open, nothing is exported or announced.
 */
#include "QRBStatusNotifierItem.h"

#include "QRBDBusMenu.h"
#include "platform/QRBStatusNotifierWatcher.h"

#include <QCoreApplication>
#include <QDBusMessage>
#include <QDBusMetaType>
#include <QImage>
#include <QtEndian>

#include <atomic>

const char *const QRBStatusNotifierItem::itemPath = "/StatusNotifierItem";
const char *const QRBStatusNotifierItem::menuPath = "/MenuBar";

namespace {
void registerTypes()
{
    // The initialiser of a local static runs once even with several threads, so a second item
    // skips it; QRBDBusMenu wants its types registered once per process.
    static const bool registered = [] {
        qDBusRegisterMetaType<QRBDBusImage>();
        qDBusRegisterMetaType<QRBDBusImageList>();
        qDBusRegisterMetaType<QRBDBusToolTip>();
        QRBDBusMenu::registerTypes();
        return true;
    }();
    Q_UNUSED(registered);
}
} // namespace

QRBStatusNotifierItem::QRBStatusNotifierItem(const QDBusConnection &connection, QMenu &menu,
                                             const QIcon &icon, const QString &iconName,
                                             const QIcon &attentionIcon,
                                             const QString &attentionIconName, QObject *parent)
    : QObject(parent)
    , m_connection(connection)
    , m_menu(new QRBDBusMenu(menu, this))
    , m_iconName(iconName)
    , m_iconImages(imagesOf(icon))
    , m_attentionIconName(attentionIconName)
    , m_attentionImages(imagesOf(attentionIcon))
{
    // Before the exports below, as QtDBus can only marshal the image and tooltip properties once
    // it knows their types.
    registerTypes();
    // A name of the item's own, as the protocol asks: one per item of the process.
    static std::atomic<int> instances{0};
    // In process 4321 the first item's name ends in "-4321-1" and the second's in "-4321-2"; the
    // counter never goes down, so a destroyed item's name is not used again.
    m_serviceName = QStringLiteral("org.kde.StatusNotifierItem-%1-%2")
                        .arg(QCoreApplication::applicationPid())
                        .arg(++instances);
    if (!m_connection.isConnected())
        return;
    // Only signals and slots marked Q_SCRIPTABLE reach the bus, so activated(), which carries the
    // token, and contextMenuRequested() stay inside the process.
    m_connection.registerObject(QString::fromLatin1(itemPath), this,
                                QDBusConnection::ExportScriptableSlots |
                                    QDBusConnection::ExportScriptableSignals |
                                    QDBusConnection::ExportAllProperties);
    m_connection.registerObject(QString::fromLatin1(menuPath), m_menu,
                                QDBusConnection::ExportScriptableSlots |
                                    QDBusConnection::ExportScriptableSignals |
                                    QDBusConnection::ExportAllProperties);
    // Claimed after both objects are exported and before the watcher hears of it, so that a host
    // that looks at once finds them.
    m_connection.registerService(m_serviceName);
    registerWithWatcher();
}

QRBStatusNotifierItem::~QRBStatusNotifierItem()
{
    if (!m_connection.isConnected())
        return;
    // The watcher drops the item when its name goes.
    m_connection.unregisterService(m_serviceName);
    // The menu object still exists here: QObject deletes its children only after this body.
    m_connection.unregisterObject(QString::fromLatin1(menuPath));
    m_connection.unregisterObject(QString::fromLatin1(itemPath));
}

void QRBStatusNotifierItem::registerWithWatcher()
{
    if (!m_connection.isConnected())
        return;
    QDBusMessage call = QDBusMessage::createMethodCall(
        QString::fromLatin1(QRBStatusNotifierWatcher::watcherService),
        QStringLiteral("/StatusNotifierWatcher"), QStringLiteral("org.kde.StatusNotifierWatcher"),
        QStringLiteral("RegisterStatusNotifierItem"));
    // Only the name is sent, without a path: hosts then look for the item at the protocol's usual
    // path, the one in itemPath.
    call << m_serviceName;
    // Whether it was listed is asked of the watcher later, by whoever needs to know.
    m_connection.send(call);
}

QString QRBStatusNotifierItem::status() const
{
    return m_attention ? QStringLiteral("NeedsAttention") : QStringLiteral("Active");
}

void QRBStatusNotifierItem::setNeedsAttention(bool attention)
{
    // exchange() stores the new value and returns the old one, so setting true twice signals once,
    // and status() below already reads the new state.
    if (std::exchange(m_attention, attention) == attention)
        return;
    Q_EMIT NewStatus(status());
}

void QRBStatusNotifierItem::setToolTipText(const QString &text)
{
    if (std::exchange(m_toolTipText, text) == text)
        return;
    Q_EMIT NewToolTip();
}

QRBDBusToolTip QRBStatusNotifierItem::toolTip() const
{
    // No icon of its own, only the title and the text, in the order of the struct's fields.
    return {QString(), {}, title(), m_toolTipText};
}

QDBusObjectPath QRBStatusNotifierItem::menu() const
{
    return QDBusObjectPath(QString::fromLatin1(menuPath));
}

void QRBStatusNotifierItem::ContextMenu(int x, int y)
{
    Q_EMIT contextMenuRequested(x, y);
}

void QRBStatusNotifierItem::Activate(int, int)
{
    // The token is taken out as it is passed on, so a later click without a new one gets an empty
    // string.
    Q_EMIT activated(std::exchange(m_activationToken, QString()));
}

// These two do nothing, but stay exported so that a host's call does not end in an unknown-method
// error.
void QRBStatusNotifierItem::SecondaryActivate(int, int) {}

void QRBStatusNotifierItem::Scroll(int, const QString &) {}

void QRBStatusNotifierItem::ProvideXdgActivationToken(const QString &token)
{
    // Sent just before Activate, for that click only. A token is short; anything longer is
    // not one.
    m_activationToken = token.size() <= 4096 ? token : QString();
}

QRBDBusImageList QRBStatusNotifierItem::imagesOf(const QIcon &icon)
{
    QRBDBusImageList images;
    for (const QSize &size : icon.availableSizes()) {
        // On a high-resolution screen pixmap() may return more pixels than asked for; scaled()
        // makes the image exactly the listed size. ARGB32 makes each pixel one 32-bit value, as
        // the loop reads it.
        const QImage image =
            icon.pixmap(size).toImage().convertToFormat(QImage::Format_ARGB32).scaled(size);
        // Four bytes a pixel: 22 by 22 gives 1936. They can start uninitialized because the loops
        // write every one.
        QByteArray pixels(qsizetype(image.width()) * image.height() * 4, Qt::Uninitialized);
        auto *out = reinterpret_cast<uchar *>(pixels.data());
        for (int y = 0; y < image.height(); ++y) {
            const auto *line = reinterpret_cast<const quint32 *>(image.constScanLine(y));
            // The pixel 0x80FF0000 goes out as the bytes 80 FF 00 00, alpha first, whatever the
            // machine's byte order.
            for (int x = 0; x < image.width(); ++x, out += 4)
                qToBigEndian(line[x], out);
        }
        images.append({image.width(), image.height(), pixels});
    }
    return images;
}

QDBusArgument &operator<<(QDBusArgument &argument, const QRBDBusImage &image)
{
    argument.beginStructure();
    // The order and types make up the signature (iiay); operator>> must read them in the same
    // order.
    argument << image.width << image.height << image.pixels;
    argument.endStructure();
    return argument;
}

const QDBusArgument &operator>>(const QDBusArgument &argument, QRBDBusImage &image)
{
    argument.beginStructure();
    argument >> image.width >> image.height >> image.pixels;
    argument.endStructure();
    return argument; // NOLINT(bugprone-return-const-ref-from-parameter): QtDBus's signature
}

QDBusArgument &operator<<(QDBusArgument &argument, const QRBDBusToolTip &toolTip)
{
    argument.beginStructure();
    // The images go out as an array of structures through QRBDBusImage's own operator, giving
    // (sa(iiay)ss).
    argument << toolTip.iconName << toolTip.iconPixmaps << toolTip.title << toolTip.text;
    argument.endStructure();
    return argument;
}

const QDBusArgument &operator>>(const QDBusArgument &argument, QRBDBusToolTip &toolTip)
{
    argument.beginStructure();
    argument >> toolTip.iconName >> toolTip.iconPixmaps >> toolTip.title >> toolTip.text;
    argument.endStructure();
    return argument; // NOLINT(bugprone-return-const-ref-from-parameter): QtDBus's signature
}
