// Fuzzes the binary image reader: the input is loaded as it is (head and CRC checks), and
// once more with a head rewritten to fit it, so that mutations reach the page and cluster
// walks, the child readers and the containers' restore paths. The back end's walkers also
// read the input as a bare page.
#include <cstddef>
#include <cstdint>
#include <cstring>
#include <vector>

#include "runtime/ComServer.h"
#include "runtime/DebugOutput.h"
#include "runtime/GlobalSingleton.h"
#include "runtime/System.h"
#include "serialization/BinSerializer.h"
#include "serialization/BinValueSerializerBackend.h"
#include "serialization/MemoryStream.h"
#include "serialization/SerializedDataStream.h"
#include "values/NodeList.h"
#include "values/ObjectDictionaryGUID.h"
#include "values/ValueSet.h"

using namespace Orvane::Tessary;

namespace {

IBinValueSerializerBackend* Backend() {
    static IBinValueSerializerBackend* backend = [] {
        IBinValueSerializerBackend* b = nullptr;
        GetGlobalSingleton()->GetClassObject(CLSID_BinValueSerializerBackend, IID_IBinValueSerializerBackend,
                                             reinterpret_cast<void**>(&b));
        return b;
    }();
    return backend;
}

ComPtr<IMemoryStream> StreamOf(const uint8_t* data, size_t size) {
    ComPtr<IMemoryStream> stream;
    if (CreateClassObject(CLSID_MemoryStream, &stream) < 0) __builtin_trap();
    if (stream->Create1(nullptr, static_cast<int64_t>(size), 0) < 0) __builtin_trap();
    if (size > 0 && stream->CopyFrom(data, 0, static_cast<int64_t>(size), true) < 0) __builtin_trap();
    return stream;
}

void LoadInto(IDataStream* image, const GUID& clsid) {
    ComPtr<IUnknown> target;
    if (CreateClassObject(clsid, IID_IUnknown, target.PutVoid()) < 0) __builtin_trap();
    GUID content{};
    BinaryLoadFromObject(image, target.Get(), &content);
}

void LoadAll(const uint8_t* data, size_t size) {
    ComPtr<IMemoryStream> image = StreamOf(data, size);
    for (const GUID* clsid : {&CLSID_ValueSet, &CLSID_NodeList, &CLSID_DictionaryGUID, &CLSID_MemoryStream})
        LoadInto(image.Get(), *clsid);
}

// The back end's walkers over the input as a bare page, and over each cluster in it.
void WalkPage(const uint8_t* data, size_t size) {
    IBinValueSerializerBackend* backend = Backend();
    const BinMemoryBlock page{data, static_cast<int64_t>(size)};
    int32_t count = 16;
    GUID ids[16];
    BinChunkRef refs[16] = {};
    for (int i = 0; i < 16; ++i) refs[i].id = BinClusterId(i);
    if (backend->DeserializeClustersInfo(&page, &count, ids, refs) < 0) count = 0;
    ComPtr<IValueSet> scratch;
    CreateClassObject(CLSID_ValueSet, &scratch);
    for (int32_t i = 0; i < count && i < 16; ++i) {
        BinMemoryBlock cluster{};
        if (backend->DeserializeClusterAt(&page, i, &cluster) < 0) continue;
        int32_t pages = 8;
        int32_t bundles = 8;
        GUID pageIds[8];
        GUID bundleIds[8];
        GUID classId{};
        if (backend->DeserializeClusterInfo(&cluster, &pages, pageIds, &bundles, bundleIds, &classId) < 0) continue;
        BinBundleTarget targets[8];
        for (int32_t b = 0; b < bundles; ++b) targets[b] = BinBundleTarget{bundleIds[b], scratch.Get()};
        if (bundles > 0) backend->DeserializeClusterValues(&cluster, bundles, targets);
        BinChunkRef pageRefs[8];
        for (int32_t p = 0; p < pages; ++p) pageRefs[p] = BinChunkRef{pageIds[p], nullptr, 0};
        if (pages > 0) backend->DeserializeClusterPages(&cluster, pages, pageRefs);
        scratch->Clear();
    }
}

}  // namespace

extern "C" int LLVMFuzzerInitialize(int*, char***) {
    Library_Initialize();
    // Failures are expected on almost every input: no diagnostic lines.
    SetGlobalObserverLevel(0);
    Backend();
    return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    LoadAll(data, size);
    WalkPage(data, size);
    if (size >= static_cast<size_t>(BinImageHeadSize)) {
        // The same bytes behind a head that passes the checks.
        std::vector<uint8_t> image(data, data + size);
        std::memcpy(image.data(), "Orvane\0\0", 8);
        StoreGuid(image.data() + 8, BinValueSerializerFormat);
        const int64_t length = static_cast<int64_t>(size) - BinImageHeadSize;
        StoreInt64(image.data() + 40, length);
        StoreInt32(image.data() + 48, BinImageHeadSize);
        const uint16_t crc = CalcCrc16(image.data() + BinImageHeadSize, static_cast<int32_t>(length), 0xFFFF);
        std::memcpy(image.data() + 52, &crc, sizeof crc);
        LoadAll(image.data(), image.size());
        WalkPage(image.data() + BinImageHeadSize, static_cast<size_t>(length));
    }
    return 0;
}
