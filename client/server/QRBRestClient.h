#pragma once

#include "QRBResponse.h"

#include <QHash>
#include <QJsonObject>
#include <QList>
#include <QNetworkRequest>
#include <QObject>
#include <QString>
#include <QUrl>

#include <chrono>
#include <functional>
#include <optional>

class QSettings;
class QTcpSocket;

/// \brief The one road to the match-making server: forms requests against the stored server
/// address and delivers each outcome, later and exactly once, as a QRBResponse.
class QRBRestClient final : public QObject
{
    Q_OBJECT
    Q_DISABLE_COPY_MOVE(QRBRestClient)

public:
    using ResponseCallback = std::function<void(const QRBResponse &)>;
    using SuccessCallback = std::function<void(bool)>;

    /// What a customization may change before the request is sent.
    struct Request
    {
        QNetworkRequest request;
        QByteArray method = QByteArrayLiteral("GET");
        std::optional<QByteArray> body;
    };
    using RequestCustomization = std::function<void(Request &)>;

    /// The longest a request may go without progress, and the longest it may take in all.
    static constexpr std::chrono::milliseconds defaultTimeout = std::chrono::seconds(60);
    static constexpr std::chrono::milliseconds defaultDeadline = std::chrono::seconds(60);
    /// A header section larger than this, in bytes or in fields, ends as a failed transfer.
    static constexpr qsizetype maxHeaderBytes = qsizetype{64} * 1024;
    static constexpr qsizetype maxHeaderFields = 100;
    /// Polls of one kind in flight at once. Each request has a connection of its own, so a
    /// server that answers slowly would otherwise get one more connection at every tick; a
    /// few at once still let answers overtake each other, as unserialised polls may.
    static constexpr int maxPollsInFlight = 3;
    /// Answers larger than this are not buffered; the exchange ends as a failed transfer.
    static constexpr qint64 maxBodySize = qint64{8} * 1024 * 1024;

    explicit QRBRestClient(QSettings &userSettings,
                           std::chrono::milliseconds timeout = defaultTimeout,
                           QObject *parent = nullptr);
    QRBRestClient(QSettings &userSettings, std::chrono::milliseconds timeout,
                  std::chrono::milliseconds deadline, QObject *parent = nullptr);
    ~QRBRestClient() override;

    std::optional<QString> target() const { return m_target; }
    /// targetChanged() when it differs.
    void setTarget(std::optional<QString> target);
    /// Sets the address and stores it under "target", as given: no trimming or validation.
    void updateTarget(const QString &target);

    /// The server check: true when GET "/info" succeeds.
    void targetValid(SuccessCallback callback);
    /// The same check, with its whole outcome, for telling why it failed.
    void targetCheck(ResponseCallback callback);

    void get(const QString &path, ResponseCallback callback);
    void put(const QString &path, const QJsonObject &options, ResponseCallback callback);
    void post(const QString &path, const QJsonObject &options, ResponseCallback callback);
    void makeRequest(const QString &path, ResponseCallback callback);
    void makeRequest(const QString &path, const RequestCustomization &customization,
                     ResponseCallback callback);

    /// A customization that sends \a options as a compact JSON body with \a method.
    static RequestCustomization jsonBody(QByteArray method, QJsonObject options);

    /// The URL of \a path on \a target: plain concatenation, nothing trimmed or inserted.
    /// Invalid when the text forms no absolute http(s) URL.
    static QUrl formUrl(const std::optional<QString> &target, const QString &path);

    /// \a identifier as one path segment, percent-encoded, so that a server-chosen identifier
    /// can never reach into the query, the fragment or another path level. Empty when it cannot
    /// be a segment at all ("", "." and ".." would be resolved away by the HTTP layer).
    static QString pathSegment(const QString &identifier);

    /// Kept-alive connections per server, and how long one waits for its next request.
    static constexpr int maxIdleConnections = 4;
    static constexpr std::chrono::milliseconds idleConnectionTimeout = std::chrono::seconds(15);

Q_SIGNALS:
    /// The server address is another now.
    void targetChanged();

private:
    QTcpSocket *takeIdle(const QString &origin);
    void keepIdle(const QString &origin, QTcpSocket *socket);
    void dropIdle(const QString &origin, QTcpSocket *socket);
    void deliverLater(QRBResponse response, ResponseCallback callback);

    QSettings &userSettings;
    std::optional<QString> m_target;
    std::chrono::milliseconds m_timeout;
    std::chrono::milliseconds m_deadline;
    // Connections that polls may use again, by origin. The user's own requests always open
    // one of their own: an answer that is ignored must not be lost to a connection the server
    // has just closed.
    QHash<QString, QList<QTcpSocket *>> m_idle;
};
