/*
 * Pins down how a status, a body and an optional transfer error are judged together. Success needs
 * all three at once: a status from 200 to 299, a body that is a JSON object, and no error. The
 * parsed body stays available on a failure, so that an error answer can still be read. No server
 * is involved, as the responses are built directly.
 */
#include "server/QRBResponse.h"

#include <QJsonArray>
#include <QJsonDocument>
#include <QJsonObject>
#include <QTest>

class tst_QRBResponse : public QObject
{
    Q_OBJECT

private Q_SLOTS:
    void judges_data();
    void judges();
    void transferFailure();
};

void tst_QRBResponse::judges_data()
{
    QTest::addColumn<int>("status");
    QTest::addColumn<QByteArray>("body");
    QTest::addColumn<bool>("success");
    QTest::addColumn<QString>("json"); // "object", "array" or "none"

    QTest::newRow("200 object") << 200 << QByteArray(R"({"a":1})") << true << "object";
    // 299 and 300, like 199 and 200, stand on either side of the range's two ends.
    QTest::newRow("299 object") << 299 << QByteArray("{}") << true << "object";
    QTest::newRow("300 object") << 300 << QByteArray("{}") << false << "object";
    QTest::newRow("199 object") << 199 << QByteArray("{}") << false << "object";
    QTest::newRow("200 empty") << 200 << QByteArray() << false << "none";
    QTest::newRow("204 empty") << 204 << QByteArray() << false << "none";
    QTest::newRow("200 array") << 200 << QByteArray("[1,2]") << false << "array";
    // Valid JSON text, but neither object nor array, so json() reports nothing usable, just as for
    // broken text.
    QTest::newRow("200 bare string") << 200 << QByteArray(R"("text")") << false << "none";
    QTest::newRow("200 bare number") << 200 << QByteArray("42") << false << "none";
    QTest::newRow("200 null") << 200 << QByteArray("null") << false << "none";
    QTest::newRow("200 malformed") << 200 << QByteArray("{\"a\":") << false << "none";
    // The bytes ff and fe occur in no UTF-8 text, so parsing fails although quotes and braces
    // match.
    QTest::newRow("200 not utf-8") << 200 << QByteArray("{\"a\":\"\xff\xfe\"}") << false << "none";
    QTest::newRow("404 object") << 404 << QByteArray(R"({"error":"gone"})") << false << "object";
    QTest::newRow("500 text") << 500 << QByteArray("oops") << false << "none";
}

void tst_QRBResponse::judges()
{
    QFETCH(int, status);
    QFETCH(QByteArray, body);
    QFETCH(bool, success);
    QFETCH(QString, json);

    const QRBResponse response(status, body, std::nullopt);
    QCOMPARE(response.success(), success);
    // QCOMPARE wants the same type on both sides, hence the conversion.
    QCOMPARE(response.statusCode(), qint64(status));
    const QJsonValue parsed = response.json();
    QCOMPARE(parsed.isObject() ? "object" : parsed.isArray() ? "array" : "none", json);
    // What is parsed is the body itself, not merely something of its kind.
    if (json != u"none") {
        const QJsonDocument document = QJsonDocument::fromJson(body);
        QCOMPARE(parsed, document.isObject() ? QJsonValue(document.object())
                                             : QJsonValue(document.array()));
    }
}

void tst_QRBResponse::transferFailure()
{
    const QRBResponse response = QRBResponse::failure(QStringLiteral("Connection refused"));
    QVERIFY(!response.success());
    QCOMPARE(response.statusCode(), 0);
    // Undefined and not null, which tells "no body" from a JSON value.
    QVERIFY(response.json().isUndefined());

    // An error wins even over a body that would otherwise pass.
    const QRBResponse withBody(200, "{}", QStringLiteral("cut off"));
    QVERIFY(!withBody.success());
    QVERIFY(withBody.json().isObject());
}

QTEST_GUILESS_MAIN(tst_QRBResponse)
#include "tst_QRBResponse.moc"
