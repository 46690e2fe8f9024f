#pragma once

#include <QObject>

#include <initializer_list>
#include <memory>

class QLabel;
class QString;
class QWidget;

/// \brief Owns one top-level window, made from its layout the first time window() is asked
/// for; windowDidLoad() then runs once.
class QRBWindowController : public QObject
{
    Q_OBJECT
    Q_DISABLE_COPY_MOVE(QRBWindowController)

public:
    /// Room left on the screen for the window manager's frame around a window.
    static constexpr int windowFrameAllowance = 48;

    ~QRBWindowController() override;

    /// The window, created on the first call.
    QWidget *window();
    bool isWindowLoaded() const { return m_window != nullptr; }

    /// Shows the window and makes it the active one.
    void showWindow();
    /// Shows the window above the others, mapping it again if it is open, and leaves the
    /// keyboard focus where it is.
    void orderFrontWithoutActivating();
    void close();

Q_SIGNALS:
    /// Emitted when the window is about to close, whoever closes it.
    void windowWillClose();

protected:
    explicit QRBWindowController(QObject *parent = nullptr);

    /// Builds the window from the controller's layout; called once.
    virtual std::unique_ptr<QWidget> loadWindow() = 0;
    virtual void windowDidLoad() {}

    /// Sets the text of a label that reports a state, and tells assistive technology when it
    /// changed: such a label has no fixed accessible name, its text is its name.
    static void setStatusText(QLabel *label, const QString &text);
    /// Lets each word-wrapping label of \a labels, all of one window, take the width of its text
    /// on one line, up to the width of the screen; only a longer text wraps. Call it after each
    /// change of their texts.
    static void widenToTexts(std::initializer_list<QLabel *> labels);

    bool eventFilter(QObject *watched, QEvent *event) override;

private:
    std::unique_ptr<QWidget> m_window;
};
