// A size-bounded cache in front of an image source. Entries are keyed by {format, media time,
// width, height} (0 x 0 for reads without size) and hold the source's view, shared with every
// reader (pixels and, for a frame view, the frame's lock): readers treat views as read-only.
// An entry over a locked CPU frame keeps the frame locked until the entry is destroyed.
//
// Room is made on every miss, before the source is asked: while the byte total is above the
// budget, entries whose use stamp lies in the lowest k-eighths of the stamp range go
// (k = 1..8, in 32-bit arithmetic), and the stamps are rebased to the smallest. A hit never
// evicts, so the total can exceed the budget by the last entry inserted.
//
// Thread-safe: every operation holds the cache's recursive lock while it touches entries,
// totals or the counter; the source is never asked, and no entry's view is released, while it
// is held. Two threads missing one key may both ask the source; one entry remains.
#pragma once

#include <cstdint>
#include <map>
#include <mutex>
#include <vector>

#include "media/OcvImageSource.h"

namespace Orvane::Media {

class COcvImageSourceCache final : public IOcvImageSource {
public:
    static constexpr uint64_t kDefaultByteBudget = 64ull << 20;

    // source is read on a miss; not owned, it must outlive the cache.
    explicit COcvImageSourceCache(IOcvImageSource* source) : source_(source) {}
    ~COcvImageSourceCache() override = default;
    COcvImageSourceCache(const COcvImageSourceCache&) = delete;
    COcvImageSourceCache& operator=(const COcvImageSourceCache&) = delete;

    // A hit shares the entry's view into out and answers 0. A miss reads through the source;
    // its failure is thrown (IException with the source's status and the text
    // "ReadMat <time code> <format name> [WxH]") and nothing is inserted. E_POINTER for a null
    // time or format.
    HRESULT ReadMat(BulletMediaMat& out, const MediaTime* time, const GUID* format, const cv::Size* size) override;

    // Destroys every entry; byte total and use counter become 0.
    void Clear();
    // Destroys the first entry (in key order) whose time is later than t and every entry after
    // it: for a cache of one format and size, exactly the entries later than t.
    void EraseFrom(const MediaTime& t);
    // Destroys every entry before the first (in key order) whose time is not earlier than t;
    // nothing when no entry is at or after t.
    void EraseBefore(const MediaTime& t);

    // The budget in bytes (64 MiB at construction); the owner sets another before use.
    void SetByteBudget(uint64_t bytes);
    uint64_t ByteBudget();
    uint64_t ByteTotal();
    uint32_t UseCounter();

    struct EntryInfo {
        GUID Format;
        MediaTime Time;
        int32_t Width;
        int32_t Height;
        uint32_t Stamp;
        int64_t Bytes;
    };
    // The entries in key order.
    std::vector<EntryInfo> Entries();

private:
    struct Key {
        GUID Format;
        MediaTime Time;
        int32_t Width;
        int32_t Height;
    };
    struct KeyLess {
        bool operator()(const Key& a, const Key& b) const;
    };
    struct Entry {
        uint32_t Stamp = 0;
        int64_t Bytes = 0;
        BulletMediaMat View;
    };
    using Map = std::map<Key, Entry, KeyLess>;

    // Caller holds the lock; views of destroyed entries go to dropped, to be released after
    // the lock is let go.
    void MakeRoom(std::vector<BulletMediaMat>& dropped);
    void EraseRange(Map::iterator from, Map::iterator to, std::vector<BulletMediaMat>& dropped);

    std::recursive_mutex lock_;
    IOcvImageSource* source_;
    Map entries_;
    uint64_t byteTotal_ = 0;
    uint64_t byteBudget_ = kDefaultByteBudget;
    uint32_t counter_ = 0;
};

}  // namespace Orvane::Media
