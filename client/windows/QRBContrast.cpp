#include "QRBContrast.h"

#include <QLabel>
#include <QLineEdit>
#include <QPalette>
#include <QWidget>

#include <algorithm>
#include <cmath>

namespace {
// The red of an error message where the palette lets it be read as it is.
constexpr QRgb alertRed = 0xc62828;
// A muted text goes at most this far toward the background.
constexpr double mostMuting = 0.4;
constexpr int steps = 64;

double channel(double value)
{
    return value <= 0.04045 ? value / 12.92 : std::pow((value + 0.055) / 1.055, 2.4);
}

double luminance(const QColor &colour)
{
    return 0.2126 * channel(colour.redF()) + 0.7152 * channel(colour.greenF()) +
           0.0722 * channel(colour.blueF());
}

QColor mix(const QColor &from, const QColor &to, double amount)
{
    const auto one = [amount](int a, int b) { return int(std::lround(a + (b - a) * amount)); };
    return QColor(one(from.red(), to.red()), one(from.green(), to.green()),
                  one(from.blue(), to.blue()));
}

QColor opaque(const QColor &colour, const QColor &background)
{
    return mix(background, colour, colour.alphaF());
}
} // namespace

double QRBContrast::ratio(const QColor &foreground, const QColor &background)
{
    const double a = luminance(opaque(foreground, background));
    const double b = luminance(background);
    return (std::max(a, b) + 0.05) / (std::min(a, b) + 0.05);
}

QColor QRBContrast::muted(const QColor &text, const QColor &background)
{
    const QColor start = opaque(text, background);
    QColor best = start;
    // Each step is checked as the colour it rounds to, so rounding never drops below the ratio.
    for (int step = 1; step <= int(steps * mostMuting); ++step) {
        const QColor next = mix(start, background, double(step) / steps);
        if (ratio(next, background) < minimumRatio)
            break;
        best = next;
    }
    return best;
}

QColor QRBContrast::readable(const QColor &colour, const QColor &text, const QColor &background)
{
    const QColor start = opaque(colour, background);
    const QColor target = opaque(text, background);
    for (int step = 0; step < steps; ++step) {
        const QColor next = mix(start, target, double(step) / steps);
        if (ratio(next, background) >= minimumRatio)
            return next;
    }
    return target;
}

void QRBContrast::applyEmphasis(QWidget *window)
{
    const QPalette &colours = window->palette();
    const QColor background = colours.color(QPalette::Window);
    const QColor text = colours.color(QPalette::WindowText);
    for (QLabel *label : window->findChildren<QLabel *>()) {
        const QString emphasis = label->property("emphasis").toString();
        QColor colour;
        if (emphasis == u"muted")
            colour = muted(text, background);
        else if (emphasis == u"alert")
            colour = readable(QColor(alertRed), text, background);
        else
            continue;
        // Only this role is the label's own; the others still follow the window.
        QPalette palette;
        palette.setColor(QPalette::WindowText, colour);
        label->setPalette(palette);
    }
    // A placeholder keeps the palette's colour where that can be read.
    const QColor base = colours.color(QPalette::Base);
    QColor placeholder = colours.color(QPalette::PlaceholderText);
    if (ratio(placeholder, base) < minimumRatio)
        placeholder = muted(colours.color(QPalette::Text), base);
    for (QLineEdit *field : window->findChildren<QLineEdit *>()) {
        QPalette palette;
        palette.setColor(QPalette::PlaceholderText, placeholder);
        field->setPalette(palette);
    }
}
