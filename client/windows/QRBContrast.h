#pragma once

#include <QColor>

class QWidget;

/// Text that stays readable in every palette: contrast as WCAG measures it, and the colours of
/// muted and alerting labels derived from the palette's own roles instead of fixed ones.
namespace QRBContrast {
/// What readable text needs against its background (WCAG 2 AA).
constexpr double minimumRatio = 4.5;

/// The contrast ratio of \a foreground, laid over \a background by its alpha, against
/// \a background: from 1 (none) to 21 (black on white).
double ratio(const QColor &foreground, const QColor &background);
/// \a text moved toward \a background for less emphasis, only so far that it keeps
/// minimumRatio; \a text itself where it has no more than that.
QColor muted(const QColor &text, const QColor &background);
/// \a colour moved toward \a text only as far as it needs to reach minimumRatio on
/// \a background.
QColor readable(const QColor &colour, const QColor &text, const QColor &background);

/// Gives each label of \a window whose property "emphasis" is "muted" or "alert" its colour
/// from the window's palette, and each text field a placeholder colour that can be read. Call
/// it again whenever that palette changes.
void applyEmphasis(QWidget *window);
} // namespace QRBContrast
