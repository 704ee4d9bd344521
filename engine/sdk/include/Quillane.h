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

/* ---- Finishing the camera path ------------------------------------------------------------------- */

/* Finishes and smooths the analysed camera path under the settings. flags: 0x4 keeps the
 * analyser after a full synchronisation, 0x8 keeps it without waiting for it; without either
 * the analysis ends (a later scan starts a new one). 0x10 asks for the adaptive mode: when
 * the settings allow it (QUILLANE_SCANFLAG_ADAPTIVE), gentler settings are tried until the
 * mean zoom of the path stays under a limit.
 * pOutSettings (optional) receives the settings of the last finishing. Fails with
 * QUILLANE_E_POINTER for a null pGMP or pSettings, and with QUILLANE_E_OUTOFMEMORY (or the
 * failing step's code) when the finishing could not complete; pOutSettings is then not
 * written. Can be repeated with other settings at any time. */
QUILLANE_API int32_t QuillaneGmpApplySettings(T_GlobalMotionPath* pGMP, int32_t flags, const T_SettingsB* pSettings,
                                              T_SettingsB* pOutSettings);

/* ---- Frame scan (analysis of one clip) ------------------------------------------------------------ */

#include "QuillaneBitmap.h"

/* T_ScanImageParam.Field: 0 progressive; 1 the field of rows 0, 2, 4, ...; 2 the field of
 * rows 1, 3, 5, ...; FLD_Weaved together with 1 or 2: the image holds both fields woven and
 * the named field comes first. A single field (1 or 2 without FLD_Weaved) is one field of a
 * frame: the caller passes the same value for every image (the field that comes first) and
 * the images alternate between the fields. */
enum { FLD_Weaved = 4 };

/* One frame handed to QuillaneGmpScanImage (caller-owned, read only). */
typedef struct T_ScanImageParam {
    int32_t Field;        /* field order, see FLD_Weaved */
    T_Bitmap Image;       /* the frame; only plane 0 is read */
    float FrameRate;      /* frames per second; values of 1.0 or less are ignored */
    T_SettingsB Settings; /* the stabilisation settings in force for this frame */
} T_ScanImageParam;

/* Analyses one frame into the path: frames are scanned one after another, from frame 0. On
 * a path created with QUILLANE_GMP_FIELDS a woven image (FLD_Weaved) is analysed as its two
 * fields. Supported formats: 1-7, 9-17, 23 (plane 0) and 24. Fails with QUILLANE_E_POINTER
 * for a null pGMP or pParam or, on any frame, a ScanAlgo without an analyser,
 * QUILLANE_E_NOTSUPPORTED for another format, QUILLANE_E_INVALIDARG for a bad size, pitch,
 * data pointer or frame number, or a frame whose size differs from the path's first scanned
 * frame (nothing is analysed or stored on these refusals), QUILLANE_E_FAIL for a frame beyond
 * the path's frame count, and QUILLANE_E_OUTOFMEMORY when the frame could not be analysed
 * for lack of memory (later frames are still analysed). */
QUILLANE_API int32_t QuillaneGmpScanImage(T_GlobalMotionPath* pGMP, int32_t frame, const T_ScanImageParam* pParam);

/* ---- Data stream -------------------------------------------------------------------------------- */

/* The result of an analysis as one self-describing block of caller memory: a 32-byte header,
 * ItemCount item entries of 32 bytes, then the payloads in item order without padding. The
 * caller sizes it (QuillaneGetDataStreamTag, QuillaneCalcDataStreamSize), allocates it and
 * has the engine write it (QuillaneBuildDataStream); the renderer reads it. Payloads lie at
 * any byte offset: read them with memcpy. */
typedef struct T_QuillaneDataStream {
    T_QuillaneGuid Magic; /* QuillaneSigil_DataStream */
    uint64_t StreamSize;  /* bytes of the whole stream: header, item table and payloads */
    uint32_t ItemCount;   /* 1..999 */
    uint32_t Reserved;    /* zero */
} T_QuillaneDataStream;

/* One entry of the item table, directly after the header. */
typedef struct Item_Type {
    T_QuillaneGuid Key;
    uint64_t Offset; /* from the start of the stream */
    uint64_t Size;   /* bytes */
} Item_Type;

/* The caller's description of one item. */
typedef struct T_QuillaneStreamTag {
    T_QuillaneGuid Key;
    int64_t Size;     /* bytes, 0 or more */
    const void* Data; /* Size bytes copied into the stream, or null: the engine's payload for
                         a known key with a path, zeros otherwise */
} T_QuillaneStreamTag;

#define QUILLANE_STREAM_MAX_ITEMS 999
#define QUILLANE_STREAM_MIN_BUFFER 64
#define QUILLANE_STREAM_MAX_BUFFER 0x3FFFFFFF

/* {8F019C1A-A46E-4DE8-9896-DE958EF767CC} */
static const T_QuillaneGuid QuillaneSigil_DataStream = {
    0x8F019C1Au, 0xA46E, 0x4DE8, {0x98, 0x96, 0xDE, 0x95, 0x8E, 0xF7, 0x67, 0xCC}};
/* Frame matrices of the smoothed camera path: int64 record count, then the records
 * (T_QuillaneStreamFrameMatrix); 8 + 48 x records bytes. */
static const T_QuillaneGuid QuillaneStreamKey_SmoothFrameMatrix = {
    0xAB0DE48Au, 0x6A5B, 0x4F7D, {0x9D, 0x64, 0xD6, 0x0F, 0x71, 0x11, 0x2E, 0x50}};
/* Frame matrices of the unsmoothed camera path, laid out as the smoothed ones. */
static const T_QuillaneGuid QuillaneStreamKey_RealFrameMatrix = {
    0x34D230A8u, 0x6A71, 0x4B10, {0x90, 0x6F, 0xE1, 0xBD, 0x78, 0xA8, 0xCD, 0xB9}};
/* T_QuillaneStreamMediaInfo (36 bytes). */
static const T_QuillaneGuid QuillaneStreamKey_MediaInfo = {
    0x57A2D22Bu, 0xA383, 0x43EC, {0xA9, 0xD0, 0x37, 0x45, 0xE9, 0x2A, 0xCB, 0x87}};
/* T_QuillaneStreamSettingsB (104 bytes). */
static const T_QuillaneGuid QuillaneStreamKey_SettingsB = {
    0xAB969282u, 0x18D7, 0x407A, {0xA3, 0xC6, 0x16, 0x11, 0x57, 0x58, 0x30, 0x0D}};
/* T_QuillaneStreamCameraIntrinsic (160 bytes). */
static const T_QuillaneGuid QuillaneStreamKey_CameraIntrinsic = {
    0x517D5DEBu, 0x42D1, 0x44C4, {0x91, 0x2D, 0x2B, 0xC8, 0xCB, 0xE6, 0x6E, 0x98}};

/* One record of a frame-matrix payload (48 bytes). */
typedef struct T_QuillaneStreamFrameMatrix {
    float M[9];      /* 3x3 frame matrix, row by row */
    float Tx;        /* horizontal shift in media pixels */
    float Ty;        /* vertical shift in media rows */
    float FrameZoom; /* the frame's zoom on the camera path (1.0 in the real path) */
} T_QuillaneStreamFrameMatrix;

/* The media description (36 bytes). */
typedef struct T_QuillaneStreamMediaInfo {
    int32_t Width;      /* media width as scanned */
    int32_t Height;     /* media height as scanned (doubled for input of one field per image) */
    int32_t ScanWidth;  /* analysis map size */
    int32_t ScanHeight;
    int32_t FieldOrder; /* field value of the last scan; 0 progressive */
    int32_t Reserved;   /* zero */
    float PixelAspect;  /* as scanned (doubled like the height) */
    float FrameRate;    /* of the scan; 0 when no scan passed a rate above 1 */
    int32_t FrameCount; /* records of the camera path */
} T_QuillaneStreamMediaInfo;

/* The settings area (104 bytes). The engine writes it as zeros; the caller writes the
 * settings it asked for at offset 0 and the settings QuillaneGmpApplySettings gave back at
 * offset 52. The renderer reads the applied record. */
typedef struct T_QuillaneStreamSettingsB {
    T_SettingsB Requested;
    int32_t RequestedReserved;
    T_SettingsB Applied;
    int32_t AppliedReserved;
} T_QuillaneStreamSettingsB;

/* The camera optics (160 bytes): the source camera as the analysis used it, then the target
 * camera. */
typedef struct T_QuillaneStreamCameraIntrinsic {
    T_CameraIntrinsic Source;
    T_CameraIntrinsic Target;
} T_QuillaneStreamCameraIntrinsic;

/* Copies count (1..999) tags and sets, for every key the engine writes, Data to null and
 * Size to the engine's payload size (frame matrices: 8 + 48 x the path's records, 8 without
 * a path). Fails with QUILLANE_E_POINTER for null tags and QUILLANE_E_INVALIDARG for a bad
 * count or a negative size of another key (pTargetTags is then not written). */
QUILLANE_API int32_t QuillaneGetDataStreamTag(const T_GlobalMotionPath* pGMP, const T_QuillaneStreamTag* pSourceTags,
                                              T_QuillaneStreamTag* pTargetTags, int32_t count);
/* *pSize = 32 + 32 x count + the sum of the tags' sizes. Fails with QUILLANE_E_INVALIDARG
 * for a bad count, a negative size or a sum that 64 bits cannot hold. */
QUILLANE_API int32_t QuillaneCalcDataStreamSize(uint64_t* pSize, const T_QuillaneStreamTag* pTags, int32_t count);
/* Writes the stream of the tags into pBuffer (bufferSize bytes, 64..0x3FFFFFFF). Fails with
 * QUILLANE_E_INVALIDARG for a bad count or buffer size, a buffer too small, a negative size
 * or a known key whose size is not the engine's, and with QUILLANE_E_FAIL for a null or
 * repeated key; the buffer then holds no valid stream. */
QUILLANE_API int32_t QuillaneBuildDataStream(const T_GlobalMotionPath* pGMP, T_QuillaneDataStream* pBuffer,
                                             uint64_t bufferSize, const T_QuillaneStreamTag* pTags, int32_t count);

/* ---- Rendering ----------------------------------------------------------------------------------- */

/* T_StreamRenderParam.RemapMode; any other value means cubic. */
enum { QREMPMD_Nearest = 1, QREMPMD_Linear = 2, QREMPMD_Cubic = 3 };

/* One stabilised frame to render (caller-owned, read only). */
typedef struct T_StreamRenderParam {
    /* 0 progressive; 1 or 2: the bitmaps hold that field alone; FLD_Weaved plus 1 or 2: the
     * bitmaps hold a whole frame, field 1 on its even rows, and the value names the field
     * rendered first */
    int32_t Field;
    T_Bitmap Src; /* the unprocessed frame */
    T_Bitmap Tar; /* the output; its element type must be Src's */
    float ViewRotation; /* extra rotation of the output in radians; 0 for none */
    float ViewZoom;     /* extra zoom of the output; below 1e-5 (0 included) means 1 */
    int32_t RemapMode;  /* QREMPMD_* */
} T_StreamRenderParam;

/* Renders frame frameNumber of the stream's camera path from Src into Tar (plane 0 of each).
 * A frame without a record renders with the identity matrix and zoom 1. Fails with
 * QUILLANE_E_POINTER for a null stream, param or bitmap data, QUILLANE_E_NOTSUPPORTED for
 * a format outside the table, QUILLANE_E_INVALIDARG for bad bitmap sizes or pitches or
 * element types that differ, QUILLANE_E_BADSTREAM for a damaged stream (nothing outside
 * StreamSize bytes is read), QUILLANE_E_UNEXPECTED when the image library fails. */
QUILLANE_API int32_t QuillaneStreamRenderFrame(const T_QuillaneDataStream* pDataStream, int64_t frameNumber,
                                               const T_StreamRenderParam* pParam);

/* ---- Rolling-shutter correction ------------------------------------------------------------ */

/* Further status codes of the rolling-shutter exports. */
/* A progress callback asked to stop. */
#define QUILLANE_E_ABORT ((int32_t)0x80004004)
/* The call re-entered from inside a frame callback on the same thread. */
#define QUILLANE_E_REENTRY ((int32_t)0x8000000A)

/* Size check of a public record, usable by C99 and C++. */
#if defined(__cplusplus)
#define QUILLANE_SIZE_CHECK(type, bytes) static_assert(sizeof(type) == (bytes), #type " size")
#elif defined(__STDC_VERSION__) && __STDC_VERSION__ >= 201112L
#define QUILLANE_SIZE_CHECK(type, bytes) _Static_assert(sizeof(type) == (bytes), #type " size")
#else
#define QUILLANE_SIZE_CHECK_JOIN2(a, b) a##b
#define QUILLANE_SIZE_CHECK_JOIN(a, b) QUILLANE_SIZE_CHECK_JOIN2(a, b)
#define QUILLANE_SIZE_CHECK(type, bytes) \
    typedef char QUILLANE_SIZE_CHECK_JOIN(type##_SizeCheck, __LINE__)[sizeof(type) == (bytes) ? 1 : -1]
#endif

/* One rolling-shutter object per clip, fixed to a frame size, field order and frame rate. */
typedef struct T_Unshear T_Unshear;

/* A frame request of the object (read only for the client, 24 bytes). */
typedef struct T_UnshearFrameArguments {
    int32_t Width;       /* size the object wants */
    int32_t Height;
    uint32_t Format;     /* enum QuillaneFormat */
    uint32_t Field;      /* 0 progressive; else a field order of the object whose bit 1 or 2
                            names the field to take from the client's woven frame */
    int64_t FrameNumber; /* a frame of the clip (frames, not fields) */
} T_UnshearFrameArguments;
QUILLANE_SIZE_CHECK(T_UnshearFrameArguments, 24);

/* A frame the client pushes (88 bytes): any size of at least 8 x 8, any format that the
 * engine converts from; it is scaled and converted to the request. */
typedef struct T_UnshearFrameImage {
    int32_t Field;  /* 0 progressive; any other value: a woven interlaced frame */
    T_Bitmap Image;
} T_UnshearFrameImage;
QUILLANE_SIZE_CHECK(T_UnshearFrameImage, 88);

/* Handed to the frame callback; valid only until that callback returns. Returns 0 or a
 * failure status. */
typedef int32_t (*UnshearPushFrameFunc)(T_Unshear* pUJ, void* pPushFrameHandle, int64_t frameNumber,
                                        const T_UnshearFrameImage* pPF);

/* The client's frame source: reads frame pArgs->FrameNumber, calls
 * push(pUJ, pPushFrameHandle, pArgs->FrameNumber, &image) and returns push's status or its
 * own. A negative return fails the operation that needed the frame; returning 0 without a
 * push fails it too. With the default render system it may run on several engine threads
 * at once; it must not call set, estimate or render of its object. */
typedef int32_t (*UnshearFrameCallback)(T_Unshear* pUJ, const T_UnshearFrameArguments* pArgs,
                                        UnshearPushFrameFunc push, void* pPushFrameHandle);

/* Progress of an estimate: current is the last frame handed in, first and end the frame
 * range (end exclusive). Returning QUILLANE_E_ABORT stops the estimate; other negative
 * values are ignored. */
typedef int32_t (*UnshearProgressCallback)(const T_Unshear* pUJ, int64_t current, int64_t first, int64_t end);

/* One frame to render (168 bytes, caller-owned). */
typedef struct T_UnshearRenderParam {
    int32_t Field; /* must equal the field order given at creation */
    T_Bitmap Tar;  /* the output, of the object's size */
    T_Bitmap Src;  /* optional source of the requested frame; empty when its Format is 0 */
} T_UnshearRenderParam;
QUILLANE_SIZE_CHECK(T_UnshearRenderParam, 168);

/* Value types of QuillaneSetUnshearValue (set) and QuillaneGetUnshearValue (get), with the
 * option or result size in bytes. */
enum {
    UJVTyp_UserData = 1,          /* set (not while performing), get; 8: client context */
    UJVTyp_FrameCallback = 2,     /* set (not while performing), get; 8: pOption is the
                                     UnshearFrameCallback itself */
    UJVTyp_ShutterSpeed = 3,      /* set, get; 4: float, 1 <= v < 1000 */
    UJVTyp_AutoShutterSpeed = 4,  /* set, get; 1: bool */
    UJVTyp_ShutterMeanSpeed = 5,  /* get; 4: float mean of the measured speeds (1.0 without) */
    UJVTyp_FrameNumberRange = 6,  /* set, get; 16: {int64 first, int64 end}, end exclusive */
    UJVTyp_Method = 7,            /* set, get; 4: int32 UJMthTyp_* */
    UJVTyp_NeedsEstimation = 8,   /* get; 1: bool */
    UJVTyp_BorderFillMode = 9,    /* set, get; 4: int32 UJBFILMD_* */
    UJVTyp_RemapMode = 10,        /* set, get; 4: int32 QREMPMD_* */
    UJVTyp_SplitscreenView = 11,  /* set; 4: int32 UJSPLIT_* */
    UJVTyp_MethodAvailable = 13,  /* get; 4, pArg int32 method (4): 1 when it can run */
    UJVTyp_Count = 14,            /* get; 4: int32 count of cache flushes */
    UJVTyp_GpuDeviceCount = 15,   /* set (not while performing), get; 4: int32, clamped 0..3 */
    UJVTyp_EnableFrameCallback = 16, /* set, get; 1: bool, else frames come from Src */
    UJVTyp_HasLatency = 17,       /* get; 1: bool */
    UJVTyp_FrameReady = 18,       /* get; 1, pArg int64 frame (8): are the frames it needs present */
    UJVTyp_Latency = 19,          /* get; 4: int32 frames by which rendering trails */
    UJVTyp_RenderSystem = 20,     /* set before the method or the first render; 4: UJRSYS_* */
    UJVTyp_TrackedFrames = 21     /* get; 8: int64 frames of the range whose feature points are
                                     tracked (read while estimating: the search's progress) */
};

/* UJVTyp_Method. */
enum {
    UJMthTyp_PTek_OF = 1,     /* dense GPU optical flow, else tracked feature points */
    UJMthTyp_PTek_FP = 2,     /* tracked feature points */
    UJMthTyp_PTek_OF_Fast = 3 /* the flows of method 1 with the analysis of method 2 */
};

/* UJVTyp_RenderSystem. */
enum {
    UJRSYS_Maximum = 1,    /* default: frame callbacks from any engine thread */
    UJRSYS_SyncPreload = 2, /* frames around the requested one are fetched before a render */
    UJRSYS_Latency1 = 3,   /* frames come from Src; rendering trails the request */
    UJRSYS_Latency2 = 4,
    UJRSYS_Latency3 = 5
};

/* UJVTyp_BorderFillMode. */
enum { UJBFILMD_None = 0, UJBFILMD_Inpaint = 1, UJBFILMD_Reflect = 2, UJBFILMD_Replicate = 3 };

/* UJVTyp_SplitscreenView. */
enum { UJSPLIT_OnlySource = -1, UJSPLIT_None = 0, UJSPLIT_LeftToRight = 1, UJSPLIT_TopToBottom = 2 };

/* Fails with QUILLANE_E_POINTER for a null ppUJ, QUILLANE_E_INVALIDARG for a non-null *ppUJ,
 * a size below 1 or a rate outside (0, 1e9), QUILLANE_E_NOTSUPPORTED for a field order other
 * than 0 or FLD_Weaved with 1 or 2, QUILLANE_E_ACCESSDENIED before QuillaneVersion.
 * pixelAspect is not read. */
QUILLANE_API int32_t QuillaneCreateUnshear(T_Unshear** ppUJ, int32_t width, int32_t height, int32_t fieldOrder,
                                           float pixelAspect, float rate);
/* Frees the object; no other thread may be inside one of its exports or callbacks. */
QUILLANE_API int32_t QuillaneDeleteUnshear(T_Unshear* pUJ);
/* Returns 0, 1 when an unsupported value was replaced by its default, or a failure. */
QUILLANE_API int32_t QuillaneSetUnshearValue(T_Unshear* pUJ, int32_t type, const void* pArg, int32_t argSize,
                                             const void* pOption, int32_t optionSize);
QUILLANE_API int32_t QuillaneGetUnshearValue(T_Unshear* pUJ, int32_t type, const void* pArg, int32_t argSize,
                                             void* pResult, int32_t resultSize);
/* Measures the shutter speed over the frame range; progress may be null. Returns 0,
 * QUILLANE_E_ABORT when progress stopped it, or a failure. */
QUILLANE_API int32_t QuillaneEstimateUnshearShutterSpeed(T_Unshear* pUJ, UnshearProgressCallback progress);
/* Renders frame frameNumber corrected into pParam->Tar. Returns 0, 1 when the source frame
 * was written instead (latency frames still missing), QUILLANE_E_REENTRY from inside a
 * frame callback, or a failure. */
QUILLANE_API int32_t QuillaneUnshearRenderFrame(T_Unshear* pUJ, int64_t frameNumber, T_UnshearRenderParam* pParam);

#ifdef __cplusplus
}
#endif

#endif /* QUILLANE_H */
