// The binary serialization format and its encoder/decoder back end.
//
// Object image (little-endian):
//   0   8   magic "Orvane" and two zero bytes
//   8   16  format id BinValueSerializerFormat
//   24  16  content id (GUID_Null when none)
//   40  8   int64 length of the page behind the head
//   48  4   int32 head size (56 when written; readers honour a larger one)
//   52  2   uint16 CRC-16/CCITT-FALSE of the page, from 0xFFFF
//   54  2   zero
//   56      the page
// A page is a serialized data stream of clusters (key = cluster id, in commit order); a
// cluster is a serialized data stream of chunks that begin with a 16-byte kind GUID: the
// class id (key = class id), each child page (key = page id, then the page), each bundle
// (key = bundle id) followed by its values (key = value key, kind = the value's type, then
// the payload). A cluster without entries is the single byte 0.
//
// Readers refuse page, cluster and chunk sizes of 2^31 bytes or more, and check every
// bound as size <= total - offset.
#pragma once

#include <cstdint>
#include <vector>

#include "runtime/GlobalLock.h"
#include "runtime/MemorySegment.h"
#include "values/ValueSet.h"

namespace Orvane::Tessary {

inline constexpr GUID BinValueSerializerFormat = MakeGuid("AEF5A073-B3DD-4EE0-B261-4373294D60F7");
inline constexpr GUID BinChunkKind_ClassId = MakeGuid("BBCA77B6-8618-47C6-BD15-4138254FC1F3");
inline constexpr GUID BinChunkKind_ChildPage = MakeGuid("D930A0BC-7A21-4E89-8DE1-891664CB038A");
inline constexpr GUID BinChunkKind_Bundle = MakeGuid("5BB180EC-0344-4EBE-92C2-F3DF89CDBCA6");

inline constexpr int32_t BinImageHeadSize = 56;
// Largest page, cluster or chunk the format holds.
inline constexpr int64_t BinMaxBlockSize = 0x7FFFFFFF;

// A byte range: an object image, a page or a cluster.
struct BinMemoryBlock {
    const void* data;
    int64_t size;
};

// A cluster or child page located inside a page or cluster.
struct BinChunkRef {
    GUID id;
    const void* data;
    int64_t size;
};

// Where the values of the bundle with this id go.
struct BinBundleTarget {
    GUID id;
    IValueSet* values;
};

// A cluster's bytes, allocated with the C heap (malloc/free).
struct BinClusterBuffer {
    uint8_t* data;
    int64_t size;
};
void FreeClusterBuffer(BinClusterBuffer* buffer);

// One committed cluster; an array of them in commit order makes a page.
struct BinClusterNode {
    GUID id;
    BinClusterBuffer buffer;
};

// One child page waiting for the next commit; holder (may be null) keeps the bytes alive.
struct BinPageNode {
    GUID id;
    const void* data;
    int64_t size;
    IMemorySegment32* holder;
};

// One bundle.
struct BinBundleNode {
    GUID id;
    IValueSet* values;
};

// The bump-pointer heap from which a writer hands out memory for finished child pages. Every
// block it takes (also a block replaced when it ran short, and each separate allocation of
// more than half a block) is freed when the heap is destroyed.
class TWinHeap {
public:
    explicit TWinHeap(int64_t blockSize = 16384) : blockSize_(blockSize) {}
    ~TWinHeap();
    TWinHeap(const TWinHeap&) = delete;
    TWinHeap& operator=(const TWinHeap&) = delete;

    // size bytes, or null when the C heap is exhausted (reported with DebugOutputF).
    void* AllocMem(int64_t size);

    int64_t GetBlockSize() const { return blockSize_; }
    void SetBlockSize(int64_t size) { blockSize_ = size; }
    bool IsInUse() const { return inUse_; }
    void SetInUse(bool inUse) { inUse_ = inUse; }

private:
    void* TakeBlock(int64_t size);  // under the spin word

    CSpinWord lock_;
    bool inUse_ = false;
    uint8_t* cursor_ = nullptr;
    int64_t remaining_ = 0;
    int64_t blockSize_;
    std::vector<void*> blocks_;
};

class IBinValueSerializerBackend : public IUnknown {
public:
    // An object image of the clusters in one new block: a memory segment of exactly the
    // image size for IID_IMemorySegment32, else a memory stream answering riid.
    virtual HRESULT SerializeHeadObject(const GUID& riid, void** ppv, const BinClusterNode* clusters, int32_t count,
                                        const GUID* contentId) = 0;
    // The page alone, in a new block as above.
    virtual HRESULT SerializeClustersObject(const GUID& riid, void** ppv, const BinClusterNode* clusters,
                                            int32_t count) = 0;
    // The page alone, in memory of heap.
    virtual HRESULT SerializeClustersObject(TWinHeap* heap, void** ppData, int64_t* pSize,
                                            const BinClusterNode* clusters, int32_t count) = 0;
    // Encodes one cluster into out, replacing its contents.
    virtual HRESULT SerializeCluster(BinClusterBuffer* out, const BinPageNode* pages, int32_t pageCount,
                                     const BinBundleNode* bundles, int32_t bundleCount, const GUID* classId) = 0;
    // Checks an image; on success *page is the page inside it and *contentId the head's
    // content id (both cleared on failure). quiet: E_INVALIDARG without a report.
    virtual HRESULT DeserializeHead(const BinMemoryBlock* image, bool quiet, BinMemoryBlock* page,
                                    GUID* contentId) = 0;
    // *count: on entry the capacity of ids and the number of refs; on return the number of
    // clusters. ids receive the cluster ids; each ref whose id matches is located.
    virtual HRESULT DeserializeClustersInfo(const BinMemoryBlock* page, int32_t* count, GUID* ids,
                                            BinChunkRef* refs) = 0;
    virtual HRESULT DeserializeClusterAt(const BinMemoryBlock* page, int32_t index, BinMemoryBlock* out) = 0;
    virtual HRESULT DeserializeClusterID(const BinMemoryBlock* page, const GUID* id, BinMemoryBlock* out) = 0;
    // Counts are capacities on entry when the arrays are given and receive the numbers found.
    virtual HRESULT DeserializeClusterInfo(const BinMemoryBlock* cluster, int32_t* pageCount, GUID* pageIds,
                                           int32_t* bundleCount, GUID* bundleIds, GUID* classId) = 0;
    virtual HRESULT DeserializeClusterValues(const BinMemoryBlock* cluster, int32_t count,
                                             const BinBundleTarget* targets) = 0;
    virtual HRESULT DeserializeClusterPages(const BinMemoryBlock* cluster, int32_t count, BinChunkRef* targets) = 0;
    virtual HRESULT DebugOutputHead(const BinMemoryBlock* image, uint32_t indent, uint32_t depth) = 0;
    virtual HRESULT DebugOutputPage(const BinMemoryBlock* page, uint32_t indent, uint32_t depth) = 0;
    virtual HRESULT DebugOutputClusters(const BinMemoryBlock* page, uint32_t indent, uint32_t depth) = 0;
    virtual HRESULT DebugOutputCluster(const BinMemoryBlock* cluster, uint32_t indent, uint32_t depth) = 0;
};
TESSARY_INTERFACE_ID(IBinValueSerializerBackend, "26BAF25A-F1C1-40BD-90A2-2E7E16DE8322");

inline constexpr GUID CLSID_BinValueSerializerBackend = MakeGuid("45FBC59A-5A3B-4ECB-B3E5-12A95925BE73");

void LinkBinValueSerializerBackend();

// The id of cluster number n of a page: {n-0000-0000-0000-000000000046}.
constexpr GUID BinClusterId(int32_t n) {
    GUID g = IID_IUnknown;
    g.Data1 = static_cast<uint32_t>(n);
    return g;
}

}  // namespace Orvane::Tessary
