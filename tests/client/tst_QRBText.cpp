/*
 * Table-driven checks of three functions: one reads an integer from the start of a text, one takes
 * an integer out of a JSON value, and one writes a JSON number as text. A method ending in _data
 * fills a table, and Qt Test then runs the method it is named after once per row. Input that holds
 * no number is expected to give 0 or an empty text.
 */
#include "platform/QRBText.h"

#include <QJsonArray>
#include <QJsonObject>
#include <QTest>

#include <limits>

class tst_QRBText : public QObject
{
    Q_OBJECT

private Q_SLOTS:
    void integerValue_data();
    void integerValue();
    void jsonInteger_data();
    void jsonInteger();
    void numberText_data();
    void numberText();
};

// Expected results of the saturating rows: a number beyond 64 bits has to stop at the nearer limit
// instead of wrapping to the other sign.
constexpr qint64 maxInt = std::numeric_limits<qint64>::max();
constexpr qint64 minInt = std::numeric_limits<qint64>::min();

void tst_QRBText::integerValue_data()
{
    QTest::addColumn<QString>("text");
    QTest::addColumn<qint64>("value");
    QTest::newRow("plain") << "45" << qint64(45);
    QTest::newRow("followed by a word") << "45 minutes" << qint64(45);
    QTest::newRow("leading blanks") << "  \t 12" << qint64(12);
    QTest::newRow("plus sign") << "+7" << qint64(7);
    QTest::newRow("minus sign") << "-5" << qint64(-5);
    QTest::newRow("word") << "abc" << qint64(0);
    QTest::newRow("empty") << "" << qint64(0);
    QTest::newRow("sign alone") << "-" << qint64(0);
    QTest::newRow("blank between sign and digits") << "- 5" << qint64(0);
    QTest::newRow("decimal point ends it") << "3.9" << qint64(3);
    QTest::newRow("max") << "9223372036854775807" << maxInt;
    QTest::newRow("above max saturates") << "9223372036854775808" << maxInt;
    QTest::newRow("far above max") << "99999999999999999999999" << maxInt;
    // The digits alone, 9223372036854775808, are one more than maxInt, so they cannot be gathered
    // as a positive qint64 and negated at the end.
    QTest::newRow("min") << "-9223372036854775808" << minInt;
    QTest::newRow("below min saturates") << "-9223372036854775809" << minInt;
    // The text holds a 4 and a 5 in another script. QChar::isDigit() accepts both, so the result
    // is 0 only if digits are compared with '0' to '9'.
    QTest::newRow("arabic-indic digits are no digits")
        << QString::fromUtf8("\u0664\u0665") << qint64(0);
}

void tst_QRBText::integerValue()
{
    QFETCH(QString, text);
    QFETCH(qint64, value);
    QCOMPARE(QRBText::integerValue(text), value);
}

void tst_QRBText::jsonInteger_data()
{
    QTest::addColumn<QJsonValue>("json");
    QTest::addColumn<qint64>("value");
    QTest::newRow("integer") << QJsonValue(2) << qint64(2);
    QTest::newRow("negative") << QJsonValue(-1) << qint64(-1);
    QTest::newRow("fraction truncates") << QJsonValue(2.7) << qint64(2);
    QTest::newRow("negative fraction truncates toward zero") << QJsonValue(-0.5) << qint64(0);
    // Casting a double outside the range of qint64 is undefined in C++, so the limit has to be
    // applied before the conversion.
    QTest::newRow("huge saturates") << QJsonValue(1e300) << maxInt;
    QTest::newRow("numeric string") << QJsonValue(QStringLiteral("3 teams")) << qint64(3);
    QTest::newRow("word") << QJsonValue(QStringLiteral("yes")) << qint64(0);
    // A boolean does not count as a number: true gives 0, not 1.
    QTest::newRow("true") << QJsonValue(true) << qint64(0);
    QTest::newRow("null") << QJsonValue(QJsonValue::Null) << qint64(0);
    QTest::newRow("absent") << QJsonValue(QJsonValue::Undefined) << qint64(0);
    QTest::newRow("object") << QJsonValue(QJsonObject{{"a", 1}}) << qint64(0);
    QTest::newRow("array") << QJsonValue(QJsonArray{1}) << qint64(0);
}

void tst_QRBText::jsonInteger()
{
    QFETCH(QJsonValue, json);
    QFETCH(qint64, value);
    QCOMPARE(QRBText::jsonInteger(json), value);
}

void tst_QRBText::numberText_data()
{
    QTest::addColumn<QJsonValue>("json");
    QTest::addColumn<QString>("text");
    QTest::newRow("integer") << QJsonValue(30) << "30";
    QTest::newRow("fraction") << QJsonValue(29.5) << "29.5";
    QTest::newRow("negative") << QJsonValue(-3) << "-3";
    // Unlike jsonInteger(), which reads "3 teams" as 3, this conversion takes real JSON numbers
    // and leaves a string of digits out.
    QTest::newRow("string") << QJsonValue(QStringLiteral("30")) << "";
    QTest::newRow("null") << QJsonValue(QJsonValue::Null) << "";
    QTest::newRow("absent") << QJsonValue(QJsonValue::Undefined) << "";
}

void tst_QRBText::numberText()
{
    QFETCH(QJsonValue, json);
    QFETCH(QString, text);
    QCOMPARE(QRBText::numberText(json), text);
}

QTEST_GUILESS_MAIN(tst_QRBText)
#include "tst_QRBText.moc"
