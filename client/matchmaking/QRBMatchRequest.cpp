#include "QRBMatchRequest.h"

#include "QRBMatch.h"
#include "server/QRBRestClient.h"

#include <QPointer>
#include <QSettings>

#include <limits>

QRBMatchRequest::QRBMatchRequest(QSettings &settings, QRBRestClient &client, QRBMatch &match,
                                 QObject *parent)
    : QObject(parent)
    , settings(settings)
    , client(client)
    , match(match)
{
    timer.setTimerType(Qt::PreciseTimer);
    timer.setInterval(pollInterval);
    connect(&timer, &QTimer::timeout, this, &QRBMatchRequest::pollForMatchUpdates);
    refreshFromSettings();
}

QRBMatchRequest::~QRBMatchRequest() = default;

void QRBMatchRequest::createMatchFromOptions(const QJsonObject &options,
                                             std::function<void(bool)> onComplete)
{
    for (auto it = options.begin(); it != options.end(); ++it)
        settings.setValue(it.key(), it.value().toVariant());
    setMatchRequestDate(QDateTime::currentDateTimeUtc());
    refreshFromSettings();

    client.post(
        QStringLiteral("/match_requests"), options,
        [self = QPointer(this), onComplete = std::move(onComplete)](const QRBResponse &answer) {
            if (self)
                self->applyCreation(answer, onComplete);
        });
}

void QRBMatchRequest::applyCreation(const QRBResponse &answer,
                                    const std::function<void(bool)> &onComplete)
{
    // A request the server did not name cannot be polled, so it was not created for us.
    const QJsonValue guid = answer.json().toObject().value(QLatin1String("guid"));
    const bool created = answer.success() && guid.isString() &&
                         !QRBRestClient::pathSegment(guid.toString()).isEmpty();
    if (created) {
        setPendingMatch(true);
        setPollingGuid(guid.toString());
        ++m_request;
        timer.start(); // restarting stops the polling of an earlier request
        pollForMatchUpdates();
    }
    onComplete(created);
}

void QRBMatchRequest::pollForMatchUpdates()
{
    const QString segment = QRBRestClient::pathSegment(m_pollingGuid);
    if (segment.isEmpty())
        return;
    // As many as can end within the deadline; a tick beyond them is left out, not queued.
    if (m_pollsInFlight >= QRBRestClient::maxPollsInFlight)
        return;
    ++m_pollsInFlight;
    client.get(u"/match_requests/" + segment,
               [self = QPointer(this), request = m_request](const QRBResponse &answer) {
                   if (self)
                       --self->m_pollsInFlight;
                   // Polls are not serialised: a late answer for a request that is no longer
                   // polled would hand the match a second, stale proposal.
                   if (self && request == self->m_request && self->timer.isActive())
                       self->applyPoll(answer);
               });
}

void QRBMatchRequest::applyPoll(const QRBResponse &answer)
{
    const bool gone = answer.statusCode() == 404;
    const QJsonObject proposal = answer.json().toObject();
    // A success that names no match is no proposal: keep waiting. "", "." and ".." name none
    // either: they cannot be polled, and ending the request on them would lose it silently.
    const QJsonValue guid = proposal.value(QLatin1String("scheduledMatchGuid"));
    const bool proposed = !gone && answer.success() && guid.isString() &&
                          !QRBRestClient::pathSegment(guid.toString()).isEmpty();
    if (!gone && !proposed)
        return;

    match.setMatchRequestGuid(m_pollingGuid);
    setPendingMatch(false);
    timer.stop();
    if (proposed)
        match.beginPollingForConfirmationWithJSON(proposal);
}

double QRBMatchRequest::timeLeftInRequest() const
{
    if (!m_matchRequestDate.isValid())
        return 0.0;
    // In double precision throughout: the stored time to live may be any number at all.
    const double minutes = m_requestTTL.toDouble();
    const double elapsed =
        double(m_matchRequestDate.msecsTo(QDateTime::currentDateTimeUtc())) / 1000.0;
    const double left = minutes * 60.0 - elapsed;
    if (!(left > 0.0))
        return 0.0;
    // Only single precision is carried, as the menu's minute rounding expects.
    const float narrowed = left < std::numeric_limits<float>::max()
                               ? static_cast<float>(left)
                               : std::numeric_limits<float>::max();
    return static_cast<double>(narrowed);
}

void QRBMatchRequest::refreshFromSettings()
{
    for (const char *key : {"names", "matchType", "numPlayers", "requestTTL"})
        setProperty(key, settings.value(QLatin1String(key)));
}
