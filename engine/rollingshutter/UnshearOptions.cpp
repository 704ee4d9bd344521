// The rolling-shutter object's options: the values the set and get exports write and read.
#include "rollingshutter/UnshearObject.h"

#include <cstring>
#include <limits>

#include "gpu/OglFeatureProvider.h"
#include "media/PixelFormats.h"
#include "runtime/DebugOutput.h"
#include "runtime/Exception.h"

using namespace Orvane::Tessary;
using namespace Orvane::Quillane;
using Orvane::Media::MediaTime;

namespace {

// The size has to match exactly rather than be large enough, so a client that passes another width
// is refused before a byte is read. A null pointer is refused for each option type.
void CheckOption(const void* pOption, int32_t optionSize, int32_t size) {
    if (!pOption || optionSize != size) TESSARY_THROW(E_INVALIDARG, "pOption, optionSize");
}
void CheckResult(const void* pResult, int32_t resultSize, int32_t size) {
    if (!pResult || resultSize != size) TESSARY_THROW(E_INVALIDARG, "pResult, resultSize");
}
void CheckArgument(const void* pArg, int32_t argSize, int32_t size) {
    if (!pArg || argSize != size) TESSARY_THROW(E_INVALIDARG, "pArg, argSize");
}

// Copying the bytes lets the client's pointer have any alignment and avoids reading its buffer
// through an unrelated type. T must be trivially copyable.
template <class T>
T Load(const void* p) {
    T v;
    std::memcpy(&v, p, sizeof v);
    return v;
}
// Writes sizeof(T) bytes, so callers name T where the expression's own type is wider: a flag
// written as "x ? 1 : 0" would deduce int32_t and put four bytes into a one-byte result.
template <class T>
void Store(void* p, const T& v) {
    std::memcpy(p, &v, sizeof v);
}

// Largest frame number magnitude whose field ticks stay inside int64.
constexpr int64_t kMaxFrameNumber = std::numeric_limits<int64_t>::max() / (2 * T_Unshear::kTicksPerFrame) - 1;
// Field content can take 2 * 1000 ticks per frame number, which makes the limit 4611686018427386
// in both directions. Numbers are tested before they are turned into ticks, because signed
// overflow is undefined.
bool FrameNumberFits(int64_t n) { return n >= -kMaxFrameNumber && n <= kMaxFrameNumber; }

// What one render system presets in a single step; SetValue copies a row into the state and the
// atomics that GetValue reads.
struct RenderSystemRow {
    const char* name;
    int32_t gpuDevices;
    bool callbackEnabled;
    bool parallel;
};
// Indexed by option value minus one, so the order of the rows is part of the interface: value 2
// picks UJRSYS_SyncPreload with one GPU device, the callback on and parallel tracking off.
constexpr RenderSystemRow kRenderSystems[5] = {
    {"UJRSYS_Maximum", 3, true, true},    {"UJRSYS_SyncPreload", 1, true, false}, {"UJRSYS_Latency1", 0, false, false},
    {"UJRSYS_Latency2", 1, false, false}, {"UJRSYS_Latency3", 2, false, false},
};

}  // namespace

// ---- Set and get ----

HRESULT T_Unshear::SetValue(int32_t type, const void* pOption, int32_t optionSize) {
    UnshearLockGuard lock(this);
    // The object lock is recursive, so it does not stop the operating thread itself from coming
    // back here, for example out of a frame callback. Options that must not change under a running
    // operation call this check before they touch anything.
    auto performingCheck = [&] {
        if (performing.load() != 0) TESSARY_THROW(E_ACCESSDENIED, "Changing while performing not allowed");
    };
    // Stays S_OK while the value is taken as given and becomes 1 where a fallback replaces it. As
    // 1 is not negative, a caller testing for hr < 0 still sees success.
    HRESULT result = S_OK;
    switch (type) {
        case UJVTyp_UserData:
            performingCheck();
            CheckOption(pOption, optionSize, 8);
            userData = Load<uint64_t>(pOption);
            break;
        case UJVTyp_FrameCallback:
            performingCheck();
            CheckOption(pOption, optionSize, 8);
            // The option pointer is itself the function, not the address of a variable holding it.
            // The null test in CheckOption therefore also means that a callback cannot be cleared
            // here; UJVTyp_EnableFrameCallback switches its use off instead.
            frameCallback = reinterpret_cast<UnshearFrameCallback>(const_cast<void*>(pOption));
            break;
        case UJVTyp_ShutterSpeed: {
            CheckOption(pOption, optionSize, 4);
            const float v = Load<float>(pOption);
            // Written as a negated range test so that NaN, for which each comparison is false, is
            // refused as well.
            if (!(v >= 1.0f && v < 1000.0f)) TESSARY_THROW(E_INVALIDARG, "Speed value");
            shutterSpeed = v;
            // A renderer speed of 0 means "measure it". Setting 2.5 while automatic mode is on
            // only stores 2.5, and the renderer keeps 0 until UJVTyp_AutoShutterSpeed is turned
            // off and picks the stored value up.
            renderer.speed = autoShutterSpeed.load() ? 0.0f : v;
            rendererSpeed = renderer.speed;
            break;
        }
        case UJVTyp_AutoShutterSpeed: {
            CheckOption(pOption, optionSize, 1);
            const bool on = Load<uint8_t>(pOption) != 0;
            autoShutterSpeed = on;
            renderer.speed = on ? 0.0f : shutterSpeed.load();
            rendererSpeed = renderer.speed;
            break;
        }
        case UJVTyp_FrameNumberRange: {
            CheckOption(pOption, optionSize, 16);
            const int64_t f = Load<int64_t>(pOption);
            const int64_t e = Load<int64_t>(static_cast<const char*>(pOption) + 8);
            // The range is half open and must hold at least one frame: 10 to 11 is accepted, 10 to
            // 10 is not. All tests come before the first store, so a refused range leaves the old
            // one in place.
            if (f == Orvane::Media::kUndefinedTicks || e == Orvane::Media::kUndefinedTicks || f >= e ||
                !FrameNumberFits(f) || !FrameNumberFits(e)) {
                TESSARY_THROW(E_INVALIDARG, "Range");
            }
            first = f;
            end = e;
            const MediaTime start = FrameTime(f), stop = FrameTime(e);
            state.frameRange.Start = start;
            state.frameRange.Duration = MediaTime{stop.Ticks - start.Ticks, kTicksPerFrame, ticksPerSecond};
            // Frames beyond the span an estimate tracked are tracked again (the speeds stay).
            if (trackedFirst == Orvane::Media::kUndefinedTicks || f < trackedFirst || e > trackedEnd) {
                state.trackedAll = false;
                state.filteredAll = false;
            }
            break;
        }
        case UJVTyp_Method: {
            // The feature test has to come first, since the choice below depends on
            // gpuTVL1Available.
            TestFeatures();
            CheckOption(pOption, optionSize, 4);
            const int32_t v = Load<int32_t>(pOption);
            // Method 2 does not need the GPU flow, so it is accepted before the availability test
            // and returns S_OK on any machine.
            if (v == 2) {
                SetMethodProfile(2);
                break;
            }
            int32_t candidate = v;
            if (v != 1 && v != 3) {
                TESSARY_TRACE(DebugLevel_Warning, "Method %d not supported; Default value is used\n", v);
                candidate = 3;
                result = 1;
            }
            // This also catches the substitute chosen above: without the GPU flow, a value of 7
            // first becomes 3 and then 2. The GPU report is made only if the client itself asked
            // for method 1 or 3.
            if (!gpuTVL1Available.load()) {
                if (v == 1 || v == 3) Gpu::ReportGpuUnavailable();  // asked for the GPU flow
                TESSARY_TRACE(DebugLevel_Warning,
                              "UJMthTyp_PTek_OF: OF-Feature not available, fallback to UJMthTyp_PTek_FP\n");
                candidate = 2;
                result = 1;
            }
            SetMethodProfile(candidate);
            break;
        }
        case UJVTyp_BorderFillMode: {
            CheckOption(pOption, optionSize, 4);
            int32_t v = Load<int32_t>(pOption);
            if (v < 0 || v > 3) {
                TESSARY_TRACE(DebugLevel_Warning, "BorderFillMode %d not supported; Default value is used\n", v);
                v = 1;
                result = 1;
            }
            // The renderer's field is used under the lock and the atomic copy serves GetValue, so
            // the two must be changed together.
            renderer.borderFill = v;
            borderFill = v;
            break;
        }
        case UJVTyp_RemapMode: {
            CheckOption(pOption, optionSize, 4);
            const int32_t v = Load<int32_t>(pOption);
            // Clients count from 1 and the renderer from 0. An unsupported value ends at index 2,
            // the cubic filter, and reads back as 3.
            int32_t index = v - 1;
            if (v < 1 || v > 3) {
                TESSARY_TRACE(DebugLevel_Warning, "RemapMode %d not supported; Default value is used\n", v);
                index = 2;
                result = 1;
            }
            renderer.remapIndex = index;
            remapIndex = index;
            break;
        }
        case UJVTyp_SplitscreenView: {
            CheckOption(pOption, optionSize, 4);
            const int32_t v = Load<int32_t>(pOption);
            GUID g = GUID_Null;
            // The GUID is reset after a failed conversion, because a null GUID is what makes
            // RenderMat skip the composition.
            if (SplitscreenView2MediaGuid(v, &g) < 0) {
                TESSARY_TRACE(DebugLevel_Warning, "SplitscreenView %d not supported; Default value is used\n", v);
                g = GUID_Null;
                result = 1;
            }
            renderer.splitscreen = g;
            break;
        }
        case UJVTyp_GpuDeviceCount: {
            performingCheck();
            CheckOption(pOption, optionSize, 4);
            int32_t v = Load<int32_t>(pOption);
            // Unlike the other corrected options, a clamped count still returns S_OK; only the
            // trace and a later get show the difference. The count also sets how far RenderMat
            // prepares tracks around a frame.
            if (v < 0) {
                TESSARY_TRACE(DebugLevel_Warning, "GpuDeviceCount %d not supported; use (%d)\n", v, 0);
                v = 0;
            } else if (v > 3) {
                TESSARY_TRACE(DebugLevel_Warning, "GpuDeviceCount %d not supported; use (%d)\n", v, 3);
                v = 3;
            }
            state.gpuDeviceCount = v;
            gpuDeviceCount = v;
            TESSARY_TRACE(DebugLevel_Trace, "UJ<%p> UJVTyp_GpuDeviceCount = %d\n", static_cast<void*>(this), v);
            break;
        }
        case UJVTyp_EnableFrameCallback: {
            CheckOption(pOption, optionSize, 1);
            const bool on = Load<uint8_t>(pOption) != 0;
            frameCallbackEnabled = on;
            TESSARY_TRACE(DebugLevel_Trace, "UJ<%p> UJVTyp_EnableFrameCallback = %s\n", static_cast<void*>(this),
                          on ? "True" : "False");
            break;
        }
        case UJVTyp_RenderSystem: {
            performingCheck();
            CheckOption(pOption, optionSize, 4);
            // Refused once the features have been tested, so a client has to choose the render
            // system before setting or getting the method, which both trigger that test.
            if (featuresTested.load()) TESSARY_THROW(E_ACCESSDENIED, "Too late! Must used earler.");
            int32_t v = Load<int32_t>(pOption);
            if (v < 1 || v > 5) {
                TESSARY_TRACE(DebugLevel_Warning, "RenderSystem %d not supported; Default value is used\n", v);
                v = 1;
                result = 1;
            }
            const RenderSystemRow& row = kRenderSystems[v - 1];
            state.gpuDeviceCount = row.gpuDevices;
            gpuDeviceCount = row.gpuDevices;
            frameCallbackEnabled = row.callbackEnabled;
            state.parallelTracking = row.parallel;
            const int32_t m = method.load();
            // Latency depends on the method in force at this moment: value 5 gives 3 frames, or 2
            // with method 2, and value 3 gives 1, or 2 with method 2. Values 1 and 2 give none.
            switch (v) {
                case 3: latency = m == 2 ? 2 : 1; break;
                case 4: latency = 2; break;
                case 5: latency = m == 2 ? 2 : 3; break;
                default: latency = 0; break;
            }
            renderMode = v;
            TESSARY_TRACE(DebugLevel_Trace, "UJ<%p> UJVTyp_RenderSystem = %s\n", static_cast<void*>(this), row.name);
            break;
        }
        default: TESSARY_THROW(E_NOT_SUPPORTED_BY_INSTANCE, "type");
    }
    return result;
}

// Only the two method queries take the object lock, and only while the features are untested. The
// result buffer is checked before it is written, and an unknown type throws instead of leaving it
// unset.
HRESULT T_Unshear::GetValue(int32_t type, const void* pArg, int32_t argSize, void* pResult, int32_t resultSize) {
    switch (type) {
        case UJVTyp_UserData:
            CheckResult(pResult, resultSize, 8);
            Store(pResult, userData.load());
            break;
        case UJVTyp_FrameCallback:
            CheckResult(pResult, resultSize, 8);
            Store(pResult, frameCallback.load());
            break;
        case UJVTyp_ShutterSpeed:
            CheckResult(pResult, resultSize, 4);
            Store(pResult, shutterSpeed.load());
            break;
        case UJVTyp_AutoShutterSpeed:
            CheckResult(pResult, resultSize, 1);
            Store<uint8_t>(pResult, autoShutterSpeed.load() ? 1 : 0);
            break;
        case UJVTyp_ShutterMeanSpeed: {
            CheckResult(pResult, resultSize, 4);
            float mean = 1.0f;
            // Before a mean can be computed the answer is 1.0, the lowest speed SetValue accepts,
            // rather than an error.
            if (!state.GetCmosSensorShutterMeanSpeed(&mean, nullptr)) {
                TESSARY_TRACE(DebugLevel_Warning, "GetCmosSensorShutterMeanSpeed failed\n");
                mean = 1.0f;
            }
            Store(pResult, mean);
            break;
        }
        case UJVTyp_FrameNumberRange: {
            CheckResult(pResult, resultSize, 16);
            const int64_t range[2] = {first.load(), end.load()};
            std::memcpy(pResult, range, sizeof range);
            break;
        }
        case UJVTyp_Method:
            // The untested case takes the lock because TestFeatures requires it; later queries
            // skip it and read the atomic directly.
            if (!featuresTested.load()) {
                UnshearLockGuard lock(this);
                TestFeatures();
            }
            CheckResult(pResult, resultSize, 4);
            Store(pResult, method.load());
            break;
        case UJVTyp_NeedsEstimation:
            CheckResult(pResult, resultSize, 1);
            Store<uint8_t>(pResult, NeedsEstimation() ? 1 : 0);
            break;
        case UJVTyp_BorderFillMode:
            CheckResult(pResult, resultSize, 4);
            Store(pResult, borderFill.load());
            break;
        case UJVTyp_RemapMode:
            CheckResult(pResult, resultSize, 4);
            Store<int32_t>(pResult, remapIndex.load() + 1);
            break;
        case UJVTyp_MethodAvailable: {
            if (!featuresTested.load()) {
                UnshearLockGuard lock(this);
                TestFeatures();
            }
            CheckResult(pResult, resultSize, 4);
            CheckArgument(pArg, argSize, 4);
            const int32_t m = Load<int32_t>(pArg);
            if (m < 1 || m > 4) TESSARY_THROW(E_INVALIDARG, "Argument");
            // Method 2 is always available and method 4 never is; 1 and 3 both depend on the GPU
            // flow.
            Store<int32_t>(pResult, m == 2 ? 1 : m == 4 ? 0 : (gpuTVL1Available.load() ? 1 : 0));
            break;
        }
        case UJVTyp_Count:
            CheckResult(pResult, resultSize, 4);
            Store(pResult, flushCount.load());
            break;
        case UJVTyp_GpuDeviceCount:
            CheckResult(pResult, resultSize, 4);
            Store(pResult, gpuDeviceCount.load());
            break;
        case UJVTyp_EnableFrameCallback:
            CheckResult(pResult, resultSize, 1);
            Store<uint8_t>(pResult, frameCallbackEnabled.load() ? 1 : 0);
            break;
        case UJVTyp_HasLatency:
            CheckResult(pResult, resultSize, 1);
            Store<uint8_t>(pResult, latency.load() > 0 ? 1 : 0);
            break;
        case UJVTyp_FrameReady: {
            CheckArgument(pArg, argSize, 8);
            CheckResult(pResult, resultSize, 1);
            const int64_t n = Load<int64_t>(pArg);
            // The number becomes object time further on, so it has to meet the same limit as a
            // range.
            if (!FrameNumberFits(n)) TESSARY_THROW(E_INVALIDARG, "Argument");
            Store<uint8_t>(pResult, FrameReady(n) ? 1 : 0);
            break;
        }
        case UJVTyp_Latency:
            CheckResult(pResult, resultSize, 4);
            Store(pResult, latency.load());
            break;
        case UJVTyp_TrackedFrames:
            CheckResult(pResult, resultSize, 8);
            Store<int64_t>(pResult, TrackedFrames());
            break;
        default: TESSARY_THROW(E_NOT_SUPPORTED_BY_INSTANCE, "type");
    }
    return S_OK;
}
