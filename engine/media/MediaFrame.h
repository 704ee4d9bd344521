// CPU video frames and their factory: interfaces, class ids and the frame's property keys.
//
// A CommonMediaVideoCpuFrame is configured (size, format, picture properties), created once
// (its planes in one aligned memory segment, or memory the caller shares with it), then locked
// and unlocked any number of times, and finally disposed or released. Its properties are read
// through its value set, each under its key with the key itself as the value type and the
// exact size; the memory description only while the frame is locked. Operations answer status
// codes and report their failures; a disposed frame answers 0x80500003 with
// "<operation>: CommonMediaVideoCpuFrame is disposed", a change not allowed while the frame is
// locked or created 0x80070005.
#pragma once

#include <cstdint>

#include "media/MediaTime.h"
#include "media/PlaneLayout.h"
#include "runtime/MemorySegment.h"
#include "runtime/Unknown.h"
#include "values/ValueSet.h"

// Declares IID_<I> in this namespace and binds it to the interface for the typed helpers
// (TESSARY_INTERFACE_ID for interfaces outside the framework's namespace).
#define ORVANE_MEDIA_INTERFACE_ID(I, text)                                                    \
    inline constexpr ::Orvane::Tessary::GUID IID_##I = ::Orvane::Tessary::MakeGuid(text);      \
    }                                                                                         \
    namespace Orvane::Tessary {                                                               \
    template <>                                                                               \
    struct InterfaceTraits<::Orvane::Media::I> {                                              \
        static constexpr const GUID& iid = ::Orvane::Media::IID_##I;                          \
    };                                                                                        \
    }                                                                                         \
    namespace Orvane::Media {

namespace Orvane::Media {

using Tessary::IMemoryAllocator32;
using Tessary::IObjectLock;
using Tessary::IObjectProvider;
using Tessary::IUnknown;
using Tessary::IValueSet;

// The two bytes of an interlace value: byte 0 the interlaced flag, byte 1 the field order.
struct MediaVideoInterlace {
    uint8_t Interlaced;
    uint8_t FieldOrder;
};
static_assert(sizeof(MediaVideoInterlace) == 2);

struct MediaSphericalFieldOfView {
    float Horizontal;
    float Vertical;
};

// An object with settings in a value set.
class IMediaSettings : public IObjectProvider {
public:
    virtual HRESULT GetValueSet(IValueSet** valueSet) = 0;
};
ORVANE_MEDIA_INTERFACE_ID(IMediaSettings, "B4AF728D-2152-455E-8724-6AF7142F4168");

class IMediaVideoFrame : public IMediaSettings {};
ORVANE_MEDIA_INTERFACE_ID(IMediaVideoFrame, "46AAF356-04F8-49C8-BF69-8BEA91083943");

class IMediaVideoCpuFrame : public IMediaVideoFrame {};
ORVANE_MEDIA_INTERFACE_ID(IMediaVideoCpuFrame, "58D5092B-C86B-4105-ADC0-7D1CFA0A0393");

// Configuration and creation of a CPU frame. Setters of size, format, packing, camera type and
// interpupillary distance, and sharing, are refused once the frame is created; the time code,
// ratio, rate and interlace setters while it is locked. Pointers marked "or null" clear.
class ICommonMediaVideoCpuFrame : public IMediaVideoCpuFrame {
public:
    virtual HRESULT SetTimecode(const MediaTime* timeCode) = 0;
    virtual HRESULT SetPixelAspectRatio(const MediaRatio* ratio) = 0;
    virtual HRESULT SetFrameRate(const MediaFrameRate* rate) = 0;
    virtual HRESULT SetVideoInterlace(const MediaVideoInterlace* interlace) = 0;
    virtual HRESULT SetSize(const MediaVideoSize* size) = 0;  // null sets 0 x 0
    virtual HRESULT SetFormat(const GUID* format) = 0;
    virtual HRESULT SetFramePacking(const GUID* packing) = 0;
    virtual HRESULT SetCameraType(const GUID* cameraType) = 0;
    virtual HRESULT SetInterpupillaryDistance(float distance) = 0;
    virtual HRESULT SetLockAccessFlags(int32_t mask) = 0;
    // Uses the caller's memory instead of an own segment: the 96-byte description is copied,
    // shareObject and shareLock (at least one) are kept until disposal, when shareLock is
    // unlocked once and both are released. The frame takes size and format from the
    // description. Create0 then makes the frame over it.
    virtual HRESULT ShareVideoFrameCpuMemory(IUnknown* shareObject, IObjectLock* shareLock,
                                             const CVideoFrameCpuMemoryProperty* memory) = 0;
    virtual HRESULT ShareVideoS3DFrameCpuMemory(IUnknown* shareObject, IObjectLock* shareLock,
                                                const CVideoS3DFrameCpuMemoryProperty* memory) = 0;
    // Creates the frame from its current configuration (or the shared memory).
    virtual HRESULT Create0() = 0;
    // Sets size, format and the properties (null clears; packing and camera type default to
    // Standard) and creates the frame's own memory with the allocator (null: the shared one).
    virtual HRESULT Create1(IMemoryAllocator32* allocator, int32_t width, int32_t height, const GUID* format,
                            const MediaRatio* pixelAspectRatio, const MediaVideoInterlace* interlace,
                            const MediaTime* timeCode, const MediaFrameRate* frameRate, const GUID* framePacking,
                            const GUID* cameraType, const float* interpupillaryDistance,
                            const MediaSphericalFieldOfView* fieldOfView) = 0;
    // Reads every frame key present in settings (size and format only without shared memory),
    // then creates the frame.
    virtual HRESULT Create2(IValueSet* settings) = 0;
};
ORVANE_MEDIA_INTERFACE_ID(ICommonMediaVideoCpuFrame, "92CA7F9E-623C-4AAD-94D5-B40256B59E33");

// Creates ready-made CPU frames. GetObject (IObjectProvider) makes one from a settings value
// set and answers only the frame interfaces (0x80500002 otherwise, no frame made).
class IMediaVideoCpuFrameFactory : public IObjectProvider {
public:
    virtual HRESULT CreateFrame(const GUID& riid, void** ppv, int32_t width, int32_t height, const GUID* format,
                                const MediaRatio* pixelAspectRatio, const MediaVideoInterlace* interlace,
                                const MediaTime* timeCode, const MediaFrameRate* frameRate, const GUID* framePacking,
                                const GUID* cameraType, const float* interpupillaryDistance,
                                const MediaSphericalFieldOfView* fieldOfView) = 0;
};
ORVANE_MEDIA_INTERFACE_ID(IMediaVideoCpuFrameFactory, "401F4984-2DDA-48AD-B1ED-48B505BB77D5");

class ICommonMediaVideoCpuFrameFactory : public IMediaVideoCpuFrameFactory {};
ORVANE_MEDIA_INTERFACE_ID(ICommonMediaVideoCpuFrameFactory, "0C12CCE8-466E-4F15-8BF7-38041C277F69");

inline constexpr GUID CLSID_CommonMediaVideoCpuFrame = Tessary::MakeGuid("F8C47976-0F8D-4A17-BEBC-EDFADB916610");
inline constexpr GUID CLSID_CommonMediaVideoCpuFrameFactory =
    Tessary::MakeGuid("CE0DFA7C-0F27-4CAE-B0AC-765340A0DC0D");

// Frame keys (value type = key; sizes in bytes).
inline constexpr GUID MediaVideoFrameKey_TimeCode = Tessary::MakeGuid("70227F94-4F5E-412D-9CF5-0CB5371AC5DF");  // 24
inline constexpr GUID MediaVideoFrameKey_Format = Tessary::MakeGuid("456652B9-2EB7-462A-84BB-4F84466B1737");  // 16
inline constexpr GUID MediaVideoFrameKey_Size = Tessary::MakeGuid("A89AAD30-FBA8-43AA-B722-A44BF642D8E2");  // 8
inline constexpr GUID MediaVideoFrameKey_CpuMemory = Tessary::MakeGuid("5165E6CC-0A3C-400C-BB13-BC8345745226");  // 96
inline constexpr GUID MediaVideoFrameKey_S3DCpuMemory =
    Tessary::MakeGuid("F7D53C34-92FC-425A-8F1F-93A1EBB7695A");  // 192
inline constexpr GUID MediaVideoFrameKey_FrameRate = Tessary::MakeGuid("EB64E703-24AB-45F0-B087-E8C957A1292D");  // 24
inline constexpr GUID MediaVideoFrameKey_PixelAspectRatio =
    Tessary::MakeGuid("ACA98ACA-4707-4CC1-9091-03E02E2DC3B2");  // 16
inline constexpr GUID MediaVideoFrameKey_VideoInterlace =
    Tessary::MakeGuid("D9B7B3DA-B191-4209-B044-F547B60F9461");  // 2
inline constexpr GUID MediaVideoFrameKey_FramePacking =
    Tessary::MakeGuid("644D47A5-9A6F-4D0A-B7A9-59559ED85A30");  // 16
inline constexpr GUID MediaVideoFrameKey_CameraType = Tessary::MakeGuid("FB9CBD83-8367-4887-88F2-3E8D6EFC2F8B");  // 16
inline constexpr GUID MediaVideoFrameKey_SphericalFieldOfView =
    Tessary::MakeGuid("B05F27A9-5730-4E31-B1AB-F3BDEDD11278");  // 8
inline constexpr GUID MediaVideoFrameKey_InterpupillaryDistance =
    Tessary::MakeGuid("102A2E57-2EFF-424A-9D94-BEAD8D603336");  // 4

// Lock flags of a CPU frame: bit 0 and bit 1 are the two access kinds (a request needs one of
// them); bits 4 and 5 qualify them. The default access mask is 19 (bits 0, 1 and 4).
inline constexpr int32_t kDefaultFrameLockAccessMask = 19;

// Keep the registered classes in a static link.
void LinkCommonMediaVideoCpuFrame();
void LinkCommonMediaVideoCpuFrameFactory();

}  // namespace Orvane::Media
