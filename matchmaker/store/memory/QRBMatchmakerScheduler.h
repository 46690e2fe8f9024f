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
/// handle, and the entry leaves the queue with the handle at the latest; an entry that falls due
/// is handed over off the queue, its handle already cleared.
class QRBMatchmakerScheduler final : public QObject
{
    Q_OBJECT
    Q_DISABLE_COPY_MOVE(QRBMatchmakerScheduler)

public:
    enum class Kind : qint8 { RequestExpiry, MatchCountdown, MatchPurge, TableFree };
    class Handle;
    /// An entry as it is handed over: its deadline, and whose it was.
    struct Due
    {
        std::chrono::milliseconds at;
        Kind kind;
        QString id; // a request's guid or a match's id; none for a table
    };

private:
    struct Entry
    {
        Kind kind;
        QString id;
        Handle *owner; // cleared when the entry is taken
    };
    using Queue = std::multimap<std::chrono::milliseconds, Entry>;

public:
    /// Where an owner's entry stands in the queue, if it has one; the entry goes when the handle
    /// does, so that none outlives its owner. The queue points back at the handle, so it stays
    /// where it is: it is neither copied nor moved, and the scheduler outlives it.
    class Handle
    {
    public:
        Handle() = default;
        ~Handle();
        Q_DISABLE_COPY_MOVE(Handle)
        bool isScheduled() const { return m_entry.has_value(); }

    private:
        friend class QRBMatchmakerScheduler;
        QRBMatchmakerScheduler *m_scheduler = nullptr;
        std::optional<Queue::iterator> m_entry;
    };

    explicit QRBMatchmakerScheduler(QRBMatchmaking::Clock clock, QObject *parent = nullptr);

    /// Replaces what \a handle held with an entry due at \a at.
    void schedule(Handle &handle, std::chrono::milliseconds at, Kind kind, const QString &id = {});
    void unschedule(Handle &handle);

    /// Takes the first entry due by \a now off the queue, in deadline order, and clears its
    /// owner's handle: what is handed over can never be unscheduled again. Whatever handling it
    /// schedules that is due by \a now too comes next in its turn.
    std::optional<Due> takeDue(std::chrono::milliseconds now);
    std::optional<std::chrono::milliseconds> nextDue() const;

    /// Sets the timer on the first deadline.
    void arm();

Q_SIGNALS:
    /// The timer fired: something is due, or the wall clock needs a look.
    void woken();

private:
    QRBMatchmaking::Clock m_clock;
    Queue m_queue;
    QTimer m_timer;
    std::chrono::milliseconds m_armedFor{}; // by the clock, when the timer fires
};
