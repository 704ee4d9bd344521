// Envarc, the process-wide settings archive: a tree of GUID-keyed value sets held in
// memory. Its root is the plain ValueSet that the global singleton keeps under
// CLSID_Envarc; sub-sets hang under GUID keys of the root or of other sub-sets and are
// created on demand. Code reads a switch by obtaining the set that holds it and reading a
// typed value. There is no file or environment behind it.
#pragma once

#include <cstdint>

#include "runtime/Unknown.h"
#include "values/ValueSet.h"

namespace Orvane::Tessary {

class IDataStream;

// Boolean in the root set. Absent, unreadable as a boolean, or true: the GPU features may
// be probed and used; present and false: they stay off.
inline constexpr GUID EnvarcKey_GpuEnabled = MakeGuid("DD1B8D49-7594-4B97-A730-37D9B4571F1F");
// The root's sub-set in which ObtainGroupSubKey works.
inline constexpr GUID EnvarcKey_Group = MakeGuid("B69BB9A1-BE34-47AA-B1CA-E2CC97D89D67");

// A holder of one value-set reference of the tree (none at construction); releasing the
// holder releases the reference. Obtain, ObtainSubKey and ObtainGroupSubKey throw the
// framework's exception (IException*) on failure.
class Envarc {
public:
    Envarc() = default;
    ~Envarc() { Release(); }
    Envarc(const Envarc&) = delete;
    Envarc& operator=(const Envarc&) = delete;

    // Fills the holder with the root set (key GUID_Null) or with the root's sub-set under
    // key, made empty when absent. A holder that already holds a set answers 0 and changes
    // nothing, also when asked for another key: release it first to obtain another set.
    HRESULT Obtain(const GUID& key);
    // Fills the holder with parent's sub-set under key, made when absent. Null parent:
    // throws E_INVALIDARG. A filled holder answers 0 and changes nothing, as Obtain does.
    HRESULT ObtainSubKey(IValueSet* parent, const GUID& key);
    // Empties holder, then fills it with the sub-set under key of the root's
    // EnvarcKey_Group sub-set.
    static HRESULT ObtainGroupSubKey(Envarc& holder, const GUID& key);

    // Replaces the held set's contents with the tree stored in stream; a failed load leaves
    // the contents as they were.
    HRESULT LoadBinFrom(IDataStream* stream);
    // Writes the held set as a binary image: a memory stream, or a bare segment when riid
    // is IID_IMemorySegment32.
    HRESULT SaveBinTo(const GUID& riid, void** ppv);

    // The held set without a reference for the caller, or null.
    IValueSet* Get() const { return set_; }
    IValueSet* operator->() const { return set_; }
    bool IsEmpty() const { return set_ == nullptr; }
    // Gives the held reference back; the holder is empty afterwards.
    void Release();

private:
    IValueSet* set_ = nullptr;
};

// Reads EnvarcKey_GpuEnabled from the root set: false only when it is present and false.
bool IsEnvarcGpuEnabled();

}  // namespace Orvane::Tessary
