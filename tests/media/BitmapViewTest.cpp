/*
 * Checks that T_Bitmap records, frame memory descriptions and cv::Mat headers can describe the
 * same pixels without copying them, and that CopyBitmap moves exactly the bytes of each row. Most
 * tests build pixel memory of the exact size needed, make a view or a copy, and compare pointers,
 * steps and bytes. The view functions report refusals as HRESULTs and leave their output alone,
 * whereas CopyBitmap throws, so the two need different checks. The sets of format codes also
 * differ: some codes can be viewed but not copied, and others copied but not viewed.
 */
#include <gtest/gtest.h>
#include <sys/mman.h>
#include <unistd.h>

#include <cstddef>
#include <cstring>
#include <functional>
#include <string>
#include <vector>

#include "TessaryTest.h"
#include "media/MediaGuids.h"
#include "runtime/Exception.h"
#include "media/BitmapView.h"
#include "media/PixelFormats.h"
#include "QuillaneBitmap.h"

using namespace Orvane::Quillane;
namespace M = Orvane::Media;
using Orvane::Tessary::E_FAIL;
using Orvane::Tessary::E_INVALIDARG;
using Orvane::Tessary::E_NOT_SUPPORTED_BY_INSTANCE;
using Orvane::Tessary::E_POINTER;
using Orvane::Tessary::IException;
using Orvane::Tessary::S_OK;

// The public record: 80 bytes, plane i at 16 + 16 i with the pitch first and the pointer at +8.
static_assert(sizeof(T_Bitmap) == 80);
// Callers fill this record themselves, so its layout is fixed at compile time; moving a field
// would make them and this code read different bytes.
static_assert(offsetof(T_Bitmap, Width) == 0);
static_assert(offsetof(T_Bitmap, Height) == 4);
static_assert(offsetof(T_Bitmap, PixelAspect) == 8);
static_assert(offsetof(T_Bitmap, Format) == 12);
static_assert(offsetof(T_Bitmap, Plane) == 16);
static_assert(sizeof(T_BitmapPlane) == 16);
static_assert(offsetof(T_BitmapPlane, Pitch) == 0);
static_assert(offsetof(T_BitmapPlane, Data) == 8);
// The last plane's pointer is at 72 and takes 8 bytes, which ends the record at 80 with no tail.
static_assert(offsetof(T_Bitmap, Plane[3].Data) == 16 + 16 * 3 + 8);

namespace {

using BitmapViewTest = TessaryTesting::TessaryTest;

// Pixel memory of exactly (rows - 1) x |pitch| + rowBytes bytes, so that any access past the
// last row's bytes is caught under AddressSanitizer. A negative pitch stores rows bottom-up.
struct Picture {
    // The bitmap points into the bytes vector, so that vector must not be resized afterwards, and
    // a copied Picture would still point at the original's memory. With a negative pitch, Data is
    // the last row in memory, which is the picture's top row: 4 rows of 6 bytes at pitch -6 take
    // 24 bytes and Data is at byte 18.
    Picture(int32_t code, int32_t width, int32_t height, int64_t rowBytes, int32_t pitch, uint8_t seed) {
        const int64_t stride = pitch == 0 ? rowBytes : (pitch < 0 ? -int64_t{pitch} : pitch);
        bytes.resize(static_cast<size_t>(height > 0 ? stride * (height - 1) + rowBytes : 0));
        // Steps of 7 modulo 256 repeat only after 256 bytes, so a view or copy that is off by a
        // few bytes shows up as different content.
        for (size_t i = 0; i < bytes.size(); ++i) bytes[i] = static_cast<uint8_t>(seed + i * 7);
        std::memset(&bitmap, 0, sizeof bitmap);
        bitmap.Width = width;
        bitmap.Height = height;
        bitmap.PixelAspect = 1.0f;
        bitmap.Format = code;
        bitmap.Plane[0].Pitch = pitch;
        bitmap.Plane[0].Data = pitch < 0 ? bytes.data() + stride * (height - 1) : bytes.data();
    }
    // Steps by the signed pitch, so rows of a bottom-up picture are found going backwards in
    // memory. With pitch 0 each y would give row 0; packed pictures are therefore addressed
    // through bytes.
    uint8_t* Row(int32_t y) {
        const int32_t step = bitmap.Plane[0].Pitch;
        return static_cast<uint8_t*>(bitmap.Plane[0].Data) + static_cast<ptrdiff_t>(y) * step;
    }

    std::vector<uint8_t> bytes;
    T_Bitmap bitmap;
};

// Row length of the matrix type that a code maps to, without padding. It uses EXPECT because a
// GoogleTest ASSERT cannot be used in a function that returns a value.
int64_t MatRowBytes(int32_t code, int32_t width) {
    int32_t type = 0;
    EXPECT_EQ(QuillaneFormat2Cv(code, &type), S_OK);
    return int64_t{width} * CV_ELEM_SIZE(type);
}

template <class Fn>
void ExpectThrow(Fn&& fn, HRESULT code, const char* message) {
    // These exceptions are thrown as pointers to reference-counted objects, so the handler must
    // release what it catches, and only after reading the message. Anything else thrown passes
    // through and fails the test.
    try {
        fn();
        ADD_FAILURE() << "no exception, expected " << message;
    } catch (IException* e) {
        EXPECT_EQ(e->GetHResult(), code) << message;
        EXPECT_STREQ(e->GetMessage(), message);
        e->Release();
    }
}

// The codes 1 to 24 that have a matrix type; 4 and 12 are left out because the view functions
// refuse them.
const int32_t kTableCodes[] = {1, 2, 3, 5, 6, 7, 8, 9, 10, 11, 13, 14, 15, 16, 17, 18, 19, 20, 21, 22, 23, 24};

// Each row y of the view must be the picture's row (2y + offset for fields) byte for byte.
void ExpectViewRows(const cv::Mat& view, Picture& pic, int32_t first, int32_t every) {
    const cv::Mat copy = view.clone();  // reads every byte the header spans
    const size_t rowBytes = view.cols * view.elemSize();
    for (int32_t y = 0; y < view.rows; ++y) {
        // Equal addresses show that the view lies over the bitmap's own memory; the comparison of
        // the clone then shows that reading through the header gives the right bytes.
        EXPECT_EQ(view.ptr(y), pic.Row(first + every * y)) << "row " << y;
        EXPECT_EQ(std::memcmp(copy.ptr(y), pic.Row(first + every * y), rowBytes), 0) << "row " << y;
    }
}

TEST_F(BitmapViewTest, WholeAndFieldViewsPerFormatCode) {
    for (int32_t code : kTableCodes) {
        SCOPED_TRACE("code " + std::to_string(code));
        int32_t type = 0;
        ASSERT_EQ(QuillaneFormat2Cv(code, &type), S_OK);
        const int64_t rowBytes = MatRowBytes(code, 5);
        // The padding is three channel elements and not three bytes, because a pitch must be a
        // multiple of the channel size. An 8-bit four-channel type gives 5 x 4 + 3 = 23, a 16-bit
        // one-channel type 5 x 2 + 6 = 16.
        const int32_t pitch = static_cast<int32_t>(rowBytes + 3 * CV_ELEM_SIZE1(type));
        Picture pic(code, 5, 5, rowBytes, pitch, static_cast<uint8_t>(code));

        cv::Mat view;
        ASSERT_EQ(CreateMatFromBitmap(&view, &pic.bitmap), S_OK);
        EXPECT_EQ(view.type(), type);
        EXPECT_EQ(view.cols, 5);
        EXPECT_EQ(view.rows, 5);
        EXPECT_EQ(view.step[0], static_cast<size_t>(pitch));
        EXPECT_FALSE(view.u);  // a header only: the bitmap keeps the memory
        ExpectViewRows(view, pic, 0, 1);

        // Fields: 5 rows give 2 rows each; the woven flag (4) is ignored.
        for (int32_t field : {1, 2, 5, 6}) {
            SCOPED_TRACE("field " + std::to_string(field));
            cv::Mat f;
            ASSERT_EQ(CreateMatFromBitmapField(&f, &pic.bitmap, field), S_OK);
            EXPECT_EQ(f.type(), type);
            // The row count is halved and rounded down, so the fifth row belongs to neither field.
            EXPECT_EQ(f.rows, 2);
            EXPECT_EQ(f.step[0], static_cast<size_t>(2 * pitch));
            // The low two bits choose the field: 5 & 3 = 1 starts at row 0, and 6 & 3 = 2 starts
            // at row 1. Both then take every second row.
            ExpectViewRows(f, pic, (field & 3) - 1, 2);
        }
        cv::Mat whole;
        // With the woven flag alone no field is chosen, so all 5 rows are viewed. In 3 and 7 both
        // field bits are set, which names no single field and fails.
        ASSERT_EQ(CreateMatFromBitmapField(&whole, &pic.bitmap, 4), S_OK);
        EXPECT_EQ(whole.rows, 5);
        for (int32_t field : {3, 7}) EXPECT_EQ(CreateMatFromBitmapField(&whole, &pic.bitmap, field), E_FAIL);

        // Pitch 0: packed rows.
        Picture packed(code, 5, 4, rowBytes, 0, 1);
        ASSERT_EQ(CreateMatFromBitmap(&view, &packed.bitmap), S_OK);
        EXPECT_EQ(view.step[0], static_cast<size_t>(rowBytes));
        ASSERT_EQ(CreateMatFromBitmapField(&view, &packed.bitmap, 2), S_OK);
        EXPECT_EQ(view.data, packed.bytes.data() + rowBytes);
        // The doubled step must come from the packed row length, not from the stored pitch of 0.
        // The second field takes rows 1 and 3, so its last byte is the last byte of the buffer and
        // the clone below would catch any overrun.
        EXPECT_EQ(view.step[0], static_cast<size_t>(2 * rowBytes));
        (void)view.clone();
    }
}

TEST_F(BitmapViewTest, PlanarFourTwoZeroIsViewedAsItsLumaPlane) {
    // A 64 x 4 picture whose plane 0 holds exactly 64 x 4 luma bytes; the chroma planes
    // follow elsewhere and are not read.
    std::vector<uint8_t> luma(64 * 4), chroma(32 * 2 * 2);
    // The 256 bytes take each value from 0 to 255 once, so their sum is 255 x 256 / 2 = 32640; a
    // missed or extra byte changes it.
    for (size_t i = 0; i < luma.size(); ++i) luma[i] = static_cast<uint8_t>(i);
    T_Bitmap b{};
    b.Width = 64;
    b.Height = 4;
    b.Format = QuillaneFormat_YUV420P;
    b.Plane[0] = {64, 0, luma.data()};
    b.Plane[1] = {32, 0, chroma.data()};
    b.Plane[2] = {32, 0, chroma.data() + 64};
    cv::Mat view;
    ASSERT_EQ(CreateMatFromBitmap(&view, &b), S_OK);
    EXPECT_EQ(view.type(), CV_8UC1);
    EXPECT_EQ(view.cols, 64);
    EXPECT_EQ(cv::sum(view)[0], 255.0 * 256 / 2);  // every luma byte, nothing beyond

    T_Bitmap back{};
    // The way back describes the luma plane over the same memory. It needs a matrix of one byte
    // per pixel, so the three-channel one is refused even though its size fits.
    EXPECT_EQ(BuildBitmapFromMat(&back, view, QuillaneFormat_YUV420P), S_OK);
    EXPECT_EQ(back.Plane[0].Data, luma.data());
    cv::Mat threeBytes(4, 64, CV_8UC3);
    EXPECT_EQ(BuildBitmapFromMat(&back, threeBytes, QuillaneFormat_YUV420P), E_INVALIDARG);

    M::CVideoFrameCpuMemoryProperty memory{};
    memory.Format = M::MediaFormat_YUV420P;
    memory.Width = 64;
    memory.Height = 4;
    // The memory description lists the pointer before the pitch, the reverse of T_BitmapPlane, so
    // the initialisers cannot be copied from one to the other.
    memory.Planes[0] = {luma.data(), 64, 0};
    cv::Mat fromMemory;
    ASSERT_EQ(CreateMatFromCpuMemory(&fromMemory, &memory), S_OK);
    EXPECT_EQ(fromMemory.type(), CV_8UC1);
    EXPECT_EQ(cv::sum(fromMemory)[0], 255.0 * 256 / 2);
}

TEST_F(BitmapViewTest, UnsafeCallerBitmapsAreRefusedBeforeAnyHeader) {
    // BGRA 8-bit, 4 pixels = 16 bytes per row.
    struct Case {
        // Each case changes one thing in a valid 4 x 3 bitmap. The expected code must be the same
        // from the whole view, both field views and the memory description.
        const char* name;
        std::function<void(T_Bitmap&)> change;
        HRESULT code;
    };
    const Case cases[] = {
        {"null data", [](T_Bitmap& b) { b.Plane[0].Data = nullptr; }, E_POINTER},
        {"width 0", [](T_Bitmap& b) { b.Width = 0; }, E_INVALIDARG},
        {"width -4", [](T_Bitmap& b) { b.Width = -4; }, E_INVALIDARG},
        {"height 0", [](T_Bitmap& b) { b.Height = 0; }, E_INVALIDARG},
        {"height -3", [](T_Bitmap& b) { b.Height = -3; }, E_INVALIDARG},
        {"pitch below the row", [](T_Bitmap& b) { b.Plane[0].Pitch = 15; }, E_INVALIDARG},
        {"pitch of 3 bytes per pixel", [](T_Bitmap& b) { b.Plane[0].Pitch = 12; }, E_INVALIDARG},
        {"bottom-up pitch", [](T_Bitmap& b) { b.Plane[0].Pitch = -16; }, E_INVALIDARG},
        {"16-bit grey with odd pitch",
         [](T_Bitmap& b) {
             // Two bytes per pixel need 8 per row, so 9 is long enough but does not fall on a
             // whole 16-bit element.
             b.Format = QuillaneFormat_Gray_16;
             b.Plane[0].Pitch = 9;
         },
         E_INVALIDARG},
        {"code 0", [](T_Bitmap& b) { b.Format = 0; }, E_NOT_SUPPORTED_BY_INSTANCE},
        {"code 4", [](T_Bitmap& b) { b.Format = QuillaneFormat_Packed16; }, E_NOT_SUPPORTED_BY_INSTANCE},
        {"code 12", [](T_Bitmap& b) { b.Format = QuillaneFormat_Packed128; }, E_NOT_SUPPORTED_BY_INSTANCE},
        {"code 25", [](T_Bitmap& b) { b.Format = 25; }, E_NOT_SUPPORTED_BY_INSTANCE},
        {"code -1", [](T_Bitmap& b) { b.Format = -1; }, E_NOT_SUPPORTED_BY_INSTANCE},
    };
    uint8_t pixels[64] = {};
    cv::Mat previous(2, 2, CV_8UC1);
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        T_Bitmap b{4, 3, 1.0f, QuillaneFormat_BGRX_8, {{16, 0, pixels}, {}, {}, {}}};
        c.change(b);
        // 0 stands for the whole view. A field of 3 rows has a single row, which would never use
        // the step, yet a short pitch is still refused: the check looks at the whole bitmap's
        // rows.
        for (int32_t field : {0, 1, 2}) {
            // The new header shares the data of previous, so an unchanged pointer afterwards shows
            // that a refused call did not write to its output.
            cv::Mat out = previous;
            const HRESULT hr = field == 0 ? CreateMatFromBitmap(&out, &b) : CreateMatFromBitmapField(&out, &b, field);
            EXPECT_EQ(hr, c.code) << "field " << field;
            EXPECT_EQ(out.data, previous.data);  // the output keeps its previous content
        }
        M::CVideoFrameCpuMemoryProperty memory{};
        ASSERT_EQ(QuillaneFormat2MediaGuid(QuillaneFormat_BGRX_8, &memory.Format), S_OK);
        // The description names its format by GUID. A code that has none gets YUV422P instead, a
        // format that cannot be viewed, so the same error is expected. Codes that do convert have
        // already been written to memory.Format by the condition itself.
        if (b.Format != QuillaneFormat_BGRX_8 && QuillaneFormat2MediaGuid(b.Format, &memory.Format) < 0) {
            memory.Format = M::MediaFormat_YUV422P;
        }
        memory.Width = b.Width;
        memory.Height = b.Height;
        memory.Planes[0] = {static_cast<uint8_t*>(b.Plane[0].Data), b.Plane[0].Pitch, 0};
        cv::Mat out = previous;
        EXPECT_EQ(CreateMatFromCpuMemory(&out, &memory), c.code) << "memory description";
        EXPECT_EQ(out.data, previous.data);
    }

    T_Bitmap good{4, 3, 1.0f, QuillaneFormat_BGRX_8, {{16, 0, pixels}, {}, {}, {}}};
    cv::Mat out;
    EXPECT_EQ(CreateMatFromBitmap(nullptr, &good), E_POINTER);
    EXPECT_EQ(CreateMatFromBitmap(&out, nullptr), E_POINTER);
    EXPECT_EQ(CreateMatFromBitmapField(&out, nullptr, 1), E_POINTER);
    EXPECT_EQ(CreateMatFromCpuMemory(&out, nullptr), E_POINTER);

    // One row: the pitch is never used, so any pitch views packed; a field of it is empty.
    T_Bitmap oneRow{4, 1, 1.0f, QuillaneFormat_BGRX_8, {{3, 0, pixels}, {}, {}, {}}};
    // Pitch 3 is below the 16 bytes of the row and would be refused with more rows; here the step
    // falls back to 16.
    ASSERT_EQ(CreateMatFromBitmap(&out, &oneRow), S_OK);
    EXPECT_EQ(out.step[0], 16u);
    // Half of one row rounds down to 0 rows, so neither field has anything to view.
    EXPECT_EQ(CreateMatFromBitmapField(&out, &oneRow, 1), E_INVALIDARG);
    EXPECT_EQ(CreateMatFromBitmapField(&out, &oneRow, 2), E_INVALIDARG);
}

TEST_F(BitmapViewTest, MemoryDescriptionViewsFollowTheLastRow) {
    struct Case {
        const GUID* format;
        int32_t type;
    };
    const Case cases[] = {
        {&M::MediaFormat_BGRA_UNIT8, CV_8UC4},     {&M::MediaFormat_BGRX_UNIT8, CV_8UC4},
        {&M::MediaFormat_VUYA444, CV_8UC4},        {&M::MediaFormat_VUYA444_FLOAT32, CV_32FC4},
        {&M::MediaFormat_Gray_UNIT16, CV_16UC1},   {&M::MediaFormat_VUY444_FLOAT32, CV_32FC3},
        {&M::MediaFormat_YUYV422_INT10, CV_16UC1},
    };
    // 96 bytes is exactly 6 pixels of the widest type here, four 32-bit floats each. The narrower
    // formats have padding in the same pitch, which shows that the step comes from the description
    // and not from the width.
    std::vector<uint8_t> pixels(3 * 96);
    for (const Case& c : cases) {
        M::CVideoFrameCpuMemoryProperty memory{};
        memory.Format = *c.format;
        memory.Width = 6;
        memory.Height = 3;
        memory.Planes[0] = {pixels.data(), 96, 0};
        cv::Mat view;
        ASSERT_EQ(CreateMatFromCpuMemory(&view, &memory), S_OK);
        EXPECT_EQ(view.type(), c.type);
        EXPECT_EQ(view.rows, 3);
        EXPECT_EQ(view.cols, 6);
        EXPECT_EQ(view.step[0], 96u);
        EXPECT_EQ(view.data, pixels.data());
    }
    M::CVideoFrameCpuMemoryProperty memory{};
    memory.Format = M::MediaFormat_YUV422P;
    memory.Width = 6;
    memory.Height = 3;
    memory.Planes[0] = {pixels.data(), 96, 0};
    cv::Mat view;
    // A planar 4:2:2 description is refused, whereas planar 4:2:0 above is viewed as its luma.
    EXPECT_EQ(CreateMatFromCpuMemory(&view, &memory), E_NOT_SUPPORTED_BY_INSTANCE);
}

TEST_F(BitmapViewTest, BitmapOverAMatrix) {
    // The region covers only part of each parent row: 7 x 6 = 42 bytes out of 72. The bitmap must
    // take the parent's step of 72 as its pitch, or its rows would drift into neighbouring pixels.
    cv::Mat parent(10, 12, CV_16UC3, cv::Scalar(1, 2, 3));
    const cv::Mat roi = parent(cv::Rect(2, 3, 7, 5));
    T_Bitmap b;
    // The fill makes stray writes visible: only plane 0 may be set, and plane 1 must still hold
    // the filler afterwards.
    std::memset(&b, 0x5A, sizeof b);
    const T_BitmapPlane untouched = b.Plane[1];
    ASSERT_EQ(BuildBitmapFromMat(&b, roi, QuillaneFormat_BGR_16), S_OK);
    EXPECT_EQ(b.Format, QuillaneFormat_BGR_16);
    EXPECT_EQ(b.Width, 7);
    EXPECT_EQ(b.Height, 5);
    EXPECT_EQ(b.PixelAspect, 1.0f);
    EXPECT_EQ(b.Plane[0].Pitch, 12 * 6);
    EXPECT_EQ(b.Plane[0].Data, roi.data);
    EXPECT_EQ(std::memcmp(&b.Plane[1], &untouched, sizeof untouched), 0);
    cv::Mat again;
    ASSERT_EQ(CreateMatFromBitmap(&again, &b), S_OK);
    EXPECT_EQ(again.data, roi.data);
    EXPECT_EQ(again.step[0], roi.step[0]);
    EXPECT_EQ(cv::norm(again, roi, cv::NORM_INF), 0.0);

    // Whole-record snapshot, so that a refused call is also shown not to have changed the format,
    // size or pitch before it failed.
    const T_Bitmap before = b;
    const auto expectUnchanged = [&] { EXPECT_EQ(std::memcmp(&b, &before, sizeof b), 0); };
    EXPECT_EQ(BuildBitmapFromMat(&b, cv::Mat(4, 4, CV_8UC3), QuillaneFormat_BGRX_8), E_INVALIDARG);
    expectUnchanged();
    EXPECT_EQ(BuildBitmapFromMat(&b, cv::Mat(4, 4, CV_8UC4), QuillaneFormat_Packed16), E_NOT_SUPPORTED_BY_INSTANCE);
    EXPECT_EQ(BuildBitmapFromMat(&b, cv::Mat(), QuillaneFormat_BGRX_8), E_POINTER);
    // A matrix of three dimensions has no single row and column layout that a plane could
    // describe.
    const int dims[3] = {2, 3, 4};
    EXPECT_EQ(BuildBitmapFromMat(&b, cv::Mat(3, dims, CV_8UC4), QuillaneFormat_BGRX_8), E_INVALIDARG);
    expectUnchanged();
    EXPECT_EQ(BuildBitmapFromMat(nullptr, roi, QuillaneFormat_BGR_16), E_POINTER);
}

TEST_F(BitmapViewTest, CopyPerFormatCodeCopiesOnlyTheRowLength) {
    struct Case {
        int32_t code;
        int64_t rowBytes;  // at width 7
    };
    const Case cases[] = {
        {1, 28}, {3, 28},  {6, 28},  {7, 28},  {2, 21},   {20, 21},  {4, 12},   {5, 12},   {8, 42}, {21, 42},
        {9, 56}, {11, 56}, {13, 56}, {15, 56}, {10, 112}, {12, 112}, {14, 112}, {16, 112}, {17, 7}, {22, 84},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE("code " + std::to_string(c.code));
        // This length is what the copy uses per row. It covers codes 4 and 12, which have no
        // matrix view.
        EXPECT_EQ(QuillaneFormatRowBytes(c.code, 7), c.rowBytes);
        // Source and target have different padding, 5 and 3 bytes, so a copy of whole pitches or
        // one that used a single pitch for both would show. The target also keeps 2 bytes behind
        // its last row to catch writes past the end.
        Picture src(c.code, 7, 3, c.rowBytes, static_cast<int32_t>(c.rowBytes + 5), 11);
        Picture tar(c.code, 7, 3, c.rowBytes + 2, static_cast<int32_t>(c.rowBytes + 3), 0);
        std::memset(tar.bytes.data(), 0xEE, tar.bytes.size());
        CopyBitmap(&src.bitmap, &tar.bitmap);
        for (int32_t y = 0; y < 3; ++y) {
            EXPECT_EQ(std::memcmp(tar.Row(y), src.Row(y), static_cast<size_t>(c.rowBytes)), 0) << "row " << y;
            // Checks the filler behind each row: 3 padding bytes after the first two rows, but
            // only the 2 that exist after the last.
            for (int32_t x = static_cast<int32_t>(c.rowBytes); x < c.rowBytes + (y < 2 ? 3 : 2); ++x) {
                EXPECT_EQ(tar.Row(y)[x], 0xEE) << "row " << y << " byte " << x;
            }
        }
    }
    for (int32_t code : {18, 19, 23, 24, 0, 25, -1}) {
        SCOPED_TRACE("code " + std::to_string(code));
        // A length of -1 marks a code that cannot be copied. Codes 18, 19, 23 and 24 are among
        // them although they can be viewed, so a code that works for one use need not work for the
        // other.
        EXPECT_EQ(QuillaneFormatRowBytes(code, 7), -1);
        Picture src(code, 7, 3, 32, 32, 11);
        Picture tar(code, 7, 3, 32, 32, 0);
        const std::vector<uint8_t> before = tar.bytes;
        ExpectThrow([&] { CopyBitmap(&src.bitmap, &tar.bitmap); }, E_NOT_SUPPORTED_BY_INSTANCE, "Format");
        EXPECT_EQ(tar.bytes, before);
    }
}

TEST_F(BitmapViewTest, CopyFollowsEachSignedPitch) {
    // A bottom-up target: row y of the picture lands at memory row H - 1 - y.
    Picture src(QuillaneFormat_Gray_8, 6, 4, 6, 8, 3);
    // Pitch -6 makes the target bottom-up: with 4 rows, picture row 0 goes to byte 18 and row 3 to
    // byte 0.
    Picture tar(QuillaneFormat_Gray_8, 6, 4, 6, -6, 0);
    CopyBitmap(&src.bitmap, &tar.bitmap);
    for (int32_t y = 0; y < 4; ++y) {
        EXPECT_EQ(std::memcmp(tar.bytes.data() + 6 * (3 - y), src.Row(y), 6), 0) << "row " << y;
    }
    // And back into a top-down picture.
    Picture again(QuillaneFormat_Gray_8, 6, 4, 6, 16, 0);
    // Copying back uses the negative pitch on the source side, so both directions are covered.
    CopyBitmap(&tar.bitmap, &again.bitmap);
    for (int32_t y = 0; y < 4; ++y) EXPECT_EQ(std::memcmp(again.Row(y), src.Row(y), 6), 0) << "row " << y;
}

TEST_F(BitmapViewTest, CopyOntoItselfOrOfNoRowsTouchesNothing) {
    // Read-only memory: any write would fault.
    const size_t page = static_cast<size_t>(sysconf(_SC_PAGESIZE));
    void* memory = mmap(nullptr, page, PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_ANONYMOUS, -1, 0);
    ASSERT_NE(memory, MAP_FAILED);
    std::memset(memory, 0x42, page);
    ASSERT_EQ(mprotect(memory, page, PROT_READ), 0);
    // 8 rows of 64 bytes take 512 bytes, which fit in the one page. Passing the record as both
    // source and target must return without writing, since writing even the same bytes back would
    // fault.
    const T_Bitmap self{16, 8, 1.0f, QuillaneFormat_BGRX_8, {{64, 0, memory}, {}, {}, {}}};
    CopyBitmap(&self, &self);
    T_Bitmap empty = self;
    empty.Height = 0;
    uint8_t other[64] = {};
    T_Bitmap source = empty;
    // The source gets its own memory, so the early return for a copy onto itself cannot hide a
    // write; only the row count of 0 keeps the target untouched.
    source.Plane[0].Data = other;
    CopyBitmap(&source, &empty);
    // A negative height counts as no rows and must not throw, unlike a negative width, which is
    // refused below.
    empty.Height = -2;
    source.Height = -2;
    CopyBitmap(&source, &empty);
    EXPECT_EQ(static_cast<const uint8_t*>(memory)[page - 1], 0x42);
    munmap(memory, page);
}

TEST_F(BitmapViewTest, CopyRefusalsCopyNothing) {
    struct Case {
        const char* name;
        std::function<void(T_Bitmap& src, T_Bitmap& tar)> change;
        HRESULT code;
        const char* message;
    };
    // ExpectThrow compares these texts exactly, so they must match what CopyBitmap throws, letter
    // for letter.
    const char* const kSame = "src and tar must the same format/size";
    const char* const kPitch = "tar.Plane[p].Pitch or src.Plane[p].Pitch";
    const char* const kData = "tar.Plane[p].Data or src.Plane[p].Data";
    const Case cases[] = {
        {"format", [](T_Bitmap&, T_Bitmap& t) { t.Format = QuillaneFormat_ARGB_8; }, E_INVALIDARG, kSame},
        {"width", [](T_Bitmap&, T_Bitmap& t) { t.Width = 3; }, E_INVALIDARG, kSame},
        {"height", [](T_Bitmap& s, T_Bitmap&) { s.Height = 2; }, E_INVALIDARG, kSame},
        {"negative width",
         [](T_Bitmap& s, T_Bitmap& t) {
             // Both widths are changed alike, so the check for equal size passes and the one for
             // the width itself is reached.
             s.Width = -4;
             t.Width = -4;
         },
         E_INVALIDARG, "Width"},
        {"target pitch", [](T_Bitmap&, T_Bitmap& t) { t.Plane[0].Pitch = 15; }, E_INVALIDARG, kPitch},
        {"source pitch", [](T_Bitmap& s, T_Bitmap&) { s.Plane[0].Pitch = -15; }, E_INVALIDARG, kPitch},
        {"pitch 0", [](T_Bitmap& s, T_Bitmap&) { s.Plane[0].Pitch = 0; }, E_INVALIDARG, kPitch},
        {"target data", [](T_Bitmap&, T_Bitmap& t) { t.Plane[0].Data = nullptr; }, E_INVALIDARG, kData},
        {"source data", [](T_Bitmap& s, T_Bitmap&) { s.Plane[0].Data = nullptr; }, E_INVALIDARG, kData},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        // Fresh pictures for each case, as the change is made in place. A row needs 16 bytes, so
        // pitches 15 and -15 are both too short in absolute value. A pitch of 0 is refused here,
        // although the view functions read it as packed rows, and null data gives E_INVALIDARG
        // where they give E_POINTER.
        Picture src(QuillaneFormat_BGRX_8, 4, 3, 16, 16, 1);
        Picture tar(QuillaneFormat_BGRX_8, 4, 3, 16, 16, 0);
        const std::vector<uint8_t> before = tar.bytes;
        c.change(src.bitmap, tar.bitmap);
        ExpectThrow([&] { CopyBitmap(&src.bitmap, &tar.bitmap); }, c.code, c.message);
        // A refusal must come before the first row is written, so the target is compared in full.
        EXPECT_EQ(tar.bytes, before);
    }
    Picture pic(QuillaneFormat_BGRX_8, 4, 3, 16, 16, 1);
    // A missing record is reported as E_POINTER with the parameter's name, apart from the null
    // data inside a record above.
    ExpectThrow([&] { CopyBitmap(nullptr, &pic.bitmap); }, E_POINTER, "src");
    ExpectThrow([&] { CopyBitmap(&pic.bitmap, nullptr); }, E_POINTER, "tar");
}

}  // namespace
