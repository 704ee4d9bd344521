// CommonMemoryAllocator32: aligned blocks from the process heap, optionally zeroed, with
// counters of what is outstanding. Segments hold a reference on the allocator that made
// them and give their block back when they are destroyed.
#include <atomic>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <limits>

#include "runtime/ComServer.h"
#include "runtime/DebugOutput.h"
#include "runtime/GlobalLock.h"
#include "runtime/MemorySegment.h"

#ifndef NDEBUG
#include <cassert>
#include <mutex>
#include <unordered_map>
#endif

namespace Orvane::Tessary {

namespace {

// Upper bound for requested alignments. It is itself a power of two, so rounding up never goes
// past it, and a block carries at most 1023 bytes of padding around its usable part.
constexpr int64_t kMaxAlignment = 1024;

// Smallest power of two not below the requested alignment; 1 for 0 and 1.
int64_t EffectiveAlignment(int64_t alignment) {
    // Doubles from 1: a request for 24 gives 32, and 16 stays 16. Callers check the range 0 to
    // 1024 first, which keeps the shift from overflowing and bounds the loop at ten steps.
    int64_t a = 1;
    while (a < alignment) a <<= 1;
    return a;
}

// Both public ways to allocate meet in AllocBlock, and blocks come back through FreeMemoryBlock,
// so the counters cover segments and raw blocks alike. A raw block holds no reference here: its
// taker must keep the allocator alive until the block is freed.
class CommonMemoryAllocator32 final
    : public TObject<ICommonMemoryAllocator32, TClassInfoImpl<CommonMemoryAllocator32>, CObjectNameImpl> {
public:
    static constexpr GUID kClassId = CLSID_CommonMemoryAllocator32;
    static constexpr const char* kClassName = "CommonMemoryAllocator32";

    CommonMemoryAllocator32() = default;
    ~CommonMemoryAllocator32() override;

    HRESULT QueryInterface(const GUID& riid, void** ppv) override {
        return QueryInterfaceTable(riid, ppv,
                                   {TESSARY_QI_ENTRY(ICommonMemoryAllocator32),
                                    TESSARY_QI_ENTRY_VIA(IMemoryAllocator32, ICommonMemoryAllocator32),
                                    TESSARY_QI_ENTRY(IObjectName), TESSARY_QI_ENTRY(IClassInfo)});
    }

    HRESULT AllocMemorySegment32(int64_t byteSize, int64_t alignment, int32_t flags, const GUID& riid,
                                 void** ppv) override;
    HRESULT GetMemoryStatistics(int64_t* outstandingBytes, int64_t* outstandingBlocks, int64_t* peakOutstandingBlocks,
                                int64_t* smallestPhysicalSize, int64_t* largestPhysicalSize) override;
    HRESULT FreeMemoryBlock(void* physicalAddress, int64_t physicalSize) override;
    HRESULT AllocMemoryBlock(int64_t byteSize, int64_t alignment, int32_t flags, void** ppPhyAddr, int64_t* pPhySize,
                             void** ppAddr, int64_t* pSize) override;

private:
    // Takes one block from the heap; answers a status code, never throws.
    HRESULT AllocBlock(int64_t byteSize, int64_t alignment, int32_t flags, void** ppPhyAddr, int64_t* pPhySize,
                       void** ppAddr, int64_t* pSize);

    // The counters change only under the spin word; they are atomics so that
    // GetMemoryStatistics may read them without it.
    CSpinWord lock_;
    // Counts physical bytes, with the alignment padding included, not the usable sizes.
    std::atomic<int64_t> outstandingBytes_{0};
    std::atomic<int64_t> outstandingBlocks_{0};
    std::atomic<int64_t> peakBlocks_{0};
    // 0 means that no block has been allocated yet; a real physical size is at least 1. Like the
    // peak and the largest size, it covers the allocator's whole life and is not changed by
    // freeing.
    std::atomic<int64_t> smallestSize_{0};
    std::atomic<int64_t> largestSize_{0};

#ifndef NDEBUG
    // Blocks handed out and not yet freed (physical address -> physical size), to catch
    // blocks freed through the wrong allocator or with the wrong size.
    std::mutex debugLock_;
    std::unordered_map<void*, int64_t> debugBlocks_;
#endif
};

}  // namespace

void LinkCommonMemoryAllocator32() {}

namespace {

CommonMemoryAllocator32::~CommonMemoryAllocator32() {
    const int64_t blocks = outstandingBlocks_.load(std::memory_order_relaxed);
    if (blocks > 0) {
        // Blocks still outstanding here were taken with AllocMemoryBlock and never given
        // back (segments keep their allocator alive); they are not freed.
        const SourceLocation where{__FILE__, __LINE__, "~T_CommonMemoryAllocator32"};
        DebugOutputPrint(DebugLevel_Error, &where, "Memory Leak: Outstanding Size: %lld Count: %d\n",
                         static_cast<long long>(outstandingBytes_.load(std::memory_order_relaxed)),
                         static_cast<int>(blocks));
    }
}

HRESULT CommonMemoryAllocator32::AllocBlock(int64_t byteSize, int64_t alignment, int32_t flags, void** ppPhyAddr,
                                            int64_t* pPhySize, void** ppAddr, int64_t* pSize) {
    const int64_t a = EffectiveAlignment(alignment);

    // S is a multiple of A and P = S + A - 1 must fit in an int64, so S <= 2^63 - A,
    // which holds exactly when byteSize <= 2^63 - A.
    if (byteSize > std::numeric_limits<int64_t>::max() - (a - 1)) {
        const SourceLocation where = TESSARY_HERE;
        DebugOutputPrint(DebugLevel_Error, &where, "Alloc Memory Block too large: Size: %lld Alignment: %lld\n",
                         static_cast<long long>(byteSize), static_cast<long long>(a));
        return E_INVALIDARG;
    }

    // a is a power of two, so the mask clears the low bits after the addition: 10 bytes at
    // alignment 16 give 25 & ~15 = 16. The usable size can therefore exceed the request.
    const int64_t size = (byteSize + a - 1) & ~(a - 1);
    // A byteSize of 0 passes the callers' checks and ends here, so a block that is handed out has
    // at least one usable byte.
    if (size == 0) {
        const SourceLocation where = TESSARY_HERE;
        DebugOutputPrint(DebugLevel_Warning, &where, "Alloc Mememory Block with Size = 0\n");
        return E_INVALIDARG;
    }

    // The heap doesn't know the requested alignment, so a - 1 spare bytes guarantee an aligned
    // start with size bytes after it. For size 16 and alignment 16 that makes 31 bytes; alignment
    // 1 adds none.
    const int64_t physSize = size + a - 1;
    void* phys = std::malloc(static_cast<size_t>(physSize));
    if (!phys) {
        DebugOutputF("TWinHeap::AllocMem failed size=%lld\n", static_cast<long long>(physSize));
        const SourceLocation where = TESSARY_HERE;
        DebugOutputPrint(DebugLevel_Error, &where, "Alloc Mememory Block failed: Size: %d\n",
                         static_cast<int>(physSize));
        return E_OUTOFMEMORY;
    }

#ifndef NDEBUG
    // Recorded before the counters move, so a failed insertion only has to free the block and
    // leaves the statistics untouched.
    try {
        std::lock_guard<std::mutex> guard(debugLock_);
        debugBlocks_.emplace(phys, physSize);
    } catch (...) {
        std::free(phys);
        return E_OUTOFMEMORY;
    }
#endif

    const auto mask = static_cast<uintptr_t>(a - 1);
    // Rounds phys up to the alignment. With phys 0x1008 and mask 15, the sum 0x1017 is cut to
    // 0x1010; the 16 usable bytes end at 0x1020, inside the 31 that run to 0x1027. Only phys may
    // be passed to free, which is why both addresses are returned.
    void* addr = reinterpret_cast<void*>((reinterpret_cast<uintptr_t>(phys) + mask) & ~mask);
    // Clears the usable bytes, including those gained by rounding up, but not the padding. Without
    // the flag the content is whatever malloc left.
    if (flags & MemoryFlag_Zero) std::memset(addr, 0, static_cast<size_t>(size));

    lock_.Lock();
    const int64_t blocks = outstandingBlocks_.load(std::memory_order_relaxed) + 1;
    outstandingBlocks_.store(blocks, std::memory_order_relaxed);
    if (blocks > peakBlocks_.load(std::memory_order_relaxed)) peakBlocks_.store(blocks, std::memory_order_relaxed);
    outstandingBytes_.store(outstandingBytes_.load(std::memory_order_relaxed) + physSize, std::memory_order_relaxed);
    if (physSize > largestSize_.load(std::memory_order_relaxed))
        largestSize_.store(physSize, std::memory_order_relaxed);
    const int64_t smallest = smallestSize_.load(std::memory_order_relaxed);
    if (smallest == 0 || physSize < smallest) smallestSize_.store(physSize, std::memory_order_relaxed);
    lock_.Unlock();

    *ppPhyAddr = phys;
    *pPhySize = physSize;
    *ppAddr = addr;
    *pSize = size;
    return S_OK;
}

HRESULT CommonMemoryAllocator32::AllocMemorySegment32(int64_t byteSize, int64_t alignment, int32_t flags,
                                                      const GUID& riid, void** ppv) {
    try {
        TESSARY_CHECK_POINTER(ppv);
        TESSARY_CHECK(byteSize >= 0, E_INVALIDARG, "byteSize >= 0");
        // The unsigned cast checks both ends at once: -1 becomes the largest 64-bit value and
        // fails against 1024.
        TESSARY_CHECK(static_cast<uint64_t>(alignment) <= static_cast<uint64_t>(kMaxAlignment), E_INVALIDARG,
                      "aligment >= 0 && aligment <= 1024");
        TESSARY_CHECK(riid == IID_IMemorySegment32, E_INVALIDARG, "riid == IID_IMemorySegment32");

        // The segment is made before the block, so if its creation fails there is no block to give
        // back.
        ComPtr<ICommonMemorySegment32> segm;
        TESSARY_CHECK_HR(CreateClassObject(CLSID_CommonMemorySegment32, IID_ICommonMemorySegment32, segm.PutVoid()),
                         "CreateCommonMemorySegment32");

        void* phys = nullptr;
        int64_t physSize = 0;
        void* addr = nullptr;
        int64_t size = 0;
        TESSARY_CHECK_HR(AllocBlock(byteSize, alignment, flags, &phys, &physSize, &addr, &size), "AllocBlock");

        // On success the segment owns the block and has added its own reference to this allocator,
        // so the allocator lives at least as long as the segment.
        const HRESULT hr = segm->Attach32(this, phys, physSize, addr, size);
        if (hr < 0) {
            // CommonMemorySegment32 stores nothing when attaching fails, so its destructor won't
            // return the block; that has to happen here, before the throw.
            FreeMemoryBlock(phys, physSize);
            TESSARY_THROW(hr, "Segm->Attach32()");
        }

        *ppv = static_cast<IMemorySegment32*>(segm.Detach());
        return S_OK;
    }
    TESSARY_CATCH_RETURN
}

HRESULT CommonMemoryAllocator32::GetMemoryStatistics(int64_t* outstandingBytes, int64_t* outstandingBlocks,
                                                     int64_t* peakOutstandingBlocks, int64_t* smallestPhysicalSize,
                                                     int64_t* largestPhysicalSize) {
    // Any of the pointers may be null to skip that value. The loads are separate, so while other
    // threads allocate they can come from different moments and needn't agree with each other.
    if (outstandingBytes) *outstandingBytes = outstandingBytes_.load(std::memory_order_relaxed);
    if (outstandingBlocks) *outstandingBlocks = outstandingBlocks_.load(std::memory_order_relaxed);
    if (peakOutstandingBlocks) *peakOutstandingBlocks = peakBlocks_.load(std::memory_order_relaxed);
    if (smallestPhysicalSize) *smallestPhysicalSize = smallestSize_.load(std::memory_order_relaxed);
    if (largestPhysicalSize) *largestPhysicalSize = largestSize_.load(std::memory_order_relaxed);
    return S_OK;
}

// Address and size must be the physical pair that AllocBlock gave out. The size is subtracted as
// passed: for 10 bytes at alignment 16 it is 31, and passing 16 would leave 15 bytes counted as
// outstanding. A null address changes no counter.
HRESULT CommonMemoryAllocator32::FreeMemoryBlock(void* physicalAddress, int64_t physicalSize) {
    if (!physicalAddress) return S_OK;

#ifndef NDEBUG
    {
        std::lock_guard<std::mutex> guard(debugLock_);
        const auto it = debugBlocks_.find(physicalAddress);
        assert(it != debugBlocks_.end() && "FreeMemoryBlock: block not handed out by this allocator");
        assert(it->second == physicalSize && "FreeMemoryBlock: physical size differs from the block's");
        // The entry has to go before the free: once freed, the address can be handed out again to
        // another thread, whose emplace would insert nothing while the old entry is there.
        debugBlocks_.erase(it);
    }
#endif

    lock_.Lock();
    outstandingBlocks_.store(outstandingBlocks_.load(std::memory_order_relaxed) - 1, std::memory_order_relaxed);
    outstandingBytes_.store(outstandingBytes_.load(std::memory_order_relaxed) - physicalSize,
                            std::memory_order_relaxed);
    lock_.Unlock();

    std::free(physicalAddress);
    return S_OK;
}

HRESULT CommonMemoryAllocator32::AllocMemoryBlock(int64_t byteSize, int64_t alignment, int32_t flags, void** ppPhyAddr,
                                                  int64_t* pPhySize, void** ppAddr, int64_t* pSize) {
    try {
        TESSARY_CHECK(ppPhyAddr != nullptr && pPhySize != nullptr && ppAddr != nullptr && pSize != nullptr, E_POINTER,
                      "ppPhyAddr != NULL && pPhySize != NULL && ppAddr != NULL && pSize != NULL");
        TESSARY_CHECK(byteSize >= 0, E_INVALIDARG, "byteSize >= 0");
        TESSARY_CHECK(static_cast<uint64_t>(alignment) <= static_cast<uint64_t>(kMaxAlignment), E_INVALIDARG,
                      "aligment >= 0 && aligment <= 1024");
        // AllocBlock writes the outputs only after everything has succeeded, so a failure leaves
        // the caller's variables as they were.
        TESSARY_CHECK_HR(AllocBlock(byteSize, alignment, flags, ppPhyAddr, pPhySize, ppAddr, pSize), "AllocBlock");
        return S_OK;
    }
    TESSARY_CATCH_RETURN
}

}  // namespace

TESSARY_REGISTER_CLASS(CommonMemoryAllocator32, CLSID_CommonMemoryAllocator32, "CommonMemoryAllocator32")

}  // namespace Orvane::Tessary
