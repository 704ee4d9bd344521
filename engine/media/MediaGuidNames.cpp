// Name tables of the media GUIDs and the channel positions. Look-ups are binary searches over
// an index sorted once at load by the 16 stored bytes of each GUID.
#include "media/MediaGuidNames.h"

#include <algorithm>
#include <array>

#include "values/ElementCopy.h"

namespace Orvane::Media {

namespace {

// The # operator turns the argument into text as written, so MEDIA_GUID_ROW(StreamType_Video)
// gives { StreamType_Video, "StreamType_Video" }. The identifier is therefore also the text a
// look-up returns, and renaming a constant changes the diagnostic output.
#define MEDIA_GUID_ROW(name) \
    { name, #name }

// Rows may stand in any order, because look-ups go through the sorted index. The GUIDs must
// differ, though: two rows with an equal GUID compare as equal, std::sort fixes no order between
// them, and the search returns whichever it probes first.
const MediaGuidName kMediaGuidNames[] = {
    MEDIA_GUID_ROW(StreamType),
    MEDIA_GUID_ROW(StreamType_Video),
    MEDIA_GUID_ROW(StreamType_Audio),
    MEDIA_GUID_ROW(MediaStatusType),
    MEDIA_GUID_ROW(MediaStatusType_Stopping),
    MEDIA_GUID_ROW(MediaStatusType_Stopped),
    MEDIA_GUID_ROW(MediaStatusType_Pausing),
    MEDIA_GUID_ROW(MediaStatusType_Paused),
    MEDIA_GUID_ROW(MediaStatusType_Running),
    MEDIA_GUID_ROW(MediaStatusType_Ready),
    MEDIA_GUID_ROW(MediaStatusType_Error),
    MEDIA_GUID_ROW(MediaStatusType_Completed),
    MEDIA_GUID_ROW(MediaFormatComponent_Chroma),
    MEDIA_GUID_ROW(MediaFormatComponent_Luminance),
    MEDIA_GUID_ROW(MediaFormatComponent_ChromaLuminance),
    MEDIA_GUID_ROW(MediaSplitscreenValue_OnlySource),
    MEDIA_GUID_ROW(MediaSplitscreenValue_OnlyTarget),
    MEDIA_GUID_ROW(MediaSplitscreenValue_LeftToRight),
    MEDIA_GUID_ROW(MediaSplitscreenValue_TopToBottom),
    MEDIA_GUID_ROW(MediaSplitscreenValue_LeftToRightSplit),
    MEDIA_GUID_ROW(MediaSplitscreenValue_TopToBottomSplit),
    MEDIA_GUID_ROW(MediaSplitscreenValue_SourceWithOverlay),
    MEDIA_GUID_ROW(MediaSplitscreenValue_TargetWithOverlay),
    MEDIA_GUID_ROW(MediaSplitscreenValue_RightToLeftSplit),
    MEDIA_GUID_ROW(MediaSplitscreenValue_BottomToTopSplit),
    MEDIA_GUID_ROW(MediaSplitscreenValue_LeftPart),
    MEDIA_GUID_ROW(MediaSplitscreenValue_RightPart),
    MEDIA_GUID_ROW(MediaSplitscreenValue_TopPart),
    MEDIA_GUID_ROW(MediaSplitscreenValue_BottomPart),
    MEDIA_GUID_ROW(MediaFormat_BGRA_UNIT8),
    MEDIA_GUID_ROW(MediaFormat_BGRX_UNIT8),
    MEDIA_GUID_ROW(MediaFormat_BGR_UNIT8),
    MEDIA_GUID_ROW(MediaFormat_BGR_UNIT16),
    MEDIA_GUID_ROW(MediaFormat_RGB_UNIT16),
    MEDIA_GUID_ROW(MediaFormat_BGRA_UNIT16),
    MEDIA_GUID_ROW(MediaFormat_BGRA_FLOAT32),
    MEDIA_GUID_ROW(MediaFormat_ARGB_UNIT8),
    MEDIA_GUID_ROW(MediaFormat_ARGB_UNIT16),
    MEDIA_GUID_ROW(MediaFormat_VUYA444),
    MEDIA_GUID_ROW(MediaFormat_VUYA444_INT16),
    MEDIA_GUID_ROW(MediaFormat_VUYA444_FLOAT32),
    MEDIA_GUID_ROW(MediaFormat_VUY444),
    MEDIA_GUID_ROW(MediaFormat_VUY444_INT16),
    MEDIA_GUID_ROW(MediaFormat_VUY444_FLOAT32),
    MEDIA_GUID_ROW(MediaFormat_YUYV422),
    MEDIA_GUID_ROW(MediaFormat_YUYV422_INT10),
    MEDIA_GUID_ROW(MediaFormat_YUYV422A12),
    MEDIA_GUID_ROW(MediaFormat_YUYV422A12_INT10),
    MEDIA_GUID_ROW(MediaFormat_YUYV422P2),
    MEDIA_GUID_ROW(MediaFormat_YUYV422P2_INT16),
    MEDIA_GUID_ROW(MediaFormat_UYVY422),
    MEDIA_GUID_ROW(MediaFormat_Gray_UNIT8),
    MEDIA_GUID_ROW(MediaFormat_Gray_UNIT16),
    MEDIA_GUID_ROW(MediaFormat_Gray_FLOAT32),
    MEDIA_GUID_ROW(MediaFormat_UV_FLOAT32),
    MEDIA_GUID_ROW(MediaFormat_UV_SINT16),
    MEDIA_GUID_ROW(MediaFormat_YUV420P),
    MEDIA_GUID_ROW(MediaFormat_YUV422P),
    MEDIA_GUID_ROW(MediaFormat_YUV444P),
    MEDIA_GUID_ROW(MediaFormat_YUV422P_INT10),
    MEDIA_GUID_ROW(MediaFormat_YUV422P_INT16),
    MEDIA_GUID_ROW(MediaFormat_YUV444P_INT16),
    MEDIA_GUID_ROW(MediaFormat_YUVA444P_INT16),
    MEDIA_GUID_ROW(MediaFormat_Alpha_UNIT8),
    MEDIA_GUID_ROW(MediaFormat_Alpha_UNIT16),
    MEDIA_GUID_ROW(MediaFormat_Alpha_FLOAT32),
    MEDIA_GUID_ROW(MediaFormat_C1_SINT16),
    MEDIA_GUID_ROW(MediaFormat_C1_SINT32),
    MEDIA_GUID_ROW(MediaFormat_C1_FLOAT32),
    MEDIA_GUID_ROW(MediaFormat_C2_SINT16),
    MEDIA_GUID_ROW(MediaFormat_C2_SINT32),
    MEDIA_GUID_ROW(MediaFormat_C2_FLOAT32),
    MEDIA_GUID_ROW(MediaFormat_C3_SINT16),
    MEDIA_GUID_ROW(MediaFormat_C3_SINT32),
    MEDIA_GUID_ROW(MediaFormat_C3_FLOAT32),
    MEDIA_GUID_ROW(MediaFormat_C4_SINT16),
    MEDIA_GUID_ROW(MediaFormat_C4_SINT32),
    MEDIA_GUID_ROW(MediaFormat_C4_FLOAT32),
    MEDIA_GUID_ROW(MediaFormat_C5_SINT16),
    MEDIA_GUID_ROW(MediaFormat_C5_SINT32),
    MEDIA_GUID_ROW(MediaFormat_C5_FLOAT32),
    MEDIA_GUID_ROW(MediaFormat_C6_SINT16),
    MEDIA_GUID_ROW(MediaFormat_C6_SINT32),
    MEDIA_GUID_ROW(MediaFormat_C6_FLOAT32),
    MEDIA_GUID_ROW(MediaFormat_C7_SINT16),
    MEDIA_GUID_ROW(MediaFormat_C7_SINT32),
    MEDIA_GUID_ROW(MediaFormat_C7_FLOAT32),
    MEDIA_GUID_ROW(MediaFormat_C8_SINT16),
    MEDIA_GUID_ROW(MediaFormat_C8_SINT32),
    MEDIA_GUID_ROW(MediaFormat_C8_FLOAT32),
    MEDIA_GUID_ROW(MediaFormat_P2_SINT16),
    MEDIA_GUID_ROW(MediaFormat_P3_SINT16),
    MEDIA_GUID_ROW(MediaFormat_P4_SINT16),
    MEDIA_GUID_ROW(MediaFormat_P5_SINT16),
    MEDIA_GUID_ROW(MediaFormat_P6_SINT16),
    MEDIA_GUID_ROW(MediaFormat_P7_SINT16),
    MEDIA_GUID_ROW(MediaFormat_P8_SINT16),
    MEDIA_GUID_ROW(MediaFormat_P2_FLOAT32),
    MEDIA_GUID_ROW(MediaFormat_P3_FLOAT32),
    MEDIA_GUID_ROW(MediaFormat_P4_FLOAT32),
    MEDIA_GUID_ROW(MediaFormat_P5_FLOAT32),
    MEDIA_GUID_ROW(MediaFormat_P6_FLOAT32),
    MEDIA_GUID_ROW(MediaFormat_P7_FLOAT32),
    MEDIA_GUID_ROW(MediaFormat_P8_FLOAT32),
    MEDIA_GUID_ROW(FramePacking_Standard),
    MEDIA_GUID_ROW(FramePacking_S3D_SideBySide),
    MEDIA_GUID_ROW(FramePacking_S3D_TopBottom),
    MEDIA_GUID_ROW(CameraType_Standard),
    MEDIA_GUID_ROW(CameraType_Spherical),
    MEDIA_GUID_ROW(MediaDisplayType_AnaglpyhRC),
    MEDIA_GUID_ROW(MediaDisplayType_OnlyLeftEye),
    MEDIA_GUID_ROW(MediaDisplayType_OnlyRightEye),
    MEDIA_GUID_ROW(MediaColorimetry),
    MEDIA_GUID_ROW(MediaColorimetry_CCIR601),
    MEDIA_GUID_ROW(MediaColorimetry_ITU709),
    MEDIA_GUID_ROW(MediaAlphaMatte_White),
    MEDIA_GUID_ROW(MediaAlphaMatte_Black),
    MEDIA_GUID_ROW(DecoImageKey_Source),
    MEDIA_GUID_ROW(DecoImageKey_Target),
    MEDIA_GUID_ROW(MediaKeyframe_Value),
    MEDIA_GUID_ROW(MediaKeyframe_Constant),
    MEDIA_GUID_ROW(MediaKeyframe_Linear),
    MEDIA_GUID_ROW(MediaKeyframe_Cubic),
    MEDIA_GUID_ROW(MediaKeyframe_Bezier),
    MEDIA_GUID_ROW(MediaParameter_Contrast),
    MEDIA_GUID_ROW(MediaParameter_Brightness),
    MEDIA_GUID_ROW(MediaParameter_Saturation),
    MEDIA_GUID_ROW(MediaParameter_WhiteBalance),
    MEDIA_GUID_ROW(MediaParamMap_Source0Frame),
    MEDIA_GUID_ROW(MediaParamMap_Source1Frame),
    MEDIA_GUID_ROW(MediaParamMap_Target0Frame),
    MEDIA_GUID_ROW(MediaParamMap_Mask0Frame),
    MEDIA_GUID_ROW(MediaContainerType),
    MEDIA_GUID_ROW(MediaContainerType_MP4),
    MEDIA_GUID_ROW(MediaContainerType_MOV),
    MEDIA_GUID_ROW(MediaContainerType_AVI),
    MEDIA_GUID_ROW(MediaContainerType_JPEG),
    MEDIA_GUID_ROW(MediaContainerType_TIFF),
    MEDIA_GUID_ROW(MediaModuleType),
    MEDIA_GUID_ROW(MediaModuleType_FFmpeg),
    MEDIA_GUID_ROW(MediaModuleType_Sequence),
    MEDIA_GUID_ROW(MediaObjectValue_EncodeProfile_NormalMedium),
    MEDIA_GUID_ROW(MediaObjectValue_EncodeProfile_NormalHigh),
    MEDIA_GUID_ROW(MediaObjectValue_EncodeProfile_NormalLow),
    MEDIA_GUID_ROW(MediaPurpose_Playback),
    MEDIA_GUID_ROW(MediaPurpose_Preview),
    MEDIA_GUID_ROW(MediaPurpose_Export),
    MEDIA_GUID_ROW(MediaCodec_EncAudio),
    MEDIA_GUID_ROW(MediaCodec_EncVideo),
    MEDIA_GUID_ROW(MediaCodec_H264),
    MEDIA_GUID_ROW(MediaCodec_H265),
    MEDIA_GUID_ROW(MediaCodec_AAC),
    MEDIA_GUID_ROW(MediaCodec_MJPEG),
    MEDIA_GUID_ROW(MediaCodec_PRORES),
    MEDIA_GUID_ROW(MediaCodec_PCM16LE),
    MEDIA_GUID_ROW(MediaCodec_AC3),
    MEDIA_GUID_ROW(MediaCodec_ALAC),
    MEDIA_GUID_ROW(MediaCodec_Intel420),
    MEDIA_GUID_ROW(MediaCodec_CanopusHQ),
    MEDIA_GUID_ROW(MediaCodec_CanopusHQX),
    MEDIA_GUID_ROW(MediaPrimitiveType_PointList),
    MEDIA_GUID_ROW(MediaPrimitiveType_LineList),
    MEDIA_GUID_ROW(MediaPrimitiveType_LineStrip),
    MEDIA_GUID_ROW(MediaPrimitiveType_TriangleList),
    MEDIA_GUID_ROW(MediaPrimitiveType_TriangleStrip),
    MEDIA_GUID_ROW(MediaPrimitiveType_TriangleFan),
};

#undef MEDIA_GUID_ROW

// Taken from the array so that the loop bounds and the size of the index follow the rows. It is a
// template argument of std::array below and so must be a compile-time constant.
constexpr int32_t kMediaGuidNameCount = static_cast<int32_t>(std::size(kMediaGuidNames));
// Stops the build when a row is added or removed without changing this number. A constant added
// only to MediaGuids.h is not caught here: it has no row, and GetMediaGuidName hands it to
// NameFromGuid.
static_assert(kMediaGuidNameCount == 166);

// Channel positions in code order, so the code is the index.
const char* const kLayoutBNames[kLayoutBCount] = {
    "LayoutB_Null",
    "LayoutB_FrontLeft",
    "LayoutB_FrontRight",
    "LayoutB_FrontCenter",
    "LayoutB_LowFrequency",
    "LayoutB_BackLeft",
    "LayoutB_BackRight",
    "LayoutB_BackCenter",
    "LayoutB_FrontLeftOfCenter",
    "LayoutB_FrontRightOfCenter",
    "LayoutB_SideLeft",
    "LayoutB_SideRight",
    "LayoutB_TopCenter",
    "LayoutB_TopFrontLeft",
    "LayoutB_TopFrontRight",
    "LayoutB_TopFrontCenter",
    "LayoutB_TopBackLeft",
    "LayoutB_TopBackRight",
    "LayoutB_TopBackCenter",
};

// Element k of the result is the row number of the k-th lowest GUID. Sorting row numbers instead
// of rows leaves the table itself const and in declaration order.
const std::array<int16_t, kMediaGuidNameCount>& SortedMediaGuidIndex() {
    // A local static is initialised by the first call, and concurrent first callers wait for that
    // one initialisation. A look-up made while another file's globals are still being initialised
    // therefore also gets a finished index.
    static const std::array<int16_t, kMediaGuidNameCount> index = [] {
        std::array<int16_t, kMediaGuidNameCount> result{};
        // Starts from 0, 1, 2 ... 165. The sort only rearranges these numbers, so each row stays
        // in the index exactly once; int16_t reaches 32767, far above the last row.
        for (int32_t i = 0; i < kMediaGuidNameCount; ++i) result[i] = static_cast<int16_t>(i);
        // The arguments are row numbers, not GUIDs. std::sort needs a strict "less than", so equal
        // GUIDs must give false, and the search has to use the same CompareGuid order or its
        // halving would drop the wrong side.
        std::sort(result.begin(), result.end(), [](int16_t a, int16_t b) {
            return Tessary::CompareGuid(kMediaGuidNames[a].Guid, kMediaGuidNames[b].Guid) < 0;
        });
        return result;
    }();
    return index;
}

// Exists for the side effect of its initialiser: the comma expression builds the index at load and
// then yields true. Nothing reads the variable, hence maybe_unused.
[[maybe_unused]] const bool gbMediaGuidNameTablesReady = (InitMediaGuidNameTables(), true);

}  // namespace

// Calling the accessor is enough to build the index, so the result is dropped. kLayoutBNames needs
// no preparation, being addressed directly by code.
void InitMediaGuidNameTables() {
    (void)SortedMediaGuidIndex();
}

// A hit returns a string literal that lives as long as the program and leaves buffer untouched.
// The fallback may return buffer itself, so the caller must keep it alive while using the result.
const char* GetMediaGuidName(const GUID& guid, char* buffer, size_t bufferSize) {
    const auto& index = SortedMediaGuidIndex();
    // The search range is half-open, [low, high): entries before low are smaller than guid,
    // entries from high on are greater. 166 rows need at most 8 probes.
    int32_t low = 0;
    int32_t high = kMediaGuidNameCount;
    while (low < high) {
        // The first probe is (0 + 166) / 2 = 83. If that entry is smaller, low becomes 84 and the
        // next probe is 125; if it is greater, high becomes 83 and the next probe is 41.
        const int32_t middle = (low + high) / 2;
        const MediaGuidName& entry = kMediaGuidNames[index[middle]];
        const int order = Tessary::CompareGuid(entry.Guid, guid);
        if (order < 0) {
            // The probed entry is ruled out, so low must pass it. With low = middle the loop would
            // not end once high is low + 1, because middle would then equal low again.
            low = middle + 1;
        } else if (order > 0) {
            high = middle;
        } else {
            return entry.Name;
        }
    }
    // Reached when the range is empty, that is for a GUID without a row, such as
    // MediaRefColor_Black.
    return Tessary::NameFromGuid(&guid, buffer, bufferSize);
}

const char* GetLayoutBName(int32_t code) {
    // Codes -1 and 19 give a null pointer, while code 0 gives the text "LayoutB_Null"; callers
    // must not confuse the two answers.
    if (code < 0 || code >= kLayoutBCount) return nullptr;
    // The array is sized by kLayoutBCount, so a new position needs its enum value, the count and
    // its name together. A missing last name would leave a null pointer in the array.
    return kLayoutBNames[code];
}

int32_t GetMediaGuidNameCount() {
    return kMediaGuidNameCount;
}

// The position is a rank in GUID order, not a row of kMediaGuidNames. Walking 0 to count - 1
// visits each row once; the pointer leads into the static table and must not be freed.
const MediaGuidName* GetMediaGuidNameAt(int32_t position) {
    if (position < 0 || position >= kMediaGuidNameCount) return nullptr;
    return &kMediaGuidNames[SortedMediaGuidIndex()[position]];
}

}  // namespace Orvane::Media
