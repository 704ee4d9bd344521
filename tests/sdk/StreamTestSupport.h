// Hand-made data streams and caller bitmaps for the stream and renderer tests.
#pragma once

#include <cstdint>
#include <cstring>
#include <opencv2/core.hpp>
#include <utility>
#include <vector>

#include "Quillane.h"
#include "kit/Bitmaps.h"

namespace StreamTesting {

using Payload = std::pair<T_QuillaneGuid, std::vector<uint8_t>>;

// Copies the object's raw memory, padding included, so T must be trivially copyable. The result
// has exactly sizeof value bytes.
template <class T>
std::vector<uint8_t> Bytes(const T& value) {
    std::vector<uint8_t> bytes(sizeof value);
    std::memcpy(bytes.data(), &value, sizeof value);
    return bytes;
}

// A stream of the engine's layout: header, item table, payloads one after the other.
inline std::vector<uint8_t> MakeStream(const std::vector<Payload>& items) {
    // Offset of the first payload: 32 bytes of header plus 32 per item, so two items put it at 96.
    // With no items the stream is the header alone.
    const uint64_t table = 32 + 32 * items.size();
    uint64_t size = table;
    for (const auto& item : items) size += item.second.size();
    std::vector<uint8_t> bytes(size, 0);
    // The size field covers the whole stream, header and table included, so it is filled in only
    // after the payload sizes are summed.
    const T_QuillaneDataStream header{QuillaneSigil_DataStream, size, static_cast<uint32_t>(items.size()), 0};
    std::memcpy(bytes.data(), &header, sizeof header);
    uint64_t offset = table;
    for (size_t k = 0; k < items.size(); ++k) {
        const Item_Type entry{items[k].first, offset, items[k].second.size()};
        std::memcpy(bytes.data() + 32 + 32 * k, &entry, sizeof entry);
        // The data pointer of an empty vector may be null, which memcpy must not be given. An
        // empty item still gets its table entry, with size 0.
        if (!items[k].second.empty())
            std::memcpy(bytes.data() + offset, items[k].second.data(), items[k].second.size());
        // Payloads are packed without alignment: after one of 5 bytes at offset 96 the next starts
        // at 101.
        offset += items[k].second.size();
    }
    return bytes;
}

// The 3 x 3 part is the identity, so a record differs from rest only in its shift and zoom.
inline T_QuillaneStreamFrameMatrix Shift(float tx, float ty, float zoom = 1.0f) {
    return {{1, 0, 0, 0, 1, 0, 0, 0, 1}, tx, ty, zoom};
}

// The payload is an 8-byte count followed by 48-byte records, so two records take 104 bytes. The
// literal 48 must stay equal to the record's size, as the copy reads straight from the vector.
inline Payload FrameMatrices(const std::vector<T_QuillaneStreamFrameMatrix>& records) {
    std::vector<uint8_t> bytes(8 + 48 * records.size());
    const int64_t count = static_cast<int64_t>(records.size());
    std::memcpy(bytes.data(), &count, 8);
    if (!records.empty()) std::memcpy(bytes.data() + 8, records.data(), 48 * records.size());
    return {QuillaneStreamKey_SmoothFrameMatrix, bytes};
}

// Media of w x h analysed at full size.
inline Payload MediaInfo(int32_t w, int32_t h, int32_t fieldOrder, int32_t frames) {
    // Value-initialised, so fields not set below go into the stream as zero.
    T_QuillaneStreamMediaInfo info{};
    info.Width = w;
    info.Height = h;
    info.ScanWidth = w;
    info.ScanHeight = h;
    info.FieldOrder = fieldOrder;
    info.PixelAspect = 1.0f;
    info.FrameRate = 25.0f;
    info.FrameCount = frames;
    return {QuillaneStreamKey_MediaInfo, Bytes(info)};
}

inline Payload Settings(int32_t borderParam, int32_t viewScale = 0x10000, int32_t viewFlags = 0) {
    T_QuillaneStreamSettingsB settings{};
    settings.Applied.BorderParam = borderParam;
    settings.Applied.ViewScale = viewScale;
    settings.Applied.ViewFlags = viewFlags;
    return {QuillaneStreamKey_SettingsB, Bytes(settings)};
}

// Both cameras of the given size with focal f and the principal point (px, py).
inline Payload Intrinsics(int32_t w, int32_t h, float f, float px, float py) {
    T_QuillaneStreamCameraIntrinsic optics{};
    // One loop fills both cameras, which keeps Source and Target identical.
    for (T_CameraIntrinsic* c : {&optics.Source, &optics.Target}) {
        c->Width = w;
        c->Height = h;
        c->Fx = c->Fy = f;
        c->Px = px;
        c->Py = py;
        c->Projection = QUILLANE_PROJECTION_POLYNOMIAL;
    }
    return {QuillaneStreamKey_CameraIntrinsic, Bytes(optics)};
}

using QuillaneKit::BitmapOf;

}  // namespace StreamTesting
