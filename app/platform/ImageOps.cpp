/*
 * Reduces quarter-turn counts of either sense to a clockwise 0..3, by which both OpenCV matrices
 * and Qt images are turned. It also builds rotation transforms whose near-integer entries are made
 * exact.
 */
#include "ImageOps.h"

#include <cmath>

#include <QTransform>
#include <opencv2/core.hpp>

namespace QuilPlatform {

int ClockwiseQuarterTurns(int quarterTurns, TurnSense sense) {
    const int turns = ((quarterTurns % 4) + 4) % 4;
    // Three counter-clockwise turns give (4 - 3) % 4 = 1; the last modulo makes no turn 0 instead
    // of 4.
    return sense == TurnSense::Clockwise ? turns : (4 - turns) % 4;
}

void RotateQuarterTurns(const cv::Mat& src, cv::Mat& dst, int quarterTurns, TurnSense sense) {
    switch (ClockwiseQuarterTurns(quarterTurns, sense)) {
    case 1:
        cv::rotate(src, dst, cv::ROTATE_90_CLOCKWISE);
        break;
    case 2:
        cv::rotate(src, dst, cv::ROTATE_180);
        break;
    case 3:
        cv::rotate(src, dst, cv::ROTATE_90_COUNTERCLOCKWISE);
        break;
    default:
        // Both matrices now share their pixels: writing to one changes the other.
        dst = src;
        break;
    }
}

QImage RotateQuarterTurns(const QImage& image, int quarterTurns, TurnSense sense) {
    if (image.isNull()) return image;
    const int turns = ClockwiseQuarterTurns(quarterTurns, sense);
    if (turns == 0) return image.copy();
    // QTransform::rotate turns clockwise on screen (y points down).
    return image.transformed(QTransform().rotate(90.0 * turns));
}

AffineTransform AffineTransform::rotation(double radians) {
    AffineTransform t;
    t.a = std::cos(radians);
    t.b = std::sin(radians);
    t.c = -t.b;
    t.d = t.a;
    // Exact quarter turns: no 6e-17 residues.
    auto snap = [](double& v) {
        const double r = std::round(v);
        // isIdentity compares exactly, so a full turn needs this: its sine comes out near -2.4e-16
        // and becomes 0.
        if (std::fabs(v - r) < 1e-12) v = r;
        if (v == 0) v = 0;  // no negative zero
    };
    snap(t.a);
    snap(t.b);
    snap(t.c);
    snap(t.d);
    return t;
}

}  // namespace QuilPlatform
