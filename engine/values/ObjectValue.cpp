// Value and Read-Only Value: one typed payload behind IValue, guarded by a spin word.
#include <cstring>
#include <mutex>

#include "runtime/ComServer.h"
#include "runtime/GlobalLock.h"
#include "runtime/MemorySegment.h"
#include "runtime/Object.h"
#include "serialization/DataStream.h"
#include "values/Value.h"

namespace Orvane::Tessary {

// Keeps one typed block of bytes per object behind IValue, in a freely writable class and in one
// that takes a payload a single time. Both share a template whose methods lock the spin word, hand
// the work to the payload buffer and turn exceptions into returned codes. The writable class adds
// access to the raw bytes. SnapshotValue gives other code a private copy of a value's payload:
// directly under the lock when the object is one of these classes, otherwise through GetType and
// GetValue.
HRESULT CreateValue(IValue** value) { return CreateClassObject(CLSID_Value, IID_IValue, reinterpret_cast<void**>(value)); }

HRESULT CreateReadOnlyValue(IValue** value) {
    return CreateClassObject(CLSID_ReadOnlyValue, IID_IValue, reinterpret_cast<void**>(value));
}

// The body is empty, but a reference to the function is enough to make a linker take this object
// file out of a static library, and the class registrations at its end along with it.
void LinkValue() {}
void LinkReadOnlyValue() {}

namespace {

// The lock and payload shared by both value classes; also what SnapshotValue finds.
class CValuePayload {
public:
    virtual ~CValuePayload() = default;

    // Type and bytes are copied under one lock, so they belong together even while another thread
    // calls SetValue. An empty payload clears out, so nothing of its earlier contents is left.
    HRESULT SnapshotPayload(CValueDataBuffer* out) {
        std::lock_guard<CSpinWord> guard(lock_);
        if (data_.IsEmpty()) {
            out->FreeBuffer();
            return S_OK;
        }
        return out->Assign(data_);
    }

protected:
    CSpinWord lock_;
    CValueDataBuffer data_;
};

// Derived is the concrete class, which Clone needs to create an object of the same kind. Faces are
// the interfaces that one concrete class has beyond the common ones.
template <class Derived, class... Faces>
class TValueObject : public TObject<IValue, CObjectNameImpl, TClassInfoImpl<Derived>, IComparable, ICloneable, Faces...>,
                     public CValuePayload {
public:
    // The result is a byte count or, when negative, an error code. SnapshotValue relies on this
    // when it passes a null buffer with size 0 to learn how much to allocate.
    int32_t GetValue(const GUID* type, void* buffer, int32_t size) override {
        try {
            std::lock_guard<CSpinWord> guard(lock_);
            return data_.GetValue(TESSARY_HERE, type, buffer, size);
        }
        TESSARY_CATCH_RETURN
    }

    HRESULT SetValue(const GUID* type, const void* data, int32_t size) override {
        try {
            std::lock_guard<CSpinWord> guard(lock_);
            return data_.SetValue(TESSARY_HERE, type, data, size);
        }
        TESSARY_CATCH_RETURN
    }

    HRESULT GetType(GUID* type) override {
        try {
            std::lock_guard<CSpinWord> guard(lock_);
            return data_.GetType(TESSARY_HERE, type);
        }
        TESSARY_CATCH_RETURN
    }

    // Compares a copy of the own payload, so that no lock is held while the other value
    // is read (comparing a value with itself, or two values crosswise, completes).
    HRESULT Compare(IUnknown* other, int32_t* result) override {
        try {
            CValueDataBuffer own;
            TESSARY_CHECK_HR(SnapshotPayload(&own), "Compare");
            return own.Compare(TESSARY_HERE, other, result);
        }
        TESSARY_CATCH_RETURN
    }

    // A new object of the same class with a copy of the payload; the name is not copied.
    HRESULT Clone(const GUID& riid, void** ppv) override {
        try {
            TESSARY_CHECK_POINTER(ppv);
            ComPtr<IValue> clone(new Derived());
            Derived* object = static_cast<Derived*>(clone.Get());
            {
                // Only the source is locked, since no other thread can know the clone yet. Assign
                // fills the clone's buffer directly, past SetValue, and the block ends before
                // QueryInterface so that the lock is not held there.
                std::lock_guard<CSpinWord> guard(lock_);
                TESSARY_CHECK_HR(object->data_.Assign(data_), "CloneObject->mData.Assign(mData)");
            }
            return clone->QueryInterface(riid, ppv);
        }
        TESSARY_CATCH_RETURN
    }

protected:
    ~TValueObject() override = default;
};

class CValue final : public TValueObject<CValue, IMemorySegment32, IDataStream> {
public:
    static constexpr GUID kClassId = CLSID_Value;
    static constexpr const char* kClassName = "Value";

    HRESULT QueryInterface(const GUID& riid, void** ppv) override {
        return QueryInterfaceTable(riid, ppv,
                                   {TESSARY_QI_ENTRY(IValue), TESSARY_QI_ENTRY(IObjectName), TESSARY_QI_ENTRY(IClassInfo),
                                    TESSARY_QI_ENTRY(IComparable), TESSARY_QI_ENTRY(ICloneable),
                                    TESSARY_QI_ENTRY(IMemorySegment32), TESSARY_QI_ENTRY(IDataStream),
                                    TESSARY_QI_ENTRY_VIA(ISequentialDataStream, IDataStream)});
    }

    // The pointer stays valid only until the payload's storage is next replaced.
    HRESULT GetSegm32(void** ppAddr, int64_t* pSize) override {
        // The lock covers fetching the address and size, not what the caller later does through
        // the pointer.
        std::lock_guard<CSpinWord> guard(lock_);
        return data_.GetBuffer(ppAddr, pSize);
    }

    HRESULT Read(void*, uint32_t, uint32_t*) override { return NotSupported("Read"); }
    HRESULT Write(const void*, uint32_t, uint32_t*) override { return NotSupported("Write"); }
    HRESULT SetPosition(int64_t) override { return NotSupported("SetPosition"); }
    HRESULT GetPosition(int64_t*) override { return NotSupported("GetPosition"); }
    HRESULT GetAccessFlags(int32_t*) override { return NotSupported("GetAccessFlags"); }

    // Same size keeps the bytes; another size gives new storage of undefined contents.
    HRESULT SetSize(int64_t size) override {
        try {
            // The unsigned cast refuses negative sizes as well: -1 becomes 0xFFFFFFFFFFFFFFFF, far
            // above the limit. What passes fits the int32_t cast below.
            if (static_cast<uint64_t>(size) > 0x7FFFFFFFu) TESSARY_THROW(E_INVALIDARG, "size too large");
            std::lock_guard<CSpinWord> guard(lock_);
            TESSARY_CHECK_HR(data_.AllocBuffer(static_cast<int32_t>(size)), "AllocBuffer(size)");
            return S_OK;
        }
        TESSARY_CATCH_RETURN
    }

    HRESULT GetSize(int64_t* pSize) override {
        try {
            TESSARY_CHECK_POINTER(pSize);
            std::lock_guard<CSpinWord> guard(lock_);
            *pSize = data_.Size();
            return S_OK;
        }
        TESSARY_CATCH_RETURN
    }

    HRESULT CopyTo(void* pData, int64_t startIndex, int64_t count) override {
        try {
            TESSARY_CHECK_POINTER(pData);
            std::lock_guard<CSpinWord> guard(lock_);
            const uint64_t start = static_cast<uint64_t>(startIndex);
            const uint64_t n = static_cast<uint64_t>(count);
            const uint64_t size = static_cast<uint64_t>(data_.Size());
            // The start must lie inside the payload, so a start equal to the size fails even for a
            // count of 0. The middle test keeps start + n from wrapping: with a start below
            // 0x80000000 the largest sum is 0xFFFFFFFFFFFFFFFE. With size 10, start 4 and count 6
            // pass, while start 4 and count 7 fail.
            if (!(start < size && n <= 0xFFFFFFFF7FFFFFFFull && start + n <= size))
                TESSARY_THROW(E_INVALIDARG, "startIndex, size");
            if (n > 0) std::memcpy(pData, static_cast<const uint8_t*>(data_.Data()) + start, static_cast<size_t>(n));
            return S_OK;
        }
        TESSARY_CATCH_RETURN
    }

    // The payload becomes exactly the copied bytes; the type stays; truncate is ignored.
    HRESULT CopyFrom(const void* pData, int64_t startIndex, int64_t count, bool /*truncate*/) override {
        try {
            TESSARY_CHECK_POINTER(pData);
            // Writing at an offset is refused because the copied bytes replace the whole payload.
            // The cast turns a negative count into a huge one, which fails the same test.
            if (startIndex != 0 || static_cast<uint64_t>(count) > 0x7FFFFFFFu)
                TESSARY_THROW(E_INVALIDARG, "startIndex, size");
            std::lock_guard<CSpinWord> guard(lock_);
            TESSARY_CHECK_HR(data_.ReplaceBytes(pData, static_cast<int32_t>(count)), "AllocBuffer(size)");
            return S_OK;
        }
        TESSARY_CATCH_RETURN
    }

private:
    // Throws and catches in one place, so the unsupported stream methods fail with E_NOTIMPL like
    // other errors here and no exception leaves the interface.
    static HRESULT NotSupported(const char* name) {
        try {
            TESSARY_THROW(E_NOTIMPL, name);
        }
        TESSARY_CATCH_RETURN
    }
};

class CReadOnlyValue final : public TValueObject<CReadOnlyValue> {
public:
    static constexpr GUID kClassId = CLSID_ReadOnlyValue;
    static constexpr const char* kClassName = "ReadOnlyValue";

    HRESULT QueryInterface(const GUID& riid, void** ppv) override {
        return QueryInterfaceTable(riid, ppv,
                                   {TESSARY_QI_ENTRY(IValue), TESSARY_QI_ENTRY(IComparable), TESSARY_QI_ENTRY(ICloneable),
                                    TESSARY_QI_ENTRY(IObjectName), TESSARY_QI_ENTRY(IClassInfo)});
    }

    // Set once: refused as soon as the payload holds storage.
    HRESULT SetValue(const GUID* type, const void* data, int32_t size) override {
        try {
            std::lock_guard<CSpinWord> guard(lock_);
            // Test and store share one lock; otherwise two threads could both find the payload
            // empty and both write it. A clone of a filled object is already filled, so it refuses
            // here too.
            if (!data_.IsEmpty()) TESSARY_THROW(E_ACCESSDENIED, "Value is Readonly");
            return data_.SetValue(TESSARY_HERE, type, data, size);
        }
        TESSARY_CATCH_RETURN
    }
};

}  // namespace

// Tries the cheap ways first: a cast of the given pointer, then a cast of the IValue face it
// answers, and only then the public IValue methods for a foreign implementation.
HRESULT SnapshotValue(IUnknown* value, CValueDataBuffer* out) {
    if (!value || !out) return E_POINTER;
    if (auto* payload = dynamic_cast<CValuePayload*>(value)) return payload->SnapshotPayload(out);
    ComPtr<IValue> face;
    HRESULT hr = value->QueryInterface(IID_IValue, face.PutVoid());
    if (hr < 0) return hr;
    if (auto* payload = dynamic_cast<CValuePayload*>(face.Get())) return payload->SnapshotPayload(out);
    GUID type{};
    hr = face->GetType(&type);
    if (hr < 0) return hr;
    // A null type means an empty value, so out is emptied, just as SnapshotPayload does for its
    // own classes.
    if (type == GUID_Null) {
        out->FreeBuffer();
        return S_OK;
    }
    const int32_t size = face->GetValue(&type, nullptr, 0);
    if (size < 0) return size;
    // The bytes go into a local buffer first, so out keeps its old contents if the allocation or
    // the second GetValue fails.
    CValueDataBuffer read;
    hr = read.AllocBuffer(size);
    if (hr < 0) return hr;
    // A size of 0 needs no second call; out then receives the type with no bytes.
    if (size > 0) {
        hr = face->GetValue(&type, read.Data(), size);
        if (hr < 0) return hr;
    }
    out->FreeBuffer();
    out->Adopt(type, read);
    return S_OK;
}

// Value is pushed first, so the class chain lists Read-Only Value before it.
TESSARY_REGISTER_CLASS(CValue, CLSID_Value, "Value")
TESSARY_REGISTER_CLASS(CReadOnlyValue, CLSID_ReadOnlyValue, "Read-Only Value")

}  // namespace Orvane::Tessary
