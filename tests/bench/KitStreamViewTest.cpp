// The test kit's read-only view of an engine data stream, built on the engine's stream reader:
// payloads, the last of repeated keys, the caller's settings payload, the rendered zoom, and
// damaged streams refused without a read outside the buffer.
#include <cstring>
#include <vector>

#include "TessaryTest.h"
#include "kit/StreamView.h"

using namespace QuillaneKit;
using TessaryTesting::TessaryTest;

namespace {

using KitStreamViewTest = TessaryTest;

// Both sizes come from the engine's own structs, but the field offsets used below (16, 24 and so
// on) are written by hand, so a change of either struct's layout must be carried into them.
constexpr uint64_t kStreamHeaderSize = sizeof(T_QuillaneDataStream);
constexpr uint64_t kStreamItemSize = sizeof(Item_Type);

// Keys need not be unique: items keep their order in the table, which lets a test write the same
// key twice.
struct Item {
    T_QuillaneGuid key;
    std::vector<uint8_t> payload;
};

// A stream as the engine lays it out: header, item table, payloads without padding.
std::vector<uint8_t> MakeStream(const std::vector<Item>& items) {
    // The whole size is summed first, so the buffer is allocated once and the pointers taken into
    // it below stay valid.
    uint64_t size = kStreamHeaderSize + kStreamItemSize * items.size();
    for (const Item& i : items) size += i.payload.size();
    std::vector<uint8_t> s(size, 0);
    std::memcpy(s.data(), &QuillaneSigil_DataStream, 16);
    std::memcpy(s.data() + 16, &size, 8);
    const uint32_t count = static_cast<uint32_t>(items.size());
    std::memcpy(s.data() + 24, &count, 4);
    // Payload offsets count from the start of the stream, so the first payload begins right after
    // the last table entry.
    uint64_t offset = kStreamHeaderSize + kStreamItemSize * items.size();
    for (size_t k = 0; k < items.size(); ++k) {
        uint8_t* entry = s.data() + kStreamHeaderSize + kStreamItemSize * k;
        const uint64_t length = items[k].payload.size();
        std::memcpy(entry, &items[k].key, 16);
        std::memcpy(entry + 16, &offset, 8);
        std::memcpy(entry + 24, &length, 8);
        // An empty payload still gets its table entry, but its data pointer may be null, which
        // memcpy must not be given even for zero bytes.
        if (length > 0) std::memcpy(s.data() + offset, items[k].payload.data(), length);
        offset += length;
    }
    return s;
}

// Lays out a 64-bit count, then one 48-byte record per zoom with ones on the matrix diagonal:
// three zooms make 8 + 3 * 48 = 152 bytes.
std::vector<uint8_t> SmoothPayload(const std::vector<float>& zooms) {
    std::vector<uint8_t> p(8 + 48 * zooms.size(), 0);
    const int64_t count = static_cast<int64_t>(zooms.size());
    std::memcpy(p.data(), &count, 8);
    for (size_t i = 0; i < zooms.size(); ++i) {
        T_QuillaneStreamFrameMatrix r{};
        r.M[0] = r.M[4] = r.M[8] = 1.0f;
        r.FrameZoom = zooms[i];
        std::memcpy(p.data() + 8 + 48 * i, &r, 48);
    }
    return p;
}

// Callers name T outright because it sets how many bytes are overwritten. There is no bounds
// check, so the value must fit inside the vector; memcpy allows an unaligned offset.
template <class T>
void Store(std::vector<uint8_t>& s, uint64_t at, T v) {
    std::memcpy(s.data() + at, &v, sizeof(T));
}

TEST_F(KitStreamViewTest, StreamViewReadsPayloadsAndTakesTheLastKey) {
    T_QuillaneStreamMediaInfo media{1920, 1080, 960, 540, 0, 0, 1.0f, 29.97f, 3};
    std::vector<uint8_t> mediaBytes(36);
    std::memcpy(mediaBytes.data(), &media, 36);
    // The first MediaInfo is filled with 0xEE, so a lookup that stopped at the first match would
    // fail the width and frame count checks. The settings payload of 104 bytes has room for two
    // records of 52.
    std::vector<uint8_t> s = MakeStream({{QuillaneStreamKey_MediaInfo, std::vector<uint8_t>(36, 0xEE)},
                                         {QuillaneStreamKey_SmoothFrameMatrix, SmoothPayload({1.0f, 1.1f, 1.2f})},
                                         {QuillaneStreamKey_SettingsB, std::vector<uint8_t>(104, 0)},
                                         {QuillaneStreamKey_MediaInfo, mediaBytes}});
    StreamView view;
    ASSERT_TRUE(view.Attach(s.data(), s.size())) << view.Error();
    EXPECT_EQ(view.ItemCount(), 4u);
    T_QuillaneStreamMediaInfo read{};
    ASSERT_TRUE(view.ReadMediaInfo(&read));
    EXPECT_EQ(read.ScanWidth, 960);
    EXPECT_EQ(read.FrameCount, 3);
    std::vector<T_QuillaneStreamFrameMatrix> frames;
    ASSERT_TRUE(view.ReadSmoothFrames(&frames));
    ASSERT_EQ(frames.size(), 3u);
    EXPECT_FLOAT_EQ(frames[2].FrameZoom, 1.2f);
    StreamItemRef camera;
    EXPECT_FALSE(view.Find(QuillaneStreamKey_CameraIntrinsic, &camera));

    // The caller's duty after a build: requested record at 0, applied record at 52.
    T_SettingsB requested{}, applied{};
    requested.BorderParam = 6;
    applied.BorderParam = 2;
    applied.ViewScale = 0x8000;
    // This writes into the buffer the view is already attached to. The zooms expected below depend
    // on these settings, so the view has to see bytes changed after Attach.
    ASSERT_TRUE(WriteStreamSettings(s.data(), s.size(), requested, applied, 42));
    StreamItemRef settings;
    ASSERT_TRUE(view.Find(QuillaneStreamKey_SettingsB, &settings));
    int32_t word = 0;
    // BorderParam lies 20 bytes into a record and the last argument, 42, fills its final word at
    // 48. The applied record repeats both 52 bytes later, at 72 and 100.
    std::memcpy(&word, s.data() + settings.Offset + 20, 4);
    EXPECT_EQ(word, 6);
    std::memcpy(&word, s.data() + settings.Offset + 48, 4);
    EXPECT_EQ(word, 42);
    std::memcpy(&word, s.data() + settings.Offset + 52 + 20, 4);
    EXPECT_EQ(word, 2);
    std::memcpy(&word, s.data() + settings.Offset + 100, 4);
    EXPECT_EQ(word, 42);

    // Rendered zoom with BorderParam 2 and view scale 0.5; past the records the zoom is 1.
    std::vector<double> zooms;
    ASSERT_TRUE(StreamRenderedZooms(view, 4, &zooms));
    ASSERT_EQ(zooms.size(), 4u);
    EXPECT_NEAR(zooms[0], 1.0, 1e-6);
    // BorderParam 2 scales only the part of the zoom above 1: 1 + (1.1 - 1) * 0.5 = 1.05. The
    // tolerance leaves room for zooms stored as floats.
    EXPECT_NEAR(zooms[1], 1.05, 1e-6);
    EXPECT_NEAR(zooms[2], 1.1, 1e-6);
    EXPECT_NEAR(zooms[3], 1.0, 1e-6);
}

TEST_F(KitStreamViewTest, StreamViewRefusesDamagedStreams) {
    // The payloads take 36 and 8 + 2 * 48 = 104 bytes, and the smooth one ends the stream; the
    // damage below relies on this order.
    const std::vector<uint8_t> good = MakeStream(
        {{QuillaneStreamKey_MediaInfo, std::vector<uint8_t>(36, 0)}, {QuillaneStreamKey_SmoothFrameMatrix, SmoothPayload({1.0f, 1.0f})}});
    // Nine items would need seven more entries of at least 32 bytes, 224 in all, where only 140
    // payload bytes follow the table. In the wrapping case the size is 2^64 - 51, so offset plus
    // size comes out as offset - 51, which looks in range to a check of the sum alone.
    struct Case {
        const char* name;
        size_t bufferSize;  // bytes handed to Attach
        void (*damage)(std::vector<uint8_t>&);
    } cases[] = {
        {"truncated buffer", good.size() - 1, [](std::vector<uint8_t>&) {}},
        {"shorter than a header", 31, [](std::vector<uint8_t>&) {}},
        {"wrong magic", good.size(), [](std::vector<uint8_t>& s) { s[15] ^= 1; }},
        {"item count 0", good.size(), [](std::vector<uint8_t>& s) { Store<uint32_t>(s, 24, 0); }},
        {"item count 1000", good.size(), [](std::vector<uint8_t>& s) { Store<uint32_t>(s, 24, 1000); }},
        {"item table past the end", good.size(), [](std::vector<uint8_t>& s) { Store<uint32_t>(s, 24, 9); }},
        {"stream size below the header", good.size(), [](std::vector<uint8_t>& s) { Store<uint64_t>(s, 16, 8); }},
        {"offset past the end", good.size(),
         [](std::vector<uint8_t>& s) { Store<uint64_t>(s, kStreamHeaderSize + kStreamItemSize + 16, s.size() + 1); }},
        {"size past the end", good.size(),
         [](std::vector<uint8_t>& s) { Store<uint64_t>(s, kStreamHeaderSize + kStreamItemSize + 24, 200); }},
        {"offset plus size wraps", good.size(),
         [](std::vector<uint8_t>& s) { Store<uint64_t>(s, kStreamHeaderSize + kStreamItemSize + 24, ~uint64_t{0} - 50); }},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        std::vector<uint8_t> s = good;
        // Damage is done at full length and the cut comes after, so the offsets written by a case
        // fit the vector even when few bytes reach Attach.
        c.damage(s);
        // An exact-size copy, so that reading one byte too far is a sanitizer finding.
        std::vector<uint8_t> exact(s.begin(), s.begin() + static_cast<std::ptrdiff_t>(c.bufferSize));
        StreamView view;
        EXPECT_FALSE(view.Attach(exact.data(), exact.size()));
        EXPECT_FALSE(view.Error().empty());
    }

    // A smooth payload whose size disagrees with its count is not read.
    std::vector<uint8_t> s = good;
    // Skipping the 36 bytes of media info lands on the smooth payload's count. Three records would
    // need 152 bytes, but the item holds 104.
    Store<int64_t>(s, kStreamHeaderSize + 2 * kStreamItemSize + 36, 3);
    StreamView view;
    // Attach still succeeds, since the header and item table are intact; the mismatch shows only
    // when the payload is read.
    ASSERT_TRUE(view.Attach(s.data(), s.size()));
    std::vector<T_QuillaneStreamFrameMatrix> frames;
    EXPECT_FALSE(view.ReadSmoothFrames(&frames));
    T_SettingsB settings{};
    // This stream has no settings item, so reading and writing settings must both report failure.
    EXPECT_FALSE(view.ReadAppliedSettings(&settings));
    EXPECT_FALSE(WriteStreamSettings(s.data(), s.size(), settings, settings, 0));
}

TEST_F(KitStreamViewTest, RenderedZoomFollowsTheBorderRule) {
    // At zoom 1.2 and view scale 0.5, borders 1 and 6 keep 1.2, border 2 gives 1 + 0.2 * 0.5 =
    // 1.1, border 3 gives 1 and border 7 gives 1.2 * 0.5 = 0.6. The last three rows must fall back
    // to 1: zooms of 6 and 0, and a border 2 case that would otherwise reach 1 + 2 * 3 = 7.
    struct Case {
        double z;
        int32_t border;
        double viewScale;
        double expected;
    } cases[] = {
        {1.2, 1, 0.5, 1.2}, {1.2, 2, 0.5, 1.1}, {1.2, 3, 0.5, 1.0}, {1.2, 7, 0.5, 0.6},
        {1.2, 6, 0.5, 1.2}, {6.0, 1, 1.0, 1.0}, {0.0, 6, 1.0, 1.0}, {3.0, 2, 3.0, 1.0},
    };
    for (const Case& c : cases) {
        EXPECT_NEAR(RenderedZoom(c.z, c.border, c.viewScale), c.expected, 1e-12)
            << "z " << c.z << " border " << c.border << " view scale " << c.viewScale;
    }
}

}  // namespace
