// A C++ client that sees only the public header and links only the shared library.
#include <cstddef>
#include <cstdio>

#include "Quillane.h"

// The client and the shared library are built apart, so both must agree on these byte layouts. A
// changed size or offset stops this build instead of making a call read the wrong fields.
static_assert(sizeof(T_SettingsB) == 48);
static_assert(sizeof(T_CameraIntrinsic) == 80);
static_assert(offsetof(T_CameraIntrinsic, P) == 64);
static_assert(sizeof(T_QuillaneGuid) == 16);
static_assert(offsetof(T_UnshearFrameArguments, FrameNumber) == 16);
static_assert(offsetof(T_UnshearFrameImage, Image) == 8);
static_assert(offsetof(T_UnshearRenderParam, Tar) == 8 && offsetof(T_UnshearRenderParam, Src) == 88);

namespace {

int Fail(const char* what) {
    std::fprintf(stderr, "public header check failed: %s\n", what);
    return 1;
}

}  // namespace

int main() {
    // Only the upper 32 bits of the version are compared with the header's major and minor number;
    // the lower 32 bits may differ.
    if ((QuillaneVersion() >> 32) != QUILLANE_VERSION_MAJOR_MINOR) return Fail("version");
    T_GlobalMotionPath* gmp = nullptr;
    if (QuillaneCreateGmp(&gmp, 10, 0) != QUILLANE_S_OK) return Fail("create");
    const int32_t level = 0;
    T_CameraIntrinsic intrinsic{};
    if (QuillaneGetStaticCameraIntrinsic(1, &intrinsic) != QUILLANE_S_OK ||
        QuillaneSetGmpValue(gmp, GmpVTyp_CameraIntrinsic, &level, sizeof level, &intrinsic, sizeof intrinsic) !=
            QUILLANE_S_OK) {
        return Fail("intrinsic");
    }
    int64_t lead = 12;
    // Setting passes the frame count through the key pair and no value; getting passes no key and
    // receives the count through the value pair.
    if (QuillaneSetGmpValue(gmp, GmpVTyp_LeadInFrames, &lead, sizeof lead, nullptr, 0) != QUILLANE_S_OK ||
        QuillaneGetGmpValue(gmp, GmpVTyp_LeadInFrames, nullptr, 0, &lead, sizeof lead) != QUILLANE_S_OK || lead != 12) {
        return Fail("lead-in");
    }
    T_SettingsB settings{};
    const bool applied = QuillaneApplyProfile(44, &settings);
    // Profile 44 must be found again from the settings it filled in, and those settings must
    // differ from profile 0.
    if (!applied || QuillaneFindProfile(&settings) != 44 || QuillaneIsSameProfile(0, &settings)) return Fail("presets");
    T_QuillaneGuid id{};
    // The buffer has 64 four-byte units, but the call takes its size in bytes, which is 256.
    uint32_t name[64]{};
    if (QuillaneGetStaticCameraIntrinsicID(0, &id) != QUILLANE_S_OK || QuillaneFindStaticCameraIntrinsicGuid(&id) != 0 ||
        QuillaneGetStaticCameraIntrinsicName(0, name, sizeof name) != QUILLANE_S_OK ||
        QuillaneFindStaticCameraIntrinsicEnum(2) != 2 || QuillaneGetStaticCameraIntrinsicNums() != 111 ||
        QuillaneGetProfileNums() != 49) {
        return Fail("camera table");
    }
    if (QuillaneDeleteGmp(gmp) != QUILLANE_S_OK) return Fail("delete");
    return 0;
}
