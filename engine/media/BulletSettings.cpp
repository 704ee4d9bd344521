// Look-ups of settings objects and media streams in collections of media objects.
#include <string>

#include "media/MediaStreams.h"
#include "runtime/ComServer.h"
#include "runtime/DebugOutput.h"
#include "values/TypedAccessors.h"

namespace Orvane::Media::BulletSettings {

using namespace Orvane::Tessary;

namespace {

// Only reports. Each use is followed by a return of its own, so the macro must not be relied on to
// leave the function.
#define SETTINGS_ERROR(...) TESSARY_TRACE(DebugLevel_Error, __VA_ARGS__)

// The stream-type value that the collections are searched with.
ComPtr<IValue> StreamTypeValue(const GUID& streamType) {
    ComPtr<IValue> value;
    TESSARY_CHECK_HR(CreateClassObject(CLSID_Value, &value), "CreateValue");
    TESSARY_CHECK_HR(SetValueGUID(value.Get(), &streamType), "SetValueGUID");
    return value;
}

// Also serves as the null check for the provider overload of ContainsMediaStream, which passes its
// pointer straight in.
ComPtr<IMediaStreamCollection> CollectionOf(IObjectProvider* media) {
    TESSARY_CHECK(media != nullptr, E_POINTER, "media");
    ComPtr<IMediaStreamCollection> streams;
    TESSARY_CHECK_HR(media->GetObject(nullptr, IID_IMediaStreamCollection, streams.PutVoid()),
                     "GetObject(,IID_IMediaStreamCollection,)");
    return streams;
}

// 0 when the collection has a stream of the type, 1 for any failed look-up.
HRESULT Contains(IMediaStreamCollection* streams, const GUID& streamType) {
    ComPtr<IValue> value = StreamTypeValue(streamType);
    ComPtr<IMediaStream> stream;
    // S_FALSE is a success code too, so callers must compare with S_OK; a test for >= 0 would
    // accept a missing stream. The stream found is released on return.
    return streams->GetMediaStreamByValue(StreamType, value.Get(), stream.Put()) >= 0 ? S_OK : S_FALSE;
}

// Success and Not Found come back; other failures are thrown.
HRESULT LookUp(IMediaStreamCollection* streams, const GUID& streamType, IMediaStream** out) {
    ComPtr<IValue> value = StreamTypeValue(streamType);
    const HRESULT hr = streams->GetMediaStreamByValue(StreamType, value.Get(), out);
    // Media without a certain stream is an ordinary case, so Not Found is left to the caller as a
    // result.
    if (hr >= 0 || hr == E_NOT_FOUND) return hr;
    // The stream type is put into the text because the failure code alone does not tell which
    // search went wrong.
    const std::string text = "GetMediaStreamByValue streamType:" + GuidToStdString(streamType);
    TESSARY_THROW(hr, text.c_str());
}

// Source is a stream collection or a media provider, and overload resolution picks the matching
// GetMediaStream. The stream is then asked for interface I, which gives the caller a reference of
// its own while the local one is released. A failed look-up returns before ppv is tested, so a
// missing stream with a null ppv reports the look-up's failure.
template <class I, class Source>
HRESULT StreamAs(Source* source, const GUID& streamType, I** ppv) {
    ComPtr<IMediaStream> stream;
    const HRESULT hr = GetMediaStream(source, streamType, stream.Put());
    if (hr < 0) return hr;
    if (!ppv) return E_POINTER;
    return stream->QueryInterface(IidOf<I>(), reinterpret_cast<void**>(ppv));
}

}  // namespace

// Searches forward from the enumerator's position. Given a keyValue, it finds the next element
// whose settings hold `key` with an equal value; with neither key nor keyValue it takes the next
// element. A match leaves the enumerator standing on it, so calling again with the same enumerator
// goes on to later matches.
HRESULT FindSettingsValue(IEnumerator* enumerator, const GUID& key, IValue* keyValue, const GUID& riid, void** ppv) {
    if (!enumerator || !ppv) {
        SETTINGS_ERROR("(enumerator == NULL || ppv == NULL): InvalidPointer\n");
        return E_POINTER;
    }
    if (!keyValue) {
        // A key without a value to compare is refused; only GUID_Null together with a null value
        // means any element.
        if (key != GUID_Null) {
            SETTINGS_ERROR("keyvalue: InvalidPointer\n");
            return E_POINTER;
        }
        const HRESULT hr = enumerator->MoveNext();
        if (hr < 0) return hr;
        // MoveNext reports the end with a success code other than S_OK, which is turned into Not
        // Found here.
        if (hr != S_OK) return E_NOT_FOUND;
        return enumerator->GetCurrent(&riid, ppv);
    }
    ComPtr<IComparable> comparable;
    // Fetched once, before the first MoveNext, so a value that cannot be compared leaves the
    // enumerator where it was.
    HRESULT hr = keyValue->QueryInterface(IID_IComparable, comparable.PutVoid());
    if (hr < 0) {
        SETTINGS_ERROR("keyvalue not supported IComparable\n");
        return hr;
    }
    for (;;) {
        hr = enumerator->MoveNext();
        if (hr < 0) return hr;
        if (hr != S_OK) return E_NOT_FOUND;
        ComPtr<IMediaSettings> settings;
        // An element that does not offer settings ends the search with its failure; it is not
        // skipped.
        hr = enumerator->GetCurrent(&IID_IMediaSettings, settings.PutVoid());
        if (hr < 0) {
            TESSARY_TRACE(DebugLevel_Trace, "enumerator->GetCurrent(IID_IMediaSettings, (void**)&Settings) failed\n");
            return hr;
        }
        ComPtr<IValueSet> set;
        hr = settings->GetValueSet(set.Put());
        if (hr < 0) {
            SETTINGS_ERROR("Settings->GetValueSet(&ValueSet) failed\n");
            return hr;
        }
        hr = set->ContainsGUID(&key);
        if (hr < 0) {
            SETTINGS_ERROR("ValueSet->ContainsGUID(key) failed\n");
            return hr;
        }
        // Elements without the key are passed over, which is why presence is tested before the
        // value is fetched: a failing fetch ends the whole search.
        if (hr != S_OK) continue;
        ComPtr<IValue> value;
        hr = set->GetValueGUID(&key, &IID_IValue, value.PutVoid());
        if (hr < 0) {
            SETTINGS_ERROR("ValueSet->GetValueGUID(key, IID_IValue, (void**)&Value) failed\n");
            return hr;
        }
        // Starts as unequal, so a Compare that succeeds without setting it is not taken for a
        // match.
        int32_t result = -1;
        hr = comparable->Compare(value.Get(), &result);
        if (hr < 0) {
            SETTINGS_ERROR("IComparable::Compare() failed\n");
            return hr;
        }
        // The element is fetched a second time because the caller's interface may differ from the
        // IMediaSettings used for the test.
        if (result == 0) return enumerator->GetCurrent(&riid, ppv);
    }
}

// Every call makes a new enumerator and so starts at the first element; it returns the first match
// only. To walk through several matches, use the enumerator overload.
HRESULT FindSettingsValue(ICollection* collection, const GUID& key, IValue* keyValue, const GUID& riid,
                          void** ppv) {
    if (!collection || !ppv) {
        SETTINGS_ERROR("(enumerator == NULL || ppv == NULL): InvalidPointer\n");
        return E_POINTER;
    }
    ComPtr<IEnumerator> enumerator;
    const HRESULT hr = collection->GetEnumerator(&IID_IEnumerator, enumerator.PutVoid());
    if (hr < 0) return hr;
    return FindSettingsValue(enumerator.Get(), key, keyValue, riid, ppv);
}

// Null pointers fail the checks, whereas a missing stream comes back as E_NOT_FOUND, so callers
// still have to test the result.
HRESULT GetMediaStream(IMediaStreamCollection* streams, const GUID& streamType, IMediaStream** ppv) {
    TESSARY_CHECK(streams != nullptr, E_POINTER, "streams");
    TESSARY_CHECK(ppv != nullptr, E_POINTER, "ppv");
    return LookUp(streams, streamType, ppv);
}

HRESULT GetMediaStream(IObjectProvider* media, const GUID& streamType, IMediaStream** ppv) {
    TESSARY_CHECK(media != nullptr, E_POINTER, "media");
    TESSARY_CHECK(ppv != nullptr, E_POINTER, "ppv");
    ComPtr<IMediaStreamCollection> streams = CollectionOf(media);
    return LookUp(streams.Get(), streamType, ppv);
}

// A null collection fails the check and is not reported as S_FALSE, which keeps a wrong call apart
// from an absent stream.
HRESULT ContainsMediaStream(IMediaStreamCollection* streams, const GUID& streamType) {
    TESSARY_CHECK(streams != nullptr, E_POINTER, "streams");
    return Contains(streams, streamType);
}

HRESULT ContainsMediaStream(IObjectProvider* media, const GUID& streamType) {
    ComPtr<IMediaStreamCollection> streams = CollectionOf(media);
    return Contains(streams.Get(), streamType);
}

// This and the wrappers below differ only in the stream type and the interface they ask for. A
// missing stream is returned as a result, while other look-up failures are thrown by LookUp.
HRESULT GetMediaVideoStream(IMediaStreamCollection* streams, IMediaVideoStream** ppv) {
    return StreamAs(streams, StreamType_Video, ppv);
}
HRESULT GetMediaVideoStream(IObjectProvider* media, IMediaVideoStream** ppv) {
    return StreamAs(media, StreamType_Video, ppv);
}
// Selects the same stream as GetMediaVideoStream but hands it out through the general stream
// interface.
HRESULT GetVideoStreamAsMediaStream(IMediaStreamCollection* streams, IMediaStream** ppv) {
    return StreamAs(streams, StreamType_Video, ppv);
}
HRESULT GetVideoStreamAsMediaStream(IObjectProvider* media, IMediaStream** ppv) {
    return StreamAs(media, StreamType_Video, ppv);
}
HRESULT GetMediaAudioStream(IMediaStreamCollection* streams, IMediaAudioStream** ppv) {
    return StreamAs(streams, StreamType_Audio, ppv);
}
HRESULT GetMediaAudioStream(IObjectProvider* media, IMediaAudioStream** ppv) {
    return StreamAs(media, StreamType_Audio, ppv);
}
HRESULT GetAudioStreamAsMediaStream(IMediaStreamCollection* streams, IMediaStream** ppv) {
    return StreamAs(streams, StreamType_Audio, ppv);
}
HRESULT GetAudioStreamAsMediaStream(IObjectProvider* media, IMediaStream** ppv) {
    return StreamAs(media, StreamType_Audio, ppv);
}

// The stream acts as an object provider here and supplies its own decoder. A null stream is
// answered with E_INVALIDARG and not thrown.
HRESULT GetMediaVideoCpuFrameDecoder(IMediaVideoStream* stream, IMediaVideoCpuFrameDecoder** ppv) {
    if (!stream) return E_INVALIDARG;
    return stream->GetObject(nullptr, IID_IMediaVideoCpuFrameDecoder, reinterpret_cast<void**>(ppv));
}

// The local stream reference is held only while the decoder is requested. If there is no video
// stream, that result is returned and ppv is not touched.
HRESULT GetMediaVideoCpuFrameDecoder(IMediaStreamCollection* streams, IMediaVideoCpuFrameDecoder** ppv) {
    ComPtr<IMediaVideoStream> stream;
    const HRESULT hr = GetMediaVideoStream(streams, stream.Put());
    if (hr < 0) return hr;
    return GetMediaVideoCpuFrameDecoder(stream.Get(), ppv);
}

HRESULT GetMediaVideoCpuFrameDecoder(IObjectProvider* media, IMediaVideoCpuFrameDecoder** ppv) {
    ComPtr<IMediaVideoStream> stream;
    const HRESULT hr = GetMediaVideoStream(media, stream.Put());
    if (hr < 0) return hr;
    return GetMediaVideoCpuFrameDecoder(stream.Get(), ppv);
}

}  // namespace Orvane::Media::BulletSettings
