/*
 * Each kind's entry keeps when it last reached the sink and what was held since; log() and flush()
 * go by its age, and emitHeld() reports and restarts it.
 */
#include "QRBLogThrottle.h"

QRBLogThrottle::QRBLogThrottle(Sink sink, Clock clock)
    : m_sink(std::move(sink))
    , m_clock(std::move(clock))
{}

void QRBLogThrottle::log(const QString &kind, const QString &line)
{
    const qint64 now = m_clock();
    const auto it = m_kinds.find(kind);
    if (it == m_kinds.end()) {
        m_kinds.insert(kind, Kind{now, 0, {}});
        m_sink(line);
        return;
    }
    if (now - it->loggedAt < periodMs) {
        ++it->held;
        it->last = line;
        return;
    }
    // The held ones are counted in the line that ends their second.
    ++it->held;
    // Lines at 0, 400 and 1200 ms: the second is held, the third goes out with "(2 times in 1.2
    // s)".
    emitHeld(*it, line, now);
}

void QRBLogThrottle::flush()
{
    const qint64 now = m_clock();
    for (auto it = m_kinds.begin(); it != m_kinds.end();) {
        if (now - it->loggedAt < periodMs) {
            ++it;
        } else if (it->held > 0) {
            // A copy, since emitHeld() resets the entry before it passes the line to the sink.
            const QString last = it->last;
            emitHeld(*it, last, now);
            ++it;
        } else {
            it = m_kinds.erase(it); // quiet for a second: its next line is logged at once
        }
    }
}

void QRBLogThrottle::emitHeld(Kind &kind, const QString &line, qint64 now)
{
    // Read before the reset below, which zeroes the count and moves loggedAt to now.
    const qint64 count = kind.held;
    const double seconds = double(now - kind.loggedAt) / 1000;
    kind = Kind{now, 0, {}};
    m_sink(count == 1 ? line
                      : QStringLiteral("%1 (%2 times in %3 s)")
                            .arg(line, QString::number(count), QString::number(seconds, 'f', 1)));
}
