#include "QRBWindowController.h"

#include "QRBContrast.h"
#include "gui/QRBImages.h"

#include <QAccessible>
#include <QApplication>
#include <QEvent>
#include <QLabel>
#include <QLayout>
#include <QScreen>
#include <QWidget>

#include <algorithm>

QRBWindowController::QRBWindowController(QObject *parent)
    : QObject(parent)
{}

QRBWindowController::~QRBWindowController() = default;

QWidget *QRBWindowController::window()
{
    if (!m_window) {
        // Decoded at the first window, not at start: the tray icon needs none of its ten sizes,
        // and they would cost it milliseconds and memory before it could show.
        if (QGuiApplication::windowIcon().isNull()) {
            QApplication::setWindowIcon(QIcon::fromTheme(
                QStringLiteral("qrb"), QRBImages::imageAtEachSize(QStringLiteral("qrb"))));
        }
        m_window = loadWindow();
        m_window->installEventFilter(this);
        // The window takes the size that its layout needs for the texts it shows, in whatever
        // language, and follows them when they change. The user cannot resize it, and the
        // fixed size makes tiling window managers float it.
        if (QLayout *layout = m_window->layout())
            layout->setSizeConstraint(QLayout::SetFixedSize);
        windowDidLoad();
        QRBContrast::applyEmphasis(m_window.get());
        if (QLayout *layout = m_window->layout())
            layout->activate();
        else
            m_window->setFixedSize(m_window->sizeHint());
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

void QRBWindowController::widenToTexts(std::initializer_list<QLabel *> labels)
{
    if (labels.size() == 0)
        return;
    QWidget *w = (*labels.begin())->window();
    QLayout *layout = w->layout();
    const auto relayout = [layout] {
        // A window never shown yet takes no notice of its children's changes by itself.
        if (layout) {
            layout->invalidate();
            layout->activate();
        }
    };
    // QLabel keeps the size hints it computed under the old minimum width until its text or
    // wrapping changes; setting the wrapping again drops them.
    for (QLabel *label : labels) {
        label->setMinimumWidth(0);
        label->setWordWrap(true);
    }
    relayout();
    const QScreen *screen = w->screen();
    const int screenWidth = screen ? screen->availableGeometry().width() : 1024;
    const int margin = layout ? layout->contentsMargins().right() : 0;
    for (QLabel *label : labels) {
        // Where the label starts, and the margin after it, as the layout places it now.
        const int beside = label->mapTo(w, QPoint()).x() + margin;
        const int widest = std::max(0, screenWidth - windowFrameAllowance - beside);
        label->ensurePolished(); // a style sheet may set its font
        const int needed =
            label->fontMetrics()
                .boundingRect(QRect(0, 0, widest, QWIDGETSIZE_MAX),
                              int(label->alignment()) | Qt::TextWordWrap, label->text())
                .width();
        label->setMinimumWidth(std::min(needed, widest));
        label->setWordWrap(true);
    }
    relayout();
}

bool QRBWindowController::eventFilter(QObject *watched, QEvent *event)
{
    if (watched == m_window.get() && event->type() == QEvent::Close)
        Q_EMIT windowWillClose();
    // A new palette (a dark theme chosen while QRB runs) gives the muted texts new colours.
    if (watched == m_window.get() && event->type() == QEvent::PaletteChange)
        QRBContrast::applyEmphasis(m_window.get());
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
