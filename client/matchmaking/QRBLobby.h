#pragma once

#include <QDateTime>
#include <QList>
#include <QObject>
#include <QString>
#include <QTimer>

#include <chrono>
#include <functional>
#include <optional>

class QRBResponse;
class QRBRestClient;

/// \brief The server's lobby: its tables and the requests that wait, fetched from "/lobby" every
/// 10 seconds and at once when asked.
///
/// The lobby is the matchmaker's own addition: a server that answers it with anything that is no
/// lobby (a 404, HTML, a body of the wrong shape) has none, and is asked again only after
/// noLobbyRetry, so that a plain server costs one request every few minutes; another server
/// address is asked at once. Entries of the
/// wrong shape are left out, and at most maxTables tables and maxWaiting requests are kept.
class QRBLobby final : public QObject
{
    Q_OBJECT
    Q_DISABLE_COPY_MOVE(QRBLobby)

public:
    using Clock = std::function<QDateTime()>;

    static constexpr std::chrono::milliseconds refreshInterval = std::chrono::seconds(10);
    static constexpr std::chrono::milliseconds noLobbyRetry = std::chrono::minutes(5);
    // Enough for any office; the menu shows fewer, but a newcomer is seen behind a long queue.
    static constexpr qsizetype maxTables = 64;
    static constexpr qsizetype maxWaiting = 256;

    struct Table
    {
        enum class State { Free, Proposed, Playing };
        QString name;
        State state = State::Free;
        QDateTime until; ///< invalid where the server gave none
        friend bool operator==(const Table &, const Table &) = default;
    };
    struct Waiting
    {
        QString ref;
        QString names;
        int numPlayers = 1;
        QString matchType; ///< "singles" or "doubles"
        QDateTime since;
        QDateTime until;
        friend bool operator==(const Waiting &, const Waiting &) = default;
    };

    /// Starts refreshing at once; \a clock tells the time (UTC), for the tests to move.
    explicit QRBLobby(QRBRestClient &client, Clock clock = {}, QObject *parent = nullptr);
    ~QRBLobby() override;

    /// Whether the last answer was a lobby.
    bool isAvailable() const { return m_available; }
    const QList<Table> &tables() const { return m_tables; }
    const QList<Waiting> &waiting() const { return m_waiting; }
    QDateTime now() const { return m_clock(); }

    /// Asks the server now, unless a question is on its way or a server without a lobby is not
    /// due again yet.
    void refresh();
    /// Asks the server about a change that is known to have happened (the user's own request
    /// began or ended): now, or once the question on its way is answered, since that answer may
    /// be from before the change.
    void refreshAfterChange();
    /// Applies one answer to "/lobby"; changed() when the lobby differs.
    void applyAnswer(const QRBResponse &answer);

    const QTimer &refreshTimer() const { return m_timer; }
    /// A question is on its way to the server.
    bool isAsking() const { return m_asking; }
    /// When a server without a lobby is asked again; invalid while it has one.
    QDateTime nextTryAfterNoLobby() const { return m_retryAt; }

    /// The first 16 lowercase hex digits of SHA-256 over \a guid, by which the lobby names a
    /// request without giving its guid away.
    static QString refOf(const QString &guid);

Q_SIGNALS:
    void changed();
    /// A question's answer has been applied, whatever it was; after changed() where it changed
    /// the lobby.
    void answered();

private:
    void setLobby(bool available, QList<Table> tables, QList<Waiting> waiting);
    /// Every refreshInterval while the server has a lobby or could not be reached; once, when it
    /// is due again, while it has none.
    void scheduleTicks();

    QRBRestClient &m_client;
    Clock m_clock;
    QTimer m_timer;
    bool m_asking = false;
    bool m_askAgain = false; // once the question on its way is answered
    bool m_available = false;
    // The server address of the last question, which the ETag and the wait are of.
    std::optional<QString> m_askedTarget;
    QByteArray m_etag;
    QDateTime m_retryAt;
    QList<Table> m_tables;
    QList<Waiting> m_waiting;
};
