// Fake media objects, stream collections, streams and decoders for the look-up and viewer
// tests: the engine only uses these interfaces, other components implement them.
#pragma once

#include <map>
#include <vector>

#include "media/MediaStreams.h"
#include "runtime/ComServer.h"
#include "runtime/Object.h"
#include "values/TypedAccessors.h"
#include "values/ValueSet.h"

namespace MediaFakes {

using namespace Orvane::Media;
using namespace Orvane::Tessary;

// Puts the new object into a ComPtr at once, so callers do not handle the raw pointer. The
// arguments go on to the constructor unchanged; with none, a stream is made without a decoder.
template <class T, class... Args>
ComPtr<T> Make(Args&&... args) {
    T* obj = new T(std::forward<Args>(args)...);
    return ComPtr<T>(obj);
}

// A settings object over a value set.
class SettingsElement final : public TObject<IMediaSettings> {
public:
    // The set may be null, which gives a settings object whose GetValueSet fails.
    explicit SettingsElement(IValueSet* set) : set_(set) {}
    HRESULT QueryInterface(const GUID& riid, void** ppv) override {
        return QueryInterfaceTable(riid, ppv, {TESSARY_QI_ENTRY(IMediaSettings), TESSARY_QI_ENTRY(IObjectProvider)});
    }
    HRESULT GetObject(IUnknown*, const GUID&, void**) override { return E_NOT_SUPPORTED_BY_INSTANCE; }
    // The out pointer is written in both cases: a reference for the caller to release with S_OK,
    // or null with E_FAIL when there is no set. Only a null out is refused before anything is
    // written.
    HRESULT GetValueSet(IValueSet** out) override {
        if (!out) return E_POINTER;
        *out = set_.Get();
        if (*out) (*out)->AddRef();
        return set_ ? S_OK : E_FAIL;
    }

private:
    ComPtr<IValueSet> set_;
};

// A value set that forwards to a real one but fails ContainsGUID with a chosen status.
class FailingContainsSet final : public TObject<IValueSet> {
public:
    // The inner set must not be null, as the forwarding methods use it unchecked. It is shared and
    // not copied, so a change made through this object is visible in the inner set as well.
    FailingContainsSet(IValueSet* inner, HRESULT failure) : inner_(inner), failure_(failure) {}
    HRESULT QueryInterface(const GUID& riid, void** ppv) override {
        return QueryInterfaceTable(riid, ppv, {TESSARY_QI_ENTRY(IValueSet)});
    }
    HRESULT GetEnumerator(const GUID* riid, void** ppv) override { return inner_->GetEnumerator(riid, ppv); }
    int32_t GetCount() override { return inner_->GetCount(); }
    HRESULT Clear() override { return inner_->Clear(); }
    HRESULT IsReadOnly() override { return inner_->IsReadOnly(); }
    HRESULT AddGUID(const GUID* key) override { return inner_->AddGUID(key); }
    HRESULT RemoveGUID(const GUID* key) override { return inner_->RemoveGUID(key); }
    // Returns the chosen status for any key, even one that GetValueData can still read. Code under
    // test thus meets a failed query, which it must not confuse with the plain answer that a key
    // is absent.
    HRESULT ContainsGUID(const GUID*) override { return failure_; }
    HRESULT GetValueGUID(const GUID* key, const GUID* riid, void** ppv) override {
        return inner_->GetValueGUID(key, riid, ppv);
    }
    HRESULT SetValueGUID(const GUID* key, IUnknown* value) override { return inner_->SetValueGUID(key, value); }
    HRESULT GetValues(const GUID* riid, void** ppv) override { return inner_->GetValues(riid, ppv); }
    HRESULT GetKeys(const GUID* riid, void** ppv) override { return inner_->GetKeys(riid, ppv); }
    HRESULT GetValueIdentifier(IUnknown* value, GUID* key) override { return inner_->GetValueIdentifier(value, key); }
    // The int32_t result and the filled buffer come straight from the inner set, so reading values
    // behaves as usual.
    int32_t GetValueData(const GUID* key, const GUID* type, void* buffer, int32_t size) override {
        return inner_->GetValueData(key, type, buffer, size);
    }
    HRESULT SetValueData(const GUID* key, const GUID* type, const void* data, int32_t size) override {
        return inner_->SetValueData(key, type, data, size);
    }
    HRESULT GetDataType(const GUID* key, GUID* type) override { return inner_->GetDataType(key, type); }

private:
    ComPtr<IValueSet> inner_;
    HRESULT failure_;
};

// A stream that hands out its decoder (if any) through GetObject.
template <class I>
class FakeStream final : public TObject<I> {
public:
    explicit FakeStream(IUnknown* decoder = nullptr) : decoder_(decoder) {}
    HRESULT QueryInterface(const GUID& riid, void** ppv) override {
        // The base class depends on the template parameter I, so the inherited method is found
        // only through this->.
        return this->QueryInterfaceTable(riid, ppv,
                                         {TESSARY_QI_ENTRY(I), TESSARY_QI_ENTRY(IMediaStream), TESSARY_QI_ENTRY(IObjectProvider)});
    }
    // Without a decoder each request is refused as unsupported. With one, the decoder's own
    // QueryInterface decides, so asking for an interface it lacks gives that call's error instead.
    HRESULT GetObject(IUnknown*, const GUID& riid, void** ppv) override {
        if (!decoder_) return E_NOT_SUPPORTED_BY_INSTANCE;
        return decoder_->QueryInterface(riid, ppv);
    }

private:
    ComPtr<IUnknown> decoder_;
};
using FakeVideoStream = FakeStream<IMediaVideoStream>;
using FakeAudioStream = FakeStream<IMediaAudioStream>;

// Streams by stream type; lookups counted; a chosen failure instead of Not Found.
class FakeStreamCollection final : public TObject<IMediaStreamCollection> {
public:
    HRESULT QueryInterface(const GUID& riid, void** ppv) override {
        return QueryInterfaceTable(riid, ppv, {TESSARY_QI_ENTRY(IMediaStreamCollection)});
    }
    HRESULT GetMediaStreamByValue(const GUID& key, IValue* value, IMediaStream** stream) override {
        // Counted before any check, so refused and failing calls are included. A test can
        // therefore tell a repeated look-up from a cached result.
        ++lookups;
        // Only negative values take effect, and they win over the argument checks. The default
        // S_OK lets the look-up go on.
        if (failure < 0) return failure;
        if (key != StreamType || !value || !stream) return E_INVALIDARG;
        GUID type{};
        if (Orvane::Tessary::GetValueGUID(value, &type) < 0) return E_INVALIDARG;
        const auto it = streams.find(type);
        // An unknown type answers E_NOT_FOUND, apart from the E_INVALIDARG of a wrong key or
        // unreadable value, so callers can treat an absent stream differently from a bad request.
        if (it == streams.end()) return E_NOT_FOUND;
        // The query gives the caller a reference of its own while the map keeps its entry. Stored
        // pointers must not be null.
        return it->second->QueryInterface(IID_IMediaStream, reinterpret_cast<void**>(stream));
    }

    // Tests fill this directly. The map needs an ordering for its GUID keys, which GuidLess
    // supplies, and it holds at most one stream per type.
    std::map<GUID, ComPtr<IUnknown>, GuidLess> streams;
    HRESULT failure = S_OK;
    int lookups = 0;
};

// A media object that answers GetObject with its stream collection.
class FakeMedia final : public TObject<IObjectProvider> {
public:
    // The collection must not be null: GetObject uses it unchecked once the requested interface
    // matches.
    explicit FakeMedia(IMediaStreamCollection* streams) : streams_(streams) {}
    HRESULT QueryInterface(const GUID& riid, void** ppv) override {
        return QueryInterfaceTable(riid, ppv, {TESSARY_QI_ENTRY(IObjectProvider)});
    }
    HRESULT GetObject(IUnknown*, const GUID& riid, void** ppv) override {
        // Only the collection interface is served; any other request is refused without touching
        // the collection.
        if (riid != IID_IMediaStreamCollection) return E_NOT_SUPPORTED_BY_INSTANCE;
        return streams_->QueryInterface(riid, ppv);
    }

private:
    ComPtr<IMediaStreamCollection> streams_;
};

}  // namespace MediaFakes
