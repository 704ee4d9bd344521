/*
 * Supplies the runtime's shared object plumbing: registration chains filled at load time,
 * live-object accounting, interface lookup, stored names and text descriptions. Constructing a
 * CObjectRoot announces its inner unknown to the current registry, and destroying it withdraws
 * that entry. The free query functions take a plain IUnknown, ask it for the interface they need
 * and let a ComPtr drop the temporary reference; DescribeObject combines the same interfaces into
 * one buffer. Object names are read and written under the global lock, while the chains grow by
 * compare-and-swap.
 */
#include "runtime/Object.h"

#include <atomic>
#include <cstdio>
#include <cstring>

#include "runtime/ComServer.h"
#include "runtime/DebugOutput.h"
#include "runtime/GlobalLock.h"

namespace Orvane::Tessary {

namespace {
// Constant-initialized, so both chains are null before any dynamic initializer runs and static
// nodes can be pushed in whatever order the source files start up.
constinit std::atomic<ClassRegistrationNode*> gbClassChain{nullptr};
constinit std::atomic<BootstrapRegistrationNode*> gbBootstrapChain{nullptr};
}  // namespace

void PushClassRegistration(ClassRegistrationNode* node) {
    ClassRegistrationNode* head = gbClassChain.load();
    do {
        // A failed exchange, even a spurious one, reloads head, so next must be set again on each
        // try. The node is linked, not copied, and has to outlive the chain; the latest push comes
        // first.
        node->next = head;
    } while (!gbClassChain.compare_exchange_weak(head, node));
}

void PushBootstrapRegistration(BootstrapRegistrationNode* node) {
    BootstrapRegistrationNode* head = gbBootstrapChain.load();
    do {
        node->next = head;
    } while (!gbBootstrapChain.compare_exchange_weak(head, node));
}

ClassRegistrationNode* GetClassChainHead() { return gbClassChain.load(); }
BootstrapRegistrationNode* GetBootstrapChainHead() { return gbBootstrapChain.load(); }

bool EnterLiveObject(IUnknown* inner) {
    CComServer* server = gbComServer.load();
    if (!server) return false;
    server->AddObject(inner, GUID_Null);
    return true;
}

void LeaveLiveObject(IUnknown* inner) {
    if (CComServer* server = gbComServer.load()) server->RemoveObject(inner);
}

// Only the address of inner_ is taken before it is constructed, which is allowed. counted_ records
// whether a registry was there, so the destructor removes just what was added.
CObjectRoot::CObjectRoot() : controlling_(&inner_), inner_(this) { counted_ = EnterLiveObject(&inner_); }

CObjectRoot::~CObjectRoot() {
    if (counted_) LeaveLiveObject(&inner_);
    refCount_.store(kDestroyedCount);
}

HRESULT CObjectRoot::CInnerUnknown::QueryInterface(const GUID& riid, void** ppv) {
    *ppv = nullptr;
    if (riid == IID_IUnknown) {
        AddRef();
        *ppv = static_cast<IUnknown*>(this);
        return S_OK;
    }
    return E_INNER_NOINTERFACE;
}

HRESULT QueryInterfaceTable(IUnknown* identity, const GUID& riid, void** ppv,
                            std::initializer_list<InterfaceEntry> entries) {
    if (!ppv) return E_POINTER;
    IUnknown* part = nullptr;
    if (riid == IID_IUnknown) {
        part = identity;
    } else {
        for (const InterfaceEntry& e : entries) {
            if (*e.iid == riid) {
                part = e.part;
                break;
            }
        }
    }
    if (!part) return E_NOINTERFACE;
    // In a TObject this lands on the controlling unknown, so the same count rises whichever part
    // is returned.
    part->AddRef();
    *ppv = part;
    return S_OK;
}

HRESULT CObjectNameImpl::SetObjectName(const char* name) {
    try {
        CGlobalLockGuard lock;
        name_ = name ? name : "";
        return S_OK;
    }
    TESSARY_CATCH_RETURN
}

HRESULT CObjectNameImpl::GetObjectName(char* buffer, int32_t size) {
    CGlobalLockGuard lock;
    const int32_t n = static_cast<int32_t>(name_.size());
    if (!buffer) return n;
    // The length excludes a terminator: with "abc" stored, size 2 fails and leaves an empty
    // string, size 3 copies three bytes without a zero, and size 4 adds it. Callers must use the
    // returned length.
    if (size < n) {
        if (size > 0) buffer[0] = '\0';
        return E_INVALIDARG;
    }
    std::memcpy(buffer, name_.data(), static_cast<size_t>(n));
    if (n < size) buffer[n] = '\0';
    return n;
}

HRESULT CopyClassName(const char* name, char* buffer, int32_t size) {
    const int32_t n = static_cast<int32_t>(std::strlen(name));
    if (!buffer) return n;
    if (size < n) return E_INVALIDARG;
    std::memcpy(buffer, name, static_cast<size_t>(n));
    if (size > n) buffer[n] = '\0';
    return n;
}

HRESULT QueryObjectCLSID(IClassInfo* obj, GUID* clsid) {
    if (!obj) return E_POINTER;
    return obj->GetObjectCLSID(clsid);
}

HRESULT QueryObjectCLSID(IUnknown* obj, GUID* clsid) {
    if (!obj) return E_POINTER;
    ComPtr<IClassInfo> info;
    const HRESULT hr = obj->QueryInterface(IID_IClassInfo, info.PutVoid());
    if (hr < 0) return hr;
    return info->GetObjectCLSID(clsid);
}

HRESULT QuerySetObjectName(IObjectName* obj, const char* name) {
    if (!obj) return E_FAIL;
    return obj->SetObjectName(name);
}

HRESULT QuerySetObjectName(IUnknown* obj, const char* name) {
    if (!obj) return E_FAIL;
    ComPtr<IObjectName> named;
    const HRESULT hr = obj->QueryInterface(IID_IObjectName, named.PutVoid());
    if (hr < 0) return hr;
    return named->SetObjectName(name);
}

HRESULT QueryObjectName(IObjectName* obj, std::string& name) {
    if (!obj) return E_FAIL;
    char buffer[1023];
    const HRESULT hr = obj->GetObjectName(buffer, sizeof buffer);
    if (hr < 0) {
        name.clear();
        return hr;
    }
    // hr is the length here, and it is needed because a name of exactly 1023 characters fills the
    // buffer with no terminator. A longer one fails above and empties name.
    name.assign(buffer, static_cast<size_t>(hr));
    return S_OK;
}

HRESULT QueryObjectName(IUnknown* obj, std::string& name) {
    if (!obj) return E_FAIL;
    ComPtr<IObjectName> named;
    const HRESULT hr = obj->QueryInterface(IID_IObjectName, named.PutVoid());
    if (hr < 0) return hr;
    return QueryObjectName(named.Get(), name);
}

void DescribeObject(char* buffer, size_t size, IUnknown* obj, const GUID* clsid, uint32_t flags) {
    if (size == 0) return;
    buffer[0] = '\0';
    size_t used = 0;
    auto remaining = [&] { return size - used; };
    if ((flags & Describe_Address) && obj) {
        std::snprintf(buffer + used, remaining(), "%p ", static_cast<void*>(obj));
        // snprintf returns the length it wanted, not what fitted; measuring the stored text keeps
        // used below size after truncation.
        used += std::strlen(buffer + used);
    }
    // Two bytes are held back for the separating space and the final zero. With 10 bytes left the
    // name may take 8, then comes the space, then the zero in the tenth. A failed call adds
    // nothing, since the zero is put back at used.
    if ((flags & Describe_Name) && obj && remaining() > 2) {
        ComPtr<IObjectName> named;
        if (obj->QueryInterface(IID_IObjectName, named.PutVoid()) >= 0) {
            const HRESULT n = named->GetObjectName(buffer + used, static_cast<int32_t>(remaining() - 2));
            if (n > 0) {
                used += static_cast<size_t>(n);
                buffer[used++] = ' ';
            }
            buffer[used] = '\0';
        }
    }
    if ((flags & Describe_ClassName) && obj && remaining() > 2) {
        ComPtr<IClassInfo> info;
        if (obj->QueryInterface(IID_IClassInfo, info.PutVoid()) >= 0) {
            const HRESULT n = info->GetClassName(buffer + used, static_cast<int32_t>(remaining() - 2));
            if (n > 0) {
                used += static_cast<size_t>(n);
                buffer[used++] = ' ';
            }
            buffer[used] = '\0';
        }
    }
    if ((flags & Describe_ClassId) && clsid && remaining() >= 40) {
        GuidToString(buffer + used, *clsid, true);
    }
}

std::string DescribeObjectString(IUnknown* obj, uint32_t flags) {
    char buffer[128];
    DescribeObject(buffer, sizeof buffer, obj, nullptr, flags);
    return buffer;
}

}  // namespace Orvane::Tessary
