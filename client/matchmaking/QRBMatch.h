#pragma once

#include <QJsonObject>
#include <QJsonValue>
#include <QObject>
#include <QString>
#include <QTimer>

class QRBRestClient;
class QRBResponse;

/// \brief The match that the server proposed: polled every second until it is settled, with
/// its table, teams and countdown kept current. Every setter notifies, even when the value is
/// unchanged, and synchronously: the match found window relies on both.
class QRBMatch final : public QObject
{
    Q_OBJECT
    Q_DISABLE_COPY_MOVE(QRBMatch)
    Q_PROPERTY(QString matchRequestGuid READ matchRequestGuid WRITE setMatchRequestGuid NOTIFY
                   matchRequestGuidChanged)
    Q_PROPERTY(QJsonValue teams READ teams WRITE setTeams NOTIFY teamsChanged)
    Q_PROPERTY(bool matchFound READ matchFound WRITE setMatchFound NOTIFY matchFoundChanged)
    Q_PROPERTY(qint64 scheduled READ scheduled WRITE setScheduled NOTIFY scheduledChanged)
    Q_PROPERTY(QJsonValue assignedTable READ assignedTable WRITE setAssignedTable NOTIFY
                   assignedTableChanged)
    Q_PROPERTY(QJsonValue timeRemaining READ timeRemaining WRITE setTimeRemaining NOTIFY
                   timeRemainingChanged)

public:
    static constexpr std::chrono::milliseconds pollInterval = std::chrono::seconds(1);

    explicit QRBMatch(QRBRestClient &client, QObject *parent = nullptr);
    ~QRBMatch() override;

    /// Starts on a newly proposed match, given the request poll's answer.
    void beginPollingForConfirmationWithJSON(const QJsonObject &json);
    void pollForConfirmation();
    void acceptMatch();
    void rejectMatch();
    QString matchPath() const;

    QString matchRequestGuid() const { return m_matchRequestGuid; }
    void setMatchRequestGuid(const QString &guid);
    QJsonValue teams() const { return m_teams; }
    void setTeams(const QJsonValue &teams);
    bool matchFound() const { return m_matchFound; }
    void setMatchFound(bool found);
    qint64 scheduled() const { return m_scheduled; }
    void setScheduled(qint64 scheduled);
    QJsonValue assignedTable() const { return m_assignedTable; }
    void setAssignedTable(const QJsonValue &table);
    QJsonValue timeRemaining() const { return m_timeRemaining; }
    void setTimeRemaining(const QJsonValue &seconds);

    const QTimer &pollTimer() const { return timer; }

    /// Applies one poll answer to the current match; polls call it only for answers that still
    /// count.
    void applyAnswer(const QRBResponse &answer);

Q_SIGNALS:
    void matchRequestGuidChanged(const QString &guid);
    void teamsChanged(const QJsonValue &teams);
    void matchFoundChanged(bool found);
    void scheduledChanged(qint64 scheduled);
    void assignedTableChanged(const QJsonValue &table);
    void timeRemainingChanged(const QJsonValue &seconds);
    /// A poll answer has been applied, whichever of the properties it set.
    void answerApplied();

private:
    void sendAnswer(bool accepted);

    QRBRestClient &client;
    QString confirmationPollingGuid;
    QTimer timer;
    // Counts proposed matches, so that an answer for an earlier one is recognised.
    quint64 m_proposal = 0;
    // Polls sent and not answered yet, of this match or an earlier one.
    int m_pollsInFlight = 0;

    QString m_matchRequestGuid;
    QJsonValue m_teams = QJsonValue::Undefined;
    bool m_matchFound = false;
    qint64 m_scheduled = 0;
    QJsonValue m_assignedTable = QJsonValue::Undefined;
    QJsonValue m_timeRemaining = QJsonValue::Undefined;
};
