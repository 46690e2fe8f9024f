#include "QRBTrayState.h"

#include "QRBMatchAnnouncer.h"
#include "matchmaking/QRBLobby.h"
#include "matchmaking/QRBMatch.h"
#include "matchmaking/QRBMatchRequest.h"
#include "windows/QRBMatchFoundController.h"

#include <QLocale>

#include <algorithm>
#include <cmath>
#include <limits>

const QString QRBTrayState::preferencesTag = QStringLiteral("preferences");
const QString QRBTrayState::requestTag = QStringLiteral("request");
const QString QRBTrayState::requestInfoTag = QStringLiteral("info");
const QString QRBTrayState::separatorTag = QStringLiteral("separator");
const QString QRBTrayState::quitTag = QStringLiteral("quit");
const QString QRBTrayState::lobbySeparatorTag = QStringLiteral("lobbySeparator");

namespace {
const QString tablePrefix = QStringLiteral("table:");
const QString waitingPrefix = QStringLiteral("waiting:");

QString timeText(const QDateTime &time)
{
    return QLocale().toString(time.toLocalTime().time(), QLocale::ShortFormat);
}

// Whole minutes from \a since to \a now: none for a time ahead, and at most a week's, so that
// an absurd time reads as a long wait, not as a number that overflows.
int minutesWaited(const QDateTime &since, const QDateTime &now)
{
    constexpr qint64 week = qint64{7} * 24 * 60;
    return int(std::clamp<qint64>(since.secsTo(now) / 60, 0, week));
}
} // namespace

QString QRBTrayState::tableTag(const QString &name)
{
    return tablePrefix + name;
}

QString QRBTrayState::waitingTag(const QString &ref)
{
    return waitingPrefix + ref;
}

QString QRBTrayState::refOfTag(const QString &tag)
{
    return tag.startsWith(waitingPrefix) ? tag.mid(waitingPrefix.size()) : QString();
}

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
    QString lobbySummary;
    QList<Line> lines = lobbyLines(pending, lobbySummary);
    lines += QList<Line>{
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
    if (!lobbySummary.isEmpty())
        toolTip += (toolTip.isEmpty() ? QString() : QStringLiteral("\n")) + lobbySummary;

    if (lines == m_lines && attention == m_attention && toolTip == m_toolTipText)
        return;
    m_lines = std::move(lines);
    m_attention = attention;
    m_toolTipText = std::move(toolTip);
    Q_EMIT changed();
}

QList<QRBTrayState::Line> QRBTrayState::lobbyLines(bool pending, QString &summary) const
{
    if (!m_lobby || !m_lobby->isAvailable())
        return {};
    QList<Line> lines;
    int free = 0;
    for (const QRBLobby::Table &table : m_lobby->tables()) {
        if (table.state == QRBLobby::Table::State::Free)
            ++free;
        if (lines.size() >= maxLobbyLines)
            continue;
        QString text;
        switch (table.state) {
        case QRBLobby::Table::State::Free:
            //: Tray menu line: a table (%1) that nobody plays at.
            text = tr("%1: free").arg(table.name);
            break;
        case QRBLobby::Table::State::Proposed:
            text = table.until.isValid()
                       //: Tray menu line: a match was proposed at the table %1, and waits for its
                       //: players' answers until the time %2.
                       ? tr("%1: match proposed, answers due by %2")
                             .arg(table.name, timeText(table.until))
                       //: Tray menu line: a match was proposed at the table %1.
                       : tr("%1: match proposed").arg(table.name);
            break;
        case QRBLobby::Table::State::Playing:
            text = table.until.isValid()
                       //: Tray menu line: the table %1 is played at until the time %2.
                       ? tr("%1: playing until %2").arg(table.name, timeText(table.until))
                       //: Tray menu line: the table %1 is played at.
                       : tr("%1: playing").arg(table.name);
            break;
        }
        lines.append({tableTag(table.name), text, Kind::Info, false});
    }
    // The user's own request is recognised by its ref; it is not theirs to join.
    const QString ownRef = pending && !m_request.pollingGuid().isEmpty()
                               ? QRBLobby::refOf(m_request.pollingGuid())
                               : QString();
    const QDateTime now = m_lobby->now();
    qsizetype shownWaiting = 0;
    for (const QRBLobby::Waiting &waiting : m_lobby->waiting()) {
        if (shownWaiting >= maxLobbyLines && waiting.ref != ownRef)
            continue;
        ++shownWaiting;
        const QString type = waiting.matchType == u"singles"
                                 //: The match type of a waiting request, in the tray menu.
                                 ? tr("singles")
                                 //: The match type of a waiting request, in the tray menu.
                                 : tr("doubles");
        const int minutes = minutesWaited(waiting.since, now);
        if (waiting.ref == ownRef) {
            //: Tray menu line: the user's own waiting request: its names (%1), its match type
            //: (%2) and how many minutes it has waited.
            lines.append(
                {waitingTag(waiting.ref),
                 tr("%1, %2 (yours): waiting %n min", nullptr, minutes).arg(waiting.names, type),
                 Kind::Info, false});
            continue;
        }
        //: Tray menu line: a request that waits for a partner: its names (%1), its match type
        //: (%2) and how many minutes it has waited. Choosing it opens the request window.
        lines.append({waitingTag(waiting.ref),
                      tr("%1, %2: waiting %n min", nullptr, minutes).arg(waiting.names, type),
                      Kind::Command, !pending});
    }
    if (lines.isEmpty())
        return {};
    lines.append({lobbySeparatorTag, QString(), Kind::Separator});

    const auto waitingCount = int(m_lobby->waiting().size());
    //: Tooltip line of the tray item: how many tables are free, and how many requests wait.
    summary = tr("%n table(s) free", nullptr, free) + QStringLiteral(", ") +
              tr("%n request(s) waiting", nullptr, waitingCount);
    return lines;
}
