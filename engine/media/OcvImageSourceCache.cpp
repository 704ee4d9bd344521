// The image-source cache: look-up, miss path with eviction, trimming.
#include "media/OcvImageSourceCache.h"

#include <cstdio>
#include <cstring>
#include <limits>

#include "media/MediaGuidNames.h"
#include "runtime/Exception.h"

namespace Orvane::Media {

using namespace Orvane::Tessary;

// Keeps pictures already read from a source and evicts the least recently used ones by bytes. A
// read looks its key up under the lock; on a miss it makes room, asks the source with the lock
// released, then locks again to insert. The order defined here, format before time before size,
// also decides what the range erasures remove. The byte total must change with every insertion and
// removal, and stamps come from one counter that eviction rebases. Views leaving the map are
// handed to locals that die after the lock is released.
bool COcvImageSourceCache::KeyLess::operator()(const Key& a, const Key& b) const {
    const int g = CompareGuid(a.Format, b.Format);
    if (g != 0) return g < 0;
    const int32_t t = CompareMediaTime(&a.Time, &b.Time);
    if (t != 0) return t < 0;
    if (a.Width != b.Width) return a.Width < b.Width;
    return a.Height < b.Height;
}

HRESULT COcvImageSourceCache::ReadMat(BulletMediaMat& out, const MediaTime* time, const GUID* format,
                                      const cv::Size* size) {
    if (!time || !format) return E_POINTER;
    // A read without a size gets its own key, 0 x 0, so it never shares an entry with a read that
    // names the same dimensions explicitly.
    const Key key{*format, *time, size ? size->width : 0, size ? size->height : 0};

    uint32_t counterBefore = 0;
    {
        std::vector<BulletMediaMat> dropped;
        BulletMediaMat hit;
        bool found = false;
        {
            std::lock_guard<std::recursive_mutex> guard(lock_);
            const auto it = entries_.find(key);
            if (it != entries_.end()) {
                it->second.Stamp = ++counter_;
                hit = it->second.View;
                found = true;
            } else {
                MakeRoom(dropped);
                // Taken after MakeRoom, which may lower counter_; a later difference then tells
                // that other calls touched the cache while the source was read.
                counterBefore = counter_;
            }
        }
        if (found) {
            // Assigned outside the lock, because overwriting out can release a view the caller
            // held in it before.
            out = hit;
            return S_OK;
        }
    }

    out = BulletMediaMat();
    if (!source_) TESSARY_THROW(E_POINTER, "pSource");
    const HRESULT hr = source_->ReadMat(out, time, format, size);
    if (hr < 0) {
        char timeText[32] = {};
        if (!SmpteTimecodeText(timeText, sizeof timeText, time->Ticks, time->TicksPerFrame, time->TicksPerSecond, 0,
                               0)) {
            timeText[0] = 0;
        }
        char nameBuffer[48] = {};
        const char* name = GetMediaGuidName(*format, nameBuffer, sizeof nameBuffer);
        char message[256];
        std::snprintf(message, sizeof message, "ReadMat %s %s [%dx%d]", timeText, name ? name : "?", key.Width,
                      key.Height);
        TESSARY_THROW(hr, message);
    }

    // Declared before the guard, so it is destroyed after the unlock and a displaced view is not
    // released under the lock.
    BulletMediaMat replaced;
    std::lock_guard<std::recursive_mutex> guard(lock_);
    if (counter_ != counterBefore && entries_.count(key) != 0) return S_OK;  // another reader inserted it
    // A 1920 x 1080 picture of 4 bytes per pixel counts 8294400. Eight fit the default budget of
    // 67108864; the ninth lifts the total to 74649600, and the next miss evicts.
    const int64_t bytes = static_cast<int64_t>(out.mat.total() * out.mat.elemSize());
    auto [it, inserted] = entries_.try_emplace(key);
    // The counter test above can miss another reader's entry: with counterBefore 5, an insertion
    // makes it 6 and a rebase by 1 makes it 5 again. The old bytes are then taken off before the
    // new ones are added.
    if (!inserted) {
        byteTotal_ -= static_cast<uint64_t>(it->second.Bytes);
        replaced = it->second.View;
    }
    it->second.Stamp = ++counter_;
    it->second.Bytes = bytes;
    it->second.View = out;
    byteTotal_ += static_cast<uint64_t>(bytes);
    return S_OK;
}

void COcvImageSourceCache::MakeRoom(std::vector<BulletMediaMat>& dropped) {
    if (byteTotal_ <= byteBudget_ || entries_.empty()) return;
    uint32_t low = std::numeric_limits<uint32_t>::max();
    uint32_t high = 0;
    for (const auto& [key, entry] : entries_) {
        if (entry.Stamp < low) low = entry.Stamp;
        if (entry.Stamp > high) high = entry.Stamp;
    }
    const uint32_t range = high - low;
    // Stamps 1 to 9 give low 1 and range 8, so the first pass drops stamp 1 and the second stamp
    // 2, stopping once the total fits. The last threshold is at most high, so the newest entry
    // stays even if it alone exceeds the budget.
    for (uint32_t k = 1; k <= 8 && byteTotal_ > byteBudget_; ++k) {
        const uint32_t threshold = low + static_cast<uint32_t>(k * range) / 8u;  // k x range wraps at 2^32
        for (auto it = entries_.begin(); it != entries_.end();) {
            if (it->second.Stamp < threshold) {
                byteTotal_ -= static_cast<uint64_t>(it->second.Bytes);
                dropped.push_back(it->second.View);
                it = entries_.erase(it);
            } else {
                ++it;
            }
        }
    }
    // Counter and stamps move down by the same amount, which keeps their order and leaves the next
    // stamp above all present ones.
    counter_ -= low;
    for (auto& [key, entry] : entries_) entry.Stamp -= low;
}

void COcvImageSourceCache::EraseRange(Map::iterator from, Map::iterator to, std::vector<BulletMediaMat>& dropped) {
    while (from != to) {
        byteTotal_ -= static_cast<uint64_t>(from->second.Bytes);
        // The view is copied out before the erase, so the erase does not drop its last reference
        // under the lock.
        dropped.push_back(from->second.View);
        from = entries_.erase(from);
    }
}

void COcvImageSourceCache::Clear() {
    // Takes the entries by swap, so they are destroyed after the inner block has released the
    // lock.
    Map removed;
    {
        std::lock_guard<std::recursive_mutex> guard(lock_);
        removed.swap(entries_);
        byteTotal_ = 0;
        counter_ = 0;
    }
}

// An entry exactly at t stays: with times 3, 5 and 7 and t = 5, only 7 goes. With several formats,
// later formats' entries go too once the first later time is met.
void COcvImageSourceCache::EraseFrom(const MediaTime& t) {
    std::vector<BulletMediaMat> dropped;
    std::lock_guard<std::recursive_mutex> guard(lock_);
    auto it = entries_.begin();
    while (it != entries_.end() && CompareMediaTime(&it->first.Time, &t) <= 0) ++it;
    EraseRange(it, entries_.end(), dropped);
}

void COcvImageSourceCache::EraseBefore(const MediaTime& t) {
    std::vector<BulletMediaMat> dropped;
    std::lock_guard<std::recursive_mutex> guard(lock_);
    auto it = entries_.begin();
    while (it != entries_.end() && CompareMediaTime(&it->first.Time, &t) < 0) ++it;
    if (it == entries_.end()) return;  // nothing at or after t: nothing goes
    EraseRange(entries_.begin(), it, dropped);
}

// Evicts nothing by itself; a smaller budget takes effect at the next miss.
void COcvImageSourceCache::SetByteBudget(uint64_t bytes) {
    std::lock_guard<std::recursive_mutex> guard(lock_);
    byteBudget_ = bytes;
}

uint64_t COcvImageSourceCache::ByteBudget() {
    std::lock_guard<std::recursive_mutex> guard(lock_);
    return byteBudget_;
}

uint64_t COcvImageSourceCache::ByteTotal() {
    std::lock_guard<std::recursive_mutex> guard(lock_);
    return byteTotal_;
}

uint32_t COcvImageSourceCache::UseCounter() {
    std::lock_guard<std::recursive_mutex> guard(lock_);
    return counter_;
}

// Copies keys and numbers but no views, so the result keeps no frame locked.
std::vector<COcvImageSourceCache::EntryInfo> COcvImageSourceCache::Entries() {
    std::lock_guard<std::recursive_mutex> guard(lock_);
    std::vector<EntryInfo> infos;
    infos.reserve(entries_.size());
    for (const auto& [key, entry] : entries_) {
        infos.push_back({key.Format, key.Time, key.Width, key.Height, entry.Stamp, entry.Bytes});
    }
    return infos;
}

}  // namespace Orvane::Media
