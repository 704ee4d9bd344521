// The rolling-shutter object behind the six rolling-shutter exports: one per clip, fixed to a
// frame size, field order and frame rate. It pulls source frames through the client's frame
// callback (or takes them from each render's Src bitmap), keeps them in a time-keyed
// dictionary and an image cache, measures the sensor's shutter speed and renders corrected
// frames with the row-correction renderer.
//
// Threading: set, estimate, render, the feature test and the collector's flush run under the
// object's recursive lock; get reads atomics without it. Frame requests may come from pool
// threads while an operation runs (parallel tracking), or only from the operating thread.
#pragma once

#include <pthread.h>

#include <atomic>
#include <cstdint>
#include <mutex>

#include <opencv2/core.hpp>

#include "Quillane.h"
#include "media/MediaTimeDictionary.h"
#include "media/OcvImageSource.h"
#include "media/OcvImageSourceCache.h"
#include "rollingshutter/OpticalFeature.h"
#include "rollingshutter/UnshearRenderer.h"
#include "runtime/AutoResetEvent.h"
#include "runtime/GarbageCollector.h"
#include "runtime/Task.h"

namespace Orvane::Quillane {

// The kernel's id of the calling thread.
uint64_t UnshearThreadId();

// The process-wide section that refuses re-entry of renders and frame reads per thread.
Tessary::CThreadMonitorSection& UnshearMonitorSection();

// What the push function receives as its handle; lives on the stack of one request.
struct T_PushFrameHandle {
    T_Unshear* Owner;
    cv::Mat* Target;
    const T_UnshearFrameArguments* Args;
    bool Pushed;  // the push function stored a frame
    bool Woven;   // keep the client's whole woven frame, not the requested field
};

// The push function handed to frame callbacks; never throws.
int32_t UnshearPushFrame(T_Unshear* pUJ, void* pPushFrameHandle, int64_t frameNumber, const T_UnshearFrameImage* pPF);

}  // namespace Orvane::Quillane

struct T_Unshear final : public Orvane::Media::IOcvImageSource {
    using HRESULT = Orvane::Tessary::HRESULT;
    using MediaTime = Orvane::Media::MediaTime;

    // Ticks of one frame in the object's time base.
    static constexpr int64_t kTicksPerFrame = 1000;

    T_Unshear(int32_t width, int32_t height, int32_t fieldOrder, int64_t ticksPerSecond);
    ~T_Unshear() override;
    T_Unshear(const T_Unshear&) = delete;
    T_Unshear& operator=(const T_Unshear&) = delete;

    // Second phase of creation; throws IException.
    void Initialize();

    // ---- Object lock (recursive) ----
    void Lock();
    void Unlock();
    bool OwnsLock() const { return owner_.load() == Orvane::Quillane::UnshearThreadId(); }

    // ---- Exports' work; failures are thrown as IException ----
    HRESULT SetValue(int32_t type, const void* pOption, int32_t optionSize);
    HRESULT GetValue(int32_t type, const void* pArg, int32_t argSize, void* pResult, int32_t resultSize);
    HRESULT Estimate(UnshearProgressCallback progress);
    HRESULT Render(int64_t frameNumber, T_UnshearRenderParam* param);

    // ---- Frame supply ----
    HRESULT ReadMat(Orvane::Media::BulletMediaMat& out, const MediaTime* time, const Orvane::Tessary::GUID* format,
                    const cv::Size* size) override;
    void ReadExternalMat(const T_UnshearFrameArguments& request, cv::Mat& target, const cv::Size& size, int32_t type);
    // A whole woven frame at the render size for a request that names a field.
    void ReadWovenMat(const T_UnshearFrameArguments& request, cv::Mat& target, int32_t type);
    void PushSourceImage(const MediaTime& t, const T_Bitmap& src);
    void UploadRequiredImages(const MediaTime& t);
    void UploadImage(const MediaTime& key, int32_t code);
    void TrimSourceImageDictionary(const MediaTime& t, bool alsoCache, int32_t pre, int32_t post);
    void Flush();

    // ---- Collector registration ----
    void AddGCTask();
    void RemoveGCTask();
    void ReviveGCTask();
    static int32_t GCFlush(void* context);

    // ---- Helpers ----
    // The object time of frame n (the first field's for field content).
    MediaTime FrameTime(int64_t n) const;
    // The frame number of an object time (fields halved back).
    int64_t FrameOf(const MediaTime& t) const;
    bool RangeSet() const;
    void TestFeatures();  // caller holds the lock
    void SetMethodProfile(int32_t m);
    void SetScanSize(int32_t w, int32_t h);
    // Interlaced: scan rows by which the odd-row field lies below the even-row one; 0 otherwise.
    float FieldRowShift() const;
    bool NeedsEstimation() const;
    bool FrameReady(int64_t n);
    // Frames of the range whose feature points are tracked, at most the range's length.
    int64_t TrackedFrames();

    // ---- Fields ----
    std::atomic<uint64_t> operationThread{0};
    Orvane::Tessary::CThreadMonitorSection* monitor;
    std::atomic<int32_t> performing{0};
    Orvane::Tessary::GUID taskId{};
    Orvane::Quillane::CUnshearTools tools;
    Orvane::Quillane::ImageDictionary sourceImages;
    const cv::Size renderSize;
    cv::Size scanSize;
    std::atomic<int64_t> first{Orvane::Media::kUndefinedTicks};
    std::atomic<int64_t> end{Orvane::Media::kUndefinedTicks};
    std::atomic<int32_t> renderFormat{0};
    const int32_t fieldOrder;
    const int64_t ticksPerSecond;  // of the object's time base (doubled for field content)
    std::atomic<int64_t> lastPushedFrame{0};
    Orvane::Media::COcvImageSourceCache imageCache;
    Orvane::Quillane::CQuillaneOpticalFeature state;
    Orvane::Quillane::CQuillaneUnshearP renderer;
    std::atomic<uint64_t> userData{0};
    std::atomic<UnshearFrameCallback> frameCallback{nullptr};
    std::atomic<float> shutterSpeed{1.0f};
    std::atomic<bool> autoShutterSpeed{true};
    std::atomic<bool> frameCallbackEnabled{true};
    std::atomic<int32_t> method{1};
    std::atomic<int32_t> renderMode{1};
    std::atomic<int32_t> latency{0};
    std::atomic<bool> featuresTested{false};
    std::atomic<bool> gpuTVL1Available{false};
    // Copies of renderer and state values that get reads without the lock.
    std::atomic<int32_t> borderFill{1};
    std::atomic<int32_t> remapIndex{1};
    std::atomic<int32_t> gpuDeviceCount{3};
    std::atomic<bool> estimated{false};
    std::atomic<bool> featureFlow{true};
    std::atomic<float> rendererSpeed{0.0f};
    // The code of the renderer's format GUID (frame reads compare against it off the lock).
    std::atomic<int32_t> renderGuidCode{2};
    // The frame range the last completed estimate tracked (undefined before).
    int64_t trackedFirst = Orvane::Media::kUndefinedTicks;
    int64_t trackedEnd = Orvane::Media::kUndefinedTicks;
    Orvane::Tessary::ComPtr<Orvane::Tessary::ITaskLifetimeGarbageCollector> gc;
    Orvane::Tessary::ComPtr<Orvane::Tessary::ICommonFiberTask> gcTask;
    std::atomic<int32_t> flushCount{0};

private:
    std::atomic<int32_t> recursion_{0};
    pthread_mutex_t mutex_;
    std::atomic<uint64_t> owner_{0};
};

namespace Orvane::Quillane {

// Holds the object lock for a scope.
class UnshearLockGuard {
public:
    explicit UnshearLockGuard(T_Unshear* o) : o_(o) { o_->Lock(); }
    ~UnshearLockGuard() { o_->Unlock(); }
    UnshearLockGuard(const UnshearLockGuard&) = delete;
    UnshearLockGuard& operator=(const UnshearLockGuard&) = delete;

private:
    T_Unshear* o_;
};

}  // namespace Orvane::Quillane
