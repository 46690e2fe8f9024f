#pragma once

#include <QHash>
#include <QString>

#include <functional>

/// \brief Keeps one kind of failure from filling the log: its first line is logged at once; the
/// same kind again within a second is only counted, and the count comes with the next line of
/// that kind logged after the second, or from flush() once the second is over.
class QRBLogThrottle final
{
public:
    using Sink = std::function<void(const QString &line)>;
    /// Milliseconds on a clock that never goes back.
    using Clock = std::function<qint64()>;
    static constexpr qint64 periodMs = 1000;

    QRBLogThrottle(Sink sink, Clock clock);

    /// Logs \a line, or counts it when a line of \a kind was logged less than a second ago.
    /// Kinds are few and fixed (what failed), never a client's text.
    void log(const QString &kind, const QString &line);
    /// Logs what each kind held back, once its second is over, and forgets idle kinds.
    void flush();

private:
    struct Kind
    {
        qint64 loggedAt = 0;
        qint64 held = 0;
        QString last; // the latest line held back
    };
    void emitHeld(Kind &kind, const QString &line, qint64 now);

    Sink m_sink;
    Clock m_clock;
    QHash<QString, Kind> m_kinds;
};
