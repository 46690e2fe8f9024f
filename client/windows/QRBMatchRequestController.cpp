#include "QRBMatchRequestController.h"

#include "matchmaking/QRBMatchRequest.h"
#include "platform/QRBText.h"
#include "ui_QRBMatchRequestController.h"

#include <QPointer>

QRBMatchRequestController::QRBMatchRequestController(QRBMatchRequest &matchRequest, QObject *parent)
    : QRBWindowController(parent)
    , matchRequest(matchRequest)
{}

QRBMatchRequestController::~QRBMatchRequestController() = default;

std::unique_ptr<QWidget> QRBMatchRequestController::loadWindow()
{
    auto window = std::make_unique<QWidget>();
    m_ui = std::make_unique<Ui::QRBMatchRequestController>();
    m_ui->setupUi(window.get());
    // The ids are the columns of the two choices.
    numPlayers()->setId(m_ui->onePlayer, 0);
    numPlayers()->setId(m_ui->twoPlayers, 1);
    matchType()->setId(m_ui->singles, 0);
    matchType()->setId(m_ui->doubles, 1);
    connect(numPlayers(), &QButtonGroup::idClicked, this,
            &QRBMatchRequestController::numPlayersChanged);
    connect(createButton(), &QAbstractButton::clicked, this,
            &QRBMatchRequestController::createMatch);
    connect(playerNames(), &QLineEdit::returnPressed, this,
            &QRBMatchRequestController::createMatch);
    connect(requestTTL(), &QLineEdit::returnPressed, this, &QRBMatchRequestController::createMatch);
    return window;
}

void QRBMatchRequestController::windowDidLoad()
{
    //: Placeholder of the empty names field: example names of two players, and that the field
    //: must be filled in.
    playerNames()->setPlaceholderText(tr("Jack & Jill (Required)"));

    // After a restart the stored numbers come back as text.
    if (const QVariant names = matchRequest.names(); names.isValid())
        playerNames()->setText(names.toString());
    if (const QVariant players = matchRequest.numPlayers(); players.isValid()) {
        if (QAbstractButton *cell = numPlayers()->button(players.toInt() - 1))
            cell->setChecked(true);
    }
    if (const QVariant type = matchRequest.matchType(); type.isValid())
        matchType()->button(type.toString() == u"singles" ? 0 : 1)->setChecked(true);
    if (const QVariant ttl = matchRequest.requestTTL(); ttl.isValid())
        requestTTL()->setText(ttl.toString());
    toggleSinglesOption();
    applyChoice();
    errorMessage()->hide();
}

void QRBMatchRequestController::choose(int numPlayers, const QString &matchType)
{
    m_chosenPlayers = numPlayers;
    m_chosenType = matchType;
    if (isWindowLoaded())
        applyChoice();
}

void QRBMatchRequestController::applyChoice()
{
    if (QAbstractButton *cell = numPlayers()->button(m_chosenPlayers - 1))
        cell->setChecked(true);
    if (m_chosenType == u"singles" || m_chosenType == u"doubles")
        matchType()->button(m_chosenType == u"singles" ? 0 : 1)->setChecked(true);
    toggleSinglesOption();
}

void QRBMatchRequestController::numPlayersChanged()
{
    toggleSinglesOption();
}

void QRBMatchRequestController::toggleSinglesOption()
{
    QAbstractButton *singles = matchTypeCellWithTag(1);
    if (numPlayers()->checkedId() <= 0) {
        singles->setEnabled(true);
        return;
    }
    // Checking the other cell of the exclusive group turns "singles" off.
    matchTypeCellWithTag(2)->setChecked(true);
    singles->setEnabled(false);
    matchType()->button(1)->setChecked(true);
}

void QRBMatchRequestController::createMatch()
{
    // A double click or a second Return would send a second request: the server would then
    // pair the user with themselves, and the first request would wait there unpolled.
    if (m_creating)
        return;
    const QString names = playerNames()->text();
    if (names.isEmpty()) {
        showError(tr("Player names are required"));
        return;
    }
    const qint64 ttl = QRBText::integerValue(requestTTL()->text());
    if (ttl < 1 || ttl > 540) {
        //: The number of minutes that the request stays alive is out of range.
        showError(tr("Request time to live should be between 1 and 540"));
        return;
    }
    errorMessage()->hide();

    QJsonObject options{{QStringLiteral("requestTTL"), ttl},
                        {QStringLiteral("names"), names},
                        {QStringLiteral("numPlayers"), numPlayers()->checkedId() + 1}};
    // The wire value is fixed in the layout: a translated title, or one with a shortcut,
    // must not change what the server receives.
    if (const QAbstractButton *type = matchType()->checkedButton())
        options.insert(QStringLiteral("matchType"), type->property("matchType").toString());

    // The completion keeps this controller alive, also past its window's closing.
    m_creating = true;
    matchRequest.createMatchFromOptions(options, [self = weak_from_this().lock(),
                                                  guard = QPointer(this)](bool created) {
        if (!guard)
            return;
        guard->m_creating = false;
        if (created)
            guard->close();
        else
            guard->showError(tr("There was a problem creating the match. Please try again later"));
    });
}

void QRBMatchRequestController::showError(const QString &message)
{
    setStatusText(errorMessage(), message);
    errorMessage()->show();
}

QAbstractButton *QRBMatchRequestController::matchTypeCellWithTag(int tag) const
{
    for (QAbstractButton *cell : matchType()->buttons()) {
        if (cell->property("tag").toInt() == tag)
            return cell;
    }
    return nullptr;
}

QLineEdit *QRBMatchRequestController::playerNames() const
{
    return m_ui->playerNames;
}
QButtonGroup *QRBMatchRequestController::numPlayers() const
{
    return m_ui->numPlayers;
}
QButtonGroup *QRBMatchRequestController::matchType() const
{
    return m_ui->matchType;
}
QLineEdit *QRBMatchRequestController::requestTTL() const
{
    return m_ui->requestTTL;
}
QLabel *QRBMatchRequestController::errorMessage() const
{
    return m_ui->errorMessage;
}
QAbstractButton *QRBMatchRequestController::createButton() const
{
    return m_ui->createButton;
}
