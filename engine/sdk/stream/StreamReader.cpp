/*
 * Checks a data stream once, at construction, then resolves keys to payload pointers inside the
 * same memory. Find relies on the stored verdict instead of repeating the bounds checks, and
 * FindStreamFrameMatrices adds the size check of its own payload layout. Nothing is copied up
 * front, so the caller's buffer must stay alive and unchanged while a reader or its results are in
 * use.
 */
#include "sdk/stream/StreamReader.h"

namespace Orvane::Quillane {

namespace {

bool SameKey(const void* a, const void* b) { return std::memcmp(a, b, sizeof(T_QuillaneGuid)) == 0; }

// The structural check; null when the structure holds.
const char* CheckStructure(const uint8_t* base, uint64_t* streamSize, uint32_t* itemCount) {
    if (!SameKey(base, &QuillaneSigil_DataStream)) return "Magic";
    const uint64_t size = ReadStreamValue<uint64_t>(base + offsetof(T_QuillaneDataStream, StreamSize));
    const uint32_t count = ReadStreamValue<uint32_t>(base + offsetof(T_QuillaneDataStream, ItemCount));
    if (count < 1 || count > QUILLANE_STREAM_MAX_ITEMS) return "ItemCount";
    const uint64_t tableEnd = kStreamHeaderSize + kStreamItemSize * count;
    if (size < tableEnd || size > QUILLANE_STREAM_MAX_BUFFER) return "StreamSize";
    for (uint32_t k = 0; k < count; ++k) {
        const Item_Type item = ReadStreamValue<Item_Type>(base + kStreamHeaderSize + kStreamItemSize * k);
        // Testing Offset against size first keeps size - Offset from wrapping. With two items
        // tableEnd is 96; in a 100-byte stream, Offset 98 with Size 3 fails because only 2 bytes
        // remain.
        if (item.Offset < tableEnd || item.Offset > size || item.Size > size - item.Offset) return "Item";
    }
    *streamSize = size;
    *itemCount = count;
    return nullptr;
}

}  // namespace

StreamReader::StreamReader(const void* stream) : base_(static_cast<const uint8_t*>(stream)) {
    // The size and count are written only on success, so a refused stream reports zero for both.
    problem_ = base_ ? CheckStructure(base_, &streamSize_, &itemCount_) : "pDataStream";
}

bool StreamReader::Find(const T_QuillaneGuid& key, const uint8_t** payload, uint64_t* size) const {
    if (!IsValid()) return false;
    // Counting from itemCount_ down to 1 and indexing with k - 1 keeps the unsigned counter from
    // wrapping below zero.
    for (uint32_t k = itemCount_; k >= 1; --k) {
        const Item_Type item = ReadStreamValue<Item_Type>(base_ + kStreamHeaderSize + kStreamItemSize * (k - 1));
        if (SameKey(&item.Key, &key)) {
            *payload = base_ + item.Offset;
            *size = item.Size;
            return true;
        }
    }
    return false;
}

T_QuillaneStreamFrameMatrix StreamFrameMatrices::Record(int64_t i) const {
    return ReadStreamValue<T_QuillaneStreamFrameMatrix>(records + kStreamFrameRecordSize * static_cast<uint64_t>(i));
}

bool FindStreamFrameMatrices(const StreamReader& stream, const T_QuillaneGuid& key, StreamFrameMatrices* out) {
    const uint8_t* payload = nullptr;
    uint64_t size = 0;
    // At least 8 bytes are needed to read the count, and size - 8 below must not wrap.
    if (!stream.Find(key, &payload, &size) || size < 8) return false;
    const int64_t count = ReadStreamValue<int64_t>(payload);
    // size == 8 + 48 x count, without forming the product of an untrusted count.
    if (count < 0 || (size - 8) % kStreamFrameRecordSize != 0 ||
        (size - 8) / kStreamFrameRecordSize != static_cast<uint64_t>(count))
        return false;
    // For example, a 104-byte payload holds 96 / 48 = 2 records; 8 bytes with count 0 is a valid
    // empty set.
    out->records = payload + 8;
    out->count = count;
    return true;
}

}  // namespace Orvane::Quillane
