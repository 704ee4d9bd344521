/*
 * Checks a binary stream held in caller memory, copies typed payloads out of it and derives the
 * zoom of each frame. Attach has to succeed first: it validates the header and item table and
 * keeps a bare pointer, so the caller's buffer must outlive the view. Find turns a key into an
 * offset and size, and the readers compare that size with the layout they expect before copying.
 * WriteStreamSettings locates its payload by the same route, and StreamRenderedZooms feeds two of
 * the readers' results into RenderedZoom.
 */
#include "bench/stab/StreamView.h"

#include <cstring>

namespace QuillaneBench {

// GUIDs in stream byte order (first three fields little-endian).
const StreamKey kStreamMagic = {
    {0x1A, 0x9C, 0x01, 0x8F, 0x6E, 0xA4, 0xE8, 0x4D, 0x98, 0x96, 0xDE, 0x95, 0x8E, 0xF7, 0x67, 0xCC}};
const StreamKey kKeySmoothFrameMatrix = {
    {0x8A, 0xE4, 0x0D, 0xAB, 0x5B, 0x6A, 0x7D, 0x4F, 0x9D, 0x64, 0xD6, 0x0F, 0x71, 0x11, 0x2E, 0x50}};
const StreamKey kKeyRealFrameMatrix = {
    {0xA8, 0x30, 0xD2, 0x34, 0x71, 0x6A, 0x10, 0x4B, 0x90, 0x6F, 0xE1, 0xBD, 0x78, 0xA8, 0xCD, 0xB9}};
const StreamKey kKeyMediaInfo = {
    {0x2B, 0xD2, 0xA2, 0x57, 0x83, 0xA3, 0xEC, 0x43, 0xA9, 0xD0, 0x37, 0x45, 0xE9, 0x2A, 0xCB, 0x87}};
const StreamKey kKeySettingsB = {
    {0x82, 0x92, 0x96, 0xAB, 0xD7, 0x18, 0x7A, 0x40, 0xA3, 0xC6, 0x16, 0x11, 0x57, 0x58, 0x30, 0x0D}};
const StreamKey kKeyCameraIntrinsic = {
    {0xEB, 0x5D, 0x7D, 0x51, 0xD1, 0x42, 0xC4, 0x44, 0x91, 0x2D, 0x2B, 0xC8, 0xCB, 0xE6, 0x6E, 0x98}};

namespace {

// Copies byte by byte because a field may sit at an address that does not suit T's alignment,
// where a pointer cast would be undefined. The bytes are taken in the host's order.
template <class T>
T Load(const uint8_t* p) {
    T v;
    std::memcpy(&v, p, sizeof(T));
    return v;
}

}  // namespace

bool StreamView::Attach(const void* data, uint64_t bufferSize) {
    // Cleared before any check, so a failed Attach leaves an empty view: with count_ at 0, Find
    // answers false and the readers stop before touching data_.
    data_ = nullptr;
    size_ = 0;
    count_ = 0;
    error_.clear();
    const auto* bytes = static_cast<const uint8_t*>(data);
    if (bytes == nullptr || bufferSize < kStreamHeaderSize) {
        error_ = "no stream header";
        return false;
    }
    if (std::memcmp(bytes, kStreamMagic.Bytes, 16) != 0) {
        error_ = "wrong magic";
        return false;
    }
    const uint64_t size = Load<uint64_t>(bytes + 16);
    const uint32_t count = Load<uint32_t>(bytes + 24);
    if (size > bufferSize || size < kStreamHeaderSize) {
        error_ = "stream size " + std::to_string(size) + " outside the buffer of " + std::to_string(bufferSize);
        return false;
    }
    // The upper limit on count also keeps the table size small, in 64-bit arithmetic. Three items
    // need 32 + 3 * 32 = 128 bytes.
    if (count < 1 || count > kStreamMaxItems || kStreamHeaderSize + kStreamItemSize * count > size) {
        error_ = "item count " + std::to_string(count) + " does not fit the stream";
        return false;
    }
    for (uint32_t i = 0; i < count; ++i) {
        const uint8_t* item = bytes + kStreamHeaderSize + kStreamItemSize * i;
        const uint64_t offset = Load<uint64_t>(item + 16), length = Load<uint64_t>(item + 24);
        // The offset is tested first so that size - offset cannot wrap; adding offset and length
        // instead could overflow. With size 200 and offset 160, a length up to 40 passes.
        if (offset > size || length > size - offset) {
            error_ = "item " + std::to_string(i) + " lies outside the stream";
            return false;
        }
    }
    data_ = bytes;
    size_ = size;
    count_ = count;
    return true;
}

bool StreamView::Find(const StreamKey& key, StreamItemRef* item) const {
    // The test comes before the decrement, so the unsigned index runs from count_ - 1 down to 0
    // and an empty view skips the loop.
    for (uint32_t i = count_; i-- > 0;) {
        const uint8_t* entry = data_ + kStreamHeaderSize + kStreamItemSize * i;
        if (std::memcmp(entry, key.Bytes, 16) == 0) {
            item->Offset = Load<uint64_t>(entry + 16);
            item->Size = Load<uint64_t>(entry + 24);
            return true;
        }
    }
    return false;
}

bool StreamView::ReadMediaInfo(StreamMediaInfo* info) const {
    StreamItemRef item;
    if (!Find(kKeyMediaInfo, &item) || item.Size != sizeof(StreamMediaInfo)) return false;
    std::memcpy(info, data_ + item.Offset, sizeof(StreamMediaInfo));
    return true;
}

bool StreamView::ReadSmoothFrames(std::vector<StreamFrameMatrix>* records) const {
    StreamItemRef item;
    if (!Find(kKeySmoothFrameMatrix, &item) || item.Size < 8) return false;
    const int64_t count = Load<int64_t>(data_ + item.Offset);
    // The stored count is compared with a quotient, so a huge count cannot overflow a product. A
    // 104-byte payload must say 2, as (104 - 8) / 48 = 2 with no remainder.
    if (count < 0 || static_cast<uint64_t>(count) != (item.Size - 8) / sizeof(StreamFrameMatrix) ||
        (item.Size - 8) % sizeof(StreamFrameMatrix) != 0) {
        return false;
    }
    records->resize(static_cast<size_t>(count));
    if (count > 0) std::memcpy(records->data(), data_ + item.Offset + 8, item.Size - 8);
    return true;
}

bool StreamView::ReadAppliedSettings(T_SettingsB* settings) const {
    StreamItemRef item;
    if (!Find(kKeySettingsB, &item) || item.Size != kSettingsPayloadSize) return false;
    std::memcpy(settings, data_ + item.Offset + kSettingsAppliedOffset, sizeof(T_SettingsB));
    return true;
}

bool WriteStreamSettings(void* stream, uint64_t bufferSize, const T_SettingsB& requested, const T_SettingsB& applied,
                         int32_t profileId) {
    // Ties the struct to the stream layout: record and profile id fill 52 bytes, and two such
    // halves make the 104-byte payload.
    static_assert(sizeof(T_SettingsB) + sizeof(int32_t) == kSettingsAppliedOffset);
    StreamView view;
    StreamItemRef item;
    // All checks come before the first write, so a refused stream stays unchanged.
    if (!view.Attach(stream, bufferSize) || !view.Find(kKeySettingsB, &item) || item.Size != kSettingsPayloadSize) {
        return false;
    }
    uint8_t* payload = static_cast<uint8_t*>(stream) + item.Offset;
    std::memcpy(payload, &requested, sizeof(T_SettingsB));
    std::memcpy(payload + sizeof(T_SettingsB), &profileId, sizeof(int32_t));
    std::memcpy(payload + kSettingsAppliedOffset, &applied, sizeof(T_SettingsB));
    std::memcpy(payload + kSettingsAppliedOffset + sizeof(T_SettingsB), &profileId, sizeof(int32_t));
    return true;
}

double RenderedZoom(double frameZoom, int32_t borderParam, double viewScale) {
    double z = frameZoom;
    switch (borderParam) {
    case 2:
        // Scales the part of the zoom above 1: zoom 1.2 with viewScale 0.5 gives 0.2 * 0.5 + 1 =
        // 1.1.
        z = (z - 1.0) * viewScale + 1.0;
        break;
    case 3:
        z = 1.0;
        break;
    case 7:
        z = z * viewScale;
        break;
    default:
        break;
    }
    if (z > 5.0 || z < 1e-6) z = 1.0;
    return z;
}

bool StreamRenderedZooms(const StreamView& stream, int64_t frames, std::vector<double>* zooms) {
    std::vector<StreamFrameMatrix> records;
    T_SettingsB applied{};
    if (!stream.ReadSmoothFrames(&records) || !stream.ReadAppliedSettings(&applied)) return false;
    zooms->clear();
    // ViewScale is fixed-point with 16 fraction bits: 0x8000 gives 0.5 and 0x10000 gives 1.
    const double viewScale = applied.ViewScale / 65536.0;
    for (int64_t i = 0; i < frames; ++i) {
        const double z = i < static_cast<int64_t>(records.size()) ? records[static_cast<size_t>(i)].FrameZoom : 1.0;
        zooms->push_back(RenderedZoom(z, applied.BorderParam, viewScale));
    }
    return true;
}

}  // namespace QuillaneBench
