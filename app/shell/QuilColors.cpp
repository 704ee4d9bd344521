/*
 * Builds a complete dark palette from one background colour and puts it on a widget. PaintDark is
 * the entry point for panes and gets its colours from DarkPalette. The greys are fixed, so a
 * background much lighter than they are would lose contrast with the white text.
 */
#include "QuilColors.h"

#include <QWidget>

namespace QuilColors {

QPalette DarkPalette(const QColor& background) {
    QPalette pal;
    const QColor text = Qt::white, disabledText = Grey(128), button = Grey(85);
    // Each colour group is filled by itself, since a QPalette keeps separate colours for disabled
    // and inactive widgets. Roles not named here, such as links, keep the default palette's
    // colour.
    for (const QPalette::ColorGroup group : {QPalette::Active, QPalette::Inactive, QPalette::Disabled}) {
        const bool off = group == QPalette::Disabled;
        pal.setColor(group, QPalette::Window, background);
        pal.setColor(group, QPalette::WindowText, off ? disabledText : text);
        pal.setColor(group, QPalette::Button, off ? Grey(72) : button);
        pal.setColor(group, QPalette::ButtonText, off ? disabledText : text);
        pal.setColor(group, QPalette::Base, Grey(48));
        pal.setColor(group, QPalette::AlternateBase, Grey(58));
        pal.setColor(group, QPalette::Text, off ? disabledText : text);
        pal.setColor(group, QPalette::BrightText, text);
        pal.setColor(group, QPalette::PlaceholderText, Grey(150));
        pal.setColor(group, QPalette::Light, Grey(120));
        pal.setColor(group, QPalette::Midlight, Grey(100));
        pal.setColor(group, QPalette::Mid, Grey(60));
        pal.setColor(group, QPalette::Dark, Grey(35));
        pal.setColor(group, QPalette::Shadow, Qt::black);
        pal.setColor(group, QPalette::Highlight, off ? Grey(90) : QColor(42, 110, 190));
        pal.setColor(group, QPalette::HighlightedText, off ? disabledText : text);
        pal.setColor(group, QPalette::ToolTipBase, Grey(235));
        pal.setColor(group, QPalette::ToolTipText, Qt::black);
    }
    return pal;
}

void PaintDark(QWidget* w, const QColor& background) {
    // A plain child widget paints no background by default, so the palette's Window colour would
    // not show without this.
    w->setAutoFillBackground(true);
    w->setPalette(DarkPalette(background));
}

}  // namespace QuilColors
