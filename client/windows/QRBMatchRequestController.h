#pragma once

#include "QRBWindowController.h"

#include <QJsonObject>

class QAbstractButton;
class QButtonGroup;
class QLabel;
class QLineEdit;
class QRBMatchRequest;
namespace Ui {
class QRBMatchRequestController;
}

/// \brief The match request window: prefilled from the last request, it checks the form and
/// hands the options to the match request, and closes once the server took the request.
class QRBMatchRequestController final
    : public QRBWindowController,
      public std::enable_shared_from_this<QRBMatchRequestController>
{
    Q_OBJECT
    Q_DISABLE_COPY_MOVE(QRBMatchRequestController)

public:
    explicit QRBMatchRequestController(QRBMatchRequest &matchRequest, QObject *parent = nullptr);
    ~QRBMatchRequestController() override;

    void numPlayersChanged();
    /// With two players "singles" can be neither chosen nor sent.
    void toggleSinglesOption();
    /// Sends nothing while an earlier press still waits for the server's answer.
    void createMatch();
    /// Chooses \a numPlayers (1 or 2) and \a matchType ("singles" or "doubles") in place of the
    /// last request's, now or when the window loads: the choices of a request the user joins.
    void choose(int numPlayers, const QString &matchType);

    QLineEdit *playerNames() const;
    QButtonGroup *numPlayers() const;
    QButtonGroup *matchType() const;
    QLineEdit *requestTTL() const;
    QLabel *errorMessage() const;
    QAbstractButton *createButton() const;

protected:
    std::unique_ptr<QWidget> loadWindow() override;
    void windowDidLoad() override;

private:
    QAbstractButton *matchTypeCellWithTag(int tag) const;
    void showError(const QString &message);
    void applyChoice();

    QRBMatchRequest &matchRequest;
    std::unique_ptr<Ui::QRBMatchRequestController> m_ui;
    bool m_creating = false; // a creation is on its way to the server
    int m_chosenPlayers = 0; // none chosen
    QString m_chosenType;
};
