#pragma once

#include "QRBMatchmakerTypes.h"

#include <QObject>
#include <QString>
#include <QTimer>

#include <chrono>
#include <map>
#include <optional>

/// \brief The in-memory matchmaker's deadlines: one queue in deadline order with a timer on the
/// first, so that nothing costs time while nothing is due. Whoever owns an entry keeps its
/// handle, and unschedules it when the entry is done with.
class QRBMatchmakerScheduler final : public QObject
{
    Q_OBJECT
    Q_DISABLE_COPY_MOVE(QRBMatchmakerScheduler)

public:
    enum class Kind : qint8 { RequestExpiry, MatchCountdown, MatchPurge, TableFree };
    struct Due
    {
        Kind kind;
        QString id;
    };
    using Queue = std::multimap<std::chrono::milliseconds, Due>;
    using Handle = std::optional<Queue::iterator>;

    explicit QRBMatchmakerScheduler(QRBMatchmaking::Clock clock, QObject *parent = nullptr);

    /// Replaces what \a handle held with an entry due at \a at.
    void schedule(Handle &handle, std::chrono::milliseconds at, Kind kind, const QString &id);
    void unschedule(Handle &handle);

    /// The first entry due by \a now, if any. Its owner must unschedule it while handling it.
    std::optional<std::pair<std::chrono::milliseconds, Due>>
    firstDue(std::chrono::milliseconds now) const;
    std::optional<std::chrono::milliseconds> nextDue() const;
    /// Drops the first entry, for one whose owner is gone.
    void discardFirst();

    /// Sets the timer on the first deadline.
    void arm();

Q_SIGNALS:
    /// The timer fired: something is due, or the wall clock needs a look.
    void woken();

private:
    QRBMatchmaking::Clock m_clock;
    Queue m_queue;
    QTimer m_timer;
};
