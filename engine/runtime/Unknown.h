// The base interface of every framework object and the common interfaces that many
// classes implement. Interfaces are pure abstract classes without data and without a
// virtual destructor; their slot order is binding.
#pragma once

#include <cstdint>
#include <utility>

#include "runtime/Guid.h"
#include "runtime/Status.h"

namespace Orvane::Tessary {

template <class I>
struct InterfaceTraits;  // specialised by TESSARY_INTERFACE_ID

// Declares IID_<I> and binds it to the interface type for the typed helpers.
#define TESSARY_INTERFACE_ID(I, text)                                   \
    inline constexpr ::Orvane::Tessary::GUID IID_##I = ::Orvane::Tessary::MakeGuid(text); \
    template <>                                                         \
    struct InterfaceTraits<I> {                                         \
        static constexpr const ::Orvane::Tessary::GUID& iid = IID_##I;  \
    }

template <class I>
constexpr const GUID& IidOf() { return InterfaceTraits<I>::iid; }

class IUnknown {
public:
    virtual HRESULT QueryInterface(const GUID& riid, void** ppv) = 0;
    virtual int32_t AddRef() = 0;
    virtual int32_t Release() = 0;
};
TESSARY_INTERFACE_ID(IUnknown, "00000000-0000-0000-0000-000000000046");

class IObjectName : public IUnknown {
public:
    virtual HRESULT SetObjectName(const char* name) = 0;
    virtual HRESULT GetObjectName(char* buffer, int32_t size) = 0;
};
TESSARY_INTERFACE_ID(IObjectName, "27A9CF91-40E4-47FB-98A4-5FBB8BDF76B0");

class IClassInfo : public IUnknown {
public:
    virtual HRESULT GetObjectCLSID(GUID* clsid) = 0;
    virtual HRESULT GetClassName(char* buffer, int32_t size) = 0;
};
TESSARY_INTERFACE_ID(IClassInfo, "39EDF038-7BDB-4A36-8850-5B314B7513C7");

class IDisposable : public IUnknown {
public:
    virtual HRESULT Dispose() = 0;
    virtual HRESULT IsDisposed() = 0;
};
TESSARY_INTERFACE_ID(IDisposable, "2146D096-446C-422F-B100-90625B6A8727");

class IObjectLock : public IUnknown {
public:
    virtual HRESULT LockObject(uint32_t mode) = 0;
    virtual HRESULT UnlockObject() = 0;
};
TESSARY_INTERFACE_ID(IObjectLock, "65C8DFB0-E5F7-47F2-BF84-7A8CCE9DFCEA");

class ICloneable : public IUnknown {
public:
    virtual HRESULT Clone(const GUID& riid, void** ppv) = 0;
};
TESSARY_INTERFACE_ID(ICloneable, "4D6ECFF8-DE40-4957-8E96-1D0B0C057C0E");

class IComparable : public IUnknown {
public:
    virtual HRESULT Compare(IUnknown* pv, int32_t* result) = 0;
};
TESSARY_INTERFACE_ID(IComparable, "4EB7A24D-6576-4D22-965B-E44DBEEAB1EC");

// An object that hands out further objects by interface id; one that provides nothing
// for an interface answers E_NOT_SUPPORTED_BY_INSTANCE.
class IObjectProvider : public IUnknown {
public:
    virtual HRESULT GetObject(IUnknown* source, const GUID& riid, void** ppv) = 0;
};
TESSARY_INTERFACE_ID(IObjectProvider, "E4D07E3F-88D6-4E36-85C4-48F70E84007C");

// Owning interface pointer: holds one reference.
template <class T>
class ComPtr {
public:
    ComPtr() = default;
    ComPtr(std::nullptr_t) {}
    explicit ComPtr(T* p, bool addRef = true) : p_(p) {
        if (p_ && addRef) p_->AddRef();
    }
    ComPtr(const ComPtr& o) : p_(o.p_) {
        if (p_) p_->AddRef();
    }
    ComPtr(ComPtr&& o) noexcept : p_(std::exchange(o.p_, nullptr)) {}
    ~ComPtr() { Reset(); }
    ComPtr& operator=(const ComPtr& o) {
        if (this != &o) {
            T* old = p_;
            p_ = o.p_;
            if (p_) p_->AddRef();
            if (old) old->Release();
        }
        return *this;
    }
    ComPtr& operator=(ComPtr&& o) noexcept {
        if (this != &o) {
            Reset();
            p_ = std::exchange(o.p_, nullptr);
        }
        return *this;
    }
    void Reset() {
        if (T* p = std::exchange(p_, nullptr)) p->Release();
    }
    // Takes over a reference the caller already holds.
    void Attach(T* p) {
        Reset();
        p_ = p;
    }
    T* Detach() { return std::exchange(p_, nullptr); }
    T* Get() const { return p_; }
    T* operator->() const { return p_; }
    explicit operator bool() const { return p_ != nullptr; }
    // Out-parameter form: releases the current pointer first.
    T** Put() {
        Reset();
        return &p_;
    }
    void** PutVoid() { return reinterpret_cast<void**>(Put()); }

    template <class U>
    HRESULT As(ComPtr<U>* out) const {
        if (!p_) return E_POINTER;
        return p_->QueryInterface(IidOf<U>(), out->PutVoid());
    }

private:
    T* p_ = nullptr;
};

}  // namespace Orvane::Tessary
