#include "QRBTrayState.h"

#include "QRBMatchAnnouncer.h"
#include "matchmaking/QRBMatch.h"
#include "matchmaking/QRBMatchRequest.h"
#include "windows/QRBMatchFoundController.h"

#include <cmath>
#include <limits>

const QString QRBTrayState::preferencesTag = QStringLiteral("preferences");
const QString QRBTrayState::requestTag = QStringLiteral("request");
const QString QRBTrayState::requestInfoTag = QStringLiteral("info");
const QString QRBTrayState::separatorTag = QStringLiteral("separator");
const QString QRBTrayState::quitTag = QStringLiteral("quit");

QRBTrayState::QRBTrayState(QRBMatch &match, QRBMatchRequest &request, QObject *parent)
    : QObject(parent)
    , m_match(match)
    , m_request(request)
{
    refresh();
}

QRBTrayState::~QRBTrayState() = default;

const QRBTrayState::Line *QRBTrayState::line(const QString &tag) const
{
    for (const Line &line : m_lines) {
        if (line.tag == tag)
            return &line;
    }
    return nullptr;
}

int QRBTrayState::minutesShown(double secondsLeft)
{
    // Truncated to a 32-bit integer, saturating where the value does not fit.
    constexpr double max = std::numeric_limits<qint32>::max();
    const double truncated = std::trunc(secondsLeft);
    const qint32 seconds = !(truncated >= 0.0) ? 0
                           : truncated >= max  ? qint32(max)
                                               : qint32(truncated);
    return seconds / 60 + 1;
}

void QRBTrayState::refresh()
{
    const bool pending = m_request.pendingMatch();
    Line request{requestTag,
                 //: Tray menu item that opens the window to request a match.
                 tr("Request a Match!")};
    // Its last text stays while hidden, so that it does not change as it goes.
    const Line *last = line(requestInfoTag);
    Line info{requestInfoTag, last ? last->text : QString(), Kind::Info, false, false, 1};
    if (pending) {
        //: Tray menu item, disabled, while a match request waits for a match.
        request.text = tr("Awaiting match...");
        request.enabled = false;
        info.visible = true;
        //: Tray menu line under "Awaiting match...": roughly (~) how many minutes the request
        //: still waits on the server.
        info.text = tr("Request alive for ~%n more min(s)", nullptr,
                       minutesShown(m_request.timeLeftInRequest()));
    }
    QList<Line> lines{
        //: Tray menu item that opens the preferences window.
        {preferencesTag, tr("Preferences")},
        request,
        info,
        {separatorTag, QString(), Kind::Separator},
        //: Tray menu item that ends QRB.
        {quitTag, tr("Quit")},
    };

    // A proposed match asks for the user until it is settled; the tooltip says where, and how
    // long is left, or else how long the request still lives.
    const bool attention = m_match.matchFound() && m_match.scheduled() == 0;
    QString toolTip;
    if (attention) {
        toolTip = QRBMatchAnnouncer::proposalText(m_match);
        if (const QString countdown =
                QRBMatchFoundController::countdownText(m_match.timeRemaining());
            !countdown.isEmpty())
            toolTip += u'\n' + countdown;
    } else if (pending) {
        toolTip = info.text;
    }

    if (lines == m_lines && attention == m_attention && toolTip == m_toolTipText)
        return;
    m_lines = std::move(lines);
    m_attention = attention;
    m_toolTipText = std::move(toolTip);
    Q_EMIT changed();
}
