/*
 * Makes byte streams for the tests along two routes. Analyse drives the engine from creating a
 * motion path through scanning, settings and tags to a built stream, and SmallStream feeds it
 * generated frames. Layout instead writes header, item table and payloads by hand, with Poke and
 * the offset helpers. Share copies the bytes of either kind into a heap block under shared
 * ownership.
 */
#include "TestStreams.h"

#include <cstdlib>
#include <cstring>

#include <gtest/gtest.h>

#include "kit/Bitmaps.h"
#include "kit/ShakyClip.h"

namespace TestStreams {

// Once creation has succeeded, `ok` chains the calls: the first failure skips the later ones, and
// control still reaches the single delete.
std::vector<uint8_t> Analyse(const std::vector<cv::Mat>& frames, float frameRate) {
    std::vector<uint8_t> none;
    EXPECT_EQ(QuillaneVersion(), QUILLANE_VERSION);
    const auto count = static_cast<int32_t>(frames.size());
    T_SettingsB requested{};
    EXPECT_TRUE(QuillaneApplyProfile(45, &requested));
    T_GlobalMotionPath* gmp = nullptr;
    if (QuillaneCreateGmp(&gmp, count, 0) != QUILLANE_S_OK) {
        ADD_FAILURE() << "QuillaneCreateGmp";
        return none;
    }
    bool ok = true;
    for (int32_t i = 0; i < count && ok; ++i) {
        cv::Mat frame = frames[size_t(i)];
        T_ScanImageParam scan{};
        scan.Image = QuillaneKit::BitmapOf(frame);
        scan.FrameRate = frameRate;
        scan.Settings = requested;
        ok = QuillaneGmpScanImage(gmp, i, &scan) == QUILLANE_S_OK;
    }
    T_SettingsB applied{};
    ok = ok && QuillaneGmpApplySettings(gmp, 0, &requested, &applied) == QUILLANE_S_OK;
    T_QuillaneStreamTag tags[5] = {{QuillaneStreamKey_SmoothFrameMatrix, 0, nullptr},
                                   {QuillaneStreamKey_RealFrameMatrix, 0, nullptr},
                                   {QuillaneStreamKey_MediaInfo, 0, nullptr},
                                   {QuillaneStreamKey_SettingsB, 0, nullptr},
                                   {QuillaneStreamKey_CameraIntrinsic, 0, nullptr}};
    uint64_t size = 0;
    // One array serves as both tag arguments here, and the size and build calls then take it, so
    // this call comes first.
    ok = ok && QuillaneGetDataStreamTag(gmp, tags, tags, 5) == QUILLANE_S_OK &&
         QuillaneCalcDataStreamSize(&size, tags, 5) == QUILLANE_S_OK;
    std::vector<uint8_t> stream(ok ? size : 0);
    ok = ok && QuillaneBuildDataStream(gmp, reinterpret_cast<T_QuillaneDataStream*>(stream.data()), size, tags, 5) ==
                   QUILLANE_S_OK;
    // Deleting before the check frees the object on the failure path as well.
    QuillaneDeleteGmp(gmp);
    if (!ok) {
        ADD_FAILURE() << "the analysis through the exports failed";
        return none;
    }
    // The caller's part of the settings area: requested at 0, applied at 52.
    T_QuillaneDataStream header;
    std::memcpy(&header, stream.data(), sizeof header);
    // Entries follow the header back to back, and Offset counts from the start of the stream, not
    // from the table.
    for (uint32_t k = 0; k < header.ItemCount; ++k) {
        Item_Type item;
        std::memcpy(&item, stream.data() + sizeof header + sizeof item * k, sizeof item);
        if (std::memcmp(&item.Key, &QuillaneStreamKey_SettingsB, sizeof item.Key) == 0) {
            std::memcpy(stream.data() + item.Offset, &requested, sizeof requested);
            std::memcpy(stream.data() + item.Offset + 52, &applied, sizeof applied);
        }
    }
    return stream;
}

std::vector<uint8_t> SmallStream(int frames) {
    // The steps repeat every six frames: (-1.5, -1), (2, 1), (-1.5, 1), (2, -1), (-1.5, 1), (2,
    // 1).
    const QuillaneKit::ShakyClip clip(cv::Size(160, 96), frames, [](int32_t j) {
        QuillaneKit::CameraStep step;
        step.Dx = (j % 2 != 0) ? 2.0 : -1.5;
        step.Dy = (j % 3 != 0) ? 1.0 : -1.0;
        return step;
    });
    std::vector<cv::Mat> input;
    for (int i = 0; i < frames; ++i) input.push_back(clip.FrameBgra(i));
    return Analyse(input);
}

// Two items with payloads of 5 and 0 bytes give 32 + 64 + 5 = 101 bytes, with offsets 96 and 101.
std::vector<uint8_t> Layout(const std::vector<RawItem>& items) {
    uint64_t size = 32 + 32 * items.size();
    for (const RawItem& item : items) size += item.payload.size();
    std::vector<uint8_t> bytes(size, 0);
    Poke(bytes, 0, QuillaneSigil_DataStream);
    // Poke writes as many bytes as its value's type has: 8 for the size, and 4 for the count
    // because of its cast.
    Poke(bytes, kSizeField, size);
    Poke(bytes, kCountField, static_cast<uint32_t>(items.size()));
    uint64_t offset = 32 + 32 * items.size();
    for (size_t i = 0; i < items.size(); ++i) {
        Poke(bytes, ItemKey(i), items[i].key);
        Poke(bytes, ItemOffset(i), offset);
        Poke(bytes, ItemSize(i), static_cast<uint64_t>(items[i].payload.size()));
        if (!items[i].payload.empty()) std::memcpy(bytes.data() + offset, items[i].payload.data(), items[i].payload.size());
        offset += items[i].payload.size();
    }
    return bytes;
}

QuilDataStream Share(const std::vector<uint8_t>& bytes) {
    // Exactly the stream's bytes, so any read past them is a sanitizer finding.
    auto* copy = static_cast<uint8_t*>(std::malloc(bytes.empty() ? 1 : bytes.size()));
    // An empty stream still asks for one byte, since malloc(0) may return null; its bufferSize
    // stays 0.
    if (!bytes.empty()) std::memcpy(copy, bytes.data(), bytes.size());
    QuilDataStream stream;
    // The block came from malloc, so the deleter must call free; the default delete would not
    // match.
    stream.stream = std::shared_ptr<const T_QuillaneDataStream>(reinterpret_cast<const T_QuillaneDataStream*>(copy),
                                                                [](const T_QuillaneDataStream* p) {
                                                                    std::free(const_cast<T_QuillaneDataStream*>(p));
                                                                });
    stream.bufferSize = bytes.size();
    return stream;
}

}  // namespace TestStreams
