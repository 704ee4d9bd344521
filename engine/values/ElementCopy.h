// Element copying between collections, dictionaries and data streams; the scoped object-lock
// guard; readable names of well-known GUIDs for diagnostics.
#pragma once

#include <cstddef>
#include <cstdint>

#include "runtime/Unknown.h"
#include "serialization/DataStream.h"
#include "values/CollectionInterfaces.h"

namespace Orvane::Tessary {

// Each CopyElements overload reports a failure at the error level and returns its code;
// S_OK when everything was copied. A failure in the middle leaves what was copied so far.
// No overload takes a lock of its own, so a copy is not atomic against other threads.

// Appends the elements of source (through its IEnumerator), each got as riid, to target.
// skipFailed passes over elements whose GetCurrent fails; clone adds each element's clone.
HRESULT CopyElements(ICollection* source, IList* target, const GUID* riid, bool skipFailed, bool clone);
// The same from an enumerator's present position (it is not reset).
HRESULT CopyElements(IEnumerator* source, IList* target, const GUID* riid, bool skipFailed, bool clone);
// Worker of the two above; throws IException* on failure.
HRESULT InternalCopyElements(IEnumerator* enumerator, IList* target, const GUID* riid, bool skipFailed, bool clone);

// Stores every entry of source under its key in target (which is not cleared first).
// Without clone both share the element objects. The same dictionary: S_OK at once.
HRESULT CopyElements(IDictionaryGUID* source, IDictionaryGUID* target, bool clone = false);
// The same for the given keys in their order. A key missing in source is passed over, or
// with failIfMissing ends the copy with E_NOT_FOUND (quietly).
HRESULT CopyElements(const GUID* keys, int32_t count, IDictionaryGUID* source, IDictionaryGUID* target,
                     bool failIfMissing, bool clone);

// Pumps source into target in chunks of chunkSize bytes (8192 when 0 or less) until the
// source answers E_NO_MORE_ITEMS. The same stream as source and target: E_INVALIDARG.
HRESULT CopyElements(ISequentialDataStream* source, ISequentialDataStream* target, int32_t chunkSize = 0);

// Holds one level of an object's IObjectLock for a scope; entered and left on one thread.
class CObjectLockGuard {
public:
    CObjectLockGuard() = default;
    ~CObjectLockGuard() { Leave(); }
    CObjectLockGuard(const CObjectLockGuard&) = delete;
    CObjectLockGuard& operator=(const CObjectLockGuard&) = delete;

    // Locks object through its IObjectLock face. Null: E_INVALIDARG. While the guard holds a
    // lock: S_OK when object is the very IObjectLock pointer held, otherwise E_FAIL; nothing
    // changes in either case. An object without IObjectLock: E_NOINTERFACE.
    HRESULT Enter(IUnknown* object, uint32_t mode);
    // Locks through the given face; the same rules.
    HRESULT Enter(IObjectLock* lock, uint32_t mode);
    // Unlocks and releases the held face, if any.
    void Leave();

    IObjectLock* Get() const { return held_; }
    bool IsHeld() const { return held_ != nullptr; }

private:
    HRESULT CheckHeld(const IUnknown* object) const;

    IObjectLock* held_ = nullptr;
};

// The readable name of a well-known GUID (static text). Otherwise its dashed upper-case text
// written into buffer when bufferSize is 38 or more, else null with buffer untouched.
const char* NameFromGuid(const GUID* guid, char* buffer, size_t bufferSize);
// Sorts the name table's index; runs at load and on first use, later calls do nothing.
void InitGuidNameTable();

}  // namespace Orvane::Tessary
