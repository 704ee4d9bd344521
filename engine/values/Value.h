// Values: a 16-byte value-type GUID that says how to read the datum and a byte payload.
// IValue is the face of one value; CValueDataBuffer is the payload record that value
// objects embed; Value and Read-Only Value are the two registered value classes.
#pragma once

#include <cstdint>

#include "runtime/Exception.h"
#include "runtime/Unknown.h"

namespace Orvane::Tessary {

class IValueSet;

// Value types. The payload layout is a convention of the code that reads and writes it;
// the payload record does not check sizes against types. GUID_Null as a type: no value.
inline constexpr GUID ValueType_GUID = MakeGuid("A7667EE9-3A90-4233-B99B-8DE68A06EE5A");      // 16 bytes
inline constexpr GUID ValueType_SINT32 = MakeGuid("524C24DD-BCBE-452A-8C66-8D0E0071EBDA");    // 4 bytes
inline constexpr GUID ValueType_SINT16 = MakeGuid("4BAFC7DE-6DA8-4E32-8525-1DCE03A61173");    // 2 bytes
inline constexpr GUID ValueType_SINT8 = MakeGuid("2A3D838F-4DFB-4F63-97A8-F9F51953A72E");     // 1 byte; bools too
inline constexpr GUID ValueType_SINT64 = MakeGuid("8DC2C7FF-0155-4523-A1DF-2E92C5B9FB5F");    // 8 bytes
inline constexpr GUID ValueType_FLOAT32 = MakeGuid("7DB084EB-E4BE-4471-9AF8-B4839B3CB018");   // IEEE single
inline constexpr GUID ValueType_FLOAT64 = MakeGuid("FE562FC0-E8EF-4716-B3E2-00CC38BD9915");   // IEEE double
inline constexpr GUID ValueType_Opaque = MakeGuid("8C09A065-8117-489B-9FA7-51F0C0C4F0A1");    // any bytes
inline constexpr GUID ValueType_CharString = MakeGuid("012D8865-2985-43ED-B755-5C2EDAAFC07E");  // 8-bit text, no zero
inline constexpr GUID ValueType_UniString = MakeGuid("5FC2151B-2DB0-4D7C-949E-DC849E7C6347");   // 4-byte chars, no zero
inline constexpr GUID ValueType_Container = MakeGuid("93601B8D-89F7-481F-A186-87D335BC567E");   // node lists, value sets
inline constexpr GUID ValueType_Node = MakeGuid("014D6174-0F9F-4D7C-B776-926AE8624FB3");
inline constexpr GUID ValueType_Point2D_SINT32 = MakeGuid("80B627A5-A5B7-444A-92F3-D2D229348857");   // x, y int32
inline constexpr GUID ValueType_Point2D_FLOAT32 = MakeGuid("D7318E81-8620-4B8A-96F0-74A2D2BB8EC6");  // x, y float
inline constexpr GUID ValueType_Vector3D32f = MakeGuid("21586E60-7E5D-43B8-8954-719B8EABDBAE");      // x, y, z float
inline constexpr GUID ValueType_StatusProperty = MakeGuid("706833C9-7240-4226-9126-10285C97FE83");
inline constexpr GUID ValueType_ProfileProperty = MakeGuid("607A03BE-C79F-474C-89F9-0193047D1D33");

// One typed value. GetValue answers the payload's byte count (a size query with a null
// buffer and size 0), or a negative status: E_FAIL when empty, E_INVALIDARG for another
// type or a size that is not the stored size.
class IValue : public IUnknown {
public:
    virtual int32_t GetValue(const GUID* type, void* buffer, int32_t size) = 0;
    virtual HRESULT SetValue(const GUID* type, const void* data, int32_t size) = 0;
    virtual HRESULT GetType(GUID* type) = 0;
};
TESSARY_INTERFACE_ID(IValue, "389A1174-F380-4CCA-A15E-46248F36AA4E");

inline constexpr GUID CLSID_Value = MakeGuid("EB745675-051D-4863-BBAB-A0EC187CF425");
inline constexpr GUID CLSID_ReadOnlyValue = MakeGuid("8DFE7961-F0BA-4A8A-9202-A0AF7B9B0A57");

void LinkValue();
void LinkReadOnlyValue();

// A new Value / Read-Only Value with one reference for the caller.
HRESULT CreateValue(IValue** value);
HRESULT CreateReadOnlyValue(IValue** value);

// The payload record: type, size and storage. Payloads of up to 16 bytes live in the
// inline store, larger ones in a heap block of exactly size bytes that the record owns.
// data is null exactly when the record is empty (type GUID_Null, size 0). Storage is
// replaced only when the size changes. Not reference counted and not locked: the owner
// guards it.
class CValueDataBuffer {
public:
    static constexpr int32_t kInlineSize = 16;

    CValueDataBuffer() = default;
    ~CValueDataBuffer() { FreeBuffer(); }
    CValueDataBuffer(const CValueDataBuffer&) = delete;
    CValueDataBuffer& operator=(const CValueDataBuffer&) = delete;

    const GUID& Type() const { return type_; }
    int32_t Size() const { return size_; }
    void* Data() const { return data_; }
    bool IsEmpty() const { return data_ == nullptr; }
    bool IsInline() const { return data_ == inline_; }

    // Releases a heap block and leaves the record empty.
    void FreeBuffer();
    // Storage of size bytes; the same size keeps storage and bytes. A negative size gives
    // E_INVALIDARG and leaves the record empty. The type is not touched.
    HRESULT AllocBuffer(int32_t size);
    // Copies type, size and bytes of source (an empty source gives zero-size storage of
    // type GUID_Null).
    HRESULT Assign(const CValueDataBuffer& source);
    // Exchanges the contents of two records.
    void Swap(CValueDataBuffer& other) noexcept;

    // The operations below throw IException with where as the location.
    HRESULT GetType(const SourceLocation& where, GUID* type) const;
    int32_t GetValue(const SourceLocation& where, const GUID* type, void* buffer, int32_t size) const;
    HRESULT SetValue(const SourceLocation& where, const GUID* type, const void* data, int32_t size);
    // Compares with another value object: type bytes, then size, then the payload (singles
    // and doubles numerically). Does not lock this record.
    HRESULT Compare(const SourceLocation& where, IUnknown* other, int32_t* result) const;
    HRESULT Compare(const GUID* type, const void* data, int32_t size, int32_t* result) const;
    HRESULT GetBuffer(void** data, int64_t* size) const;

    // Reads type and bytes from a value (or a value set's key). The record changes only
    // when the whole read succeeded. Failures are reported and returned.
    HRESULT ReadFrom(IValue* source);
    HRESULT ReadFrom(IValueSet* set, const GUID* key);
    // Writes the record into a value (or under a value set's key).
    HRESULT WriteTo(IValue* target) const;
    HRESULT WriteTo(IValueSet* set, const GUID* key) const;

    // Takes type and bytes of a completely read record: the same size is copied into the
    // present storage, another size exchanges the storage with read.
    void Adopt(const GUID& type, CValueDataBuffer& read);
    // Replaces size and bytes and keeps the type (an empty record gets storage of type
    // GUID_Null). data may point into the present storage. E_INVALIDARG for a negative size.
    HRESULT ReplaceBytes(const void* data, int32_t size);

private:

    GUID type_{};
    int32_t size_ = 0;
    void* data_ = nullptr;
    alignas(8) uint8_t inline_[kInlineSize]{};
};

// Copies a value's type and payload as one consistent snapshot into out. For Value and
// Read-Only Value the copy is taken under the value's own lock, so a concurrent SetValue
// can never hand out half-replaced storage; other IValue implementations are read through
// GetType and GetValue. value must answer IValue. Failures are returned, not reported.
HRESULT SnapshotValue(IUnknown* value, CValueDataBuffer* out);

}  // namespace Orvane::Tessary
