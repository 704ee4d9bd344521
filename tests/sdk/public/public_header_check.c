/* A client that sees only the public header and links only the shared library. */
#include <stddef.h>
#include <stdio.h>

#include "Quillane.h"

/* Layout checks that plain C can make. */
typedef char SettingsBIs48Bytes[sizeof(T_SettingsB) == 48 ? 1 : -1];
/* A wrong size makes the array length -1, which a C compiler must reject, so a layout change stops
   the build before the program runs. */
typedef char CameraIntrinsicIs80Bytes[sizeof(T_CameraIntrinsic) == 80 ? 1 : -1];
typedef char CoefficientsAt32[offsetof(T_CameraIntrinsic, K) == 32 ? 1 : -1];
typedef char GuidIs16Bytes[sizeof(T_QuillaneGuid) == 16 ? 1 : -1];
typedef char FrameArgumentsIs24Bytes[sizeof(T_UnshearFrameArguments) == 24 ? 1 : -1];
typedef char FrameImageIs88Bytes[sizeof(T_UnshearFrameImage) == 88 ? 1 : -1];
/* Despite the name, the check is for offset 8: eight bytes come before Tar. */
typedef char RenderTarFirst[offsetof(T_UnshearRenderParam, Tar) == 8 ? 1 : -1];

/* Returns 1 so that main can pass it on directly as the exit status. */
static int Fail(const char* what) {
    fprintf(stderr, "public header check failed: %s\n", what);
    return 1;
}

int main(void) {
    T_GlobalMotionPath* gmp = NULL;
    T_CameraIntrinsic intrinsic;
    T_SettingsB settings;
    T_QuillaneGuid id;
    uint32_t name[64];
    int32_t level = 1;
    /* Starts at -1 so that the 0 expected later has to be written by the library. */
    int64_t frames = -1;

    /* Must stay ahead of the QuillaneVersion call: creation is expected to be refused until the
       version has been asked for. */
    if (QuillaneCreateGmp(&gmp, 10, 0) != QUILLANE_E_ACCESSDENIED) return Fail("create before version");
    if ((QuillaneVersion() >> 32) != QUILLANE_VERSION_MAJOR_MINOR) return Fail("version");
    if (QuillaneCreateGmp(&gmp, 10, QUILLANE_GMP_FIELDS) != QUILLANE_S_OK) return Fail("create");
    if (QuillaneGetStaticCameraIntrinsic(3, &intrinsic) != QUILLANE_S_OK) return Fail("camera row");
    if (QuillaneSetGmpValue(gmp, GmpVTyp_CameraIntrinsic, &level, sizeof level, &intrinsic, sizeof intrinsic) !=
        QUILLANE_S_OK)
        return Fail("set intrinsic");
    if (QuillaneGetGmpValue(gmp, GmpVTyp_AnalysedFrames, NULL, 0, &frames, sizeof frames) != QUILLANE_S_OK ||
        frames != 0)
        return Fail("analysed frames");
    /* The order matters: the first call fills settings, which the next two compare with profile
       42. The || stops at the first failure, so they don't run on unfilled settings. */
    if (!QuillaneApplyProfile(42, &settings) || QuillaneFindProfile(&settings) != 42 ||
        !QuillaneIsSameProfile(42, &settings) || QuillaneGetProfileNums() != 49)
        return Fail("presets");
    /* Row 3 has to be found again both from its own GUID and from enum value 19. The ID call comes
       first because it fills id. The name buffer's size is passed in bytes, 256 for 64 elements. */
    if (QuillaneGetStaticCameraIntrinsicNums() != 111 || QuillaneGetStaticCameraIntrinsicID(3, &id) != QUILLANE_S_OK ||
        QuillaneFindStaticCameraIntrinsicGuid(&id) != 3 || QuillaneFindStaticCameraIntrinsicEnum(19) != 3 ||
        QuillaneGetStaticCameraIntrinsicName(3, name, (int32_t)sizeof name) != QUILLANE_S_OK || name[0] != 'G')
        return Fail("camera table");
    if (QuillaneDeleteGmp(gmp) != QUILLANE_S_OK) return Fail("delete");
    return 0;
}
