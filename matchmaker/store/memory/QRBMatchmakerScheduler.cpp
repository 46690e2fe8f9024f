#include "QRBMatchmakerScheduler.h"

#include <algorithm>

using namespace std::chrono;

namespace {
// A wall clock can jump; waking at least this often keeps the timer close to it.
constexpr milliseconds maxTimerInterval{10000};
} // namespace

QRBMatchmakerScheduler::QRBMatchmakerScheduler(QRBMatchmaking::Clock clock, QObject *parent)
    : QObject(parent)
    , m_clock(std::move(clock))
{
    m_timer.setParent(this);
    m_timer.setObjectName(QStringLiteral("dueTimer"));
    m_timer.setSingleShot(true);
    m_timer.setTimerType(Qt::PreciseTimer);
    connect(&m_timer, &QTimer::timeout, this, &QRBMatchmakerScheduler::woken);
}

QRBMatchmakerScheduler::Handle::~Handle()
{
    if (m_entry)
        m_scheduler->unschedule(*this);
}

void QRBMatchmakerScheduler::schedule(Handle &handle, milliseconds at, Kind kind, const QString &id)
{
    unschedule(handle);
    handle.m_scheduler = this;
    handle.m_entry = m_queue.emplace(at, Entry{kind, id, &handle});
}

void QRBMatchmakerScheduler::unschedule(Handle &handle)
{
    if (handle.m_entry) {
        m_queue.erase(*handle.m_entry);
        handle.m_entry.reset();
    }
}

std::optional<QRBMatchmakerScheduler::Due> QRBMatchmakerScheduler::takeDue(milliseconds now)
{
    // In deadline order: this costs nothing when nothing is due.
    if (m_queue.empty() || m_queue.begin()->first > now)
        return std::nullopt;
    const auto first = m_queue.begin();
    Entry &entry = first->second;
    entry.owner->m_entry.reset();
    Due due{first->first, entry.kind, std::move(entry.id)};
    m_queue.erase(first);
    return due;
}

std::optional<milliseconds> QRBMatchmakerScheduler::nextDue() const
{
    if (m_queue.empty())
        return std::nullopt;
    return m_queue.begin()->first;
}

void QRBMatchmakerScheduler::arm()
{
    const std::optional<milliseconds> next = nextDue();
    if (!next) {
        m_timer.stop();
        return;
    }
    // Called before every request: a timer that already fires before the next deadline, and has
    // not passed its own time by this clock, is left as it is rather than registered again.
    const milliseconds now = m_clock();
    if (m_timer.isActive() && now < m_armedFor && m_armedFor <= *next)
        return;
    const milliseconds wait = std::clamp(*next - now, milliseconds(0), maxTimerInterval);
    m_armedFor = now + wait;
    m_timer.start(wait);
}
