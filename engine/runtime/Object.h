// The object model: the reference-count base part shared by every framework object,
// the generic QueryInterface table, creators and load-time class registration, and the
// common implementations of IObjectName and IClassInfo.
#pragma once

#include <atomic>
#include <cstddef>
#include <cstdint>
#include <initializer_list>
#include <new>
#include <string>

#include "runtime/Exception.h"
#include "runtime/Unknown.h"

namespace Orvane::Tessary {

// Live-object accounting (the registry's object count); false without a registry.
bool EnterLiveObject(IUnknown* inner);
void LeaveLiveObject(IUnknown* inner);

// The identity and base part of every framework object: controlling unknown, atomic
// reference count, inner unknown. The count starts at 0; the destructor writes 0x8FFF0000.
class CObjectRoot : public IUnknown {
public:
    static constexpr int32_t kDestroyedCount = static_cast<int32_t>(0x8FFF0000u);

    CObjectRoot(const CObjectRoot&) = delete;
    CObjectRoot& operator=(const CObjectRoot&) = delete;
    virtual ~CObjectRoot();

    IUnknown* GetIdentity() { return static_cast<IUnknown*>(this); }
    IUnknown* GetInnerUnknown() { return &inner_; }
    int32_t GetRefCount() const { return refCount_.load(); }

protected:
    CObjectRoot();

    class CInnerUnknown final : public IUnknown {
    public:
        explicit CInnerUnknown(CObjectRoot* owner) : owner_(owner) {}
        HRESULT QueryInterface(const GUID& riid, void** ppv) override;
        int32_t AddRef() override { return owner_->refCount_.fetch_add(1) + 1; }
        int32_t Release() override { return owner_->refCount_.fetch_sub(1) - 1; }

    private:
        CObjectRoot* owner_;
    };

    IUnknown* controlling_;
    std::atomic<int32_t> refCount_{0};
    CInnerUnknown inner_;

private:
    bool counted_ = false;
};

struct InterfaceEntry {
    const GUID* iid;
    IUnknown* part;
};

// The shared QueryInterface rule: null ppv E_POINTER; IID_IUnknown the identity; the
// listed ids in order; anything else E_NOINTERFACE with *ppv left as it was.
HRESULT QueryInterfaceTable(IUnknown* identity, const GUID& riid, void** ppv,
                            std::initializer_list<InterfaceEntry> entries);

#define TESSARY_QI_ENTRY(I) ::Orvane::Tessary::InterfaceEntry{&::Orvane::Tessary::IidOf<I>(), static_cast<I*>(this)}
#define TESSARY_QI_ENTRY_VIA(I, Via)                               \
    ::Orvane::Tessary::InterfaceEntry {                            \
        &::Orvane::Tessary::IidOf<I>(), static_cast<I*>(static_cast<Via*>(this)) \
    }

// Base of a framework class: the interfaces and implementation mixins it derives from,
// then the base part. AddRef and Release of every part forward to the controlling unknown;
// the last Release destroys the object through the virtual destructor.
template <class... Bases>
class TObject : public Bases..., public CObjectRoot {
public:
    int32_t AddRef() override { return controlling_->AddRef(); }
    int32_t Release() override {
        const int32_t n = controlling_->Release();
        if (n == 0) delete this;
        return n;
    }

protected:
    TObject() = default;
    HRESULT QueryInterfaceTable(const GUID& riid, void** ppv, std::initializer_list<InterfaceEntry> entries) {
        return ::Orvane::Tessary::QueryInterfaceTable(GetIdentity(), riid, ppv, entries);
    }
};

// IObjectName over a stored text, guarded by the global lock.
class CObjectNameImpl : public IObjectName {
public:
    HRESULT SetObjectName(const char* name) override;
    HRESULT GetObjectName(char* buffer, int32_t size) override;

private:
    std::string name_;
};

// Copies a class name by the IClassInfo rule: null buffer answers the length; a shorter
// buffer E_INVALIDARG untouched; a terminating zero only when there is room.
HRESULT CopyClassName(const char* name, char* buffer, int32_t size);

// IClassInfo from the class's static kClassId and kClassName.
template <class Derived>
class TClassInfoImpl : public IClassInfo {
public:
    HRESULT GetObjectCLSID(GUID* clsid) override {
        if (!clsid) return E_POINTER;
        *clsid = Derived::kClassId;
        return S_OK;
    }
    HRESULT GetClassName(char* buffer, int32_t size) override { return CopyClassName(Derived::kClassName, buffer, size); }
};

// Creator of a registered class: constructs the object (count 0, entered in the live-object
// count) and hands out its identity part without a reference.
using ClassCreator = HRESULT (*)(void* reserved, IUnknown** ppObject);

template <class T>
HRESULT CreateObjectInstance(void* /*reserved*/, IUnknown** ppObject) {
    if (!ppObject) return E_POINTER;
    try {
        T* obj = new T();
        *ppObject = obj->GetIdentity();
        return S_OK;
    } catch (IException* e) {
        return HandleException(e, TESSARY_HERE);
    } catch (const std::bad_alloc&) {
        return HandleOutOfMemory(TESSARY_HERE);
    }
}

// Creates an unregistered helper object (enumerators, views) with one reference for the
// caller, answering riid.
template <class T, class... Args>
HRESULT CreateHelperObject(const GUID& riid, void** ppv, Args&&... args) {
    if (!ppv) return E_POINTER;
    T* obj = new T(std::forward<Args>(args)...);
    obj->GetIdentity()->AddRef();
    const HRESULT hr = obj->GetIdentity()->QueryInterface(riid, ppv);
    obj->GetIdentity()->Release();
    return hr;
}

struct ClassRegistrationNode {
    GUID clsid;
    ClassRegistrationNode* next;
    ClassCreator creator;
    const char* name;
};

struct BootstrapRegistrationNode {
    BootstrapRegistrationNode* next;
    const GUID* clsid;
    const GUID* category;
    const GUID* group;
    const char* name;
};

// Pushes a node at the head of the chain (load time).
void PushClassRegistration(ClassRegistrationNode* node);
void PushBootstrapRegistration(BootstrapRegistrationNode* node);
ClassRegistrationNode* GetClassChainHead();
BootstrapRegistrationNode* GetBootstrapChainHead();

// Free functions on objects.
HRESULT QueryObjectCLSID(IUnknown* obj, GUID* clsid);
HRESULT QueryObjectCLSID(IClassInfo* obj, GUID* clsid);
HRESULT QuerySetObjectName(IUnknown* obj, const char* name);
HRESULT QuerySetObjectName(IObjectName* obj, const char* name);
HRESULT QueryObjectName(IUnknown* obj, std::string& name);
HRESULT QueryObjectName(IObjectName* obj, std::string& name);

// Flags of DescribeObject.
inline constexpr uint32_t Describe_ClassId = 1;
inline constexpr uint32_t Describe_Address = 2;
inline constexpr uint32_t Describe_Name = 4;
inline constexpr uint32_t Describe_ClassName = 8;
inline constexpr uint32_t Describe_All = 15;

// A one-line description for diagnostics: address, name, class name, class id.
void DescribeObject(char* buffer, size_t size, IUnknown* obj, const GUID* clsid, uint32_t flags);
std::string DescribeObjectString(IUnknown* obj, uint32_t flags);

}  // namespace Orvane::Tessary

#define TESSARY_CONCAT_INNER(a, b) a##b
#define TESSARY_CONCAT(a, b) TESSARY_CONCAT_INNER(a, b)

// Registers Class under clsid with its display name, at load time. Tag makes the
// static names unique when one class is registered under several ids.
#define TESSARY_REGISTER_CLASS_TAG(Class, Tag, clsid, name)                                          \
    namespace {                                                                                     \
    ::Orvane::Tessary::ClassRegistrationNode TESSARY_CONCAT(tessaryNode_, Tag){                    \
        clsid, nullptr, &::Orvane::Tessary::CreateObjectInstance<Class>, name};                     \
    const bool TESSARY_CONCAT(tessaryRegistered_, Tag) =                                            \
        (::Orvane::Tessary::PushClassRegistration(&TESSARY_CONCAT(tessaryNode_, Tag)), true);       \
    }

#define TESSARY_REGISTER_CLASS(Class, clsid, name) \
    TESSARY_REGISTER_CLASS_TAG(Class, TESSARY_CONCAT(Line, __LINE__), clsid, name)
