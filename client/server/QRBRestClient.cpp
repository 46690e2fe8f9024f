#include "QRBRestClient.h"

#include "QRBOneShotBody.h"

#include <QJsonDocument>
#include <QNetworkAccessManager>
#include <QNetworkReply>
#include <QSettings>
#include <QTimer>
#include <QUrl>

namespace {
const QString targetKey = QStringLiteral("target");

// Qt accepts relative and scheme-less texts as URLs; only an absolute http(s) URL with a host
// can be sent. QUrl marks "http://host:99999" invalid, yet QNetworkAccessManager would still
// send it to port 80, so the check must happen here.
bool isUsable(const QUrl &url)
{
    const QString scheme = url.scheme();
    return url.isValid() && (scheme == u"http" || scheme == u"https") && !url.host().isEmpty();
}

// Methods that HTTP lets a client repeat on its own (RFC 9110, 9.2.2).
bool isIdempotent(const QByteArray &method)
{
    for (const char *safe : {"GET", "HEAD", "PUT", "DELETE", "OPTIONS", "TRACE"}) {
        if (method == safe)
            return true;
    }
    return false;
}

// Qt reports 4xx and 5xx statuses as errors too. Those only restate the status: the exchange
// completed. So do a 407 (we configure no proxy, so the answer came from the server) and a
// redirect that Qt cannot follow, such as one without a Location. A network error with a status
// (a reset mid-body) is a failed transfer all the same.
bool restatesStatus(QNetworkReply::NetworkError error)
{
    return error == QNetworkReply::NoError ||
           error == QNetworkReply::ProxyAuthenticationRequiredError ||
           error == QNetworkReply::ProtocolUnknownError ||
           (error >= QNetworkReply::ContentAccessDenied &&
            error <= QNetworkReply::UnknownContentError) ||
           error == QNetworkReply::ProtocolInvalidOperationError ||
           (error >= QNetworkReply::InternalServerError &&
            error <= QNetworkReply::UnknownServerError);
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
    , m_network(new QNetworkAccessManager(this))
    , m_urgent(new QNetworkAccessManager(this))
{
    // No redirect is followed: this API has none, and a server must not send the user's names
    // and answers wherever it points. A 3xx ends as the answer it is.
    for (QNetworkAccessManager *network : {m_network, m_urgent})
        network->setRedirectPolicy(QNetworkRequest::ManualRedirectPolicy);
    const QVariant stored = userSettings.value(targetKey);
    if (stored.isValid())
        m_target = stored.toString();
}

QRBRestClient::~QRBRestClient() = default;

void QRBRestClient::updateTarget(const QString &target)
{
    setTarget(target);
    userSettings.setValue(targetKey, m_target.value_or(QString()));
}

void QRBRestClient::targetValid(SuccessCallback callback)
{
    targetCheck([callback = std::move(callback)](const QRBResponse &response) {
        callback(response.success());
    });
}

void QRBRestClient::targetCheck(ResponseCallback callback)
{
    makeRequest(
        QStringLiteral("/info"), [](Request &request) { request.urgent = true; },
        std::move(callback));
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
    makeRequest(
        path, [](Request &) {}, std::move(callback));
}

QRBRestClient::RequestCustomization QRBRestClient::jsonBody(QByteArray method, QJsonObject options)
{
    return [method = std::move(method), options = std::move(options)](Request &request) {
        request.method = method;
        request.urgent = true;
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
    customization(request);

    if (!target) {
        deliverLater(QRBResponse::failure(tr("No server address is set")), std::move(callback));
        return;
    }
    if (!url.isValid()) {
        deliverLater(QRBResponse::failure(tr("The server address is no usable URL")),
                     std::move(callback));
        return;
    }

    QNetworkAccessManager *network = request.urgent ? m_urgent : m_network;
    if (request.urgent)
        request.request.setPriority(QNetworkRequest::HighPriority);
    QNetworkReply *reply = nullptr;
    if (!isIdempotent(request.method)) {
        // QNetworkAccessManager sends a request again, once, when the connection drops after
        // the server has read it. For a POST that makes a second match request of the same
        // user, which the server may well pair with the first.
        auto *body = new QRBOneShotBody(request.body.value_or(QByteArray()));
        reply = network->sendCustomRequest(request.request, request.method, body);
        body->setParent(reply);
    } else if (request.body) {
        reply = network->sendCustomRequest(request.request, request.method, *request.body);
    } else {
        reply = network->sendCustomRequest(request.request, request.method);
    }
    handleReply(reply, callback);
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
    if (identifier.isEmpty() || identifier == u"." || identifier == u"..")
        return {};
    return QString::fromLatin1(QUrl::toPercentEncoding(identifier));
}

void QRBRestClient::deliverLater(QRBResponse response, ResponseCallback callback)
{
    QTimer::singleShot(0, this, [response = std::move(response), callback = std::move(callback)] {
        callback(response);
    });
}

void QRBRestClient::handleReply(QNetworkReply *reply, const ResponseCallback &callback)
{
    // Backpressure: without a read buffer size, QNetworkAccessManager's network thread reads
    // the socket into memory as fast as the server writes, however slowly we drain it. A busy
    // main thread and a flooding server then take gigabytes, the size cut below notwithstanding.
    reply->setReadBufferSize(readBufferSize);

    // The body is drained as it arrives, so that QNetworkAccessManager never holds more than one
    // chunk of it and an oversized answer can be cut off without being buffered.
    auto body = std::make_shared<QByteArray>();
    enum class Cut { None, TooLarge, HeaderTooLarge, Stalled, TooSlow };
    auto cut = std::make_shared<Cut>(Cut::None);
    const auto cutOff = [reply, cut](Cut why) {
        if (*cut != Cut::None)
            return;
        *cut = why;
        reply->abort(); // emits finished synchronously
    };
    const auto startTimer = [reply, cutOff](std::chrono::milliseconds after, Cut why) {
        auto *timer = new QTimer(reply);
        timer->setSingleShot(true);
        timer->setTimerType(Qt::CoarseTimer);
        connect(timer, &QTimer::timeout, reply, [cutOff, why] { cutOff(why); });
        timer->start(after);
        return timer;
    };

    // Our own inactivity timeout: every byte restarts it, so a server that drips keeps it
    // going; the deadline ends every request all the same.
    QTimer *watchdog = startTimer(m_timeout, Cut::Stalled);
    startTimer(m_deadline, Cut::TooSlow);
    QTimer *headerWatch = startTimer(std::min(headerDeadline, m_deadline), Cut::TooSlow);
    const auto progress = [watchdog] { watchdog->start(); };
    connect(reply, &QNetworkReply::uploadProgress, watchdog, progress);
    connect(reply, &QNetworkReply::downloadProgress, watchdog, progress);

    const auto drain = [reply, body, cut, cutOff] {
        if (*cut != Cut::None)
            return;
        const qint64 declared = reply->header(QNetworkRequest::ContentLengthHeader).toLongLong();
        if (declared > maxBodySize || body->size() + reply->bytesAvailable() > maxBodySize) {
            body->clear();
            cutOff(Cut::TooLarge);
            return;
        }
        body->append(reply->readAll());
    };
    connect(reply, &QNetworkReply::metaDataChanged, this, [reply, headerWatch, cutOff, drain] {
        headerWatch->stop();
        const QList<QNetworkReply::RawHeaderPair> &fields = reply->rawHeaderPairs();
        qsizetype bytes = 0;
        for (const QNetworkReply::RawHeaderPair &field : fields)
            bytes += field.first.size() + field.second.size() + 4; // ": " and CRLF
        if (fields.size() > maxHeaderFields || bytes > maxHeaderBytes) {
            cutOff(Cut::HeaderTooLarge);
            return;
        }
        drain();
    });
    connect(reply, &QNetworkReply::readyRead, this, drain);

    connect(reply, &QNetworkReply::finished, this, [reply, body, cut, callback] {
        reply->deleteLater();
        switch (*cut) {
        case Cut::TooLarge:
            callback(QRBResponse::failure(tr("The answer is too large")));
            return;
        case Cut::HeaderTooLarge:
            callback(QRBResponse::failure(tr("The answer's header is too large")));
            return;
        case Cut::Stalled:
            callback(QRBResponse::failure(tr("The server stopped answering")));
            return;
        case Cut::TooSlow:
            callback(QRBResponse::failure(tr("The server took too long to answer")));
            return;
        case Cut::None:
            break;
        }
        if (reply->isOpen())
            body->append(reply->readAll());

        const QVariant status = reply->attribute(QNetworkRequest::HttpStatusCodeAttribute);
        if (status.isValid() && restatesStatus(reply->error()))
            callback(QRBResponse(status.toInt(), std::move(*body), std::nullopt));
        else
            callback(QRBResponse(std::nullopt, std::move(*body), reply->errorString()));
    });
}
