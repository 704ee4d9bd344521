/*
 * Checks the arithmetic that describes a media buffer: bytes, pitch and rows of each plane, the
 * two eye views of a stereo frame, and the frame size and pixel aspect ratio each packing leads
 * to. The stereo views build on the plane layout, since a view's offset follows from the bits and
 * rows of each plane. The tests compare results with hand-computed tables and preload outputs to
 * tell written values from untouched ones. Refusals are checked twice, by return value and by the
 * diagnostic text captured from standard error. No pixel memory is needed, because only addresses
 * are compared.
 */
#include <gtest/gtest.h>

#include <cstring>
#include <string>
#include <vector>

#include "TessaryTest.h"
#include "media/MediaGuidNames.h"
#include "media/PlaneLayout.h"
#include "runtime/DebugOutput.h"

using namespace Orvane::Media;
using Orvane::Tessary::E_FAIL;
using Orvane::Tessary::E_NOT_SUPPORTED_BY_INSTANCE;
using Orvane::Tessary::E_POINTER;
using Orvane::Tessary::GUID_Null;
using Orvane::Tessary::MakeGuid;
using Orvane::Tessary::S_OK;

namespace {

class PlaneLayoutTest : public TessaryTesting::TessaryTest {
protected:
    // Warnings and errors are both switched on, as the tests search the captured text for them;
    // with either level off, a correct refusal would fail its text check.
    void SetUp() override {
        TessaryTest::SetUp();
        SetDiagnosticLevel(Orvane::Tessary::DebugLevel_Warning | Orvane::Tessary::DebugLevel_Error);
    }

    // Runs fn with standard error captured and returns what it wrote.
    template <class Fn>
    std::string Diagnostics(Fn&& fn) {
        // The callback runs to its end between start and stop, so the string holds just the output
        // of that call. Callers that ignore the string use this only to run a call that is
        // expected to complain.
        StartCapture();
        fn();
        return StopCapture();
    }
};

// The four vectors hold one entry per plane and must be equally long: the length of pitches serves
// as the expected plane count, and the others are indexed with it.
struct VideoCase {
    const GUID* format;
    int32_t width;
    int32_t height;
    std::vector<int32_t> pitches;
    std::vector<int64_t> sizes;
    std::vector<int32_t> bits;
    std::vector<int32_t> rows;
};

// A row takes width x bits / 8 bytes, rounded up first to a whole byte and then to 16. The 4 bits
// of a YUV420P chroma plane are counted per pixel of the full width: 17 pixels make 68 bits, so 9
// bytes and a pitch of 16, and 16 x 5 / 2 gives 40 bytes. A 0x0 frame is accepted and still has
// its one plane, with pitch and size 0.
TEST_F(PlaneLayoutTest, VideoPlanesRoundTheRowUpToSixteenBytes) {
    const VideoCase cases[] = {
        {&MediaFormat_BGR_UNIT8, 1, 1, {16}, {16}, {24}, {1}},
        {&MediaFormat_BGR_UNIT8, 6, 2, {32}, {64}, {24}, {2}},  // 18 bytes
        {&MediaFormat_YUV420P, 1920, 1080, {1920, 960, 960}, {2073600, 518400, 518400}, {8, 4, 4}, {1080, 540, 540}},
        // Odd height: plane bytes are pitch x height / 2, rows height / 2, both truncated.
        {&MediaFormat_YUV420P, 17, 5, {32, 16, 16}, {160, 40, 40}, {8, 4, 4}, {5, 2, 2}},
        {&MediaFormat_Gray_UNIT8, 17, 3, {32}, {96}, {8}, {3}},
        {&MediaFormat_Alpha_UNIT8, 16, 1, {16}, {16}, {8}, {1}},
        {&MediaFormat_Gray_UNIT16, 7, 1, {16}, {16}, {16}, {1}},
        {&MediaFormat_Alpha_UNIT16, 9, 1, {32}, {32}, {16}, {1}},
        {&MediaFormat_UYVY422, 9, 1, {32}, {32}, {16}, {1}},
        {&MediaFormat_YUYV422, 9, 1, {32}, {32}, {16}, {1}},
        {&MediaFormat_VUY444, 11, 1, {48}, {48}, {24}, {1}},
        {&MediaFormat_BGRA_UNIT8, 5, 2, {32}, {64}, {32}, {2}},
        {&MediaFormat_ARGB_UNIT8, 5, 1, {32}, {32}, {32}, {1}},
        {&MediaFormat_BGRX_UNIT8, 4, 1, {16}, {16}, {32}, {1}},
        {&MediaFormat_Gray_FLOAT32, 5, 1, {32}, {32}, {32}, {1}},
        {&MediaFormat_Alpha_FLOAT32, 5, 1, {32}, {32}, {32}, {1}},
        {&MediaFormat_VUYA444, 5, 1, {32}, {32}, {32}, {1}},
        {&MediaFormat_YUYV422_INT10, 5, 1, {32}, {32}, {32}, {1}},
        {&MediaFormat_UV_SINT16, 5, 1, {32}, {32}, {32}, {1}},
        {&MediaFormat_RGB_UNIT16, 3, 1, {32}, {32}, {48}, {1}},
        {&MediaFormat_BGR_UNIT16, 3, 1, {32}, {32}, {48}, {1}},
        {&MediaFormat_VUY444_INT16, 3, 1, {32}, {32}, {48}, {1}},
        {&MediaFormat_BGRA_UNIT16, 3, 1, {32}, {32}, {64}, {1}},
        {&MediaFormat_ARGB_UNIT16, 3, 1, {32}, {32}, {64}, {1}},
        {&MediaFormat_VUYA444_INT16, 3, 1, {32}, {32}, {64}, {1}},
        {&MediaFormat_UV_FLOAT32, 3, 1, {32}, {32}, {64}, {1}},
        {&MediaFormat_VUY444_FLOAT32, 3, 1, {48}, {48}, {96}, {1}},
        {&MediaFormat_BGRA_FLOAT32, 3, 1, {48}, {48}, {128}, {1}},
        {&MediaFormat_VUYA444_FLOAT32, 3, 1, {48}, {48}, {128}, {1}},
        {&MediaFormat_YUV444P, 3, 2, {16, 16, 16}, {32, 32, 32}, {8, 8, 8}, {2, 2, 2}},
        {&MediaFormat_YUV444P_INT16, 9, 2, {32, 32, 32}, {64, 64, 64}, {16, 16, 16}, {2, 2, 2}},
        {&MediaFormat_YUVA444P_INT16, 9, 1, {32, 32, 32, 32}, {32, 32, 32, 32}, {16, 16, 16, 16}, {1, 1, 1, 1}},
        {&MediaFormat_YUYV422P2, 17, 1, {32, 32}, {32, 32}, {8, 8}, {1, 1}},
        {&MediaFormat_YUYV422P2_INT16, 8, 1, {16, 16}, {16, 16}, {16, 16}, {1, 1}},
        {&MediaFormat_Gray_UNIT8, 0, 0, {0}, {0}, {8}, {0}},
    };
    for (const VideoCase& c : cases) {
        const std::string name = GetMediaGuidName(*c.format, nullptr, 0);
        SCOPED_TRACE(name + " " + std::to_string(c.width) + "x" + std::to_string(c.height));
        const int32_t n = static_cast<int32_t>(c.pitches.size());
        // There is room for four planes in each case, so the entries past the format's own count
        // must keep their -1.
        int32_t alignments[4] = {-1, -1, -1, -1}, pitches[4] = {-1, -1, -1, -1}, bits[4] = {-1, -1, -1, -1},
                rows[4] = {-1, -1, -1, -1};
        int64_t sizes[4] = {-1, -1, -1, -1};
        // A wrong count ends the test here, since n decides below which entries should have been
        // written.
        ASSERT_EQ(GetFormatVideoPlaneLayout(*c.format, c.width, c.height, 4, alignments, pitches, sizes, bits, rows),
                  n);
        for (int32_t i = 0; i < 4; ++i) {
            EXPECT_EQ(alignments[i], i < n ? 16 : -1) << "plane " << i;
            EXPECT_EQ(pitches[i], i < n ? c.pitches[i] : -1) << "plane " << i;
            EXPECT_EQ(sizes[i], i < n ? c.sizes[i] : -1) << "plane " << i;
            EXPECT_EQ(bits[i], i < n ? c.bits[i] : -1) << "plane " << i;
            EXPECT_EQ(rows[i], i < n ? c.rows[i] : -1) << "plane " << i;
        }
        // Every output array may be left out.
        EXPECT_EQ(
            GetFormatVideoPlaneLayout(*c.format, c.width, c.height, n, nullptr, nullptr, nullptr, nullptr, nullptr), n);
    }
}

TEST_F(PlaneLayoutTest, VideoLayoutRefusalsWriteNothing) {
    // The same array goes through all the refusals and is checked after each group, so a stray
    // write is pinned to its group.
    int32_t pitches[4] = {-1, -1, -1, -1};
    // maxPlanes 0 asks for the count only.
    EXPECT_EQ(GetFormatVideoPlaneLayout(MediaFormat_YUV420P, 64, 64, 0, nullptr, pitches, nullptr, nullptr, nullptr),
              3);
    EXPECT_EQ(pitches[0], -1);

    // Three planes do not fit in two entries. The call fails as a whole instead of filling the
    // first two.
    std::string err = Diagnostics([&] {
        EXPECT_EQ(
            GetFormatVideoPlaneLayout(MediaFormat_YUV420P, 64, 64, 2, nullptr, pitches, nullptr, nullptr, nullptr), -1);
    });
    EXPECT_NE(err.find("-ERROR- Planes-Count 3 out of Range 2\n"), std::string::npos) << err;
    EXPECT_EQ(pitches[0], -1);

    // The list mixes video formats that have no layout, an audio format, a stream type and the
    // null GUID; all take the same warning path and return -1.
    const GUID* unsupported[] = {
        &MediaFormat_YUYV422A12,    &MediaFormat_YUYV422A12_INT10, &MediaFormat_YUV422P, &MediaFormat_YUV422P_INT10,
        &MediaFormat_YUV422P_INT16, &MediaFormat_C2_SINT16,        &StreamType_Video,    &GUID_Null};
    for (const GUID* format : unsupported) {
        err = Diagnostics([&] {
            EXPECT_EQ(GetFormatVideoPlaneLayout(*format, 64, 64, 4, nullptr, pitches, nullptr, nullptr, nullptr), -1);
        });
        // The expected text comes from the same naming function. Forty bytes hold the 36
        // characters of a written-out GUID and its terminator.
        char name[40];
        const std::string expected =
            std::string("-WARN- Unsupported Video Format: ") + GetMediaGuidName(*format, name, sizeof name) + "\n";
        EXPECT_NE(err.find(expected), std::string::npos) << err;
    }
    EXPECT_EQ(pitches[0], -1);

    // Sizes whose planes cannot be described are refused, not wrapped.
    for (const auto& [w, h] : {std::pair{-1, 10}, std::pair{10, -1}, std::pair{0x7FFFFFFF, 1}}) {
        // At 16 bytes per pixel, a width of 0x7FFFFFFF needs a row of 34359738352 bytes, far more
        // than a 32-bit pitch can hold. The negative sizes must end in the same message.
        err = Diagnostics([&] {
            EXPECT_EQ(GetFormatVideoPlaneLayout(MediaFormat_BGRA_FLOAT32, w, h, 4, nullptr, pitches, nullptr, nullptr,
                                                nullptr),
                      -1);
        });
        EXPECT_NE(err.find("Invalid Video Size"), std::string::npos) << err;
    }
    EXPECT_EQ(pitches[0], -1);
}

// A C format keeps its channels in one plane, while a P format has one plane per channel. The
// plane size is samples x bytesPerSample rounded up to 16: 1001 samples of C2_SINT16 take 4004
// bytes and so 4016, and each P2_SINT16 plane takes 2002 and so 2016. Zero samples still report
// all eight planes of P8_SINT16, with size 0.
TEST_F(PlaneLayoutTest, AudioPlanes) {
    struct Case {
        const GUID* format;
        int32_t samples;
        int32_t planes;
        // Bytes per sample step within one plane: 2 x 2 = 4 for interleaved C2_SINT16, but 2 for
        // planar P2_SINT16.
        int32_t bytesPerSample;
        int64_t planeSize;
        int32_t bits;
        int32_t channels;
    };
    const Case cases[] = {
        {&MediaFormat_C2_SINT16, 1001, 1, 4, 4016, 16, 2},  {&MediaFormat_C1_SINT16, 8, 1, 2, 16, 16, 1},
        {&MediaFormat_C8_SINT32, 3, 1, 32, 96, 32, 8},      {&MediaFormat_C6_FLOAT32, 1, 1, 24, 32, 32, 6},
        {&MediaFormat_P6_FLOAT32, 1001, 6, 4, 4016, 32, 6}, {&MediaFormat_P2_SINT16, 1001, 2, 2, 2016, 16, 2},
        {&MediaFormat_P8_SINT16, 0, 8, 2, 0, 16, 8},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(GetMediaGuidName(*c.format, nullptr, 0));
        int32_t alignments[8], bytes[8], bits[8], channels = -1;
        int64_t sizes[8];
        // Only this array is preloaded, because it alone is read past the planes in use.
        std::fill(std::begin(bytes), std::end(bytes), -1);
        ASSERT_EQ(GetFormatAudioPlaneLayout(*c.format, c.samples, 8, alignments, bytes, sizes, bits, &channels),
                  c.planes);
        for (int32_t i = 0; i < c.planes; ++i) {
            EXPECT_EQ(alignments[i], 16);
            EXPECT_EQ(bytes[i], c.bytesPerSample);
            EXPECT_EQ(sizes[i], c.planeSize);
            EXPECT_EQ(bits[i], c.bits);
        }
        // With eight planes there is no spare entry, and bytes[8] would be past the end of the
        // array.
        if (c.planes < 8) {
            EXPECT_EQ(bytes[c.planes], -1);
        }
        EXPECT_EQ(channels, c.channels);
    }

    // The value stays -1 through both refusals below, which shows that the channel count is not
    // written on failure either.
    int32_t channels = -1;
    std::string err = Diagnostics([&] {
        EXPECT_EQ(
            GetFormatAudioPlaneLayout(MediaFormat_P6_FLOAT32, 10, 5, nullptr, nullptr, nullptr, nullptr, &channels),
            -1);
    });
    EXPECT_NE(err.find("Planes-Count 6 out of Range 5\n"), std::string::npos) << err;
    err = Diagnostics([&] {
        EXPECT_EQ(
            GetFormatAudioPlaneLayout(MediaFormat_BGR_UNIT8, 10, 8, nullptr, nullptr, nullptr, nullptr, &channels), -1);
    });
    EXPECT_NE(err.find("Unsupported Audio Format: MediaFormat_BGR_UNIT8\n"), std::string::npos) << err;
    EXPECT_EQ(channels, -1);
}

// A memory description over a fake base address; the views are only address arithmetic.
CVideoFrameCpuMemoryProperty Description(const GUID& format, int32_t width, int32_t height, uint8_t* base,
                                         std::vector<int32_t> pitches) {
    // The number of pitches decides how many planes are filled in. Clearing the whole struct first
    // leaves the remaining planes with null data, which the side-by-side test relies on, and gives
    // the byte-wise comparisons defined contents.
    CVideoFrameCpuMemoryProperty m;
    std::memset(&m, 0, sizeof m);
    m.Format = format;
    m.Width = width;
    m.Height = height;
    // Two different non-zero values, so a view that drops or swaps the extra fields is noticed.
    m.Extra[0] = 7;
    m.Extra[1] = -3;
    for (size_t i = 0; i < pitches.size(); ++i) {
        // Each plane has its own start address, so a view built from the wrong plane does not
        // match.
        m.Planes[i].Data = base + 0x100000 * (i + 1);
        m.Planes[i].Pitch = pitches[i];
    }
    return m;
}

// Width and height are passed in because a view may be half the input; the format and both extra
// fields must come through unchanged.
void ExpectViewHeader(const CVideoFrameCpuMemoryProperty& view, const CVideoFrameCpuMemoryProperty& in, int32_t width,
                      int32_t height) {
    EXPECT_EQ(view.Format, in.Format);
    EXPECT_EQ(view.Width, width);
    EXPECT_EQ(view.Height, height);
    EXPECT_EQ(view.Extra[0], in.Extra[0]);
    EXPECT_EQ(view.Extra[1], in.Extra[1]);
}

TEST_F(PlaneLayoutTest, SideBySideViewsSplitEachRow) {
    static uint8_t base[1];
    const CVideoFrameCpuMemoryProperty in = Description(MediaFormat_YUV420P, 1921, 1080, base, {1936, 976, 976});
    for (int32_t packing : {kFramePacking_SideBySide, kFramePacking_SideBySideSwapped}) {
        SCOPED_TRACE(packing);
        CVideoS3DFrameCpuMemoryProperty s3d;
        ASSERT_EQ(BuildVideoS3DFrameCpuMemoryFrom(&s3d, &in, packing), S_OK);
        // Swapping changes only which eye gets the first half. Choosing the references here lets
        // one set of checks serve both packings.
        const CVideoFrameCpuMemoryProperty& first = packing == kFramePacking_SideBySide ? s3d.Left : s3d.Right;
        const CVideoFrameCpuMemoryProperty& second = packing == kFramePacking_SideBySide ? s3d.Right : s3d.Left;
        // Odd width: both views are 960 wide, the last input column belongs to neither.
        ExpectViewHeader(first, in, 960, 1080);
        ExpectViewHeader(second, in, 960, 1080);
        // For luma this is (7680 + 7) / 8 = 960 and for 4-bit chroma (3840 + 7) / 8 = 480, both
        // truncated. The offset comes from the view's width, not from half the pitch, which would
        // be 968 for the padded luma rows.
        const int64_t offsets[3] = {960, 480, 480};  // (960 x bits + 7) / 8
        for (int i = 0; i < 3; ++i) {
            EXPECT_EQ(first.Planes[i].Data, in.Planes[i].Data) << i;
            EXPECT_EQ(second.Planes[i].Data, in.Planes[i].Data + offsets[i]) << i;
            // Both views walk the same rows of the input, so each must keep the full pitch to
            // reach its next row.
            EXPECT_EQ(first.Planes[i].Pitch, in.Planes[i].Pitch) << i;
            EXPECT_EQ(second.Planes[i].Pitch, in.Planes[i].Pitch) << i;
        }
        // The input has three planes; the unused fourth must stay null in both views instead of
        // receiving an offset.
        EXPECT_EQ(first.Planes[3].Data, nullptr);
        EXPECT_EQ(second.Planes[3].Data, nullptr);
    }
}

TEST_F(PlaneLayoutTest, TopBottomViewsSplitThePlanesAndWarnOnOddHeight) {
    static uint8_t base[1];
    // Padded pitches: the second view starts half the plane's rows in, counted in its own pitch.
    const CVideoFrameCpuMemoryProperty in = Description(MediaFormat_YUV420P, 1920, 1081, base, {2048, 1024, 1024});
    CVideoS3DFrameCpuMemoryProperty s3d;
    const std::string err =
        Diagnostics([&] { EXPECT_EQ(BuildVideoS3DFrameCpuMemoryFrom(&s3d, &in, kFramePacking_TopBottom), S_OK); });
    // An odd height is reported but not refused: the call still returns S_OK, and each view gets
    // 1081 / 2 = 540 lines.
    EXPECT_NE(err.find("-WARN- FramePacking_S3D_TopBottom with odd Height: 1920:1081\n"), std::string::npos) << err;
    ExpectViewHeader(s3d.Left, in, 1920, 540);
    ExpectViewHeader(s3d.Right, in, 1920, 540);
    // Luma of the second view thus starts 540 x 2048 = 1105920 bytes in, and each chroma plane 270
    // x 1024 = 276480 bytes in. The last luma row belongs to neither view.
    const int64_t rowsIn[3] = {540, 270, 270};  // rows 1081, 540, 540 halved
    for (int i = 0; i < 3; ++i) {
        EXPECT_EQ(s3d.Left.Planes[i].Data, in.Planes[i].Data) << i;
        EXPECT_EQ(s3d.Right.Planes[i].Data, in.Planes[i].Data + rowsIn[i] * in.Planes[i].Pitch) << i;
        EXPECT_EQ(s3d.Right.Planes[i].Pitch, in.Planes[i].Pitch) << i;
    }

    // Swapped: the top half is the right eye.
    const CVideoFrameCpuMemoryProperty gray = Description(MediaFormat_Gray_UNIT8, 10, 6, base, {16});
    EXPECT_EQ(BuildVideoS3DFrameCpuMemoryFrom(&s3d, &gray, kFramePacking_TopBottomSwapped), S_OK);
    EXPECT_EQ(s3d.Right.Planes[0].Data, gray.Planes[0].Data);
    // Half of the six rows is 3, at a pitch of 16, so the left eye starts 48 bytes in.
    EXPECT_EQ(s3d.Left.Planes[0].Data, gray.Planes[0].Data + 3 * 16);
}

// Unsplit packings give both eyes the complete description and return 1, not S_OK, so a caller can
// tell that the views are the same picture. All refusals with a valid output pointer must leave
// the whole result zeroed.
TEST_F(PlaneLayoutTest, StandardPackingCopiesAndRefusals) {
    static uint8_t base[1];
    const CVideoFrameCpuMemoryProperty in = Description(MediaFormat_BGRA_UNIT8, 64, 32, base, {256});
    CVideoS3DFrameCpuMemoryProperty s3d;
    for (int32_t packing : {kFramePacking_Standard, kFramePacking_StandardSwapped}) {
        EXPECT_EQ(BuildVideoS3DFrameCpuMemoryFrom(&s3d, &in, packing), 1);
        EXPECT_EQ(std::memcmp(&s3d.Left, &in, sizeof in), 0);
        EXPECT_EQ(std::memcmp(&s3d.Right, &in, sizeof in), 0);
    }
    EXPECT_EQ(BuildVideoS3DFrameCpuMemoryFrom(&s3d, &in, FramePacking_S3D_SideBySide), S_OK);
    // Half of 64 pixels is 32, at 4 bytes each.
    EXPECT_EQ(s3d.Right.Planes[0].Data, in.Planes[0].Data + 128);

    const CVideoS3DFrameCpuMemoryProperty zero{};
    const auto expectZeroed = [&] { EXPECT_EQ(std::memcmp(&s3d, &zero, sizeof s3d), 0); };
    std::string err =
        Diagnostics([&] { EXPECT_EQ(BuildVideoS3DFrameCpuMemoryFrom(&s3d, &in, 6), E_NOT_SUPPORTED_BY_INSTANCE); });
    EXPECT_NE(err.find("Unsupported S3D type: 6\n"), std::string::npos) << err;
    expectZeroed();

    // Fills the result again, since the refusal before left it zeroed and the next check would
    // otherwise pass without any write.
    EXPECT_EQ(BuildVideoS3DFrameCpuMemoryFrom(&s3d, &in, kFramePacking_Standard), 1);
    err = Diagnostics([&] {
        EXPECT_EQ(BuildVideoS3DFrameCpuMemoryFrom(&s3d, &in, CameraType_Spherical), E_NOT_SUPPORTED_BY_INSTANCE);
    });
    EXPECT_NE(err.find("Unsupported S3D FramePacking: CameraType_Spherical\n"), std::string::npos) << err;
    expectZeroed();

    // The packing is valid this time, but the format is one the plane layout refuses. That failure
    // comes back as E_FAIL, not as the unsupported-packing status.
    const CVideoFrameCpuMemoryProperty yuv422 = Description(MediaFormat_YUV422P, 64, 32, base, {64, 32, 32});
    Diagnostics([&] { EXPECT_EQ(BuildVideoS3DFrameCpuMemoryFrom(&s3d, &yuv422, kFramePacking_SideBySide), E_FAIL); });
    expectZeroed();
    EXPECT_EQ(BuildVideoS3DFrameCpuMemoryFrom(nullptr, &in, kFramePacking_Standard), E_POINTER);
    EXPECT_EQ(BuildVideoS3DFrameCpuMemoryFrom(&s3d, nullptr, kFramePacking_Standard), E_POINTER);
}

TEST_F(PlaneLayoutTest, PackingAndCameraTypeNumbers) {
    struct Case {
        // Both converters share this signature, so one table can drive them.
        HRESULT (*convert)(int32_t*, const GUID&);
        GUID guid;
        HRESULT status;
        int32_t number;
        // Null means that the call must print nothing at all.
        const char* warning;
    };
    const GUID unknown = MakeGuid("0123ABCD-4567-89EF-0123-456789ABCDEF");
    const Case cases[] = {
        {VideoFramePackingFromGuid, FramePacking_Standard, S_OK, 0, nullptr},
        {VideoFramePackingFromGuid, GUID_Null, S_OK, 0, nullptr},
        {VideoFramePackingFromGuid, FramePacking_S3D_SideBySide, S_OK, 2, nullptr},
        {VideoFramePackingFromGuid, FramePacking_S3D_TopBottom, S_OK, 4, nullptr},
        {VideoFramePackingFromGuid, unknown, E_NOT_SUPPORTED_BY_INSTANCE, 0,
         "Unsupported S3D FramePacking: 0123ABCD-4567-89EF-0123-456789ABCDEF\n"},
        {VideoCameraTypeFromGuid, CameraType_Standard, S_OK, 0, nullptr},
        {VideoCameraTypeFromGuid, GUID_Null, S_OK, 0, nullptr},
        {VideoCameraTypeFromGuid, CameraType_Spherical, S_OK, 1, nullptr},
        {VideoCameraTypeFromGuid, FramePacking_S3D_TopBottom, E_NOT_SUPPORTED_BY_INSTANCE, 0,
         "Unsupported cameraType: FramePacking_S3D_TopBottom\n"},
    };
    for (const Case& c : cases) {
        // Starting from 99 shows that a refused GUID sets the number to 0 instead of leaving it
        // alone; callers must look at the status to tell this from a standard packing.
        int32_t number = 99;
        const std::string err = Diagnostics([&] { EXPECT_EQ(c.convert(&number, c.guid), c.status); });
        EXPECT_EQ(number, c.number);
        if (c.warning) {
            EXPECT_NE(err.find(c.warning), std::string::npos) << err;
        } else {
            EXPECT_EQ(err, "");
        }
    }
    EXPECT_EQ(VideoFramePackingFromGuid(nullptr, FramePacking_Standard), E_POINTER);
    EXPECT_EQ(VideoCameraTypeFromGuid(nullptr, CameraType_Standard), E_POINTER);
}

// Packings 2 and 3 halve the width, 1921 to 960, and double the numerator, 4:3 to 8:3. Packings 4
// and 5 halve the height, 1081 to 540, and double the denominator, giving 4:6. The fractions are
// not reduced, so numerator and denominator are compared one by one.
TEST_F(PlaneLayoutTest, StereoSizesAndRatiosByPacking) {
    struct Case {
        int32_t packing;
        MediaVideoSize size;
        MediaRatio ratio;
        MediaRatio render0;  // mode 0
        // Compared with mode 0, mode 1 doubles the denominator for packings 0 and 1, keeps 8:3 for
        // 2 and 3, and gives back the plain input ratio for 4 and 5.
        MediaRatio render1;  // mode 1
    };
    const MediaVideoSize size{1921, 1081};
    const MediaRatio ratio{4, 3};
    const Case cases[] = {
        {0, {1921, 1081}, {4, 3}, {4, 3}, {4, 6}}, {1, {1921, 1081}, {4, 3}, {4, 3}, {4, 6}},
        {2, {960, 1081}, {8, 3}, {8, 3}, {8, 3}},  {3, {960, 1081}, {8, 3}, {8, 3}, {8, 3}},
        {4, {1921, 540}, {4, 6}, {4, 6}, {4, 3}},  {5, {1921, 540}, {4, 6}, {4, 6}, {4, 3}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.packing);
        MediaVideoSize s{};
        MediaRatio r{};
        ASSERT_EQ(GetVideoS3DFrameSize(&s, size, c.packing), S_OK);
        EXPECT_EQ(s.Width, c.size.Width);
        EXPECT_EQ(s.Height, c.size.Height);
        ASSERT_EQ(GetVideoS3DFramePixelAspectRatio(&r, ratio, c.packing), S_OK);
        EXPECT_EQ(r.Numerator, c.ratio.Numerator);
        EXPECT_EQ(r.Denominator, c.ratio.Denominator);
        ASSERT_EQ(GetRenderPixelAspectRatio(&r, ratio, c.packing, 0), S_OK);
        EXPECT_EQ(r.Numerator, c.render0.Numerator);
        EXPECT_EQ(r.Denominator, c.render0.Denominator);
        ASSERT_EQ(GetRenderPixelAspectRatio(&r, ratio, c.packing, 1), S_OK);
        EXPECT_EQ(r.Numerator, c.render1.Numerator);
        EXPECT_EQ(r.Denominator, c.render1.Denominator);
        float f = -1.0f;
        ASSERT_EQ(GetRenderPixelAspectRatio(&f, 4.0f / 3.0f, c.packing, 0), S_OK);
        // The float form has no separate parts, so it is checked against the quotient of the same
        // expected fraction.
        EXPECT_FLOAT_EQ(f, static_cast<float>(c.render0.Numerator) / static_cast<float>(c.render0.Denominator));
    }

    // The GUID forms convert first.
    MediaVideoSize s{};
    EXPECT_EQ(GetVideoS3DFrameSize(&s, size, FramePacking_S3D_TopBottom), S_OK);
    EXPECT_EQ(s.Height, 540);
    MediaRatio r{};
    EXPECT_EQ(GetVideoS3DFramePixelAspectRatio(&r, ratio, FramePacking_S3D_SideBySide), S_OK);
    EXPECT_EQ(r.Numerator, 8);

    // Unknown numbers warn; unknown GUIDs copy the input to the output.
    std::string err = Diagnostics([&] {
        s = {1, 1};
        EXPECT_EQ(GetVideoS3DFrameSize(&s, size, 6), E_NOT_SUPPORTED_BY_INSTANCE);
        EXPECT_EQ(GetVideoS3DFramePixelAspectRatio(&r, ratio, -1), E_NOT_SUPPORTED_BY_INSTANCE);
    });
    EXPECT_NE(err.find("Unsupported S3D type: 6\n"), std::string::npos) << err;
    EXPECT_NE(err.find("Unsupported S3D type: -1\n"), std::string::npos) << err;
    Diagnostics([&] {
        // Set to 1 first, so that 1921 can only come from the copied input; r is reset below for
        // the same reason.
        s = {1, 1};
        EXPECT_EQ(GetVideoS3DFrameSize(&s, size, CameraType_Standard), E_NOT_SUPPORTED_BY_INSTANCE);
        EXPECT_EQ(s.Width, 1921);
        r = {1, 1};
        EXPECT_EQ(GetVideoS3DFramePixelAspectRatio(&r, ratio, CameraType_Standard), E_NOT_SUPPORTED_BY_INSTANCE);
        EXPECT_EQ(r.Numerator, 4);
    });
    // The render ratio copies its input even for an unknown number, in both the fraction and the
    // float form, and its warning is worded differently from the size functions'.
    err = Diagnostics([&] {
        r = {1, 1};
        EXPECT_EQ(GetRenderPixelAspectRatio(&r, ratio, 7, 0), E_NOT_SUPPORTED_BY_INSTANCE);
        EXPECT_EQ(r.Numerator, 4);  // the copy of the ratio
        float f = 0.0f;
        EXPECT_EQ(GetRenderPixelAspectRatio(&f, 1.25f, 7, 0), E_NOT_SUPPORTED_BY_INSTANCE);
        EXPECT_EQ(f, 1.25f);
    });
    EXPECT_NE(err.find("Unsupported framePacking: 7\n"), std::string::npos) << err;
}

// The float is scaled by 600000000, reduced and then adjusted for packing and mode like any
// fraction. For 1.5 with packing 0 and mode 1, 900000000 / 600000000 reduces to 3/2, and the
// doubled denominator makes it 3/4 = 0.75. Zero and negative ratios are accepted. In the 1e30
// case, -2^63 / 512 is -2^54, which packing 2 doubles to -2^55 over 1171875.
TEST_F(PlaneLayoutTest, FloatRenderRatioGoesThroughAReducedFraction) {
    struct Case {
        float ratio;
        int32_t packing;
        int32_t mode;
        float expected;
    };
    const Case cases[] = {
        {1.0f, 2, 0, 2.0f},
        {0.9f, 4, 0, 0.45f},
        {0.9f, 4, 1, 0.9f},
        {1.5f, 0, 1, 0.75f},
        {0.0f, 2, 0, 0.0f},
        {-1.0f, 3, 0, -2.0f},
        {1e30f, 2, 0, -36028797018963968.0f / 1171875.0f},
    };
    // 1e30 x 600000000 is beyond 64 bits: the numerator becomes -2^63, reduced by 512.
    for (const Case& c : cases) {
        float f = 123.0f;
        ASSERT_EQ(GetRenderPixelAspectRatio(&f, c.ratio, c.packing, c.mode), S_OK) << c.ratio;
        // The comparison allows a few units in the last place, as the trip through a fraction need
        // not return the very same float.
        EXPECT_FLOAT_EQ(f, c.expected) << c.ratio;
    }
    // The cast picks the float overload explicitly, as a bare nullptr has no pointee type of its
    // own.
    EXPECT_EQ(GetRenderPixelAspectRatio(static_cast<float*>(nullptr), 1.0f, 0, 0), E_POINTER);
}

}  // namespace
