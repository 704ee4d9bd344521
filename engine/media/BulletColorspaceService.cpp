// Service slots of the colour-space service: the shared service and one settings set per
// client, made on first use under the slot's spin lock.
#include "media/Colorspace.h"
#include "runtime/ComServer.h"
#include "runtime/DebugOutput.h"
#include "runtime/GlobalSingleton.h"
#include "values/TypedAccessors.h"

namespace Orvane::Media::BulletColorspaceService {

using namespace Orvane::Tessary;

namespace {

// Busy-waits for the slot's lock word (0 free, 1 taken); frees it also when a throw passes.
class SlotLock {
public:
    explicit SlotLock(MediaColorspaceServiceSlot* slot) : lock_(slot->Lock) {
        int32_t expected = 0;
        while (!lock_.compare_exchange_weak(expected, 1, std::memory_order_acquire, std::memory_order_relaxed)) {
            // A failed exchange writes the value it saw into expected. Left at 1, the next try
            // would swap 1 for 1 and succeed while another thread still holds the lock.
            expected = 0;
        }
    }
    // The release order publishes everything written under the lock to the next thread that
    // acquires it.
    ~SlotLock() { lock_.store(0, std::memory_order_release); }
    SlotLock(const SlotLock&) = delete;
    SlotLock& operator=(const SlotLock&) = delete;

private:
    std::atomic<int32_t>& lock_;
};

MediaColorspaceServiceSlot* CheckedSlot(MediaColorspaceServiceSlot* slot) {
    TESSARY_CHECK(slot != nullptr, E_POINTER, "slot");
    return slot;
}

IMediaColorspaceService* ServiceOf(MediaColorspaceServiceSlot* slot) {
    CheckedSlot(slot);
    // Once the service exists no lock is taken; this acquire load pairs with the release store in
    // UnsafeObtainService. A failed creation throws out of ObtainService, so the caller gets no
    // null from it.
    IMediaColorspaceService* service = slot->Service.load(std::memory_order_acquire);
    if (!service) {
        ObtainService(slot);
        service = slot->Service.load(std::memory_order_acquire);
    }
    return service;
}

// Asks for a replacement class only where a redirection registry exists (asking without one
// prints errors).
bool RedirectionAvailable() {
    CComServer* server = gbComServer.load();
    return server && server->ContainsClass(CLSID_ClsidRedirection) == S_OK;
}

}  // namespace

HRESULT CreateService(const GUID& clsid, IMediaColorspaceService** service) {
    if (!service) return E_POINTER;
    GUID used = clsid;
    // The standard class is requested directly; only another class may be redirected, and a failed
    // lookup keeps the class that was asked for.
    if (clsid != CLSID_MediaColorspaceService && RedirectionAvailable()) {
        GUID redirected{};
        if (GetRedirectedClsid(clsid, &redirected) >= 0) used = redirected;
    }
    // The result when there is no global singleton to ask.
    HRESULT hr = E_ACCESSDENIED;
    if (IGlobalSingleton* singleton = GetGlobalSingleton()) {
        hr = singleton->GetClassObject(used, IID_IMediaColorspaceService, reinterpret_cast<void**>(service));
    }
    if (hr < 0) TESSARY_TRACE(DebugLevel_Error, "Could not create MediaColorspaceService\n");
    return hr;
}

// The caller must hold the slot's lock. The lock is not recursive, so code already holding it has
// to use the Unsafe forms; ObtainService would spin forever.
HRESULT UnsafeObtainService(MediaColorspaceServiceSlot* slot) {
    CheckedSlot(slot);
    // Checked again under the lock, because another thread may have made the service between the
    // caller's unlocked look and its turn.
    if (slot->Service.load(std::memory_order_acquire)) return S_OK;
    IMediaColorspaceService* service = nullptr;
    TESSARY_CHECK_HR(CreateService(CLSID_MediaColorspaceService, &service), "CreateService");
    // The slot keeps the reference it was given until ReleaseService. A failure above throws
    // before this store, leaving the slot empty for another attempt.
    slot->Service.store(service, std::memory_order_release);
    return S_OK;
}

HRESULT ObtainService(MediaColorspaceServiceSlot* slot) {
    SlotLock lock(CheckedSlot(slot));
    return UnsafeObtainService(slot);
}

HRESULT UnsafeObtainSettings(MediaColorspaceServiceSlot* slot) {
    // The settings come from the service object, so the service has to exist first.
    UnsafeObtainService(slot);
    if (slot->Settings.load(std::memory_order_acquire)) return S_OK;
    IValueSet* settings = nullptr;
    TESSARY_CHECK_HR(slot->Service.load(std::memory_order_acquire)
                         ->GetObject(nullptr, IID_IValueSet, reinterpret_cast<void**>(&settings)),
                     "Service->GetObject(,IID_IValueSet,)");
    slot->Settings.store(settings, std::memory_order_release);
    return S_OK;
}

HRESULT ObtainSettings(MediaColorspaceServiceSlot* slot) {
    SlotLock lock(CheckedSlot(slot));
    return UnsafeObtainSettings(slot);
}

// The lock is held across the write as well, so concurrent calls on one slot change the settings
// one at a time.
HRESULT SetColorimetry(MediaColorspaceServiceSlot* slot, const GUID& colorimetry) {
    SlotLock lock(CheckedSlot(slot));
    UnsafeObtainSettings(slot);
    return SetValueGUID(slot->Settings.load(std::memory_order_acquire), &MediaColorimetry, &colorimetry);
}

HRESULT RgbToYuv(MediaColorspaceServiceSlot* slot, const float* pSource, float* pTarget, int32_t count) {
    IMediaColorspaceService* service = ServiceOf(slot);
    // Settings are not created here: the pointer is null until ObtainSettings or SetColorimetry
    // has run on this slot.
    return service->RgbToYuv32f(slot->Settings.load(std::memory_order_acquire), pSource, pTarget, count);
}

HRESULT YuvToRgb(MediaColorspaceServiceSlot* slot, const float* pSource, float* pTarget, int32_t count) {
    IMediaColorspaceService* service = ServiceOf(slot);
    return service->YuvToRgb32f(slot->Settings.load(std::memory_order_acquire), pSource, pTarget, count);
}

// Each exchange empties its pointer before releasing, so a repeated call finds nothing and the
// slot can be filled again. No lock is taken and the converters hold no reference of their own, so
// conversions must have finished.
void ReleaseService(MediaColorspaceServiceSlot* slot) {
    if (!slot) return;
    if (IMediaColorspaceService* service = slot->Service.exchange(nullptr, std::memory_order_acq_rel)) {
        service->Release();
    }
    if (IValueSet* settings = slot->Settings.exchange(nullptr, std::memory_order_acq_rel)) settings->Release();
}

}  // namespace Orvane::Media::BulletColorspaceService
