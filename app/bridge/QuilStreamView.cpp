/*
 * Checks an engine data stream in the caller's memory and then finds and copies its payloads by
 * GUID key. The constructor stores the pointer, size and item count as its last step, so a stream
 * that fails a check leaves the view without data. The readers all go through find and rely on the
 * bounds checked there, testing only the size and shape of the payload they want.
 */
#include "bridge/QuilStreamView.h"

#include <cstring>

namespace {

template <typename T>
T ReadAt(const uint8_t* p) {
    // Copying works at odd addresses, where reading through a cast pointer would be undefined. T
    // must be trivially copyable.
    T value;
    std::memcpy(&value, p, sizeof value);
    return value;
}

}  // namespace

bool QuilSameGuid(const T_QuillaneGuid& a, const T_QuillaneGuid& b) {
    return std::memcmp(&a, &b, sizeof a) == 0;
}

QuilStreamView::QuilStreamView(const void* data, uint64_t bufferSize) {
    const auto* bytes = static_cast<const uint8_t*>(data);
    if (bytes == nullptr || bufferSize < kHeaderSize) {
        problem_ = Problem::NoBuffer;
        return;
    }
    const auto magic = ReadAt<T_QuillaneGuid>(bytes + offsetof(T_QuillaneDataStream, Magic));
    if (!QuilSameGuid(magic, QuillaneSigil_DataStream)) {
        problem_ = Problem::BadMagic;
        return;
    }
    const auto size = ReadAt<uint64_t>(bytes + offsetof(T_QuillaneDataStream, StreamSize));
    const auto count = ReadAt<uint32_t>(bytes + offsetof(T_QuillaneDataStream, ItemCount));
    if (size > bufferSize) {
        problem_ = Problem::SizeOutsideBuffer;
        return;
    }
    if (count == 0 || count > QUILLANE_STREAM_MAX_ITEMS) {
        problem_ = Problem::BadItemCount;
        return;
    }
    // count <= 999, so the table's end cannot overflow.
    const uint64_t tableEnd = kHeaderSize + kItemSize * count;
    if (size < tableEnd) {
        problem_ = Problem::SizeTooSmall;
        return;
    }
    for (uint32_t i = 0; i < count; ++i) {
        const uint8_t* entry = bytes + kHeaderSize + kItemSize * i;
        const auto offset = ReadAt<uint64_t>(entry + offsetof(Item_Type, Offset));
        const auto length = ReadAt<uint64_t>(entry + offsetof(Item_Type, Size));
        // offset + length <= size, written so that neither side can wrap.
        if (offset < tableEnd || offset > size || length > size - offset) {
            problem_ = Problem::ItemOutside;
            return;
        }
    }
    data_ = bytes;
    streamSize_ = size;
    itemCount_ = count;
    problem_ = Problem::None;
}

const char* QuilStreamView::problemText(Problem problem) {
    switch (problem) {
    case Problem::None:
        return "valid";
    case Problem::NoBuffer:
        return "no stream header";
    case Problem::BadMagic:
        return "not a data stream";
    case Problem::SizeOutsideBuffer:
        return "stream size beyond its buffer";
    case Problem::SizeTooSmall:
        return "stream size below its item table";
    case Problem::BadItemCount:
        return "item count outside 1..999";
    case Problem::ItemOutside:
        return "item outside the stream";
    }
    return "unknown";
}

std::optional<QuilStreamView::Item> QuilStreamView::find(const T_QuillaneGuid& key) const {
    if (!valid()) return std::nullopt;
    // The decrement sits in the condition, so the body sees count-1 down to 0 and the unsigned
    // index ends without wrapping inside it. With duplicate keys the later entry wins.
    for (uint32_t i = itemCount_; i-- > 0;) {
        const uint8_t* entry = data_ + kHeaderSize + kItemSize * i;
        if (QuilSameGuid(ReadAt<T_QuillaneGuid>(entry + offsetof(Item_Type, Key)), key)) {
            return Item{ReadAt<uint64_t>(entry + offsetof(Item_Type, Offset)),
                        ReadAt<uint64_t>(entry + offsetof(Item_Type, Size))};
        }
    }
    return std::nullopt;
}

bool QuilStreamView::readPayload(const T_QuillaneGuid& key, void* out, uint64_t size) const {
    const auto item = find(key);
    if (!item || item->size != size || out == nullptr) return false;
    std::memcpy(out, data_ + item->offset, static_cast<size_t>(size));
    return true;
}

std::optional<int64_t> QuilStreamView::frameMatrixCount(const T_QuillaneGuid& key) const {
    const auto item = find(key);
    if (!item || item->size < sizeof(int64_t)) return std::nullopt;
    const auto count = ReadAt<int64_t>(data_ + item->offset);
    const uint64_t records = item->size - sizeof(int64_t);
    // A payload of 104 bytes leaves 96 after the count, two records of 48, so the stored count
    // must be 2. Dividing the size, instead of multiplying the count, keeps a huge stored count
    // from overflowing.
    if (count < 0 || records % kFrameMatrixRecordSize != 0 || records / kFrameMatrixRecordSize != uint64_t(count)) {
        return std::nullopt;
    }
    return count;
}

bool QuilStreamView::readFrameMatrix(const T_QuillaneGuid& key, int64_t index, T_QuillaneStreamFrameMatrix* out) const {
    const auto count = frameMatrixCount(key);
    if (!count || index < 0 || index >= *count || out == nullptr) return false;
    // The item needs no test: frameMatrixCount has just found it with the same key, and its count
    // bounds the record's offset.
    const auto item = find(key);
    std::memcpy(out, data_ + item->offset + sizeof(int64_t) + kFrameMatrixRecordSize * uint64_t(index), sizeof *out);
    return true;
}
