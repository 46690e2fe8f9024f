#include "QRBMatchFoundController.h"

#include "gui/QRBImages.h"
#include "matchmaking/QRBMatch.h"
#include "platform/QRBText.h"
#include "ui_QRBMatchFoundController.h"

#include <QApplication>
#include <QEvent>
#include <QJsonArray>
#include <QJsonObject>

#include <cmath>
#include <limits>

namespace {
// White bold titles; the coloured backgrounds keep them readable on every platform style.
QString titleStyle(const char *background, const char *pressed)
{
    return QStringLiteral("QPushButton { color: white; font: bold 13pt \"Helvetica\"; "
                          "text-align: center; background-color: %1; border: none; "
                          "border-radius: 5px; padding: 6px 18px; }"
                          "QPushButton:pressed { background-color: %2; }"
                          "QPushButton:focus { border: 2px solid palette(highlight); }")
        .arg(QLatin1String(background), QLatin1String(pressed));
}

void showTeam(const QJsonValue &team, QLabel *name, QLabel *icon)
{
    // The server may send anything here; whatever is not as expected shows as nothing.
    const QJsonObject entry = team.toObject();
    name->setText(QRBText::displayText(QRBText::stringText(entry.value(QLatin1String("names")))));
    const QString confirmed = QRBText::stringText(entry.value(QLatin1String("confirmed")));
    const QIcon image = QRBImages::imageNamed(u"confirmed_icon_" + confirmed);
    if (image.isNull())
        icon->clear();
    else
        icon->setPixmap(image.pixmap(icon->size(), icon->devicePixelRatioF()));
}
} // namespace

QRBMatchFoundController::QRBMatchFoundController(QRBMatch &match, QObject *parent)
    : QRBWindowController(parent)
    , match(match)
{
    connect(&match, &QRBMatch::matchFoundChanged, this,
            &QRBMatchFoundController::matchFoundChanged);
    // Whatever keys an answer holds, the window shows its state: an answer that settles the
    // match without a countdown must still hide the answer buttons.
    connect(&match, &QRBMatch::answerApplied, this, &QRBMatchFoundController::setWindowFields);
}

QRBMatchFoundController::~QRBMatchFoundController() = default;

// The countdown in whole seconds, with the plural forms of the language; a fraction, or a
// number beyond an int, as its decimal text.
QString QRBMatchFoundController::countdownText(const QJsonValue &timeRemaining)
{
    const QString seconds = QRBText::numberText(timeRemaining);
    if (seconds.isEmpty())
        return {};
    const double value = timeRemaining.toDouble();
    if (std::trunc(value) == value && std::abs(value) <= std::numeric_limits<int>::max()) {
        //: The countdown of the match window, refreshed every second.
        return tr("%n seconds remaining for both teams to accept", nullptr, int(value));
    }
    //: The countdown of the match window, for a number of seconds that the server sent with a
    //: fraction (%1 is "28.5", for example).
    return tr("%1 seconds remaining for both teams to accept").arg(seconds);
}

std::unique_ptr<QWidget> QRBMatchFoundController::loadWindow()
{
    auto window = std::make_unique<QWidget>();
    m_ui = std::make_unique<Ui::QRBMatchFoundController>();
    m_ui->setupUi(window.get());
    // Above other applications' windows, like a pop-up menu. Set before the first show: on a
    // shown window the flag re-creates the native window.
    window->setWindowFlag(Qt::WindowStaysOnTopHint);
    connect(acceptButton(), &QPushButton::clicked, this, &QRBMatchFoundController::acceptMatch);
    connect(rejectButton(), &QPushButton::clicked, this, &QRBMatchFoundController::rejectMatch);
    connect(closeButton(), &QPushButton::clicked, this, &QRBMatchFoundController::close);
    return window;
}

void QRBMatchFoundController::windowDidLoad()
{
    acceptButton()->setStyleSheet(titleStyle("#2e7d32", "#1b5e20"));
    rejectButton()->setStyleSheet(titleStyle("#c62828", "#8e0000"));
    setWindowFields();
}

bool QRBMatchFoundController::eventFilter(QObject *watched, QEvent *event)
{
    // Each showing starts with the keyboard on the window itself, never on a button: a window
    // without a focus widget hands its activation to the first button of its tab chain (Reject),
    // and one shown again keeps the button that Tab reached before. A Return or Space typed by
    // habit then answers nothing, however the window came up.
    if (isWindowLoaded() && watched == window() && event->type() == QEvent::Show)
        window()->setFocus(Qt::OtherFocusReason);
    return QRBWindowController::eventFilter(watched, event);
}

void QRBMatchFoundController::matchFoundChanged(bool found)
{
    if (found)
        presentMatch();
}

void QRBMatchFoundController::presentMatch()
{
    QWidget *w = window();
    acceptButton()->show();
    rejectButton()->show();
    closeButton()->hide();
    setWindowFields();
    if (!m_onlyWhenAsked) {
        // It comes forward by its level alone: the user may be typing into another application.
        orderFrontWithoutActivating();
        QApplication::alert(w);
    }
    if (!m_observingTimeRemaining) {
        m_observingTimeRemaining = true;
        connect(&match, &QRBMatch::timeRemainingChanged, this,
                &QRBMatchFoundController::setWindowFields);
    }
}

void QRBMatchFoundController::setWindowFields()
{
    if (!isWindowLoaded())
        return;
    //: %1 is the table's name as the server sends it.
    matchCreatedField()->setText(
        tr("A match has been proposed at: %1")
            .arg(QRBText::displayText(QRBText::stringText(match.assignedTable()))));
    const QJsonArray teams = match.teams().toArray();
    showTeam(teams.size() > 0 ? teams.at(0) : QJsonValue(), team1Name(), team1StatusIcon());
    showTeam(teams.size() > 1 ? teams.at(1) : QJsonValue(), team2Name(), team2StatusIcon());

    const qint64 scheduled = match.scheduled();
    if (scheduled != 0) {
        acceptButton()->hide();
        rejectButton()->hide();
        closeButton()->show();
        setStatusText(matchFeedbackMessage(),
                      scheduled < 0 ? tr("Sorry, the match was not accepted by both teams.")
                                    : tr("Your match is confirmed! Meet at the table now!"));
    } else {
        setStatusText(matchFeedbackMessage(), countdownText(match.timeRemaining()));
    }
    // A long table or team name, or a long translation, widens the window up to the screen's
    // width, and wraps beyond.
    widenToTexts({matchCreatedField(), team1Name(), team2Name(), matchFeedbackMessage()});
}

void QRBMatchFoundController::acceptMatch()
{
    acceptButton()->hide();
    rejectButton()->hide();
    match.acceptMatch();
}

void QRBMatchFoundController::rejectMatch()
{
    match.rejectMatch();
}

QLabel *QRBMatchFoundController::matchCreatedField() const
{
    return m_ui->matchCreatedField;
}
QLabel *QRBMatchFoundController::team1Name() const
{
    return m_ui->team1Name;
}
QLabel *QRBMatchFoundController::team1StatusIcon() const
{
    return m_ui->team1StatusIcon;
}
QLabel *QRBMatchFoundController::team2Name() const
{
    return m_ui->team2Name;
}
QLabel *QRBMatchFoundController::team2StatusIcon() const
{
    return m_ui->team2StatusIcon;
}
QLabel *QRBMatchFoundController::matchFeedbackMessage() const
{
    return m_ui->matchFeedbackMessage;
}
QPushButton *QRBMatchFoundController::acceptButton() const
{
    return m_ui->acceptButton;
}
QPushButton *QRBMatchFoundController::rejectButton() const
{
    return m_ui->rejectButton;
}
QPushButton *QRBMatchFoundController::closeButton() const
{
    return m_ui->closeButton;
}
