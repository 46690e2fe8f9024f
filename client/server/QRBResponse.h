#pragma once

#include <QByteArray>
#include <QJsonValue>
#include <QString>

#include <optional>

/// \brief The outcome of one HTTP exchange with the match-making server, as an immutable value.
///
/// An exchange either completed (there is an HTTP status, whatever it is) or failed in transfer
/// (there is an error and no status). Everything else is derived on demand from those facts.
class QRBResponse final
{
public:
    QRBResponse(std::optional<int> httpStatus, QByteArray data, std::optional<QString> error,
                QByteArray entityTag = {});

    static QRBResponse failure(const QString &error) { return {std::nullopt, {}, error}; }

    /// True when the exchange completed with a 2xx status and a JSON object as its body.
    bool success() const;
    /// The HTTP status, or 0 when the exchange produced no HTTP response.
    qint64 statusCode() const;
    /// The body parsed as JSON: an object or an array, or Undefined when it does not parse.
    QJsonValue json() const;

    const QByteArray &data() const { return m_data; }
    const std::optional<QString> &error() const { return m_error; }
    /// The answer's ETag header as sent, quotes included; empty without one.
    const QByteArray &entityTag() const { return m_entityTag; }

private:
    std::optional<int> m_httpStatus;
    QByteArray m_data;
    std::optional<QString> m_error;
    QByteArray m_entityTag;
};
