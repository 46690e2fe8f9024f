#pragma once

#include <QJsonValue>
#include <QStringView>

/// \brief Lenient readings of numbers from text and JSON, as the user interface and the server
/// protocol need them.
namespace QRBText {

/// The leading decimal integer of \a text: blanks skipped, an optional sign, the digits up to the
/// first non-digit; 0 when the text does not begin with a number. Saturates at the 64-bit range.
qint64 integerValue(QStringView text);

/// A JSON value read as an integer: a number truncated toward zero (saturating), a string by
/// integerValue(), anything else 0.
qint64 jsonInteger(const QJsonValue &value);

/// The decimal text of a JSON number ("30", "29.5"); empty for any other value.
QString numberText(const QJsonValue &value);

/// A JSON string as it came; empty for any other value.
QString stringText(const QJsonValue &value);

/// \a text for a label: cut to \a maxLength characters with an ellipsis, so that a server's
/// megabyte of names cannot make every refresh lay out a megabyte of text.
QString displayText(const QString &text, qsizetype maxLength = 200);

} // namespace QRBText
