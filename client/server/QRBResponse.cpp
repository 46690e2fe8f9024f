#include "QRBResponse.h"

#include <QJsonArray>
#include <QJsonDocument>
#include <QJsonObject>

QRBResponse::QRBResponse(std::optional<int> httpStatus, QByteArray data,
                         std::optional<QString> error, QByteArray entityTag)
    : m_httpStatus(httpStatus)
    , m_data(std::move(data))
    , m_error(std::move(error))
    , m_entityTag(std::move(entityTag))
{}

bool QRBResponse::success() const
{
    if (m_error)
        return false;
    const qint64 status = statusCode();
    return status >= 200 && status <= 299 && json().isObject();
}

qint64 QRBResponse::statusCode() const
{
    return m_httpStatus.value_or(0);
}

QJsonValue QRBResponse::json() const
{
    // QJsonDocument accepts only an object or an array at the top level, which is exactly the
    // rule we want: empty bodies and bare scalars are parse failures.
    QJsonParseError parseError;
    const QJsonDocument document = QJsonDocument::fromJson(m_data, &parseError);
    if (parseError.error != QJsonParseError::NoError)
        return QJsonValue(QJsonValue::Undefined);
    if (document.isObject())
        return document.object();
    if (document.isArray())
        return document.array();
    return QJsonValue(QJsonValue::Undefined);
}
