/*
 * Checks that the windows for a found match and for a match request fit their texts at each
 * moment, growing for long ones and shrinking back afterwards. The first test feeds texts through
 * QRBMatch and measures the labels of a window that it never shows. The second shows its window
 * and works the form as a user would, against a local server. After each change of text settle()
 * has to run before any measuring, since the layout adapts only when its posted events are
 * delivered.
 */
#include "TestHttpServer.h"
#include "matchmaking/QRBMatch.h"
#include "matchmaking/QRBMatchRequest.h"
#include "server/QRBRestClient.h"
#include "windows/QRBMatchFoundController.h"
#include "windows/QRBMatchRequestController.h"

#include <QJsonArray>
#include <QJsonObject>
#include <QLabel>
#include <QLineEdit>
#include <QScreen>
#include <QSettings>
#include <QTemporaryDir>
#include <QTest>

class tst_QRBWindowController : public QObject
{
    Q_OBJECT

private Q_SLOTS:
    void init();
    void matchWindowGrowsForLongNames_data();
    void matchWindowGrowsForLongNames();
    void windowFollowsItsTexts();

private:
    static int lines(const QLabel *label)
    {
        // Rounded: n lines take n heights and n - 1 leadings, and some fonts' leading is not 0
        // (DejaVu through FreeType on Windows).
        return qRound(double(label->heightForWidth(label->width())) /
                      label->fontMetrics().lineSpacing());
    }
    static void settle(QWidget *window)
    {
        QCoreApplication::sendPostedEvents(); // the layout's pending request
        // Equal minimum and maximum mean that the window cannot be resized by hand, so it must
        // itself follow its contents.
        QCOMPARE(window->minimumSize(), window->maximumSize());
        QCOMPARE(window->size(), window->sizeHint());
    }

    std::unique_ptr<QTemporaryDir> m_dir;
    std::unique_ptr<QSettings> m_settings;
};

void tst_QRBWindowController::init()
{
    // A new directory for each test and data row, so that no stored setting carries over from one
    // to the next.
    m_dir = std::make_unique<QTemporaryDir>();
    m_settings = std::make_unique<QSettings>(m_dir->filePath("qrb.ini"), QSettings::IniFormat);
}

void tst_QRBWindowController::matchWindowGrowsForLongNames_data()
{
    QTest::addColumn<QString>("table");
    QTest::addColumn<QString>("team");
    QTest::addColumn<bool>("wraps"); // at the width of the screen

    // 53 characters four times over, 212 in all, with spaces where the label can break the line.
    const QString words =
        QString("Foosball table by the window of the big meeting room ").repeated(4);
    QTest::newRow("short") << "T"
                           << "Ann" << false;
    QTest::newRow("wider than the buttons") << "Foosball table by the window, 2nd floor"
                                            << "Ann & Bob" << false;
    QTest::newRow("long table") << words << "Ann" << true;
    QTest::newRow("long team") << "T" << words << true;
}

void tst_QRBWindowController::matchWindowGrowsForLongNames()
{
    QFETCH(QString, table);
    QFETCH(QString, team);
    QFETCH(bool, wraps);

    QRBRestClient client(*m_settings);
    QRBMatch match(client);
    QRBMatchFoundController controller(match);
    // The short texts give the width that the end of the test must come back to.
    match.setAssignedTable("T");
    match.setTeams(QJsonArray{QJsonObject{{"names", "Ann"}}, QJsonObject{{"names", "Bob"}}});
    match.setTimeRemaining(30);
    match.setMatchFound(true);
    QWidget *window = controller.window();
    settle(window);
    const int plainWidth = window->width();

    match.setAssignedTable(table);
    match.setTeams(QJsonArray{QJsonObject{{"names", team}}, QJsonObject{{"names", "Bob"}}});
    match.setTimeRemaining(29);
    settle(window);
    const int screenWidth = window->screen()->availableGeometry().width();
    // The allowance keeps room for the window's frame, which the width of the widget does not
    // include.
    QVERIFY(window->width() <= screenWidth - QRBWindowController::windowFrameAllowance);
    // Each row lengthens the table or the team, and the longer of the two names the label to look
    // at. In the "short" row that is the team, 3 characters against 1.
    QLabel *grown =
        table.size() > team.size() ? controller.matchCreatedField() : controller.team1Name();
    for (const QLabel *label : {controller.matchCreatedField(), controller.team1Name(),
                                controller.team2Name(), controller.matchFeedbackMessage()}) {
        // Every text whole: wrapped, never cut.
        QVERIFY(label->height() >= label->heightForWidth(label->width()));
        QVERIFY(label->width() >= label->minimumWidth());
    }
    if (wraps) {
        // As wide as the screen lets it be, and the text over several lines.
        QVERIFY2(window->width() > screenWidth - QRBWindowController::windowFrameAllowance - 80,
                 qPrintable(QString::number(window->width())));
        QVERIFY(lines(grown) >= 2);
    } else {
        QCOMPARE(lines(grown), 1);
        // Not strictly wider: the "short" row has the same texts as before, and the window keeps
        // its width.
        QVERIFY(window->width() >= plainWidth);
    }
    QCOMPARE(lines(controller.matchFeedbackMessage()), 1);

    // A short text again: the window shrinks back.
    match.setAssignedTable("T");
    match.setTeams(QJsonArray{QJsonObject{{"names", "Ann"}}, QJsonObject{{"names", "Bob"}}});
    match.setTimeRemaining(28);
    settle(window);
    QCOMPARE(window->width(), plainWidth);
}

void tst_QRBWindowController::windowFollowsItsTexts()
{
    TestHttpServer server;
    QRBRestClient client(*m_settings);
    client.setTarget(server.url());
    QRBMatch match(client);
    QRBMatchRequest request(*m_settings, client, match);
    const auto controller = std::make_shared<QRBMatchRequestController>(request);
    // Shown for real, because isVisible() of a child is true only while its window is visible.
    controller->showWindow();
    QWidget *window = controller->window();
    settle(window);
    const QSize plain = window->size();

    // The message line appears: the window grows to show it whole.
    controller->createMatch();
    QVERIFY(controller->errorMessage()->isVisible());
    settle(window);
    QVERIFY(window->height() > plain.height());
    QVERIFY(controller->errorMessage()->height() >=
            controller->errorMessage()->heightForWidth(controller->errorMessage()->width()));

    // And shrinks back when it goes.
    controller->playerNames()->setText("Ann");
    controller->requestTTL()->setText("0");
    controller->createMatch();
    controller->requestTTL()->setText("30");
    // Switched on before the last createMatch(), so that it is in force when that request goes
    // out.
    server.setHolding(true);
    controller->createMatch();
    QVERIFY(!controller->errorMessage()->isVisible());
    settle(window);
    // The whole size, not just the height: the message must leave no extra width behind either.
    QCOMPARE(window->size(), plain);
}

QTEST_MAIN(tst_QRBWindowController)
#include "tst_QRBWindowController.moc"
