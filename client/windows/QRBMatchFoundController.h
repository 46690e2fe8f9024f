#pragma once

#include "QRBWindowController.h"

class QJsonValue;
class QLabel;
class QPushButton;
class QRBMatch;
namespace Ui {
class QRBMatchFoundController;
}

/// \brief The window that comes to the front when the server proposes a match: the table, both
/// teams with their answers, the countdown, and the accept and reject buttons.
class QRBMatchFoundController final : public QRBWindowController
{
    Q_OBJECT
    Q_DISABLE_COPY_MOVE(QRBMatchFoundController)

public:
    explicit QRBMatchFoundController(QRBMatch &match, QObject *parent = nullptr);
    ~QRBMatchFoundController() override;

    /// Where a window cannot come forward without taking the keyboard (Wayland), a found match
    /// fills the window but leaves it hidden until the user asks for it (showWindow()), by the
    /// notification or otherwise.
    void setPresentsOnlyWhenAsked(bool onlyWhenAsked) { m_onlyWhenAsked = onlyWhenAsked; }
    bool presentsOnlyWhenAsked() const { return m_onlyWhenAsked; }
    /// Fills every field from the match and shows the settled state when it is settled.
    void setWindowFields();
    void acceptMatch();
    void rejectMatch();
    /// The countdown as the window shows it, for \a timeRemaining as the server sent it; empty
    /// for a value that is no number.
    static QString countdownText(const QJsonValue &timeRemaining);

    QLabel *matchCreatedField() const;
    QLabel *team1Name() const;
    QLabel *team1StatusIcon() const;
    QLabel *team2Name() const;
    QLabel *team2StatusIcon() const;
    QLabel *matchFeedbackMessage() const;
    QPushButton *acceptButton() const;
    QPushButton *rejectButton() const;
    QPushButton *closeButton() const;

protected:
    std::unique_ptr<QWidget> loadWindow() override;
    void windowDidLoad() override;
    bool eventFilter(QObject *watched, QEvent *event) override;

private:
    void matchFoundChanged(bool found);
    void presentMatch();

    QRBMatch &match;
    bool m_observingTimeRemaining = false;
    bool m_onlyWhenAsked = false;
    std::unique_ptr<Ui::QRBMatchFoundController> m_ui;
};
