// Engine data streams for the bridge's tests: real ones built through the engine's exports
// from generated frames (as the engine's own end-to-end test does), and hand-made ones whose
// header, item table and payloads a test lays out byte by byte.
#pragma once

#include <cstdint>
#include <cstring>
#include <type_traits>
#include <memory>
#include <string>
#include <vector>

#include <opencv2/core.hpp>

#include "Quillane.h"
#include "bridge/QuilDeshakeObj.h"

namespace TestStreams {

// Analyses the BGRA frames (scanned at `frameRate`) under preset 45, builds the five-item
// stream (smooth and real matrices, media info, settings, camera optics) and writes the
// requested and applied settings into it. Empty (with a gtest failure) when a call fails.
std::vector<uint8_t> Analyse(const std::vector<cv::Mat>& frames, float frameRate = 30.0f);
// A small real stream: `frames` frames of a 160x96 shaky clip.
std::vector<uint8_t> SmallStream(int frames = 8);

// A hand-made stream: header, one table entry per item (payloads laid out in order after the
// table) and the payloads; every field can be spoilt afterwards.
struct RawItem {
    T_QuillaneGuid key;
    std::vector<uint8_t> payload;
};
std::vector<uint8_t> Layout(const std::vector<RawItem>& items);
// Overwrites a value at a byte offset.
template <typename T>
void Poke(std::vector<uint8_t>& bytes, size_t offset, T value) {
    static_assert(std::is_trivially_copyable_v<T>);
    std::memcpy(bytes.data() + offset, &value, sizeof value);
}
// Byte offsets of the header fields and of item i's fields.
constexpr size_t kSizeField = 16;
constexpr size_t kCountField = 24;
constexpr size_t ItemKey(size_t i) { return 32 + 32 * i; }
constexpr size_t ItemOffset(size_t i) { return 32 + 32 * i + 16; }
constexpr size_t ItemSize(size_t i) { return 32 + 32 * i + 24; }

// A stream copy in shared ownership, as the analysis hands it over.
QuilDataStream Share(const std::vector<uint8_t>& bytes);

}  // namespace TestStreams
