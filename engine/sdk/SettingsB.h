// Reading a T_SettingsB record: 16.16 factors, the compensation kind and the analyser.
#pragma once

#include <cstdint>

#include "Quillane.h"

namespace Orvane::Quillane {

static_assert(sizeof(T_SettingsB) == 48);

// A 16.16 fixed-point factor as a float (0x10000 reads 1.0).
inline float SettingsFactor(int32_t value) { return static_cast<float>(value) / 65536.0f; }

// CompKind bytes: [0] corrects the roll, [1] the zoom.
struct CompKind {
    uint8_t Roll;
    uint8_t Zoom;
};

// 3 -> (0, 0), 11 -> (1, 0), 15 -> (1, 1); any other value reads as 3 after the warning
// "Unsupported T_SettingsB::CompKnd combination" (located at caller).
CompKind CompKindFromSettings(int32_t compKnd, const char* caller);

// 1 (analyser B) for ScanAlgo 9, else 0. A value outside 6..9 gives the warning
// "Unsupported T_SettingsB::ScanAlgo combination" (located at caller).
int32_t AnalysisAlgoFromSettings(int32_t scanAlgo, const char* caller);

}  // namespace Orvane::Quillane
