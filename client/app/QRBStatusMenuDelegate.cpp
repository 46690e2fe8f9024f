#include "QRBStatusMenuDelegate.h"

#include "matchmaking/QRBMatchRequest.h"

#include <QMenu>

#include <cmath>
#include <limits>

//: Tray menu item that opens the window to request a match.
const char *const QRBStatusMenuDelegate::idleRequestTitle =
    QT_TRANSLATE_NOOP("QRBStatusMenuDelegate", "Request a Match!");

QRBStatusMenuDelegate::QRBStatusMenuDelegate(QRBMatchRequest &matchRequest, QObject *parent)
    : QObject(parent)
    , matchRequest(matchRequest)
{}

QAction *QRBStatusMenuDelegate::itemWithTag(const QMenu *menu, int tag)
{
    for (QAction *item : menu->actions()) {
        if (item->data().isValid() && item->data().toInt() == tag)
            return item;
    }
    return nullptr;
}

void QRBStatusMenuDelegate::setTitle(QAction *item, const QString &title)
{
    // Qt menus have no indentation of their own; each level is drawn as a few blanks.
    const int level = item->property("indentationLevel").toInt();
    item->setText(QString(qsizetype{level} * 4, u' ') + title);
}

int QRBStatusMenuDelegate::minutesShown(double secondsLeft)
{
    // Truncated to a 32-bit integer, saturating where the value does not fit.
    constexpr double max = std::numeric_limits<qint32>::max();
    const double truncated = std::trunc(secondsLeft);
    const qint32 seconds = !(truncated >= 0.0) ? 0
                           : truncated >= max  ? qint32(max)
                                               : qint32(truncated);
    return seconds / 60 + 1;
}

void QRBStatusMenuDelegate::menuNeedsUpdate(QMenu *menu)
{
    QAction *requestItem = itemWithTag(menu, requestItemTag);
    QAction *infoItem = itemWithTag(menu, infoItemTag);
    if (!requestItem || !infoItem)
        return;
    if (matchRequest.pendingMatch()) {
        //: Tray menu item, disabled, while a match request waits for a match.
        setTitle(requestItem, tr("Awaiting match..."));
        requestItem->setEnabled(false);
        infoItem->setVisible(true);
        const int minutes = minutesShown(matchRequest.timeLeftInRequest());
        //: Tray menu line under "Awaiting match...": roughly (~) how many minutes the request
        //: still waits on the server.
        setTitle(infoItem, tr("Request alive for ~%n more min(s)", nullptr, minutes));
    } else {
        setTitle(requestItem, tr(idleRequestTitle));
        requestItem->setEnabled(true);
        infoItem->setVisible(false); // its last text stays until it is shown again
    }
}
