// MemoryStream: a growable byte stream over one memory segment, or a view on a foreign one.
#include <pthread.h>

#include <algorithm>
#include <atomic>
#include <cstring>
#include <thread>

#include "runtime/ComServer.h"
#include "runtime/GlobalSingleton.h"
#include "runtime/Object.h"
#include "serialization/MemoryStream.h"
#include "serialization/ValueSerializer.h"
#include "values/StackBuffer.h"
#include "values/TypedAccessors.h"
#include "values/Value.h"
#include "values/ValueSet.h"

namespace Orvane::Tessary {

// The stream handed out has no segment yet. Create1 or Open1 must succeed before it can be read or
// written.
HRESULT CreateMemoryStream(IMemoryStream** out) {
    return CreateClassObject(CLSID_MemoryStream, IID_IMemoryStream, reinterpret_cast<void**>(out));
}

// Does nothing when called. A reference to it makes the linker take this object file out of a
// static library, along with the class registration at its end.
void LinkMemoryStream() {}

namespace {

// Number of coming lock attempts that are to fail, shared by all streams in the process and set
// through FailMemoryStreamLocks.
std::atomic<int32_t> gbFailedLocksToCome{0};

// Uses up one requested failure. When another thread changes the counter first,
// compare_exchange_weak reloads n and the loop tests it again, so the counter never drops below 0.
// With a count of 2, exactly two attempts fail and later ones proceed.
bool InjectedLockFailure() {
    int32_t n = gbFailedLocksToCome.load();
    while (n > 0) {
        if (gbFailedLocksToCome.compare_exchange_weak(n, n - 1)) return true;
    }
    return false;
}

// Create1 never asks the allocator for less than this, even when the caller names a smaller
// initial size.
constexpr int64_t kMinSegment = 1024;
// Upper limit, 8388608 bytes, for the spare room that Resize adds when no growBy was given.
constexpr int64_t kMaxAutoGrowth = 0x800000;
constexpr int32_t kFlagsCreated = DataStreamAccess_Read | DataStreamAccess_Write;
constexpr int32_t kFlagsReadOnlyView = DataStreamAccess_Read | DataStreamAccess_ReadOnlyView;

// A recursive lock: a plain mutex, the owning thread and a recursion count. Enter answers
// false when the mutex cannot be taken.
class CStreamLock {
public:
    CStreamLock() { pthread_mutex_init(&mutex_, nullptr); }
    ~CStreamLock() { pthread_mutex_destroy(&mutex_); }
    CStreamLock(const CStreamLock&) = delete;
    CStreamLock& operator=(const CStreamLock&) = delete;

    bool Enter() { return Take(false); }
    bool TryEnter() { return Take(true); }
    // Must be called by the owning thread, once for each successful Enter or TryEnter. The owner
    // is cleared before the mutex is released; done afterwards, it could wipe out the id that the
    // next owner has just stored.
    void Leave() {
        if (--depth_ == 0) {
            owner_.store(std::thread::id{});
            pthread_mutex_unlock(&mutex_);
        }
    }
    // Reliable without the mutex: a thread's own id is stored and cleared by that thread alone, so
    // no other thread can change the answer.
    bool HeldByCurrentThread() const { return owner_.load() == std::this_thread::get_id(); }

private:
    bool Take(bool tryOnly) {
        if (InjectedLockFailure()) return false;
        const std::thread::id self = std::this_thread::get_id();
        // Only the owner can see its own id here, so depth_ is raised without touching the mutex.
        // Locking the plain mutex a second time would deadlock.
        if (owner_.load() == self) {
            // A full counter is reported as a failed attempt, since one more step would overflow
            // it and break the pairing with Leave.
            if (depth_ == INT32_MAX) return false;
            ++depth_;
            return true;
        }
        if ((tryOnly ? pthread_mutex_trylock(&mutex_) : pthread_mutex_lock(&mutex_)) != 0) return false;
        owner_.store(self);
        depth_ = 1;
        return true;
    }

    pthread_mutex_t mutex_;
    std::atomic<std::thread::id> owner_{};
    int32_t depth_ = 0;  // touched by the owner only
};

// Bytes live in segment_, with address_ and capacity_ describing the usable part and length_ the
// part that holds data. Create1 allocates a segment that Resize can replace, while Open1 looks at
// a segment owned elsewhere. Operations on the bytes run under a CHold, which takes the recursive
// lock_ and refuses a disposed stream; simple getters read the atomics without it. holds_ counts
// running operations and LockObject calls, and Dispose refuses to release the memory while any
// remain.
class MemoryStream final
    : public TObject<IMemoryStream, IObjectLock, IDisposable, IComparable, ICloneable, IMemorySegment32, IValue,
                     IValueSerializable, CObjectNameImpl, TClassInfoImpl<MemoryStream>> {
public:
    static constexpr GUID kClassId = CLSID_MemoryStream;
    static constexpr const char* kClassName = "MemoryStream";

    HRESULT QueryInterface(const GUID& riid, void** ppv) override {
        return QueryInterfaceTable(
            riid, ppv,
            {TESSARY_QI_ENTRY(IMemoryStream), TESSARY_QI_ENTRY(IDataStream), TESSARY_QI_ENTRY(ISequentialDataStream),
             TESSARY_QI_ENTRY(IObjectLock), TESSARY_QI_ENTRY(IDisposable), TESSARY_QI_ENTRY(IComparable),
             TESSARY_QI_ENTRY(ICloneable), TESSARY_QI_ENTRY(IMemorySegment32), TESSARY_QI_ENTRY(IValue),
             TESSARY_QI_ENTRY(IValueSerializable), TESSARY_QI_ENTRY(IObjectName), TESSARY_QI_ENTRY(IClassInfo)});
    }

    // ISequentialDataStream ----------------------------------------------------------------

    HRESULT Read(void* pBuf, uint32_t count, uint32_t* read) override {
        try {
            CHold hold(*this, "Read");
            TESSARY_CHECK(pBuf != nullptr, E_POINTER, "pBuf");
            CheckCreated();
            CheckReadable();
            const int64_t position = position_.load();
            const int64_t length = length_.load();
            // At the end this answers E_NO_MORE_ITEMS even for a count of 0.
            if (position >= length) {
                if (read) *read = 0;
                return E_NO_MORE_ITEMS;
            }
            const uint32_t n = static_cast<uint32_t>(std::min<int64_t>(count, length - position));
            // Checked before anything is copied, so the position stays put. With length 10,
            // position 8 and count 5, only 2 bytes are available: a caller without read gets
            // E_FAIL, one with read gets 2 bytes and S_FALSE.
            if (!read && n < count) TESSARY_THROW(E_FAIL, "Wrong size");
            if (read) *read = n;
            std::memcpy(pBuf, address_ + position, n);
            position_.store(position + n);
            return n == count ? S_OK : S_FALSE;
        }
        TESSARY_CATCH_RETURN
    }

    HRESULT Write(const void* pBuf, uint32_t count, uint32_t* written) override {
        try {
            if (written) *written = 0;
            CHold hold(*this, "Write");
            TESSARY_CHECK(pBuf != nullptr, E_POINTER, "pBuf");
            CheckCreated();
            CheckWritable();
            const int64_t position = position_.load();
            const int64_t end = position + count;
            // Must come before the copy, because Resize replaces address_ as well as capacity_.
            if (end > capacity_) Resize(end);
            if (count > 0) std::memmove(address_ + position, pBuf, count);
            position_.store(end);
            length_.store(end);
            if (written) *written = count;
            return S_OK;
        }
        TESSARY_CATCH_RETURN
    }

    // IDataStream --------------------------------------------------------------------------

    HRESULT SetSize(int64_t size) override {
        try {
            CHold hold(*this, "SetSize");
            CheckCreated();
            CheckWritable();
            TESSARY_CHECK(size >= 0, E_INVALIDARG, "size");
            if (size > capacity_) Resize(size);
            const int64_t length = length_.load();
            // The bytes between length and capacity can still hold data from before an earlier
            // shrink, so they are cleared before they become part of the stream.
            if (size > length) std::memset(address_ + length, 0, static_cast<size_t>(size - length));
            length_.store(size);
            // Keeps the position from lying beyond the new end.
            if (position_.load() > size) position_.store(size);
            return S_OK;
        }
        TESSARY_CATCH_RETURN
    }

    // Reads the atomic length without the lock, so it does not wait for a thread that holds the
    // stream. A stream not created yet reports 0.
    HRESULT GetSize(int64_t* pSize) override {
        try {
            CheckNotDisposed("GetSize");
            TESSARY_CHECK_POINTER(pSize);
            *pSize = length_.load();
            return S_OK;
        }
        TESSARY_CATCH_RETURN
    }

    HRESULT SetPosition(int64_t position) override {
        try {
            CHold hold(*this, "SetPosition");
            CheckCreated();
            // The casts fold both bounds into one test: a negative position becomes a huge
            // unsigned number and is refused like one past the end. A position equal to the length
            // is accepted.
            if (static_cast<uint64_t>(position) > static_cast<uint64_t>(length_.load())) TESSARY_THROW(E_INVALIDARG, "");
            position_.store(position);
            return S_OK;
        }
        TESSARY_CATCH_RETURN
    }

    HRESULT GetPosition(int64_t* pPos) override {
        try {
            CheckNotDisposed("GetPosition");
            TESSARY_CHECK_POINTER(pPos);
            *pPos = position_.load();
            return S_OK;
        }
        TESSARY_CATCH_RETURN
    }

    HRESULT GetAccessFlags(int32_t* pFlags) override {
        try {
            CheckNotDisposed("GetAccessFlags");
            TESSARY_CHECK_POINTER(pFlags);
            *pFlags = flags_.load();
            return S_OK;
        }
        TESSARY_CATCH_RETURN
    }

    HRESULT CopyTo(void* pData, int64_t startIndex, int64_t size) override {
        try {
            CHold hold(*this, "CopyTo");
            CheckCreated();
            CheckReadable();
            const int64_t length = length_.load();
            // Written as a subtraction so that startIndex + size cannot overflow before the range
            // is known to be valid.
            if (startIndex < 0 || size < 0 || startIndex > length || size > length - startIndex)
                TESSARY_THROW(E_INVALIDARG, "startIndex or/and size");
            if (size > 0) {
                TESSARY_CHECK(pData != nullptr, E_POINTER, "pData");
                std::memcpy(pData, address_ + startIndex, static_cast<size_t>(size));
            }
            position_.store(startIndex + size);
            return S_OK;
        }
        TESSARY_CATCH_RETURN
    }

    HRESULT CopyFrom(const void* pData, int64_t startIndex, int64_t size, bool truncate) override {
        try {
            CHold hold(*this, "CopyFrom");
            TESSARY_CHECK(pData != nullptr, E_POINTER, "pData");
            CheckCreated();
            CheckWritable();
            if (startIndex < 0 || size < 0 || size > INT64_MAX - startIndex)
                TESSARY_THROW(E_INVALIDARG, "startIndex or/and size");
            const int64_t end = startIndex + size;
            // Growth comes first, since the gap and the data below must be written to the new
            // segment.
            if (end > capacity_) Resize(end);
            const int64_t length = length_.load();
            // A start past the end opens a gap, which reads as zeros.
            if (startIndex > length) std::memset(address_ + length, 0, static_cast<size_t>(startIndex - length));
            if (size > 0) std::memmove(address_ + startIndex, pData, static_cast<size_t>(size));
            // With length 10, a copy of 5 bytes to 15 clears bytes 10 to 14 and ends at 20, the
            // new length. A copy of 5 bytes to 0 keeps the length at 10, or cuts it to 5 with
            // truncate.
            length_.store(truncate ? end : std::max(length, end));
            position_.store(end);
            return S_OK;
        }
        TESSARY_CATCH_RETURN
    }

    // IMemoryStream ------------------------------------------------------------------------

    HRESULT Create1(IMemoryAllocator32* pAllocator, int64_t initialSize, int64_t growBy) override {
        try {
            CHold hold(*this, "Create1");
            TESSARY_CHECK(!segment_, E_ACCESSDENIED, "Already created");
            if (growBy > 0) growBy_ = growBy;
            // Without an initial size the growth step is used, and the minimum applies last. An
            // initialSize of 100 gives 1024, and an initialSize of 0 with growBy 4096 gives 4096.
            int64_t size = initialSize > 0 ? initialSize : growBy_;
            size = std::max(size, kMinSegment);
            ComPtr<IMemoryAllocator32> allocator(pAllocator);
            if (!allocator) {
                IGlobalSingleton* singleton = GetGlobalSingleton();
                TESSARY_CHECK(singleton != nullptr, E_ACCESSDENIED, "CreateSingletonMemoryAllocator");
                TESSARY_CHECK_HR(singleton->GetClassObject(CLSID_CommonMemoryAllocator32, IID_IMemoryAllocator32,
                                                           allocator.PutVoid()),
                                 "CreateSingletonMemoryAllocator");
            }
            ComPtr<IMemorySegment32> segment;
            TESSARY_CHECK_HR(allocator->AllocMemorySegment32(size, 0, 0, IID_IMemorySegment32, segment.PutVoid()),
                             "AllocMemorySegment32");
            void* address = nullptr;
            int64_t capacity = 0;
            // The capacity is taken from the segment itself, not from the size that was requested.
            TESSARY_CHECK_HR(segment->GetSegm32(&address, &capacity), "GetSegm32");
            // The segment members change only after every call that can fail has succeeded, so
            // address_ and capacity_ always match segment_.
            allocator_ = allocator;
            segment_ = segment;
            address_ = static_cast<uint8_t*>(address);
            capacity_ = capacity;
            flags_.store(kFlagsCreated);
            position_.store(0);
            length_.store(0);
            return S_OK;
        }
        TESSARY_CATCH_RETURN
    }

    // Makes the stream a view on the caller's segment without copying, and holds a reference to
    // keep it alive. No allocator is set here, so a view opened on a fresh object can be written
    // up to its capacity but cannot grow beyond it.
    HRESULT Open1(IMemorySegment32* pSegm, int64_t startIndex, int64_t size, bool writable) override {
        try {
            CHold hold(*this, "Open1");
            TESSARY_CHECK(pSegm != nullptr, E_POINTER, "pSegm");
            // A view on itself would hold itself alive.
            TESSARY_CHECK(pSegm != static_cast<IMemorySegment32*>(this), E_INVALIDARG, "pSegm");
            void* address = nullptr;
            int64_t segmentSize = 0;
            TESSARY_CHECK_HR(pSegm->GetSegm32(&address, &segmentSize), "GetSegm32");
            if (size < 0) size = segmentSize;
            if (startIndex < 0 || startIndex > segmentSize) TESSARY_THROW(E_INVALIDARG, "startIndex");
            if (size > segmentSize - startIndex) TESSARY_THROW(E_INVALIDARG, "size");
            segment_ = ComPtr<IMemorySegment32>(pSegm);
            address_ = static_cast<uint8_t*>(address) + startIndex;
            // The view may extend to the end of the segment, which can be more than size. For a
            // segment of 1000 bytes, startIndex 100 and size 50, the length is 50 and the capacity
            // 900.
            capacity_ = segmentSize - startIndex;
            flags_.store(writable ? kFlagsCreated : kFlagsReadOnlyView);
            position_.store(0);
            length_.store(size);
            return S_OK;
        }
        TESSARY_CATCH_RETURN
    }

    HRESULT SetAccessFlags(int32_t flags, int32_t mask) override {
        try {
            CHold hold(*this, "SetAccessFlags");
            // Bits set in mask are taken from flags and the others keep their value. Passing 0
            // with the write bit as mask turns writing off and leaves reading as it was.
            flags_.store((flags & mask) | (flags_.load() & ~mask));
            return S_OK;
        }
        TESSARY_CATCH_RETURN
    }

    // IObjectLock: the mode word is ignored ----------------------------------------------

    HRESULT LockObject(uint32_t /*mode*/) override {
        try {
            CheckNotDisposed("LockObject");
            if (!lock_.Enter()) TESSARY_THROW(E_FAIL, "LockObject()");
            // The count is what makes Dispose refuse on the thread that holds the lock, where
            // TryEnter alone would succeed.
            holds_.fetch_add(1);
            return S_OK;
        }
        TESSARY_CATCH_RETURN
    }

    HRESULT UnlockObject() override {
        try {
            // Leave does not check its caller, so a thread that is not the owner has to be turned
            // away here.
            if (!lock_.HeldByCurrentThread()) TESSARY_THROW(E_FAIL, "UnlockObject()");
            // The count goes down while the lock is still held. Once the lock is free, a Dispose
            // on another thread must not find a leftover hold.
            holds_.fetch_sub(1);
            lock_.Leave();
            return S_OK;
        }
        TESSARY_CATCH_RETURN
    }

    // IDisposable ------------------------------------------------------------------------

    HRESULT Dispose() override {
        try {
            if (disposed_.load()) return S_OK;
            if (!lock_.TryEnter()) TESSARY_THROW(E_ACCESSDENIED, "Dispose by locked object");
            CLeave leave(lock_);
            // The lock is recursive, so TryEnter also succeeds inside this thread's own LockObject
            // or running operation. The hold count detects that case and keeps the memory from
            // vanishing under it.
            if (holds_.load() > 0) TESSARY_THROW(E_ACCESSDENIED, "Dispose by locked object");
            // Set before the memory is released, so that the getters which take no lock refuse
            // from this point on.
            disposing_.store(true);
            segment_.Reset();
            allocator_.Reset();
            address_ = nullptr;
            capacity_ = 0;
            disposed_.store(true);
            return S_OK;
        }
        TESSARY_CATCH_RETURN
    }

    HRESULT IsDisposed() override { return disposed_.load() ? S_OK : S_FALSE; }

    // IComparable --------------------------------------------------------------------------

    HRESULT Compare(IUnknown* pv, int32_t* result) override {
        try {
            TESSARY_CHECK(pv != nullptr, E_POINTER, "pv");
            TESSARY_CHECK(result != nullptr, E_POINTER, "result");
            ComPtr<IDataStream> other;
            TESSARY_CHECK_HR(pv->QueryInterface(IID_IDataStream, other.PutVoid()), "query IDataStream");
            // The same object is equal to itself, and answering here avoids copying its bytes.
            if (other.Get() == static_cast<IDataStream*>(this)) {
                *result = 0;
                return S_OK;
            }
            int64_t otherLength = 0;
            TESSARY_CHECK_HR(other->GetSize(&otherLength), "GetSize");
            {
                CHold hold(*this, "Compare");
                const int64_t length = length_.load();
                // Different lengths, or two empty streams, settle the result without fetching any
                // bytes.
                if (length != otherLength || length == 0) {
                    *result = length < otherLength ? -1 : length > otherLength ? 1 : 0;
                    return S_OK;
                }
            }
            // The other's bytes are fetched without this stream's lock, so that two streams
            // compared crosswise on two threads cannot wait for each other.
            TStackBuffer<2048> buffer;
            if (!buffer.Alloc(otherLength)) TESSARY_THROW(E_INVALIDARG, "GetSize");
            TESSARY_CHECK_HR(other->CopyTo(buffer.Data(), 0, otherLength), "CopyTo");
            CHold hold(*this, "Compare");
            CheckCreated();
            // The lock was given up while the other stream was read, so the length may have
            // changed. It is read again before memcmp, which must not run past either block.
            const int64_t length = length_.load();
            if (length != otherLength) {
                *result = length < otherLength ? -1 : 1;
                return S_OK;
            }
            // memcmp compares the bytes as unsigned and promises only the sign of its result,
            // hence the reduction to -1, 0 or 1.
            const int c = std::memcmp(address_, buffer.Data(), static_cast<size_t>(length));
            *result = c < 0 ? -1 : c > 0 ? 1 : 0;
            return S_OK;
        }
        TESSARY_CATCH_RETURN
    }

    // ICloneable: a copy of the segment; a view's clone starts at the view's offset --------

    HRESULT Clone(const GUID& riid, void** ppv) override {
        try {
            TESSARY_CHECK(ppv != nullptr, E_POINTER, "ppv");
            ComPtr<MemoryStream> copy(new MemoryStream());
            {
                CHold hold(*this, "Clone");
                CheckCreated();
                ComPtr<ICloneable> cloneable;
                TESSARY_CHECK_HR(segment_->QueryInterface(IID_ICloneable, cloneable.PutVoid()), "query ICloneable");
                void* segmentAddress = nullptr;
                TESSARY_CHECK_HR(segment_->GetSegm32(&segmentAddress, nullptr), "GetSegm32");
                // Distance of this stream's first byte from the start of the segment: 0 after
                // Create1, startIndex for a view. Cloning copies the whole segment, so the same
                // distance is applied to the copy. With an offset of 100 and a cloned segment of
                // 1000 bytes, the clone has a capacity of 900.
                const int64_t offset = address_ - static_cast<uint8_t*>(segmentAddress);
                ComPtr<IMemorySegment32> segment;
                TESSARY_CHECK_HR(cloneable->Clone(IID_IMemorySegment32, segment.PutVoid()), "Clone");
                void* address = nullptr;
                int64_t size = 0;
                TESSARY_CHECK_HR(segment->GetSegm32(&address, &size), "GetSegm32");
                const int64_t length = length_.load();
                // The cloned segment reports its own size, which must still cover the offset and
                // the length before the clone may point into it.
                if (size - offset < length) TESSARY_THROW(E_UNEXPECTED, "Size");
                // The copy is not known to other threads yet, so its members are set without its
                // lock. The source's lock is held so that they all belong to one state.
                copy->segment_ = segment;
                copy->allocator_ = allocator_;
                copy->address_ = static_cast<uint8_t*>(address) + offset;
                copy->capacity_ = size - offset;
                copy->position_.store(position_.load());
                copy->length_.store(length);
                copy->growBy_ = growBy_;
                copy->flags_.store(flags_.load());
            }
            // The caller receives its own reference here. If riid is not supported, the local
            // reference is the last one and the copy is destroyed.
            TESSARY_CHECK_HR(copy->QueryInterface(riid, ppv), "QueryInterface");
            return S_OK;
        }
        TESSARY_CATCH_RETURN
    }

    // IMemorySegment32: the written bytes -------------------------------------------------

    HRESULT GetSegm32(void** ppAddr, int64_t* pSize) override {
        try {
            CHold hold(*this, "GetSegm32");
            const bool created = segment_.Get() != nullptr;
            if (ppAddr) *ppAddr = created ? address_ : nullptr;
            if (pSize) *pSize = created ? length_.load() : 0;
            return created ? S_OK : S_FALSE;
        }
        TESSARY_CATCH_RETURN
    }

    // IValue: an opaque value of the first length bytes ---------------------------------

    int32_t GetValue(const GUID* type, void* buffer, int32_t size) override {
        try {
            CheckNotDisposed("GetValue");
            CheckOpaque(type);
            CHold hold(*this, "GetValue");
            CheckCreated();
            CheckReadable();
            const int64_t length = length_.load();
            if (length > INT32_MAX) TESSARY_THROW(E_INVALIDARG, "Wrong size");
            if (!buffer) return static_cast<int32_t>(length);
            if (size != length) TESSARY_THROW(E_INVALIDARG, "Wrong size");
            if (length > 0) std::memcpy(buffer, address_, static_cast<size_t>(length));
            return static_cast<int32_t>(length);
        }
        TESSARY_CATCH_RETURN
    }

    // Replaces the whole content, whatever the position was, and rewinds to 0. A size of 0 empties
    // the stream but still needs a non-null data pointer.
    HRESULT SetValue(const GUID* type, const void* data, int32_t size) override {
        try {
            CheckNotDisposed("SetValue");
            CheckOpaque(type);
            TESSARY_CHECK(data != nullptr, E_POINTER, "data");
            TESSARY_CHECK(size >= 0, E_INVALIDARG, "Wrong size");
            CHold hold(*this, "SetValue");
            CheckCreated();
            CheckWritable();
            if (size > capacity_) Resize(size);
            if (size > 0) std::memmove(address_, data, static_cast<size_t>(size));
            length_.store(size);
            position_.store(0);
            return S_OK;
        }
        TESSARY_CATCH_RETURN
    }

    HRESULT GetType(GUID* type) override {
        try {
            TESSARY_CHECK(type != nullptr, E_POINTER, "type");
            *type = ValueType_Opaque;
            return S_OK;
        }
        TESSARY_CATCH_RETURN
    }

    // IValueSerializable: the bytes as one opaque value of the default bundle ------------

    HRESULT SerializeValue(IValueSerializerWriter* pv) override {
        try {
            TESSARY_CHECK(pv != nullptr, E_POINTER, "pv");
            ComPtr<IValueSet> elements;
            TESSARY_CHECK_HR(pv->GetObject(&SerializerCmd_ObtainValues, &GUID_Null, &IID_IValueSet, elements.PutVoid()),
                             "From");
            // The stream hands over its own object as the value under ValueType_Opaque, not a
            // separate copy of its bytes.
            TESSARY_CHECK_HR(elements->SetValueGUID(&ValueType_Opaque, GetIdentity()), "SetValueGUID");
            return S_OK;
        }
        TESSARY_CATCH_RETURN
    }

    // A stream that is not created yet is created first; the stored bytes are always copied,
    // never viewed in place (the stored value's storage can move).
    HRESULT DeserializeValue(IValueSerializerReader* pv) override {
        try {
            TESSARY_CHECK(pv != nullptr, E_POINTER, "pv");
            ComPtr<IValueSet> elements;
            TESSARY_CHECK_HR(pv->GetObject(&SerializerCmd_ObtainValues, &GUID_Null, &IID_IValueSet, elements.PutVoid()),
                             "From");
            ComPtr<IValue> stored;
            TESSARY_CHECK_HR(elements->GetValueGUID(&ValueType_Opaque, &IID_IValue, stored.PutVoid()), "GetValueGUID");
            bool created;
            {
                // The hold covers only this test, so the lock is not kept while the stored value
                // is asked for its size.
                CHold hold(*this, "DeserializeValue");
                created = segment_.Get() != nullptr;
            }
            if (!created) {
                // A null buffer makes GetValue return the size alone. A failure comes back as a
                // negative number, which is why the same variable can be checked as an HRESULT.
                const int32_t size = stored->GetValue(&ValueType_Opaque, nullptr, 0);
                TESSARY_CHECK_HR(size, "GetValue");
                TESSARY_CHECK_HR(Create1(nullptr, size, 0), "Create1");
            }
            TESSARY_CHECK_HR(CopyValue(stored.Get(), static_cast<IValue*>(this)), "CopyValue");
            return S_OK;
        }
        TESSARY_CATCH_RETURN
    }

    ~MemoryStream() override {
        // Same order as in Dispose: the segment goes before the allocator that may have supplied
        // it. After a Dispose both are already empty.
        segment_.Reset();
        allocator_.Reset();
    }

private:
    // Holds the lock and one hold for an operation; refuses a disposed stream.
    class CHold {
    public:
        CHold(MemoryStream& s, const char* operation) : s_(s) {
            if (!s_.lock_.Enter()) TESSARY_THROW(E_FAIL, "Lock");
            s_.holds_.fetch_add(1);
            // Tested only with the lock held. Dispose works under the same lock, so a stream found
            // alive here stays alive until this hold ends.
            if (s_.disposed_.load() || s_.disposing_.load()) {
                // The destructor does not run for an object whose constructor throws, so the lock
                // and the count must be given back by hand.
                Release();
                TESSARY_THROW(E_OBJECT_DISPOSED, operation);
            }
        }
        ~CHold() { Release(); }
        CHold(const CHold&) = delete;
        CHold& operator=(const CHold&) = delete;

    private:
        void Release() {
            if (!held_) return;
            held_ = false;
            s_.holds_.fetch_sub(1);
            s_.lock_.Leave();
        }
        MemoryStream& s_;
        bool held_ = true;
    };

    // Releases the lock at the end of Dispose on every path. A CHold would not do there: it raises
    // holds_, and Dispose would then refuse because of its own hold.
    class CLeave {
    public:
        explicit CLeave(CStreamLock& lock) : lock_(lock) {}
        ~CLeave() { lock_.Leave(); }
        CLeave(const CLeave&) = delete;
        CLeave& operator=(const CLeave&) = delete;

    private:
        CStreamLock& lock_;
    };

    // Check for methods that work without the lock, or that want to refuse before waiting for it.
    void CheckNotDisposed(const char* operation) const {
        if (disposed_.load() || disposing_.load()) TESSARY_THROW(E_OBJECT_DISPOSED, operation);
    }
    void CheckCreated() const { TESSARY_CHECK(segment_.Get() != nullptr, E_ACCESSDENIED, "Stream is not created"); }
    void CheckReadable() const {
        TESSARY_CHECK(flags_.load() & DataStreamAccess_Read, E_ACCESSDENIED, "Read not allowed");
    }
    void CheckWritable() const {
        TESSARY_CHECK(flags_.load() & DataStreamAccess_Write, E_ACCESSDENIED, "Write not allowed");
    }
    static void CheckOpaque(const GUID* type) {
        if (!type || *type != ValueType_Opaque) TESSARY_THROW(E_INVALIDARG, "Wrong type; require ValueType_Opaque");
    }

    // Moves the bytes into a new segment with room for newLength bytes and more; the caller
    // sets the length. Under the lock. Refused for a view without an allocator.
    void Resize(int64_t newLength) {
        TESSARY_CHECK(allocator_.Get() != nullptr, E_ACCESSDENIED, "Resize not possible");
        // A growth step given to Create1 is used as it is; otherwise the spare room is a quarter
        // of the new length plus 64, up to the limit. A newLength of 1000 gives 250 + 64 = 314, so
        // 1314 bytes are requested. The spare room saves a new allocation for every small write.
        const int64_t extra = growBy_ != 0 ? growBy_ : std::min<int64_t>(newLength / 4 + 64, kMaxAutoGrowth);
        if (newLength > INT64_MAX - extra) TESSARY_THROW(E_OUTOFMEMORY, "AllocMemorySegment32");
        ComPtr<IMemorySegment32> segment;
        TESSARY_CHECK_HR(allocator_->AllocMemorySegment32(newLength + extra, 0, 0, IID_IMemorySegment32, segment.PutVoid()),
                         "AllocMemorySegment32");
        void* address = nullptr;
        int64_t capacity = 0;
        TESSARY_CHECK_HR(segment->GetSegm32(&address, &capacity), "GetSegm32");
        const int64_t keep = std::min(newLength, length_.load());
        // The old segment is still referenced by segment_ at this point. Assigning the new one
        // first could free the bytes before they are copied, and a failure further up leaves the
        // stream unchanged.
        if (keep > 0) std::memcpy(address, address_, static_cast<size_t>(keep));
        segment_ = segment;
        address_ = static_cast<uint8_t*>(address);
        capacity_ = capacity;
    }

    CStreamLock lock_;
    // Counts LockObject calls and live CHold objects together; Dispose goes ahead only at 0.
    std::atomic<int32_t> holds_{0};
    std::atomic<bool> disposed_{false};
    std::atomic<bool> disposing_{false};
    // Stays empty for a stream that was only opened as a view, and Resize takes that as the sign
    // that it must not grow.
    ComPtr<IMemoryAllocator32> allocator_;
    ComPtr<IMemorySegment32> segment_;
    std::atomic<int64_t> position_{0};
    std::atomic<int64_t> length_{0};
    std::atomic<int32_t> flags_{kFlagsCreated};
    // Growth step in bytes; 0 lets Resize choose the spare room from the length.
    int64_t growBy_ = 0;
    // Usable bytes counted from address_, not from the start of the segment. Changed only under
    // the lock.
    int64_t capacity_ = 0;
    uint8_t* address_ = nullptr;
};

}  // namespace

namespace Testing {
// Replaces the remaining count instead of adding to it, and 0 switches the failures off. Recursive
// entries and the TryEnter in Dispose use up the count too.
void FailMemoryStreamLocks(int32_t count) { gbFailedLocksToCome.store(count); }
}  // namespace Testing

TESSARY_REGISTER_CLASS(MemoryStream, CLSID_MemoryStream, "MemoryStream")

}  // namespace Orvane::Tessary
