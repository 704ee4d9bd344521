// The GPU TV-L1 flow object's face as the CPU side uses it: its class and interface ids, the
// key of its parameter record and the record itself. The object is registered by the GPU
// optical-flow code; while no class is registered under CLSID_OglOpticalFlowTVL1, creating it
// fails and callers keep to their CPU flow.
#pragma once

#include <cstddef>
#include <cstdint>
#include <type_traits>

#include "media/MediaTime.h"
#include "media/PlaneLayout.h"
#include "runtime/Guid.h"
#include "runtime/Unknown.h"
#include "values/ValueSet.h"

namespace Orvane::Quillane {

using Tessary::GUID;
using Tessary::HRESULT;

// Parameters of the dense TV-L1 flow: fourteen 4-byte fields, crossing components whole.
struct T_TVL1Param {
    int32_t levels;            // pyramid levels
    int32_t warps;             // base warps per level
    float param2;              // not read by the GPU path
    float tau;
    float lambdaReciprocal;    // lambda = 1 / lambdaReciprocal
    float theta;
    float param6;              // not read by the GPU path
    int32_t innerIterations;
    int32_t outerIterations;
    int32_t param9;            // not read by the GPU path
    int32_t flags;             // bit 0: smoothing pass after each warp
    int32_t warpIncrement;
    int32_t param12;
    int32_t param13;
};
static_assert(sizeof(T_TVL1Param) == 56);
static_assert(std::is_standard_layout_v<T_TVL1Param> && std::is_trivially_copyable_v<T_TVL1Param>);
static_assert(offsetof(T_TVL1Param, levels) == 0 && offsetof(T_TVL1Param, warps) == 4);
static_assert(offsetof(T_TVL1Param, param2) == 8 && offsetof(T_TVL1Param, tau) == 12);
static_assert(offsetof(T_TVL1Param, lambdaReciprocal) == 16 && offsetof(T_TVL1Param, theta) == 20);
static_assert(offsetof(T_TVL1Param, param6) == 24 && offsetof(T_TVL1Param, innerIterations) == 28);
static_assert(offsetof(T_TVL1Param, outerIterations) == 32 && offsetof(T_TVL1Param, param9) == 36);
static_assert(offsetof(T_TVL1Param, flags) == 40 && offsetof(T_TVL1Param, warpIncrement) == 44);
static_assert(offsetof(T_TVL1Param, param12) == 48 && offsetof(T_TVL1Param, param13) == 52);

// The values of a new flow object.
inline constexpr T_TVL1Param kDefaultTVL1Param{6, 3, 0.5f, 0.249f, 0.09f, 0.15f, 0.01f, 50, 1, 0, 1, 5, 100, 0};

inline constexpr GUID CLSID_OglOpticalFlowTVL1 = Tessary::MakeGuid("092B52F2-C476-4EC2-B807-83436DDD0F28");
// Key, and value type, of the T_TVL1Param record in the flow object's property set.
inline constexpr GUID TVL1ParamKey = Tessary::MakeGuid("37637746-DB5D-4188-9BB2-15839533DB1A");

class IOpticalFlowTVL1 : public Tessary::IUnknown {
public:
    // The object's property set (one reference for the caller).
    virtual HRESULT GetValueSet(Tessary::IValueSet** set) = 0;
    // The flow from frames[0] to frames[1] (Gray_UNIT8 or BGR_UNIT8, equal size and format)
    // into results[0] (UV_FLOAT32 of the frames' size) on the GPU worker `worker`. The time
    // codes let the worker reuse a frame uploaded for the previous pair. frameCount 2,
    // resultCount 1.
    virtual HRESULT Run(int32_t worker, const Media::CVideoFrameCpuMemoryProperty* frames, const Media::MediaTime* timeCodes,
                        int32_t frameCount, Media::CVideoFrameCpuMemoryProperty* results, int32_t resultCount) = 0;
};
inline constexpr GUID IID_IOpticalFlowTVL1 = Tessary::MakeGuid("5ECD199A-44D6-4002-AB27-E7DED1B7492D");

}  // namespace Orvane::Quillane

namespace Orvane::Tessary {
template <>
struct InterfaceTraits<::Orvane::Quillane::IOpticalFlowTVL1> {
    static constexpr const GUID& iid = ::Orvane::Quillane::IID_IOpticalFlowTVL1;
};
}  // namespace Orvane::Tessary
