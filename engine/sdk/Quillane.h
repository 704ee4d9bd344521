/* Public interface of the engine library libOrvaneQuillane4. Plain C.
 *
 * Records cross the interface by pointer and stay owned by the caller; a handle is owned
 * by the caller between its create and its delete call. All integers are little-endian.
 * Every export that can fail returns a 32-bit status: 0 success, negative failure. */
#ifndef QUILLANE_H
#define QUILLANE_H

#include <stdint.h>
#ifndef __cplusplus
#include <stdbool.h>
#endif

#if defined(QUILLANE_BUILDING_ENGINE)
#define QUILLANE_API __attribute__((visibility("default")))
#else
#define QUILLANE_API
#endif

#ifdef __cplusplus
extern "C" {
#endif

/* ---- Version -------------------------------------------------------------------------- */

/* Four 16-bit fields, most significant first: 4.10.101.1. */
#define QUILLANE_VERSION ((uint64_t)0x0004000A00650001ull)
/* A caller accepts the library when QuillaneVersion() >> 32 equals this value. */
#define QUILLANE_VERSION_MAJOR_MINOR ((uint32_t)0x0004000Au)

/* ---- Status codes ----------------------------------------------------------------------- */

#define QUILLANE_S_OK ((int32_t)0)
/* A required pointer (handle, record, buffer) is null. */
#define QUILLANE_E_POINTER ((int32_t)0x80004003)
/* An argument is out of range or inconsistent. */
#define QUILLANE_E_INVALIDARG ((int32_t)0x80070057)
/* The library was not initialized (QuillaneVersion not called), or the call is not allowed now. */
#define QUILLANE_E_ACCESSDENIED ((int32_t)0x80070005)
/* An allocation failed. */
#define QUILLANE_E_OUTOFMEMORY ((int32_t)0x8007000E)
/* General failure: wrong argument or result size, invalid key, missing data. */
#define QUILLANE_E_FAIL ((int32_t)0x80004005)
/* An unsupported value type or level was asked for. */
#define QUILLANE_E_UNSUPPORTED ((int32_t)0x80000003)
/* A value getter received a null handle. */
#define QUILLANE_E_NULLHANDLE ((int32_t)0x80000005)
/* A data stream is malformed. */
#define QUILLANE_E_BADSTREAM ((int32_t)0x80000008)
/* An internal operation failed unexpectedly. */
#define QUILLANE_E_UNEXPECTED ((int32_t)0x8000FFFF)
/* A table lookup found no entry. */
#define QUILLANE_E_NOTFOUND ((int32_t)0x80500001)
/* A value type or format is not supported by this call. */
#define QUILLANE_E_NOTSUPPORTED ((int32_t)0x80500002)

/* ---- Shared records ----------------------------------------------------------------------- */

/* A GUID: a 32-bit field, two 16-bit fields, eight bytes (16 bytes). */
typedef struct T_QuillaneGuid {
    uint32_t Data1;
    uint16_t Data2;
    uint16_t Data3;
    uint8_t Data4[8];
} T_QuillaneGuid;

/* Stabilisation settings (48 bytes). Factor fields are 16.16 fixed point (0x10000 = 1.0). */
typedef struct T_SettingsB {
    int32_t ViewScale;    /* view scale, factor */
    int32_t CompKnd;      /* 3 translation, 11 translation and roll, 15 also zoom */
    int32_t ScanFlags;    /* QUILLANE_SCANFLAG_* */
    int32_t ScanAlgo;     /* 9: analyser B */
    int32_t TransFac;     /* translation smoothing, factor */
    int32_t BorderParam;  /* border mode of the rendered frame: 1, 2, 3, 6 or 7 */
    int32_t ViewFlags;    /* QUILLANE_VIEWFLAG_* */
    int32_t ZoomFac;      /* zoom smoothing, factor */
    int32_t ZRotationFac; /* roll smoothing, factor */
    int32_t XRotationFac; /* smoothing of the rotation about the horizontal image axis, factor */
    int32_t YRotationFac; /* smoothing of the rotation about the vertical image axis, factor */
    int32_t DynScaleFac;  /* dynamic zoom, factor */
} T_SettingsB;

#define QUILLANE_FACTOR_ONE 0x10000

#define QUILLANE_COMPKND_TRANSLATION 3
#define QUILLANE_COMPKND_TRANSLATION_ROLL 11
#define QUILLANE_COMPKND_TRANSLATION_ROLL_ZOOM 15

#define QUILLANE_SCANALGO_B 9

/* Set in every built-in preset; not read by the engine. */
#define QUILLANE_SCANFLAG_PRESET 0x1
/* Clears the default mode of the scan. */
#define QUILLANE_SCANFLAG_NO_DEFAULT_MODE 0x4
/* Selects the OpenCV corner detector. */
#define QUILLANE_SCANFLAG_OPENCV_CORNERS 0x8
/* Rolling-shutter compensation in the path. */
#define QUILLANE_SCANFLAG_SHUTTER_COMPENSATION 0x10
/* Second consistency pass over the tracks. */
#define QUILLANE_SCANFLAG_TWO_PASS_FILTER 0x40
/* The settings allow the adaptive retry series. */
#define QUILLANE_SCANFLAG_ADAPTIVE 0x80

/* Fill uncovered borders when rendering. */
#define QUILLANE_VIEWFLAG_FILL_BORDERS 0x100
/* Dynamic camera. */
#define QUILLANE_VIEWFLAG_DYNAMIC_CAMERA 0x1000
/* Compensate the rotation about the horizontal image axis. */
#define QUILLANE_VIEWFLAG_X_ROTATION 0x2000
/* Compensate the rotation about the vertical image axis. */
#define QUILLANE_VIEWFLAG_Y_ROTATION 0x4000

/* Camera optics (80 bytes). Usable when Width and Height are at least 1, Fx and Fy at
 * least 1.0 and Projection is not 0. */
typedef struct T_CameraIntrinsic {
    int32_t Width;       /* frame width in pixels for which the optics are given */
    int32_t Height;      /* frame height in pixels */
    float Fx;            /* focal length in pixels, horizontal */
    float Fy;            /* focal length in pixels, vertical */
    float Px;            /* principal point x in pixels */
    float Py;            /* principal point y in pixels */
    uint32_t Projection; /* QUILLANE_PROJECTION_* */
    uint32_t Reserved;   /* zero */
    double K[4];         /* polynomial k1..k4; fisheye (s, 1, 0, 0) */
    double P[2];         /* tangential p1, p2 of the polynomial model; 0 for fisheye */
} T_CameraIntrinsic;

#define QUILLANE_PROJECTION_NONE 0
#define QUILLANE_PROJECTION_POLYNOMIAL 1
#define QUILLANE_PROJECTION_FISHEYE 2

/* ---- Library start ------------------------------------------------------------------------ */

/* Starts the engine (once) and returns QUILLANE_VERSION, or 0 when the start failed at
 * this call or an earlier one. Call it before any create call. */
QUILLANE_API uint64_t QuillaneVersion(void);

/* ---- Global motion path (the analysis of one clip) ----------------------------------------- */

typedef struct T_GlobalMotionPath T_GlobalMotionPath;

/* QuillaneCreateGmp flags. */
#define QUILLANE_GMP_FIELDS 0x1     /* field-based clip: each frame is analysed as two fields */
#define QUILLANE_GMP_SECOND_MODE 0x2 /* stored with the path only */

/* Largest frame count accepted by QuillaneCreateGmp, plus one. */
#define QUILLANE_GMP_FRAME_LIMIT 0x40000000

/* Value types of QuillaneGetGmpValue and QuillaneSetGmpValue. */
enum {
    /* get: pResult int64 (8): the last analysed frame value, at most the frame count */
    GmpVTyp_AnalysedFrames = 1,
    /* get: pArg int64 frame (8); pResult three floats (12): X, Y, Zoom of the frame */
    GmpVTyp_FrameMotion = 2,
    /* get: pArg int64 frame (8); pResult three floats (12): tilt, pan and roll angles */
    GmpVTyp_FrameRotation = 3,
    /* get: pArg int32 level 0..3 (4); pResult T_CameraIntrinsic (80).
     * set: pArg int32 level (4); pOption T_CameraIntrinsic (80), or null (or unusable)
     * for the default 1920 x 1080 intrinsic. Level 0 source camera, 1 target camera. */
    GmpVTyp_CameraIntrinsic = 4,
    /* get: pResult int64 (8). set: pArg int64 (8), its low 32 bits are stored */
    GmpVTyp_LeadInFrames = 5,
    GmpVTyp_LeadOutFrames = 6
};

/* *ppGMP must be null; numOfFrames 0 .. QUILLANE_GMP_FRAME_LIMIT - 1. Fails with
 * QUILLANE_E_ACCESSDENIED before QuillaneVersion. */
QUILLANE_API int32_t QuillaneCreateGmp(T_GlobalMotionPath** ppGMP, int64_t numOfFrames, uint32_t flags);
/* Frees the path; the caller's handle is not cleared. */
QUILLANE_API int32_t QuillaneDeleteGmp(T_GlobalMotionPath* pGMP);
QUILLANE_API int32_t QuillaneGetGmpValue(T_GlobalMotionPath* pGMP, int32_t type, const void* pArg, int32_t argSize,
                                         void* pResult, int32_t resultSize);
QUILLANE_API int32_t QuillaneSetGmpValue(T_GlobalMotionPath* pGMP, int32_t type, const void* pArg, int32_t argSize,
                                         const void* pOption, int32_t optionSize);

/* ---- Presets ---------------------------------------------------------------------------------- */

/* The number of preset places (49); the built-in presets are at 35..48. */
QUILLANE_API int32_t QuillaneGetProfileNums(void);
/* Copies the preset at index 35..48; false for any other index or a null record. */
QUILLANE_API bool QuillaneApplyProfile(int32_t index, T_SettingsB* pSettings);
/* The index of the preset equal to the record in all 48 bytes, or -1. */
QUILLANE_API int32_t QuillaneFindProfile(const T_SettingsB* pSettings);
/* True when the record equals the preset at index 35..48; false otherwise. */
QUILLANE_API bool QuillaneIsSameProfile(int32_t index, const T_SettingsB* pSettings);

/* ---- Built-in camera intrinsics ----------------------------------------------------------------- */

/* The number of table rows (111); row 0 is "Non", the default intrinsic. */
QUILLANE_API int32_t QuillaneGetStaticCameraIntrinsicNums(void);
QUILLANE_API int32_t QuillaneGetStaticCameraIntrinsic(int32_t index, T_CameraIntrinsic* pIntrinsic);
QUILLANE_API int32_t QuillaneGetStaticCameraIntrinsicID(int32_t index, T_QuillaneGuid* pGuid);
/* Copies the row's name as 4-byte (UTF-32) characters with a terminating zero;
 * destSize is in bytes and destSize / 4 must exceed the name's length. */
QUILLANE_API int32_t QuillaneGetStaticCameraIntrinsicName(int32_t index, uint32_t* pDest, int32_t destSize);
/* The index of the last row with the enum value, or -1. */
QUILLANE_API int32_t QuillaneFindStaticCameraIntrinsicEnum(int32_t value);
/* The index of the last row with the GUID, or -1 (also for a null pointer). */
QUILLANE_API int32_t QuillaneFindStaticCameraIntrinsicGuid(const T_QuillaneGuid* pGuid);

/* ---- Bitmaps ---------------------------------------------------------------------------------------- */

#include "QuillaneBitmap.h"

#ifdef __cplusplus
}
#endif

#endif /* QUILLANE_H */
