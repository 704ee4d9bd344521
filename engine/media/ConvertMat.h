// Conversion of a picture matrix from one QuillaneFormat into another, optionally at half
// resolution: OpenCV's colour conversions where they cover the pair, small row kernels for
// packed colour or luma to 8-bit grey and for ARGB to BGR, run in 32-row blocks on the level-1
// pool.
//
// Pairs (source -> target): 1 -> 2, 17, 20, 21; 2 -> 1, 3, 6, 11, 15, 17, 20, 21; 3 -> 2, 17;
// 6, 11, 15, 20, 21 -> 17; 21 -> 20. Size selection (grey and luma targets), with source
// cols x rows and requested w x h (halves truncated): none requested, full; w < cols/2 and
// h < rows/2, or w = cols/2 and h = rows/2: half (one pixel per 2x2 block); w = cols/2 with
// another h: half width (one pixel per horizontal pair); anything else full. ARGB to BGR has
// full and half only; every other pair ignores the requested size.
#pragma once

#include <cstdint>

#include <opencv2/core.hpp>

#include "runtime/Status.h"
#include "runtime/ThreadPool.h"

namespace Orvane::Quillane {

using Tessary::HRESULT;

// target receives source (in sourceFormat) converted to targetFormat.
//   E_POINTER: null target, or a source without data.
//   Same formats: with forceCopy target becomes a deep copy, else it shares source's pixels
//   (requested size ignored); 0.
//   The source format's element type (QuillaneFormat2Cv) must be source's type: E_INVALIDARG
//   otherwise, before anything is read or made; an unknown source format gives the
//   look-up's code (E_NOT_FOUND), as does an unknown target format.
//   target is made at the output size (source's, or a kernel's smaller one) in the target's
//   element type unless it already is (and holds data); a pair outside the table leaves it made
//   at source's size and gives E_NOT_SUPPORTED_BY_INSTANCE.
//   A failed row-kernel job answers its status (reported); the picture is then incomplete.
// A target that already has the output size and type is written in place.
HRESULT ConvertMat(cv::Mat* target, int32_t targetFormat, const cv::Mat& source, int32_t sourceFormat, bool forceCopy,
                   const cv::Size* requestedSize);

// ConvertMat with the row kernels on the given pool (null: on the calling thread).
HRESULT ConvertMatOnPool(Tessary::IThreadPool* pool, cv::Mat* target, int32_t targetFormat, const cv::Mat& source,
                         int32_t sourceFormat, bool forceCopy, const cv::Size* requestedSize);

}  // namespace Orvane::Quillane
