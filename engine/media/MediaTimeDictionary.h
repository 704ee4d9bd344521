// Ordered maps keyed by media time, each guarded by its own spin word: the rolling-shutter
// correction's per-frame images, flows and tracked points, which pool threads fill and read
// while the operating thread trims them.
//
// Keys are ordered by CompareMediaTime, so the same instant written in two time bases (and
// times that CompareMediaTime takes as equal) are one key.
//
// Locking: Contains, Set, EraseBefore, Clear and Size take the lock themselves. The
// operations marked "caller holds the lock" (TryGet, Find, GetOrCreate, Erase, EraseTime,
// EraseAfter) do not: take it with Lock/Unlock or a std::lock_guard around them. The lock is
// not recursive; a holder never calls an operation that takes it. It is held for map work
// only: values replaced or removed by the locking operations are destroyed after it is let go.
#pragma once

#include <atomic>
#include <cstddef>
#include <cstdint>
#include <map>
#include <utility>
#include <vector>

#include <opencv2/core.hpp>

#include "media/MediaTime.h"

namespace Orvane::Quillane {

using Media::MediaTime;

// A compare-and-swap word: 0 free, 1 held. Waiters spin with a CPU pause and yield their time
// slice after a few hundred failed tries. Usable with std::lock_guard.
class CMediaTimeSpinLock {
public:
    void Lock() noexcept {
        int32_t expected = 0;
        if (word_.compare_exchange_strong(expected, 1, std::memory_order_acquire)) return;
        LockSlow();
    }
    void Unlock() noexcept { word_.store(0, std::memory_order_release); }
    void lock() noexcept { Lock(); }
    void unlock() noexcept { Unlock(); }
    bool IsHeld() const noexcept { return word_.load(std::memory_order_relaxed) != 0; }

private:
    void LockSlow() noexcept;
    std::atomic<int32_t> word_{0};
};

struct MediaTimeLess {
    bool operator()(const MediaTime& a, const MediaTime& b) const noexcept;
};

// The shared map of ImageDictionary and PointDictionary (and of later per-time maps).
template <class V>
class TMediaTimeMap {
public:
    using Map = std::map<MediaTime, V, MediaTimeLess>;
    using iterator = typename Map::iterator;

    TMediaTimeMap() = default;
    TMediaTimeMap(const TMediaTimeMap&) = delete;
    TMediaTimeMap& operator=(const TMediaTimeMap&) = delete;

    void Lock() noexcept { lock_.Lock(); }
    void Unlock() noexcept { lock_.Unlock(); }
    void lock() noexcept { lock_.Lock(); }
    void unlock() noexcept { lock_.Unlock(); }

    // Takes the lock.
    bool Contains(const MediaTime& t) {
        std::lock_guard<CMediaTimeSpinLock> guard(lock_);
        return Find(t) != nullptr;
    }
    // Takes the lock. Stores value for t, replacing the value of an equal key.
    void Set(const MediaTime& t, V value) {
        [[maybe_unused]] V old;  // destroyed after the lock is let go
        {
            std::lock_guard<CMediaTimeSpinLock> guard(lock_);
            auto [it, inserted] = entries_.try_emplace(t);
            if (!inserted) old = std::move(it->second);
            it->second = std::move(value);
        }
    }
    // Takes the lock. Removes every entry earlier than t.
    void EraseBefore(const MediaTime& t) {
        std::vector<typename Map::node_type> removed;
        {
            std::lock_guard<CMediaTimeSpinLock> guard(lock_);
            const iterator end = entries_.lower_bound(t);
            for (iterator it = entries_.begin(); it != end;) removed.push_back(entries_.extract(it++));
        }
    }
    // Takes the lock. Removes every entry.
    void Clear() {
        Map removed;
        {
            std::lock_guard<CMediaTimeSpinLock> guard(lock_);
            removed.swap(entries_);
        }
    }
    // Takes the lock.
    size_t Size() {
        std::lock_guard<CMediaTimeSpinLock> guard(lock_);
        return entries_.size();
    }

    // Caller holds the lock. The stored value of t, or null.
    V* Find(const MediaTime& t) {
        const iterator it = LowerBound(t);
        return it == entries_.end() ? nullptr : &it->second;
    }
    // Caller holds the lock. The value of t, inserted default-made when absent.
    V& GetOrCreate(const MediaTime& t) { return entries_.try_emplace(t).first->second; }
    // Caller holds the lock. Removes one entry; answers the entry after it.
    iterator Erase(iterator entry) { return entries_.erase(entry); }
    // Caller holds the lock. Removes the entry of t; false when absent.
    bool EraseTime(const MediaTime& t) {
        const iterator it = LowerBound(t);
        if (it == entries_.end()) return false;
        entries_.erase(it);
        return true;
    }
    // Caller holds the lock. Removes every entry later than t, and the entry at t when
    // inclusive.
    void EraseAfter(const MediaTime& t, bool inclusive) {
        iterator p = entries_.lower_bound(t);
        if (p != entries_.end() && !inclusive && !MediaTimeLess{}(t, p->first)) ++p;
        entries_.erase(p, entries_.end());
    }
    // Caller holds the lock.
    iterator begin() { return entries_.begin(); }
    iterator end() { return entries_.end(); }
    // Caller holds the lock. The keys in order.
    std::vector<MediaTime> KeysLocked() const {
        std::vector<MediaTime> keys;
        keys.reserve(entries_.size());
        for (const auto& entry : entries_) keys.push_back(entry.first);
        return keys;
    }

protected:
    // The entry of t, or end().
    iterator LowerBound(const MediaTime& t) {
        const iterator it = entries_.lower_bound(t);
        return (it != entries_.end() && !MediaTimeLess{}(t, it->first)) ? it : entries_.end();
    }

    Map entries_;
    CMediaTimeSpinLock lock_;
};

// Media time to image. Stored matrices share their pixels with the matrices they were set
// from (a header copy); a caller that must not share sets a deep copy. Matrices shared out
// stay valid after their entry is removed.
class ImageDictionary : public TMediaTimeMap<cv::Mat> {
public:
    // Caller holds the lock. On success out shares the stored matrix; otherwise out is left
    // as it was.
    bool TryGet(const MediaTime& t, cv::Mat& out) {
        cv::Mat* stored = Find(t);
        if (!stored) return false;
        out = *stored;
        return true;
    }
};

using PointList = std::vector<cv::Point2f>;

// Media time to a list of tracked points; stored lists are copies.
class PointDictionary : public TMediaTimeMap<PointList> {
public:
    // Caller holds the lock. On success out receives a copy of the stored list; otherwise out
    // is left as it was.
    bool TryGet(const MediaTime& t, PointList& out) {
        PointList* stored = Find(t);
        if (!stored) return false;
        out = *stored;
        return true;
    }
};

}  // namespace Orvane::Quillane
