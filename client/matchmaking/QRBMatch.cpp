#include "QRBMatch.h"

#include "platform/QRBText.h"
#include "server/QRBRestClient.h"

#include <QPointer>
#include <QVariant>

QRBMatch::QRBMatch(QRBRestClient &client, QObject *parent)
    : QObject(parent)
    , client(client)
{
    timer.setTimerType(Qt::PreciseTimer);
    timer.setInterval(pollInterval);
    connect(&timer, &QTimer::timeout, this, &QRBMatch::pollForConfirmation);
}

QRBMatch::~QRBMatch() = default;

void QRBMatch::beginPollingForConfirmationWithJSON(const QJsonObject &json)
{
    setMatchFound(false);
    const QJsonValue guid = json.value(QLatin1String("scheduledMatchGuid"));
    confirmationPollingGuid = guid.isString() ? guid.toString() : QString();
    ++m_proposal;
    // A match the server did not name cannot be polled; the earlier one is abandoned all the same.
    if (QRBRestClient::pathSegment(confirmationPollingGuid).isEmpty()) {
        timer.stop();
        return;
    }
    timer.start(); // restarting stops the earlier match's polling
    pollForConfirmation();
}

QString QRBMatch::matchPath() const
{
    return u"/matches/" + QRBRestClient::pathSegment(confirmationPollingGuid);
}

void QRBMatch::pollForConfirmation()
{
    // Never poll the collection itself for a match the server did not name.
    if (QRBRestClient::pathSegment(confirmationPollingGuid).isEmpty())
        return;
    // Against a server that answers slowly, the ticks beyond the few that can be in flight are
    // left out rather than queued where they would hold up the user's answer.
    if (m_pollsInFlight >= QRBRestClient::maxPollsInFlight)
        return;
    ++m_pollsInFlight;
    client.get(matchPath(),
               [self = QPointer(this), proposal = m_proposal](const QRBResponse &answer) {
                   if (self)
                       --self->m_pollsInFlight;
                   // Polls are not serialised: an answer that arrives after its polling has
                   // stopped, or after a newer match replaced it, would undo newer state.
                   if (!self || proposal != self->m_proposal || !self->timer.isActive())
                       return;
                   self->applyAnswer(answer);
               });
}

void QRBMatch::applyAnswer(const QRBResponse &answer)
{
    const QJsonValue parsed = answer.json();
    const QJsonObject json = parsed.toObject();
    setScheduled(QRBText::jsonInteger(json.value(QLatin1String("scheduled"))));
    if (answer.statusCode() == 404) {
        setScheduled(-1);
        setTimeRemaining(QJsonValue::Undefined);
    }
    if (m_scheduled != 0)
        timer.stop();

    for (const char *key : {"assignedTable", "teams", "timeRemaining"}) {
        const auto name = QLatin1String(key);
        if (json.contains(name))
            setProperty(key, QVariant::fromValue(json.value(name)));
    }
    if (!m_matchFound)
        setMatchFound(true);
    Q_EMIT answerApplied();
}

void QRBMatch::acceptMatch()
{
    sendAnswer(true);
}

void QRBMatch::rejectMatch()
{
    sendAnswer(false);
}

void QRBMatch::sendAnswer(bool accepted)
{
    if (QRBRestClient::pathSegment(confirmationPollingGuid).isEmpty())
        return;
    const QJsonObject options{{QStringLiteral("accepted"), accepted},
                              {QStringLiteral("matchRequestGuid"), m_matchRequestGuid}};
    // The outcome reaches us only through the following polls.
    client.put(matchPath(), options, [](const QRBResponse &) {});
}

void QRBMatch::setMatchRequestGuid(const QString &guid)
{
    m_matchRequestGuid = guid;
    Q_EMIT matchRequestGuidChanged(m_matchRequestGuid);
}

void QRBMatch::setTeams(const QJsonValue &teams)
{
    m_teams = teams;
    Q_EMIT teamsChanged(m_teams);
}

void QRBMatch::setMatchFound(bool found)
{
    m_matchFound = found;
    Q_EMIT matchFoundChanged(m_matchFound);
}

void QRBMatch::setScheduled(qint64 scheduled)
{
    m_scheduled = scheduled;
    Q_EMIT scheduledChanged(m_scheduled);
}

void QRBMatch::setAssignedTable(const QJsonValue &table)
{
    m_assignedTable = table;
    Q_EMIT assignedTableChanged(m_assignedTable);
}

void QRBMatch::setTimeRemaining(const QJsonValue &seconds)
{
    m_timeRemaining = seconds;
    Q_EMIT timeRemainingChanged(m_timeRemaining);
}
