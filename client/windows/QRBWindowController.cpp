#include "QRBWindowController.h"

#include <QAccessible>
#include <QEvent>
#include <QLabel>
#include <QWidget>

QRBWindowController::QRBWindowController(QObject *parent)
    : QObject(parent)
{}

QRBWindowController::~QRBWindowController() = default;

QWidget *QRBWindowController::window()
{
    if (!m_window) {
        m_window = loadWindow();
        m_window->installEventFilter(this);
        windowDidLoad();
        // The layouts are fixed; a fixed size also makes tiling window managers float them.
        m_window->setFixedSize(m_window->size().expandedTo(m_window->minimumSizeHint()));
        // A window of fixed size offers no maximize button, also where the client draws the
        // frame itself (GNOME on Wayland). Set before the first show, as flags must be.
        m_window->setWindowFlags((m_window->windowFlags() | Qt::CustomizeWindowHint |
                                  Qt::WindowTitleHint | Qt::WindowSystemMenuHint |
                                  Qt::WindowMinimizeButtonHint | Qt::WindowCloseButtonHint) &
                                 ~Qt::WindowMaximizeButtonHint);
    }
    return m_window.get();
}

void QRBWindowController::showWindow()
{
    QWidget *w = window();
    w->show();
    w->raise();
    w->activateWindow();
}

void QRBWindowController::orderFrontWithoutActivating()
{
    QWidget *w = window();
    w->setAttribute(Qt::WA_ShowWithoutActivating);
    // Where raise() does nothing (Wayland's xdg-shell), only a window mapped anew comes forward.
    if (w->isVisible())
        w->hide();
    w->show();
    w->raise();
}

void QRBWindowController::close()
{
    if (m_window)
        m_window->close();
}

void QRBWindowController::setStatusText(QLabel *label, const QString &text)
{
    if (label->text() == text)
        return;
    label->setText(text);
    // QLabel itself says nothing when its text changes.
    QAccessibleEvent event(label, QAccessible::NameChanged);
    QAccessible::updateAccessibility(&event);
}

bool QRBWindowController::eventFilter(QObject *watched, QEvent *event)
{
    if (watched == m_window.get() && event->type() == QEvent::Close)
        Q_EMIT windowWillClose();
    // Where the frame offers maximize all the same (Qt's own decoration on GNOME's Wayland
    // draws the button whatever the flags say), a fixed window stays as it is.
    if (watched == m_window.get() && event->type() == QEvent::WindowStateChange &&
        m_window->isMaximized() && m_window->minimumSize() == m_window->maximumSize()) {
        QMetaObject::invokeMethod(
            m_window.get(),
            [w = m_window.get()] { w->setWindowState(w->windowState() & ~Qt::WindowMaximized); },
            Qt::QueuedConnection);
    }
    return QObject::eventFilter(watched, event);
}
