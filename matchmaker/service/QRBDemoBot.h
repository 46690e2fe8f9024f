#pragma once

#include "QRBMatchmaker.h"

#include <QObject>
#include <QSet>
#include <QString>

#include <chrono>

/// \brief A bot opponent for trying the whole flow alone: it joins each request that has waited
/// a few seconds with a complementary one, and accepts every match that it is in.
class QRBDemoBot final : public QObject
{
    Q_OBJECT
    Q_DISABLE_COPY_MOVE(QRBDemoBot)

public:
    static constexpr std::chrono::seconds joinDelay{3};
    static constexpr std::chrono::seconds acceptDelay{2};

    explicit QRBDemoBot(QRBMatchmaker &matchmaker,
                        QRBMatchmaker::Clock clock = QRBMatchmaker::wallClock(),
                        QObject *parent = nullptr);

    /// Joins the requests that have waited long enough; call it about once a second.
    void tick();

private:
    struct Pending
    {
        QString matchId;
        std::chrono::milliseconds due;
    };

    QRBMatchmaker &m_matchmaker;
    QRBMatchmaker::Clock m_clock;
    QHash<QString, std::chrono::milliseconds> m_firstSeen; // waiting human requests
    QSet<QString> m_joined;                                // human requests helped
    QSet<QString> m_bots;                                  // the bot's own requests
    QList<Pending> m_toAccept;
};
