// The built-in lens profiles of action cameras: three constant tables, each closed by an
// empty entry (name null), and a look-up by camera name. Names are Latin-1 text.
//
// Rows whose calibration is not known carry neutral values: the principal point at the
// centre, the default focal length (2317 at 1920 columns) scaled to the row's width, and no
// distortion (fisheye strength 0).
#pragma once

#include <cstdint>

#include "vision/LensModel.h"

namespace Orvane::Quillane {

inline constexpr int32_t kPolynomialLensProfileCount = 110;
inline constexpr int32_t kRadialLensProfileCount = 9;
inline constexpr int32_t kFisheyeLensProfileCount = 110;

// Polynomial lenses (LensType 0), the 110 cameras of the catalogue.
extern const LensProfile PolynomialLensProfiles[kPolynomialLensProfileCount + 1];
// Radial lenses (LensType 1), all calibrated.
extern const LensProfile RadialLensProfiles[kRadialLensProfileCount + 1];
// Fisheye lenses (LensType 2): the same names in the same order as the polynomial table,
// centred, fx = fy, coef = (s, 1, 0, 0, 0, 0).
extern const LensProfile FisheyeLensProfiles[kFisheyeLensProfileCount + 1];

// The first profile of table 0 (polynomial), 1 (radial) or 2 (fisheye) whose name equals
// name without regard to (ASCII) letter case, or null when none does (or name is null).
// Any other table index answers DefaultLensProfile.
const LensProfile* LookupLensProfile(const char* name, int32_t table);

}  // namespace Orvane::Quillane
