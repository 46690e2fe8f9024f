/*
 * Turns a path and the stored server address into a request, and hands it to a QRBHttpExchange
 * that is a child of this client and starts from the event loop. The get, put and post calls all
 * end in the makeRequest() that takes a customization, which sets method, headers and body. GET
 * exchanges borrow a waiting connection through takeIdle() and give it back through keepIdle();
 * m_idle holds those connections by origin. A request that cannot be formed is answered through
 * deliverLater(), so its callback too runs after the call has returned.
 */
#include "QRBRestClient.h"

#include "QRBHttpExchange.h"

#include <QJsonDocument>
#include <QSettings>
#include <QTcpSocket>
#include <QTimer>
#include <QUrl>

namespace {
const QString targetKey = QStringLiteral("target");
const QString idleExpiryName = QStringLiteral("qrbIdleExpiry");

// Qt accepts relative and scheme-less texts as URLs; only an absolute http(s) URL with a host
// can be sent. QUrl marks "http://host:99999" invalid, yet its port() then reads as unset and
// the request would go to port 80, so the check must happen here.
bool isUsable(const QUrl &url)
{
    const QString scheme = url.scheme();
    return url.isValid() && (scheme == u"http" || scheme == u"https") && !url.host().isEmpty();
}
} // namespace

QRBRestClient::QRBRestClient(QSettings &userSettings, std::chrono::milliseconds timeout,
                             QObject *parent)
    : QRBRestClient(userSettings, timeout, defaultDeadline, parent)
{}

QRBRestClient::QRBRestClient(QSettings &userSettings, std::chrono::milliseconds timeout,
                             std::chrono::milliseconds deadline, QObject *parent)
    : QObject(parent)
    , userSettings(userSettings)
    , m_timeout(timeout)
    , m_deadline(deadline)
{
    // A missing key leaves m_target unset, which is not the same as a stored empty text: the first
    // is reported as no address, the second as no usable URL.
    const QVariant stored = userSettings.value(targetKey);
    if (stored.isValid())
        m_target = stored.toString();
}

QRBRestClient::~QRBRestClient()
{
    // Before the members go: a socket that closes as it is deleted would report to them.
    for (const QList<QTcpSocket *> &idle : std::as_const(m_idle)) {
        for (QTcpSocket *socket : idle) {
            socket->disconnect(this);
            delete socket;
        }
    }
    m_idle.clear();
}

void QRBRestClient::setTarget(std::optional<QString> target)
{
    if (target == m_target)
        return;
    // Stored before the signal, so that a slot reads the new address. Waiting connections to the
    // old one may stay: they are filed by origin and serve no other server.
    m_target = std::move(target);
    Q_EMIT targetChanged();
}

void QRBRestClient::updateTarget(const QString &target)
{
    // The signal goes out before the setting is written, so a directly connected slot that reads
    // the settings still finds the old value.
    setTarget(target);
    userSettings.setValue(targetKey, m_target.value_or(QString()));
}

void QRBRestClient::targetValid(SuccessCallback callback)
{
    // Stricter than a 2xx status: a 200 whose body is a JSON array, or no JSON, still gives false.
    targetCheck([callback = std::move(callback)](const QRBResponse &response) {
        callback(response.success());
    });
}

void QRBRestClient::targetCheck(ResponseCallback callback)
{
    get(QStringLiteral("/info"), std::move(callback));
}

void QRBRestClient::get(const QString &path, ResponseCallback callback)
{
    makeRequest(path, std::move(callback));
}

void QRBRestClient::put(const QString &path, const QJsonObject &options, ResponseCallback callback)
{
    makeRequest(path, jsonBody(QByteArrayLiteral("PUT"), options), std::move(callback));
}

void QRBRestClient::post(const QString &path, const QJsonObject &options, ResponseCallback callback)
{
    makeRequest(path, jsonBody(QByteArrayLiteral("POST"), options), std::move(callback));
}

void QRBRestClient::makeRequest(const QString &path, ResponseCallback callback)
{
    // An empty customization leaves the defaults of Request: GET without a body.
    makeRequest(
        path, [](Request &) {}, std::move(callback));
}

QRBRestClient::RequestCustomization QRBRestClient::jsonBody(QByteArray method, QJsonObject options)
{
    return [method = std::move(method), options = std::move(options)](Request &request) {
        request.method = method;
        request.request.setRawHeader(QByteArrayLiteral("Content-type"),
                                     QByteArrayLiteral("application/json"));
        request.body = QJsonDocument(options).toJson(QJsonDocument::Compact);
    };
}

void QRBRestClient::makeRequest(const QString &path, const RequestCustomization &customization,
                                ResponseCallback callback)
{
    // The address is read once: later edits do not affect a request already formed.
    const std::optional<QString> target = m_target;
    const QUrl url = formUrl(target, path);

    Request request;
    request.request.setUrl(url);
    // This runs even when the address is missing or unusable. Only the method, raw headers and
    // body are taken from the result; the exchange gets the URL formed above, whatever the
    // customization does to the one in the request.
    customization(request);

    // Checked before the URL, because formUrl() returns an invalid URL for a missing address too,
    // and the two cases have their own messages.
    if (!target) {
        deliverLater(QRBResponse::failure(tr("No server address is set")), std::move(callback));
        return;
    }
    if (!url.isValid()) {
        deliverLater(QRBResponse::failure(tr("The server address is no usable URL")),
                     std::move(callback));
        return;
    }

    QList<QPair<QByteArray, QByteArray>> headers;
    for (const QByteArray &name : request.request.rawHeaderList())
        headers.append({name, request.request.rawHeader(name)});
    QRBHttpExchange::Limits limits;
    limits.maxHeaderBytes = maxHeaderBytes;
    limits.maxHeaderFields = maxHeaderFields;
    limits.maxBodyBytes = maxBodySize;
    limits.inactivity = m_timeout;
    limits.deadline = m_deadline;
    auto *exchange = new QRBHttpExchange(url, request.method, headers, std::move(request.body),
                                         limits, std::move(callback), this);
    if (request.method == "GET") {
        const QString origin = url.scheme() + u"://" + url.host() + u':' +
                               QString::number(url.port(url.scheme() == u"https" ? 443 : 80));
        exchange->keepAlive([this, origin](QTcpSocket *socket) { keepIdle(origin, socket); },
                            takeIdle(origin));
    }
    // Started from the event loop: whatever the socket reports at once still comes after this
    // call has returned.
    QMetaObject::invokeMethod(exchange, &QRBHttpExchange::start, Qt::QueuedConnection);
}

QTcpSocket *QRBRestClient::takeIdle(const QString &origin)
{
    QList<QTcpSocket *> &idle = m_idle[origin];
    // The last one kept has waited the shortest time, so it is the least likely to have been
    // closed by the server.
    QTcpSocket *socket = idle.isEmpty() ? nullptr : idle.takeLast();
    // The lookup above creates an entry for an unknown origin; it goes again here so that no empty
    // list stays. The reference is dead after this.
    if (idle.isEmpty())
        m_idle.remove(origin);
    if (socket) {
        // From here the exchange alone listens to the socket. The expiry timer must go as well:
        // started at 0 s, it would otherwise still fire at 15 s and drop a connection that was
        // used and kept again at 12 s.
        socket->disconnect(this);
        // Only ours: the socket has timers of its own among its children.
        delete socket->findChild<QTimer *>(idleExpiryName, Qt::FindDirectChildrenOnly);
    }
    return socket;
}

void QRBRestClient::keepIdle(const QString &origin, QTcpSocket *socket)
{
    QList<QTcpSocket *> &idle = m_idle[origin];
    // The socket arrives without a parent, so it must be either adopted or deleted here. This may
    // run inside one of the socket's own signals, hence deleteLater().
    if (idle.size() >= maxIdleConnections) {
        socket->abort();
        socket->deleteLater();
        return;
    }
    socket->setParent(this);
    idle.append(socket);
    // Anything from the server now, its close included, ends the connection's use.
    const auto drop = [this, origin, socket] { dropIdle(origin, socket); };
    connect(socket, &QTcpSocket::readyRead, this, drop);
    connect(socket, &QTcpSocket::disconnected, this, drop);
    connect(socket, &QTcpSocket::errorOccurred, this, drop);
    // A child of the socket, so the timer cannot outlive it.
    auto *expiry = new QTimer(socket);
    expiry->setObjectName(idleExpiryName);
    expiry->setSingleShot(true);
    connect(expiry, &QTimer::timeout, this, drop);
    expiry->start(idleConnectionTimeout);
}

void QRBRestClient::dropIdle(const QString &origin, QTcpSocket *socket)
{
    const auto it = m_idle.find(origin);
    // Does nothing for a socket that is no longer waiting, so a second report about the same one
    // is harmless.
    if (it == m_idle.end() || !it->removeOne(socket))
        return;
    if (it->isEmpty())
        m_idle.erase(it);
    // Disconnected first, because abort() can itself emit disconnected(). The deletion waits,
    // since the caller may be a signal of the socket or of its child timer.
    socket->disconnect(this);
    socket->abort();
    socket->deleteLater();
}

QUrl QRBRestClient::formUrl(const std::optional<QString> &target, const QString &path)
{
    if (!target)
        return {};
    const QUrl url(*target + path, QUrl::StrictMode);
    return isUsable(url) ? url : QUrl();
}

QString QRBRestClient::pathSegment(const QString &identifier)
{
    // Percent-encoding leaves dots as they are, so these need a check of their own; "a/b?c"
    // becomes "a%2Fb%3Fc" below.
    if (identifier.isEmpty() || identifier == u"." || identifier == u"..")
        return {};
    return QString::fromLatin1(QUrl::toPercentEncoding(identifier));
}

void QRBRestClient::deliverLater(QRBResponse response, ResponseCallback callback)
{
    // With this client as the context, the callback is dropped if the client is destroyed before
    // the timer fires.
    QTimer::singleShot(0, this, [response = std::move(response), callback = std::move(callback)] {
        callback(response);
    });
}
