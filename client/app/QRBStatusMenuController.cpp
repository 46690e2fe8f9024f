#include "QRBStatusMenuController.h"

#include "QRBLobbyAnnouncer.h"
#include "QRBMatchAnnouncer.h"
#include "QRBStatusMenuDelegate.h"
#include "QRBStatusWindow.h"
#include "QRBTrayItem.h"
#include "QRBTrayState.h"
#include "matchmaking/QRBLobby.h"
#include "matchmaking/QRBMatch.h"
#include "matchmaking/QRBMatchRequest.h"
#include "platform/QRBProposalSound.h"
#ifdef QRB_DBUS
#include "platform/QRBNotifier.h"
#endif
#include "server/QRBRestClient.h"
#include "windows/QRBMatchFoundController.h"
#include "windows/QRBMatchRequestController.h"
#include "windows/QRBPreferencesController.h"

#include <QCoreApplication>
#include <QMenu>
#include <QSettings>
#include <QWidget>

QRBStatusMenuController::QRBStatusMenuController(QSettings &userSettings,
                                                 std::chrono::milliseconds noTrayDelay,
                                                 std::function<QDateTime()> clock, QObject *parent)
    : QObject(parent)
    , restClient(std::make_unique<QRBRestClient>(userSettings))
    , match(std::make_unique<QRBMatch>(*restClient))
    , matchRequest(std::make_unique<QRBMatchRequest>(userSettings, *restClient, *match))
    , matchFoundController(std::make_unique<QRBMatchFoundController>(*match))
    , m_lobby(std::make_unique<QRBLobby>(*restClient, std::move(clock)))
    , m_trayState(std::make_unique<QRBTrayState>(*match, *matchRequest))
    , m_proposalSound(std::make_unique<QRBProposalSound>(userSettings))
{
    m_trayState->setLobby(m_lobby.get());
    statusMenu = createStatusMenu();
    statusItem = std::make_unique<QRBTrayItem>(*statusMenu, noTrayDelay);
    // A D-Bus host that opens the menu is answered once the lobby's answer to the question
    // that the opening asked is in: it then lays the menu out once, with the lines as they are.
    statusItem->setMenuRefresh([this](const std::function<void()> &whenCurrent) {
        if (!m_lobby->isAsking())
            return true;
        disconnect(m_lobbyAnswerAwaited);
        m_lobbyAnswerAwaited = connect(m_lobby.get(), &QRBLobby::answered, this, whenCurrent,
                                       Qt::SingleShotConnection);
        return false;
    });
    connect(statusItem.get(), &QRBTrayItem::qrbWindowWanted, this,
            [this](const QByteArray &reason) { showStatusWindow(reason.constData()); });
    m_announcer =
        std::make_unique<QRBMatchAnnouncer>(*match, *matchFoundController, *m_proposalSound);
    m_lobbyAnnouncer = std::make_unique<QRBLobbyAnnouncer>(*m_lobby, *matchRequest, userSettings);
    connect(m_lobbyAnnouncer.get(), &QRBLobbyAnnouncer::joinWanted, this,
            [this](int numPlayers, const QString &matchType) {
                createMatch();
                matchRequestController->choose(numPlayers, matchType);
            });
#ifdef Q_OS_WIN
    m_announcer->setTrayIcon(statusItem->icon()); // Windows' tray is there from the start
#endif
#ifdef QRB_DBUS
    // The notifiers' questions to the bus, each a wait for Qt's bus thread, come once the tray
    // item stands. A match proposed before their answers would still be
    // told: without a known service the window comes by itself.
    connect(statusItem.get(), &QRBTrayItem::firstLookDone, this, [this] {
        m_announcer->notifier()->watchService();
        m_lobbyAnnouncer->notifier()->watchService();
    });
#endif
    restClient->targetValid([this](bool valid) {
        if (!valid)
            openPreferences();
    });

    // The host lays a D-Bus menu out before it asks us to update it, so the items must already
    // be current then. While a request waits, its minutes go down without any other change.
    m_menuRefreshTimer.setInterval(menuRefreshInterval);
    connect(&m_menuRefreshTimer, &QTimer::timeout, this, &QRBStatusMenuController::refreshMenu);
    connect(matchRequest.get(), &QRBMatchRequest::pendingMatchChanged, this,
            &QRBStatusMenuController::refreshMenu);
    // The user's own request joins the lobby or leaves it: asked at once, the answer is mostly
    // in before the menu next opens.
    connect(matchRequest.get(), &QRBMatchRequest::pendingMatchChanged, m_lobby.get(),
            &QRBLobby::refreshAfterChange);
    // The state follows the match at each answer.
    connect(match.get(), &QRBMatch::answerApplied, m_trayState.get(), &QRBTrayState::refresh);
    connect(match.get(), &QRBMatch::matchFoundChanged, m_trayState.get(), &QRBTrayState::refresh);
    // The lobby's lines follow each answer, and their minutes each tick.
    connect(m_lobby.get(), &QRBLobby::changed, m_trayState.get(), &QRBTrayState::refresh);
    connect(&m_lobby->refreshTimer(), &QTimer::timeout, m_trayState.get(), &QRBTrayState::refresh);
    connect(m_trayState.get(), &QRBTrayState::changed, this,
            &QRBStatusMenuController::showTrayState);
    showTrayState();
}

QRBStatusMenuController::~QRBStatusMenuController() = default;

std::unique_ptr<QMenu> QRBStatusMenuController::createStatusMenu()
{
    auto menu = std::make_unique<QMenu>();
    menuDelegate = std::make_unique<QRBStatusMenuDelegate>(*m_trayState, *menu);
    connect(menuDelegate.get(), &QRBStatusMenuDelegate::lineChosen, this,
            &QRBStatusMenuController::choose);
    connect(menu.get(), &QMenu::aboutToShow, this, &QRBStatusMenuController::refreshMenu);
    // An opened menu asks the server at once; the answer redraws it when it comes.
    connect(menu.get(), &QMenu::aboutToShow, m_lobby.get(), &QRBLobby::refresh);
    return menu;
}

void QRBStatusMenuController::choose(const QString &tag)
{
    if (tag == QRBTrayState::preferencesTag)
        openPreferences();
    else if (tag == QRBTrayState::requestTag)
        createMatch();
    else if (tag == QRBTrayState::quitTag)
        closeApplication();
    else if (const QString ref = QRBTrayState::refOfTag(tag); !ref.isEmpty())
        joinWaiting(ref);
}

void QRBStatusMenuController::joinWaiting(const QString &ref)
{
    createMatch();
    for (const QRBLobby::Waiting &waiting : m_lobby->waiting()) {
        if (waiting.ref == ref)
            matchRequestController->choose(waiting.numPlayers, waiting.matchType);
    }
}

void QRBStatusMenuController::showStatusWindow(const char *reason)
{
    if (!m_statusWindow) {
        m_statusWindow = std::make_unique<QRBStatusWindow>(*m_trayState);
        connect(m_statusWindow.get(), &QRBStatusWindow::lineChosen, this,
                &QRBStatusMenuController::choose);
    }
    refreshMenu();
    // One line, so that whoever finds the window knows where it came from.
    if (!m_statusWindow->window()->isVisible())
        qInfo("QRB: the QRB window opened because %s", reason);
    m_statusWindow->showWindow();
}

void QRBStatusMenuController::refreshMenu()
{
    m_trayState->refresh();
    if (!matchRequest->pendingMatch())
        m_menuRefreshTimer.stop();
    else if (!m_menuRefreshTimer.isActive())
        m_menuRefreshTimer.start();
}

void QRBStatusMenuController::showTrayState()
{
    statusItem->setState(m_trayState->needsAttention(), m_trayState->toolTipText());
}

void QRBStatusMenuController::openPreferences()
{
    openWindow(preferencesController, [this] {
#ifdef QRB_DBUS
        QRBLobbyAnnouncer *lobbyAnnouncer = m_lobbyAnnouncer.get();
#else
        QRBLobbyAnnouncer *lobbyAnnouncer = nullptr; // it has no notifications to send here
#endif
        return new QRBPreferencesController(*restClient, QRBAutostart::forThisUser(),
                                            m_proposalSound.get(), lobbyAnnouncer);
    });
}

void QRBStatusMenuController::createMatch()
{
    openWindow(matchRequestController,
               [this] { return new QRBMatchRequestController(*matchRequest); });
}

void QRBStatusMenuController::closeApplication()
{
    // The settings are flushed on the way out, when the application is about to quit.
    QCoreApplication::quit();
}

template <typename Controller, typename Factory>
void QRBStatusMenuController::openWindow(std::shared_ptr<Controller> &field, Factory makeController)
{
    if (field)
        return;
    // Dropped through deleteLater(): the last reference usually goes inside the window's own
    // close event.
    field = std::shared_ptr<Controller>(makeController(),
                                        [](Controller *controller) { controller->deleteLater(); });
    // The stay-on-top flag must be set before the first show; on a shown window it re-creates
    // the native window.
    field->window()->setWindowFlag(Qt::WindowStaysOnTopHint);
    field->showWindow();

    Controller *opened = field.get();
    connect(opened, &QRBWindowController::windowWillClose, this, [&field, opened] {
        // A window of an earlier controller may close late; it must not drop a newer one.
        if (field.get() == opened)
            field.reset();
    });
}
