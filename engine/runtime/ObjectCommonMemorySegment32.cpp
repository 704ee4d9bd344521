// CommonMemorySegment32: owns one block of a memory allocator and holds a reference on
// that allocator; the block goes back when the last reference is released.
#include <cstdint>
#include <cstring>

#include "runtime/ComServer.h"
#include "runtime/MemorySegment.h"

namespace Orvane::Tessary {

namespace {

// Starts empty; Attach32 fills it once, and the fields stay fixed from then until destruction. A
// non-null allocator_ doubles as the mark of being attached.
class CommonMemorySegment32 final : public TObject<ICommonMemorySegment32, ICloneable, IComparable,
                                                   TClassInfoImpl<CommonMemorySegment32>, CObjectNameImpl> {
public:
    static constexpr GUID kClassId = CLSID_CommonMemorySegment32;
    static constexpr const char* kClassName = "CommonMemorySegment32";

    CommonMemorySegment32() = default;
    ~CommonMemorySegment32() override;

    HRESULT QueryInterface(const GUID& riid, void** ppv) override {
        return QueryInterfaceTable(
            riid, ppv,
            {TESSARY_QI_ENTRY(ICommonMemorySegment32), TESSARY_QI_ENTRY_VIA(IMemorySegment32, ICommonMemorySegment32),
             TESSARY_QI_ENTRY(ICloneable), TESSARY_QI_ENTRY(IComparable), TESSARY_QI_ENTRY(IObjectName),
             TESSARY_QI_ENTRY(IClassInfo)});
    }

    HRESULT GetSegm32(void** ppAddr, int64_t* pSize) override;
    HRESULT Attach32(IMemoryAllocator32* pAllocator, void* physicalAddress, int64_t physicalSize, void* address,
                     int64_t size) override;
    HRESULT GetAllocator32(IMemoryAllocator32** ppAllocator) override;

    HRESULT Clone(const GUID& riid, void** ppv) override;
    HRESULT Compare(IUnknown* pv, int32_t* result) override;

private:
    IMemoryAllocator32* allocator_ = nullptr;  // one reference held once attached
    void* address_ = nullptr;
    // Start of the raw block, needed with physicalSize_ only to give it back; callers of GetSegm32
    // see address_ and size_ instead.
    void* physicalAddress_ = nullptr;
    int64_t size_ = 0;
    int64_t physicalSize_ = 0;
};

}  // namespace

void LinkCommonMemorySegment32() {}

namespace {

CommonMemorySegment32::~CommonMemorySegment32() {
    if (allocator_) {
        // The block goes back first, since Release may drop the last reference and destroy the
        // allocator. A segment that was never attached owes nothing.
        allocator_->FreeMemoryBlock(physicalAddress_, physicalSize_);
        allocator_->Release();
    }
}

// An unattached segment still answers S_OK, with a null address and size 0. The address is
// borrowed and ends with the segment.
HRESULT CommonMemorySegment32::GetSegm32(void** ppAddr, int64_t* pSize) {
    if (ppAddr) *ppAddr = address_;
    if (pSize) *pSize = size_;
    return S_OK;
}

HRESULT CommonMemorySegment32::Attach32(IMemoryAllocator32* pAllocator, void* physicalAddress, int64_t physicalSize,
                                        void* address, int64_t size) {
    try {
        TESSARY_CHECK_POINTER(pAllocator);
        // Both checks come before any change, so on failure the block stays the caller's to free.
        // A second attach would lose the first block and its allocator reference.
        TESSARY_CHECK(allocator_ == nullptr, E_ACCESSDENIED, "Allocator already attached");
        pAllocator->AddRef();
        allocator_ = pAllocator;
        physicalAddress_ = physicalAddress;
        physicalSize_ = physicalSize;
        address_ = address;
        size_ = size;
        return S_OK;
    }
    TESSARY_CATCH_RETURN
}

HRESULT CommonMemorySegment32::GetAllocator32(IMemoryAllocator32** ppAllocator) {
    try {
        TESSARY_CHECK_POINTER(ppAllocator);
        // The caller gets a reference of its own to release; an unattached segment gives S_OK with
        // a null pointer.
        if (allocator_) allocator_->AddRef();
        *ppAllocator = allocator_;
        return S_OK;
    }
    TESSARY_CATCH_RETURN
}

HRESULT CommonMemorySegment32::Clone(const GUID& riid, void** ppv) {
    try {
        TESSARY_CHECK_POINTER(ppv);
        TESSARY_CHECK(allocator_ != nullptr, E_ACCESSDENIED, "Allocator not attached");

        ComPtr<IMemorySegment32> clone;
        // size_ is already rounded, so with CommonMemoryAllocator32 alignment 0, which acts as 1,
        // keeps it: 10 bytes at alignment 16 became 16, and the clone also has 16. The clone's
        // address isn't bound to the original alignment. Zeroing is not requested, as the copy
        // overwrites every byte.
        TESSARY_CHECK_HR(allocator_->AllocMemorySegment32(size_, 0, 0, IID_IMemorySegment32, clone.PutVoid()),
                         "AllocMemorySegment32");
        void* cloneAddress = nullptr;
        TESSARY_CHECK_HR(clone->GetSegm32(&cloneAddress, nullptr), "GetSegm32");
        std::memcpy(cloneAddress, address_, static_cast<size_t>(size_));
        // The caller's reference comes from this query and the ComPtr drops its own on leaving, so
        // a refused riid destroys the new segment and returns its block.
        TESSARY_CHECK_HR(clone->QueryInterface(riid, ppv), "QueryInterface");
        return S_OK;
    }
    TESSARY_CATCH_RETURN
}

HRESULT CommonMemorySegment32::Compare(IUnknown* pv, int32_t* result) {
    try {
        TESSARY_CHECK_POINTER(pv);
        TESSARY_CHECK_POINTER(result);

        ComPtr<IMemorySegment32> other;
        TESSARY_CHECK_HR(pv->QueryInterface(IID_IMemorySegment32, other.PutVoid()), "query IMemorySegment32");
        void* otherAddress = nullptr;
        int64_t otherSize = 0;
        TESSARY_CHECK_HR(other->GetSegm32(&otherAddress, &otherSize), "GetSegm32");

        int32_t order = 0;
        if (other.Get() == static_cast<IMemorySegment32*>(this)) {
            order = 0;
        } else if (size_ != otherSize) {
            // Length decides before content: 8 bytes sort below 16 whatever they hold. The sizes
            // are the usable ones, so bytes gained by rounding take part in the comparison too.
            order = size_ < otherSize ? -1 : 1;
        } else if (size_ > 0) {
            const int c = std::memcmp(address_, otherAddress, static_cast<size_t>(size_));
            // memcmp promises only the sign of its result, so it is reduced to -1, 0 or 1.
            order = c < 0 ? -1 : (c > 0 ? 1 : 0);
        }
        *result = order;
        return S_OK;
    }
    TESSARY_CATCH_RETURN
}

}  // namespace

TESSARY_REGISTER_CLASS(CommonMemorySegment32, CLSID_CommonMemorySegment32, "CommonMemorySegment32")

}  // namespace Orvane::Tessary
