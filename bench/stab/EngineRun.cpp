// Only the public header and the standard library are used here, so that the build can
// probe each stage's block cheaply against the current header.
#include "bench/stab/EngineRun.h"

#include <dlfcn.h>

#include <cstdio>
#include <cstring>
#include <tuple>
#include <type_traits>

#include "bench/stab/StreamView.h"

#ifndef QUILLANE_BENCH_SCAN
#define QUILLANE_BENCH_SCAN 0
#endif
#ifndef QUILLANE_BENCH_FINISH
#define QUILLANE_BENCH_FINISH 0
#endif
#ifndef QUILLANE_BENCH_STREAM
#define QUILLANE_BENCH_STREAM 0
#endif
#ifndef QUILLANE_BENCH_RENDER
#define QUILLANE_BENCH_RENDER 0
#endif

namespace QuillaneBench {

namespace {

// Parameter types of an export, so the calls follow the header's exact declarations.
template <class F>
struct Params;
template <class R, class... A>
struct Params<R(A...)> {
    template <size_t I>
    using Arg = std::tuple_element_t<I, std::tuple<A...>>;
};

// The export from the loaded library, or null when the library does not provide it.
template <class F>
F* Export(const char* name) {
    return reinterpret_cast<F*>(dlsym(RTLD_DEFAULT, name));
}

std::string Hex(int32_t status) {
    char text[16];
    std::snprintf(text, sizeof(text), "0x%08X", static_cast<uint32_t>(status));
    return text;
}

// Why the named exports cannot be called: not compiled in, or not in the library.
std::string Missing(bool compiled, std::initializer_list<const char*> names) {
    std::string missing;
    for (const char* name : names) {
        if (compiled && dlsym(RTLD_DEFAULT, name) != nullptr) continue;
        if (!missing.empty()) missing += ", ";
        missing += name;
    }
    if (missing.empty()) return missing;
    return compiled ? missing + " not exported by the loaded libOrvaneQuillane4"
                    : missing + " not declared by Quillane.h when the bench was built";
}

[[maybe_unused]] void FillBitmapFields(auto& bitmap, int width, int height, float aspect, int32_t format,
                                       const void* data, int pitch) {
    bitmap.Width = width;
    bitmap.Height = height;
    bitmap.PixelAspect = aspect;
    bitmap.Format = format;
    bitmap.Plane[0].Pitch = pitch;
    using Data = decltype(bitmap.Plane[0].Data);
    bitmap.Plane[0].Data = static_cast<Data>(const_cast<void*>(data));
}

}  // namespace

const char* EngineStageName(EngineStage stage) {
    switch (stage) {
    case EngineStage::Scan:
        return "scan";
    case EngineStage::Finish:
        return "finish";
    case EngineStage::Stream:
        return "stream";
    case EngineStage::Render:
        return "render";
    }
    return "?";
}

std::string EngineRun::StageMissing(EngineStage stage) {
    switch (stage) {
    case EngineStage::Scan:
        return Missing(QUILLANE_BENCH_SCAN, {"QuillaneGmpScanImage"});
    case EngineStage::Finish:
        return Missing(QUILLANE_BENCH_FINISH, {"QuillaneGmpApplySettings"});
    case EngineStage::Stream:
        return Missing(QUILLANE_BENCH_STREAM,
                       {"QuillaneGetDataStreamTag", "QuillaneCalcDataStreamSize", "QuillaneBuildDataStream"});
    case EngineStage::Render:
        return Missing(QUILLANE_BENCH_RENDER, {"QuillaneStreamRenderFrame"});
    }
    return "unknown stage";
}

EngineRun::EngineRun() = default;

EngineRun::~EngineRun() {
    if (gmp_ != nullptr) QuillaneDeleteGmp(gmp_);
}

bool EngineRun::Fail(const char* what, int32_t status) {
    error_ = std::string(what) + " failed with " + Hex(status);
    return false;
}

bool EngineRun::Start(int64_t frames, const EngineOptions& options) {
    options_ = options;
    const uint64_t version = QuillaneVersion();
    if (version == 0 || (version >> 32) != QUILLANE_VERSION_MAJOR_MINOR) {
        error_ = "QuillaneVersion returned " + std::to_string(version) + ": the engine did not start";
        return false;
    }
    if (!QuillaneApplyProfile(options.Preset, &requested_)) {
        error_ = "QuillaneApplyProfile(" + std::to_string(options.Preset) + ") refused the preset";
        return false;
    }
    if (options.ShutterCompensation) requested_.ScanFlags |= QUILLANE_SCANFLAG_SHUTTER_COMPENSATION;
    applyFlags_ = (requested_.ScanFlags & QUILLANE_SCANFLAG_ADAPTIVE) ? 0x10u : 0u;
    applied_ = requested_;
    int32_t rc = QuillaneGetStaticCameraIntrinsic(options.CameraRow, &intrinsic_);
    if (rc < 0) return Fail("QuillaneGetStaticCameraIntrinsic", rc);
    if (gmp_ != nullptr) {
        QuillaneDeleteGmp(gmp_);
        gmp_ = nullptr;
    }
    rc = QuillaneCreateGmp(&gmp_, frames, 0);
    if (rc < 0) return Fail("QuillaneCreateGmp", rc);
    for (int32_t level = 0; level <= 1; ++level) {
        rc = QuillaneSetGmpValue(gmp_, GmpVTyp_CameraIntrinsic, &level, sizeof(level), &intrinsic_,
                                 sizeof(intrinsic_));
        if (rc < 0) return Fail("QuillaneSetGmpValue(GmpVTyp_CameraIntrinsic)", rc);
    }
    return true;
}

int64_t EngineRun::AnalysedFrames() const {
    int64_t value = -1;
    if (gmp_ == nullptr || QuillaneGetGmpValue(gmp_, GmpVTyp_AnalysedFrames, nullptr, 0, &value, sizeof(value)) < 0) {
        return -1;
    }
    return value;
}

bool EngineRun::Scan([[maybe_unused]] int32_t frame, [[maybe_unused]] const uint8_t* grey,
                     [[maybe_unused]] int width, [[maybe_unused]] int height, [[maybe_unused]] int pitch) {
#if QUILLANE_BENCH_SCAN
    using ScanFn = decltype(QuillaneGmpScanImage);
    static ScanFn* const scan = Export<ScanFn>("QuillaneGmpScanImage");
    if (scan == nullptr || gmp_ == nullptr) {
        error_ = gmp_ == nullptr ? "no motion path" : StageMissing(EngineStage::Scan);
        return false;
    }
    T_ScanImageParam param;
    std::memset(&param, 0, sizeof(param));
    param.Field = 0;
    FillBitmapFields(param.Image, width, height, options_.PixelAspect, kFormatGrey, grey, pitch);
    param.FrameRate = options_.FrameRate;
    param.Settings = requested_;
    const int32_t rc = scan(gmp_, frame, &param);
    return rc < 0 ? Fail("QuillaneGmpScanImage", rc) : true;
#else
    error_ = StageMissing(EngineStage::Scan);
    return false;
#endif
}

bool EngineRun::Finish() {
#if QUILLANE_BENCH_FINISH
    using FinishFn = decltype(QuillaneGmpApplySettings);
    static FinishFn* const finish = Export<FinishFn>("QuillaneGmpApplySettings");
    if (finish == nullptr || gmp_ == nullptr) {
        error_ = gmp_ == nullptr ? "no motion path" : StageMissing(EngineStage::Finish);
        return false;
    }
    for (int32_t level = 0; level <= 1; ++level) {
        const int32_t rc = QuillaneSetGmpValue(gmp_, GmpVTyp_CameraIntrinsic, &level, sizeof(level), &intrinsic_,
                                               sizeof(intrinsic_));
        if (rc < 0) return Fail("QuillaneSetGmpValue(GmpVTyp_CameraIntrinsic)", rc);
    }
    T_SettingsB out = requested_;
    const int32_t rc = finish(gmp_, static_cast<int32_t>(applyFlags_), &requested_, &out);
    if (rc < 0) return Fail("QuillaneGmpApplySettings", rc);
    applied_ = out;
    return true;
#else
    error_ = StageMissing(EngineStage::Finish);
    return false;
#endif
}

bool EngineRun::BuildStream() {
#if QUILLANE_BENCH_STREAM
    using TagFn = decltype(QuillaneGetDataStreamTag);
    using SizeFn = decltype(QuillaneCalcDataStreamSize);
    using BuildFn = decltype(QuillaneBuildDataStream);
    static TagFn* const getTags = Export<TagFn>("QuillaneGetDataStreamTag");
    static SizeFn* const calcSize = Export<SizeFn>("QuillaneCalcDataStreamSize");
    static BuildFn* const build = Export<BuildFn>("QuillaneBuildDataStream");
    if (getTags == nullptr || calcSize == nullptr || build == nullptr || gmp_ == nullptr) {
        error_ = gmp_ == nullptr ? "no motion path" : StageMissing(EngineStage::Stream);
        return false;
    }
    const StreamKey* keys[] = {&kKeyMediaInfo, &kKeySmoothFrameMatrix, &kKeyCameraIntrinsic, &kKeySettingsB};
    constexpr int32_t kCount = 4;
    T_QuillaneStreamTag request[kCount], tags[kCount];
    std::memset(request, 0, sizeof(request));
    std::memset(tags, 0, sizeof(tags));
    for (int32_t i = 0; i < kCount; ++i) {
        static_assert(sizeof(request[i].Key) == sizeof(StreamKey));
        std::memcpy(&request[i].Key, keys[i]->Bytes, sizeof(StreamKey));
        request[i].Size = 0;
        request[i].Data = nullptr;
    }
    int32_t rc = getTags(gmp_, request, tags, kCount);
    if (rc < 0) return Fail("QuillaneGetDataStreamTag", rc);
    std::remove_pointer_t<Params<SizeFn>::Arg<0>> size = 0;
    rc = calcSize(&size, tags, kCount);
    if (rc < 0) return Fail("QuillaneCalcDataStreamSize", rc);
    if (size <= 0 || static_cast<uint64_t>(size) > (uint64_t{1} << 34)) {
        error_ = "QuillaneCalcDataStreamSize gave an implausible size " + std::to_string(size);
        return false;
    }
    streamSize_ = static_cast<uint64_t>(size);
    stream_.assign((streamSize_ + 7) / 8, 0);
    using BufferArg = Params<BuildFn>::Arg<1>;
    using SizeArg = Params<BuildFn>::Arg<2>;
    rc = build(gmp_, static_cast<BufferArg>(static_cast<void*>(stream_.data())), static_cast<SizeArg>(streamSize_),
               tags, kCount);
    if (rc < 0) {
        streamSize_ = 0;
        return Fail("QuillaneBuildDataStream", rc);
    }
    // The caller's duty: the requested and the applied settings into the settings payload.
    if (!WriteStreamSettings(stream_.data(), streamSize_, requested_, applied_, options_.Preset)) {
        error_ = "the built stream has no well-formed settings payload";
        return false;
    }
    return true;
#else
    error_ = StageMissing(EngineStage::Stream);
    return false;
#endif
}

bool EngineRun::Render([[maybe_unused]] int64_t frame, [[maybe_unused]] int32_t format,
                       [[maybe_unused]] const uint8_t* source, [[maybe_unused]] int sourcePitch,
                       [[maybe_unused]] uint8_t* target, [[maybe_unused]] int targetPitch,
                       [[maybe_unused]] int width, [[maybe_unused]] int height) {
#if QUILLANE_BENCH_RENDER
    using RenderFn = decltype(QuillaneStreamRenderFrame);
    static RenderFn* const render = Export<RenderFn>("QuillaneStreamRenderFrame");
    if (render == nullptr || streamSize_ == 0) {
        error_ = streamSize_ == 0 ? "no data stream" : StageMissing(EngineStage::Render);
        return false;
    }
    T_StreamRenderParam param;
    std::memset(&param, 0, sizeof(param));
    param.Field = 0;
    FillBitmapFields(param.Src, width, height, options_.PixelAspect, format, source, sourcePitch);
    FillBitmapFields(param.Tar, width, height, options_.PixelAspect, format, target, targetPitch);
    using StreamArg = Params<RenderFn>::Arg<0>;
    const int32_t rc = render(static_cast<StreamArg>(static_cast<void*>(stream_.data())), frame, &param);
    return rc < 0 ? Fail("QuillaneStreamRenderFrame", rc) : true;
#else
    error_ = StageMissing(EngineStage::Render);
    return false;
#endif
}

}  // namespace QuillaneBench
