// The binary back end: encodes clusters, pages and object images, and checks and walks
// them on reading. It keeps no per-object state besides its private allocator.
#include <algorithm>
#include <cstdlib>
#include <cstring>
#include <mutex>
#include <vector>

#include "runtime/ComServer.h"
#include "runtime/DebugOutput.h"
#include "runtime/Dump.h"
#include "runtime/Object.h"
#include "runtime/System.h"
#include "serialization/BinValueSerializerBackend.h"
#include "serialization/MemoryStream.h"
#include "serialization/SerializedDataStream.h"
#include "serialization/ValueSerializer.h"
#include "values/Value.h"
#include "values/ValueSet.h"

namespace Orvane::Tessary {

// Leaves the buffer empty but reusable: the struct itself stays with the caller, and clearing
// pointer and size makes a second call harmless. SerializeCluster relies on the zero size when a
// following malloc fails, because the buffer then reads as empty and not as a stale length.
void FreeClusterBuffer(BinClusterBuffer* buffer) {
    if (!buffer) return;
    std::free(buffer->data);
    buffer->data = nullptr;
    buffer->size = 0;
}

// TWinHeap ---------------------------------------------------------------------------------

TWinHeap::~TWinHeap() {
    // Every block ever handed out dies here, so no pointer from AllocMem may outlive the heap. No
    // lock is taken, so no other thread may still be allocating.
    for (void* block : blocks_) std::free(block);
}

// Gets a block from malloc and records it in blocks_ for the destructor to free. The caller must
// hold lock_, since the list is changed here.
void* TWinHeap::TakeBlock(int64_t size) {
    void* block = std::malloc(static_cast<size_t>(size));
    if (!block) return nullptr;
    try {
        blocks_.push_back(block);
    } catch (const std::bad_alloc&) {
        // The list could not grow, so nothing would ever free this block; it is released at once
        // and the case is reported like a failed malloc.
        std::free(block);
        return nullptr;
    }
    return block;
}

// Bump allocator: small requests are cut from the current block and large ones get a block of
// their own. There is no way to free a single allocation. With a blockSize_ of 1000, a request of
// 600 gets its own block, while one of 300 with only 200 left starts a new block and leaves 700
// remaining; the old 200 bytes are not used again.
void* TWinHeap::AllocMem(int64_t size) {
    if (size < 0) return nullptr;
    // A zero request still consumes a byte, so it yields a non-null address that no other
    // allocation shares, and null keeps meaning failure.
    if (size == 0) size = 1;
    void* result = nullptr;
    {
        std::lock_guard<CSpinWord> guard(lock_);
        // Large requests leave cursor_ and remaining_ alone, so the current block goes on serving
        // small ones. The limit of half a block also guarantees that whatever gets past this test
        // fits into a fresh block.
        if (size > blockSize_ / 2) {
            result = TakeBlock(size);
        } else if (remaining_ >= size) {
            result = cursor_;
            cursor_ += size;
            remaining_ -= size;
        } else if (void* block = TakeBlock(blockSize_)) {
            result = block;
            cursor_ = static_cast<uint8_t*>(block) + size;
            remaining_ = blockSize_ - size;
        }
    }
    // Printed after the guard's scope has closed, so the spin lock is not held during output.
    if (!result) DebugOutputF("TWinHeap::AllocMem failed size=%lld\n", static_cast<long long>(size));
    return result;
}

// Does nothing when run. A reference to it from another file makes the linker take in this object
// file, even out of a static library, and with it the class registration at the end.
void LinkBinValueSerializerBackend() {}

namespace {

// Written in full at the start of an image head, but DeserializeHead compares just the first seven
// bytes, the six letters and one zero; the eighth byte may differ.
constexpr char kMagic[8] = {'O', 'r', 'v', 'a', 'n', 'e', 0, 0};
// Dumps follow child pages no deeper than images can nest.
constexpr uint32_t kMaxDumpDepth = 64;

std::string GuidText(const GUID& g) { return GuidToStdString(g); }

// The indent of a dump line: two blanks per level, at most 61.
std::string Prefix(uint32_t indent) { return std::string(static_cast<size_t>(std::min<uint64_t>(2ull * indent, 61)), ' '); }

[[noreturn]] void Corrupted() { TESSARY_THROW(E_INVALIDARG, "Corrupted stream"); }

// A serialized data stream inside a byte range, its header checked against the range.
class CStreamView {
public:
    // Reads the total size at byte 0 and the entry count at byte 8. The size must equal the range
    // exactly, so both truncated and padded data are refused. The count is compared with a
    // quotient, not multiplied by the entry size, so no count can overflow the test. Afterwards
    // the whole entry table is known to lie inside the range.
    CStreamView(const void* data, int64_t size) : base_(static_cast<const uint8_t*>(data)), size_(size) {
        if (size_ < SerializedDataStreamHeaderSize || size_ > BinMaxBlockSize) Corrupted();
        if (LoadInt64(base_) != size_) Corrupted();
        count_ = LoadInt32(base_ + 8);
        if (count_ < 0 || count_ > (size_ - SerializedDataStreamHeaderSize) / SerializedDataStreamEntrySize) Corrupted();
    }

    int32_t Count() const { return count_; }
    // Neither this nor Chunk checks the index; callers keep it from 0 to Count() - 1.
    GUID Key(int32_t i) const { return LoadGuid(Entry(i)); }
    // The chunk's range; it must lie inside the stream, start before its end, hold at least
    // minSize bytes and be smaller than 2^31 bytes.
    BinMemoryBlock Chunk(int32_t i, int64_t minSize) const {
        // An entry holds a 16-byte key, then the offset and the size, 8 bytes each.
        const int64_t offset = LoadInt64(Entry(i) + 16);
        const int64_t size = LoadInt64(Entry(i) + 24);
        // The size is compared with what is left after the offset, since offset plus size could
        // overflow. In a stream of 100 bytes a chunk at offset 60 may have 40 bytes but not 41.
        // Negative sizes fail against minSize, which is 0 or 16 here.
        if (offset < 0 || offset >= size_ || size < minSize || size > size_ - offset || size > BinMaxBlockSize)
            Corrupted();
        return BinMemoryBlock{base_ + offset, size};
    }

private:
    const uint8_t* Entry(int32_t i) const {
        return base_ + SerializedDataStreamHeaderSize + static_cast<int64_t>(i) * SerializedDataStreamEntrySize;
    }
    const uint8_t* base_;
    int64_t size_;
    int32_t count_ = 0;
};

// Requires a non-null address even for a block of size 0. The text names the argument in the error
// that is raised.
void CheckBlock(const BinMemoryBlock* block, const char* text) {
    TESSARY_CHECK(block != nullptr && block->data != nullptr, E_POINTER, text);
    TESSARY_CHECK(block->size >= 0, E_INVALIDARG, text);
}

// What one walk over a cluster collects or fills.
struct ClusterWalk {
    int32_t* pageCount = nullptr;
    GUID* pageIds = nullptr;
    int32_t* bundleCount = nullptr;
    GUID* bundleIds = nullptr;
    GUID* classId = nullptr;
    const BinBundleTarget* targets = nullptr;
    int32_t targetCount = 0;
    BinChunkRef* pageTargets = nullptr;
    int32_t pageTargetCount = 0;
};

// Goes through the chunks in table order as a small state machine. A bundle chunk selects the
// value set that receives the value chunks after it, until the next bundle chunk, so chunk order
// carries meaning. For the chunks bundle A, value x, bundle B, value y with B as the only target,
// x is dropped and y is stored.
void WalkCluster(const BinMemoryBlock& cluster, const ClusterWalk& w) {
    if (w.classId) *w.classId = GUID_Null;
    int32_t pages = 0;
    int32_t bundles = 0;
    // The capacities are read before the walk because the same variables are overwritten with the
    // totals at its end. Without an id array the capacity isn't used and the walk just counts.
    const int32_t pageCapacity = w.pageIds && w.pageCount ? *w.pageCount : 0;
    const int32_t bundleCapacity = w.bundleIds && w.bundleCount ? *w.bundleCount : 0;
    // When a single child page is all that is wanted, the walk may end at the first match. The
    // chunks behind it are then neither visited nor checked.
    const bool stopAtPage = w.pageTargets && w.pageTargetCount == 1 && !w.pageIds && !w.bundleIds && !w.targets &&
                            !w.classId;
    // A cluster of 0 or 1 bytes counts as empty, with no chunks and no error. SerializeCluster
    // writes a single zero byte for that case.
    if (cluster.size >= 2) {
        const CStreamView view(cluster.data, cluster.size);
        IValueSet* current = nullptr;
        for (int32_t i = 0; i < view.Count(); ++i) {
            // Each chunk in a cluster begins with a 16-byte kind, hence the minimum size; the
            // payload follows and may be empty. A chunk of 20 bytes carries 4 bytes of payload.
            const BinMemoryBlock chunk = view.Chunk(i, 16);
            const GUID key = view.Key(i);
            const GUID kind = LoadGuid(chunk.data);
            const uint8_t* rest = static_cast<const uint8_t*>(chunk.data) + 16;
            if (kind == BinChunkKind_ClassId) {
                if (w.classId) *w.classId = key;
            } else if (kind == BinChunkKind_Bundle) {
                if (w.bundleIds) {
                    if (bundles >= bundleCapacity) TESSARY_THROW(E_INVALIDARG, "pBundleCount");
                    w.bundleIds[bundles] = key;
                }
                // Without this reset, the values of a bundle nobody asked for would land in the
                // set of the bundle before it.
                current = nullptr;
                // Searched from the end, so the last target wins if two share an id. A target
                // whose values pointer is null makes its bundle be skipped like one that was not
                // asked for.
                for (int32_t t = w.targetCount - 1; t >= 0; --t) {
                    if (w.targets[t].id == key) {
                        current = w.targets[t].values;
                        break;
                    }
                }
                ++bundles;
            } else if (kind == BinChunkKind_ChildPage) {
                if (w.pageIds) {
                    if (pages >= pageCapacity) TESSARY_THROW(E_INVALIDARG, "pPageCount");
                    w.pageIds[pages] = key;
                }
                bool matched = false;
                for (int32_t t = w.pageTargetCount - 1; t >= 0; --t) {
                    if (w.pageTargets[t].id == key) {
                        // The target gets a pointer into the cluster's own memory, not a copy, so
                        // it is valid only as long as that memory. Targets that match no chunk
                        // keep what the caller put there.
                        w.pageTargets[t].data = rest;
                        w.pageTargets[t].size = chunk.size - 16;
                        matched = true;
                        break;
                    }
                }
                ++pages;
                // With one target the first page bearing the id is taken; with several targets the
                // walk goes on, and a later page with the same id replaces an earlier one.
                if (matched && stopAtPage) break;
            } else if (current) {
                // For a value chunk the kind is the type of the value, passed on with the key and
                // the raw payload. Values that come before any bundle chunk are ignored because
                // current is still null.
                TESSARY_CHECK_HR(current->SetValueData(&key, &kind, rest, static_cast<int32_t>(chunk.size - 16)),
                                 "SetValueData");
            }
        }
    }
    // Totals are stored only after the walk has succeeded, so on an error the caller's counts
    // still hold the capacities.
    if (w.pageCount) *w.pageCount = pages;
    if (w.bundleCount) *w.bundleCount = bundles;
}

// One chunk of a cluster being encoded; holds what keeps its bytes alive.
struct ChunkDescription {
    GUID key;
    GUID kind;
    const void* bytes;
    int64_t count;
    ComPtr<IUnknown> keeper;
};

class DataStreamBinBackendValueSerializer final
    : public TObject<IBinValueSerializerBackend, CObjectNameImpl, TClassInfoImpl<DataStreamBinBackendValueSerializer>> {
public:
    static constexpr GUID kClassId = CLSID_BinValueSerializerBackend;
    static constexpr const char* kClassName = "DataStreamBinBackendValueSerializer";

    // The allocator is needed for every image returned as a memory segment, so an object that
    // can't get one is not constructed at all.
    DataStreamBinBackendValueSerializer() {
        if (CreateClassObject(CLSID_CommonMemoryAllocator32, IID_IMemoryAllocator32, allocator_.PutVoid()) < 0)
            TESSARY_THROW(E_OUTOFMEMORY, "CreateCommonMemoryAllocator32");
    }

    HRESULT QueryInterface(const GUID& riid, void** ppv) override {
        return QueryInterfaceTable(riid, ppv,
                                   {TESSARY_QI_ENTRY(IBinValueSerializerBackend), TESSARY_QI_ENTRY(IObjectName),
                                    TESSARY_QI_ENTRY(IClassInfo)});
    }

    HRESULT SerializeHeadObject(const GUID& riid, void** ppv, const BinClusterNode* clusters, int32_t count,
                                const GUID* contentId) override {
        try {
            TESSARY_CHECK(ppv != nullptr, E_POINTER, "ppv");
            EncodeIntoObject(riid, ppv, clusters, count, true, contentId ? *contentId : GUID_Null);
            return S_OK;
        }
        TESSARY_CATCH_RETURN
    }

    HRESULT SerializeClustersObject(const GUID& riid, void** ppv, const BinClusterNode* clusters,
                                    int32_t count) override {
        try {
            TESSARY_CHECK(ppv != nullptr, E_POINTER, "ppv");
            EncodeIntoObject(riid, ppv, clusters, count, false, GUID_Null);
            return S_OK;
        }
        TESSARY_CATCH_RETURN
    }

    // The block comes from the caller's heap and lives as long as that heap; it must not be freed
    // on its own. The two outputs are set only once the page is complete. If building fails, the
    // block simply remains with the heap until its destruction.
    HRESULT SerializeClustersObject(TWinHeap* heap, void** ppData, int64_t* pSize, const BinClusterNode* clusters,
                                    int32_t count) override {
        try {
            TESSARY_CHECK(heap != nullptr, E_POINTER, "pHeap");
            TESSARY_CHECK(ppData != nullptr, E_POINTER, "ppPtr");
            TESSARY_CHECK(pSize != nullptr, E_POINTER, "pSize");
            const auto tags = PageTags(clusters, count);
            const int64_t size = PageSize(tags);
            void* block = heap->AllocMem(size);
            TESSARY_CHECK(block != nullptr, E_OUTOFMEMORY, "AllocMem");
            TESSARY_CHECK_HR(BuildSerializedDataStream(block, size, tags.data(), static_cast<int32_t>(tags.size())),
                             "BuildSerializedDataStream");
            *ppData = block;
            *pSize = size;
            return S_OK;
        }
        TESSARY_CATCH_RETURN
    }

    // Collects all chunks first, in the order class id, child pages, bundles with their values,
    // then lays out the container and fills it in place. The buffer in out is reused if its size
    // already fits. It is freed or overwritten before the payloads are copied, so no page or value
    // may point into it.
    HRESULT SerializeCluster(BinClusterBuffer* out, const BinPageNode* pages, int32_t pageCount,
                             const BinBundleNode* bundles, int32_t bundleCount, const GUID* classId) override {
        try {
            TESSARY_CHECK(out != nullptr, E_POINTER, "pOutBin");
            TESSARY_CHECK(pageCount >= 0 && bundleCount >= 0, E_INVALIDARG, "Alloc");
            TESSARY_CHECK(pageCount == 0 || pages != nullptr, E_POINTER, "pPages");
            TESSARY_CHECK(bundleCount == 0 || bundles != nullptr, E_POINTER, "pBundles");
            std::vector<ChunkDescription> chunks;
            // A null class id is not written, and WalkCluster reports GUID_Null when it finds no
            // such chunk, so both ways of saying "none" read back the same.
            if (classId && *classId != GUID_Null) chunks.push_back({*classId, BinChunkKind_ClassId, nullptr, 0, {}});
            for (int32_t i = 0; i < pageCount; ++i)
                chunks.push_back({pages[i].id, BinChunkKind_ChildPage, pages[i].data, pages[i].size, {}});
            for (int32_t i = 0; i < bundleCount; ++i) AddBundle(chunks, bundles[i]);

            // An empty cluster becomes one zero byte, not an empty container. Readers take
            // anything below 2 bytes as having no chunks.
            if (chunks.empty()) {
                if (out->size != 1) {
                    FreeClusterBuffer(out);
                    out->data = static_cast<uint8_t*>(std::malloc(1));
                    TESSARY_CHECK(out->data != nullptr, E_OUTOFMEMORY, "Resize");
                    out->size = 1;
                }
                out->data[0] = 0;
                return S_OK;
            }

            std::vector<SerializedDataStreamTag> tags;
            tags.reserve(chunks.size());
            for (const ChunkDescription& c : chunks) {
                // The container would leave such a chunk out of its table.
                TESSARY_CHECK(c.key != SerializedDataStreamKey_Skip, E_INVALIDARG, "SerializedDataStreamKey_Skip");
                // The upper limit leaves room for the kind, so that 16 + count in the tag neither
                // overflows nor exceeds the largest block.
                TESSARY_CHECK(c.count >= 0 && c.count <= BinMaxBlockSize - 16, E_INVALIDARG, "Too Large Chunk");
                // The tag holds just key and size; the data pointer stays null because the chunk
                // is made of two parts, kind and payload, that are written after the container has
                // been built.
                tags.push_back({c.key, 16 + c.count, nullptr});
            }
            TESSARY_CHECK(tags.size() < static_cast<size_t>(SerializedDataStreamMaxTags), E_INVALIDARG, "Alloc");
            const int32_t n = static_cast<int32_t>(tags.size());
            int64_t size = 0;
            TESSARY_CHECK_HR(CalcSerializedDataStreamSize(&size, tags.data(), n), "CalcSerializedDataStreamSize");
            TESSARY_CHECK(size <= BinMaxBlockSize, E_INVALIDARG, "Too Large Cluster");
            if (out->size != size) {
                FreeClusterBuffer(out);
                out->data = static_cast<uint8_t*>(std::malloc(static_cast<size_t>(size)));
                TESSARY_CHECK(out->data != nullptr, E_OUTOFMEMORY, "Resize");
                out->size = size;
            }
            TESSARY_CHECK_HR(BuildSerializedDataStream(out->data, size, tags.data(), n), "BuildSerializedDataStream");
            // The fresh container is read back through the checked view to find where each chunk
            // lies. Chunk i of the view matches chunks[i] only because skip keys were refused
            // above.
            const CStreamView view(out->data, size);
            for (int32_t i = 0; i < n; ++i) {
                uint8_t* area = const_cast<uint8_t*>(static_cast<const uint8_t*>(view.Chunk(i, 16).data));
                StoreGuid(area, chunks[i].kind);
                if (chunks[i].count > 0) std::memcpy(area + 16, chunks[i].bytes, static_cast<size_t>(chunks[i].count));
            }
            return S_OK;
        }
        TESSARY_CATCH_RETURN
    }

    // Accepts an image only if format, head size, length and checksum all agree, and then returns
    // a page that points into the image without copying. With quiet set, a bad format or checksum
    // comes back as a plain error code instead of being thrown; a null image is raised either way.
    HRESULT DeserializeHead(const BinMemoryBlock* image, bool quiet, BinMemoryBlock* page, GUID* contentId) override {
        try {
            // Cleared before any check, so after a failure the caller holds an empty page and a
            // null content id, not leftovers.
            if (page) *page = BinMemoryBlock{nullptr, 0};
            if (contentId) *contentId = GUID_Null;
            CheckBlock(image, "Ptr");
            const uint8_t* p = static_cast<const uint8_t*>(image->data);
            const int64_t size = image->size;
            auto refuse = [quiet](const char* text) -> HRESULT {
                if (!quiet) TESSARY_THROW(E_INVALIDARG, text);
                return E_INVALIDARG;
            };
            if (size < BinImageHeadSize) return refuse("Header Format");
            if (LoadGuid(p + 8) != BinValueSerializerFormat || std::memcmp(p, kMagic, 7) != 0)
                return refuse("Header Format");
            // The page starts where the stored head size says, not at a fixed place, so a head
            // longer than BinImageHeadSize is accepted. Head and page must fill the image exactly:
            // with 1000 bytes and a head size of 100, the length has to be 900.
            const int64_t headSize = LoadInt32(p + 48);
            if (headSize < BinImageHeadSize || headSize > size) return refuse("Header Format");
            const int64_t length = LoadInt64(p + 40);
            if (length != size - headSize || length > BinMaxBlockSize) return refuse("Header Format");
            uint16_t stored;
            std::memcpy(&stored, p + 52, sizeof stored);
            // The checksum covers the page alone, not the head, and must use the same start value
            // 0xFFFF as WriteImage.
            if (CalcCrc16(p + headSize, static_cast<int32_t>(length), 0xFFFF) != stored) return refuse("CRC");
            if (contentId) *contentId = LoadGuid(p + 24);
            if (page) *page = BinMemoryBlock{p + headSize, length};
            TESSARY_TRACE(DebugLevel_Trace, "Open Binay Serialization Memory\n  Length:   %lld bytes\n",
                          static_cast<long long>(length));
            return S_OK;
        }
        TESSARY_CATCH_RETURN
    }

    // On entry count is the capacity of both ids and refs; on success it becomes the number of
    // clusters in the page. Passing neither array is the way to ask for the number. More clusters
    // than capacity is an error with ids, but not with refs, which are looked up by id.
    HRESULT DeserializeClustersInfo(const BinMemoryBlock* page, int32_t* count, GUID* ids, BinChunkRef* refs) override {
        try {
            CheckBlock(page, "Ptr");
            TESSARY_CHECK(count != nullptr, E_POINTER, "pCount");
            const int32_t capacity = *count;
            int32_t n = 0;
            if (page->size >= 2) {
                const CStreamView view(page->data, page->size);
                for (int32_t i = 0; i < view.Count(); ++i) {
                    // Clusters have no kind in front, and one may be a single byte, so no minimum
                    // size applies here, unlike for the chunks inside a cluster.
                    const BinMemoryBlock chunk = view.Chunk(i, 0);
                    const GUID key = view.Key(i);
                    if (ids) {
                        if (i >= capacity) TESSARY_THROW(E_INVALIDARG, "pPageCount");
                        ids[i] = key;
                    }
                    if (refs) {
                        // If refs repeats an id, only the last of them is filled. If the page
                        // repeats a key, the later cluster overwrites the earlier one, whereas
                        // DeserializeClusterID returns the first.
                        for (int32_t r = capacity - 1; r >= 0; --r) {
                            if (refs[r].id == key) {
                                refs[r].data = chunk.data;
                                refs[r].size = chunk.size;
                                break;
                            }
                        }
                    }
                }
                n = view.Count();
            }
            *count = n;
            return S_OK;
        }
        TESSARY_CATCH_RETURN
    }

    HRESULT DeserializeClusterAt(const BinMemoryBlock* page, int32_t index, BinMemoryBlock* out) override {
        try {
            CheckBlock(page, "Ptr");
            TESSARY_CHECK(out != nullptr, E_POINTER, "pClusterMemory");
            // Such a page has no clusters, so no index can be valid; testing it here keeps
            // CStreamView from reporting it as corrupted.
            if (page->size < 2) TESSARY_THROW(E_INVALIDARG, "clusterIndex");
            const CStreamView view(page->data, page->size);
            if (index < 0 || index >= view.Count()) TESSARY_THROW(E_INVALIDARG, "pFindClusterIndex");
            *out = view.Chunk(index, 0);
            return S_OK;
        }
        TESSARY_CATCH_RETURN
    }

    // Linear search that stops at the first match; entries behind it are not checked. An unknown
    // id is an error and leaves out untouched.
    HRESULT DeserializeClusterID(const BinMemoryBlock* page, const GUID* id, BinMemoryBlock* out) override {
        try {
            CheckBlock(page, "Ptr");
            TESSARY_CHECK(out != nullptr, E_POINTER, "pClusterMemory");
            TESSARY_CHECK(id != nullptr, E_POINTER, "id");
            if (page->size >= 2) {
                const CStreamView view(page->data, page->size);
                for (int32_t i = 0; i < view.Count(); ++i) {
                    const BinMemoryBlock chunk = view.Chunk(i, 0);
                    if (view.Key(i) == *id) {
                        *out = chunk;
                        return S_OK;
                    }
                }
            }
            TESSARY_THROW(E_INVALIDARG, "clusterID");
        }
        TESSARY_CATCH_RETURN
    }

    // Meant to be called twice: first without id arrays to learn the counts, then with arrays of
    // that size and the counts as capacities, as DumpCluster does.
    HRESULT DeserializeClusterInfo(const BinMemoryBlock* cluster, int32_t* pageCount, GUID* pageIds,
                                   int32_t* bundleCount, GUID* bundleIds, GUID* classId) override {
        try {
            CheckBlock(cluster, "Ptr");
            TESSARY_CHECK(pageCount != nullptr || pageIds == nullptr, E_POINTER, "pPageCount");
            TESSARY_CHECK(bundleCount != nullptr || bundleIds == nullptr, E_POINTER, "pBundleCount");
            ClusterWalk walk;
            walk.pageCount = pageCount;
            walk.pageIds = pageIds;
            walk.bundleCount = bundleCount;
            walk.bundleIds = bundleIds;
            walk.classId = classId;
            WalkCluster(*cluster, walk);
            return S_OK;
        }
        TESSARY_CATCH_RETURN
    }

    HRESULT DeserializeClusterValues(const BinMemoryBlock* cluster, int32_t count,
                                     const BinBundleTarget* targets) override {
        try {
            CheckBlock(cluster, "Ptr");
            TESSARY_CHECK(targets != nullptr, E_POINTER, "pBundles");
            ClusterWalk walk;
            walk.targets = targets;
            // A negative count is treated as zero: the cluster is still walked and checked, but no
            // value is stored.
            walk.targetCount = std::max(count, 0);
            WalkCluster(*cluster, walk);
            return S_OK;
        }
        TESSARY_CATCH_RETURN
    }

    HRESULT DeserializeClusterPages(const BinMemoryBlock* cluster, int32_t count, BinChunkRef* targets) override {
        try {
            CheckBlock(cluster, "Ptr");
            TESSARY_CHECK(targets != nullptr, E_POINTER, "pPages");
            ClusterWalk walk;
            walk.pageTargets = targets;
            walk.pageTargetCount = std::max(count, 0);
            WalkCluster(*cluster, walk);
            return S_OK;
        }
        TESSARY_CATCH_RETURN
    }

    HRESULT DebugOutputHead(const BinMemoryBlock* image, uint32_t indent, uint32_t depth) override {
        try {
            CheckBlock(image, "headMemory");
            BinMemoryBlock page{};
            // Opened quietly, since a damaged image is an expected thing to dump: it yields one
            // line of text and S_OK, not a failure of the dump.
            if (DeserializeHead(image, true, &page, nullptr) < 0) {
                DebugOutputF("Error: Deserialize Head failed (T_DataStreamBinBackendValueSerializer)\n");
                return S_OK;
            }
            ComPtr<IValueSet> scratch = MakeScratch();
            DumpClusters(page, indent, depth, scratch.Get(), 0);
            return S_OK;
        }
        TESSARY_CATCH_RETURN
    }

    HRESULT DebugOutputPage(const BinMemoryBlock* page, uint32_t indent, uint32_t depth) override {
        return DebugOutputClusters(page, indent, depth);
    }

    HRESULT DebugOutputClusters(const BinMemoryBlock* page, uint32_t indent, uint32_t depth) override {
        try {
            CheckBlock(page, "pageMemory");
            ComPtr<IValueSet> scratch = MakeScratch();
            DumpClusters(*page, indent, depth, scratch.Get(), 0);
            return S_OK;
        }
        TESSARY_CATCH_RETURN
    }

    HRESULT DebugOutputCluster(const BinMemoryBlock* cluster, uint32_t indent, uint32_t depth) override {
        try {
            CheckBlock(cluster, "pageMemory");
            ComPtr<IValueSet> scratch = MakeScratch();
            DumpCluster(*cluster, indent, depth, scratch.Get(), 0);
            return S_OK;
        }
        TESSARY_CATCH_RETURN
    }

private:
    // One chunk for the bundle, then one per value in the bundle's key order.
    static void AddBundle(std::vector<ChunkDescription>& chunks, const BinBundleNode& bundle) {
        TESSARY_CHECK(bundle.values != nullptr, E_POINTER, "GetCount");
        // Only the error code matters; the number is not used, because the enumerator decides how
        // many values follow.
        TESSARY_CHECK_HR(bundle.values->GetCount(), "GetCount");
        // This marker must come before the values, as WalkCluster assigns each value to the bundle
        // chunk last seen.
        chunks.push_back({bundle.id, BinChunkKind_Bundle, nullptr, 0, {}});
        ComPtr<IEnumeratorGUID> keys;
        TESSARY_CHECK_HR(bundle.values->GetEnumerator(&IID_IEnumeratorGUID, keys.PutVoid()), "GetEnumerator");
        for (;;) {
            const HRESULT moved = keys->MoveNext();
            TESSARY_CHECK_HR(moved, "MoveNext");
            // A failure has been raised by the line above, so any code other than S_OK here is a
            // success code that marks the end of the keys.
            if (moved != S_OK) return;
            GUID key{};
            TESSARY_CHECK_HR(keys->GetCurrentGUID(&key), "GetCurrentGUID");
            ComPtr<IValue> value;
            TESSARY_CHECK_HR(bundle.values->GetValueGUID(&key, &IID_IValue, value.PutVoid()), "GetValueGUID");
            GUID type{};
            TESSARY_CHECK_HR(value->GetType(&type), "GetType");
            ComPtr<IMemorySegment32> segment;
            TESSARY_CHECK_HR(value->QueryInterface(IID_IMemorySegment32, segment.PutVoid()), "query IMemorySegment32");
            void* address = nullptr;
            int64_t size = 0;
            TESSARY_CHECK_HR(segment->GetSegm32(&address, &size), "GetSegm32");
            // A segment without memory is written as a value with no payload, which keeps the
            // later memcpy away from a null source.
            if (!address) size = 0;
            // Holding the segment keeps address valid after the local pointers are released, until
            // SerializeCluster has copied the bytes.
            chunks.push_back({key, type, address, size, ComPtr<IUnknown>(segment.Get())});
        }
    }

    // Refusing the skip key keeps positions aligned, so the cluster at index i of the array is
    // also the one DeserializeClusterAt finds at i. The tags only point at the cluster buffers,
    // which must stay unchanged until the page is built.
    static std::vector<SerializedDataStreamTag> PageTags(const BinClusterNode* clusters, int32_t count) {
        TESSARY_CHECK(count >= 0, E_INVALIDARG, "Alloc");
        TESSARY_CHECK(count == 0 || clusters != nullptr, E_POINTER, "clusters");
        std::vector<SerializedDataStreamTag> tags;
        tags.reserve(static_cast<size_t>(count));
        for (int32_t i = 0; i < count; ++i) {
            TESSARY_CHECK(clusters[i].id != SerializedDataStreamKey_Skip, E_INVALIDARG, "SerializedDataStreamKey_Skip");
            const int64_t size = clusters[i].buffer.size;
            tags.push_back({clusters[i].id, size, size > 0 ? clusters[i].buffer.data : nullptr});
        }
        return tags;
    }

    static int64_t PageSize(const std::vector<SerializedDataStreamTag>& tags) {
        // The data pointer of an empty vector may be null, so a page without clusters passes the
        // address of this dummy with a count of 0.
        static const SerializedDataStreamTag kNone{};
        int64_t size = 0;
        TESSARY_CHECK_HR(
            CalcSerializedDataStreamSize(&size, tags.empty() ? &kNone : tags.data(), static_cast<int32_t>(tags.size())),
            "CalcSerializedDataStreamSize");
        TESSARY_CHECK(size <= BinMaxBlockSize, E_INVALIDARG, "Too Large Stream Size");
        return size;
    }

    // Writes the (head and) page into block, which holds exactly total bytes.
    static void WriteImage(uint8_t* block, int64_t total, const std::vector<SerializedDataStreamTag>& tags,
                           bool withHead, const GUID& contentId) {
        static const SerializedDataStreamTag kNone{};
        const int64_t head = withHead ? BinImageHeadSize : 0;
        const int64_t pageSize = total - head;
        if (withHead) {
            // The head starts as zeros, so bytes without a field are the same in each image.
            // Length and checksum remain zero until the page behind them exists.
            uint8_t record[BinImageHeadSize] = {};
            std::memcpy(record, kMagic, sizeof kMagic);
            StoreGuid(record + 8, BinValueSerializerFormat);
            StoreGuid(record + 24, contentId);
            StoreInt32(record + 48, BinImageHeadSize);
            std::memcpy(block, record, sizeof record);
        }
        TESSARY_CHECK_HR(BuildSerializedDataStream(block + head, pageSize, tags.empty() ? &kNone : tags.data(),
                                                   static_cast<int32_t>(tags.size())),
                         "BuildSerializedDataStream");
        if (withHead) {
            // These two fields come last because the checksum can be computed only over the
            // finished page. DeserializeHead expects the length at byte 40 and the checksum at
            // byte 52.
            StoreInt64(block + 40, pageSize);
            const uint16_t crc = CalcCrc16(block + head, static_cast<int32_t>(pageSize), 0xFFFF);
            std::memcpy(block + 52, &crc, sizeof crc);
            TESSARY_TRACE(DebugLevel_Trace,
                          "Create Binay Serialization Memory Object\n  Length:   %lld bytes\n  Clusters: #%d\n",
                          static_cast<long long>(pageSize), static_cast<int32_t>(tags.size()));
        }
    }

    // Sizes everything first, so the target is allocated once and written in place. A request for
    // IMemorySegment32 is served by the private allocator; any other interface is asked of a
    // memory stream. The final query gives the caller its own reference, and it comes after
    // writing, so ppv never receives a half-built image.
    void EncodeIntoObject(const GUID& riid, void** ppv, const BinClusterNode* clusters, int32_t count, bool withHead,
                          const GUID& contentId) {
        const auto tags = PageTags(clusters, count);
        const int64_t total = PageSize(tags) + (withHead ? BinImageHeadSize : 0);
        if (riid == IID_IMemorySegment32) {
            ComPtr<IMemorySegment32> segment;
            TESSARY_CHECK_HR(allocator_->AllocMemorySegment32(total, 0, 0, IID_IMemorySegment32, segment.PutVoid()),
                             "AllocMemorySegment32");
            void* address = nullptr;
            TESSARY_CHECK_HR(segment->GetSegm32(&address, nullptr), "GetSegm32");
            WriteImage(static_cast<uint8_t*>(address), total, tags, withHead, contentId);
            TESSARY_CHECK_HR(segment->QueryInterface(riid, ppv), "query");
            return;
        }
        ComPtr<IMemoryStream> stream;
        TESSARY_CHECK_HR(CreateClassObject(CLSID_MemoryStream, IID_IMemoryStream, stream.PutVoid()), "CreateMemoryStream");
        TESSARY_CHECK_HR(stream->Create1(nullptr, total, 0), "Create1");
        // The stream must have its full length before the segment is fetched, since WriteImage
        // fills total bytes through the raw address and not through stream writes.
        TESSARY_CHECK_HR(stream->SetSize(total), "SetSize");
        ComPtr<IMemorySegment32> segment;
        TESSARY_CHECK_HR(stream->QueryInterface(IID_IMemorySegment32, segment.PutVoid()), "query");
        void* address = nullptr;
        TESSARY_CHECK_HR(segment->GetSegm32(&address, nullptr), "GetSegm32");
        WriteImage(static_cast<uint8_t*>(address), total, tags, withHead, contentId);
        TESSARY_CHECK_HR(stream->QueryInterface(riid, ppv), "query");
    }

    static ComPtr<IValueSet> MakeScratch() {
        ComPtr<IValueSet> scratch;
        TESSARY_CHECK_HR(CreateClassObject(CLSID_ValueSet, IID_IValueSet, scratch.PutVoid()), "CreateValueSet");
        return scratch;
    }

    // Prints one line per cluster and goes inside only while depth is above 0. Clusters and child
    // pages each use up one level: starting with depth 2, the values of the clusters are shown,
    // and the clusters of their child pages appear as single lines.
    void DumpClusters(const BinMemoryBlock& page, uint32_t indent, uint32_t depth, IValueSet* scratch,
                      uint32_t nesting) {
        if (page.size < 2) return;
        const std::string prefix = Prefix(indent);
        const CStreamView view(page.data, page.size);
        for (int32_t i = 0; i < view.Count(); ++i) {
            const BinMemoryBlock cluster = view.Chunk(i, 0);
            DebugOutputF("%sCluster #%d id:%s Size:%d\n", prefix.c_str(), i, GuidText(view.Key(i)).c_str(),
                         static_cast<int32_t>(cluster.size));
            if (depth > 0) DumpCluster(cluster, indent + 1, depth - 1, scratch, nesting);
        }
    }

    void DumpCluster(const BinMemoryBlock& cluster, uint32_t indent, uint32_t depth, IValueSet* scratch,
                     uint32_t nesting) {
        const std::string prefix = Prefix(indent);
        int32_t pageCount = 0;
        int32_t bundleCount = 0;
        GUID classId{};
        // The first call only counts and fetches the class id; the second fills vectors of exactly
        // that size, with the counts serving as capacities.
        TESSARY_CHECK_HR(DeserializeClusterInfo(&cluster, &pageCount, nullptr, &bundleCount, nullptr, &classId),
                         "DeserializeClusterInfo");
        std::vector<GUID> pageIds(static_cast<size_t>(pageCount));
        std::vector<GUID> bundleIds(static_cast<size_t>(bundleCount));
        TESSARY_CHECK_HR(DeserializeClusterInfo(&cluster, &pageCount, pageIds.data(), &bundleCount, bundleIds.data(),
                                                nullptr),
                         "DeserializeClusterInfo");
        DebugOutputF("%sCLSID:%s ChildPages:%d Bundles:%d\n", prefix.c_str(), GuidText(classId).c_str(), pageCount,
                     bundleCount);
        for (int32_t i = 0; i < bundleCount; ++i) {
            // The one scratch set serves the whole dump, so it is emptied before each bundle;
            // otherwise values of earlier bundles would be counted and printed again. The child
            // pages may reuse it because they are visited after the last bundle of this cluster is
            // printed.
            TESSARY_CHECK_HR(scratch->Clear(), "Clear");
            const BinBundleTarget target{bundleIds[i], scratch};
            TESSARY_CHECK_HR(DeserializeClusterValues(&cluster, 1, &target), "DeserializeClusterValues");
            const int32_t count = scratch->GetCount();
            if (bundleIds[i] == ValueBundle_Elements)
                DebugOutputF("%sElements (Bundle #%d) Count:%d\n", prefix.c_str(), i, count);
            else if (bundleIds[i] == ValueBundle_Metas)
                DebugOutputF("%sMetas (Bundle #%d) Count:%d\n", prefix.c_str(), i, count);
            else
                DebugOutputF("%sBundle #%d id:%s Count:%d\n", prefix.c_str(), i, GuidText(bundleIds[i]).c_str(), count);
            if (depth > 0) DebugOutputValueSet(scratch, "", static_cast<int32_t>(indent + 1));
        }
        for (int32_t i = 0; i < pageCount; ++i) {
            BinChunkRef ref{pageIds[i], nullptr, 0};
            TESSARY_CHECK_HR(DeserializeClusterPages(&cluster, 1, &ref), "DeserializeClusterPages");
            DebugOutputF("%sPage #%d id:%s Size:%d\n", prefix.c_str(), i, GuidText(pageIds[i]).c_str(),
                         static_cast<int32_t>(ref.size));
            // The depth given by the caller can be arbitrarily large, so nesting separately limits
            // the recursion into pages inside pages. Clusters one page further in are indented two
            // steps more than the cluster that holds them.
            if (depth > 0 && nesting < kMaxDumpDepth && ref.data)
                DumpClusters(BinMemoryBlock{ref.data, ref.size}, indent + 1, depth - 1, scratch, nesting + 1);
        }
    }

    ComPtr<IMemoryAllocator32> allocator_;
};

}  // namespace

TESSARY_REGISTER_CLASS(DataStreamBinBackendValueSerializer, CLSID_BinValueSerializerBackend,
                       "Binary DataStream Value Serializer Backend")

}  // namespace Orvane::Tessary
