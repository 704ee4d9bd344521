// Client of a frame-viewer service: shows one frame, or steps through the frames of a
// decoder, in a viewer window that another component provides under
// CLSID_MediaVideoFrameViewer. The engine has no viewer of its own; without a registered
// service every Show throws the status of the failed creation.
#pragma once

#include <cstdint>

#include "media/MediaStreams.h"
#include "media/MediaTime.h"

namespace Orvane::Media {

// The viewer window. WaitEvent blocks until a window event and answers it: negative an error,
// 1 closed, 0x11000 step back, 0x11001 step forward, anything else an event for the client.
class IMediaVideoFrameViewer : public IUnknown {
public:
    virtual HRESULT SetFrame(IMediaVideoFrame* frame) = 0;
    virtual HRESULT WaitEvent(int32_t eventMask, int32_t flags) = 0;
    // -1 for each value asks for the default placement.
    virtual HRESULT open(int32_t x, int32_t y, int32_t width, int32_t height) = 0;
};
ORVANE_MEDIA_INTERFACE_ID(IMediaVideoFrameViewer, "DB416FD9-D223-4DFD-B9DA-726CE01A1537");

inline constexpr GUID CLSID_MediaVideoFrameViewer = Tessary::MakeGuid("27BCC3AA-4109-483D-BDBC-0EC33A7C0BBE");

inline constexpr int32_t kViewerEventMask = 0x10000;
inline constexpr int32_t kViewerEvent_Closed = 1;
inline constexpr int32_t kViewerEvent_StepBack = 0x11000;
inline constexpr int32_t kViewerEvent_StepForward = 0x11001;

// Owned by its user (typically on the stack); not shared between threads. Every Show throws
// IException with the failing step's status; values the loops only print are optional.
class BulletMediaVideoFrameViewer {
public:
    BulletMediaVideoFrameViewer() = default;
    explicit BulletMediaVideoFrameViewer(const GUID* serviceClassId) : serviceClassId_(serviceClassId) {}
    virtual ~BulletMediaVideoFrameViewer() = default;
    BulletMediaVideoFrameViewer(const BulletMediaVideoFrameViewer&) = delete;
    BulletMediaVideoFrameViewer& operator=(const BulletMediaVideoFrameViewer&) = delete;

    // Window events the loops do not handle themselves; a negative answer ends the loop.
    virtual HRESULT OnViewerEvent(int32_t event);

    // CLSID_MediaVideoFrameViewer is redirected when the registry knows a replacement. A
    // failure prints "Could not create MediaVideoFrameViewer\n" at the error level.
    static HRESULT CreateService(const GUID& clsid, IMediaVideoFrameViewer** service);
    // Creates the service on first use; throws the creation status ("CreateService").
    void ObtainService();

    // When set (not GUID_NULL), the decoder forms ask for frames in this format.
    void SetFormatOverride(const GUID& format) { formatOverride_ = format; }

    // One frame, one wait; 0 after a non-negative event.
    HRESULT Show(IMediaVideoFrame* frame, int32_t flags);
    // Random access from start (undefined or base-less: the first frame of the bounds), stepping
    // back and forward within the decoder's time bounds (default 30 frames at 30000/1001);
    // returns the closing event (1) or a negative event or client answer.
    HRESULT Show(IMediaVideoCpuFrameDecoder* decoder, const MediaTime& start, int32_t flags);
    // The video frames in order (audio frames dropped) until the video status is not running
    // or the window closes; both step events go to the next frame.
    HRESULT Show(IMediaVideoCpuFrameSequentialDecoder* decoder, int32_t flags);
    // The stream's or the media's random-access decoder; a negative result is thrown ("Show").
    HRESULT Show(IMediaVideoStream* stream, const MediaTime& start, int32_t flags);
    HRESULT Show(IObjectProvider* media, const MediaTime& start, int32_t flags);

private:
    HRESULT CreateServiceIfNeeded();

    const GUID* serviceClassId_ = &CLSID_MediaVideoFrameViewer;
    Tessary::ComPtr<IMediaVideoFrameViewer> service_;
    GUID formatOverride_{};
};

}  // namespace Orvane::Media
