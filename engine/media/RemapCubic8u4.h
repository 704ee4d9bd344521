// Bicubic remap of 8-bit four-channel images (BGRA, ARGB, ...) with results equal to
// cv::remap's byte for byte: the same fixed-point map (5 fraction bits per axis), the same
// 15-bit weight table, rounding, saturation and border handling. Pixels whose 4x4
// neighbourhood lies inside the source take a vector path; the others take OpenCV's
// border formula.
#pragma once

#include <opencv2/core.hpp>

namespace Orvane::Quillane {

// The maps in the form the kernel reads: float (CV_32FC2 alone, or two CV_32FC1) or fixed
// point (CV_16SC2 integer positions with CV_16UC1/CV_16SC1 fraction indices).
struct CubicRemapMaps {
    cv::Mat map1, map2;
};

// True when a cv::remap call with these arguments is one the kernel computes: a non-empty
// CV_8UC4 source, INTER_CUBIC, a border mode that cv::borderInterpolate knows (or
// BORDER_TRANSPARENT), map forms as above of one size, and every size below SHRT_MAX (as
// cv::remap requires). Fills maps with the maps in the order the kernel reads them. Any
// other call is left to cv::remap, which also makes the checks and throws.
bool CanRemapCubic8u4(const cv::Mat& src, const cv::Mat& map1, const cv::Mat& map2, int interpolation,
                      int borderMode, CubicRemapMaps& maps);

// count entries of a CV_32FC2 map in the fixed-point form that cv::remap turns float maps into
// for every interpolation but nearest (and cv::convertMaps gives for CV_16SC2 with
// fractions): xy the integer positions (2 count, saturated), frac the fraction cells
// (count). A remap through these maps equals the remap through the float map byte for byte.
void ConvertMapToFixedPoint(const float* map, int count, short* xy, ushort* frac);

// Destination rows [rowBegin, rowEnd) of the remap; dst has the maps' size and the source's
// type and does not share memory with src. With BORDER_TRANSPARENT, pixels mapped outside the
// source keep their contents.
void RemapCubic8u4Rows(const cv::Mat& src, const cv::Mat& dst, const CubicRemapMaps& maps, int borderMode,
                       const cv::Scalar& borderValue, int rowBegin, int rowEnd);

}  // namespace Orvane::Quillane
