// CommonMediaVideoCpuFrameFactory: ready-made CPU frames in one call. A failed creation
// releases the frame it made.
#include "media/MediaFrame.h"
#include "runtime/ComServer.h"
#include "runtime/Object.h"

namespace Orvane::Media {

using namespace Orvane::Tessary;

namespace {

// Builds CPU video frames by two routes: GetObject initialises a frame from an optional settings
// object with Create2, and CreateFrame does so from explicit parameters with Create1. Both start
// from a bare frame made by NewFrame and end by querying the interface the caller asked for. The
// class declares no fields, so calls share nothing through it. Failed checks leave by exception,
// and TESSARY_CATCH_RETURN turns them into the returned HRESULT.
class CommonMediaVideoCpuFrameFactory final
    : public TObject<ICommonMediaVideoCpuFrameFactory, TClassInfoImpl<CommonMediaVideoCpuFrameFactory>,
                     CObjectNameImpl> {
public:
    static constexpr GUID kClassId = CLSID_CommonMediaVideoCpuFrameFactory;
    static constexpr const char* kClassName = "CommonMediaVideoCpuFrameFactory";

    HRESULT QueryInterface(const GUID& riid, void** ppv) override {
        return QueryInterfaceTable(riid, ppv,
                                   {TESSARY_QI_ENTRY(ICommonMediaVideoCpuFrameFactory),
                                    TESSARY_QI_ENTRY(IMediaVideoCpuFrameFactory), TESSARY_QI_ENTRY(IObjectProvider),
                                    TESSARY_QI_ENTRY(IClassInfo), TESSARY_QI_ENTRY(IObjectName)});
    }

    HRESULT GetObject(IUnknown* settings, const GUID& riid, void** ppv) override {
        try {
            TESSARY_CHECK(ppv != nullptr, E_POINTER, "ppv");
            // Settled before a frame is created, so an unsupported riid costs no allocation.
            if (riid != IID_IMediaVideoFrame && riid != IID_IMediaVideoCpuFrame &&
                riid != IID_ICommonMediaVideoCpuFrame) {
                return E_NOT_SUPPORTED_BY_INSTANCE;
            }
            ComPtr<ICommonMediaVideoCpuFrame> frame = NewFrame();
            ComPtr<IValueSet> set;
            // The query result is not examined: settings without IValueSet leave set null, and
            // Create2 is then called just as for null settings.
            if (settings) settings->QueryInterface(IID_IValueSet, set.PutVoid());
            TESSARY_CHECK_HR(frame->Create2(set.Get()), "Frame->Create2(settings)");
            // The query gives the caller its own reference; the local ComPtr drops the first one
            // on return.
            TESSARY_CHECK_HR(frame->QueryInterface(riid, ppv), "Frame->QueryInterface");
            return S_OK;
        }
        TESSARY_CATCH_RETURN
    }

    // Here riid is not checked up front, so an unsupported one fails only at the final query,
    // after the frame has been built.
    HRESULT CreateFrame(const GUID& riid, void** ppv, int32_t width, int32_t height, const GUID* format,
                        const MediaRatio* pixelAspectRatio, const MediaVideoInterlace* interlace,
                        const MediaTime* timeCode, const MediaFrameRate* frameRate, const GUID* framePacking,
                        const GUID* cameraType, const float* interpupillaryDistance,
                        const MediaSphericalFieldOfView* fieldOfView) override {
        try {
            TESSARY_CHECK(ppv != nullptr, E_POINTER, "ppv");
            ComPtr<ICommonMediaVideoCpuFrame> frame = NewFrame();
            TESSARY_CHECK_HR(frame->Create1(nullptr, width, height, format, pixelAspectRatio, interlace, timeCode,
                                            frameRate, framePacking, cameraType, interpupillaryDistance, fieldOfView),
                             "Frame->Create1");
            TESSARY_CHECK_HR(frame->QueryInterface(riid, ppv), "Frame->QueryInterface");
            return S_OK;
        }
        TESSARY_CATCH_RETURN
    }

private:
    // The frame comes back without size or format; callers run Create1 or Create2 before handing
    // it out.
    static ComPtr<ICommonMediaVideoCpuFrame> NewFrame() {
        ComPtr<ICommonMediaVideoCpuFrame> frame;
        TESSARY_CHECK_HR(CreateClassObject(CLSID_CommonMediaVideoCpuFrame, &frame), "CreateCommonMediaVideoCpuFrame");
        return frame;
    }
};

}  // namespace

void LinkCommonMediaVideoCpuFrameFactory() {}

}  // namespace Orvane::Media

TESSARY_REGISTER_CLASS(Orvane::Media::CommonMediaVideoCpuFrameFactory,
                       Orvane::Media::CLSID_CommonMediaVideoCpuFrameFactory, "CommonMediaVideoCpuFrameFactory")
