// The stabilisation benchmark's quality meter as the tests use it.
#pragma once

#include "bench/stab/QualityMetrics.h"

namespace TestMeter {

// Tracked at 320 pixels wide: the jitter ratios the tests check hold with room to spare, at a
// quarter of the full-size tracking work (which dominates these tests under the sanitizers).
inline QuillaneBench::QualityOptions Options() {
    QuillaneBench::QualityOptions options;
    options.Motion.TrackWidth = 320;
    return options;
}

}  // namespace TestMeter
