/*
 * Converts loosely typed input without ever reporting an error: what cannot be read becomes 0 or
 * an empty string, and what is too large becomes the nearest limit. A caller therefore cannot tell
 * a real 0 from unreadable input.
 */
#include "QRBText.h"

#include <QString>

#include <cmath>
#include <limits>

namespace QRBText {

qint64 integerValue(QStringView text)
{
    qsizetype i = 0;
    while (i < text.size() && text[i].isSpace())
        ++i;
    bool negative = false;
    if (i < text.size() && (text[i] == u'+' || text[i] == u'-')) {
        negative = text[i] == u'-';
        ++i;
    }
    constexpr qint64 max = std::numeric_limits<qint64>::max();
    constexpr qint64 min = std::numeric_limits<qint64>::min();
    qint64 value = 0; // accumulated as a non-positive number, so that min is reachable
    for (; i < text.size() && text[i] >= u'0' && text[i] <= u'9'; ++i) {
        const int digit = text[i].unicode() - u'0';
        // Tests before multiplying, as signed overflow is undefined. After 922337203685477580, a
        // digit 8 still fits and gives exactly min; a 9 does not and saturates.
        if (value < (min + digit) / 10)
            return negative ? min : max;
        value = value * 10 - digit;
    }
    if (negative)
        return value;
    // Min has no positive counterpart, so 9223372036854775808 without a minus sign becomes max.
    return value == min ? max : -value;
}

qint64 jsonInteger(const QJsonValue &value)
{
    if (value.isString())
        return integerValue(QStringView(value.toString()));
    if (!value.isDouble())
        return 0;
    const double number = std::trunc(value.toDouble());
    // 2^63 is exactly representable; anything at or beyond it saturates.
    constexpr double limit = 9223372036854775808.0;
    if (number >= limit)
        return std::numeric_limits<qint64>::max();
    if (number < -limit)
        return std::numeric_limits<qint64>::min();
    return static_cast<qint64>(number);
}

QString numberText(const QJsonValue &value)
{
    if (!value.isDouble())
        return {};
    const double number = value.toDouble();
    // Whole numbers below 1e15 print in full; from there on, 1e15 itself comes out as "1e+15".
    if (std::trunc(number) == number && std::abs(number) < 1e15)
        return QString::number(static_cast<qint64>(number));
    return QString::number(number, 'g', 15);
}

QString stringText(const QJsonValue &value)
{
    return value.isString() ? value.toString() : QString();
}

QString displayText(const QString &text, qsizetype maxLength)
{
    if (text.size() <= maxLength)
        return text;
    // The ellipsis counts toward the limit: at 200, a text of 201 keeps 199.
    return text.left(maxLength - 1) + QChar(0x2026);
}

} // namespace QRBText
