// The data stream exports: tag sizes, stream size, the written format, the refusal of bad
// tags and buffers, and the reader's structural checks on damaged streams.
#include <cmath>
#include <cstring>
#include <limits>
#include <string>
#include <vector>

#include "TessaryTest.h"
#include "runtime/DebugOutput.h"
#include "runtime/Exception.h"
#include "sdk/path/MotionModel.h"
#include "sdk/path/MotionPath.h"
#include "sdk/stream/QuillaneStream.h"
#include "sdk/path/RenderEnv.h"

using namespace Orvane::Quillane;
using TessaryTesting::TessaryTest;

namespace {

// The HRESULT that the reader's exceptions carry for a missing or badly sized payload. The literal
// exceeds the int32_t range, so it needs the cast to compare equal to GetHResult().
constexpr int32_t kBadStream = static_cast<int32_t>(0x80000008);

// The defaults give the form used to ask the engine for sizes: size 0 and no data. The tag stores
// the data pointer as given, so the caller's bytes must outlive the tag and every build made from
// it.
T_QuillaneStreamTag Tag(const T_QuillaneGuid& key, int64_t size = 0, const void* data = nullptr) {
    T_QuillaneStreamTag t{};
    t.Key = key;
    t.Size = size;
    t.Data = data;
    return t;
}

// The five keys in the application's order.
std::vector<T_QuillaneStreamTag> EngineTags() {
    // The tests rely on this order: they compare sizes and items by index, with 0 and 1 the frame
    // matrices, 2 the media info, 3 the settings and 4 the intrinsics. A reordering here has to be
    // carried into their expected arrays.
    return {Tag(QuillaneStreamKey_SmoothFrameMatrix), Tag(QuillaneStreamKey_RealFrameMatrix),
            Tag(QuillaneStreamKey_MediaInfo), Tag(QuillaneStreamKey_SettingsB), Tag(QuillaneStreamKey_CameraIntrinsic)};
}

// Matches none of the engine's keys, so it exercises the opaque path. Its fields are distinct,
// ascending values, which makes a swapped field or byte visible in the printed form that the trace
// test expects.
constexpr T_QuillaneGuid kOtherKey = {0x01020304u, 0x0506, 0x0708, {9, 10, 11, 12, 13, 14, 15, 16}};

// Copies instead of casting the pointer, because payloads are packed without padding and can start
// at odd offsets such as 239. There is no bounds check: offset plus sizeof(T) must lie inside the
// vector.
template <class T>
T ReadAt(const std::vector<uint8_t>& bytes, uint64_t offset) {
    T value;
    std::memcpy(&value, bytes.data() + offset, sizeof value);
    return value;
}

// The item table follows the 32-byte header with entries of 32 bytes each, so entry 2 is read from
// byte 32 + 64 = 96.
Item_Type ItemAt(const std::vector<uint8_t>& bytes, uint32_t k) {
    return ReadAt<Item_Type>(bytes, 32 + 32 * k);
}

// Holds every path a test makes through NewPath until TearDown, so tests neither delete their
// paths nor leak them when an ASSERT returns early.
class DataStreamTest : public TessaryTest {
protected:
    void SetUp() override {
        TessaryTest::SetUp();
        ASSERT_EQ(QuillaneVersion(), QUILLANE_VERSION);
        // The refusal texts are checked: errors and warnings are printed.
        SetDiagnosticLevel(Orvane::Tessary::DebugLevel_Error | Orvane::Tessary::DebugLevel_Warning);
    }
    void TearDown() override {
        // Paths go before the base class tears down, because the base takes its baseline of live
        // objects in SetUp and a path still alive would stand above it.
        for (T_GlobalMotionPath* gmp : paths_) EXPECT_EQ(QuillaneDeleteGmp(gmp), QUILLANE_S_OK);
        TessaryTest::TearDown();
    }

    // Uses EXPECT because an ASSERT cannot be used in a function that returns a value. A failed
    // create can therefore return null, which is why callers that dereference the path check it
    // first. The fixture keeps ownership.
    T_GlobalMotionPath* NewPath(int64_t frames, uint32_t flags = 0) {
        T_GlobalMotionPath* gmp = nullptr;
        EXPECT_EQ(QuillaneCreateGmp(&gmp, frames, flags), QUILLANE_S_OK);
        if (gmp) paths_.push_back(gmp);
        return gmp;
    }

    // Sizes the tags through the exports and builds the stream into a buffer of exactly the
    // computed size.
    std::vector<uint8_t> Build(const T_GlobalMotionPath* gmp, std::vector<T_QuillaneStreamTag> tags) {
        const int32_t count = static_cast<int32_t>(tags.size());
        // Source and target are the same array, so the sizes are filled in place. Known keys get
        // the engine's size and lose their data pointer here, while an unknown key keeps both.
        EXPECT_EQ(QuillaneGetDataStreamTag(gmp, tags.data(), tags.data(), count), QUILLANE_S_OK);
        uint64_t size = 0;
        EXPECT_EQ(QuillaneCalcDataStreamSize(&size, tags.data(), count), QUILLANE_S_OK);
        // One item already takes 32 + 32 = 64 bytes, the smallest buffer the build accepts, so the
        // lower limit matters only if the size call failed and left 0. The 0xAB fill makes a byte
        // that the engine did not write show up where a test expects zeros.
        std::vector<uint8_t> buffer(size < 64 ? 64 : size, 0xAB);
        EXPECT_EQ(QuillaneBuildDataStream(gmp, reinterpret_cast<T_QuillaneDataStream*>(buffer.data()), buffer.size(),
                                          tags.data(), count),
                  QUILLANE_S_OK);
        // Drops the padding of the lower limit, so that the vector's length is the computed size
        // and tests can check it directly.
        buffer.resize(size);
        return buffer;
    }

    std::vector<T_GlobalMotionPath*> paths_;
};

// Runs the sizing half of the protocol, tags first and then the total, for a frame path, a field
// path, an empty path and no path at all. Frame matrices take 8 + 48 bytes per record, so 10
// frames give 488. With fields each frame has two records, so 100 frames give 8 + 48 * 200 = 9608.
TEST_F(DataStreamTest, TagAndStreamSizesMatchTheFormat) {
    const struct {
        int64_t frames;
        uint32_t flags;
        bool withPath;
        int64_t frameMatrixSize;
        uint64_t streamSize;
    } cases[] = {
        {10, 0, true, 488, 1468},  // 32 + 160 + 488 + 488 + 36 + 104 + 160
        {100, QUILLANE_GMP_FIELDS, true, 9608, 32 + 160 + 2 * 9608 + 36 + 104 + 160},  // 200 field records
        {0, 0, true, 8, 32 + 160 + 16 + 36 + 104 + 160},
        {0, 0, false, 8, 32 + 160 + 16 + 36 + 104 + 160},  // no path: 8-byte frame matrices
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.frames);
        const T_GlobalMotionPath* gmp = c.withPath ? NewPath(c.frames, c.flags) : nullptr;
        std::vector<T_QuillaneStreamTag> tags = EngineTags();
        // Stale values go into the source tags to prove that the engine replaces both size and
        // data for its own keys, instead of keeping what the caller left there.
        for (auto& t : tags) {
            t.Size = 12345;
            t.Data = &c;
        }
        // A separate target array, unlike the in-place call in Build, so the key comparison below
        // shows that keys are carried over too.
        std::vector<T_QuillaneStreamTag> out(tags.size());
        ASSERT_EQ(QuillaneGetDataStreamTag(gmp, tags.data(), out.data(), 5), QUILLANE_S_OK);
        const int64_t expected[5] = {c.frameMatrixSize, c.frameMatrixSize, 36, 104, 160};
        for (int k = 0; k < 5; ++k) {
            EXPECT_EQ(out[k].Size, expected[k]) << k;
            EXPECT_EQ(out[k].Data, nullptr) << k;
            EXPECT_EQ(std::memcmp(&out[k].Key, &tags[k].Key, 16), 0) << k;
        }
        uint64_t size = 0;
        ASSERT_EQ(QuillaneCalcDataStreamSize(&size, out.data(), 5), QUILLANE_S_OK);
        EXPECT_EQ(size, c.streamSize);
    }

    // A key the engine does not know keeps the caller's size and data.
    const T_QuillaneStreamTag other = Tag(kOtherKey, 10, &kOtherKey);
    T_QuillaneStreamTag copy{};
    ASSERT_EQ(QuillaneGetDataStreamTag(nullptr, &other, &copy, 1), QUILLANE_S_OK);
    EXPECT_EQ(copy.Size, 10);
    EXPECT_EQ(copy.Data, &kOtherKey);
}

TEST_F(DataStreamTest, HeaderItemTableAndPayloadsOfAnUnknownTag) {
    // One 10-byte item of an unknown key without data: 32 + 32 + 10 bytes, payload zeros.
    const std::vector<uint8_t> stream = Build(nullptr, {Tag(kOtherKey, 10)});
    ASSERT_EQ(stream.size(), 74u);
    // Spelled out as bytes instead of taken from QuillaneSigil_DataStream, so a change to that
    // constant or to its byte order fails here.
    const uint8_t magic[16] = {0x1A, 0x9C, 0x01, 0x8F, 0x6E, 0xA4, 0xE8, 0x4D,
                               0x98, 0x96, 0xDE, 0x95, 0x8E, 0xF7, 0x67, 0xCC};
    EXPECT_EQ(std::memcmp(stream.data(), magic, 16), 0);
    // The header after the signature: total size at byte 16, item count at 24 and a zero 32-bit
    // field at 28. The total includes the header and the table.
    EXPECT_EQ(ReadAt<uint64_t>(stream, 16), 74u);
    EXPECT_EQ(ReadAt<uint32_t>(stream, 24), 1u);
    EXPECT_EQ(ReadAt<uint32_t>(stream, 28), 0u);
    const Item_Type item = ItemAt(stream, 0);
    EXPECT_EQ(std::memcmp(&item.Key, &kOtherKey, 16), 0);
    EXPECT_EQ(item.Offset, 64u);
    EXPECT_EQ(item.Size, 10u);
    // Build filled the buffer with 0xAB beforehand, so zeros here mean that the engine cleared the
    // payload of a tag without data.
    for (size_t k = 64; k < 74; ++k) EXPECT_EQ(stream[k], 0) << k;
}

// Covers the three sources of a payload: bytes copied from the caller, fields written from the
// path, and zeros when there is neither data nor a path.
TEST_F(DataStreamTest, CallerDataIsCopiedAndKnownKeysWithoutAPathAreZeroed) {
    T_QuillaneStreamSettingsB settings{};
    settings.Requested.TransFac = 0x8000;
    settings.Applied.BorderParam = 2;
    settings.AppliedReserved = 77;
    const uint8_t opaque[7] = {1, 2, 3, 4, 5, 6, 7};
    T_GlobalMotionPath* gmp = NewPath(3);
    ASSERT_NE(gmp, nullptr);

    // With a path, the settings tag with data is copied; without a path every known key is
    // opaque too (zeros here: the media info would otherwise not be zero).
    for (const T_GlobalMotionPath* path :
         {static_cast<const T_GlobalMotionPath*>(gmp), static_cast<const T_GlobalMotionPath*>(nullptr)}) {
        SCOPED_TRACE(path ? "path" : "no path");
        // The sizes are set by hand and Build is not used, because QuillaneGetDataStreamTag would
        // reset the data pointer of the settings tag and nothing would be left to copy.
        std::vector<T_QuillaneStreamTag> tags = {Tag(QuillaneStreamKey_SettingsB, 104, &settings),
                                                 Tag(kOtherKey, 7, opaque), Tag(QuillaneStreamKey_MediaInfo, 36)};
        const int32_t count = 3;
        uint64_t size = 0;
        ASSERT_EQ(QuillaneCalcDataStreamSize(&size, tags.data(), count), QUILLANE_S_OK);
        ASSERT_EQ(size, 32u + 96u + 104u + 7u + 36u);
        std::vector<uint8_t> stream(size, 0xAB);
        ASSERT_EQ(QuillaneBuildDataStream(path, reinterpret_cast<T_QuillaneDataStream*>(stream.data()), size,
                                          tags.data(), count),
                  QUILLANE_S_OK);
        // Three items put the first payload at 32 + 3 * 32 = 128. The settings end at 128 + 104 =
        // 232 and the 7 opaque bytes at 239, where the media info starts without alignment.
        EXPECT_EQ(std::memcmp(stream.data() + 128, &settings, 104), 0);
        EXPECT_EQ(std::memcmp(stream.data() + 232, opaque, 7), 0);
        const T_QuillaneStreamMediaInfo info = ReadAt<T_QuillaneStreamMediaInfo>(stream, 239);
        if (path) {
            EXPECT_EQ(info.FrameCount, 3);
            EXPECT_EQ(info.PixelAspect, gmp->Media.PixelAspect);
        } else {
            const std::vector<uint8_t> zeros(36, 0);
            EXPECT_EQ(std::memcmp(stream.data() + 239, zeros.data(), 36), 0);
        }
        EXPECT_EQ(ItemAt(stream, 2).Offset, 239u);
    }
}

// Gives the path values that differ wherever two could be confused, builds all five engine
// payloads and checks each against the path. It pins the scaling from map to media pixels, the
// inversion of the real path and which intrinsics go to which side.
TEST_F(DataStreamTest, EnginePayloadsOfAPath) {
    T_GlobalMotionPath* gmp = NewPath(10);
    ASSERT_NE(gmp, nullptr);
    // The media is twice the map in both directions, 1920 / 960 and 1080 / 540, so shifts kept in
    // map pixels must come out doubled in the stream.
    gmp->Media = {0, 0, 1920, 1080, 1.0f, 25.0f};
    gmp->MapWidth = 960;
    gmp->MapHeight = 540;
    // Entries 2 and 1 become Source and Target in the stream. Each gets a change of its own, so
    // swapping them would fail the comparisons at the end.
    T_CameraIntrinsic source = gmp->Intrinsic[0];
    source.Px = 963.37f;
    gmp->Intrinsic[2] = source;
    gmp->Intrinsic[1].Fx = gmp->Intrinsic[1].Fy = 900.0f;

    // Frame 3 of the camera path is moved by (4, -2) map pixels and zoomed; the other records
    // stay as created (all zero: identity, no shift).
    T_FrameMotion& moved = gmp->CameraPath->Records[3];
    // Records are created all zero, so the motion is set to neutral before its shift is changed.
    // MotionToMatrix takes the motion as input and therefore has to run after X and Y are set.
    SetNeutralMotion(&moved);
    moved.X = 4.0f;
    moved.Y = -2.0f;
    MotionToMatrix(moved.Matrix, &moved, 540.0f);
    moved.FrameZoom = 1.25f;
    // Frame 5 of the real path moved by (6, 0): its record in the stream is the inverse.
    T_FrameMotion& real = gmp->RealPath->Records[5];
    SetNeutralMotion(&real);
    real.X = 6.0f;

    const std::vector<uint8_t> stream = Build(gmp, EngineTags());
    ASSERT_EQ(stream.size(), 1468u);
    EXPECT_EQ(ReadAt<uint64_t>(stream, 16), 1468u);
    EXPECT_EQ(ReadAt<uint32_t>(stream, 24), 5u);
    const uint64_t sizes[5] = {488, 488, 36, 104, 160};
    // Payloads follow the table in tag order without gaps: they start at 192, 680, 1168, 1204 and
    // 1308, and the last one ends at 1468, the size of the stream.
    uint64_t offset = 32 + 5 * 32;
    for (uint32_t k = 0; k < 5; ++k) {
        EXPECT_EQ(ItemAt(stream, k).Offset, offset) << k;
        EXPECT_EQ(ItemAt(stream, k).Size, sizes[k]) << k;
        offset += sizes[k];
    }

    const uint64_t smooth = ItemAt(stream, 0).Offset;
    const uint64_t realAt = ItemAt(stream, 1).Offset;
    EXPECT_EQ(ReadAt<int64_t>(stream, smooth), 10);
    EXPECT_EQ(ReadAt<int64_t>(stream, realAt), 10);
    const float identity[9] = {1, 0, 0, 0, 1, 0, 0, 0, 1};
    for (int64_t i = 0; i < 10; ++i) {
        SCOPED_TRACE(i);
        // The 8-byte record count comes first, then 48-byte records. Frame 3 of the smooth
        // matrices is thus read from 192 + 8 + 144 = 344.
        const auto s = ReadAt<T_QuillaneStreamFrameMatrix>(stream, smooth + 8 + 48 * i);
        const auto r = ReadAt<T_QuillaneStreamFrameMatrix>(stream, realAt + 8 + 48 * i);
        for (int e = 0; e < 9; ++e) {
            EXPECT_NEAR(s.M[e], identity[e], 1e-6f);
            EXPECT_NEAR(r.M[e], identity[e], 1e-6f);
        }
        EXPECT_FLOAT_EQ(s.Tx, i == 3 ? 8.0f : 0.0f);  // media / map = 2
        EXPECT_FLOAT_EQ(s.Ty, i == 3 ? -4.0f : 0.0f);
        // The smooth matrices carry the zoom stored in the record, which is 0 for untouched
        // frames. The real matrices carry 1 for every frame, although their records were also
        // created as zero.
        EXPECT_FLOAT_EQ(s.FrameZoom, i == 3 ? 1.25f : 0.0f);
        // Inverting a shift of 6 map pixels gives -6, and the factor 2 makes it -12. The inverse
        // is calculated, so a small absolute tolerance replaces the exact float comparison.
        EXPECT_NEAR(r.Tx, i == 5 ? -12.0f : 0.0f, 1e-4f);
        EXPECT_NEAR(r.Ty, 0.0f, 1e-4f);
        EXPECT_FLOAT_EQ(r.FrameZoom, 1.0f);
    }

    const auto info = ReadAt<T_QuillaneStreamMediaInfo>(stream, ItemAt(stream, 2).Offset);
    EXPECT_EQ(info.Width, 1920);
    EXPECT_EQ(info.Height, 1080);
    EXPECT_EQ(info.ScanWidth, 960);
    EXPECT_EQ(info.ScanHeight, 540);
    EXPECT_EQ(info.FieldOrder, 0);
    EXPECT_EQ(info.Reserved, 0);
    EXPECT_FLOAT_EQ(info.FrameRate, 25.0f);
    EXPECT_EQ(info.FrameCount, 10);

    // With a path but no caller data the settings payload is left as zeros. The application writes
    // its requested and applied settings there after the build.
    const std::vector<uint8_t> zeros(104, 0);
    EXPECT_EQ(std::memcmp(stream.data() + ItemAt(stream, 3).Offset, zeros.data(), 104), 0);

    const auto optics = ReadAt<T_QuillaneStreamCameraIntrinsic>(stream, ItemAt(stream, 4).Offset);
    EXPECT_EQ(std::memcmp(&optics.Source, &gmp->Intrinsic[2], 80), 0);
    EXPECT_EQ(std::memcmp(&optics.Target, &gmp->Intrinsic[1], 80), 0);
}

// Each case makes one call with one thing wrong and names the code it must return. Bad pointers
// give E_POINTER, bad counts and sizes E_INVALIDARG, and null or repeated keys E_FAIL.
TEST_F(DataStreamTest, RefusedArgumentsAndTags) {
    T_GlobalMotionPath* gmp = NewPath(10);
    ASSERT_NE(gmp, nullptr);
    const T_QuillaneStreamTag good = Tag(kOtherKey, 4);
    T_QuillaneStreamTag target{};
    uint64_t size = 0;
    std::vector<uint8_t> buffer(4096, 0xAB);
    auto* stream = reinterpret_cast<T_QuillaneDataStream*>(buffer.data());
    // Being constexpr, its value can be used in the lambdas below without a capture. A capture
    // would stop them from converting to plain function pointers.
    constexpr int64_t kMax = std::numeric_limits<int64_t>::max();

    const struct {
        const char* name;
        // One signature serves all three exports, so each lambda leaves the parameters it does not
        // need unnamed. The tag it receives is a fresh copy that it may change.
        int32_t (*call)(const T_GlobalMotionPath*, T_QuillaneStreamTag*, T_QuillaneStreamTag*, uint64_t*,
                        T_QuillaneDataStream*);
        int32_t expected;
    } cases[] = {
        {"tag: null source",
         [](auto g, auto, auto t, auto, auto) { return QuillaneGetDataStreamTag(g, nullptr, t, 1); },
         QUILLANE_E_POINTER},
        {"tag: null target",
         [](auto g, auto s, auto, auto, auto) { return QuillaneGetDataStreamTag(g, s, nullptr, 1); },
         QUILLANE_E_POINTER},
        {"tag: count 0", [](auto g, auto s, auto t, auto, auto) { return QuillaneGetDataStreamTag(g, s, t, 0); },
         QUILLANE_E_INVALIDARG},
        {"tag: count 1000", [](auto g, auto s, auto t, auto, auto) { return QuillaneGetDataStreamTag(g, s, t, 1000); },
         QUILLANE_E_INVALIDARG},
        {"tag: negative size",
         [](auto g, auto s, auto t, auto, auto) {
             s->Size = -1;
             return QuillaneGetDataStreamTag(g, s, t, 1);
         },
         QUILLANE_E_INVALIDARG},
        {"size: null size", [](auto, auto s, auto, auto, auto) { return QuillaneCalcDataStreamSize(nullptr, s, 1); },
         QUILLANE_E_POINTER},
        {"size: null tags", [](auto, auto, auto, auto n, auto) { return QuillaneCalcDataStreamSize(n, nullptr, 1); },
         QUILLANE_E_POINTER},
        {"size: count 1000", [](auto, auto s, auto, auto n, auto) { return QuillaneCalcDataStreamSize(n, s, 1000); },
         QUILLANE_E_INVALIDARG},
        {"size: negative size",
         [](auto, auto s, auto, auto n, auto) {
             s->Size = std::numeric_limits<int64_t>::min();
             return QuillaneCalcDataStreamSize(n, s, 1);
         },
         QUILLANE_E_INVALIDARG},
        {"size: one size too large for the header",
         [](auto, auto s, auto, auto n, auto) {
             // Header and one table entry take 64 bytes, so the total would be kMax - 63 + 64 =
             // kMax + 1, just past the signed 64-bit range.
             s->Size = kMax - 63;
             return QuillaneCalcDataStreamSize(n, s, 1);
         },
         QUILLANE_E_INVALIDARG},
        {"size: sum overflows",
         [](auto, auto s, auto, auto n, auto) {
             T_QuillaneStreamTag two[2] = {*s, *s};
             // Each size is 2^62 and valid alone, but the two add up to 2^63, one more than kMax.
             // The sum has to be checked, not just each item.
             two[0].Size = two[1].Size = kMax / 2 + 1;
             return QuillaneCalcDataStreamSize(n, two, 2);
         },
         QUILLANE_E_INVALIDARG},
        {"build: null buffer",
         [](auto g, auto s, auto, auto, auto) { return QuillaneBuildDataStream(g, nullptr, 4096, s, 1); },
         QUILLANE_E_POINTER},
        {"build: null tags",
         [](auto g, auto, auto, auto, auto b) { return QuillaneBuildDataStream(g, b, 4096, nullptr, 1); },
         QUILLANE_E_POINTER},
        {"build: count 0", [](auto g, auto s, auto, auto, auto b) { return QuillaneBuildDataStream(g, b, 4096, s, 0); },
         QUILLANE_E_INVALIDARG},
        {"build: buffer below 64",
         [](auto g, auto s, auto, auto, auto b) { return QuillaneBuildDataStream(g, b, 63, s, 1); },
         QUILLANE_E_INVALIDARG},
        {"build: buffer above 0x3FFFFFFF",
         [](auto g, auto s, auto, auto, auto b) { return QuillaneBuildDataStream(g, b, 0x40000000, s, 1); },
         QUILLANE_E_INVALIDARG},
        {"build: item table larger than the buffer",
         [](auto g, auto s, auto, auto, auto b) {
             std::vector<T_QuillaneStreamTag> many(3, *s);
             // Distinct keys keep the repeated-key refusal, which returns another code, out of
             // this case. What remains is the table: 32 + 3 * 32 = 128 bytes do not fit into 64.
             for (int k = 0; k < 3; ++k) many[k].Key.Data1 += k;
             return QuillaneBuildDataStream(g, b, 64, many.data(), 3);
         },
         QUILLANE_E_INVALIDARG},
        {"build: item ends past the buffer",
         [](auto g, auto s, auto, auto, auto b) {
             // The payload starts at 64 and would end at 64 + 4033 = 4097, one byte past the
             // buffer.
             s->Size = 4096 - 64 + 1;
             return QuillaneBuildDataStream(g, b, 4096, s, 1);
         },
         QUILLANE_E_INVALIDARG},
        {"build: negative size",
         [](auto g, auto s, auto, auto, auto b) {
             s->Size = -8;
             return QuillaneBuildDataStream(g, b, 4096, s, 1);
         },
         QUILLANE_E_INVALIDARG},
        {"build: size that wraps the offset",
         [](auto g, auto s, auto, auto, auto b) {
             T_QuillaneStreamTag two[2] = {*s, *s};
             two[1].Key.Data1 += 1;
             // The first item moves the second to offset 32 + 64 + 8 = 104. Adding kMax to that
             // leaves the signed range, so a plain signed check of offset plus size could wrap and
             // pass.
             two[0].Size = 8;
             two[1].Size = kMax;
             return QuillaneBuildDataStream(g, b, 4096, two, 2);
         },
         QUILLANE_E_INVALIDARG},
        {"build: known key of another size",
         [](auto g, auto s, auto, auto, auto b) {
             s->Key = QuillaneStreamKey_MediaInfo;
             // The media info takes 36 bytes. 40 would still fit into the buffer, so the refusal
             // can come only from the fixed size of the key.
             s->Size = 40;
             return QuillaneBuildDataStream(g, b, 4096, s, 1);
         },
         QUILLANE_E_INVALIDARG},
        {"build: null key",
         [](auto g, auto s, auto, auto, auto b) {
             std::memset(&s->Key, 0, 16);
             return QuillaneBuildDataStream(g, b, 4096, s, 1);
         },
         QUILLANE_E_FAIL},
        {"build: repeated key",
         [](auto g, auto s, auto, auto, auto b) {
             // The equal keys are not neighbours, so comparing each tag with just the one before
             // it would miss them.
             T_QuillaneStreamTag three[3] = {Tag(QuillaneStreamKey_MediaInfo, 36), *s,
                                             Tag(QuillaneStreamKey_MediaInfo, 36)};
             return QuillaneBuildDataStream(g, b, 4096, three, 3);
         },
         QUILLANE_E_FAIL},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        T_QuillaneStreamTag tag = good;
        // Sentinels are set again for every case, so a write by one call cannot hide or imitate a
        // write by the next.
        std::memset(&target, 0xCD, sizeof target);
        std::fill(buffer.begin(), buffer.end(), 0xAB);
        size = 99;
        StartCapture();
        EXPECT_EQ(c.call(gmp, &tag, &target, &size, stream), c.expected);
        StopCapture();
        // Nothing is written for a refusal: no size, no tag, no payload and no stream.
        EXPECT_EQ(size, 99u);
        EXPECT_EQ(target.Size, static_cast<int64_t>(0xCDCDCDCDCDCDCDCDull));
        // Starts at byte 160, behind the largest table in these cases (32 + 3 * 32 = 128), and so
        // says nothing about the bytes before it. For those the reader check below shows that no
        // valid stream was left at the start.
        for (size_t k = 64 + 96; k < buffer.size(); ++k) ASSERT_EQ(buffer[k], 0xAB) << k;
        EXPECT_FALSE(StreamReader(buffer.data()).IsValid());
    }
}

// Checks the printed text of a refusal, which has to name the offending tags by index or key. The
// buffer is larger than any of these builds needs, so running out of space cannot be the cause.
TEST_F(DataStreamTest, KeyErrorsNameTheTags) {
    T_QuillaneStreamTag tags[3] = {Tag(QuillaneStreamKey_MediaInfo, 36), Tag(kOtherKey, 4),
                                   Tag(QuillaneStreamKey_MediaInfo, 36)};
    std::vector<uint8_t> buffer(1024);
    auto* stream = reinterpret_cast<T_QuillaneDataStream*>(buffer.data());
    StartCapture();
    EXPECT_EQ(QuillaneBuildDataStream(nullptr, stream, buffer.size(), tags, 3), QUILLANE_E_FAIL);
    std::string err = StopCapture();
    EXPECT_NE(err.find("pTags[0].Key == pTags[2].Key for 57A2D22B-A383-43EC-A9D0-3745E92ACB87"), std::string::npos)
        << err;

    std::memset(&tags[1].Key, 0, 16);
    StartCapture();
    // A count of 2 leaves out the repeated key in the third tag, so the null key is the one
    // problem left to report.
    EXPECT_EQ(QuillaneBuildDataStream(nullptr, stream, buffer.size(), tags, 2), QUILLANE_E_FAIL);
    err = StopCapture();
    EXPECT_NE(err.find("pTags[1].Key == GUID_Null"), std::string::npos) << err;

    T_GlobalMotionPath* gmp = NewPath(10);
    // 8 bytes is the right size for an empty path or none, but 10 frames need 488. The size of
    // this key is thus checked against the path given to the build.
    T_QuillaneStreamTag smooth = Tag(QuillaneStreamKey_SmoothFrameMatrix, 8);
    StartCapture();
    EXPECT_EQ(QuillaneBuildDataStream(gmp, stream, buffer.size(), &smooth, 1), QUILLANE_E_INVALIDARG);
    err = StopCapture();
    EXPECT_NE(err.find("Size of QuillaneStreamKey_SmoothFrameMatrix"), std::string::npos) << err;
}

TEST_F(DataStreamTest, TraceAndInfoLinesDescribeTheBuild) {
    T_GlobalMotionPath* gmp = NewPath(2);
    ASSERT_NE(gmp, nullptr);
    // Replaces the error and warning level from SetUp, since the lines checked here are printed at
    // trace and info level.
    SetDiagnosticLevel(Orvane::Tessary::DebugLevel_Trace | Orvane::Tessary::DebugLevel_Info);
    // A settings tag with the caller's data is copied, not written by the engine.
    const std::vector<uint8_t> settings(104, 9);
    const T_QuillaneStreamTag tags[3] = {Tag(QuillaneStreamKey_MediaInfo, 36), Tag(kOtherKey, 3),
                                         Tag(QuillaneStreamKey_SettingsB, 104, settings.data())};
    // Exactly 32 + 96 + 36 + 3 + 104 bytes, the StreamSize expected in the output below.
    std::vector<uint8_t> stream(271);
    StartCapture();
    EXPECT_EQ(
        QuillaneBuildDataStream(gmp, reinterpret_cast<T_QuillaneDataStream*>(stream.data()), stream.size(), tags, 3),
        QUILLANE_S_OK);
    const std::string err = StopCapture();
    // Payloads the engine writes itself are listed by key name, the others by GUID with how they
    // were filled. The settings key appears as a GUID because its data came from the caller. The
    // media is 0x0 because the test never sets it.
    for (const char* line :
         {"  FrameCount: 2\n  Media:      0x0\n", "  Size=36  Offset=128 for QuillaneStreamKey_MediaInfo\n",
          "  Size=3  Offset=164 for 01020304-0506-0708-090A-0B0C0D0E0F10 (clear data)\n",
          "  Size=104  Offset=167 for AB969282-18D7-407A-A3C6-16115758300D (copy data)\n",
          "  StreamSize = 271\n  ItemCount  = 3\n"}) {
        EXPECT_NE(err.find(line), std::string::npos) << line << err;
    }
    // Matched only up to the 0x, since the addresses that follow differ from run to run.
    EXPECT_NE(err.find("BuildQuillaneDataStream(pGMP=0x"), std::string::npos) << err;
    EXPECT_NE(err.find("Build QuillaneDataStream 0x"), std::string::npos) << err;
}

// A hand-made stream of the engine's layout for the reader's checks.
std::vector<uint8_t> MakeStream(const std::vector<std::pair<T_QuillaneGuid, std::vector<uint8_t>>>& items) {
    // Offsets are laid out as the engine does it, payloads packed behind the table, but keys and
    // contents are not checked. That allows streams the build would refuse, such as one with a
    // repeated key.
    const uint64_t table = 32 + 32 * items.size();
    uint64_t size = table;
    for (const auto& item : items) size += item.second.size();
    std::vector<uint8_t> bytes(size, 0);
    T_QuillaneDataStream header{QuillaneSigil_DataStream, size, static_cast<uint32_t>(items.size()), 0};
    std::memcpy(bytes.data(), &header, sizeof header);
    uint64_t offset = table;
    for (size_t k = 0; k < items.size(); ++k) {
        const Item_Type entry{items[k].first, offset, items[k].second.size()};
        std::memcpy(bytes.data() + 32 + 32 * k, &entry, sizeof entry);
        std::memcpy(bytes.data() + offset, items[k].second.data(), items[k].second.size());
        offset += items[k].second.size();
    }
    return bytes;
}

// The count written and the number of records allocated are independent, so a test can make them
// disagree. Equal values give a well-formed payload: 3 and 3 make 8 + 144 = 152 bytes.
std::vector<uint8_t> FrameMatrices(int64_t count, int64_t records) {
    std::vector<uint8_t> bytes(static_cast<size_t>(8 + 48 * records), 0);
    std::memcpy(bytes.data(), &count, 8);
    return bytes;
}

// Separates the two levels of checking: IsValid accepts the structure of a stream, while each
// getter judges the payload of its own key and throws if it does not fit.
TEST_F(DataStreamTest, ReaderFindsTheLastItemOfAKeyAndChecksPayloadSizes) {
    std::vector<uint8_t> first(36, 1);
    std::vector<uint8_t> last(36, 2);
    const std::vector<uint8_t> bytes = MakeStream({{QuillaneStreamKey_MediaInfo, first},
                                                   {QuillaneStreamKey_SmoothFrameMatrix, FrameMatrices(3, 3)},
                                                   {QuillaneStreamKey_MediaInfo, last}});
    const StreamReader reader(bytes.data());
    ASSERT_TRUE(reader.IsValid()) << reader.Problem();
    T_QuillaneStreamMediaInfo info;
    QuillaneGetStreamMediaInfo(reader, &info);
    // Both media info items are well formed and differ only in their fill, so equality with the
    // second shows that a later item wins over an earlier one.
    EXPECT_EQ(std::memcmp(&info, last.data(), 36), 0);
    StreamFrameMatrices matrices;
    QuillaneGetStreamSmoothFrameMatrix(reader, &matrices);
    EXPECT_EQ(matrices.count, 3);

    // Missing intrinsics: the default on both sides, without an error.
    T_QuillaneStreamCameraIntrinsic optics;
    EXPECT_FALSE(QuillaneGetStreamCameraIntrinsic(reader, &optics));
    EXPECT_EQ(optics.Source.Width, 1920);
    EXPECT_EQ(optics.Target.Fx, 800.0f);

    // Frame matrices whose count does not give their size, and missing settings.
    const struct {
        int64_t count;
        int64_t records;
    } frameCases[] = {{2, 3}, {4, 3}, {-1, 0}, {std::numeric_limits<int64_t>::max() / 48 + 1, 0}};
    // Counts 2 and 4 call for 104 and 200 bytes where 152 are present, and -1 gives a negative
    // size. The last count overflows a signed 64-bit product when multiplied by 48, so it has to
    // be refused before its size can be trusted.
    for (const auto& c : frameCases) {
        SCOPED_TRACE(c.count);
        const std::vector<uint8_t> bad =
            MakeStream({{QuillaneStreamKey_SmoothFrameMatrix, FrameMatrices(c.count, c.records)}});
        const StreamReader r(bad.data());
        // The damage lies inside the payload, so the stream itself must still pass. Otherwise the
        // getter's own check would not be what is tested.
        ASSERT_TRUE(r.IsValid());
        try {
            QuillaneGetStreamSmoothFrameMatrix(r, &matrices);
            ADD_FAILURE() << "accepted";
        } catch (Orvane::Tessary::IException* e) {
            EXPECT_EQ(e->GetHResult(), kBadStream);
            EXPECT_STREQ(e->GetMessage(), "QuillaneGetStreamSmoothFrameMatrix");
            // The exception is thrown as a pointer to a counted object, so the handler has to
            // release it, and only after its code and message have been read.
            e->Release();
        }
    }
    // The same intact stream has no settings item. Unlike missing intrinsics, which fall back to
    // defaults and return false, missing settings are an error.
    try {
        T_QuillaneStreamSettingsB settings;
        QuillaneGetStreamSettingsB(reader, &settings);
        ADD_FAILURE() << "accepted";
    } catch (Orvane::Tessary::IException* e) {
        EXPECT_EQ(e->GetHResult(), kBadStream);
        EXPECT_STREQ(e->GetMessage(), "QuillaneGetStreamSettingsB");
        e->Release();
    }
}

}  // namespace
