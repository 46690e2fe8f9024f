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

void QRBMatchmakerScheduler::schedule(Handle &handle, milliseconds at, Kind kind, const QString &id)
{
    unschedule(handle);
    handle = m_queue.emplace(at, Due{kind, id});
}

void QRBMatchmakerScheduler::unschedule(Handle &handle)
{
    if (handle) {
        m_queue.erase(*handle);
        handle.reset();
    }
}

std::optional<std::pair<milliseconds, QRBMatchmakerScheduler::Due>>
QRBMatchmakerScheduler::firstDue(milliseconds now) const
{
    // In deadline order: this costs nothing when nothing is due.
    if (m_queue.empty() || m_queue.begin()->first > now)
        return std::nullopt;
    return *m_queue.begin();
}

std::optional<milliseconds> QRBMatchmakerScheduler::nextDue() const
{
    if (m_queue.empty())
        return std::nullopt;
    return m_queue.begin()->first;
}

void QRBMatchmakerScheduler::discardFirst()
{
    if (!m_queue.empty())
        m_queue.erase(m_queue.begin());
}

void QRBMatchmakerScheduler::arm()
{
    const std::optional<milliseconds> next = nextDue();
    if (!next) {
        m_timer.stop();
        return;
    }
    m_timer.start(std::clamp(*next - m_clock(), milliseconds(0), maxTimerInterval));
}
