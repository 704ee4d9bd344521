// Media streams and frame decoders as the engine sees them (other components implement them),
// and the look-ups that find settings objects and streams in collections of media objects.
//
// A media object answers GetObject (IObjectProvider) with its IMediaStreamCollection; streams
// are keyed by StreamType (StreamType_Video or StreamType_Audio). A video stream hands out its
// IMediaVideoCpuFrameDecoder through GetObject.
#pragma once

#include <cstdint>

#include "media/MediaFrame.h"
#include "values/CollectionInterfaces.h"
#include "values/Value.h"

namespace Orvane::Media {

using Tessary::ICollection;
using Tessary::IEnumerator;
using Tessary::IValue;

class IMediaStream : public IObjectProvider {};
ORVANE_MEDIA_INTERFACE_ID(IMediaStream, "BF00CB08-2148-4EEC-969C-ED9B97B4CF1A");

class IMediaVideoStream : public IMediaStream {};
ORVANE_MEDIA_INTERFACE_ID(IMediaVideoStream, "065C0AA4-0FCA-4DE7-A4DE-26B67B1A60D7");

class IMediaAudioStream : public IMediaStream {};
ORVANE_MEDIA_INTERFACE_ID(IMediaAudioStream, "9B5A3F3C-08B1-421D-AB03-89C633E89773");

class IMediaStreamCollection : public IUnknown {
public:
    // The stream whose value under key equals value (with a reference); 0x80500001 when none.
    virtual HRESULT GetMediaStreamByValue(const GUID& key, IValue* value, IMediaStream** stream) = 0;
};
ORVANE_MEDIA_INTERFACE_ID(IMediaStreamCollection, "B18C8403-2C19-4AB3-A966-073D317639A3");

// Random access: GetValueSet gives the decoder's settings; GetFrame decodes the frame whose
// time the request names under MediaVideoFrameKey_TimeCode, in the format under
// MediaVideoFrameKey_Format when present.
class IMediaVideoCpuFrameDecoder : public IMediaSettings {
public:
    virtual HRESULT GetFrame(IValueSet* request, const GUID& riid, void** ppv) = 0;
};
ORVANE_MEDIA_INTERFACE_ID(IMediaVideoCpuFrameDecoder, "B2266C35-1FBB-45B1-BE16-6DBDE206C235");

// Sequential: frames of the stream type named in the request under StreamType, in order.
// GetNextFrameStatus answers MediaStatusType_Running while such frames follow.
class IMediaVideoCpuFrameSequentialDecoder : public IMediaSettings {
public:
    virtual HRESULT GetNextFrameStatus(IValueSet* request, GUID* status) = 0;
    virtual HRESULT GetNextFrame(IValueSet* request, const GUID& riid, void** ppv) = 0;
};
ORVANE_MEDIA_INTERFACE_ID(IMediaVideoCpuFrameSequentialDecoder, "6E2C0B53-7A1F-4C8E-9D35-2B8F41A7C9E4");

// Decoder setting: the time bounds of the decodable frames (a MediaTimeRange, 48 bytes).
inline constexpr GUID MediaVideoFrameKey_TimeBounds = Tessary::MakeGuid("019A2C61-2F03-4F8A-9012-0F5B98DA6FB1");

namespace BulletSettings {

// The first element of the enumeration whose settings hold keyValue under key (compared
// through keyValue's IComparable), queried for riid into ppv. A null keyValue with the null key
// takes the first element. Null enumerator or ppv: 0x80004003; no match: 0x80500001; a failing
// step ends the search with its status. Failures are printed, never thrown.
HRESULT FindSettingsValue(IEnumerator* enumerator, const GUID& key, IValue* keyValue, const GUID& riid, void** ppv);
// The same over the collection's enumerator.
HRESULT FindSettingsValue(ICollection* collection, const GUID& key, IValue* keyValue, const GUID& riid,
                          void** ppv);

// The stream of streamType (with a reference). Not Found is returned as it is; null arguments
// (0x80004003 "streams" / "media" / "ppv") and other failures are thrown as IException.
HRESULT GetMediaStream(IMediaStreamCollection* streams, const GUID& streamType, IMediaStream** ppv);
HRESULT GetMediaStream(IObjectProvider* media, const GUID& streamType, IMediaStream** ppv);

// 0 when the stream exists, 1 otherwise (look-up failures included); null arguments throw.
HRESULT ContainsMediaStream(IMediaStreamCollection* streams, const GUID& streamType);
HRESULT ContainsMediaStream(IObjectProvider* media, const GUID& streamType);

// GetMediaStream, then the stream queried for the interface; a failing look-up is returned.
HRESULT GetMediaVideoStream(IMediaStreamCollection* streams, IMediaVideoStream** ppv);
HRESULT GetMediaVideoStream(IObjectProvider* media, IMediaVideoStream** ppv);
HRESULT GetVideoStreamAsMediaStream(IMediaStreamCollection* streams, IMediaStream** ppv);
HRESULT GetVideoStreamAsMediaStream(IObjectProvider* media, IMediaStream** ppv);
HRESULT GetMediaAudioStream(IMediaStreamCollection* streams, IMediaAudioStream** ppv);
HRESULT GetMediaAudioStream(IObjectProvider* media, IMediaAudioStream** ppv);
HRESULT GetAudioStreamAsMediaStream(IMediaStreamCollection* streams, IMediaStream** ppv);
HRESULT GetAudioStreamAsMediaStream(IObjectProvider* media, IMediaStream** ppv);

// The video stream's decoder (GetObject); 0x80070057 for a null stream. The other forms find
// the video stream first and return its failure.
HRESULT GetMediaVideoCpuFrameDecoder(IMediaVideoStream* stream, IMediaVideoCpuFrameDecoder** ppv);
HRESULT GetMediaVideoCpuFrameDecoder(IMediaStreamCollection* streams, IMediaVideoCpuFrameDecoder** ppv);
HRESULT GetMediaVideoCpuFrameDecoder(IObjectProvider* media, IMediaVideoCpuFrameDecoder** ppv);

}  // namespace BulletSettings

}  // namespace Orvane::Media
