// QuilStreamView: read access to an engine data stream (T_QuillaneDataStream) held in memory
// the caller owns, checked once when the view is made. Every user of a stream in the
// application (the render object, the data-stream helpers) reads it through this view, so a
// damaged or truncated stream is refused in one place instead of being walked blindly.
//
// A view is valid only when all of these hold:
// - the buffer holds a whole header (32 bytes) and the magic is QuillaneSigil_DataStream;
// - StreamSize covers the header and the item table and lies inside the caller's buffer;
// - ItemCount is 1..QUILLANE_STREAM_MAX_ITEMS;
// - every item's payload starts at or after the item table and ends within StreamSize, both
//   compared without overflow.
// Nothing is read before the check that it lies inside the buffer. Lookups search the item
// table from its last entry to its first. The view keeps only a pointer: the caller keeps the
// stream alive (and unchanged) while the view is used. Payloads may lie at any byte offset and
// are copied out with memcpy.
#pragma once

#include <cstddef>
#include <cstdint>
#include <optional>

#include "Quillane.h"

class QuilStreamView {
public:
    enum class Problem {
        None,
        NoBuffer,          // null pointer or a buffer shorter than the header
        BadMagic,          // the first 16 bytes are not the stream magic
        SizeOutsideBuffer, // StreamSize exceeds the caller's buffer
        SizeTooSmall,      // StreamSize cannot hold the header and the item table
        BadItemCount,      // ItemCount is 0 or above QUILLANE_STREAM_MAX_ITEMS
        ItemOutside,       // an item's payload lies (partly) outside the payload area
    };

    // Where one payload lies.
    struct Item {
        uint64_t offset = 0;  // from the start of the stream
        uint64_t size = 0;
    };

    static constexpr uint64_t kHeaderSize = sizeof(T_QuillaneDataStream);
    static constexpr uint64_t kItemSize = sizeof(Item_Type);
    static constexpr uint64_t kMediaInfoSize = sizeof(T_QuillaneStreamMediaInfo);
    static constexpr uint64_t kFrameMatrixRecordSize = sizeof(T_QuillaneStreamFrameMatrix);

    QuilStreamView() = default;
    // Checks the stream at `data`, of which the caller owns `bufferSize` bytes.
    QuilStreamView(const void* data, uint64_t bufferSize);

    bool valid() const { return problem_ == Problem::None; }
    Problem problem() const { return problem_; }
    static const char* problemText(Problem problem);

    // 0 / null for an invalid view.
    const uint8_t* data() const { return valid() ? data_ : nullptr; }
    uint64_t streamSize() const { return valid() ? streamSize_ : 0; }
    uint32_t itemCount() const { return valid() ? itemCount_ : 0; }

    // The last item with the key; nothing for an invalid view or a missing key.
    std::optional<Item> find(const T_QuillaneGuid& key) const;
    // The payload of the last item with the key copied into `out` when it is exactly `size`
    // bytes; false (and `out` untouched) otherwise.
    bool readPayload(const T_QuillaneGuid& key, void* out, uint64_t size) const;
    template <typename T>
    bool read(const T_QuillaneGuid& key, T* out) const {
        return readPayload(key, out, sizeof(T));
    }

    // The media description: a payload of exactly 36 bytes.
    bool readMediaInfo(T_QuillaneStreamMediaInfo* out) const { return read(QuillaneStreamKey_MediaInfo, out); }
    // Records of a frame-matrix payload (int64 count, then the records): the count when the
    // payload is exactly 8 + 48 x count bytes with a count of 0 or more; nothing otherwise.
    std::optional<int64_t> frameMatrixCount(const T_QuillaneGuid& key) const;
    // Record `index` of a well-formed frame-matrix payload; false outside 0..count-1.
    bool readFrameMatrix(const T_QuillaneGuid& key, int64_t index, T_QuillaneStreamFrameMatrix* out) const;

private:
    const uint8_t* data_ = nullptr;
    uint64_t streamSize_ = 0;
    uint32_t itemCount_ = 0;
    Problem problem_ = Problem::NoBuffer;
};

// Byte equality of two GUIDs.
bool QuilSameGuid(const T_QuillaneGuid& a, const T_QuillaneGuid& b);
