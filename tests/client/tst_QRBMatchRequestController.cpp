/*
 * Drives the match request window through real clicks and key presses and checks what the user
 * sees, what reaches a local HTTP server and what is stored in the settings. Before each data row,
 * init() builds a new fixture, installs the server's reply handler and creates the request object,
 * in that order, because each step uses the one before. A test then opens a controller over that
 * shared request, fills in the fields, presses the create button and reads the recorded POST
 * bodies back. Replies come through the event loop, so their effects are waited for, while
 * validation results are checked straight after the press.
 */
#include "ClientFixture.h"
#include "TestHttpServer.h"
#include "matchmaking/QRBMatch.h"
#include "matchmaking/QRBMatchRequest.h"
#include "server/QRBRestClient.h"
#include "windows/QRBMatchRequestController.h"

#include <QAbstractButton>
#include <QAccessible>
#include <QButtonGroup>
#include <QJsonDocument>
#include <QLabel>
#include <QLineEdit>
#include <QSettings>
#include <QTemporaryDir>
#include <QTest>

class tst_QRBMatchRequestController : public QObject, protected ClientFixture
{
    Q_OBJECT

private Q_SLOTS:
    void init();
    void opensAsTheLayoutGivesWithNothingStored();
    void prefillsFromStoredOptions_data();
    void prefillsFromStoredOptions();
    void singlesRule();
    void validation_data();
    void validation();
    void messageStaysUntilAPressPasses();
    void noChoiceSendsZeroAndNoType();
    void matchTypeIsNotTheTitle_data();
    void matchTypeIsNotTheTitle();
    void failedCreationKeepsTheWindowOpen();
    void pressWhileCreatingSendsNothing_data();
    void pressWhileCreatingSendsNothing();
    void droppedCreationIsSentOnceAndReported();
    void everyControlHasAnAccessibleName();
    void theMessageIsHeard();

private:
    // Must run after init(), since the controller works on *m_request. Values a test wants
    // prefilled have to be in the settings before this call. The caller gets the shared pointer,
    // and letting go of it does not end the controller while a creation is still unanswered.
    std::shared_ptr<QRBMatchRequestController> open()
    {
        auto controller = std::make_shared<QRBMatchRequestController>(*m_request);
        controller->showWindow();
        return controller;
    }
    // Keeps just the POSTs, because the handler in init() answers other methods too and their
    // requests would spoil the counts. A body that is not a JSON object comes back as an empty
    // object, so a comparison with the expected fields fails instead of crashing. It reads
    // m_server, so it sees nothing of a test that points the client at another server.
    QList<QJsonObject> posted() const
    {
        QList<QJsonObject> bodies;
        for (const RecordedRequest &request : m_server->requests) {
            if (request.method == "POST")
                bodies << QJsonDocument::fromJson(request.body).object();
        }
        return bodies;
    }
    // The ids of the match type group are fixed: 0 is singles and 1 is doubles. The button is
    // looked up by id, never by its title, because one test changes the titles.
    static QAbstractButton *singles(const QRBMatchRequestController &c)
    {
        return c.matchType()->button(0);
    }

    // Built from references to the fixture's settings, client and match. As a member of the
    // derived class it is destroyed before the members of the base class, so those references
    // outlive it on destruction.
    std::unique_ptr<QRBMatchRequest> m_request;
    // The handler reads this at the time of each POST, so a test may change it after init() as
    // long as it does so before pressing the button.
    ScriptedReply m_creationReply;
};

void tst_QRBMatchRequestController::init()
{
    makeFixture();
    m_creationReply = ScriptedReply::json(R"({"guid":"r1"})");
    // Capturing this instead of a copy of the reply is what lets a test swap m_creationReply
    // later. Anything but a POST gets an empty 204, so other requests never look like a created
    // match.
    m_server->setHandler([this](const RecordedRequest &request) {
        return request.method == "POST" ? m_creationReply : ScriptedReply{204, {}};
    });
    m_request = std::make_unique<QRBMatchRequest>(*m_settings, *m_client, *m_match);
}

void tst_QRBMatchRequestController::opensAsTheLayoutGivesWithNothingStored()
{
    const auto controller = open();
    QCOMPARE(controller->playerNames()->text(), "");
    QCOMPARE(controller->playerNames()->placeholderText(), "Jack & Jill (Required)");
    QCOMPARE(controller->requestTTL()->text(), "30");
    // Id 0 in this group means one player, so the count is the id plus one. With one player,
    // singles may be the preset match type.
    QCOMPARE(controller->numPlayers()->checkedId(), 0);
    QCOMPARE(controller->matchType()->checkedId(), 0);
    QVERIFY(singles(*controller)->isEnabled());
    QVERIFY(!controller->errorMessage()->isVisible());
}

void tst_QRBMatchRequestController::prefillsFromStoredOptions_data()
{
    QTest::addColumn<bool>("restart"); // read back from disk: numbers come back as text
    QTest::newRow("same run") << false;
    QTest::newRow("after a restart") << true;
}

void tst_QRBMatchRequestController::prefillsFromStoredOptions()
{
    QFETCH(bool, restart);
    // Names, count and time to live are written before the request and the controller are built,
    // so that both start from a filled store, as in a new run.
    m_settings->setValue("names", "Ann & Bob");
    m_settings->setValue("matchType", "singles"); // as an older version may have stored it
    // What the store gives back after a restart on Linux is text.
    m_settings->setValue("numPlayers", restart ? QVariant("2") : QVariant(2));
    // The same number is stored once as text and once as an integer. Both rows expect the same
    // window, so the prefill must not depend on the stored type.
    m_settings->setValue("requestTTL", restart ? QVariant("45") : QVariant(45));
    m_request = std::make_unique<QRBMatchRequest>(*m_settings, *m_client, *m_match);
    const auto controller = open();
    QCOMPARE(controller->playerNames()->text(), "Ann & Bob");
    QCOMPARE(controller->requestTTL()->text(), "45");
    // A stored count of 2 selects the button with id 1. That count overrules the stored "singles",
    // which is why the match type below is expected to be doubles.
    QCOMPARE(controller->numPlayers()->checkedId(), 1);
    // Two players: singles is off and cannot be chosen.
    QCOMPARE(controller->matchType()->checkedId(), 1);
    QVERIFY(!singles(*controller)->isChecked());
    QVERIFY(!singles(*controller)->isEnabled());
}

void tst_QRBMatchRequestController::singlesRule()
{
    const auto controller = open();
    // One player and singles are already the preset. Clicking them anyway makes the starting point
    // explicit and shows that a click on a chosen button leaves it chosen.
    QTest::mouseClick(controller->numPlayers()->button(0), Qt::LeftButton);
    QTest::mouseClick(singles(*controller), Qt::LeftButton);
    QCOMPARE(controller->matchType()->checkedId(), 0);

    // Choosing two players has to do two things at once: move the choice from singles to doubles
    // and disable singles. Disabling alone would leave a checked button that the user can no
    // longer change by clicking it.
    QTest::mouseClick(controller->numPlayers()->button(1), Qt::LeftButton);
    QCOMPARE(controller->matchType()->checkedId(), 1);
    QVERIFY(!singles(*controller)->isEnabled());

    // Back to one player: singles can be chosen again, but is not chosen for the user.
    QTest::mouseClick(controller->numPlayers()->button(0), Qt::LeftButton);
    QVERIFY(singles(*controller)->isEnabled());
    QCOMPARE(controller->matchType()->checkedId(), 1);
}

void tst_QRBMatchRequestController::validation_data()
{
    QTest::addColumn<QString>("names");
    QTest::addColumn<QString>("ttl");
    QTest::addColumn<QString>("message"); // empty: the request is sent
    // Used just by the rows with an empty message. The refused rows carry 0 as a filler that is
    // never compared.
    QTest::addColumn<qint64>("sentTTL");
    const QString ttlMessage = "Request time to live should be between 1 and 540";
    QTest::newRow("plain") << "Ann"
                           << "30"
                           << "" << qint64(30);
    QTest::newRow("bounds, low") << "Ann"
                                 << "1"
                                 << "" << qint64(1);
    QTest::newRow("bounds, high") << "Ann"
                                  << "540"
                                  << "" << qint64(540);
    // Digits at the start are enough: "45 minutes" is sent as the number 45, and the rest of the
    // text is dropped.
    QTest::newRow("a number and a word") << "Ann"
                                         << "45 minutes"
                                         << "" << qint64(45);
    QTest::newRow("leading blanks") << "Ann"
                                    << "  12"
                                    << "" << qint64(12);
    // Names are refused when empty, not when blank. The three spaces pass and are sent as they
    // are, without trimming.
    QTest::newRow("blank names pass") << "   "
                                      << "30"
                                      << "" << qint64(30);
    // 0 and 541 lie one step outside the range, opposite the accepted bounds 1 and 540, so a
    // comparison that is off by one fails in one of these four rows.
    QTest::newRow("zero") << "Ann"
                          << "0" << ttlMessage << qint64(0);
    QTest::newRow("541") << "Ann"
                         << "541" << ttlMessage << qint64(0);
    QTest::newRow("negative") << "Ann"
                              << "-5" << ttlMessage << qint64(0);
    QTest::newRow("word") << "Ann"
                          << "abc" << ttlMessage << qint64(0);
    QTest::newRow("empty") << "Ann"
                           << "" << ttlMessage << qint64(0);
    // Too large for a 64-bit integer. It must be refused like any other value out of range, not
    // wrapped or cut down to a number that happens to fit.
    QTest::newRow("huge") << "Ann"
                          << "99999999999999999999999" << ttlMessage << qint64(0);
    // Both fields are wrong here, which pins the order of the checks: the names are looked at
    // before the time to live, and one message is shown.
    QTest::newRow("names first") << ""
                                 << "abc"
                                 << "Player names are required" << qint64(0);
}

void tst_QRBMatchRequestController::validation()
{
    QFETCH(QString, names);
    QFETCH(QString, ttl);
    QFETCH(QString, message);
    QFETCH(qint64, sentTTL);

    const auto controller = open();
    QTest::mouseClick(controller->numPlayers()->button(0), Qt::LeftButton);
    QTest::mouseClick(singles(*controller), Qt::LeftButton);
    controller->playerNames()->setText(names);
    controller->requestTTL()->setText(ttl);
    QTest::mouseClick(controller->createButton(), Qt::LeftButton);

    // A refused press must leave no trace, neither a request nor stored options. The message is
    // set during the press itself, so it is checked without waiting.
    if (!message.isEmpty()) {
        QVERIFY(controller->errorMessage()->isVisible());
        QCOMPARE(controller->errorMessage()->text(), message);
        // The list of posts would be empty right after the press in any case. Running the event
        // loop for a moment gives a wrongly sent request time to reach the server.
        QTest::qWait(50);
        QVERIFY(posted().isEmpty());
        QVERIFY(!m_settings->contains("names")); // nothing stored either
        return;
    }
    QVERIFY(!controller->errorMessage()->isVisible());
    QTRY_COMPARE(posted().size(), 1);
    // Whole objects are compared, so an extra or missing field fails as well as a wrong value. The
    // time to live must be a JSON number: "  12" typed by the user becomes 12, not a string.
    QCOMPARE(posted().first(), (QJsonObject{{"requestTTL", sentTTL},
                                            {"names", names},
                                            {"numPlayers", 1},
                                            {"matchType", "singles"}}));
    QTRY_VERIFY(!controller->window()->isVisible()); // closed once the server took it
    // The reply's guid has been taken over by now, so the request object counts a match as pending
    // although the window is gone.
    QVERIFY(m_request->pendingMatch());
}

void tst_QRBMatchRequestController::messageStaysUntilAPressPasses()
{
    const auto controller = open();
    QTest::mouseClick(controller->createButton(), Qt::LeftButton);
    QCOMPARE(controller->errorMessage()->text(), "Player names are required");
    // Typing a valid name must not clear the message. It goes away with the next press that
    // passes, and the check after that press does not wait, so it must go before the server has
    // answered.
    QTest::keyClicks(controller->playerNames(), "Ann");
    QVERIFY(controller->errorMessage()->isVisible());
    QTest::mouseClick(controller->createButton(), Qt::LeftButton);
    QVERIFY(!controller->errorMessage()->isVisible());
    QTRY_COMPARE(posted().size(), 1);
    QCOMPARE(
        posted().first(),
        (QJsonObject{
            {"requestTTL", 30}, {"names", "Ann"}, {"numPlayers", 1}, {"matchType", "singles"}}));
}

void tst_QRBMatchRequestController::noChoiceSendsZeroAndNoType()
{
    const auto controller = open();
    // Qt refuses to uncheck the checked button of an exclusive group, so exclusivity is switched
    // off for that moment. checkedButton() is not null here because the window opens with a choice
    // in both groups.
    for (QButtonGroup *group : {controller->numPlayers(), controller->matchType()}) {
        group->setExclusive(false);
        group->checkedButton()->setChecked(false);
        group->setExclusive(true);
    }
    controller->playerNames()->setText("Ann");
    QTest::mouseClick(controller->createButton(), Qt::LeftButton);
    QTRY_COMPARE(posted().size(), 1);
    // With nothing checked the group's id is -1, and the count is one more than the id, which
    // gives 0. The match type has no such neutral value, so its key is left out altogether.
    QCOMPARE(posted().first(),
             (QJsonObject{{"requestTTL", 30}, {"names", "Ann"}, {"numPlayers", 0}}));
}

void tst_QRBMatchRequestController::matchTypeIsNotTheTitle_data()
{
    QTest::addColumn<int>("column");
    QTest::addColumn<QString>("title"); // as a translation or a shortcut may give it
    QTest::addColumn<QString>("sent");
    QTest::newRow("singles, shortcut") << 0 << "&Singles"
                                       << "singles";
    QTest::newRow("singles, translated") << 0 << "Einzel"
                                         << "singles";
    QTest::newRow("doubles, shortcut") << 1 << "&Doubles"
                                       << "doubles";
    QTest::newRow("doubles, translated") << 1 << "Doppel"
                                         << "doubles";
}

void tst_QRBMatchRequestController::matchTypeIsNotTheTitle()
{
    QFETCH(int, column);
    QFETCH(QString, title);
    QFETCH(QString, sent);
    const auto controller = open();
    // The title is changed after the window is built, just before the press. If the value sent
    // were taken from the button's text, "Einzel" or "&Singles" would end up in the request.
    controller->matchType()->button(column)->setText(title);
    controller->matchType()->button(column)->setChecked(true);
    controller->playerNames()->setText("Ann");
    QTest::mouseClick(controller->createButton(), Qt::LeftButton);
    QTRY_COMPARE(posted().size(), 1);
    QCOMPARE(posted().first().value("matchType").toString(), sent);
}

void tst_QRBMatchRequestController::failedCreationKeepsTheWindowOpen()
{
    // The server's own error text, "full", must not reach the user; the fixed sentence below is
    // expected instead.
    m_creationReply = ScriptedReply::json(R"({"error":"full"})", 503);
    const auto controller = open();
    controller->playerNames()->setText("Ann");
    QTest::mouseClick(controller->createButton(), Qt::LeftButton);
    QTRY_VERIFY(controller->errorMessage()->isVisible());
    QCOMPARE(controller->errorMessage()->text(),
             "There was a problem creating the match. Please try again later");
    QVERIFY(controller->window()->isVisible());
    QCOMPARE(controller->playerNames()->text(), "Ann");
    // Unlike a press refused by validation, this one passed the checks, so its options are stored
    // before the outcome is known and survive the failure.
    QCOMPARE(m_settings->value("names").toString(), "Ann"); // stored all the same
}

void tst_QRBMatchRequestController::pressWhileCreatingSendsNothing_data()
{
    // How a user presses twice before the first answer: each way into createMatch twice.
    QTest::addColumn<QString>("first");
    QTest::addColumn<QString>("second");
    QTest::newRow("double click") << "click"
                                  << "click";
    QTest::newRow("Return twice in the names") << "names"
                                               << "names";
    QTest::newRow("click, then Return in the time to live") << "click"
                                                            << "ttl";
}

void tst_QRBMatchRequestController::pressWhileCreatingSendsNothing()
{
    QFETCH(QString, first);
    QFETCH(QString, second);
    // The server now keeps each request unanswered until answerHeld() names it, which holds the
    // first creation open for as long as the second press needs.
    m_server->setHolding(true);
    std::weak_ptr<QRBMatchRequestController> weak;
    {
        // The inner scope ends the test's own reference to the controller. The press lambda
        // captures that pointer by reference, so it has to stay inside the scope too.
        const auto controller = open();
        weak = controller;
        // "click" presses the button. Any other word sends Return to a field: "names" to the
        // names, everything else to the time to live.
        const auto press = [&controller](const QString &how) {
            if (how == u"click")
                QTest::mouseClick(controller->createButton(), Qt::LeftButton);
            else
                QTest::keyClick(how == u"names" ? controller->playerNames()
                                                : controller->requestTTL(),
                                Qt::Key_Return);
        };
        controller->playerNames()->setText("Ann");
        press(first);
        press(second);
        QTRY_COMPARE(m_server->heldCount(), 1);
        QTest::qWait(100); // a second request would be on its way by now
        QCOMPARE(m_server->heldCount(), 1);
        QVERIFY(!controller->errorMessage()->isVisible());
        QVERIFY(controller->createButton()->isEnabled()); // the window stays as it is

        // A failed answer lets the user press again.
        m_server->answerHeld(0, ScriptedReply::json("{}", 500));
        QTRY_VERIFY(controller->errorMessage()->isVisible());
        press(second);
        // An answered request still counts as held, so the retry makes the count 2 and its index
        // 1. The answer below relies on that numbering.
        QTRY_COMPARE(m_server->heldCount(), 2);
        QVERIFY(!controller->errorMessage()->isVisible());
        // The window is closed while the second creation is still unanswered. Closing must not
        // cancel it, or a match made on the server would be unknown to the client.
        controller->close();
    }
    // The answer still to come keeps the controller alive past its window's closing.
    QVERIFY(!weak.expired());
    m_server->answerHeld(1, ScriptedReply::json(R"({"guid":"r2"})"));
    // Once the answer has been handled, nothing may hold the controller any longer; a reference
    // kept in a cycle would make this wait run out.
    QTRY_VERIFY(weak.expired());
    QVERIFY(m_request->pendingMatch());
    QCOMPARE(m_request->pollingGuid(), "r2");
    QCOMPARE(posted().size(), 2);
}

void tst_QRBMatchRequestController::droppedCreationIsSentOnceAndReported()
{
    // The server reads the request and closes the connection without a word.
    TestHttpServer server;
    server.setHandler([](const RecordedRequest &request) {
        return request.method == "POST" ? ScriptedReply::dropped() : ScriptedReply::json("{}");
    });
    // The client is pointed at the local server before the press, so the requests are read from
    // that server and not through posted().
    m_client->setTarget(server.url());
    const auto controller = open();
    controller->playerNames()->setText("Ann");
    QTest::mouseClick(controller->createButton(), Qt::LeftButton);
    QTRY_VERIFY(controller->errorMessage()->isVisible());
    QCOMPARE(controller->errorMessage()->text(),
             "There was a problem creating the match. Please try again later");
    // One line means the lost POST was not repeated. The server had already read it, so sending it
    // again could create a second match.
    QCOMPARE(server.requestLines(), QList<QByteArray>{"POST /match_requests"});
    QVERIFY(!m_request->pendingMatch());
}

void tst_QRBMatchRequestController::everyControlHasAnAccessibleName()
{
    const auto controller = open();
    // The search goes through all levels of children, so a control nested in a layout container or
    // inside another widget is checked as well.
    const QList<QWidget *> controls = controller->window()->findChildren<QWidget *>();
    for (QWidget *control : controls) {
        // Only inputs and buttons need a name here. On failure the object name is printed, as the
        // missing accessible name could not tell which control it was.
        if (qobject_cast<QLineEdit *>(control) || qobject_cast<QAbstractButton *>(control))
            QVERIFY2(!control->accessibleName().isEmpty(), qPrintable(control->objectName()));
    }
}

void tst_QRBMatchRequestController::theMessageIsHeard()
{
    const auto controller = open();
    QLabel *message = controller->errorMessage();
    // As plain text, the label shows a message literally and never reads it as markup.
    QCOMPARE(message->textFormat(), Qt::PlainText);
    QTest::mouseClick(controller->createButton(), Qt::LeftButton);
    QAccessibleInterface *heard = QAccessible::queryAccessibleInterface(message);
    QCOMPARE(heard->text(QAccessible::Name), "Player names are required");
    QCOMPARE(heard->text(QAccessible::Description), "Message");
    controller->playerNames()->setText("Ann");
    // The names are filled in so that the second press gets past the first check, and 0 then fails
    // the range 1 to 540 with a different message.
    controller->requestTTL()->setText("0");
    QTest::mouseClick(controller->createButton(), Qt::LeftButton);
    // The same accessible interface is asked again without a new query, so its name must follow
    // the label's text and not be fixed at the first message.
    QCOMPARE(heard->text(QAccessible::Name), "Request time to live should be between 1 and 540");
}

// Widgets need a full GUI application, which this macro creates. The moc file is included because
// the Q_OBJECT class is defined in a source file and not in a header.
QTEST_MAIN(tst_QRBMatchRequestController)
#include "tst_QRBMatchRequestController.moc"
