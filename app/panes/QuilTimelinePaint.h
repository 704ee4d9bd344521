// Drawing helpers of the timeline, whose painters run with y growing upward.
#pragma once

#include <QImage>
#include <QPainter>
#include <QRectF>

namespace QuilPanes {

// Draws the part (sx, 0, w, h) of a thumbnail of nominal size (nominalWidth, h) at (x, y)
// (y upward), upright, at `opacity`. The image may differ from the nominal size by scaling.
inline void DrawThumbPart(QPainter& p, const QImage& image, double nominalWidth, double h, double sx, double w, double x, double y,
                          double opacity) {
    if (image.isNull() || w <= 0 || h <= 0 || nominalWidth <= 0) return;
    const double kx = image.width() / nominalWidth;
    const double ky = image.height() / h;
    p.save();
    p.setOpacity(opacity);
    p.translate(x, y + h);
    p.scale(1, -1);
    p.drawImage(QRectF(0, 0, w, h), image, QRectF(sx * kx, 0, w * kx, h * ky));
    p.restore();
}

// Draws a whole image upright with its bottom-left corner at (x, y) (y upward).
inline void DrawImageAt(QPainter& p, const QImage& image, double x, double y) {
    if (image.isNull()) return;
    const double w = image.width() / image.devicePixelRatio(), h = image.height() / image.devicePixelRatio();
    p.save();
    p.translate(x, y + h);
    p.scale(1, -1);
    p.drawImage(QRectF(0, 0, w, h), image);
    p.restore();
}

}  // namespace QuilPanes
