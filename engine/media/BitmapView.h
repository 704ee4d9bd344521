// OpenCV matrix headers over caller pictures (a T_Bitmap, one field of it, or a locked CPU
// frame's memory description) without copying, T_Bitmap records over matrices, and the row
// copy between two bitmaps. None of these allocates pixel memory.
#pragma once

#include <cstdint>
#include <opencv2/core.hpp>

#include "media/PlaneLayout.h"
#include "runtime/Status.h"
#include "QuillaneBitmap.h"

namespace Orvane::Quillane {

using Tessary::HRESULT;

// A header over plane 0 whose memory the bitmap keeps owning (it must outlive the matrix).
// Refused before any header is built: E_POINTER for a null output, bitmap or Data;
// E_NOT_SUPPORTED_BY_INSTANCE for a format without a table row; E_INVALIDARG for a width or
// height of 0 or less, a pitch below the row's bytes, a negative pitch (matrices have no
// bottom-up rows) or a pitch that is no multiple of the channel size. A pitch of 0, or a
// picture of one row, means packed rows. On failure out keeps its previous content.
HRESULT CreateMatFromBitmap(cv::Mat* out, const T_Bitmap* bitmap);

// A header over one field of plane 0, by field & 3: 0 the whole picture; 1 the rows 0, 2, 4...;
// 2 the rows 1, 3, 5... (Height / 2 rows, twice the pitch); 3 is refused with E_FAIL. Higher
// bits (the woven flag 4) are ignored. A field of a one-row picture is refused (E_INVALIDARG);
// otherwise the checks of CreateMatFromBitmap.
HRESULT CreateMatFromBitmapField(cv::Mat* out, const T_Bitmap* bitmap, int32_t field);

// A header over plane 0 of a frame's memory description; its format GUID selects the code by
// the table's last-match rule. The checks of CreateMatFromBitmap.
HRESULT CreateMatFromCpuMemory(cv::Mat* out, const Media::CVideoFrameCpuMemoryProperty* memory);

// Fills out (format code, size, aspect 1, plane 0 = the matrix's data and row step; planes 1-3
// untouched) to view the matrix's memory. E_POINTER for a null output or matrix data;
// E_NOT_SUPPORTED_BY_INSTANCE for a code without a row; E_INVALIDARG when the element type is
// not the code's, or the matrix is not 2-D, or its row step exceeds 32 bits.
HRESULT BuildBitmapFromMat(T_Bitmap* out, const cv::Mat& mat, int32_t code);

// Copies the rows of src's plane 0 into tar's plane 0, each pointer advancing by its own
// signed pitch. Throws IException (nothing copied): E_POINTER for a null record;
// E_INVALIDARG "src and tar must the same format/size"; E_INVALIDARG "Width" for a negative
// width; E_NOT_SUPPORTED_BY_INSTANCE "Format" for a code without a row length;
// E_INVALIDARG "tar.Plane[p].Pitch or src.Plane[p].Pitch" when a pitch is shorter than the
// row; E_INVALIDARG "tar.Plane[p].Data or src.Plane[p].Data" for null data. Nothing is
// copied when both planes are the same memory and pitch, or the height is 0 or less.
void CopyBitmap(const T_Bitmap* src, const T_Bitmap* tar);

}  // namespace Orvane::Quillane
