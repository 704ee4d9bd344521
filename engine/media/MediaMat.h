// BulletMediaMat: an OpenCV matrix that may view the pixel memory of a locked CPU frame
// without copying. All copies of a frame view share one CLockedFrame, which keeps the frame
// locked until the last copy lets go; Join turns a view into an independent copy.
//
// A single BulletMediaMat is used by one thread at a time; copies of one view may be released
// on different threads. Failures are thrown as IException (Join catches and answers a status).
#pragma once

#include <atomic>
#include <cstdint>

#include <opencv2/core.hpp>

#include "media/MediaFrame.h"
#include "media/OcvTools.h"

namespace Orvane::Media {

// One locked frame, shared by the views over it. Created with the frame already locked
// through lock; holds a reference on the frame and on lock until it is closed.
class CLockedFrame {
public:
    CLockedFrame(IMediaVideoFrame* frame, IObjectLock* lock);
    ~CLockedFrame();  // closes, reporting a failure
    CLockedFrame(const CLockedFrame&) = delete;
    CLockedFrame& operator=(const CLockedFrame&) = delete;

    void AddRef() { refCount_.fetch_add(1, std::memory_order_relaxed); }
    // Drops one reference; true when it was the last.
    bool Release() { return refCount_.fetch_sub(1, std::memory_order_acq_rel) == 1; }

    // Drops the view, unlocks the frame and releases frame and lock. Every step runs even when
    // one fails; the status of the first failure is answered (0 when none). Later calls do
    // nothing.
    HRESULT Close();

    IMediaVideoFrame* Frame() const { return frame_; }
    cv::Mat& View() { return view_; }

private:
    std::atomic<int32_t> refCount_{0};
    IMediaVideoFrame* frame_;
    IObjectLock* lock_;
    cv::Mat view_;  // header over plane 0, never owning its pixels
};

// Field layout numbers.
inline constexpr int32_t kFieldStructure_None = 0;
inline constexpr int32_t kFieldStructure_Progressive = 1;
inline constexpr int32_t kFieldStructure_Interlaced = 3;

class BulletMediaMat {
public:
    BulletMediaMat() = default;
    BulletMediaMat(const BulletMediaMat& other);
    BulletMediaMat& operator=(const BulletMediaMat& other);
    // Takes one reference on holder and copies its view header when the view has data.
    explicit BulletMediaMat(CLockedFrame* holder);
    // Releases; a failure of the frame's unlock is reported, never thrown.
    ~BulletMediaMat();

    // Locks pFrame with lockMode and views its plane 0 (through pTools' MatFromCpuMemory). A
    // failure after the lock unlocks the frame again before it is thrown.
    static BulletMediaMat FromUnlockedFrame(IMediaVideoFrame* pFrame, IOcvTools* pTools, uint32_t lockMode);
    // One field of an interlaced frame view: half the rows (from row 1 for field 2) at twice
    // the row step, sharing the source's holder; otherwise a plain copy of the source.
    static BulletMediaMat FromField(const BulletMediaMat& source, bool second);

    // Releases, then shares m (no frame view). Assigning the own matrix does nothing.
    void Assign(const cv::Mat& m);
    // Gives up the holder: the last reference unlocks the frame. mat is emptied when it still
    // viewed the frame. A failed unlock is thrown after everything was given back.
    void Release();
    // mat becomes a deep copy, then Release. 0 without a holder; a failure's status otherwise.
    HRESULT Join();
    // The field layout of the viewed frame; without a frame both numbers are 0 and packing is
    // left as it is. Each out pointer may be null.
    void GetVideoFieldProperties(int32_t* fieldStructure, int32_t* fieldNumber, bool second, int32_t* packing) const;

    CLockedFrame* holder = nullptr;
    cv::Mat mat;

private:
    HRESULT ReleaseHolder();
};

// The field layout of a frame from its interlace value (and packing number from its frame
// packing, when asked for). E_POINTER for a null frame.
HRESULT VideoFieldProperties(IMediaVideoFrame* pFrame, int32_t* fieldStructure, int32_t* fieldNumber,
                             int32_t* packing, bool second);
// The same decision from the two interlace bytes; returns the field number.
int32_t VideoFieldPropertiesFromInterlace(const MediaVideoInterlace& interlace, int32_t* fieldStructure,
                                          int32_t* fieldNumber, bool second);

}  // namespace Orvane::Media
