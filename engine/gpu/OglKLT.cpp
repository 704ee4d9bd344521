/*
 * Detects KLT features in grey frames on a GL worker thread, and can show the contents of a
 * framebuffer in a viewer window. A job asks its thread's service for the context that matches its
 * size, grid and level key; the service returns a cached one or builds it, and the job runs that
 * context's pipeline on the frame. The probe job takes the same route with a fixed key, so being
 * able to build a pipeline is what counts as having the feature. Contexts hold GL resources, so
 * they are made, used and destroyed on the worker thread while its GL context is current.
 */
#include "gpu/OglKLT.h"

#include <chrono>
#include <cstdio>
#include <cstring>

#include "media/FrameViewer.h"
#include "media/MediaFrame.h"
#include "media/MediaGuids.h"
#include "runtime/ComServer.h"
#include "runtime/DebugOutput.h"
#include "runtime/Exception.h"

namespace Orvane::Quillane::Gpu {

using namespace Tessary;
using Media::CVideoFrameCpuMemoryProperty;

namespace {
constexpr uint32_t kTrace = 0x01, kInfo = 0x04;

bool Level(uint32_t mask) { return (GetGlobalObserverLevel() & mask) != 0; }

// Unlocks a locked frame when the scope ends.
class FrameLock {
public:
    // Takes over a lock that is already held; it does not lock anything itself. The pointer is not
    // reference-counted here, so the owner must outlive this object.
    explicit FrameLock(IObjectLock* lock) : lock_(lock) {}
    ~FrameLock() {
        if (lock_) lock_->UnlockObject();
    }
    void Unlock() {
        if (lock_) lock_->UnlockObject();
        // Cleared so that the destructor does not unlock a second time.
        lock_ = nullptr;
    }
    FrameLock(const FrameLock&) = delete;
    FrameLock& operator=(const FrameLock&) = delete;

private:
    IObjectLock* lock_;
};
}  // namespace

// ---- frame viewer ----

bool FrameViewerServiceAvailable() {
    CComServer* server = gbComServer.load();
    // Being registered is not enough: one viewer is also created, and released on return, to show
    // that creation works.
    if (!server || server->ContainsClass(Media::CLSID_MediaVideoFrameViewer) != S_OK) return false;
    ComPtr<Media::IMediaVideoFrameViewer> viewer;
    return CreateClassObject(Media::CLSID_MediaVideoFrameViewer, &viewer) >= 0 && viewer;
}

// Copies the framebuffer into a new CPU frame and hands that to a viewer. It needs a current GL
// context, and a failed check is thrown, not returned. A negative frameBuffer reads whatever is
// bound now; any other value is bound and stays bound afterwards.
void ViewGLTexture(int frameBuffer, int width, int height, GLenum format, GLenum type) {
    ComPtr<Media::ICommonMediaVideoCpuFrame> frame;
    TESSARY_CHECK_HR(CreateClassObject(Media::CLSID_CommonMediaVideoCpuFrame, &frame), "CreateCommonMediaVideoCpuFrame");
    GUID mediaFormat{};
    GLenum readFormat = format;
    int bytesPerPixel = 0;
    const bool isByte = type == GL_UNSIGNED_BYTE, isFloat = type == GL_FLOAT;
    switch (format) {
    case GL_RGB:
    case GL_RGBA:
        TESSARY_CHECK(isByte || isFloat, E_NOT_SUPPORTED_BY_INSTANCE, "type");
        mediaFormat = isByte ? Media::MediaFormat_BGRA_UNIT8 : Media::MediaFormat_BGRA_FLOAT32;
        readFormat = GL_BGRA;  // the frame's channel order, four per pixel
        // Three-channel sources are read as four channels too, so a pixel takes 4 x 1 = 4 bytes,
        // or 4 x 4 = 16 as floats.
        bytesPerPixel = isByte ? 4 : 16;
        break;
    case GL_RED:
    case GL_LUMINANCE:
        TESSARY_CHECK(isByte || isFloat, E_NOT_SUPPORTED_BY_INSTANCE, "type");
        mediaFormat = isByte ? Media::MediaFormat_Gray_UNIT8 : Media::MediaFormat_Gray_FLOAT32;
        readFormat = GL_RED;  // a luminance read would sum the colour channels
        bytesPerPixel = isByte ? 1 : 4;
        break;
    case GL_RG:
        TESSARY_CHECK(isFloat, E_NOT_SUPPORTED_BY_INSTANCE, "type");
        mediaFormat = Media::MediaFormat_UV_FLOAT32;
        // Two floats of 4 bytes each; readFormat stays GL_RG.
        bytesPerPixel = 8;
        break;
    default:
        TESSARY_THROW(E_NOT_SUPPORTED_BY_INSTANCE, "format");
    }
    const Media::MediaVideoSize size{width, height};
    TESSARY_CHECK_HR(frame->SetSize(&size), "SetSize");
    TESSARY_CHECK_HR(frame->SetFormat(&mediaFormat), "SetFormat");
    TESSARY_CHECK_HR(frame->Create0(), "Create0");
    ComPtr<IObjectLock> lock;
    TESSARY_CHECK_HR(frame->QueryInterface(IID_IObjectLock, lock.PutVoid()), "Enter");
    TESSARY_CHECK_HR(lock->LockObject(3), "Enter");
    // Created only after LockObject has succeeded, so a failed lock is never unlocked. From here a
    // throw releases the frame.
    FrameLock locked(lock.Get());
    ComPtr<IValueSet> set;
    TESSARY_CHECK(frame->GetValueSet(set.Put()) >= 0 && set, E_POINTER, "From");
    CVideoFrameCpuMemoryProperty memory{};
    TESSARY_CHECK_HR(set->GetValueData(&Media::MediaVideoFrameKey_CpuMemory, &Media::MediaVideoFrameKey_CpuMemory,
                                       &memory, static_cast<int32_t>(sizeof memory)),
                     "MemFrame.ReadFrom");
    TESSARY_CHECK(memory.Planes[0].Data != nullptr, E_POINTER, "MemFrame.ReadFrom");
    if (frameBuffer >= 0) glBindFramebuffer(GL_FRAMEBUFFER, static_cast<GLuint>(frameBuffer));
    const int32_t pitch = memory.Planes[0].Pitch;
    // With GL's default alignment of 4, rows are padded: a grey byte row 5 pixels wide would take
    // 8 bytes.
    glPixelStorei(GL_PACK_ALIGNMENT, 1);
    // GL counts the row length in pixels, not bytes: a pitch of 1280 at 16 bytes per pixel gives
    // 80. A value of 0 makes GL use the width.
    glPixelStorei(GL_PACK_ROW_LENGTH, pitch > 0 && pitch % bytesPerPixel == 0 ? pitch / bytesPerPixel : 0);
    glReadPixels(0, 0, width, height, readFormat, type, memory.Planes[0].Data);
    // Pixel-store settings belong to the GL context and would affect later reads, so both go back
    // to GL's defaults.
    glPixelStorei(GL_PACK_ROW_LENGTH, 0);
    glPixelStorei(GL_PACK_ALIGNMENT, 4);
    CheckGLError("v3d_gpuklt", __LINE__, __func__);
    // The pixels are written, so the frame is released before the viewer gets it.
    locked.Unlock();

    ComPtr<Media::IMediaVideoFrameViewer> viewer;
    TESSARY_CHECK_HR(Media::BulletMediaVideoFrameViewer::CreateService(Media::CLSID_MediaVideoFrameViewer, viewer.Put()),
                     "CreateService");
    TESSARY_CHECK_HR(viewer->open(-1, -1, -1, -1), "Open");
    ComPtr<Media::IMediaVideoFrame> shown;
    TESSARY_CHECK_HR(frame.As(&shown), "Show");
    TESSARY_CHECK_HR(viewer->SetFrame(shown.Get()), "Show");
}

// ---- context and service ----

CV3DKLTContext::~CV3DKLTContext() {
    // There is no pipeline when Alloc never ran or threw.
    if (!pipeline) return;
    try {
        pipeline->deallocate();
    } catch (IException* e) {
        e->Release();
    }
    pipeline.reset();
}

void CV3DKLTContext::Alloc(const KLTContextKey& key) {
    // Built in a local and moved in at the end, so a throw from allocate leaves this context
    // without a half-made pipeline.
    auto made = std::make_unique<KLT_Pipeline>(settings.pipeline);
    made->detector().borderMargin = settings.detectorBorderMargin;
    // The last two arguments are twice the grid in each direction: a 32x24 grid passes 64 and 48.
    made->allocate(key.width, key.height, key.levels, key.gridWidth, key.gridHeight, 2 * key.gridWidth,
                   2 * key.gridHeight);
    pipeline = std::move(made);
    // One entry per grid cell, so a 32x24 grid gets 768. Detection writes its results into this
    // array. The casts keep the product from overflowing 32 bits.
    features.assign(static_cast<size_t>(key.gridWidth) * static_cast<size_t>(key.gridHeight),
                    KLT_TrackedFeature{-1, 0.0f, 0.0f, 1.0f});
}

// Returns the cached context for the key or builds one. The service keeps ownership, and a later
// call with a new key may destroy the context, so a caller should not hold the pointer beyond its
// job.
CV3DKLTContext* CV3DKLTService::ObtainContext(const KLTContextKey& key) {
    if (Level(kTrace))
        DebugOutputPrint(kTrace, nullptr, "ObtainContext %dx%d  %dx%d : %d\n", key.width, key.height, key.gridWidth,
                         key.gridHeight, key.levels);
    if (CV3DKLTContext* found = Find(key)) return found;
    // At most three contexts are kept. With A, B and C cached, a request for D drops all three,
    // and asking for A again builds it anew. The old ones go before the new one is allocated, so
    // they are gone even if that fails.
    if (contexts_.size() >= 3) Flush();
    if (Level(kInfo))
        DebugOutputPrint(kInfo, nullptr, "New CV3DKLTContext %dx%d  %dx%d : l%d\n", key.width, key.height,
                         key.gridWidth, key.gridHeight, key.levels);
    auto context = std::make_unique<CV3DKLTContext>();
    context->Alloc(key);  // a failure destroys the new context
    CV3DKLTContext* raw = context.get();
    // Stored only once Alloc has succeeded, so the cache holds no context without a pipeline.
    contexts_.emplace(key, std::move(context));
    return raw;
}

void CV3DKLTService::Flush() {
    if (Level(kInfo)) DebugOutputPrint(kInfo, nullptr, "Flush Contextes\n");
    contexts_.clear();
}

CV3DKLTService* NewKLTService() { return new CV3DKLTService(); }

void DeleteKLTService(CV3DKLTService* service) {
    // The contexts go first and the shared programs after them; the worker's leave step calls this
    // while the GL context is still current.
    delete service;
    ReleaseKLTSharedPrograms();
}

// ---- jobs ----

HRESULT CV3DKLTFeatureAvailableJob::ThreadFunc(COglThreadContext* context) {
    // Any failure to build the context comes back as a failing result, which the provider records
    // as not available. On success the context stays in the service's cache and takes one of its
    // three places.
    try {
        if (Level(kTrace)) DebugOutputPrint(kTrace, nullptr, "Enter KLT FeatureAvailable\n");
        if (Level(kInfo)) {
            auto text = [](GLenum name) {
                const GLubyte* s = glGetString(name);
                // glGetString can return null, which must not reach "%s".
                return s ? reinterpret_cast<const char*>(s) : "";
            };
            DebugOutputPrint(kInfo, nullptr,
                             "GL-CV3DKLTFeature-Info\n  Version:  %s\n  Vendor:   %s\n  Renderer: %s\n  Shader:   %s\n",
                             text(GL_VERSION), text(GL_VENDOR), text(GL_RENDERER), text(GL_SHADING_LANGUAGE_VERSION));
            std::fprintf(stderr, "  %s\n", text(GL_EXTENSIONS));
        }
        TESSARY_CHECK(context && context->kltService, E_UNEXPECTED, "Service == NULL");
        if (Level(kTrace)) DebugOutputPrint(kTrace, nullptr, "get Context\n");
        CV3DKLTContext* ctx = context->kltService->ObtainContext(kKLTProbeKey);
        TESSARY_CHECK(ctx && ctx->pipeline, E_UNEXPECTED, "Tracker == NULL");
        if (Level(kTrace)) DebugOutputPrint(kTrace, nullptr, "Leave KLT FeatureAvailable\n");
        return S_OK;
    }
    TESSARY_CATCH_RETURN
}

// The caller sets key and frame before the run and reads found after it. Both are only pointers,
// so what they point to must stay valid until the job has run.
HRESULT CV3DKLTFunctionJob::ThreadFunc(COglThreadContext* context) {
    try {
        TESSARY_CHECK(key != nullptr, E_POINTER, "key");
        TESSARY_CHECK(frame != nullptr, E_POINTER, "frame");
        if (Level(kTrace)) DebugOutputPrint(kTrace, nullptr, "Enter KLT Function  %dx%d\n", key->width, key->height);
        const auto start = std::chrono::steady_clock::now();
        TESSARY_CHECK(context && context->kltService, E_UNEXPECTED, "Service == NULL");
        CV3DKLTContext* ctx = context->kltService->ObtainContext(*key);
        TESSARY_CHECK(ctx && ctx->pipeline, E_UNEXPECTED, "Tracker == NULL");
        const uint8_t* data = frame->Planes[0].Data;
        TESSARY_CHECK(data != nullptr, E_POINTER, "Frame data");
        TESSARY_CHECK(frame->Format == Media::MediaFormat_Gray_UNIT8, E_NOT_SUPPORTED_BY_INSTANCE, "Format");
        TESSARY_CHECK(frame->Width == key->width && frame->Height == key->height, E_INVALIDARG, "Size");
        // The pipeline reads rows of exactly width bytes.
        std::vector<uint8_t> packed;
        const int32_t pitch = frame->Planes[0].Pitch;
        // A pitch of 0 counts as tightly packed. For width 640 and pitch 704, each row's 640 bytes
        // are copied from offsets 0, 704, 1408 and so on; a pitch below the width, negative ones
        // included, is rejected.
        if (pitch != 0 && pitch != key->width) {
            TESSARY_CHECK(pitch > key->width, E_INVALIDARG, "Pitch");
            packed.resize(static_cast<size_t>(key->width) * static_cast<size_t>(key->height));
            for (int32_t y = 0; y < key->height; ++y)
                std::memcpy(&packed[static_cast<size_t>(y) * static_cast<size_t>(key->width)],
                            data + static_cast<ptrdiff_t>(y) * pitch, static_cast<size_t>(key->width));
            data = packed.data();
        }
        // Set before each detection, since the pipeline comes from the cache and the lock belongs
        // to the thread running the job.
        ctx->pipeline->transferLock = context->transferLock;
        // A copy, so the cached settings keep their value: count goes in as the configured number
        // and is read back after the call as the number found.
        int count = ctx->settings.detectCount;
        ctx->pipeline->detect(data, count, ctx->features.data());
        found = count;
        if (Level(kInfo)) {
            // The time includes ObtainContext, so the first frame for a key also counts building
            // its pipeline. 0.02 s is printed as 50 c/s, and a zero time as 0 to avoid dividing by
            // it.
            const double s = std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
            DebugOutputPrint(kInfo, nullptr, "Render OGL-KLT %dx%d - %0.5fs %0.5fc/s - #%d\n", key->width, key->height,
                             s, s > 0 ? 1.0 / s : 0.0, count);
        }
        if (Level(kTrace)) DebugOutputPrint(kTrace, nullptr, "Leave KLT Function");
        return S_OK;
    }
    TESSARY_CATCH_RETURN
}

HRESULT RunKLTFeatureProbe(COglWorker& worker) {
    // The job can live on the stack because Run returns only after the worker has finished with
    // it. Run does not look at job.worker; the worker passed in decides the thread.
    CV3DKLTFeatureAvailableJob job;
    job.worker = 0;
    return worker.Run(&job, "CV3DKLTFeatureAvailableJob");
}

}  // namespace Orvane::Quillane::Gpu
