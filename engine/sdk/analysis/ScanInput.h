// The entry of the analysis: a caller's frame (or woven pair of fields) is checked and becomes
// one or two scans of the path's analyser, which reads each scan's luma map through the
// readers of LumaReaders.h.
#pragma once

#include <cstddef>
#include <cstdint>

#include "runtime/Status.h"
#include "sdk/path/MotionPath.h"
#include "Quillane.h"
#include "sdk/analysis/LumaReaders.h"
#include "sdk/analysis/ScanConf.h"

namespace Orvane::Quillane {

using Tessary::HRESULT;

// Refuses a scan before anything is submitted: E_NOT_SUPPORTED_BY_INSTANCE for a format no
// reader supports; E_INVALIDARG for a size of 0 or less, a pitch shorter than a row (or one
// whose doubling would overflow), null data, a negative frame, or a field-mode frame whose
// second field index would overflow.
HRESULT ValidateScanImage(const T_ScanImageParam* param, int32_t frame, bool fieldMode);

// Hands the frame to the path's analyser (created on first use): one scan, or two for a
// woven frame of a field-mode path (indices 2 frame and 2 frame + 1). A frame whose size (a
// single field counts twice its height) differs from the path's first scanned frame is
// refused with E_INVALIDARG before anything of it is stored; a frame whose settings name no
// analyser (ScanAlgo other than 9), on any frame, with E_POINTER.
HRESULT ScanMapB0(T_GlobalMotionPath* path, int32_t frame, const T_ScanImageParam* param);
// Begins the scan at index, derives the live configuration from the frame's settings and
// submits the frame; E_FAIL when the index is refused, E_OUTOFMEMORY when the frame could
// not be submitted whole.
HRESULT StartScanNew(T_GlobalMotionPath* path, const T_ScanImageParam* param, T_ScanFrame* scan, int32_t index);

}  // namespace Orvane::Quillane
