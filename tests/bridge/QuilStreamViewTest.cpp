// The validated stream view: real streams from the engine's exports read back exactly; every
// kind of damage is refused before anything outside the buffer is read (the streams under
// test are copied into buffers of exactly their size, so a stray read is an ASan finding).
#include <cstring>
#include <limits>

#include <gtest/gtest.h>

#include "TestStreams.h"
#include "bridge/QuilStreamView.h"

using TestStreams::ItemKey;
using TestStreams::ItemOffset;
using TestStreams::ItemSize;
using TestStreams::kCountField;
using TestStreams::kSizeField;
using TestStreams::Layout;
using TestStreams::Poke;
using TestStreams::RawItem;
using Problem = QuilStreamView::Problem;

namespace {

// A key that the engine's stream does not hold; in streams built by hand it marks items of no
// special meaning.
constexpr T_QuillaneGuid kOtherKey = {0x11111111u, 0x2222, 0x3333, {1, 2, 3, 4, 5, 6, 7, 8}};

std::vector<uint8_t> Bytes(size_t n, uint8_t fill) { return std::vector<uint8_t>(n, fill); }

// A view over a heap copy of exactly `bufferSize` bytes of the stream.
struct HeapView {
    // The view is first made empty and assigned in the body, because it checks the bytes when
    // constructed and they must be copied first. A size of zero still allocates one byte, so the
    // pointer is not null.
    explicit HeapView(const std::vector<uint8_t>& bytes, size_t bufferSize)
        : copy(new uint8_t[bufferSize ? bufferSize : 1]), view(nullptr, 0) {
        // The smaller of both sizes is copied: a shorter buffer cuts the stream off, and a longer
        // one does not read past the source.
        std::memcpy(copy.get(), bytes.data(), std::min(bufferSize, bytes.size()));
        view = QuilStreamView(copy.get(), bufferSize);
    }
    explicit HeapView(const std::vector<uint8_t>& bytes) : HeapView(bytes, bytes.size()) {}
    // Owns the memory the view points into, and is declared first so that it is destroyed after
    // the view.
    std::unique_ptr<uint8_t[]> copy;
    QuilStreamView view;
};

TEST(QuilStreamView, ReadsAStreamOfTheEngine) {
    constexpr int kFrames = 8;
    const std::vector<uint8_t> bytes = TestStreams::SmallStream(kFrames);
    ASSERT_FALSE(bytes.empty());
    HeapView heap(bytes);
    const QuilStreamView& view = heap.view;
    ASSERT_TRUE(view.valid()) << QuilStreamView::problemText(view.problem());
    EXPECT_EQ(view.itemCount(), 5u);
    EXPECT_EQ(view.streamSize(), bytes.size());

    T_QuillaneStreamMediaInfo info{};
    ASSERT_TRUE(view.readMediaInfo(&info));
    EXPECT_EQ(info.Width, 160);
    EXPECT_EQ(info.Height, 96);
    EXPECT_EQ(info.FrameCount, kFrames);
    EXPECT_FLOAT_EQ(info.FrameRate, 30.0f);

    for (const T_QuillaneGuid& key : {QuillaneStreamKey_SmoothFrameMatrix, QuillaneStreamKey_RealFrameMatrix}) {
        ASSERT_EQ(view.frameMatrixCount(key), kFrames);
        T_QuillaneStreamFrameMatrix record{};
        EXPECT_TRUE(view.readFrameMatrix(key, 0, &record));
        // Index kFrames - 1 is the last record. The neighbours on both sides, kFrames and -1, must
        // be refused rather than clamped.
        EXPECT_TRUE(view.readFrameMatrix(key, kFrames - 1, &record));
        EXPECT_FALSE(view.readFrameMatrix(key, kFrames, &record));
        EXPECT_FALSE(view.readFrameMatrix(key, -1, &record));
    }
    T_QuillaneStreamSettingsB settings{};
    EXPECT_TRUE(view.read(QuillaneStreamKey_SettingsB, &settings));
    T_SettingsB preset{};
    ASSERT_TRUE(QuillaneApplyProfile(45, &preset));
    // The stream keeps the settings as they were requested, so they must match profile 45 byte for
    // byte.
    EXPECT_EQ(std::memcmp(&settings.Requested, &preset, sizeof preset), 0);
    T_QuillaneStreamCameraIntrinsic optics{};
    EXPECT_TRUE(view.read(QuillaneStreamKey_CameraIntrinsic, &optics));
    EXPECT_FALSE(view.find(kOtherKey).has_value());
}

TEST(QuilStreamView, LooksKeysUpFromTheLastItem) {
    const std::vector<uint8_t> bytes = Layout({{kOtherKey, Bytes(4, 1)},
                                               {QuillaneStreamKey_MediaInfo, Bytes(36, 2)},
                                               {kOtherKey, Bytes(6, 3)},
                                               {QuillaneStreamKey_SettingsB, Bytes(104, 4)}});
    HeapView heap(bytes);
    ASSERT_TRUE(heap.view.valid());
    const auto other = heap.view.find(kOtherKey);
    ASSERT_TRUE(other.has_value());
    // The key occurs twice, with 4 bytes and then with 6. Finding 6 bytes filled with 3 shows that
    // the later item wins.
    EXPECT_EQ(other->size, 6u);
    // Offsets count from the start of the stream, so one found through the heap copy also fits the
    // original bytes.
    EXPECT_EQ(bytes[other->offset], 3);
    // The media info is found though it is not the last item.
    T_QuillaneStreamMediaInfo info{};
    EXPECT_TRUE(heap.view.readMediaInfo(&info));
}

TEST(QuilStreamView, RefusesDamagedStreams) {
    const std::vector<uint8_t> good = Layout({{QuillaneStreamKey_MediaInfo, Bytes(36, 0)}, {kOtherKey, Bytes(8, 0)}});
    // A 32-byte header and two 32-byte table entries: payloads may start at byte 96 at the
    // earliest.
    const uint64_t tableEnd = 32 + 2 * 32;
    constexpr uint64_t kMax = std::numeric_limits<uint64_t>::max();
    struct Case {
        const char* name;
        // Changes the bytes of a fresh copy of the good stream, so damage does not add up from
        // case to case.
        std::function<void(std::vector<uint8_t>&)> spoil;
        size_t bufferShort;  // bytes taken off the buffer
        Problem problem;
    };
    // Most cases sit one step past a limit. Taking off all but 31 bytes leaves the header one byte
    // short, and size 9 exceeds the last payload's 8 by one. The two wrapping cases overflow 64
    // bits: offset 2^64 - 4 plus 8 bytes gives 4, which looks inside the buffer, so a check that
    // simply adds offset and size would let it through.
    const std::vector<Case> cases = {
        {"intact", [](auto&) {}, 0, Problem::None},
        {"truncated by one byte", [](auto&) {}, 1, Problem::SizeOutsideBuffer},
        {"no whole header", [](auto&) {}, good.size() - 31, Problem::NoBuffer},
        {"magic", [](auto& b) { b[5] ^= 1; }, 0, Problem::BadMagic},
        {"size beyond the buffer", [&](auto& b) { Poke<uint64_t>(b, kSizeField, good.size() + 1); }, 0,
         Problem::SizeOutsideBuffer},
        {"size of the header only", [](auto& b) { Poke<uint64_t>(b, kSizeField, 32); }, 0, Problem::SizeTooSmall},
        {"item count 0", [](auto& b) { Poke<uint32_t>(b, kCountField, 0); }, 0, Problem::BadItemCount},
        {"item count 1000", [](auto& b) { Poke<uint32_t>(b, kCountField, 1000); }, 0, Problem::BadItemCount},
        {"item count above the table", [](auto& b) { Poke<uint32_t>(b, kCountField, 3); }, 0, Problem::ItemOutside},
        {"offset past the end", [&](auto& b) { Poke<uint64_t>(b, ItemOffset(1), good.size() + 1); }, 0,
         Problem::ItemOutside},
        {"payload past the end", [&](auto& b) { Poke<uint64_t>(b, ItemSize(1), 9); }, 0, Problem::ItemOutside},
        {"offset inside the table", [&](auto& b) { Poke<uint64_t>(b, ItemOffset(0), tableEnd - 1); }, 0,
         Problem::ItemOutside},
        {"size wraps", [&](auto& b) { Poke<uint64_t>(b, ItemSize(0), kMax - tableEnd + 1); }, 0, Problem::ItemOutside},
        {"offset wraps", [&](auto& b) { Poke<uint64_t>(b, ItemOffset(1), kMax - 3); }, 0, Problem::ItemOutside},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        std::vector<uint8_t> bytes = good;
        c.spoil(bytes);
        HeapView heap(bytes, bytes.size() - c.bufferShort);
        EXPECT_EQ(heap.view.problem(), c.problem) << QuilStreamView::problemText(heap.view.problem());
        T_QuillaneStreamMediaInfo info{};
        EXPECT_EQ(heap.view.readMediaInfo(&info), c.problem == Problem::None);
        // A refused view hands out no data pointer either, so callers cannot get round the check
        // by reading the bytes themselves.
        EXPECT_EQ(heap.view.data() != nullptr, c.problem == Problem::None);
    }
    EXPECT_EQ(QuilStreamView(nullptr, 1000).problem(), Problem::NoBuffer);
    EXPECT_FALSE(QuilStreamView().valid());
}

TEST(QuilStreamView, PayloadsMustHaveTheirExactSize) {
    // Builds a matrix payload: an 8-byte count, then 48 bytes per record. Count and number of
    // records are given separately so that they can disagree; frames(4, 3) promises 4 records in 8
    // + 144 = 152 bytes.
    auto frames = [](int64_t count, size_t records) {
        std::vector<uint8_t> p(8 + 48 * records, 0);
        std::memcpy(p.data(), &count, 8);
        return p;
    };
    struct Case {
        const char* name;
        std::vector<uint8_t> mediaInfo;
        std::vector<uint8_t> matrices;
        bool mediaInfoRead;
        // Zero and no value differ: zero is a well-formed payload without records, no value means
        // the payload's size and count do not fit together.
        std::optional<int64_t> matrixCount;
    };
    const std::vector<Case> cases = {
        {"exact", Bytes(36, 0), frames(3, 3), true, 3},
        {"35-byte media info", Bytes(35, 0), frames(0, 0), false, 0},
        {"37-byte media info", Bytes(37, 0), frames(1, 1), false, 1},
        {"count above the records", Bytes(36, 0), frames(4, 3), true, std::nullopt},
        {"negative count", Bytes(36, 0), frames(-1, 0), true, std::nullopt},
        {"ragged records", Bytes(36, 0), [&] { auto p = frames(1, 1); p.push_back(0); return p; }(), true, std::nullopt},
        {"no count", Bytes(36, 0), Bytes(7, 0), true, std::nullopt},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        HeapView heap(Layout({{QuillaneStreamKey_SmoothFrameMatrix, c.matrices}, {QuillaneStreamKey_MediaInfo, c.mediaInfo}}));
        // A payload of the wrong size does not spoil the whole stream. The view stays valid, and
        // the item next to it can still be read.
        ASSERT_TRUE(heap.view.valid());
        T_QuillaneStreamMediaInfo info{};
        EXPECT_EQ(heap.view.readMediaInfo(&info), c.mediaInfoRead);
        EXPECT_EQ(heap.view.frameMatrixCount(QuillaneStreamKey_SmoothFrameMatrix), c.matrixCount);
        T_QuillaneStreamFrameMatrix record{};
        // Record 0 can be read just when the count is known and above zero, so a malformed payload
        // gives no record even if whole ones are present.
        EXPECT_EQ(heap.view.readFrameMatrix(QuillaneStreamKey_SmoothFrameMatrix, 0, &record), c.matrixCount.value_or(0) > 0);
    }
}

}  // namespace
