// A T_Bitmap over an OpenCV matrix, for callers of the engine's exports in tests and benchmarks.
#pragma once

#include <cstdint>

#include <opencv2/core.hpp>

#include "Quillane.h"

namespace QuillaneKit {

// Plane 0 over the matrix's memory (the matrix keeps owning it); pixel aspect 1.
inline T_Bitmap BitmapOf(cv::Mat& m, int32_t format = QuillaneFormat_BGRX_8) {
    T_Bitmap b{};
    b.Width = m.cols;
    b.Height = m.rows;
    b.PixelAspect = 1.0f;
    b.Format = format;
    b.Plane[0].Pitch = static_cast<int32_t>(m.step[0]);
    b.Plane[0].Data = m.data;
    return b;
}

}  // namespace QuillaneKit
