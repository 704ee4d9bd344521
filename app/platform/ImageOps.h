// Quarter turns of images with an explicit sense of rotation. Frame reads count a quarter
// turn clockwise; stills and compositions count it counter-clockwise. Counts are taken
// modulo 4.
#pragma once

#include <cstdint>

#include <QImage>
#include <opencv2/core.hpp>

namespace QuilPlatform {

enum class TurnSense { Clockwise, CounterClockwise };

// dst = src turned by `quarterTurns` (0 copies the header, no pixels). Any element type.
void RotateQuarterTurns(const cv::Mat& src, cv::Mat& dst, int quarterTurns, TurnSense sense);
// A turned copy of the image (a null image stays null).
QImage RotateQuarterTurns(const QImage& image, int quarterTurns, TurnSense sense);
// The clockwise count equal to `quarterTurns` of the given sense (0..3).
int ClockwiseQuarterTurns(int quarterTurns, TurnSense sense);

// 2-D affine transform {a, b, c, d, tx, ty}: x' = a x + c y + tx, y' = b x + d y + ty.
struct AffineTransform {
    double a = 1, b = 0, c = 0, d = 1, tx = 0, ty = 0;
    static AffineTransform identity() { return {}; }
    static AffineTransform rotation(double radians);
    bool isIdentity() const { return a == 1 && b == 0 && c == 0 && d == 1 && tx == 0 && ty == 0; }
    friend bool operator==(const AffineTransform&, const AffineTransform&) = default;
};

}  // namespace QuilPlatform
