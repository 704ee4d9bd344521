/*
 * Collects video frames for one stream, estimates a sensor shutter speed from tracked feature
 * points, and renders output frames into the client's bitmap. Frames arrive either as the Src
 * picture of Render or through a client callback that answers by calling UnshearPushFrame; they
 * are kept in sourceImages, from which ReadMat serves them converted to the asked size, format and
 * field. Initialize must run before Estimate or Render, and both of these need a frame range. They
 * hold the object lock and mark the object as performing, while a collector task may take the same
 * lock to flush the caches.
 */
#include "rollingshutter/UnshearObject.h"

#include <sys/syscall.h>
#include <unistd.h>

#include <opencv2/imgproc.hpp>

#include <algorithm>
#include <cstdarg>
#include <cstdio>
#include <string>

#include "gpu/OglFeatureProvider.h"
#include "media/BitmapView.h"
#include "media/ConvertMat.h"
#include "media/MediaGuids.h"
#include "media/PixelFormats.h"
#include "media/ThreadPoolBoxes.h"
#include "runtime/ComServer.h"
#include "runtime/DebugOutput.h"
#include "runtime/Exception.h"
#include "runtime/GlobalSingleton.h"
#include "runtime/System.h"
#include "values/ElementCopy.h"
#include "values/TypedAccessors.h"

using namespace Orvane::Tessary;
using namespace Orvane::Quillane;
using Orvane::Media::BulletMediaMat;
using Orvane::Media::MediaTime;

namespace Orvane::Quillane {

// The kernel's thread id is not 0 for a running thread, so owner_ and operationThread can use 0 to
// mean that no thread is set.
uint64_t UnshearThreadId() { return static_cast<uint64_t>(::syscall(SYS_gettid)); }

// Objects share this one section, because the constructor stores the same pointer in each.
// Initialization of the function static happens once even when two threads construct objects at
// the same time.
CThreadMonitorSection& UnshearMonitorSection() {
    static CThreadMonitorSection* section = new CThreadMonitorSection();  // outlives static destruction
    return *section;
}

}  // namespace Orvane::Quillane

namespace {

// Declared apart from the definition because GCC does not accept a trailing format attribute on a
// definition. The attribute lets the compiler check the arguments from the fourth on against the
// third.
[[noreturn]] void ThrowFormatted(HRESULT code, const SourceLocation& where, const char* format, ...)
    __attribute__((format(printf, 3, 4)));
void ThrowFormatted(HRESULT code, const SourceLocation& where, const char* format, ...) {
    // vsnprintf cuts longer messages to 511 characters plus the terminator, so an oversized
    // argument shortens the text and does not overrun the buffer.
    char text[512];
    va_list args;
    va_start(args, format);
    std::vsnprintf(text, sizeof text, format, args);
    va_end(args);
    throw CreateException(code, &where, text);
}

std::string TimeText(const MediaTime& t) { return Orvane::Media::SmpteTimecodeString(t, 0, 0); }

std::string GuidText(const GUID& g) {
    char buffer[40];
    // The text is copied into the returned string before the local buffer goes out of scope.
    return GuidToString(buffer, g);
}

// The status object the shutter-speed search polls: it calls the client's progress callback.
class CUnshearProgressStatus final : public ITaskStatus {
public:
    CUnshearProgressStatus(T_Unshear* owner, UnshearProgressCallback callback) : owner_(owner), callback_(callback) {}
    HRESULT QueryInterface(const GUID&, void**) override { return E_NOTIMPL; }
    // The object lives on Estimate's stack, so the counts are fixed and nothing frees it through
    // Release. A holder must drop its pointer before Estimate returns.
    int32_t AddRef() override { return 1; }
    int32_t Release() override { return 1; }
    HRESULT GetStatus() override {
        // The callback runs with this mutex held, so client calls come one at a time. The mutex is
        // not recursive: a callback that led back into GetStatus on the same thread would block
        // itself.
        std::lock_guard<std::mutex> guard(mutex_);  // pool threads poll at once
        if (aborted_) return E_ABORT;
        if (!callback_) return S_OK;
        const int32_t r = callback_(owner_, owner_->lastPushedFrame.load(), owner_->first.load(), owner_->end.load());
        // E_ABORT is the one code that stops the search, and it is latched: later polls return
        // E_ABORT without calling the client again. Other negative codes are traced and the search
        // goes on.
        if (r == E_ABORT) {
            aborted_ = true;
            TESSARY_TRACE(DebugLevel_Trace, "Abort by UnshearProgressCallback\n");
            return E_ABORT;
        }
        if (r < 0) TESSARY_TRACE(DebugLevel_Warning, "Error-Code of UnshearProgressCallback ignored\n");
        return S_OK;
    }
    bool Aborted() {
        // Estimate asks from its own thread while pool threads may be setting the flag, hence the
        // lock for a plain bool.
        std::lock_guard<std::mutex> guard(mutex_);
        return aborted_;
    }

private:
    T_Unshear* owner_;
    UnshearProgressCallback callback_;
    std::mutex mutex_;
    bool aborted_ = false;
};

// Leaves a monitor-section entry on scope exit.
class MonitorEntry {
public:
    // Does not enter the section itself. Build it only after EnterSection has succeeded, with the
    // same flag; built earlier, it would leave a section that was not entered.
    MonitorEntry(CThreadMonitorSection* section, uint32_t flags) : section_(section), flags_(flags) {}
    ~MonitorEntry() { section_->LeaveSection(flags_); }
    MonitorEntry(const MonitorEntry&) = delete;
    MonitorEntry& operator=(const MonitorEntry&) = delete;

private:
    CThreadMonitorSection* section_;
    uint32_t flags_;
};

}  // namespace

// ---- Construction ----

T_Unshear::T_Unshear(int32_t width, int32_t height, int32_t order, int64_t tps)
    : monitor(&UnshearMonitorSection()),
      renderSize(width, height),
      scanSize(((width / 2) + 3) / 4 * 4, ((height / 2) + 1) / 2 * 2),
      fieldOrder(order),
      ticksPerSecond(tps),
      imageCache(this),
      renderer(&state) {
    // Default attributes give a mutex that one thread may not lock twice. Re-entry by the owner is
    // handled in Lock through owner_ and recursion_.
    pthread_mutexattr_t attributes;
    pthread_mutexattr_init(&attributes);
    pthread_mutex_init(&mutex_, &attributes);
    pthread_mutexattr_destroy(&attributes);
    // This id names the object's task at the collector; AddGCTask registers it, and RemoveGCTask
    // and ReviveGCTask find the task by it.
    CreateGuid(&taskId);
    renderer.renderSize = renderSize;
    renderer.renderFormat = Orvane::Media::MediaFormat_BGR_UNIT8;
    renderer.remapIndex = 1;
    renderer.borderFill = 1;
    renderer.speed = 0.0f;
    state.ticksPerSecond = ticksPerSecond;
    state.ticksPerFrame = kTicksPerFrame;
    state.interlaced = fieldOrder != 0;
    state.firstField = (fieldOrder & 1) != 0;
    state.scanSize = scanSize;
    // FieldRowShift reads fieldOrder, renderSize and scanSize, which the initializer list has
    // already set.
    state.fieldRowShift = FieldRowShift();
    state.gpuDeviceCount = 3;
    state.parallelTracking = true;
}

T_Unshear::~T_Unshear() {
    // The collector task holds a raw pointer to this object, so it is withdrawn before any cache
    // or the mutex that GCFlush uses is torn down.
    RemoveGCTask();
    gc.Reset();
    // The flow processor's worker reads through the cache: stop it before the caches go.
    state.flowMapsProcessor.reset();
    imageCache.Clear();
    sourceImages.Clear();
    pthread_mutex_destroy(&mutex_);
}

// Sets up everything that may fail, apart from the constructor. The profile comes first because it
// fills tools.tvl1 and the scan format and size that the later steps read.
void T_Unshear::Initialize() {
    SetMethodProfile(method.load());
    tools.Initialize(state);
    state.trackingSource = &imageCache;
    state.flowSource = &imageCache;
    // The budget is 128 bytes per scan pixel, so a 960x540 scan gives 518400 * 128 = 66355200
    // bytes. The casts make the product 64 bits wide before it can overflow.
    imageCache.SetByteBudget(static_cast<uint64_t>(scanSize.width) * static_cast<uint64_t>(scanSize.height) * 128u);
    renderer.source = &imageCache;
    renderer.remapIndex = 1;
    renderer.borderFill = 1;
    HRESULT hr = CreateSingleton10sH1TaskLifetimeGarbageCollector(IidOf<ITaskLifetimeGarbageCollector>(),
                                                                  gc.PutVoid(), 10000, 2);
    if (hr < 0) TESSARY_THROW(hr, "CreateSingleton10sH1TaskLifetimeGarbageCollector");
    // Needs gc from the call above; AddGCTask throws when it is empty.
    AddGCTask();
}

// ---- Lock ----

void T_Unshear::Lock() {
    const uint64_t me = UnshearThreadId();
    // Reading owner_ without the mutex is enough here: a thread stores only its own id, so the
    // comparison can succeed only if this thread already holds the lock.
    if (owner_.load() == me) {
        recursion_.fetch_add(1);
        return;
    }
    pthread_mutex_lock(&mutex_);
    owner_.store(me);
    recursion_.store(1);
}

void T_Unshear::Unlock() {
    // fetch_sub returns the old count, so 1 marks the outermost Unlock. Only the thread that holds
    // the lock may call this.
    if (recursion_.fetch_sub(1) == 1) {
        // The owner is cleared while the mutex is still held. Done after the unlock, the store
        // could wipe out the id of the next owner, whose nested Lock would then block on itself.
        owner_.store(0);
        pthread_mutex_unlock(&mutex_);
    }
}

// ---- Helpers ----

MediaTime T_Unshear::FrameTime(int64_t n) const {
    // An interlaced frame spans two field steps, so frame 5 starts at 10 * kTicksPerFrame, while a
    // progressive frame 5 starts at 5 * kTicksPerFrame.
    const int64_t fields = fieldOrder != 0 ? 2 : 1;
    return MediaTime{n * fields * kTicksPerFrame, kTicksPerFrame, ticksPerSecond};
}

// Inverse of FrameTime. For interlaced material both fields lead to the same frame: field steps 10
// and 11 give 5. A zero TicksPerFrame gives frame 0 and avoids the division.
int64_t T_Unshear::FrameOf(const MediaTime& t) const {
    int64_t n = t.TicksPerFrame != 0 ? t.Ticks / t.TicksPerFrame : 0;
    if (fieldOrder != 0) n /= 2;
    return n;
}

// A duration of zero ticks counts as set; the frame number check in Render deals with an empty
// range.
bool T_Unshear::RangeSet() const {
    const auto& r = state.frameRange;
    return !Orvane::Media::IsUndefinedMediaTime(r.Start) && r.Start.TicksPerFrame != 0 &&
           r.Start.TicksPerSecond != 0 && !Orvane::Media::IsUndefinedMediaTime(r.Duration) && r.Duration.Ticks >= 0 &&
           r.Duration.TicksPerFrame != 0 && r.Duration.TicksPerSecond != 0;
}

// Rounds the width up to a multiple of 4 and the height up to a multiple of 2, so 683x383 becomes
// 684x384. If the rounded size is the current one, it returns with caches and tracks untouched;
// otherwise it drops both, so callers must expect to lose the stored source images.
void T_Unshear::SetScanSize(int32_t w, int32_t h) {
    w = (w + 3) / 4 * 4;
    h = (h + 1) / 2 * 2;
    if (w == scanSize.width && h == scanSize.height) return;
    TESSARY_TRACE(DebugLevel_Trace, "SetScanSize\n  Render Size: %dx%d\n  Scan Size:   %dx%d\n  New:         %dx%d\n",
                  renderSize.width, renderSize.height, scanSize.width, scanSize.height, w, h);
    Flush();
    // Tracks are in scan pixels: a new scale starts them afresh (the speeds are scale-free).
    state.previousPoints.Clear();
    state.referencePoints.Clear();
    state.nextPoints.Clear();
    // With this flag down, TrackedFrames goes back to counting reference points, which have just
    // been cleared.
    state.trackedAll = false;
    state.filteredAll = false;
    scanSize = cv::Size(w, h);
    // The state keeps its own copy of the size, and FieldRowShift divides by the new scanSize, so
    // both assignments must come after scanSize has changed.
    state.scanSize = scanSize;
    state.fieldRowShift = FieldRowShift();
}

float T_Unshear::FieldRowShift() const {
    // The odd-row field starts one frame row lower: half a field row, in scan rows.
    if (fieldOrder == 0 || renderSize.height <= 0) return 0.0f;
    // A scan height of 540 for a render height of 1080 gives 0.5. The test above also keeps a zero
    // height out of the division.
    return static_cast<float>(scanSize.height) / static_cast<float>(renderSize.height);
}

// Applies one of three settings bundles; a number outside 1 to 3 is ignored and the current
// profile stays. It can end in a Flush through SetScanSize, so it has to run before the current
// frame is pushed.
void T_Unshear::SetMethodProfile(int32_t m) {
    if (m < 1 || m > 3) return;
    renderer.useFeatureFlow = true;
    featureFlow = true;
    renderer.useOpticalFlow = m != 2;
    method = m;
    // Latency is the delay needed when frames come one by one. With the callback enabled it is 0,
    // as neighbours can be fetched on request; otherwise method 2 waits 2 and the others
    // gpuDeviceCount + 1, which is 4 with the constructor's count of 3.
    latency = frameCallbackEnabled.load() ? 0 : (m == 2 ? 2 : state.gpuDeviceCount + 1);
    T_TVL1Param& p = tools.tvl1;
    if (m == 1) {
        p.levels = 7, p.warps = 1, p.param2 = 0.5f, p.tau = 0.249f, p.lambdaReciprocal = 0.09f, p.theta = 0.15f;
        p.innerIterations = 4, p.outerIterations = 1, p.flags = 1, p.warpIncrement = 3, p.param12 = 10, p.param13 = 0;
    } else {
        p.levels = 6, p.warps = 1, p.param2 = 0.5f, p.tau = 0.249f, p.lambdaReciprocal = 0.1f, p.theta = 0.15f;
        p.innerIterations = 4, p.outerIterations = 1, p.flags = 1, p.warpIncrement = 2, p.param12 = 2, p.param13 = 0;
    }
    state.flowFlags = m == 1 ? 259 : 0;
    state.scanFormat = m == 1 ? Orvane::Media::MediaFormat_BGR_UNIT8 : Orvane::Media::MediaFormat_Gray_UNIT8;
    // A processor that already exists holds its own copy of the format and must follow the change.
    if (state.flowMapsProcessor) state.flowMapsProcessor->format = state.scanFormat;
    const int32_t w = renderSize.width, h = renderSize.height;
    // Method 1 and narrow pictures are scanned at half size. Wider ones get a fixed width of 640
    // with the height in proportion: 1920x1080 gives 640x360. The product is taken in 64 bits, and
    // w is at least 1280 where it divides.
    if (m == 1 || w < 1280) {
        SetScanSize(w / 2, h / 2);
    } else {
        SetScanSize(640, static_cast<int32_t>(static_cast<int64_t>(h) * 640 / w));
    }
}

void T_Unshear::TestFeatures() {
    if (featuresTested.load()) return;
    // Set before the work starts, so the test runs once per object and a failed setup is not tried
    // again; the method chosen earlier then stays in force.
    featuresTested = true;
    if (state.SetupOpticalFlowProcessor() < 0) {
        TESSARY_TRACE(DebugLevel_Error, "SetupOpticalFlowProcessor failed\n");
        return;
    }
    ComPtr<Gpu::IOglFeatureProvider> provider;
    bool available = false;
    if (GetSharedInstance(Gpu::CLSID_OglFeatureProvider, &provider) < 0 || !provider) {
        TESSARY_TRACE(DebugLevel_Warning, "IOglFeatureProvider not available: GPU not available\n");
    } else {
        // Only an exact S_OK counts as available; another success code is treated as disabled.
        available = provider->GetFeature(nullptr, IID_IOpticalFlowTVL1) == S_OK;
        if (available) {
            TESSARY_TRACE(DebugLevel_Info, "Feature %s: %s\n", "GPU TVL1", "Enabled");
        } else {
            TESSARY_TRACE(DebugLevel_Warning, "Feature %s: %s\n", "GPU TVL1", "Disabled");
        }
    }
    provider.Reset();
    gpuTVL1Available = available;
    if (available) {
        renderer.useFeatureFlow = true;
        renderer.useOpticalFlow = true;
        method = 1;
        latency = frameCallbackEnabled.load() ? 0 : state.gpuDeviceCount + 1;
        // Besides repeating the values above, this loads the TVL1 parameters, scan format and scan
        // size that belong to method 1.
        SetMethodProfile(1);
    } else {
        SetMethodProfile(2);
    }
}

bool T_Unshear::NeedsEstimation() const {
    if (!autoShutterSpeed.load() || estimated.load()) return false;
    // With feature flow, an estimate is wanted even if a speed is known, because rendering also
    // uses the tracked points. Without it, only a speed below 0.01, which counts as not set, asks
    // for one.
    return featureFlow.load() ? true : rendererSpeed.load() < 0.01f;
}

int64_t T_Unshear::TrackedFrames() {
    const int64_t length = std::max<int64_t>(0, end.load() - first.load());
    // Once everything is tracked, the whole range counts. Until then the number of reference
    // points is used, capped at the range: 120 points in a range of 300 frames give 120. A
    // reversed range gives 0.
    if (state.trackedAll.load(std::memory_order_acquire)) return length;
    return std::min<int64_t>(length, static_cast<int64_t>(state.referencePoints.Size()));
}

bool T_Unshear::FrameReady(int64_t n) {
    const int32_t l = latency.load();
    // Looks for the l + 1 frames before n, the same test that Render makes before it leaves
    // pass-through. Latency 4 needs n-1 to n-5.
    for (int32_t i = 1; i <= l + 1; ++i) {
        if (!sourceImages.Contains(FrameTime(n - i))) return false;
    }
    return true;
}

// ---- Frame supply ----

int32_t Orvane::Quillane::UnshearPushFrame(T_Unshear* pUJ, void* pPushFrameHandle, int64_t frameNumber,
                                           const T_UnshearFrameImage* pPF) {
    // The client calls this from inside its frame callback to hand over the picture. Failures are
    // turned into result codes here, so no exception of the kinds caught below passes through
    // client code.
    try {
        if (!pUJ) TESSARY_THROW(E_POINTER, "pUJ");
        if (!pPushFrameHandle) TESSARY_THROW(E_POINTER, "pPushFrameHandle");
        if (!pPF) TESSARY_THROW(E_POINTER, "pPF");
        // The handle lives on the stack of the method that made the request, so it is valid only
        // until the callback returns.
        auto* handle = static_cast<T_PushFrameHandle*>(pPushFrameHandle);
        if (handle->Owner != pUJ) TESSARY_THROW(E_UNEXPECTED, "pUJ or/and pPushFrameHandle corruption");
        const T_UnshearFrameArguments& args = *handle->Args;
        // The client must answer the very frame that was asked for; a neighbouring frame would be
        // stored under the wrong time.
        if (frameNumber != args.FrameNumber) TESSARY_THROW(E_UNEXPECTED, "frameNumber");
        const T_Bitmap& image = pPF->Image;
        if (image.Width < 8 || image.Height < 8) {
            ThrowFormatted(E_INVALIDARG, TESSARY_HERE, "Width=%d Height=%d", image.Width, image.Height);
        }
        if (args.Field == 0 && pPF->Field != 0) TESSARY_THROW(E_INVALIDARG, "progressive frame expected");
        cv::Mat m;
        // A woven request asks for field 0 although Args carries a field order, because
        // UploadImage keeps the whole frame and fields are split later in ReadMat.
        const int32_t field = handle->Woven ? 0 : static_cast<int32_t>(args.Field);
        HRESULT hr = CreateMatFromBitmapField(&m, &image, field);
        if (hr < 0) TESSARY_THROW(hr, "CreateMatFromBitmapField");
        // Remembered to tell, after a possible conversion, whether m still points into the
        // client's memory.
        const void* clientPixels = m.data;
        const cv::Size wanted(args.Width, args.Height);
        if (image.Format != static_cast<int32_t>(args.Format)) {
            cv::Mat converted;
            hr = ConvertMat(&converted, static_cast<int32_t>(args.Format), m, image.Format, false, &wanted);
            if (hr < 0) {
                ThrowFormatted(hr, TESSARY_HERE, "Format: Needed=%d Used=%d", static_cast<int32_t>(args.Format),
                               image.Format);
            }
            m = converted;
        }
        cv::Mat& target = *handle->Target;
        if (m.size() == wanted) {
            // Client pixels may be reused once the callback returns, so they are copied. A
            // converted picture has its own memory, and taking over its header is enough.
            if (m.data == clientPixels) {
                m.copyTo(target);
            } else {
                target = m;
            }
        } else {
            cv::resize(m, target, wanted, 0, 0, cv::INTER_LINEAR);
        }
        // Set only once the target has been filled; the requesting method treats a missing mark as
        // an error.
        handle->Pushed = true;
        // This is the progress number that the status object reports to the client. It also moves
        // when ReadMat converts a stored picture through this function.
        pUJ->lastPushedFrame = frameNumber;
        return S_OK;
    } catch (IException* e) {
        return HandleException(e, TESSARY_HERE);
    } catch (const cv::Exception& e) {
        TESSARY_TRACE(DebugLevel_Error, "ocv-Excption\n %s\n", e.what());
        return E_UNEXPECTED;
    } catch (const std::bad_alloc&) {
        return HandleOutOfMemory(TESSARY_HERE);
    }
}

void T_Unshear::ReadExternalMat(const T_UnshearFrameArguments& request, cv::Mat& target, const cv::Size& size,
                                int32_t type) {
    // A value of 0 admits any thread, as parallel tracking needs. Otherwise Estimate or Render has
    // pinned the callback to its own thread, and a call from another one is refused.
    const uint64_t op = operationThread.load();
    if (op != 0 && op != UnshearThreadId()) TESSARY_THROW(E_UNEXPECTED, "Not allowed thread-call");
    const UnshearFrameCallback callback = frameCallback.load();
    if (!callback) TESSARY_THROW(E_INVALIDARG, "UnshearFrameCallback not defined");
    // A buffer that already has the right size and type is reused, so the client's pixels land in
    // the caller's memory.
    if (!(target.dims == 2 && target.rows == size.height && target.cols == size.width && target.type() == type &&
          target.data)) {
        target.create(size, type);
    }
    T_PushFrameHandle handle{this, &target, &request, false, false};
    const int32_t r = callback(this, &request, &UnshearPushFrame, &handle);
    // The client's own negative code is passed on as the error.
    if (r < 0) TESSARY_THROW(r, "(*UnshearFrameCallback)()");
    // Success without a push would hand on pixels nobody wrote.
    if (!handle.Pushed) TESSARY_THROW(E_UNEXPECTED, "(*UnshearFrameCallback)() returned without a frame");
}

// Same exchange as ReadExternalMat, but the target always has the full render size and the handle
// is marked as woven, so both fields arrive in one picture.
void T_Unshear::ReadWovenMat(const T_UnshearFrameArguments& request, cv::Mat& target, int32_t type) {
    const UnshearFrameCallback callback = frameCallback.load();
    const uint64_t op = operationThread.load();
    if (op != 0 && op != UnshearThreadId()) TESSARY_THROW(E_UNEXPECTED, "Not allowed thread-call");
    if (!callback) TESSARY_THROW(E_INVALIDARG, "UnshearFrameCallback not defined");
    target.create(renderSize, type);
    T_PushFrameHandle handle{this, &target, &request, false, true};
    const int32_t r = callback(this, &request, &UnshearPushFrame, &handle);
    if (r < 0) TESSARY_THROW(r, "(*UnshearFrameCallback)()");
    if (!handle.Pushed) TESSARY_THROW(E_UNEXPECTED, "(*UnshearFrameCallback)() returned without a frame");
}

// Delivers the picture for a time in the asked format and size. A stored source image is
// preferred; the client is asked only when none is found and the callback is enabled.
HRESULT T_Unshear::ReadMat(BulletMediaMat& out, const MediaTime* time, const GUID* format, const cv::Size* size) {
    try {
        if (!time || !format) TESSARY_THROW(E_POINTER, "pMat");
        if (!size) TESSARY_THROW(E_POINTER, "pSize");
        MediaTime t;
        Orvane::Media::RescaleMediaTime(time, kTicksPerFrame, ticksPerSecond, &t,
                                        Orvane::Media::MediaTimeRound_FloorToFrame);
        const int32_t r = renderGuidCode.load();
        int32_t q = 0, type = 0;
        if (MediaGuid2QuillaneFormat(*format, &q) < 0 ||
            QuillaneFormat2Cv(q, &type) < 0) {
            TESSARY_THROW(E_NOT_SUPPORTED_BY_INSTANCE, "Format");
        }
        const int32_t renderCode = renderFormat.load();
        // Several format codes can share one GUID, and the GUID alone leads back to
        // renderGuidCode. When the request matches that code, the client's exact format code takes
        // its place.
        if (q == r && renderCode != 0) q = renderCode;
        if (q == 2 && (renderCode == 20 || renderCode == 21)) q = 20;
        if (!monitor->EnterSection(1, 1)) TESSARY_THROW(E_PENDING, "Recrusive call");
        // Created after the entry has succeeded, so that the refused case above does not leave the
        // section.
        MonitorEntry entry(monitor, 1);

        T_UnshearFrameArguments request{size->width, size->height, static_cast<uint32_t>(q), 0, 0};
        int64_t n = t.TicksPerFrame != 0 ? t.Ticks / t.TicksPerFrame : 0;
        if (fieldOrder != 0) {
            // Odd field steps belong to the other field, and XOR with 3 swaps 1 and 2. With field
            // order 1, step 11 becomes field 2 of frame 5.
            request.Field = static_cast<uint32_t>(fieldOrder & 3);
            if (n & 1) request.Field ^= 3u;
            n /= 2;
        }
        // Requests beyond the range get the nearest edge frame: in a range from 0 to 100, frame
        // 103 becomes 99. The field chosen above is kept.
        n = std::max(n, first.load());
        n = std::min(n, end.load() - 1);
        request.FrameNumber = n;
        // Source images are stored under the time of the whole frame, so the field part of the
        // time is dropped before the lookup.
        t = FrameTime(n);
        // The level is tested first so that the timecode text is not built when nobody reads it.
        if (GetGlobalObserverLevel() & DebugLevel_Trace) {
            TESSARY_TRACE(DebugLevel_Trace, "SourceImageDictionary<%p> ReadMat %s  %dx%d %s\n",
                          static_cast<void*>(this), TimeText(t).c_str(), size->width, size->height,
                          frameCallbackEnabled.load() ? "Callback" : "");
        }
        out.Release();
        cv::Mat found;
        bool have;
        {
            // The lock covers the lookup alone; conversion and the client callback run without it.
            std::lock_guard<ImageDictionary> guard(sourceImages);
            have = sourceImages.TryGet(t, found);
        }
        if (have) {
            // The stored picture is handed out as it is only if size and format match and no
            // single field is wanted.
            if (found.cols == size->width && found.rows == size->height && request.Field == 0 && q == renderCode) {
                out.Assign(found);
            } else {
                // UnshearPushFrame serves as the converter here: the stored picture is dressed up
                // as a client frame and a local handle receives the result, so field selection,
                // format conversion and scaling follow the same rules as for real client frames.
                T_UnshearFrameImage image{};
                image.Field = fieldOrder;
                HRESULT hr = BuildBitmapFromMat(&image.Image, found, renderCode != 0 ? renderCode : r);
                if (hr < 0) TESSARY_THROW(hr, "BuildBitmapFromMat");
                cv::Mat converted;
                T_PushFrameHandle handle{this, &converted, &request, false, false};
                hr = UnshearPushFrame(this, &handle, n, &image);
                if (hr < 0) TESSARY_THROW(hr, "UnshearPushFrameFunc");
                out.Assign(converted);
            }
        } else {
            if (!frameCallbackEnabled.load()) {
                ThrowFormatted(E_INVALIDARG, TESSARY_HERE, "Could not find %s in SourceImageDictionary",
                               TimeText(t).c_str());
            }
            cv::Mat target;
            ReadExternalMat(request, target, *size, type);
            out.Assign(target);
        }
        return S_OK;
    } catch (IException* e) {
        return HandleException(e, TESSARY_HERE);
    } catch (const cv::Exception& e) {
        TESSARY_TRACE(DebugLevel_Error, "ocv-Excption\n %s\n", e.what());
        return E_UNEXPECTED;
    }
}

void T_Unshear::PushSourceImage(const MediaTime& t, const T_Bitmap& src) {
    // The first picture for a time wins; pushing the same frame again changes nothing.
    if (sourceImages.Contains(t)) return;
    cv::Mat m;
    const HRESULT hr = CreateMatFromBitmap(&m, &src);
    if (hr < 0) TESSARY_THROW(hr, "CreateMatFromBitmap");
    // Frame-by-frame delivery would otherwise grow the dictionary without end. Five frames back
    // matches the furthest one Render looks for at latency 4, which is n-5.
    if (latency.load() > 0) TrimSourceImageDictionary(t, true, 5, 2);
    if (GetGlobalObserverLevel() & DebugLevel_Trace) {
        TESSARY_TRACE(DebugLevel_Trace, "SourceImageDictionary<%p> PushImage %s\n", static_cast<void*>(this),
                      TimeText(t).c_str());
    }
    // m still refers to the client's Src memory, so the dictionary needs a copy of its own.
    sourceImages.Set(t, m.clone());
}

void T_Unshear::UploadRequiredImages(const MediaTime& t) {
    if (renderMode.load() != 2) return;
    const int64_t n = FrameOf(t);
    int32_t code = 0;
    const HRESULT hr = MediaGuid2QuillaneFormat(renderer.renderFormat, &code);
    if (hr < 0) TESSARY_THROW(hr, "MediaGuid2QuillaneFormat");
    bool uploaded = false;
    // The window runs from one frame back to fourteen ahead, cut to the range and skipping stored
    // frames. For frame 0 of a range that starts at 0, that is frames 0 to 14.
    for (int64_t k = n - 1; k <= n + 14; ++k) {
        if (k < first.load() || k >= end.load()) continue;
        const MediaTime key = FrameTime(k);
        if (sourceImages.Contains(key)) continue;
        if (GetGlobalObserverLevel() & DebugLevel_Trace) {
            TESSARY_TRACE(DebugLevel_Trace, "Load required Image into Source-Cache<%p> [#%d]: %s\n",
                          static_cast<void*>(this), static_cast<int32_t>(sourceImages.Size()), TimeText(key).c_str());
        }
        UploadImage(key, code);
        uploaded = true;
    }
    // The limits of 17 back and 34 ahead are wider than the window above, so the trim does not
    // remove what was just loaded.
    if (uploaded) TrimSourceImageDictionary(t, true, 17, 34);
}

void T_Unshear::UploadImage(const MediaTime& key, int32_t code) {
    // The client sees the request of the frame's first field; the woven frame is kept, as
    // pushed Src frames are, so both field passes read their own rows.
    T_UnshearFrameArguments request{renderSize.width, renderSize.height, static_cast<uint32_t>(code),
                                    static_cast<uint32_t>(fieldOrder), FrameOf(key)};
    int32_t type = 0;
    const HRESULT hr = QuillaneFormat2Cv(code, &type);
    if (hr < 0) TESSARY_THROW(hr, "QuillaneFormat2Cv");
    cv::Mat m;
    if (fieldOrder != 0) {
        ReadWovenMat(request, m, type);
    } else {
        ReadExternalMat(request, m, renderSize, type);
    }
    // No clone is needed: the push has left m with its own pixels, not the client's.
    sourceImages.Set(key, m);
}

// Drops images too far from t, counted in whole frames. A negative pre or post leaves that side
// alone, and alsoCache applies the same limits to imageCache.
void T_Unshear::TrimSourceImageDictionary(const MediaTime& t, bool alsoCache, int32_t pre, int32_t post) {
    // For interlaced material a frame is two field steps, so a pre of 5 moves the limit back by 10
    // * kTicksPerFrame.
    const int64_t step = (fieldOrder != 0 ? 2 : 1) * kTicksPerFrame;
    if (pre >= 0) {
        MediaTime limit = t;
        limit.Ticks -= pre * step;
        if (GetGlobalObserverLevel() & DebugLevel_Trace) {
            TESSARY_TRACE(DebugLevel_Trace, "TrimSourceImageDictionary Pred-Frames to: %s\n", TimeText(limit).c_str());
        }
        sourceImages.EraseBefore(limit);
        if (alsoCache) imageCache.EraseBefore(limit);
    }
    if (post >= 0) {
        MediaTime limit = t;
        limit.Ticks += post * step;
        if (GetGlobalObserverLevel() & DebugLevel_Trace) {
            TESSARY_TRACE(DebugLevel_Trace, "TrimSourceImageDictionary Post-Frames from: %s\n",
                          TimeText(limit).c_str());
        }
        {
            std::lock_guard<ImageDictionary> guard(sourceImages);
            sourceImages.EraseAfter(limit, false);
        }
        if (alsoCache) imageCache.EraseFrom(limit);
    }
}

// Empties the images, flows and the filtered and corrected points. The raw tracked points and
// trackedAll survive, so an estimate does not have to be repeated after a flush. Source images
// must then be supplied again.
void T_Unshear::Flush() {
    flushCount.fetch_add(1);
    TESSARY_TRACE(DebugLevel_Trace, "T_Unshear::Flush\n");
    sourceImages.Clear();
    state.backwardFlows.Clear();
    state.forwardFlows.Clear();
    state.processorFlows12.Clear();
    state.processorFlows21.Clear();
    state.filteredReference.Clear();
    state.filteredNext.Clear();
    state.filteredPrevious.Clear();
    state.correctedReference.Clear();
    state.correctedNext.Clear();
    // Filtered points are gone: filtering must run again where it is asked for.
    state.filteredAll = false;
    imageCache.Clear();
}

// ---- Collector registration ----

void T_Unshear::AddGCTask() {
    if (!gc) TESSARY_THROW(E_POINTER, "mGC");
    ComPtr<IValueSet> settings;
    HRESULT hr = CreateClassObject(CLSID_ValueSet, &settings);
    if (hr < 0) TESSARY_THROW(hr, "CreateValueSet");
    ComPtr<ICommonFiberTask> task;
    hr = CreateClassObject(CLSID_CommonFiberTask, &task);
    if (hr < 0) TESSARY_THROW(hr, "CreateCommonFiberTask");
    ComPtr<IPerformable> performable;
    hr = task->QueryInterface(IID_IPerformable, performable.PutVoid());
    if (hr < 0) TESSARY_THROW(hr, "query");
    // GCFlush gets this object as a raw context pointer, which does not keep the object alive; the
    // destructor therefore has to remove the task.
    hr = task->CreateByFunction(this, &T_Unshear::GCFlush);
    if (hr < 0) TESSARY_THROW(hr, "CreateByFunction");
    hr = SetValueGUID(settings.Get(), &TaskID, &taskId);
    if (hr < 0) TESSARY_THROW(hr, "SetValueGUID");
    hr = SetValueCharString(settings.Get(), &TaskName, "T_Unshear");
    if (hr < 0) TESSARY_THROW(hr, "SetValueCharString");
    // Kept before AddTask is tried, so that RemoveGCTask can still dispose of the task if the
    // registration fails.
    gcTask = task;
    hr = gc->AddTask(settings.Get(), performable.Get());
    if (hr < 0) TESSARY_THROW(hr, "AddTask");
    TESSARY_TRACE(DebugLevel_Info, "T_Unshear::AddGCTask id:%s\n", GuidText(taskId).c_str());
}

void T_Unshear::RemoveGCTask() {
    TESSARY_TRACE(DebugLevel_Info, "Enter T_Unshear::RemoveGCTask id:%s\n", GuidText(taskId).c_str());
    // The collector lets go of the task before it is disposed of. The checks on gc and gcTask let
    // this run on an object whose Initialize failed or was not called.
    if (gc) gc->RemoveTask(taskId);
    if (gcTask) {
        ComPtr<IDisposable> disposable;
        if (gcTask->QueryInterface(IID_IDisposable, disposable.PutVoid()) >= 0 && disposable) disposable->Dispose();
        gcTask.Reset();
    }
    TESSARY_TRACE(DebugLevel_Info, "Leave T_Unshear::RemoveGCTask id:%s\n", GuidText(taskId).c_str());
}

void T_Unshear::ReviveGCTask() {
    TESSARY_TRACE(DebugLevel_Trace, "T_Unshear::ReviveGCTask id:%s\n", GuidText(taskId).c_str());
    if (gc) gc->ReviveTask(taskId, nullptr);
}

int32_t T_Unshear::GCFlush(void* context) {
    auto* self = static_cast<T_Unshear*>(context);
    TESSARY_TRACE(DebugLevel_Info, "Enter T_Unshear::GCFlush id:%s\n", GuidText(self->taskId).c_str());
    // Waits while Estimate or Render on another thread holds the object, so the caches are not
    // emptied in the middle of their work.
    UnshearLockGuard lock(self);
    self->Flush();
    TESSARY_TRACE(DebugLevel_Info, "Leave T_Unshear::GCFlush id:%s\n", GuidText(self->taskId).c_str());
    return 0;
}

// ---- Estimate ----

HRESULT T_Unshear::Estimate(UnshearProgressCallback progress) {
    if (!RangeSet()) TESSARY_THROW(E_INVALIDARG, "Missing Frame-Range, see SetUnshearFrameNumberRange()");
    if (!frameCallback.load()) TESSARY_THROW(E_INVALIDARG, "Missing UnshearFrameCallback, see SetUnshearFrameCallback()");
    CUnshearProgressStatus status(this, progress);
    UnshearLockGuard lock(this);
    // The lock alone does not stop a nested call, because its owner may enter again. A client
    // callback that calls Estimate on the same thread gets past the lock and is refused here.
    if (performing.load() != 0) TESSARY_THROW(E_ACCESSDENIED, "Already performing");
    performing = 1;
    HRESULT result = S_OK;
    try {
        HRESULT hr = ValidateThreadPoolBoxLevel1();
        if (hr < 0) TESSARY_THROW(hr, "ValidateThreadPoolBoxLevel1");
        hr = ValidateThreadPoolBoxLevel2();
        if (hr < 0) TESSARY_THROW(hr, "ValidateThreadPoolBoxLevel2");
        imageCache.Clear();
        // Parallel tracking asks for frames from pool threads, so the callback must be open to any
        // thread. Otherwise it is tied to the calling thread.
        operationThread = state.parallelTracking ? 0 : UnshearThreadId();
        if (renderer.useFeatureFlow || renderer.speed < 0.01f) {
            TESSARY_TRACE(DebugLevel_Info, "Scanning Feature-Points...\n");
            // The speed is searched for only if tracking succeeded and no speed of at least 0.01
            // is already set; a given speed is left alone.
            if (state.TrackAllFeaturePoints(&status) && renderer.speed < 0.01f) {
                state.UpdateCmosSensorShutterSpeedAll(&status);
            }
            // An aborted scan is not marked as estimated, so NeedsEstimation can still ask for
            // another. The range is noted beside the result to show which frames it covers.
            if (!status.Aborted()) {
                renderer.estimated = true;
                estimated = true;
                trackedFirst = first.load();
                trackedEnd = end.load();
            }
        }
        operationThread = 0;
        if (status.Aborted()) {
            TESSARY_TRACE(DebugLevel_Warning, "Feature-Points Scan aborted\n");
            result = E_ABORT;
        }
    } catch (...) {
        // Both marks are reset before the exception goes on; with performing left at 1, later
        // calls would fail as already performing.
        operationThread = 0;
        performing = 0;
        throw;
    }
    performing = 0;
    return result;
}

// ---- Render ----

HRESULT T_Unshear::Render(int64_t frameNumber, T_UnshearRenderParam* param) {
    if (!RangeSet()) TESSARY_THROW(E_INVALIDARG, "Missing Frame-Range, see SetUnshearFrameNumberRange()");
    if (frameCallbackEnabled.load()) {
        if (!frameCallback.load())
            TESSARY_THROW(E_INVALIDARG, "Missing UnshearFrameCallback, see SetUnshearFrameCallback()");
    } else if (param->Src.Format != param->Tar.Format) {
        TESSARY_THROW(E_INVALIDARG, "UnshearFrameCallback is disabled, instead pParam->Src required");
    }
    if (frameNumber < first.load() || frameNumber >= end.load()) TESSARY_THROW(E_INVALIDARG, "frameNumber out of range");
    if (param->Field != fieldOrder)
        TESSARY_THROW(E_INVALIDARG, "Field -- must match init-value see QuillaneCreateUnshear()");
    // Tar is the client's memory: it must be a valid picture of the render size before
    // anything is read or written.
    cv::Mat tar;
    // tar is a view of the client's memory and not a copy, so writing to it fills the client's
    // picture directly.
    if (CreateMatFromBitmap(&tar, &param->Tar) < 0 || tar.cols != renderSize.width || tar.rows != renderSize.height) {
        TESSARY_THROW(E_INVALIDARG, "pParam->Tar");
    }

    // Tested before the object lock is taken, so a render started from within the frame callback
    // returns E_PENDING and changes no state.
    if (!monitor->EnterSection(2, 3)) {
        if ((GetGlobalObserverLevel() & (DebugLevel_Trace | DebugLevel_Warning)) ==
            (DebugLevel_Trace | DebugLevel_Warning)) {
            TESSARY_TRACE(DebugLevel_Warning,
                          "Recrusive call: QuillaneUnshearRenderFrame -> UnshearFrameCallback -> "
                          "QuillaneUnshearRenderFrame\n");
        }
        return E_PENDING;
    }
    MonitorEntry entry(monitor, 2);
    UnshearLockGuard lock(this);
    if (performing.load() != 0) TESSARY_THROW(E_ACCESSDENIED, "Already performing");
    performing = 2;
    // Declared outside the try block so that the catch handler can leave it too.
    CObjectLockGuard gcLock;
    HRESULT result = S_OK;
    try {
        // Must come before the source image is pushed: the first call may pick another profile and
        // scan size, and that flushes the stored images. It also settles the latency read further
        // down.
        TestFeatures();
        HRESULT hr = gcLock.Enter(gc.Get(), 3);
        if (hr < 0) TESSARY_THROW(hr, "GCLock.Enter");
        hr = ValidateThreadPoolBoxLevel1();
        if (hr < 0) TESSARY_THROW(hr, "ValidateThreadPoolBoxLevel1");
        hr = ValidateThreadPoolBoxLevel2();
        if (hr < 0) TESSARY_THROW(hr, "ValidateThreadPoolBoxLevel2");
        operationThread = state.parallelTracking ? 0 : UnshearThreadId();
        MediaTime t = FrameTime(frameNumber);
        if (param->Tar.Format != renderFormat.load()) {
            GUID g{};
            hr = QuillaneFormat2MediaGuid(param->Tar.Format, &g);
            if (hr < 0) TESSARY_THROW(hr, "QuillaneFormat2MediaGuid");
            // The code is turned into a GUID and back, because the way back may give a different
            // code. ReadMat needs that second code to recognise requests for the render format.
            int32_t guidCode = 0;
            hr = MediaGuid2QuillaneFormat(g, &guidCode);
            if (hr < 0) TESSARY_THROW(hr, "MediaGuid2QuillaneFormat");
            // Stored pictures are in the old format and would be read as the new one, so they go
            // before the new format is set and before Src is pushed.
            Flush();
            renderFormat = param->Tar.Format;
            renderer.renderFormat = g;
            renderGuidCode = guidCode;
        }
        // output shares tar's memory, so the renderer can write straight into the client's
        // picture.
        cv::Mat output = tar;
        if (param->Src.Format != 0) PushSourceImage(t, param->Src);
        ReviveGCTask();
        if (renderMode.load() == 2) UploadRequiredImages(t);
        bool passThrough = false;
        const int32_t l = latency.load();
        if (l > 0) {
            const int64_t n = FrameOf(t);
            // With latency, a frame is rendered only when the l + 1 frames before it are stored.
            // At latency 4 in a stream that starts at frame 0, frames 0 to 4 are passed through
            // unchanged and frame 5 is the first to be rendered.
            for (int32_t i = 1; i <= l + 1 && !passThrough; ++i) {
                if (sourceImages.Contains(FrameTime(n - i))) continue;
                cv::Mat found;
                bool have;
                {
                    std::lock_guard<ImageDictionary> guard(sourceImages);
                    have = sourceImages.TryGet(t, found);
                }
                if (!have) TESSARY_THROW(E_INVALIDARG, "Not found in SourceImageDictionary");
                output = found;
                passThrough = true;
                // A positive result is still a success; it tells the caller that the picture is
                // the unprocessed source.
                result = 1;
            }
            if (!passThrough) {
                // The rendered picture lags behind the pushed one. For progressive material, frame
                // 10 at latency 4 yields frame 6; method 2 with latency 2 gets one step back and
                // yields frame 9.
                t.Ticks -= l * kTicksPerFrame;
                if (method.load() == 2) t.Ticks += kTicksPerFrame;
            }
        }
        if (!passThrough) {
            const bool fieldFlag = fieldOrder != 0;
            hr = renderer.RenderMat(output, nullptr, nullptr, t, &fieldFlag);
            if (hr < 0) TESSARY_THROW(hr, "RenderMat");
        }
        operationThread = 0;
        // Differs when the source was passed through or the renderer replaced the buffer; the
        // pixels then still have to reach the client's memory.
        if (output.data != tar.data) {
            if (output.type() != tar.type()) TESSARY_THROW(E_UNEXPECTED, "RenderMat");
            if (output.size() == tar.size()) {
                output.copyTo(tar);
            } else {
                cv::resize(output, tar, tar.size(), 0, 0, cv::INTER_LINEAR);
            }
            // OpenCV reallocates a destination that does not fit. This check catches the case
            // where the pixels went into a new buffer and the client's picture stayed unwritten.
            if (tar.data != param->Tar.Plane[0].Data) TESSARY_THROW(E_UNEXPECTED, "pParam->Tar");
        }
    } catch (...) {
        operationThread = 0;
        // The collector lock is left by hand on both the failing and the normal path, before
        // performing is cleared. The object lock and the monitor entry follow on scope exit.
        gcLock.Leave();
        performing = 0;
        throw;
    }
    gcLock.Leave();
    performing = 0;
    return result;
}
