#include "QRBStatusWindow.h"

#include "QRBTrayState.h"
#include "windows/QRBContrast.h"

#include <QLabel>
#include <QPushButton>
#include <QSet>
#include <QVBoxLayout>

namespace {
// The room that sets the commands below a separator apart.
constexpr int separatorHeight = 8;
} // namespace

QRBStatusWindow::QRBStatusWindow(QRBTrayState &state, QObject *parent)
    : QRBWindowController(parent)
    , m_state(state)
{
    connect(&m_state, &QRBTrayState::changed, this, &QRBStatusWindow::mirrorState);
}

QRBStatusWindow::~QRBStatusWindow() = default;

std::unique_ptr<QWidget> QRBStatusWindow::loadWindow()
{
    auto window = std::make_unique<QWidget>();
    window->setObjectName(QStringLiteral("QRBStatusWindow"));
    window->setWindowTitle(QStringLiteral("QRB"));
    new QVBoxLayout(window.get());
    return window;
}

void QRBStatusWindow::windowDidLoad()
{
    mirrorState();
}

QWidget *QRBStatusWindow::widgetFor(const QString &tag, int kind, QWidget *parent)
{
    if (const auto it = m_widgets.constFind(tag); it != m_widgets.cend()) {
        if (it->second == kind)
            return it->first;
        delete it->first; // the line became another kind of line
        m_widgets.remove(tag);
    }
    QWidget *widget = nullptr;
    switch (QRBTrayState::Kind(kind)) {
    case QRBTrayState::Kind::Command: {
        auto *button = new QPushButton(parent);
        button->setObjectName(tag + QStringLiteral("Button"));
        button->setAutoDefault(false);
        // The button chooses its line, as the menu's item does: both run the same command.
        connect(button, &QPushButton::clicked, this, [this, tag] { Q_EMIT lineChosen(tag); });
        widget = button;
        break;
    }
    case QRBTrayState::Kind::Info: {
        auto *label = new QLabel(parent);
        label->setObjectName(tag + QStringLiteral("Label"));
        label->setTextFormat(Qt::PlainText);
        label->setAlignment(Qt::AlignCenter);
        label->setProperty("emphasis", QStringLiteral("muted"));
        widget = label;
        break;
    }
    case QRBTrayState::Kind::Separator:
        return nullptr; // room in the layout, no widget
    }
    m_widgets.insert(tag, {widget, kind});
    return widget;
}

void QRBStatusWindow::mirrorState()
{
    if (!isWindowLoaded())
        return;
    QWidget *w = window();
    auto *layout = static_cast<QVBoxLayout *>(w->layout());
    const qsizetype before = m_widgets.size();
    // The layout is laid anew in the lines' order, also for a line that came later; so is Tab.
    while (QLayoutItem *item = layout->takeAt(0))
        delete item; // a widget's item, not the widget
    QSet<QString> tags;
    QWidget *previousButton = nullptr;
    for (const QRBTrayState::Line &line : m_state.lines()) {
        tags.insert(line.tag);
        QWidget *widget = widgetFor(line.tag, int(line.kind), w);
        if (!widget) {
            if (line.visible)
                layout->addSpacing(separatorHeight);
            continue;
        }
        layout->addWidget(widget);
        widget->setVisible(line.visible);
        // The menu indents a line under the one above; a centred window needs no indentation.
        if (auto *button = qobject_cast<QPushButton *>(widget)) {
            // A button reads "&" as a mnemonic; a line's text is plain.
            button->setText(QString(line.text).replace(u'&', QStringLiteral("&&")));
            button->setEnabled(line.enabled);
            if (previousButton)
                QWidget::setTabOrder(previousButton, button);
            previousButton = button;
        } else if (auto *label = qobject_cast<QLabel *>(widget)) {
            label->setText(line.text);
        }
    }
    // Lines that went take their widgets along.
    for (auto it = m_widgets.begin(); it != m_widgets.end();) {
        if (tags.contains(it.key())) {
            ++it;
            continue;
        }
        delete it->first;
        it = m_widgets.erase(it);
    }
    // New labels take the palette's muted colour, as those made with the window did.
    if (m_widgets.size() != before)
        QRBContrast::applyEmphasis(w);
}
