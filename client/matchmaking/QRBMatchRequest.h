#pragma once

#include <QDateTime>
#include <QJsonObject>
#include <QObject>
#include <QString>
#include <QTimer>
#include <QVariant>

#include <functional>

class QSettings;
class QRBMatch;
class QRBResponse;
class QRBRestClient;

/// \brief The one match request: stores the last request's options, creates the request on the
/// server and polls it every 10 seconds until a match is proposed or the request is gone.
class QRBMatchRequest final : public QObject
{
    Q_OBJECT
    Q_DISABLE_COPY_MOVE(QRBMatchRequest)
    Q_PROPERTY(bool pendingMatch READ pendingMatch WRITE setPendingMatch NOTIFY pendingMatchChanged)
    Q_PROPERTY(QDateTime matchRequestDate READ matchRequestDate WRITE setMatchRequestDate)
    Q_PROPERTY(QVariant names READ names WRITE setNames)
    Q_PROPERTY(QVariant requestTTL READ requestTTL WRITE setRequestTTL)
    Q_PROPERTY(QString pollingGuid READ pollingGuid WRITE setPollingGuid)
    Q_PROPERTY(QVariant matchType READ matchType WRITE setMatchType)
    Q_PROPERTY(QVariant numPlayers READ numPlayers WRITE setNumPlayers)

public:
    static constexpr std::chrono::milliseconds pollInterval = std::chrono::seconds(10);

    QRBMatchRequest(QSettings &settings, QRBRestClient &client, QRBMatch &match,
                    QObject *parent = nullptr);
    ~QRBMatchRequest() override;

    /// Stores \a options, posts them, and calls \a onComplete once with the outcome.
    void createMatchFromOptions(const QJsonObject &options, std::function<void(bool)> onComplete);
    /// Seconds that the pending request still lives; never negative.
    double timeLeftInRequest() const;
    void pollForMatchUpdates();
    void refreshFromSettings();

    bool pendingMatch() const { return m_pendingMatch; }
    // Notifies on every call, as the other observed properties do.
    void setPendingMatch(bool pending)
    {
        m_pendingMatch = pending;
        Q_EMIT pendingMatchChanged(pending);
    }
    QDateTime matchRequestDate() const { return m_matchRequestDate; }
    void setMatchRequestDate(const QDateTime &date) { m_matchRequestDate = date; }
    // The options hold whatever the store holds; after a restart numbers come back as text.
    QVariant names() const { return m_names; }
    void setNames(const QVariant &names) { m_names = names; }
    QVariant requestTTL() const { return m_requestTTL; }
    void setRequestTTL(const QVariant &minutes) { m_requestTTL = minutes; }
    QString pollingGuid() const { return m_pollingGuid; }
    void setPollingGuid(const QString &guid) { m_pollingGuid = guid; }
    QVariant matchType() const { return m_matchType; }
    void setMatchType(const QVariant &type) { m_matchType = type; }
    QVariant numPlayers() const { return m_numPlayers; }
    void setNumPlayers(const QVariant &count) { m_numPlayers = count; }

    const QTimer &pollTimer() const { return timer; }

    /// Apply a creation answer, and a poll answer for the current request; polls call the
    /// latter only for answers that still count.
    void applyCreation(const QRBResponse &answer, const std::function<void(bool)> &onComplete);
    void applyPoll(const QRBResponse &answer);

Q_SIGNALS:
    void pendingMatchChanged(bool pending);

private:
    QSettings &settings;
    QRBRestClient &client;
    QRBMatch &match;
    QTimer timer;
    // Counts created requests, so that a poll answer for an earlier one is recognised.
    quint64 m_request = 0;
    // Polls sent and not answered yet, of this request or an earlier one.
    int m_pollsInFlight = 0;

    bool m_pendingMatch = false;
    QDateTime m_matchRequestDate;
    QVariant m_names;
    QVariant m_requestTTL;
    QString m_pollingGuid;
    QVariant m_matchType;
    QVariant m_numPlayers;
};
