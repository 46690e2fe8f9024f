#include "QRBMatchAnnouncer.h"

#include "matchmaking/QRBMatch.h"
#include "platform/QRBProposalSound.h"
#include "platform/QRBText.h"
#include "windows/QRBMatchFoundController.h"

#include <QGuiApplication>
#include <QJsonArray>
#include <QJsonObject>
#include <QWidget>

#ifdef QRB_DBUS
#include "platform/QRBNotifier.h"

#include <QDBusConnection>
#endif
#ifdef Q_OS_WIN
#include "gui/QRBBalloonNotifier.h"
#endif

namespace {
bool isWayland()
{
    return QGuiApplication::platformName().startsWith(u"wayland");
}
} // namespace

QRBMatchAnnouncer::QRBMatchAnnouncer(QRBMatch &match, QRBMatchFoundController &matchFoundWindow,
                                     QRBProposalSound &sound, QObject *parent)
    : QObject(parent)
    , m_match(match)
    , m_window(matchFoundWindow)
    , m_sound(sound)
{
#ifdef QRB_DBUS
    m_notifier =
        std::make_unique<QRBNotifier>(QDBusConnection::sessionBus(), QRBNotifier::Watch::WhenAsked);
    connect(m_notifier.get(), &QRBNotifier::activated, this,
            &QRBMatchAnnouncer::showAnnouncedMatch);
    // Dismissed without a click: the user is at the shell, not typing elsewhere, and the match
    // must not be missed.
    connect(m_notifier.get(), &QRBNotifier::closedUnseen, this, [this] {
        if (m_match.matchFound() && !m_window.window()->isVisible())
            m_window.showWindow();
    });
    // The bus named a service that then could not be reached or started: as without one.
    connect(m_notifier.get(), &QRBNotifier::undelivered, this,
            [this] { showUnannouncedMatch("no notification service"); });
    // The service plays no sounds, or the notification reached none: ours plays instead.
    connect(m_notifier.get(), &QRBNotifier::soundNotPlayed, this, [this] { m_sound.play(); });
    // A settled match, or one whose window the user has closed, needs no more telling.
    connect(&m_match, &QRBMatch::answerApplied, this, [this] {
        if (m_match.scheduled() != 0)
            m_notifier->withdraw();
    });
    connect(&m_window, &QRBWindowController::windowWillClose, m_notifier.get(),
            &QRBNotifier::withdraw);
    // Wayland lets no window come forward without taking the keyboard (mutter and KWin focus
    // every new window): there the match window waits for the notification to be chosen.
    if (isWayland())
        m_window.setPresentsOnlyWhenAsked(true);
#elif defined(Q_OS_WIN)
    // The window comes forward by itself, without the keyboard; the tray's message goes with it,
    // and a click on it brings the window back.
    m_notifier = std::make_unique<QRBBalloonNotifier>();
    connect(m_notifier.get(), &QRBBalloonNotifier::activated, this,
            &QRBMatchAnnouncer::showAnnouncedMatch);
#endif
    connect(&m_match, &QRBMatch::matchFoundChanged, this, [this](bool found) {
        if (found)
            announceMatch();
    });
}

QRBMatchAnnouncer::~QRBMatchAnnouncer() = default;

#ifdef Q_OS_WIN
void QRBMatchAnnouncer::setTrayIcon(QSystemTrayIcon *icon)
{
    m_notifier->setTrayIcon(icon);
}
#endif

void QRBMatchAnnouncer::announceMatch()
{
    // Only the server's proposal of a match not heard before sounds.
    bool sounds = false;
    if (m_sound.isEnabled() && m_match.matchPath() != m_soundedMatch) {
        m_soundedMatch = m_match.matchPath();
        sounds = true;
    }
#if defined(QRB_DBUS) || defined(Q_OS_WIN)
    // Without a notification service nothing would tell of the match: the window comes then,
    // keyboard or not.
    if (!m_notifier->isServiceAvailable()) {
        if (sounds)
            m_sound.play();
        showUnannouncedMatch("no notification service");
        return;
    }
    const QJsonArray teams = m_match.teams().toArray();
    QStringList names;
    for (qsizetype i = 0; i < std::min<qsizetype>(teams.size(), 2); ++i) {
        names.append(QRBText::displayText(
            QRBText::stringText(teams.at(i).toObject().value(QLatin1String("names")))));
    }
    m_notifier->notify(proposalText(m_match),
                       names.size() == 2
                           //: Body of the desktop notification: the two teams' names.
                           ? tr("%1 vs %2").arg(names.at(0), names.at(1))
                           : names.value(0),
                       sounds ? m_sound.notificationSound() : QString());
#else
    if (sounds)
        m_sound.play();
#endif
}

QString QRBMatchAnnouncer::proposalText(const QRBMatch &match)
{
    //: Summary of the desktop notification; %1 is the table's name as the server sends it.
    return tr("A match has been proposed at: %1")
        .arg(QRBText::displayText(QRBText::stringText(match.assignedTable())));
}

void QRBMatchAnnouncer::showUnannouncedMatch(const char *why)
{
    // Only where the window waits to be asked for; elsewhere it is up already.
    if (!m_match.matchFound() || !m_window.presentsOnlyWhenAsked() ||
        m_window.window()->isVisible())
        return;
    qInfo("QRB: %s: the match window opens by itself", why);
    m_window.showWindow();
}

void QRBMatchAnnouncer::showAnnouncedMatch(const QString &activationToken)
{
    // The user chose the notification: now the window may take the focus. On Wayland only a
    // token from the notification service lets it.
    if (!activationToken.isEmpty() && isWayland())
        qputenv("XDG_ACTIVATION_TOKEN", activationToken.toUtf8());
    if (m_match.matchFound())
        m_window.showWindow();
}
