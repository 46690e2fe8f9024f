/*
 * Runs the tray client's controller against a scripted HTTP server and checks that the menu, tray
 * icon and windows agree with the request, the match and the lobby. init() makes a new fixture and
 * points the stored target at its server before each test; a test that needs other answers
 * replaces the handler before it builds its controller. Tests then set values on the request or
 * the match, trigger menu actions, or call what a timer or tray would have called. Effects that
 * depend on a server answer are awaited with QTRY_ macros, which run the event loop, while most
 * effects of a setter are checked on the next line.
 */
#include "ClientFixture.h"
#include "TestHttpServer.h"
#include "app/QRBStatusMenuController.h"
#include "app/QRBStatusMenuDelegate.h"
#include "app/QRBStatusWindow.h"
#include "app/QRBTrayItem.h"
#include "app/QRBTrayState.h"
#include <QAbstractButton>
#include <QButtonGroup>
#ifdef QRB_DBUS
#include "gui/QRBDBusMenu.h"
#endif
#include "matchmaking/QRBMatch.h"
#include "matchmaking/QRBMatchRequest.h"
#include "server/QRBHttpExchange.h"
#include "server/QRBRestClient.h"
#include "windows/QRBMatchFoundController.h"
#include "windows/QRBMatchRequestController.h"
#include "windows/QRBPreferencesController.h"

#include <QApplication>
#include <QImage>
#include <QJsonArray>
#include <QJsonObject>
#include <QLabel>
#include <QMenu>
#include <QPointer>
#include <QPushButton>
#include <QRegularExpression>
#include <QScreen>
#include <QSettings>
#include <QSignalSpy>
#include <QSystemTrayIcon>
#include <QTemporaryDir>
#include <QTest>
#include <QTimeZone>
#include <QWidget>

// QObject has to stay the first base, as moc requires with multiple inheritance. ClientFixture
// supplies m_server and m_settings, which the tests use directly. QTest finds the private slots
// through the meta-object and runs them in the order declared here.
class tst_QRBStatusMenuController : public QObject, protected ClientFixture
{
    Q_OBJECT

private Q_SLOTS:
    void initTestCase();
    void init();
    void requestBecomesAConfirmedMatch();
    void menuIsBuilt();
    void refreshFollowsTheRequest();
    void trayIconCarriesTheMenu();
    void trayItemTellsOfAWaitingMatch();
    void atMostOneWindowOfEachKind();
    void aNewControllerAfterAClose();
    void failedCheckWhilePreferencesAreOpen();
    void menuIsCurrentBeforeItOpens();
    void noTrayOpensTheQrbWindow();
    void qrbWindowMirrorsTheMenu();
    void leftClickOffX11OpensNoMenu();
    void openWindowChosenAgainIsLeftAlone();
    void notificationClickBringsTheMatchBack();
    void everyViewDrawsTheOneState();
    void waitingLineOpensTheRequestWithItsChoices();
    void openedMenuAsksForTheLobby();
    void openMenuStaysOnTheScreen_data();
    void openMenuStaysOnTheScreen();
#ifdef QRB_DBUS
    void menuIdsStayAsTheStateChanges();
    void lobbyOnTheBusMenu();
#endif

private:
    // Counts the GETs recorded so far for exactly this path; each comparison adds 0 or 1. Other
    // methods on the same path are left out. The count only grows during a test, so a test waiting
    // for a new request compares it with a count taken earlier.
    int requestsTo(const QString &path) const
    {
        int count = 0;
        for (const RecordedRequest &request : m_server->requests)
            count += request.path == path && request.method == "GET";
        return count;
    }
};

// QTest calls this once, ahead of the first init(), so the variable is in place before the first
// controller is made. It holds for the whole process and is not restored afterwards.
void tst_QRBStatusMenuController::initTestCase()
{
    // No tray host may be found on whatever session bus the machine has: the tests say when a
    // tray appears.
    qputenv("DBUS_SESSION_BUS_ADDRESS", "unix:path=/nonexistent/qrb-test-bus");
}

// QTest calls this before each test function, and before each data row of
// openMenuStaysOnTheScreen(). By default only /info succeeds and every other path, /lobby
// included, gives a 404, so the menu holds just its fixed lines unless a test scripts a lobby.
void tst_QRBStatusMenuController::init()
{
    makeFixture(Parts::Server);
    // The address belongs to the server just made, so this must follow makeFixture() and come
    // before the test builds its controller.
    m_settings->setValue("target", m_server->url());
    m_server->setHandler([](const RecordedRequest &request) {
        return request.path == "/info" ? ScriptedReply::json(R"({"name":"test"})")
                                       : ScriptedReply::json("{}", 404);
    });
}

// Follows one request through the whole chain: creating it yields r1, asking for r1 yields the
// match m1, and polling m1 yields a proposal that is later confirmed. Each guid reaches the client
// only in the answer before it, so a broken link shows up as a wait that times out.
void tst_QRBStatusMenuController::requestBecomesAConfirmedMatch()
{
    int matchPolls = 0;
    m_server->setHandler([&](const RecordedRequest &request) {
        if (request.path == "/info")
            return ScriptedReply::json(R"({"name":"test"})");
        if (request.path == "/match_requests")
            return ScriptedReply::json(R"({"guid":"r1"})");
        if (request.path == "/match_requests/r1")
            return ScriptedReply::json(R"({"scheduledMatchGuid":"m1"})");
        // Only GETs advance the count, so another method on this path cannot use up a poll. Polls
        // 1 and 2 answer scheduled 0, and the third and later ones answer 1.
        if (request.path == "/matches/m1" && request.method == "GET") {
            // Open for two polls, then confirmed.
            return ScriptedReply::json(++matchPolls < 3 ? R"({"scheduled":0,"timeRemaining":30})"
                                                        : R"({"scheduled":1,"timeRemaining":28})");
        }
        return ScriptedReply::json("{}", 404);
    });

    QRBStatusMenuController controller(*m_settings);
    QRBMatchRequest &request = controller.request();
    QRBMatch &match = controller.currentMatch();
    QVERIFY(!request.pendingMatch());

    // Sampled inside the callback because pending is a passing state: once the answer for r1 names
    // a match the flag is cleared, and a check made after the wait could come too late.
    bool pendingAfterCreation = false;
    request.createMatchFromOptions(
        {{"requestTTL", 5}, {"names", "Ann"}, {"numPlayers", 1}, {"matchType", "singles"}},
        [&](bool created) { pendingAfterCreation = created && request.pendingMatch(); });
    QTRY_VERIFY(pendingAfterCreation);
    QTRY_VERIFY(match.matchFound());
    QVERIFY(!request.pendingMatch());
    // The match keeps the guid of the request it came from, although that request is no longer
    // pending.
    QCOMPARE(match.matchRequestGuid(), "r1");
    QVERIFY(match.pollTimer().isActive());

    // Each tick of the one-second timer polls the match until it is settled. The live timer may
    // add ticks of its own, so the polls are counted at least, never exactly.
    while (match.scheduled() == 0) {
        // Taken before the poll, so that the wait below is for a request newer than this one. No
        // events run between the loop's condition and the timer check, so both see the same state.
        const int before = requestsTo("/matches/m1");
        QVERIFY(match.pollTimer().isActive());
        match.pollForConfirmation();
        QTRY_VERIFY(requestsTo("/matches/m1") > before);
        // Waits until the client has no exchange left, so that the answer has been dealt with
        // before the loop reads scheduled() again. The recorded request alone only shows that the
        // server was asked.
        QTRY_VERIFY(controller.client().findChildren<QRBHttpExchange *>().isEmpty());
    }
    QCOMPARE(match.scheduled(), 1);
    QVERIFY(!match.pollTimer().isActive());
    // The third answer is the first one with scheduled 1, so fewer than three polls could not have
    // ended the loop.
    QVERIFY(requestsTo("/matches/m1") >= 3);
}

void tst_QRBStatusMenuController::menuIsBuilt()
{
    // What the user sees in the idle menu, and what each item does when chosen.
    QRBStatusMenuController controller(*m_settings);
    // Builds the list as a user would read it: hidden actions are left out and a separator, which
    // has no text to show, becomes "--". The info line is therefore missing from the list and is
    // looked up by its tag further down.
    QStringList shown;
    for (const QAction *item : controller.menu().actions()) {
        if (item->isVisible())
            shown << (item->isSeparator() ? QStringLiteral("--") : item->text());
    }
    QCOMPARE(shown, (QStringList{"Preferences", "Request a Match!", "--", "Quit"}));
    QAction *requestItem =
        QRBStatusMenuDelegate::itemWithTag(&controller.menu(), QRBTrayState::requestTag);
    QVERIFY(QRBStatusMenuDelegate::itemWithTag(
        &controller.menu(), QRBTrayState::requestInfoTag)); // the info line, hidden

    // Preferences is the first action only because the lobby gave a 404 here; table and waiting
    // lines would stand above the commands.
    controller.menu().actions().constFirst()->trigger();
    QVERIFY(controller.preferences() && controller.preferences()->window()->isVisible());
    // Triggering a disabled QAction does nothing, so this check tells a disabled item apart from
    // one that fails to open its window.
    QVERIFY(requestItem->isEnabled());
    requestItem->trigger();
    QVERIFY(controller.requestWindow() && controller.requestWindow()->window()->isVisible());
}

// Covers the refresh made when the menu is about to open. The signal is emitted by hand, so no
// menu has to appear on the screen; menuIsCurrentBeforeItOpens() covers the same texts without
// that signal.
void tst_QRBStatusMenuController::refreshFollowsTheRequest()
{
    QRBStatusMenuController controller(*m_settings);
    QRBMatchRequest &request = controller.request();
    QMenu &menu = controller.menu();
    QAction *requestItem = QRBStatusMenuDelegate::itemWithTag(&menu, QRBTrayState::requestTag);
    QAction *infoItem = QRBStatusMenuDelegate::itemWithTag(&menu, QRBTrayState::requestInfoTag);

    request.setPendingMatch(true);
    request.setRequestTTL(3);
    // A TTL of 3 minutes is 180 s; less the 30 s already passed, 150 s or 2.5 minutes are left,
    // which the line shows as ~3.
    request.setMatchRequestDate(QDateTime::currentDateTimeUtc().addSecs(-30)); // 150 s left
    Q_EMIT menu.aboutToShow();
    QCOMPARE(requestItem->text(), "Awaiting match...");
    QVERIFY(!requestItem->isEnabled());
    QVERIFY(infoItem->isVisible());
    QVERIFY(!infoItem->isEnabled());
    QCOMPARE(infoItem->text(), "    Request alive for ~3 more min(s)"); // indented one level
    QVERIFY(QRBStatusMenuDelegate::itemWithTag(&menu, QRBTrayState::requestTag) ==
            menu.actions()[1]);
    // The menu has five actions, counting the info line that is hidden when idle. Index 0 is
    // Preferences and index 4 is Quit.
    QVERIFY(menu.actions()[0]->isEnabled()); // the other items stay usable
    QVERIFY(menu.actions()[4]->isEnabled());

    // Expired on our clock but not yet reported gone: still one minute.
    request.setMatchRequestDate(QDateTime::currentDateTimeUtc().addSecs(-600));
    // 180 s less 600 s puts the request 420 s past its end, yet the text stops at 1 instead of
    // reaching zero or a negative number.
    Q_EMIT menu.aboutToShow();
    QCOMPARE(infoItem->text(), "    Request alive for ~1 more min(s)");

    request.setPendingMatch(false);
    Q_EMIT menu.aboutToShow();
    QCOMPARE(requestItem->text(), "Request a Match!");
    QVERIFY(requestItem->isEnabled());
    QVERIFY(!infoItem->isVisible());
    // Hiding the line does not clear its text, so an action's text means something only while the
    // action is visible. The check in everyViewDrawsTheOneState() compares texts under that same
    // condition.
    QCOMPARE(infoItem->text(), "    Request alive for ~1 more min(s)"); // kept while hidden
}

void tst_QRBStatusMenuController::trayIconCarriesTheMenu()
{
    QRBStatusMenuController controller(*m_settings);
#ifdef Q_OS_WIN
    // Windows always has its tray: the icon is made at once.
    QSystemTrayIcon *icon = controller.trayItem().icon();
    QVERIFY(icon);
#else
    // Without a tray no QSystemTrayIcon exists, so Qt has not yet decided how to dock one.
    QVERIFY(!controller.trayItem().icon());
    // Called directly in place of a tray host, since the test session has none that could announce
    // itself.
    controller.trayItem().trayAppeared();
    QSystemTrayIcon *icon = controller.trayItem().icon();
    QVERIFY(icon);
#endif
    // A tray can be reported more than once. The second report must keep the existing icon, hence
    // the comparison of pointers and not of contents.
    controller.trayItem().trayAppeared(); // made once
    QCOMPARE(controller.trayItem().icon(), icon);
    // The icon uses the controller's own menu and not a copy, so every refresh of that menu
    // reaches the tray as well.
    QCOMPARE(icon->contextMenu(), &controller.menu());
    QVERIFY(!icon->icon().isNull());
    const QList<QSize> sizes = icon->icon().availableSizes();
#ifdef Q_OS_WIN
    // Each size that Windows asks for at 100 to 200 % and Explorer's largest, from the .ico.
    for (const int size : {16, 20, 24, 32, 48, 256})
        QVERIFY2(sizes.contains(QSize(size, size)), qPrintable(QString::number(size)));
#else
    // Both resolutions, whatever the screen: a D-Bus tray is sent every size there is.
    QVERIFY2(sizes.contains(QSize(22, 22)) && sizes.contains(QSize(44, 44)),
             qPrintable(QString::number(sizes.size())));
#endif
#ifdef Q_OS_MACOS
    // A mask icon lets macOS choose the colour, so that the icon stays readable on a light and on
    // a dark menu bar.
    QVERIFY(icon->icon().isMask());
#endif
    QCOMPARE(icon->toolTip(), "QRB");
}

void tst_QRBStatusMenuController::trayItemTellsOfAWaitingMatch()
{
    // The handler holds this by reference, so assigning to it changes the next answer without
    // installing a new handler. Every path but /info gets it, which is why the match needs no path
    // of its own here.
    QByteArray answer = R"({"scheduled":0,"assignedTable":"Table 1","timeRemaining":30})";
    m_server->setHandler([&answer](const RecordedRequest &request) {
        return request.path == "/info" ? ScriptedReply::json(R"({"name":"test"})")
                                       : ScriptedReply::json(answer);
    });
    QRBStatusMenuController controller(*m_settings);
    QRBTrayItem &item = controller.trayItem();
    controller.trayItem().trayAppeared();
    QSystemTrayIcon *icon = item.icon();
    QVERIFY(icon);
    // Kept to compare pixels later: the image must differ from this one while a match waits and
    // equal it again once the match is settled.
    const QImage idle = icon->icon().pixmap(22, 22).toImage();
    QVERIFY(!item.needsAttention());

    // A waiting request: how long it still lives.
    QRBMatchRequest &request = controller.request();
    // The TTL and the date are set before the pending flag, so that the redraw which the flag
    // brings already finds them. The tool tip is compared right after it, with no event loop in
    // between.
    request.setRequestTTL(3);
    request.setMatchRequestDate(QDateTime::currentDateTimeUtc().addSecs(-30));
    request.setPendingMatch(true);
    QVERIFY(!item.needsAttention());
    QCOMPARE(item.toolTipText(), "Request alive for ~3 more min(s)");
    QCOMPARE(icon->toolTip(), "QRB\nRequest alive for ~3 more min(s)");

    // A proposed match: the item asks for the user, and says where and how long is left.
    request.setPendingMatch(false);
    // Hands the match the same JSON member that an answered request would carry, which skips
    // creating and polling a request.
    controller.currentMatch().beginPollingForConfirmationWithJSON({{"scheduledMatchGuid", "m1"}});
    QTRY_VERIFY(item.needsAttention());
    QCOMPARE(item.toolTipText(), "A match has been proposed at: Table 1\n"
                                 "30 seconds remaining for both teams to accept");
    QVERIFY(icon->icon().pixmap(22, 22).toImage() != idle); // Qt's icon: its image says it
    answer = R"({"scheduled":0,"assignedTable":"Table 1","timeRemaining":29})";
    // Polls at once instead of waiting for the match's one-second timer. The tool tip takes its
    // seconds from the newest answer, here 29.
    controller.currentMatch().pollForConfirmation();
    QTRY_VERIFY(item.toolTipText().endsWith("29 seconds remaining for both teams to accept"));

    // Settled: nothing waits for the user any more.
    answer = R"({"scheduled":1,"assignedTable":"Table 1","timeRemaining":28})";
    controller.currentMatch().pollForConfirmation();
    QTRY_VERIFY(!item.needsAttention());
    QVERIFY(item.toolTipText().isEmpty());
    QCOMPARE(icon->toolTip(), "QRB");
    QCOMPARE(icon->icon().pixmap(22, 22).toImage(), idle);
}

// Opening a window of a kind that is already open must give back the same controller, while
// windows of different kinds may be open side by side.
void tst_QRBStatusMenuController::atMostOneWindowOfEachKind()
{
    QRBStatusMenuController controller(*m_settings);
    controller.openPreferences();
    QRBPreferencesController *preferences = controller.preferences();
    QVERIFY(preferences);
    controller.createMatch();
    QRBMatchRequestController *requestWindow = controller.requestWindow();
    QVERIFY(requestWindow);

    controller.openPreferences();
    controller.createMatch();
    QCOMPARE(controller.preferences(), preferences);
    QCOMPARE(controller.requestWindow(), requestWindow);
    for (QWidget *window : {preferences->window(), requestWindow->window()}) {
        QVERIFY(window->isVisible()); // both at once
        QVERIFY(window->windowFlags().testFlag(Qt::WindowStaysOnTopHint));
    }
    // Counts the visible top-level widgets of the whole application, so a duplicate window that
    // the controller no longer points to would be noticed too.
    int visible = 0;
    for (QWidget *widget : QApplication::topLevelWidgets())
        visible += widget->isVisible();
    QCOMPARE(visible, 2);
}

// Closing has two steps: the controller lets go of its window at once, and the object itself goes
// later, from the event loop. A test or caller must not expect the object to be gone when close()
// returns.
void tst_QRBStatusMenuController::aNewControllerAfterAClose()
{
    QRBStatusMenuController controller(*m_settings);
    controller.openPreferences();
    // A QPointer turns null when its object is destroyed, which makes the later deletion visible
    // without touching freed memory.
    QPointer<QRBPreferencesController> first = controller.preferences();
    first->close();
    QVERIFY(!controller.preferences());
    QTRY_VERIFY(!first); // dropped once its close event is done

    controller.openPreferences();
    QVERIFY(controller.preferences());
    QVERIFY(controller.preferences()->window()->isVisible());

    // A window that closes once more after its controller was replaced drops nothing.
    controller.createMatch();
    QRBMatchRequestController *older = controller.requestWindow();
    // Holds a shared reference so that the older controller outlives its replacement. Without it
    // the second close() below could run on a destroyed object.
    const auto keep = older->weak_from_this().lock();
    older->close();
    controller.createMatch();
    QRBMatchRequestController *newer = controller.requestWindow();
    QVERIFY(newer && newer != older);
    older->close();
    // The late close comes from the older controller, so it must not clear the pointer that by now
    // belongs to the newer one.
    QCOMPARE(controller.requestWindow(), newer);
}

void tst_QRBStatusMenuController::failedCheckWhilePreferencesAreOpen()
{
    // init() stored a target; without one the check made at the start fails. Its answer arrives
    // when the preferences are already open, and must neither replace that window nor add a
    // second.
    m_settings->remove("target");
    QRBStatusMenuController controller(*m_settings);
    controller.openPreferences(); // the user is quicker than the check
    QRBPreferencesController *opened = controller.preferences();
    // The controller offers nothing to wait on for an outcome that changes nothing, so the event
    // loop simply runs for a while to let the answer in.
    QTest::qWait(100); // the check answers false
    QCOMPARE(controller.preferences(), opened);
    int visible = 0;
    for (QWidget *widget : QApplication::topLevelWidgets())
        visible += widget->isVisible();
    QCOMPARE(visible, 1);
}

// Checks that setPendingMatch() alone brings the menu up to date, and that the refresh timer runs
// exactly while a request is pending: off at the start, on once the flag is set, off again when it
// is cleared.
void tst_QRBStatusMenuController::menuIsCurrentBeforeItOpens()
{
    QRBStatusMenuController controller(*m_settings);
    QRBMatchRequest &request = controller.request();
    QMenu &menu = controller.menu();
    QAction *requestItem = QRBStatusMenuDelegate::itemWithTag(&menu, QRBTrayState::requestTag);
    QAction *infoItem = QRBStatusMenuDelegate::itemWithTag(&menu, QRBTrayState::requestInfoTag);
    QVERIFY(!controller.menuRefreshTimer().isActive());

    // No aboutToShow anywhere here: a D-Bus tray lays the menu out before it sends one.
    request.setRequestTTL(3);
    request.setMatchRequestDate(QDateTime::currentDateTimeUtc().addSecs(-30)); // 150 s left
    // Set last, so that the update it causes already sees the TTL and the date.
    request.setPendingMatch(true);
    QCOMPARE(requestItem->text(), "Awaiting match...");
    QVERIFY(!requestItem->isEnabled());
    QVERIFY(infoItem->isVisible());
    QCOMPARE(infoItem->text(), "    Request alive for ~3 more min(s)");
    QVERIFY(controller.menuRefreshTimer().isActive());
    // Often enough that the minutes shown are never a minute behind.
    QVERIFY(controller.menuRefreshTimer().intervalAsDuration() <= std::chrono::minutes(1));

    // A minute later the timer's refresh counts the minutes down.
    request.setMatchRequestDate(QDateTime::currentDateTimeUtc().addSecs(-90)); // 90 s left
    // Stands in for one tick of the timer. 180 s less 90 s leaves 90 s or 1.5 minutes, shown as
    // ~2.
    controller.refreshMenu();
    QCOMPARE(infoItem->text(), "    Request alive for ~2 more min(s)");

    request.setPendingMatch(false);
    QCOMPARE(requestItem->text(), "Request a Match!");
    QVERIFY(requestItem->isEnabled());
    QVERIFY(!infoItem->isVisible());
    QVERIFY(!controller.menuRefreshTimer().isActive());
}

void tst_QRBStatusMenuController::noTrayOpensTheQrbWindow()
{
#ifdef Q_OS_WIN
    // Windows' tray is there from the start; under offscreen Qt reports it missing all the same.
    QSKIP("on Windows the icon is made at once; offscreen has no tray to find it in");
#endif
    // An unusual delay, so that the interval compared below can only have come from this argument
    // and not from the default.
    QRBStatusMenuController controller(*m_settings, std::chrono::milliseconds(1234));
    QVERIFY(controller.trayItem().noTrayTimer().isActive());
    QVERIFY(controller.trayItem().noTrayTimer().isSingleShot());
    QCOMPARE(controller.trayItem().noTrayTimer().interval(), 1234);
    // The README promises the window within 10 s by default.
    QVERIFY(QRBStatusMenuController(*m_settings).trayItem().noTrayTimer().intervalAsDuration() <=
            std::chrono::seconds(10));
    QVERIFY(!controller.statusWindow());

    // Has to be registered before the message is logged, and QTest fails the test if the message
    // never comes. The delay of 1234 ms appears in it as whole seconds, hence 1 s.
    QTest::ignoreMessage(QtInfoMsg,
                         "QRB: the QRB window opened because no system tray appeared within 1 s");
    // Runs what the timer would run at its end, without waiting for it.
    controller.trayItem().noTrayDelayPassed();
    QVERIFY(controller.statusWindow());
    QWidget *window = controller.statusWindow()->window();
    QVERIFY(window->isVisible());
    QCOMPARE(window->windowTitle(), "QRB");
    // Equal minimum and maximum sizes mean that the user cannot resize the window.
    QCOMPARE(window->minimumSize(), window->maximumSize());
    // The delay was passed by hand and not by a timeout, so the timer is idle here only because
    // opening the window also ended the wait.
    QVERIFY(!controller.trayItem().noTrayTimer().isActive());
}

void tst_QRBStatusMenuController::qrbWindowMirrorsTheMenu()
{
    QRBStatusMenuController controller(*m_settings);
    QRBMatchRequest &request = controller.request();
    QTest::ignoreMessage(QtInfoMsg, "QRB: the QRB window opened because a test asked");
    controller.showStatusWindow("a test asked");
    QWidget *window = controller.statusWindow()->window();
    // The lookups depend on the object names set in the window. A renamed button makes findChild()
    // return null, and the next call on it would crash the test.
    auto button = [window](const char *name) { return window->findChild<QPushButton *>(name); };
    auto *info = window->findChild<QLabel *>("infoLabel");
    QCOMPARE(button("preferencesButton")->text(), "Preferences");
    QCOMPARE(button("requestButton")->text(), "Request a Match!");
    QCOMPARE(button("quitButton")->text(), "Quit");
    // isHidden() tells whether the label itself was hidden, whatever its parent's state, whereas
    // isVisible() would also be false under a window that is not shown.
    QVERIFY(info->isHidden());

    request.setRequestTTL(3);
    request.setMatchRequestDate(QDateTime::currentDateTimeUtc().addSecs(-30));
    request.setPendingMatch(true);
    QCOMPARE(button("requestButton")->text(), "Awaiting match...");
    QVERIFY(!button("requestButton")->isEnabled());
    QVERIFY(!info->isHidden());
    // The same text as in the menu, but without the four spaces that indent it there.
    QCOMPARE(info->text(), "Request alive for ~3 more min(s)");
    // By default a QLabel guesses the format and may read text with tags as rich text; plain text
    // is drawn as it stands.
    QCOMPARE(info->textFormat(), Qt::PlainText);

    request.setPendingMatch(false);
    QVERIFY(button("requestButton")->isEnabled());
    QVERIFY(info->isHidden());

    // The buttons run the menu's commands.
    button("preferencesButton")->click();
    QVERIFY(controller.preferences());
    button("requestButton")->click();
    QVERIFY(controller.requestWindow());
    // Created after the other two clicks, so that it records the Quit click alone. The signal's
    // first argument is the tag of the chosen line, the same tag that finds the line in the menu.
    QSignalSpy chosen(controller.statusWindow(), &QRBStatusWindow::lineChosen);
    button("quitButton")->click();
    QCOMPARE(chosen.size(), 1);
    QCOMPARE(chosen.first().first().toString(), QRBTrayState::quitTag);

    // Asked again, as by a second launch, it is the same window.
    QWidget *first = window;
    controller.showStatusWindow("it is asked again"); // already open: no second line
    QCOMPARE(controller.statusWindow()->window(), first);
    QVERIFY(first->isVisible());
}

void tst_QRBStatusMenuController::leftClickOffX11OpensNoMenu()
{
    QRBStatusMenuController controller(*m_settings);
#ifdef Q_OS_WIN
    // On Windows a left click opens the menu too, where the cursor is, as on X11.
    controller.trayItem().iconTriggered();
    // The menu opens from the event loop and not inside iconTriggered(), so this has to wait.
    QTRY_VERIFY(controller.menu().isVisible());
    QVERIFY(!controller.statusWindow());
    controller.menu().hide();
    return;
#endif
    QTest::ignoreMessage(QtInfoMsg, "QRB: the QRB window opened because the tray icon was clicked");
    controller.trayItem().iconTriggered();
    QVERIFY(!controller.menu().isVisible());
    QVERIFY(controller.statusWindow() && controller.statusWindow()->window()->isVisible());
    // Anything visible other than the QRB window fails the test, be it the menu or a second
    // window.
    for (QWidget *widget : QApplication::topLevelWidgets())
        QVERIFY(!widget->isVisible() || widget == controller.statusWindow()->window());
}

void tst_QRBStatusMenuController::openWindowChosenAgainIsLeftAlone()
{
    QRBStatusMenuController controller(*m_settings);
    controller.openPreferences();
    QRBPreferencesController *preferences = controller.preferences();
    QWidget *window = preferences->window();
    // Hiding is not closing: the controller still holds this window, whereas after close() the
    // next openPreferences() would make a new one.
    window->hide(); // out of the way, as the user left it
    controller.openPreferences();
    QCOMPARE(controller.preferences(), preferences);
    QCOMPARE(preferences->window(), window);
    QVERIFY(!window->isVisible()); // neither shown nor brought forward
}

void tst_QRBStatusMenuController::notificationClickBringsTheMatchBack()
{
#ifndef Q_OS_WIN
    QSKIP("the tray icon's own notification announces matches on Windows only");
#else
    QRBStatusMenuController controller(*m_settings);
    QRBMatch &match = controller.currentMatch();
    // Fills the match without a server. The flag comes last because it is what makes the window
    // appear, and by then the table, the teams and the time are in place.
    match.setAssignedTable("Table 1");
    match.setTeams(QJsonArray{QJsonObject{{"names", "Ann"}}, QJsonObject{{"names", "Bob"}}});
    match.setTimeRemaining(30);
    match.setMatchFound(true);
    QWidget *window = controller.matchFoundWindow().window();
    QTRY_VERIFY(window->isVisible());
    // Closed without an answer, it comes back when the user clicks the notification.
    window->close();
    QVERIFY(!window->isVisible());
    // Emits the icon's own signal in place of a real click on the notification. The match is still
    // found at this point, which is what lets the window return.
    Q_EMIT controller.trayItem().icon()->messageClicked();
    QTRY_VERIFY(window->isVisible());
    // Once the match is over, a late click opens nothing.
    match.setMatchFound(false);
    window->close();
    Q_EMIT controller.trayItem().icon()->messageClicked();
    QVERIFY(!window->isVisible());
#endif
}

// The state object is the single source, and this test compares every view with it in three
// situations: idle, a request pending, and a match proposed. A view that worked out its own text
// would differ in at least one of them.
void tst_QRBStatusMenuController::everyViewDrawsTheOneState()
{
    m_server->setHandler([](const RecordedRequest &request) {
        return request.path == "/info"
                   ? ScriptedReply::json(R"({"name":"test"})")
                   : ScriptedReply::json(
                         R"({"scheduled":0,"assignedTable":"T & 1","timeRemaining":30})");
    });
    QRBStatusMenuController controller(*m_settings);
    controller.trayItem().trayAppeared();
    QTest::ignoreMessage(QtInfoMsg, "QRB: the QRB window opened because a test asked");
    controller.showStatusWindow("a test asked");
    QWidget *window = controller.statusWindow()->window();
    const QRBTrayState &state = controller.trayState();
    // The menu, the QRB window, Qt's icon and the tray item say what the state says, each of
    // its lines under its tag.
    const auto check = [&] {
        // Hidden lines have an action as well, so the two counts agree in every state. A failed
        // QCOMPARE in here returns from the lambda only; the failure is recorded, but the test
        // function goes on.
        QCOMPARE(controller.menu().actions().size(), state.lines().size());
        for (const QRBTrayState::Line &line : state.lines()) {
            const QAction *item = QRBStatusMenuDelegate::itemWithTag(&controller.menu(), line.tag);
            QVERIFY2(item, qPrintable(line.tag));
            QCOMPARE(item->isVisible(), line.visible);
            if (line.kind == QRBTrayState::Kind::Separator)
                continue;
            // Only a command can be chosen. An info line's action stays disabled whatever its
            // enabled member says.
            QCOMPARE(item->isEnabled(), line.kind == QRBTrayState::Kind::Command && line.enabled);
            // trimmed() removes the indent that the menu puts before the info line. Hidden lines
            // are skipped because their action may still carry an older text.
            if (line.visible)
                QCOMPARE(item->text().trimmed(), line.text);
        }
        const QRBTrayState::Line *request = state.line(QRBTrayState::requestTag);
        QCOMPARE(window->findChild<QPushButton *>("requestButton")->text(), request->text);
        const QRBTrayState::Line *info = state.line(QRBTrayState::requestInfoTag);
        QCOMPARE(!window->findChild<QLabel *>("infoLabel")->isHidden(), info->visible);
        if (info->visible)
            QCOMPARE(window->findChild<QLabel *>("infoLabel")->text(), info->text);
        QCOMPARE(controller.trayItem().needsAttention(), state.needsAttention());
        QCOMPARE(controller.trayItem().toolTipText(), state.toolTipText());
        QCOMPARE(controller.trayItem().icon()->toolTip(),
                 state.toolTipText().isEmpty() ? QString("QRB")
                                               : QString("QRB\n" + state.toolTipText()));
    };
    check();
    QRBMatchRequest &request = controller.request();
    request.setRequestTTL(3);
    request.setMatchRequestDate(QDateTime::currentDateTimeUtc().addSecs(-30));
    request.setPendingMatch(true);
    QCOMPARE(state.toolTipText(), "Request alive for ~3 more min(s)");
    check();
    // A proposed match, shown only when asked: the countdown comes from the match itself.
    request.setPendingMatch(false);
    controller.matchFoundWindow().setPresentsOnlyWhenAsked(true);
    controller.currentMatch().beginPollingForConfirmationWithJSON({{"scheduledMatchGuid", "m1"}});
    QTRY_VERIFY(state.needsAttention());
    // The ampersand of the table's name comes through single. Doubling it, as a menu text needs,
    // would show two of them in a tool tip.
    QCOMPARE(state.toolTipText(), "A match has been proposed at: T & 1\n"
                                  "30 seconds remaining for both teams to accept");
    check();
}

#ifdef QRB_DBUS
void tst_QRBStatusMenuController::menuIdsStayAsTheStateChanges()
{
    // A D-Bus host clicks ids it was shown before: each line keeps its action, and so its id.
    QRBStatusMenuController controller(*m_settings);
    // Exports the controller's own menu, so the ids belong to the very actions that the state
    // changes.
    QRBDBusMenu exported(controller.menu());
    QMap<QString, int> ids;
    for (const QRBTrayState::Line &line : controller.trayState().lines())
        ids.insert(line.tag,
                   exported.idOf(QRBStatusMenuDelegate::itemWithTag(&controller.menu(), line.tag)));
    // Inserting an existing key would replace its entry, so a size of 5 also shows that the five
    // lines have five different tags.
    QCOMPARE(ids.size(), 5);
    QRBMatchRequest &request = controller.request();
    request.setRequestTTL(3);
    request.setMatchRequestDate(QDateTime::currentDateTimeUtc().addSecs(-30));
    // The info line appears, goes and appears again. The second true matters most: a line that
    // returns must come back under its old id and not a new one.
    for (const bool pending : {true, false, true}) {
        request.setPendingMatch(pending);
        for (auto it = ids.cbegin(); it != ids.cend(); ++it) {
            QCOMPARE(
                exported.idOf(QRBStatusMenuDelegate::itemWithTag(&controller.menu(), it.key())),
                it.value());
        }
    }
}
#endif

namespace {
// Both waiting entries began at 12:20, so with the tests' clock at 12:30 they have waited 10
// minutes. They differ in players and match type, which lets a test see whose choices were taken
// over, and each ref becomes part of its line's tag.
const QByteArray lobbyBody = R"({"tables":[{"name":"Foosball","state":"free"}],
  "waiting":[{"ref":"3f9a0c1d2e4b5a69","names":"Ann & Bob","numPlayers":2,"matchType":"doubles",
              "since":"2027-01-03T12:20:00Z","until":"2027-01-03T12:50:00Z"},
             {"ref":"3f9a0c1d2e4b5a70","names":"Cy","numPlayers":1,"matchType":"singles",
              "since":"2027-01-03T12:20:00Z","until":"2027-01-03T12:50:00Z"}]})";
} // namespace

void tst_QRBStatusMenuController::waitingLineOpensTheRequestWithItsChoices()
{
    m_server->setHandler([](const RecordedRequest &request) {
        if (request.path == "/info")
            return ScriptedReply::json(R"({"name":"test"})");
        return request.path == "/lobby" ? ScriptedReply::json(lobbyBody)
                                        : ScriptedReply::json("{}", 404);
    });
    // A fixed time handed to the controller as its clock. With the real clock the waited minutes
    // would change from run to run.
    const QDateTime now = QDateTime(QDate(2027, 1, 3), QTime(12, 30), QTimeZone::utc()).toUTC();
    QRBStatusMenuController controller(*m_settings, QRBTrayItem::defaultNoTrayDelay,
                                       [now] { return now; });
    // The last request was for one player, singles.
    controller.request().setNumPlayers(1);
    controller.request().setMatchType("singles");
    // Nothing opens the menu here: the controller asks for the lobby by itself, and the line
    // appears once the answer is in.
    QTRY_VERIFY(QRBStatusMenuDelegate::itemWithTag(&controller.menu(), "waiting:3f9a0c1d2e4b5a69"));
    QAction *ann =
        QRBStatusMenuDelegate::itemWithTag(&controller.menu(), "waiting:3f9a0c1d2e4b5a69");
    // A single ampersand in a menu text marks a shortcut letter and is not drawn, so the name's
    // own one is doubled.
    QCOMPARE(ann->text(), "Ann && Bob, doubles: waiting 10 min");
    QCOMPARE(controller.menu().actions().indexOf(ann), 1); // under the table, above the commands
    QVERIFY(ann->isEnabled());
    ann->trigger();
    QRBMatchRequestController *window = controller.requestWindow();
    QVERIFY(window && window->window()->isVisible());
    // The button ids count from zero: id 0 is one player and id 1 is two.
    QCOMPARE(window->numPlayers()->checkedId(), 1); // two players
    QCOMPARE(window->matchType()->checkedButton()->property("matchType").toString(), "doubles");

    // The open window takes the choices of the next line chosen.
    QRBStatusMenuDelegate::itemWithTag(&controller.menu(), "waiting:3f9a0c1d2e4b5a70")->trigger();
    QCOMPARE(controller.requestWindow(), window);
    // Cy's entry has numPlayers 1, hence id 0. The window is the same one as before, so its
    // earlier choices had to be overwritten.
    QCOMPARE(window->numPlayers()->checkedId(), 0);
    QCOMPARE(window->matchType()->checkedButton()->property("matchType").toString(), "singles");
}

void tst_QRBStatusMenuController::openedMenuAsksForTheLobby()
{
    QByteArray body = R"({"tables":[{"name":"Foosball","state":"free"}],"waiting":[]})";
    m_server->setHandler([&](const RecordedRequest &request) {
        if (request.path == "/info")
            return ScriptedReply::json(R"({"name":"test"})");
        return request.path == "/lobby" ? ScriptedReply::json(body)
                                        : ScriptedReply::json("{}", 404);
    });
    QRBStatusMenuController controller(*m_settings);
    QTRY_VERIFY(QRBStatusMenuDelegate::itemWithTag(&controller.menu(), "table:Foosball"));
    // The lobby asked for at the start accounts for this one request. Both counts in this test are
    // exact, so an extra question per opening would be noticed.
    QCOMPARE(requestsTo("/lobby"), 1);
    QCOMPARE(controller.trayItem().toolTipText(), "1 table(s) free, 0 request(s) waiting");

    body = R"({"tables":[{"name":"Foosball","state":"playing"}],"waiting":[]})";
    Q_EMIT controller.menu().aboutToShow();
    QCOMPARE(requestsTo("/lobby"), 1); // on its way
    QTRY_COMPARE(QRBStatusMenuDelegate::itemWithTag(&controller.menu(), "table:Foosball")->text(),
                 "Foosball: playing");
    // One opening of the menu leads to one more question and no further ones.
    QCOMPARE(requestsTo("/lobby"), 2);
}

// Each row is a run of its own with a new init(). The two flags name the screen edges that the
// menu opens against, and so the edges that must not move when it grows.
void tst_QRBStatusMenuController::openMenuStaysOnTheScreen_data()
{
    // Where a tray's menu opens: at the corner of the screen where the tray is.
    QTest::addColumn<bool>("right");
    QTest::addColumn<bool>("bottom");
    QTest::newRow("bottom right (Windows, most panels)") << true << true;
    QTest::newRow("top right") << true << false;
    QTest::newRow("top left") << false << false;
    QTest::newRow("bottom left") << false << true;
}

void tst_QRBStatusMenuController::openMenuStaysOnTheScreen()
{
    // Opening the menu asks for the lobby, and a longer line in the answer widens the menu that
    // is open by then.
    QFETCH(bool, right);
    QFETCH(bool, bottom);
    QByteArray body = R"({"tables":[{"name":"Foosball","state":"free"}],"waiting":[]})";
    m_server->setHandler([&](const RecordedRequest &request) {
        if (request.path == "/info")
            return ScriptedReply::json(R"({"name":"test"})");
        return request.path == "/lobby" ? ScriptedReply::json(body)
                                        : ScriptedReply::json("{}", 404);
    });
    QRBStatusMenuController controller(*m_settings);
    QMenu &menu = controller.menu();
    QTRY_VERIFY(QRBStatusMenuDelegate::itemWithTag(&menu, "table:Foosball"));
    const QRect screen = QGuiApplication::primaryScreen()->availableGeometry();
    body = R"({"tables":[{"name":"Foosball","state":"free"},{"name":"Pool","state":"free"}],
      "waiting":[{"ref":"3f9a0c1d2e4b5a70","names":"Bartholomew Featherstonehaugh & Maximilian Oberhuber",
                  "numPlayers":2,"matchType":"doubles","since":"2027-01-03T12:20:00Z",
                  "until":"2027-01-03T12:50:00Z"}]})";
    // The question that the opening asks waits until the menu has settled where Qt put it.
    m_server->setHolding(true);
    // right() and bottom() of a QRect are its last pixels and not one past them, so the point lies
    // on the screen in every row.
    menu.popup(
        QPoint(right ? screen.right() : screen.left(), bottom ? screen.bottom() : screen.top()));
    QTRY_VERIFY(menu.isVisible());
    // Exactly one question is held: the one that opening the menu has asked.
    QTRY_COMPARE(m_server->heldCount(), 1);
    QCoreApplication::processEvents();
    const QRect shown = menu.geometry();
    QVERIFY(screen.contains(shown));
    m_server->answerHeld(0, ScriptedReply::json(body));
    QTRY_VERIFY(QRBStatusMenuDelegate::itemWithTag(&menu, "waiting:3f9a0c1d2e4b5a70"));
    const QRect grown = menu.geometry();
    // The long pair of names makes the menu wider, and the second table and the waiting line make
    // it taller. Without both, the corner checks below would prove nothing.
    QVERIFY(grown.width() > shown.width());
    QVERIFY(grown.height() > shown.height());
    QVERIFY2(screen.contains(grown), qPrintable(QStringLiteral("%1,%2 %3x%4")
                                                    .arg(grown.x())
                                                    .arg(grown.y())
                                                    .arg(grown.width())
                                                    .arg(grown.height())));
    // It grows away from its corner, which it keeps.
    QCOMPARE(right ? grown.right() : grown.left(), right ? shown.right() : shown.left());
    // In the bottom right row, for example, a menu 200 wide from x 600 to 799 that grows to 350
    // must then reach from 450 to 799: its left edge moves and its right edge stays. The height
    // works the same way.
    QCOMPARE(bottom ? grown.bottom() : grown.top(), bottom ? shown.bottom() : shown.top());
    menu.hide();
}

#ifdef QRB_DBUS
void tst_QRBStatusMenuController::lobbyOnTheBusMenu()
{
    QByteArray body = lobbyBody;
    m_server->setHandler([&](const RecordedRequest &request) {
        if (request.path == "/info")
            return ScriptedReply::json(R"({"name":"test"})");
        return request.path == "/lobby" ? ScriptedReply::json(body)
                                        : ScriptedReply::json("{}", 404);
    });
    // Not const and held by reference in the controller's clock, so that advancing it below moves
    // the controller's time too.
    QDateTime now = QDateTime(QDate(2027, 1, 3), QTime(12, 30), QTimeZone::utc()).toUTC();
    QRBStatusMenuController controller(*m_settings, QRBTrayItem::defaultNoTrayDelay,
                                       [&now] { return now; });
    QRBDBusMenu exported(controller.menu());
    QTRY_VERIFY(QRBStatusMenuDelegate::itemWithTag(&controller.menu(), "waiting:3f9a0c1d2e4b5a70"));
    QAction *cy =
        QRBStatusMenuDelegate::itemWithTag(&controller.menu(), "waiting:3f9a0c1d2e4b5a70");
    const int id = exported.idOf(cy);
    // Id 0 stands for the root of a D-Bus menu, so an item's own id has to be above it.
    QVERIFY(id > 0);
    QCOMPARE(exported.GetProperty(id, "label").variant().toString(), "Cy, singles: waiting 10 min");

    // Opened with nothing new: "no change", and the lobby asked.
    const int asked = requestsTo("/lobby");
    // The returned flag tells the host whether it must fetch the menu again. False is right
    // although a lobby question goes out, because that answer arrives later.
    QVERIFY(!exported.AboutToShow(0));
    QTRY_COMPARE(requestsTo("/lobby"), asked + 1);
    // A minute later the waited minutes have changed by the time the host opens it.
    now = now.addSecs(60);
    // True although the server's data is the same: the text depends on the clock as well, and from
    // 12:20 to 12:31 makes 11 minutes. The label has to be current when this returns, as the host
    // reads it next.
    QVERIFY(exported.AboutToShow(0));
    QCOMPARE(exported.GetProperty(id, "label").variant().toString(), "Cy, singles: waiting 11 min");

    // Ann's request is matched: her line goes, Cy's keeps its id, and a click on it joins.
    body = R"({"tables":[],"waiting":[{"ref":"3f9a0c1d2e4b5a70","names":"Cy","numPlayers":1,
               "matchType":"singles","since":"2027-01-03T12:20:00Z","until":"2027-01-03T12:50:00Z"}]})";
    QTRY_VERIFY(
        !QRBStatusMenuDelegate::itemWithTag(&controller.menu(), "waiting:3f9a0c1d2e4b5a69"));
    // The same action is used after the list became shorter. If the lines were made anew for each
    // answer, the host would hold an id that no longer leads to Cy.
    QCOMPARE(exported.idOf(cy), id);
    // This is how a host reports a click: by id, with no QAction involved. The window it opens
    // carries Cy's single player, id 0.
    exported.Event(id, "clicked", QDBusVariant(0), 0);
    QTRY_VERIFY(controller.requestWindow());
    QCOMPARE(controller.requestWindow()->numPlayers()->checkedId(), 0);
}
#endif

// Creates the application object that menus and windows need and passes the class to QTest. The
// .moc file is included below because a class with Q_OBJECT is defined in this source file and not
// in a header.
QTEST_MAIN(tst_QRBStatusMenuController)
#include "tst_QRBStatusMenuController.moc"
