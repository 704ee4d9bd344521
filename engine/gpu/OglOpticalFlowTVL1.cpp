/*
 * Computes dense optical flow between two frames on a GL worker thread. Run checks the caller's
 * frames, takes a snapshot of the parameter record, builds the cache key and hands a job to the
 * feature provider. On the worker, the job finds or builds the context for that key, uploads only
 * the frames its two slots do not already hold, runs the estimator and reads the full-size flow
 * back into the caller's result frame. Contexts are used without a lock because each cache belongs
 * to one worker thread; the parameter record is shared between callers and has a mutex. Exceptions
 * end at the method borders and leave as HRESULTs.
 */
#include "gpu/OglOpticalFlowTVL1.h"

#include <chrono>
#include <cstdlib>
#include <cstring>
#include <limits>
#include <mutex>

#include "media/MediaGuids.h"
#include "runtime/ComServer.h"
#include "runtime/DebugOutput.h"
#include "runtime/Exception.h"
#include "runtime/GlobalSingleton.h"
#include "values/ValueSetController.h"

namespace Orvane::Quillane::Gpu {

using namespace Tessary;
using Media::CVideoFrameCpuMemoryProperty;
using Media::MediaTime;

namespace {
constexpr uint32_t kTrace = 0x01, kInfo = 0x04;

bool Level(uint32_t mask) { return (GetGlobalObserverLevel() & mask) != 0; }

// A time with a zero rate field counts as unknown, like undefined ticks, so its frame never
// matches a slot and is uploaded each time.
bool IsDefinedTime(const MediaTime& t) {
    return t.Ticks != Media::kUndefinedTicks && t.TicksPerFrame != 0 && t.TicksPerSecond != 0;
}

// 64-byte aligned scratch memory of one job.
struct Scratch {
    ~Scratch() { std::free(memory); }
    // The start is rounded up to the next multiple of 64, so up to 63 bytes at the front are lost
    // and the caller must ask for that much extra; TVL1ScratchSize includes it. Memory at 0x1010
    // gives 0x1040, 48 bytes further on. Asking for another size drops the old contents, while the
    // same size returns the same memory.
    uint8_t* Obtain(size_t size) {
        if (size != this->size) {
            std::free(memory);
            memory = static_cast<uint8_t*>(std::malloc(size));
            // Recording 0 on failure keeps the fields consistent with the null pointer, so the
            // destructor has nothing to free after the throw.
            this->size = memory ? size : 0;
            if (!memory) throw std::bad_alloc();
        }
        const uintptr_t p = reinterpret_cast<uintptr_t>(memory);
        return reinterpret_cast<uint8_t*>((p + 63) & ~uintptr_t{63});
    }
    uint8_t* memory = nullptr;
    size_t size = 0;
};

// Tries the real path once: build a context, set up the shaders, upload an image. Whatever throws
// on the way becomes a failed HRESULT, which is the answer that the feature is unavailable.
class TVL1FeatureAvailableJob final : public COglJob {
public:
    HRESULT ThreadFunc(COglThreadContext* context) override {
        try {
            if (Level(kTrace)) DebugOutputPrint(kTrace, nullptr, "Enter TVL1 FeatureAvailable\n");
            if (Level(kInfo)) {
                DebugOutputPrint(kInfo, nullptr,
                                 "GL-CV3DTVL1Feature-Info\n  Version:  %s\n  Vendor:   %s\n  Renderer: %s\n  Shader:   %s\n",
                                 reinterpret_cast<const char*>(glGetString(GL_VERSION)),
                                 reinterpret_cast<const char*>(glGetString(GL_VENDOR)),
                                 reinterpret_cast<const char*>(glGetString(GL_RENDERER)),
                                 reinterpret_cast<const char*>(glGetString(GL_SHADING_LANGUAGE_VERSION)));
            }
            TESSARY_CHECK(context && context->tvl1Service, E_UNEXPECTED, "Service == NULL");
            // A colour key, so all six pyramids get allocated. The context stays in the service
            // afterwards and takes one of its two places until the next flush.
            CV3DTVL1Context* ctx = context->tvl1Service->ObtainContext({128, 128, 4, false});
            TESSARY_CHECK(ctx->estimator != nullptr, E_UNEXPECTED, "Estimator == NULL");
            ctx->pyramids[0][0]->initializeShaders();
            std::vector<uint8_t> test(128 * 128, 128);
            ctx->pyramids[0][0]->buildPyramidForGrayscaleImage(128, 128, test.data(), nullptr);
            // GL calls do not report failure themselves, so the pending error state has to be
            // checked before success is returned.
            QUIL_GL_CHECK("OglOpticalFlowTVL1");
            if (Level(kTrace)) DebugOutputPrint(kTrace, nullptr, "Leave TVL1 FeatureAvailable\n");
            return S_OK;
        }
        TESSARY_CATCH_RETURN
    }
};

// The frame and result descriptors are held by value, but the pixels they point to and the key
// belong to the caller. All of them must stay valid until the job has finished.
class TVL1FunctionJob final : public COglJob {
public:
    const TVL1ContextKey* key = nullptr;
    CVideoFrameCpuMemoryProperty frames[2]{};
    MediaTime times[2]{};
    CVideoFrameCpuMemoryProperty result{};
    T_TVL1Param param{};

    HRESULT ThreadFunc(COglThreadContext* context) override {
        try {
            Run(*context);
            return S_OK;
        }
        TESSARY_CATCH_RETURN
    }

private:
    void Run(COglThreadContext& context) {
        const auto start = std::chrono::steady_clock::now();
        const int w = key->width, h = key->height;
        if (Level(kTrace)) DebugOutputPrint(kTrace, nullptr, "Enter TVL1 Function  %dx%d\n", w, h);
        TESSARY_CHECK(context.tvl1Service != nullptr, E_UNEXPECTED, "Service == NULL");
        CV3DTVL1Context* ctx = context.tvl1Service->ObtainContext(*key);

        // Where each frame is: a slot whose time code matches, or nowhere (-1).
        int present[2] = {-1, -1};
        // A time code stands for the picture: a slot with an equal time is used without looking at
        // the pixels, so callers must not give different pictures the same time. If both frames
        // carry the same time, both may find the same slot.
        for (int k = 0; k < 2; ++k) {
            if (!IsDefinedTime(times[k])) continue;
            for (int s = 0; s < 2 && present[k] < 0; ++s)
                if (IsDefinedTime(ctx->slotTimes[s]) && Media::CompareMediaTime(&times[k], &ctx->slotTimes[s]) == 0)
                    present[k] = s;
        }
        // A frame already uploaded keeps its slot and the other frame takes the remaining one. For
        // a running sequence, frames A and B fill slots 0 and 1; the next pair B and C finds B in
        // slot 1 and puts C in slot 0, so one upload is enough. The targets are then 1 and 0,
        // which is why the estimator inputs are chosen through target and not by slot order.
        int target[2];
        if (present[0] >= 0 && present[1] >= 0) {
            target[0] = present[0];
            target[1] = present[1];
        } else if (present[0] >= 0) {
            target[0] = present[0];
            target[1] = 1 - present[0];
        } else if (present[1] >= 0) {
            target[1] = present[1];
            target[0] = 1 - present[1];
        } else {
            target[0] = 0;
            target[1] = 1;
        }
        // Both slots are forgotten before anything can fail. If a check or an upload throws, no
        // slot claims a picture it holds only in part, and the next job uploads both frames again.
        ctx->slotTimes[0] = Media::UndefinedMediaTime;
        ctx->slotTimes[1] = Media::UndefinedMediaTime;
        ctx->lastUploads = 0;
        ctx->lastSlots[0] = target[0];
        ctx->lastSlots[1] = target[1];

        const bool grey = frames[0].Format == Media::MediaFormat_Gray_UNIT8;
        TESSARY_CHECK(grey || frames[0].Format == Media::MediaFormat_BGR_UNIT8, E_NOT_SUPPORTED_BY_INSTANCE,
                      "Source Format: req. BGR8");
        // A grey context has storage for the first plane only, so a colour frame must not reach
        // it, and the estimator input below relies on the same match.
        TESSARY_CHECK(grey == ctx->grayscale, E_NOT_SUPPORTED_BY_INSTANCE, "Source Format: req. BGR8");

        // Declared outside the loop so that the second frame reuses the block; both frames have
        // the same size and format and therefore need the same number of bytes.
        Scratch scratch;
        for (int k = 0; k < 2; ++k) {
            if (present[k] >= 0) continue;
            const int t = target[k];
            const uint8_t* src = frames[k].Planes[0].Data;
            // Held in 64 bits so that y * pitch does not overflow an int on large frames.
            const int64_t pitch = frames[k].Planes[0].Pitch;
            TESSARY_CHECK(src != nullptr, E_POINTER, "Frame data");
            size_t size = 0;
            // Besides giving the size, this proves that the plane offsets computed below fit in
            // size_t.
            TESSARY_CHECK(TVL1ScratchSize(w, h, grey ? 1 : 3, &size), E_INVALIDARG, "Alloc");
            if (grey) {
                const uint8_t* data = src;
                // The pyramid takes no pitch, so rows must follow each other without gaps. A tight
                // frame is passed on directly; with width 100 and pitch 128, row y is copied from
                // offset 128 * y to 100 * y.
                if (pitch != w) {
                    uint8_t* dst = scratch.Obtain(size);
                    for (int y = 0; y < h; ++y)
                        std::memcpy(dst + static_cast<size_t>(y) * static_cast<size_t>(w), src + y * pitch,
                                    static_cast<size_t>(w));
                    data = dst;
                }
                ctx->pyramids[t][0]->buildPyramidForGrayscaleImage(w, h, data, context.transferLock);
            } else {
                uint8_t* dst = scratch.Obtain(size);
                const size_t plane = static_cast<size_t>(w) * static_cast<size_t>(h);
                // Splits the interleaved pixels into three planes, one after another, in the byte
                // order of the source. For a 4 x 2 frame a plane has 8 bytes, so pixel x = 1, y =
                // 1 goes to offsets 5, 13 and 21.
                for (int y = 0; y < h; ++y) {
                    const uint8_t* row = src + y * pitch;
                    const size_t o = static_cast<size_t>(y) * static_cast<size_t>(w);
                    for (int x = 0; x < w; ++x) {
                        dst[o + static_cast<size_t>(x)] = row[3 * x];
                        dst[plane + o + static_cast<size_t>(x)] = row[3 * x + 1];
                        dst[2 * plane + o + static_cast<size_t>(x)] = row[3 * x + 2];
                    }
                }
                for (int c = 0; c < 3; ++c)
                    ctx->pyramids[t][c]->buildPyramidForGrayscaleImage(w, h, dst + static_cast<size_t>(c) * plane,
                                                                       context.transferLock);
            }
            ctx->lastUploads |= 1 << k;
        }
        // The times are recorded only now that both slots are filled. An undefined time is stored
        // as such and matches nothing later. When both frames share one slot, the other slot stays
        // undefined.
        ctx->slotTimes[target[0]] = times[0];
        ctx->slotTimes[target[1]] = times[1];

        TESSARY_CHECK(ctx->estimator != nullptr, E_UNEXPECTED, "Estimator == NULL");
        ColorTVL1Estimator& est = *ctx->estimator;
        // The estimator lives on in the cached context and still has the values of the previous
        // job, so they are set again before each run.
        ApplyTVL1Param(param, est);
        GLuint I0[3], I1[3];
        // For grey frames all three entries name the single pyramid's texture, so none is left
        // uninitialised, and the channel count passed to run is 1.
        for (int c = 0; c < 3; ++c) {
            I0[c] = ctx->pyramids[target[0]][grey ? 0 : c]->textureID();
            I1[c] = ctx->pyramids[target[1]][grey ? 0 : c]->textureID();
        }
        est.run(I0, I1, grey ? 1 : 3);
        QUIL_GL_CHECK("OglOpticalFlowTVL1");

        // The readback writes rows of two 4-byte floats per pixel without gaps, so the result must
        // have exactly that pitch: 5120 bytes for a width of 640.
        TESSARY_CHECK(result.Planes[0].Pitch == 8 * w, E_NOT_SUPPORTED_BY_INSTANCE, "Pitch aligment");
        RenderTargetTexture* flow = est.getFlowBuffer(est.startLevel);
        TESSARY_CHECK(flow != nullptr, E_UNEXPECTED, "getFlowBuffer");
        TESSARY_CHECK(result.Planes[0].Data != nullptr, E_POINTER, "pResultFlow");
        // glReadPixels reads from the bound framebuffer, so the flow texture's own has to be bound
        // first.
        flow->fbo.makeCurrent();
        glReadBuffer(GL_COLOR_ATTACHMENT0);
        {
            // The lock covers just the transfer and is released before the error check and the
            // logging.
            TransferLockScope lock(context.transferLock);
            glPixelStorei(GL_PACK_ALIGNMENT, 4);
            glReadPixels(0, 0, w, h, GL_RG, GL_FLOAT, result.Planes[0].Data);
        }
        QUIL_GL_CHECK("OglOpticalFlowTVL1");
        glBindFramebuffer(GL_FRAMEBUFFER, 0);
        // The measured time includes the GPU work, because a read into client memory returns only
        // when the pixels have arrived.
        if (Level(kInfo)) {
            const double s = std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
            DebugOutputPrint(kInfo, nullptr, "Render OGL-OF1 %dx%d - %0.5fs %0.5fc/s - %s\n", w, h, s,
                             s > 0 ? 1.0 / s : 0.0, grey ? "Grayscale" : "RGB");
        }
    }
};

const GUID* const kParamKeys[] = {&TVL1ParamKey};

// The object holds nothing but the provider and the parameter record; the GPU state stays in the
// workers' caches, so several objects can share one context.
class OglOpticalFlowTVL1 final
    : public TObject<IOpticalFlowTVL1, CValueSetController, CStaticKeyOwnerControl,
                     TClassInfoImpl<OglOpticalFlowTVL1>, CObjectNameImpl> {
public:
    static constexpr GUID kClassId = CLSID_OglOpticalFlowTVL1;
    static constexpr const char* kClassName = "OglOpticalFlowTVL1";

    // Construction fails if the shared provider cannot be had, so the other methods can use
    // runner_ without testing it.
    OglOpticalFlowTVL1() {
        SetStaticKeys(kParamKeys, 1);
        InstallControl(this);
        const HRESULT hr = GetSharedInstance(CLSID_OglFeatureProvider, &runner_);
        if (hr < 0 || !runner_) TESSARY_THROW(E_OUTOFMEMORY, "OglFeatureProvider");
    }

    HRESULT QueryInterface(const GUID& riid, void** ppv) override {
        // This id has no interface type of its own in the table below; it yields the same pointer
        // as IOpticalFlowTVL1. A null ppv falls through to the table.
        if (ppv && riid == IID_IOglOpticalFlowTVL1) {
            *ppv = static_cast<IOpticalFlowTVL1*>(this);
            AddRef();
            return S_OK;
        }
        return QueryInterfaceTable(riid, ppv,
                                   {TESSARY_QI_ENTRY(IOpticalFlowTVL1), TESSARY_QI_ENTRY(IClassInfo),
                                    TESSARY_QI_ENTRY(IObjectName)});
    }

    // The value set is this object itself, returned with a reference that the caller has to
    // release.
    HRESULT GetValueSet(IValueSet** out) override {
        if (!out) return E_POINTER;
        *out = static_cast<IValueSet*>(this);
        AddRef();
        return S_OK;
    }

    // Value hooks: the one record under TVL1ParamKey, typed by the key itself.
    int32_t GetStaticValueSize(const GUID* key) override {
        // Size and error code share the return value, so callers must test for an error before
        // using it as a size.
        return key && *key == TVL1ParamKey ? static_cast<int32_t>(sizeof(T_TVL1Param)) : E_NOT_FOUND;
    }
    HRESULT GetStaticDataType(const GUID* key, GUID* type) override {
        if (!key || *key != TVL1ParamKey) return E_NOT_FOUND;
        if (type) *type = TVL1ParamKey;
        return S_OK;
    }
    int32_t GetStaticValueData(const GUID* key, const GUID* type, void* buffer, int32_t size) override {
        if (!key || *key != TVL1ParamKey) return E_NOT_FOUND;
        try {
            // The size must match exactly: the record is copied as raw bytes, and no partial or
            // longer form is accepted.
            TESSARY_CHECK(type && *type == TVL1ParamKey && size == static_cast<int32_t>(sizeof(T_TVL1Param)) && buffer,
                          E_INVALIDARG, "Get Property data-value with wrong arguments");
            std::lock_guard<std::mutex> guard(paramMutex_);
            std::memcpy(buffer, &param_, sizeof(T_TVL1Param));
            return static_cast<int32_t>(sizeof(T_TVL1Param));
        }
        TESSARY_CATCH_RETURN
    }
    // Values are stored as given. Run tests the level count, and ApplyTVL1Param replaces unusable
    // iteration and warp counts when a job uses them.
    HRESULT SetStaticValueData(const GUID* key, const GUID* type, const void* data, int32_t size) override {
        if (!key || *key != TVL1ParamKey) return E_NOT_FOUND;
        try {
            TESSARY_CHECK(type && *type == TVL1ParamKey && size == static_cast<int32_t>(sizeof(T_TVL1Param)) && data,
                          E_INVALIDARG, "Set Property data-value with wrong arguments");
            std::lock_guard<std::mutex> guard(paramMutex_);
            std::memcpy(&param_, data, sizeof(T_TVL1Param));
            return S_OK;
        }
        TESSARY_CATCH_RETURN
    }

    HRESULT Run(int32_t worker, const CVideoFrameCpuMemoryProperty* frames, const MediaTime* timeCodes,
                int32_t frameCount, CVideoFrameCpuMemoryProperty* results, int32_t resultCount) override {
        try {
            TESSARY_CHECK(frames != nullptr, E_POINTER, "pFrame");
            TESSARY_CHECK(results != nullptr, E_POINTER, "pResultFlow");
            TESSARY_CHECK(frameCount == 2 && resultCount == 1, E_INVALIDARG, "resultFlowCount, frameCount");
            TESSARY_CHECK(frames[0].Width == frames[1].Width && frames[0].Height == frames[1].Height &&
                              frames[0].Width == results[0].Width && frames[0].Height == results[0].Height,
                          E_INVALIDARG, "differ Size ");
            TESSARY_CHECK(results[0].Format == Media::MediaFormat_UV_FLOAT32, E_NOT_SUPPORTED_BY_INSTANCE, "Flow-Format");
            TESSARY_CHECK(frames[0].Format == frames[1].Format, E_INVALIDARG, "Frame A/B differ Format");
            TESSARY_CHECK(frames[0].Width > 0 && frames[0].Height > 0, E_INVALIDARG, "differ Size ");
            TVL1FunctionJob job;
            job.worker = worker;
            std::memcpy(job.frames, frames, sizeof(job.frames));
            // Time codes are optional; without them both frames count as unknown and are uploaded.
            job.times[0] = timeCodes ? timeCodes[0] : Media::UndefinedMediaTime;
            job.times[1] = timeCodes ? timeCodes[1] : Media::UndefinedMediaTime;
            job.result = results[0];
            {
                // Held only for the copy, so a setter never waits for the GPU; a change made
                // during a job takes effect with the next Run.
                std::lock_guard<std::mutex> guard(paramMutex_);
                job.param = param_;  // the job works on its own copy of the record
            }
            TVL1ContextKey key{frames[0].Width, frames[0].Height, job.param.levels,
                               frames[0].Format == Media::MediaFormat_Gray_UNIT8};
            // The loop below only lowers the count and stops at 1, so a smaller value has to be
            // refused here. A 100 x 6 frame with 4 levels ends at 2, since 6 >> 4 and 6 >> 3 are 0
            // and 6 >> 2 is 1. The lowered count goes into the key, so requests that end at the
            // same count share a context.
            TESSARY_CHECK(key.levels >= 1, E_INVALIDARG, "levels");
            // Every level, and the pyramid's half-height intermediate of the coarsest, must keep
            // at least one pixel: small frames get fewer levels.
            while (key.levels > 1 && ((key.width >> key.levels) < 1 || (key.height >> key.levels) < 1)) --key.levels;
            // Job and key live on this stack frame, so RunJob must not return before the worker is
            // done with them.
            job.key = &key;
            TESSARY_CHECK_HR(runner_->RunJob(&job), "RunJob");
            return S_OK;
        }
        TESSARY_CATCH_RETURN
    }

private:
    ComPtr<IOglJobRunner> runner_;
    std::mutex paramMutex_;
    T_TVL1Param param_ = kDefaultTVL1Param;
};

}  // namespace

// Each product is tested by division before it is formed, so nothing wraps. A 640 x 480 frame with
// 3 planes gives 921600 + 480 + 64 = 922144 bytes. On false, size is left untouched.
bool TVL1ScratchSize(int64_t width, int64_t height, int64_t planes, size_t* size) {
    if (width <= 0 || height <= 0 || planes <= 0) return false;
    const uint64_t w = static_cast<uint64_t>(width), h = static_cast<uint64_t>(height), p = static_cast<uint64_t>(planes);
    const uint64_t max = std::numeric_limits<size_t>::max();
    if (w > max / h) return false;
    const uint64_t area = w * h;
    if (area > max / p) return false;
    const uint64_t bytes = area * p;
    if (bytes > max - h - 64) return false;
    *size = static_cast<size_t>(bytes + h + 64);
    return true;
}

void ApplyTVL1Param(const T_TVL1Param& p, ColorTVL1Estimator& e) {
    e.tau = p.tau;
    e.theta = p.theta;
    // The record holds the reciprocal, so 2 becomes 0.5; zero or a negative value would give no
    // usable weight and selects 11.
    e.lambda = p.lambdaReciprocal > 0 ? 1.0f / p.lambdaReciprocal : 11.0f;
    e.nInnerIterations = p.innerIterations < 1 ? 40 : p.innerIterations;
    // Zero outer iterations are allowed and kept, unlike the inner iterations and warps, where
    // anything below 1 selects the default.
    e.nOuterIterations = p.outerIterations < 0 ? 0 : p.outerIterations;
    e.nWarps = p.warps < 1 ? 4 : p.warps;
    e.nWarpsIncrement = p.warpIncrement;
    e.spareCount12 = p.param12;
    e.spareCount13 = p.param13;
    // Only bit 0 of the flags is read here.
    e.useUVOptimize = (p.flags & 1) != 0;
}

// All six pyramid objects exist from the start, but without storage; Alloc gives it to those the
// key needs.
CV3DTVL1Context::CV3DTVL1Context() {
    for (auto& slot : pyramids)
        for (auto& p : slot) p = std::make_unique<GpuImagePyramid>(false, false, "r=8 noRTT");
    slotTimes[0] = slotTimes[1] = Media::UndefinedMediaTime;
}

// Must run on the worker thread with its GL context current, since it frees GL objects.
CV3DTVL1Context::~CV3DTVL1Context() {
    estimator.reset();
    for (int s = 1; s >= 0; --s)
        for (int c = 2; c >= 0; --c) {
            if (!pyramids[s][c]) continue;
            try {
                pyramids[s][c]->deallocate();
            } catch (IException* e) {
                // The error is dropped here because an exception leaving a destructor ends the
                // process, and the remaining pyramids still have to be freed.
                e->Release();
            }
            pyramids[s][c].reset();
        }
}

void CV3DTVL1Context::Alloc(const TVL1ContextKey& key) {
    grayscale = key.grayscale;
    estimator = std::make_unique<ColorTVL1Estimator>(key.levels);
    estimator->allocate(key.width, key.height);
    // Level 0 is the full frame size; the job reads width x height pixels from the flow buffer of
    // this level.
    estimator->startLevel = 0;
    const int planes = key.grayscale ? 1 : 3;
    for (int s = 0; s < 2; ++s)
        for (int c = planes - 1; c >= 0; --c) pyramids[s][c]->allocate(key.width, key.height, key.levels);
}

// The cache keeps ownership, so the pointer is good only until the next Flush, which a later call
// with a new key can cause.
CV3DTVL1Context* CV3DTVL1Service::ObtainContext(const TVL1ContextKey& key) {
    if (Level(kTrace)) DebugOutputPrint(kTrace, nullptr, "ObtainContext %dx%d l:%d\n", key.width, key.height, key.levels);
    if (CV3DTVL1Context* found = Find(key)) return found;
    // Flushing before building keeps at most two contexts in GPU memory. Grey and colour at one
    // size already fill the cache, and a third key then discards both.
    if (contexts_.size() >= 2) Flush();
    if (Level(kInfo))
        DebugOutputPrint(kInfo, nullptr, "New CV3DTVL1Context %dx%d l:%d\n", key.width, key.height, key.levels);
    auto context = std::make_unique<CV3DTVL1Context>();
    context->Alloc(key);
    CV3DTVL1Context* raw = context.get();
    // Stored only after Alloc has succeeded, so a failed allocation leaves no half-built context
    // to be found later.
    contexts_.emplace(key, std::move(context));
    return raw;
}

// Destroys the contexts and their GL objects, so it needs the worker's GL context, and pointers
// from ObtainContext are invalid afterwards.
void CV3DTVL1Service::Flush() {
    if (!contexts_.empty() && Level(kInfo)) DebugOutputPrint(kInfo, nullptr, "Flush Contextes\n");
    contexts_.clear();
}

CV3DTVL1Service* NewTVL1Service() { return new CV3DTVL1Service(); }
void DeleteTVL1Service(CV3DTVL1Service* service) { delete service; }

HRESULT RunTVL1FeatureProbe(COglWorker& worker) {
    TVL1FeatureAvailableJob job;
    job.worker = 0;
    return worker.Run(&job, "CV3DTVL1FeatureAvailableJob");
}

// Empty on purpose: a reference to it makes the linker take this object file from a static
// library, and with it the class registration below.
void LinkOglOpticalFlowTVL1() {}

}  // namespace Orvane::Quillane::Gpu

TESSARY_REGISTER_CLASS(Orvane::Quillane::Gpu::OglOpticalFlowTVL1, Orvane::Quillane::CLSID_OglOpticalFlowTVL1,
                       "OglOpticalFlowTVL1")
