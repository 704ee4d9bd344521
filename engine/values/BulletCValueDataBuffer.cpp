// The payload record of the value objects.
#include <cstdio>
#include <cstring>
#include <new>

#include "runtime/Exception.h"
#include "values/StackBuffer.h"
#include "values/Value.h"
#include "values/ValueSet.h"

namespace Orvane::Tessary {

namespace {

// where is handed in by the caller, so the exception names that place instead of this helper.
[[noreturn]] void ThrowAt(const SourceLocation& where, HRESULT code, const char* text) {
    throw CreateException(code, &where, text);
}

// memcmp promises only the sign of its answer, so a raw 7 or -50 is narrowed to 1 or -1.
int32_t Sign(int v) { return v < 0 ? -1 : (v > 0 ? 1 : 0); }

template <class T>
int32_t CompareNumbers(const void* own, const void* other) {
    T a;
    T b;
    std::memcpy(&a, own, sizeof(T));
    std::memcpy(&b, other, sizeof(T));
    if (a > b) return 1;
    if (a < b) return -1;
    return 0;  // equal, +0 against -0, or a NaN
}

// Steps shared by both Compare forms once the other side's type, size and bytes are known.
int32_t ComparePayloads(const GUID& ownType, int32_t ownSize, const void* ownData, const GUID& otherType,
                        int32_t otherSize, const void* otherData) {
    // The order is type, then size, then content. The bytes are read only when types and sizes
    // agree and the size is not 0, so ownData may be null for an empty record. Example: 4 bytes
    // against 8 bytes of one type gives -1 whatever they hold.
    if (const int c = CompareGuid(ownType, otherType); c != 0) return Sign(c);
    if (ownSize < otherSize) return -1;
    if (ownSize > otherSize) return 1;
    if (ownSize == 0) return 0;
    // Floats compare as numbers because the order of their bytes in memory is not their numeric
    // order. The size test guards the fixed-size memcpy in CompareNumbers: a FLOAT32 payload of 3
    // bytes falls through to memcmp.
    if (ownType == ValueType_FLOAT32 && ownSize == static_cast<int32_t>(sizeof(float)))
        return CompareNumbers<float>(ownData, otherData);
    if (ownType == ValueType_FLOAT64 && ownSize == static_cast<int32_t>(sizeof(double)))
        return CompareNumbers<double>(ownData, otherData);
    return Sign(std::memcmp(ownData, otherData, static_cast<size_t>(ownSize)));
}

}  // namespace

// data_ has three states: null for an empty record, inline_ for up to kInlineSize bytes, otherwise
// a heap block owned by the record. Only the last may go to operator delete.
void CValueDataBuffer::FreeBuffer() {
    if (data_ && data_ != inline_) ::operator delete(data_);
    data_ = nullptr;
    size_ = 0;
    type_ = GUID_Null;
}

// Provides storage of exactly size bytes without filling it. With an equal size the storage and
// its old bytes stay; otherwise the old content is released before size is checked, so a negative
// size leaves the record empty.
HRESULT CValueDataBuffer::AllocBuffer(int32_t size) {
    if (data_ && size_ == size) return S_OK;
    // FreeBuffer resets type_, and Assign has already stored the new type there, so it is carried
    // across.
    const GUID type = type_;
    FreeBuffer();
    if (size < 0) return E_INVALIDARG;
    data_ = size <= kInlineSize ? static_cast<void*>(inline_) : ::operator new(static_cast<size_t>(size));
    size_ = size;
    type_ = type;
    return S_OK;
}

HRESULT CValueDataBuffer::Assign(const CValueDataBuffer& source) {
    if (&source == this) return S_OK;
    type_ = source.type_;
    const HRESULT hr = AllocBuffer(source.size_);
    if (hr < 0) return hr;
    if (size_ > 0) std::memcpy(data_, source.data_, static_cast<size_t>(size_));
    return S_OK;
}

void CValueDataBuffer::Swap(CValueDataBuffer& other) noexcept {
    if (&other == this) return;
    const bool ownInline = IsInline();
    const bool otherInline = other.IsInline();
    std::swap(type_, other.type_);
    std::swap(size_, other.size_);
    std::swap(data_, other.data_);
    uint8_t scratch[kInlineSize];
    std::memcpy(scratch, inline_, kInlineSize);
    std::memcpy(inline_, other.inline_, kInlineSize);
    std::memcpy(other.inline_, scratch, kInlineSize);
    // An inline pointer still leads into the object it came from after the swap, so it is
    // redirected to the new holder's own inline_, where the bytes have just been copied. Heap
    // pointers need no such step.
    if (ownInline) other.data_ = other.inline_;
    if (otherInline) data_ = inline_;
}

// Takes over a value that was read into a separate record. Equal sizes copy the bytes into the
// present storage, so a pointer from GetBuffer stays valid; otherwise the records trade storage
// and read is left with the old content.
void CValueDataBuffer::Adopt(const GUID& type, CValueDataBuffer& read) {
    const GUID newType = type;  // type may refer to a field of either record
    if (data_ && size_ == read.size_) {
        if (size_ > 0) std::memcpy(data_, read.data_, static_cast<size_t>(size_));
    } else {
        Swap(read);
    }
    type_ = newType;
}

// Changes the bytes and keeps the type; an empty record gets GUID_Null. fresh is filled before the
// old storage is given up, so data may point into this record.
HRESULT CValueDataBuffer::ReplaceBytes(const void* data, int32_t size) {
    if (size < 0) return E_INVALIDARG;
    if (data_ && size_ == size) {
        if (size > 0) std::memmove(data_, data, static_cast<size_t>(size));
        return S_OK;
    }
    CValueDataBuffer fresh;
    const HRESULT hr = fresh.AllocBuffer(size);
    if (hr < 0) return hr;
    if (size > 0) std::memcpy(fresh.data_, data, static_cast<size_t>(size));
    Adopt(data_ ? type_ : GUID_Null, fresh);
    return S_OK;
}

HRESULT CValueDataBuffer::GetType(const SourceLocation& where, GUID* type) const {
    if (!type) ThrowAt(where, E_POINTER, "type");
    *type = data_ ? type_ : GUID_Null;
    return S_OK;
}

// Returns the size in bytes, or a negative status for an empty record or a type other than the
// stored one. A null buffer with size 0 only asks for the size; a real buffer must match it
// exactly, so 4 stored bytes and a size of 8 throw E_INVALIDARG.
int32_t CValueDataBuffer::GetValue(const SourceLocation& where, const GUID* type, void* buffer, int32_t size) const {
    if (!data_) return E_FAIL;
    if (!type) ThrowAt(where, E_POINTER, "type");
    if (*type != type_) return E_INVALIDARG;
    if (!buffer) {
        if (size == 0) return size_;
        ThrowAt(where, E_POINTER, "data");
    }
    if (size != size_) {
        char text[64];
        std::snprintf(text, sizeof text, "GetValue-size %d dose not match data-size %d", size, size_);
        ThrowAt(where, E_INVALIDARG, text);
    }
    if (size_ > 0) std::memcpy(buffer, data_, static_cast<size_t>(size_));
    return size_;
}

HRESULT CValueDataBuffer::SetValue(const SourceLocation& where, const GUID* type, const void* data, int32_t size) {
    if (!type) ThrowAt(where, E_POINTER, "type");
    if (*type == GUID_Null) {
        // The record is cleared before the other arguments are checked, so a call that throws here
        // has still removed the old value.
        FreeBuffer();
        if (data || size != 0) ThrowAt(where, E_INVALIDARG, "GUID_Null: data == NULL && size == 0");
        return S_OK;
    }
    if (!data && size != 0) ThrowAt(where, E_POINTER, "data");
    if (data_ && size_ == size) {
        type_ = *type;
        if (size > 0) std::memmove(data_, data, static_cast<size_t>(size));
        return S_OK;
    }
    if (size < 0) {
        FreeBuffer();
        ThrowAt(where, E_INVALIDARG, "AllocBuffer(size)");
    }
    // The new storage is filled before the old one is released, so data may point into it.
    void* old = (data_ && data_ != inline_) ? data_ : nullptr;
    if (size <= kInlineSize) {
        if (size > 0) std::memmove(inline_, data, static_cast<size_t>(size));
        data_ = inline_;
    } else {
        // The allocation comes before any member changes, so if it throws the record keeps its old
        // value.
        void* block = ::operator new(static_cast<size_t>(size));
        std::memcpy(block, data, static_cast<size_t>(size));
        data_ = block;
    }
    if (old) ::operator delete(old);
    size_ = size;
    type_ = *type;
    return S_OK;
}

HRESULT CValueDataBuffer::Compare(const SourceLocation& where, IUnknown* other, int32_t* result) const {
    if (!other) TESSARY_THROW(E_POINTER, "pv");
    if (!result) TESSARY_THROW(E_POINTER, "result");
    ComPtr<IValue> value;
    HRESULT hr = other->QueryInterface(IID_IValue, value.PutVoid());
    if (hr < 0) ThrowAt(where, hr, "pv->QueryInterface(IID_IValue, (void**)&BValue)");
    GUID otherType{};
    hr = value->GetType(&otherType);
    if (hr < 0) ThrowAt(where, hr, "BValue->GetType(&BType)");
    const GUID ownType = data_ ? type_ : GUID_Null;
    if (const int c = CompareGuid(ownType, otherType); c != 0) {
        *result = Sign(c);
        return S_OK;
    }
    // The answer is a size or a negative status in one number, hence the sign test before it is
    // used as a size.
    const int32_t otherSize = value->GetValue(&otherType, nullptr, 0);
    if (otherSize < 0) ThrowAt(where, otherSize, "BValue->GetValue(BType, NULL, 0)");
    if (size_ != otherSize) {
        *result = size_ < otherSize ? -1 : 1;
        return S_OK;
    }
    TStackBuffer<1024> buffer;
    if (!buffer.Alloc(otherSize)) ThrowAt(where, E_INVALIDARG, "StackBuffer.Alloc( Size )");
    hr = value->GetValue(&otherType, buffer.Data(), otherSize);
    if (hr < 0) ThrowAt(where, hr, "BValue->GetValue(BType, Buf, Size)");
    *result = ComparePayloads(ownType, size_, data_, otherType, otherSize, buffer.Data());
    return S_OK;
}

// data must be non-null even for size 0, unlike in SetValue, which takes null together with size
// 0.
HRESULT CValueDataBuffer::Compare(const GUID* type, const void* data, int32_t size, int32_t* result) const {
    if (!data) TESSARY_THROW(E_POINTER, "refBuf");
    if (!result) TESSARY_THROW(E_POINTER, "result");
    if (!type) TESSARY_THROW(E_POINTER, "type");
    *result = ComparePayloads(data_ ? type_ : GUID_Null, size_, data_, *type, size, data);
    return S_OK;
}

// Lends the internal pointer without a copy: it is null for an empty record, may point into the
// object itself, and goes stale once the storage is replaced or freed. Either out-pointer may be
// null.
HRESULT CValueDataBuffer::GetBuffer(void** data, int64_t* size) const {
    if (data) *data = data_;
    if (size) *size = size_;
    return S_OK;
}

HRESULT CValueDataBuffer::ReadFrom(IValue* source) {
    try {
        if (!source) TESSARY_THROW(E_POINTER, "pv");
        GUID type{};
        TESSARY_CHECK_HR(source->GetType(&type), "GetType");
        int32_t size = 0;
        if (type != GUID_Null) {
            size = source->GetValue(&type, nullptr, 0);
            TESSARY_CHECK_HR(size, "GetValue");
        }
        // The value goes into a local record first, so a source that fails half-way leaves this
        // one as it was.
        CValueDataBuffer read;
        TESSARY_CHECK_HR(read.AllocBuffer(size), "GetValue");
        if (size != 0) TESSARY_CHECK_HR(source->GetValue(&type, read.data_, size), "GetValue");
        Adopt(type, read);
        return S_OK;
    }
    TESSARY_CATCH_RETURN
}

HRESULT CValueDataBuffer::ReadFrom(IValueSet* set, const GUID* key) {
    try {
        if (!set) TESSARY_THROW(E_POINTER, "pv");
        GUID type{};
        TESSARY_CHECK_HR(set->GetDataType(key, &type), "GetDataType");
        int32_t size = 0;
        if (type != GUID_Null) {
            size = set->GetValueData(key, &type, nullptr, 0);
            TESSARY_CHECK_HR(size, "GetValueData");
        }
        CValueDataBuffer read;
        TESSARY_CHECK_HR(read.AllocBuffer(size), "GetValueData");
        if (size != 0) TESSARY_CHECK_HR(set->GetValueData(key, &type, read.data_, size), "GetValueData");
        Adopt(type, read);
        return S_OK;
    }
    TESSARY_CATCH_RETURN
}

HRESULT CValueDataBuffer::WriteTo(IValue* target) const {
    if (!target) return E_POINTER;
    const GUID type = data_ ? type_ : GUID_Null;
    if (type == GUID_Null) return target->SetValue(&GUID_Null, nullptr, 0);
    return target->SetValue(&type, data_, size_);
}

HRESULT CValueDataBuffer::WriteTo(IValueSet* set, const GUID* key) const {
    if (!set) return E_POINTER;
    const GUID type = data_ ? type_ : GUID_Null;
    // GUID_Null is passed with a null pointer and size 0, the only form in which SetValue above
    // accepts it; data_ itself may be non-null here.
    if (type == GUID_Null) return set->SetValueData(key, &GUID_Null, nullptr, 0);
    return set->SetValueData(key, &type, data_, size_);
}

}  // namespace Orvane::Tessary
