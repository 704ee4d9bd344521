// The application's palette: the greys of the dark interface and a few signal colours.
#pragma once

#include <cstdint>

#include <QColor>
#include <QPalette>

class QWidget;

namespace QuilColors {

inline QColor Grey(int v) { return QColor(v, v, v); }
inline QColor quilAppColor() { return Grey(62); }
inline QColor quilDarkColor() { return Grey(31); }
inline QColor quilTimelineBackgroundColor() { return Grey(55); }
inline QColor quilToolbarBackgroundColor() { return Grey(65); }
inline QColor quilCellViewBackgroundColor() { return quilToolbarBackgroundColor(); }
inline QColor quilLightToolbarBackgroundColor() { return Grey(122); }
inline QColor timelineRulerTopEtchColor() { return Grey(94); }
inline QColor timelineRulerColor() { return Grey(77); }
inline QColor timelineRulerBottomEtchColor() { return Grey(41); }
inline QColor tickColor() { return Grey(124); }
inline QColor rulerLabelColor() { return Grey(210); }
inline QColor quilNotAnalzedColor() { return QColor(Qt::red); }
inline QColor quilAnalzedColor() { return QColor(Qt::lightGray); }
inline QColor quilClipBoarderSelected() { return QColor(Qt::green); }
inline QColor quilClipBoarder() { return QColor(Qt::gray); }
inline QColor quilClipBoarderNotAnalyzed() { return QColor(Qt::red); }
// Alpha in bits 24-31, red 16-23, green 8-15, blue 0-7.
inline QColor colorWithARGB(uint32_t argb) {
    return QColor((argb >> 16) & 0xFF, (argb >> 8) & 0xFF, argb & 0xFF, (argb >> 24) & 0xFF);
}

// The palette of the dark panes over `background`: white text, a darker grey for disabled
// text, buttons and fields a step lighter than the pane (white text on each of them keeps a
// contrast of at least 7:1; disabled text about 2.5:1).
QPalette DarkPalette(const QColor& background);
// Gives the widget, and what it holds, the dark palette over `background` and fills its
// background with it.
void PaintDark(QWidget* w, const QColor& background);

}  // namespace QuilColors
