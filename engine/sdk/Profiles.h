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

}  // namespace Orvane::Quillane
