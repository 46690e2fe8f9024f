/*
 * Checks the window that announces a proposed match, mostly by setting properties on the match and
 * reading back what the controller's labels, icons and buttons show. Before each test, init()
 * builds the fixture, lets one real proposal settle so the poll timer stops, resets the match and
 * only then creates the controller. Most tests then call propose(), which fills in the match and
 * raises matchFound last, and so brings up the window. Clicks are followed in the other direction,
 * through the match to the PUT requests that the test server records. The last test goes the whole
 * way with answers served over HTTP.
 */
#include "ClientFixture.h"
#include "TestHttpServer.h"
#include "gui/QRBImages.h"
#include "matchmaking/QRBMatch.h"
#include "server/QRBRestClient.h"
#include "windows/QRBMatchFoundController.h"

#include <QAbstractButton>
#include <QAccessible>
#include <QApplication>
#include <QImage>
#include <QJsonArray>
#include <QJsonDocument>
#include <QJsonObject>
#include <QLabel>
#include <QPushButton>
#include <QSet>
#include <QSettings>
#include <QSignalSpy>
#include <QTemporaryDir>
#include <QTest>

// The protected fixture base supplies m_match and m_server, which the helpers below use directly.
// Its functions stay out of the slots that Qt Test runs, since only private slots are taken as
// tests.
class tst_QRBMatchFoundController : public QObject, protected ClientFixture
{
    Q_OBJECT

private Q_SLOTS:
    void init();
    void cleanup();
    void foundMatchComesToTheFront();
    void foundMatchWaitsToBeAskedWhereAskedTo();
    void countdownRefreshes();
    void settledAtOnce_data();
    void settledAtOnce();
    void acceptHidesBothButtonsAtOnce();
    void rejectLeavesTheButtons();
    void settlesLater();
    void secondProposalAfterASettledOne();
    void closedWindowIsRefreshedButNotShown();
    void oddValuesShowAsNothing_data();
    void oddValuesShowAsNothing();
    void strayKeysAnswerNothing_data();
    void strayKeysAnswerNothing();
    void everyProposalMapsTheWindowWithoutActivating();
    void everyControlHasAnAccessibleName();
    void serverTextsStayPlainText_data();
    void serverTextsStayPlainText();
    void screenReadersHearWhatIsShown();
    void settlingAnswerWithoutCountdown_data();
    void settlingAnswerWithoutCountdown();

private:
    // Asks the accessibility interface, as a screen reader does, and not the widget's
    // accessibleName property. A label with no name of its own is reported by its text, which the
    // property alone would not show.
    static QString accessible(QWidget *widget, QAccessible::Text text)
    {
        return QAccessible::queryAccessibleInterface(widget)->text(text);
    }
    // A label without a picture gives a null image here, so comparing it with a real icon fails
    // and does not crash.
    static QImage imageOf(const QLabel *label) { return label->pixmap().toImage(); }
    // Renders the expected icon at the label's own size and pixel ratio, so that the comparison
    // with imageOf() is pixel for pixel on scaled screens too. The value is the team's "confirmed"
    // text: "accepted" picks confirmed_icon_accepted.
    static QImage icon(const QString &value, const QLabel *label)
    {
        return QRBImages::imageNamed("confirmed_icon_" + value)
            .pixmap(label->size(), label->devicePixelRatioF())
            .toImage();
    }
    // Puts up a complete proposal. The flag drops to false first, so that the last line is a
    // change even when an earlier proposal is still up, and it rises only after the other values
    // are in place, so the window opens already filled. The defaults stand for an open proposal:
    // scheduled 0 is undecided, with 30 seconds left.
    void propose(qint64 scheduled = 0, const QJsonValue &timeRemaining = 30)
    {
        m_match->setMatchFound(false);
        m_match->setScheduled(scheduled);
        m_match->setAssignedTable("Table 1");
        m_match->setTeams(QJsonArray{QJsonObject{{"names", "Ann & Bob"}, {"confirmed", "accepted"}},
                                     QJsonObject{{"names", "Cat"}, {"confirmed", "waiting"}}});
        m_match->setTimeRemaining(timeRemaining);
        m_match->setMatchFound(true);
    }
    // Bodies of the answers sent to the server, in the order they were recorded. The polls land in
    // the same list, including the one init() causes, so filtering on PUT is what lets a test
    // expect an exact number of answers.
    QList<QByteArray> puts() const
    {
        QList<QByteArray> bodies;
        for (const RecordedRequest &request : m_server->requests) {
            if (request.method == "PUT")
                bodies << request.body;
        }
        return bodies;
    }

    // Built on a reference to m_match, so it has to go before the match does; cleanup() sees to
    // that after each test, before init() makes the fixture again.
    std::unique_ptr<QRBMatchFoundController> m_controller;
};

// The order matters: the handler must be in place before polling begins, and the match must be
// back to having no proposal before the controller is created, or the window could open before the
// test has started.
void tst_QRBMatchFoundController::init()
{
    makeFixture();
    // The first poll settles the proposal below, so its timer is stopped and the tests alone
    // drive the match's properties.
    m_server->setHandler(
        [](const RecordedRequest &) { return ScriptedReply::json(R"({"scheduled":1})"); });
    // This value comes back as matchRequestGuid in the body of each answer, where
    // acceptHidesBothButtonsAtOnce() checks it.
    m_match->setMatchRequestGuid("r1");
    // A proposal so that answers have somewhere to go.
    m_match->beginPollingForConfirmationWithJSON({{"scheduledMatchGuid", "m1"}});
    // The poll is answered over the network, so the event loop has to run until the match reports
    // it. The answer's scheduled of 1 settles the proposal, which is why the timer is expected to
    // be idle right after.
    QTRY_VERIFY(m_match->matchFound());
    QVERIFY(!m_match->pollTimer().isActive());
    // Takes back what the poll left behind. With scheduled still at 1, a test that raises
    // matchFound without setting scheduled itself would see a confirmed match and not an open one.
    m_match->setMatchFound(false);
    m_match->setScheduled(0);
    m_controller = std::make_unique<QRBMatchFoundController>(*m_match);
    QVERIFY(!m_controller->isWindowLoaded()); // nothing is loaded before a match is found
}

// Deletes the controller, and its window with it, while the match it refers to still exists.
void tst_QRBMatchFoundController::cleanup()
{
    m_controller.reset();
}

// The plain case: an open proposal shows the window on top, filled in, with Accept and Reject
// offered and Close held back until the match is settled.
void tst_QRBMatchFoundController::foundMatchComesToTheFront()
{
    propose();
    QWidget *window = m_controller->window();
    QVERIFY(window->isVisible());
    QVERIFY(window->windowFlags().testFlag(Qt::WindowStaysOnTopHint));
    QCOMPARE(m_controller->matchCreatedField()->text(), "A match has been proposed at: Table 1");
    QCOMPARE(m_controller->team1Name()->text(), "Ann & Bob");
    QCOMPARE(m_controller->team2Name()->text(), "Cat");
    QCOMPARE(imageOf(m_controller->team1StatusIcon()),
             icon("accepted", m_controller->team1StatusIcon()));
    QCOMPARE(imageOf(m_controller->team2StatusIcon()),
             icon("waiting", m_controller->team2StatusIcon()));
    QCOMPARE(m_controller->matchFeedbackMessage()->text(),
             "30 seconds remaining for both teams to accept");
    QVERIFY(m_controller->acceptButton()->isVisible());
    QVERIFY(m_controller->rejectButton()->isVisible());
    QVERIFY(!m_controller->closeButton()->isVisible());
    // The titles are drawn white on the buttons' own colours, whatever the platform style.
    for (QAbstractButton *button : {m_controller->acceptButton(), m_controller->rejectButton()}) {
        // grab() renders the button into an image, so this sees what the style really paints and
        // not just what the style sheet asks for. The background sample is taken at mid-width
        // three pixels down, above the title. Saturation runs from 0 to 255 and is 0 for gray, so
        // the limit of 100 further down asks for a clearly coloured button.
        const QImage drawn = button->grab().toImage();
        const QColor background = drawn.pixelColor(drawn.width() / 2, 3);
        bool whiteTitle = false;
        // One pixel of pure white is enough. Smoothed edges of the letters blend with the
        // background, so the search is for a single exact match, and both loops stop at the first.
        for (int y = 0; y < drawn.height() && !whiteTitle; ++y) {
            for (int x = 0; x < drawn.width() && !whiteTitle; ++x)
                whiteTitle = drawn.pixelColor(x, y) == QColor(Qt::white);
        }
        QVERIFY2(whiteTitle, qPrintable(button->text()));
        QVERIFY(background.saturation() > 100); // a colour, not the style's gray
    }
}

// With presentation on request, a proposal fills the window but leaves it hidden until
// showWindow() is called.
void tst_QRBMatchFoundController::foundMatchWaitsToBeAskedWhereAskedTo()
{
    // Has to come before propose(), because the window would otherwise be shown as soon as
    // matchFound rises.
    m_controller->setPresentsOnlyWhenAsked(true);
    propose();
    // Filled, countdown running, but not mapped: nothing typed elsewhere can reach it.
    QVERIFY(!m_controller->window()->isVisible());
    QCOMPARE(m_controller->matchCreatedField()->text(), "A match has been proposed at: Table 1");
    QCOMPARE(m_controller->matchFeedbackMessage()->text(),
             "30 seconds remaining for both teams to accept");
    // isVisible() is false for each child of a window that is not shown, so it could not tell the
    // two buttons apart here. isHidden() gives the button's own state whatever the window's, and
    // isVisible() is used again once the window is up.
    QVERIFY(!m_controller->acceptButton()->isHidden());
    QVERIFY(m_controller->closeButton()->isHidden());
    m_controller->showWindow();
    QVERIFY(m_controller->window()->isVisible());
    QVERIFY(m_controller->acceptButton()->isVisible());
}

// A new timeRemaining alone is enough to redraw the message, with no new proposal.
void tst_QRBMatchFoundController::countdownRefreshes()
{
    propose();
    m_match->setTimeRemaining(29);
    QCOMPARE(m_controller->matchFeedbackMessage()->text(),
             "29 seconds remaining for both teams to accept");
    // Fractions are shown as they come: 28.5 is neither rounded nor cut to 28.
    m_match->setTimeRemaining(28.5);
    QCOMPARE(m_controller->matchFeedbackMessage()->text(),
             "28.5 seconds remaining for both teams to accept");
}

// Only the sign of scheduled decides: 1 and 7 both confirm, -1 and -9 both refuse. Zero is left
// out because it means still open.
void tst_QRBMatchFoundController::settledAtOnce_data()
{
    QTest::addColumn<qint64>("scheduled");
    QTest::addColumn<QString>("message");
    QTest::newRow("confirmed") << qint64(1) << "Your match is confirmed! Meet at the table now!";
    QTest::newRow("any positive") << qint64(7) << "Your match is confirmed! Meet at the table now!";
    QTest::newRow("not accepted") << qint64(-1)
                                  << "Sorry, the match was not accepted by both teams.";
    QTest::newRow("any negative") << qint64(-9)
                                  << "Sorry, the match was not accepted by both teams.";
}

// A proposal can already be decided when it is first seen. The window opens all the same, but with
// the outcome as its message and Close as the only button, although propose() has also set 30
// seconds remaining.
void tst_QRBMatchFoundController::settledAtOnce()
{
    QFETCH(qint64, scheduled);
    QFETCH(QString, message);
    propose(scheduled);
    QVERIFY(m_controller->window()->isVisible());
    QVERIFY(!m_controller->acceptButton()->isVisible());
    QVERIFY(!m_controller->rejectButton()->isVisible());
    QVERIFY(m_controller->closeButton()->isVisible());
    QCOMPARE(m_controller->matchFeedbackMessage()->text(), message);
    QTest::mouseClick(m_controller->closeButton(), Qt::LeftButton);
    QVERIFY(!m_controller->window()->isVisible());
}

// The buttons vanish with the click itself and do not wait for the server: the checks come
// straight after mouseClick(), before the test waits for the PUT. Close stays hidden as well,
// since accepting does not settle the match; the other team may still refuse.
void tst_QRBMatchFoundController::acceptHidesBothButtonsAtOnce()
{
    propose();
    QTest::mouseClick(m_controller->acceptButton(), Qt::LeftButton);
    QVERIFY(!m_controller->acceptButton()->isVisible());
    QVERIFY(!m_controller->rejectButton()->isVisible());
    QVERIFY(!m_controller->closeButton()->isVisible());
    m_match->setTimeRemaining(20); // the countdown goes on
    QCOMPARE(m_controller->matchFeedbackMessage()->text(),
             "20 seconds remaining for both teams to accept");
    // The request travels through the event loop, so its arrival has to be waited for. The body is
    // compared as a JSON object, which leaves the order of its keys open.
    QTRY_COMPARE(puts().size(), 1);
    QCOMPARE(QJsonDocument::fromJson(puts().first()).object(),
             (QJsonObject{{"accepted", true}, {"matchRequestGuid", "r1"}}));
}

// Unlike accepting, rejecting leaves both buttons in place, so the user can click again or change
// their mind. Each click sends an answer of its own: two rejections and one acceptance make three
// PUTs.
void tst_QRBMatchFoundController::rejectLeavesTheButtons()
{
    propose();
    QTest::mouseClick(m_controller->rejectButton(), Qt::LeftButton);
    QVERIFY(m_controller->acceptButton()->isVisible());
    QVERIFY(m_controller->rejectButton()->isVisible());
    QTest::mouseClick(m_controller->rejectButton(), Qt::LeftButton);
    QTest::mouseClick(m_controller->acceptButton(), Qt::LeftButton);
    QTRY_COMPARE(puts().size(), 3);
    QList<bool> answers;
    for (const QByteArray &body : puts())
        answers << QJsonDocument::fromJson(body).object().value("accepted").toBool();
    // The three requests may reach the server in another order than the clicks, so only the number
    // of each answer is checked. false sorts before true, which gives false, false, true.
    std::sort(answers.begin(), answers.end());
    QCOMPARE(answers, (QList<bool>{false, false, true}));
}

// After accepting, no button is left in the window; the settled match brings up Close. The outcome
// also takes the place of the countdown, even though 12 seconds are still set.
void tst_QRBMatchFoundController::settlesLater()
{
    propose();
    QTest::mouseClick(m_controller->acceptButton(), Qt::LeftButton);
    m_match->setScheduled(1);
    m_match->setTimeRemaining(12);
    QVERIFY(m_controller->closeButton()->isVisible());
    QCOMPARE(m_controller->matchFeedbackMessage()->text(),
             "Your match is confirmed! Meet at the table now!");
}

// Nothing of the settled state may stick to the window: after a refusal and a close, a new open
// proposal brings back Accept and Reject, hides Close and counts down from its own 25 seconds.
void tst_QRBMatchFoundController::secondProposalAfterASettledOne()
{
    propose(-1);
    QVERIFY(m_controller->closeButton()->isVisible());
    m_controller->close();
    propose(0, 25);
    QVERIFY(m_controller->window()->isVisible());
    QVERIFY(m_controller->acceptButton()->isVisible());
    QVERIFY(m_controller->rejectButton()->isVisible());
    QVERIFY(!m_controller->closeButton()->isVisible());
    QCOMPARE(m_controller->matchFeedbackMessage()->text(),
             "25 seconds remaining for both teams to accept");
}

// Closing hides the window but does not cut it off from the match. Its texts keep following the
// match, so it is up to date if shown again, while neither a countdown nor the outcome makes it
// reappear.
void tst_QRBMatchFoundController::closedWindowIsRefreshedButNotShown()
{
    propose();
    m_controller->close();
    m_match->setTimeRemaining(5);
    QVERIFY(!m_controller->window()->isVisible());
    QCOMPARE(m_controller->matchFeedbackMessage()->text(),
             "5 seconds remaining for both teams to accept");
    m_match->setScheduled(-1);
    // Undefined stands for a value that is absent from the answer. The message is expected even
    // so, because a settled match needs no countdown.
    m_match->setTimeRemaining(QJsonValue::Undefined);
    QVERIFY(!m_controller->window()->isVisible());
    QCOMPARE(m_controller->matchFeedbackMessage()->text(),
             "Sorry, the match was not accepted by both teams.");
}

// Values that are missing or of the wrong JSON type. Each field falls back separately: a bad table
// leaves just the prefix, a bad team leaves an empty name, and a bad timeRemaining leaves an empty
// message, while good values next to them are still shown.
void tst_QRBMatchFoundController::oddValuesShowAsNothing_data()
{
    QTest::addColumn<QJsonValue>("table");
    QTest::addColumn<QJsonValue>("teams");
    QTest::addColumn<QJsonValue>("timeRemaining");
    QTest::addColumn<QString>("tableText");
    QTest::addColumn<QString>("team1");
    QTest::addColumn<QString>("team2");
    QTest::addColumn<QString>("message");
    const QJsonValue undefined(QJsonValue::Undefined);
    const QJsonValue null(QJsonValue::Null);
    const QString prefix = "A match has been proposed at: ";
    const QString countdown = "3 seconds remaining for both teams to accept";
    QTest::newRow("nothing at all") << undefined << undefined << undefined << prefix << ""
                                    << ""
                                    << "";
    QTest::newRow("all null") << null << null << null << prefix << ""
                              << ""
                              << "";
    // The text "3" does not count as a number of seconds, so there is no countdown, unlike the
    // rows below that pass the number 3.
    QTest::newRow("wrong types") << QJsonValue(4) << QJsonValue("teams") << QJsonValue("3")
                                 << prefix << ""
                                 << ""
                                 << "";
    QTest::newRow("table object") << QJsonValue(QJsonObject{{"a", 1}}) << QJsonValue(QJsonArray{})
                                  << QJsonValue(3) << prefix << ""
                                  << "" << countdown;
    QTest::newRow("one team") << QJsonValue("T")
                              << QJsonValue(QJsonArray{QJsonObject{{"names", "A"}}})
                              << QJsonValue(3) << prefix + "T"
                              << "A"
                              << "" << countdown;
    // The array itself is valid here and only its elements are not, so this covers the check on
    // each entry, after the one on the list.
    QTest::newRow("teams not objects")
        << QJsonValue("T") << QJsonValue(QJsonArray{null, 5}) << QJsonValue(3) << prefix + "T"
        << ""
        << "" << countdown;
    QTest::newRow("names not text")
        << QJsonValue("T")
        << QJsonValue(QJsonArray{QJsonObject{{"names", 5}, {"confirmed", null}},
                                 QJsonObject{{"names", null}, {"confirmed", 1}}})
        << QJsonValue(3) << prefix + "T"
        << ""
        << "" << countdown;
    // 1 << 20 is 1,048,576 characters. What is left is 199 of them and an ellipsis, U+2026, so 200
    // in all. The limit holds for the server's text alone: the prefix in front of the table name
    // is not counted.
    QTest::newRow("megabyte names are cut")
        << QJsonValue(QString(1 << 20, 'T'))
        << QJsonValue(QJsonArray{QJsonObject{{"names", QString(1 << 20, 'n')}}}) << QJsonValue(3)
        << prefix + QString(199, 'T') + QChar(0x2026) << QString(199, 'n') + QChar(0x2026) << ""
        << countdown;
    QTest::newRow("third team not shown")
        << QJsonValue("T")
        << QJsonValue(QJsonArray{QJsonObject{{"names", "A"}}, QJsonObject{{"names", "B"}},
                                 QJsonObject{{"names", "C"}}})
        << QJsonValue(3) << prefix + "T"
        << "A"
        << "B" << countdown;
}

// Sets the match directly, because propose() would fill in valid teams and a table. matchFound is
// still false from init(), so raising it last is a change and opens the window.
void tst_QRBMatchFoundController::oddValuesShowAsNothing()
{
    QFETCH(QJsonValue, table);
    QFETCH(QJsonValue, teams);
    QFETCH(QJsonValue, timeRemaining);
    QFETCH(QString, tableText);
    QFETCH(QString, team1);
    QFETCH(QString, team2);
    QFETCH(QString, message);

    m_match->setAssignedTable(table);
    m_match->setTeams(teams);
    m_match->setTimeRemaining(timeRemaining);
    m_match->setScheduled(0);
    m_match->setMatchFound(true);
    QVERIFY(m_controller->window()->isVisible());
    QCOMPARE(m_controller->matchCreatedField()->text(), tableText);
    QCOMPARE(m_controller->team1Name()->text(), team1);
    QCOMPARE(m_controller->team2Name()->text(), team2);
    QCOMPARE(m_controller->matchFeedbackMessage()->text(), message);
    // No row has a usable "confirmed" text: it is absent, null or a number. Both icons must
    // therefore stay empty and not show some default picture.
    QVERIFY(m_controller->team1StatusIcon()->pixmap().isNull());
    QVERIFY(m_controller->team2StatusIcon()->pixmap().isNull());
}

// The rows differ in what brings the window up and in what had the focus before, the two things
// that decide where the next key press goes.
void tst_QRBMatchFoundController::strayKeysAnswerNothing_data()
{
    QTest::addColumn<bool>("onlyWhenAsked");
    QTest::addColumn<bool>("tabbedBefore");
    QTest::newRow("coming forward by itself") << false << false;
    // As on Wayland: shown and activated when the user clicks the notification.
    QTest::newRow("shown when asked") << true << false;
    // Shown again after Tab had reached Accept in an earlier showing.
    QTest::newRow("shown again") << true << true;
}

// The window may come up while the user is typing elsewhere, so Enter or Space must not answer the
// proposal by accident. The buttons must still be reachable with Tab for those who use only the
// keyboard.
void tst_QRBMatchFoundController::strayKeysAnswerNothing()
{
    QFETCH(bool, onlyWhenAsked);
    QFETCH(bool, tabbedBefore);
    m_controller->setPresentsOnlyWhenAsked(onlyWhenAsked);
    propose();
    QWidget *window = m_controller->window();
    QPushButton *accept = m_controller->acceptButton();
    QPushButton *reject = m_controller->rejectButton();
    QWidget elsewhere; // where the user went in between
    // Qt remembers which child of a window last had the focus and gives it back when the window is
    // activated again. Focusing Accept, hiding the window and activating another one sets up that
    // case, in which Space would press Accept unless the focus is cleared on showing.
    if (tabbedBefore) {
        m_controller->showWindow();
        QVERIFY(QTest::qWaitForWindowActive(window));
        accept->setFocus(Qt::TabFocusReason);
        QCOMPARE(QApplication::focusWidget(), accept);
        window->hide();
        elsewhere.show();
        QVERIFY(QTest::qWaitForWindowActive(&elsewhere));
    }
    if (onlyWhenAsked)
        m_controller->showWindow();
    QVERIFY(QTest::qWaitForWindowActive(window));
    // Two separate ways a key could press a button: a default or autoDefault button in a dialog
    // answers to Enter without having the focus, and a focused button answers to Space.
    for (QPushButton *button : {accept, reject}) {
        QVERIFY(!button->isDefault());
        QVERIFY(!button->autoDefault());
        QVERIFY(!button->hasFocus());
    }

    // Keys typed by habit go where the keyboard is, and answer nothing.
    QSignalSpy accepted(accept, &QPushButton::clicked);
    QSignalSpy rejected(reject, &QPushButton::clicked);
    for (const Qt::Key key : {Qt::Key_Return, Qt::Key_Enter, Qt::Key_Space}) {
        // With no focused widget, focusWidget() is null and the key goes to the window itself. It
        // is read anew for each key, since a key press may move the focus.
        QWidget *focus = QApplication::focusWidget();
        QTest::keyClick(focus ? focus : window, key);
    }
    QCOMPARE(accepted.size(), 0);
    QCOMPARE(rejected.size(), 0);
    QVERIFY(accept->isVisible());
    QVERIFY(reject->isVisible());

    // Tab reaches both buttons.
    QSet<QWidget *> reached;
    // Six presses are more than the two buttons need, which leaves room for other stops on the
    // way. The set records where each press landed, so the order of the stops is not fixed by this
    // test.
    for (int i = 0; i < 6; ++i) {
        QWidget *focus = QApplication::focusWidget();
        QTest::keyClick(focus ? focus : window, Qt::Key_Tab);
        reached.insert(QApplication::focusWidget());
    }
    QVERIFY(reached.contains(accept));
    QVERIFY(reached.contains(reject));
    QVERIFY(puts().isEmpty());
}

// Being shown a second time is told apart from merely staying visible by counting Show events, as
// isVisible() is true in both cases.
void tst_QRBMatchFoundController::everyProposalMapsTheWindowWithoutActivating()
{
    // The offscreen platform activates every window it shows, so whether the focus stays with
    // the user's application is seen in the X11 end-to-end test; here, how the window is shown.
    struct ShowCounter : QObject
    {
        int shows = 0;
        bool eventFilter(QObject *, QEvent *event) override
        {
            // The comparison adds 1 for a Show event and 0 for others. Returning false passes the
            // event on, so the window behaves as if nobody were watching.
            shows += event->type() == QEvent::Show;
            return false;
        }
    } counter;
    propose();
    QWidget *window = m_controller->window();
    // Installed after the first proposal, so that showing is not counted and the 1 expected below
    // belongs to the second proposal alone.
    window->installEventFilter(&counter);
    QVERIFY(window->testAttribute(Qt::WA_ShowWithoutActivating));
    QVERIFY(window->isVisible());
    QCOMPARE(window->minimumSize(), window->maximumSize()); // floats in tiling managers

    // A new proposal while the window is still open maps it again, the one way that brings a
    // window forward where raise() does nothing.
    propose();
    QCOMPARE(counter.shows, 1);
    QVERIFY(window->isVisible());
    // Only a proposal does: a refresh of the countdown leaves the window where it is.
    m_match->setTimeRemaining(29);
    QCOMPARE(counter.shows, 1);
}

// The icons matter most here: a label that shows only a picture has no text to be named by, so its
// name has to be set. Close is checked too, although it is hidden while the proposal is open. On
// failure the widget's objectName says which one has no name.
void tst_QRBMatchFoundController::everyControlHasAnAccessibleName()
{
    propose();
    // The casts give the labels and buttons one common type, which the braced list needs.
    for (QWidget *control : {static_cast<QWidget *>(m_controller->matchCreatedField()),
                             static_cast<QWidget *>(m_controller->team1Name()),
                             static_cast<QWidget *>(m_controller->team1StatusIcon()),
                             static_cast<QWidget *>(m_controller->team2Name()),
                             static_cast<QWidget *>(m_controller->team2StatusIcon()),
                             static_cast<QWidget *>(m_controller->matchFeedbackMessage()),
                             static_cast<QWidget *>(m_controller->acceptButton()),
                             static_cast<QWidget *>(m_controller->rejectButton()),
                             static_cast<QWidget *>(m_controller->closeButton())})
        QVERIFY2(!accessible(control, QAccessible::Name).isEmpty(),
                 qPrintable(control->objectName()));
}

// Each row is text that a label would change if it took it for HTML.
void tst_QRBMatchFoundController::serverTextsStayPlainText_data()
{
    QTest::addColumn<QString>("text"); // as the server sends it, for the table and both teams
    QTest::newRow("italic") << "<i>Lobby</i>";
    QTest::newRow("bold") << "<b>Ann</b>";
    QTest::newRow("entity") << "Tom &amp; Jerry";
    // In a rich text label this tag would make Qt look for the picture in a local file, and the
    // anchor in the next row would become a link showing only "win".
    QTest::newRow("local image") << "<img src=\"file:///etc/hostname\">";
    QTest::newRow("link") << "<a href=\"http://example.test\">win</a>";
}

void tst_QRBMatchFoundController::serverTextsStayPlainText()
{
    QFETCH(QString, text);
    m_match->setAssignedTable(text);
    m_match->setTeams(QJsonArray{QJsonObject{{"names", text}}, QJsonObject{{"names", text}}});
    m_match->setTimeRemaining(30);
    m_match->setMatchFound(true);
    const QString table = "A match has been proposed at: " + text;
    QCOMPARE(m_controller->matchCreatedField()->text(), table);
    QCOMPARE(m_controller->team1Name()->text(), text);
    QCOMPARE(m_controller->team2Name()->text(), text);
    // text() returns the string as it was set whatever the format, so the comparisons above say
    // nothing about drawing. Qt::PlainText is what rules out interpretation; the default,
    // Qt::AutoText, guesses from the content.
    for (QLabel *label : {m_controller->matchCreatedField(), m_controller->team1Name(),
                          m_controller->team2Name(), m_controller->matchFeedbackMessage()}) {
        // Drawn and read out as it came, tags and entities included.
        QCOMPARE(label->textFormat(), Qt::PlainText);
        QCOMPARE(accessible(label, QAccessible::Name), label->text());
    }
}

// The name carries the text on screen and the description says what the field is for, so a
// listener can tell two team names apart.
void tst_QRBMatchFoundController::screenReadersHearWhatIsShown()
{
    propose();
    struct Role
    {
        QLabel *label;
        const char *description;
    };
    const QList<Role> roles = {{m_controller->matchCreatedField(), "Table"},
                               {m_controller->team1Name(), "First team"},
                               {m_controller->team2Name(), "Second team"},
                               {m_controller->matchFeedbackMessage(), "Match status"}};
    for (const Role &role : roles) {
        QCOMPARE(accessible(role.label, QAccessible::Name), role.label->text());
        QCOMPARE(accessible(role.label, QAccessible::Description), role.description);
    }
    // The ampersand has to survive, although Qt also uses it in texts to mark a shortcut letter.
    QCOMPARE(accessible(m_controller->team1Name(), QAccessible::Name), "Ann & Bob");
    QCOMPARE(accessible(m_controller->matchFeedbackMessage(), QAccessible::Name),
             "30 seconds remaining for both teams to accept");

    // The countdown and the final message are heard as they change.
    m_match->setTimeRemaining(29);
    QCOMPARE(accessible(m_controller->matchFeedbackMessage(), QAccessible::Name),
             "29 seconds remaining for both teams to accept");
    m_match->setScheduled(1);
    m_match->setTimeRemaining(28);
    QCOMPARE(accessible(m_controller->matchFeedbackMessage(), QAccessible::Name),
             "Your match is confirmed! Meet at the table now!");
}

// Settling answers as the server sends them, none with a timeRemaining. The last row also changes
// the table, so that two things arrive in the same answer as the outcome.
void tst_QRBMatchFoundController::settlingAnswerWithoutCountdown_data()
{
    QTest::addColumn<int>("status");
    QTest::addColumn<QByteArray>("body");
    QTest::addColumn<QString>("message");
    QTest::newRow("confirmed") << 200 << QByteArray(R"({"scheduled":1})")
                               << "Your match is confirmed! Meet at the table now!";
    QTest::newRow("not accepted") << 200 << QByteArray(R"({"scheduled":-1})")
                                  << "Sorry, the match was not accepted by both teams.";
    QTest::newRow("table only, then settled")
        << 200 << QByteArray(R"({"scheduled":2,"assignedTable":"Pool"})")
        << "Your match is confirmed! Meet at the table now!";
}

// Here the outcome must reach the window without a change of timeRemaining to set off the refresh,
// which the tests that set properties by hand mostly include.
void tst_QRBMatchFoundController::settlingAnswerWithoutCountdown()
{
    QFETCH(int, status);
    QFETCH(QByteArray, body);
    QFETCH(QString, message);

    // Real answers through the match: the first one opens the window with a countdown.
    QByteArray answer = R"({"scheduled":0,"assignedTable":"T","timeRemaining":30})";
    // The handler holds a reference to answer, so it serves whatever that variable contains when a
    // request arrives.
    m_server->setHandler([&](const RecordedRequest &) { return ScriptedReply::json(answer); });
    m_match->beginPollingForConfirmationWithJSON({{"scheduledMatchGuid", "m2"}});
    // isWindowLoaded() is tested first, so window() is called only once there is a window to ask
    // about.
    QTRY_VERIFY(m_controller->isWindowLoaded() && m_controller->window()->isVisible());
    QVERIFY(m_controller->acceptButton()->isVisible());

    // The settling answer carries no countdown, so timeRemaining is never set.
    answer = body;
    m_server->setHandler(
        [&](const RecordedRequest &) { return ScriptedReply::json(answer, status); });
    // Polls at once, where waiting for the timer would slow the test down.
    m_match->pollForConfirmation();
    // The timer stops when the match is settled, so an idle timer shows that the second answer has
    // been taken in and the checks below can follow without waiting.
    QTRY_VERIFY(!m_match->pollTimer().isActive());
    QCOMPARE(m_controller->matchFeedbackMessage()->text(), message);
    QVERIFY(!m_controller->acceptButton()->isVisible());
    QVERIFY(!m_controller->rejectButton()->isVisible());
    QVERIFY(m_controller->closeButton()->isVisible());
    // An answer without a table keeps the earlier one: the first two rows still show "T" from the
    // opening answer, and only the last one moves to "Pool".
    QCOMPARE(m_controller->matchCreatedField()->text(),
             "A match has been proposed at: " + QString(body.contains("Pool") ? "Pool" : "T"));
}

// Creates a QApplication, which widgets, focus and accessibility need. The .moc file is included
// below because the class with Q_OBJECT is declared in this source file and not in a header.
QTEST_MAIN(tst_QRBMatchFoundController)
#include "tst_QRBMatchFoundController.moc"
