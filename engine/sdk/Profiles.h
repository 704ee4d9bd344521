// The built-in stabilisation presets and the built-in camera intrinsics.
#pragma once

#include <cstdint>

#include "Quillane.h"

namespace Orvane::Quillane {

// Preset places 0..48; the built-in presets are at 35..48.
inline constexpr int32_t kProfileCount = 49;
inline constexpr int32_t kFirstBuiltInProfile = 35;
inline constexpr int32_t kStaticCameraCount = 111;

// 1920 x 1080, Fx = Fy = 800, principal point at the centre, polynomial, coefficients 0.
extern const T_CameraIntrinsic kDefaultCameraIntrinsic;

// Width and Height at least 1, Fx and Fy at least 1.0, Projection not 0.
bool IsUsableCameraIntrinsic(const T_CameraIntrinsic& intrinsic);

// The preset at 35..48, else null.
const T_SettingsB* GetBuiltInProfile(int32_t index);
// The row's intrinsic at 0..110, else null.
const T_CameraIntrinsic* GetStaticCameraIntrinsicRow(int32_t index);

// ---- Behind the table exports (the record pointers are checked by the exports) -------------

// A row's intrinsic, GUID or name (UTF-32 with a terminating zero; destSize in bytes):
// QUILLANE_E_INVALIDARG for an index outside 0..110 or a name that does not fit.
int32_t GetStaticCameraIntrinsic(int32_t index, T_CameraIntrinsic* out);
int32_t GetStaticCameraIntrinsicID(int32_t index, T_QuillaneGuid* out);
int32_t GetStaticCameraIntrinsicName(int32_t index, uint32_t* dest, int32_t destSize);
// The index of the last row with the enum value or the GUID, or -1.
int32_t FindStaticCameraIntrinsicEnum(int32_t value);
int32_t FindStaticCameraIntrinsicGuid(const T_QuillaneGuid& guid);

// The preset at index 35..48 copied into settings, or compared with them; false for a null
// record, and false after "Invalid Index" (located at QuillaneApplyProfile or
// QuillaneIsSameProfile) for another index. The index is checked before the record.
bool ApplyProfile(int32_t index, T_SettingsB* settings);
bool IsSameProfile(int32_t index, const T_SettingsB* settings);
// The index of the preset equal to settings in all 48 bytes, or -1.
int32_t FindProfile(const T_SettingsB& settings);

}  // namespace Orvane::Quillane
