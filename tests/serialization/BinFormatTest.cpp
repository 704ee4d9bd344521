// The binary image format: head, CRC, page and cluster walks, the golden image.
#include <cstring>
#include <string>
#include <vector>

#include "SerializationSupport.h"
#include "runtime/System.h"
#include "serialization/BinSerializer.h"
#include "serialization/BinValueSerializerBackend.h"
#include "serialization/SerializedDataStream.h"
#include "values/TypedAccessors.h"

using namespace Orvane::Tessary;
using namespace TessaryTesting;

namespace {

using Bytes = std::vector<uint8_t>;

constexpr GUID kBundleX = MakeGuid("B0000000-0000-0000-0000-00000000000B");
constexpr GUID kPageP = MakeGuid("C0000000-0000-0000-0000-00000000000C");
constexpr GUID kContent = MakeGuid("C0FFEE00-1234-5678-9ABC-DEF012345678");

// The tests talk to the back end directly, below the writer and reader front ends, so they can
// check exact byte offsets and hand in damaged blocks. Cluster and Page build the two inner layers
// of an image, and SaveTree gives a complete one.
class BinFormatTest : public SerializationTest {
protected:
    // A fatal failure here keeps the test body from running, so the tests can use backend_ without
    // checking it.
    void SetUp() override {
        SerializationTest::SetUp();
        ASSERT_EQ(GetGlobalSingleton()->GetClassObject(CLSID_BinValueSerializerBackend, IID_IBinValueSerializerBackend,
                                                       backend_.PutVoid()),
                  S_OK);
    }
    // The back end is released before the base class tears down what its SetUp prepared, the
    // reverse of the order in SetUp.
    void TearDown() override {
        backend_.Reset();
        SerializationTest::TearDown();
    }

    // A failed save is recorded as a test failure and gives an empty vector, so callers that index
    // into the image check its size first or rely on the save having worked.
    Bytes SaveTree() {
        ComPtr<IValueSet> tree = MakeNestedTree();
        ComPtr<IDataStream> image;
        EXPECT_EQ(BinarySaveToObject(tree.Get(), IID_IDataStream, image.PutVoid()), S_OK);
        return image ? BytesOf(image.Get()) : Bytes{};
    }

    // Encodes one cluster from a class id, child pages and bundles.
    Bytes Cluster(const GUID* classId, const std::vector<BinPageNode>& pages, const std::vector<BinBundleNode>& bundles) {
        BinClusterBuffer buffer{nullptr, 0};
        EXPECT_EQ(backend_->SerializeCluster(&buffer, pages.data(), static_cast<int32_t>(pages.size()), bundles.data(),
                                             static_cast<int32_t>(bundles.size()), classId),
                  S_OK);
        // The bytes are copied out before the buffer is freed, so the returned vector owns its
        // memory and no test has to release a cluster.
        Bytes bytes(buffer.data, buffer.data + buffer.size);
        FreeClusterBuffer(&buffer);
        return bytes;
    }

    // A page of the given clusters (ids 0, 1, ... unless given).
    Bytes Page(const std::vector<Bytes>& clusters, const std::vector<GUID>& ids = {}) {
        // The nodes only point into the caller's cluster vectors, so those must stay alive until
        // the clusters have been serialized. The const_cast is needed because the node type holds
        // a non-const pointer. When ids are given there must be one for each cluster, and they may
        // repeat.
        std::vector<BinClusterNode> nodes;
        for (size_t i = 0; i < clusters.size(); ++i)
            nodes.push_back({ids.empty() ? BinClusterId(static_cast<int32_t>(i)) : ids[i],
                             {const_cast<uint8_t*>(clusters[i].data()), static_cast<int64_t>(clusters[i].size())}});
        ComPtr<IMemorySegment32> segment;
        EXPECT_EQ(backend_->SerializeClustersObject(IID_IMemorySegment32, segment.PutVoid(), nodes.data(),
                                                    static_cast<int32_t>(nodes.size())),
                  S_OK);
        // The segment lends out its address and size. The return statement copies that range
        // before the segment is released at the end of the function.
        void* address = nullptr;
        int64_t size = 0;
        segment->GetSegm32(&address, &size);
        return Bytes(static_cast<uint8_t*>(address), static_cast<uint8_t*>(address) + size);
    }

    ComPtr<IBinValueSerializerBackend> backend_;
};

TEST_F(BinFormatTest, ImageWithoutClustersIs104Bytes) {
    ComPtr<IDataStream> stream;
    ASSERT_EQ(backend_->SerializeHeadObject(IID_IDataStream, stream.PutVoid(), nullptr, 0, &kContent), S_OK);
    const Bytes image = BytesOf(stream.Get());
    // The 104 bytes are a head of 56 and a page of 48. The head holds the magic at 0, the format
    // id at 8, the content id at 24, the page length at 40, the head size at 48, the CRC at 52 and
    // two zero bytes at 54.
    ASSERT_EQ(image.size(), 104u);
    EXPECT_EQ(std::memcmp(image.data(), "Orvane\0\0", 8), 0);
    EXPECT_EQ(LoadGuid(image.data() + 8), BinValueSerializerFormat);
    EXPECT_EQ(LoadGuid(image.data() + 24), kContent);
    EXPECT_EQ(LoadInt64(image.data() + 40), 48);
    EXPECT_EQ(LoadInt32(image.data() + 48), 56);
    uint16_t crc;
    std::memcpy(&crc, image.data() + 52, 2);
    // The CRC covers the 48 page bytes from offset 56 and starts from 0xFFFF. It does not cover
    // the head it is stored in.
    EXPECT_EQ(crc, CalcCrc16(image.data() + 56, 48, 0xFFFF));
    EXPECT_EQ(image[54], 0);
    EXPECT_EQ(image[55], 0);

    const BinMemoryBlock block{image.data(), static_cast<int64_t>(image.size())};
    BinMemoryBlock page{};
    GUID content{};
    ASSERT_EQ(backend_->DeserializeHead(&block, false, &page, &content), S_OK);
    EXPECT_EQ(content, kContent);
    EXPECT_EQ(page.size, 48);
    // The count starts at 5 so that the 0 checked below must have been written by the call.
    int32_t count = 5;
    EXPECT_EQ(backend_->DeserializeClustersInfo(&page, &count, nullptr, nullptr), S_OK);
    EXPECT_EQ(count, 0);
}

// A nested value set saved as an image matches the committed golden bytes and reads back to
// the same content (saving the reloaded set gives the same bytes again).
TEST_F(BinFormatTest, NestedValueSetMatchesGoldenImage) {
    const Bytes image = SaveTree();
    ExpectGolden("nested-valueset.bin", image);

    ComPtr<IValueSet> loaded = NewSet();
    ComPtr<IMemoryStream> stream = StreamOf(image);
    ASSERT_EQ(BinaryLoadFromObject(stream.Get(), loaded.Get()), S_OK);
    int32_t count = 0;
    // The typed getters return the number of bytes read: 4 for the integer, 16 for the GUID, 8 for
    // the double, and 6 for the text, which leaves out a terminating zero.
    EXPECT_EQ(GetValueSINT32(loaded.Get(), &kKeyCount, &count), 4);
    EXPECT_EQ(count, 42);
    GUID id{};
    EXPECT_EQ(GetValueGUID(loaded.Get(), &kKeyId, &id), 16);
    EXPECT_EQ(id, kIdValue);
    std::string text;
    EXPECT_EQ(GetValueCharString(loaded.Get(), &kKeyText, &text), 6);
    EXPECT_EQ(text, "Orvane");
    ComPtr<IValueSet> child;
    // The child set is stored as an object, so it is asked for by interface and then read like the
    // root.
    ASSERT_EQ(loaded->GetValueGUID(&kKeyChild, &IID_IValueSet, child.PutVoid()), S_OK);
    double ratio = 0;
    EXPECT_EQ(GetValueFLOAT64(child.Get(), &kKeyRatio, &ratio), 8);
    EXPECT_EQ(ratio, 1.5);

    // Saving the loaded set again catches values that were lost or reordered on loading, even
    // where the checks above don't look at them.
    ComPtr<IDataStream> again;
    ASSERT_EQ(BinarySaveToObject(loaded.Get(), IID_IDataStream, again.PutVoid()), S_OK);
    EXPECT_EQ(BytesOf(again.Get()), image);
}

// Every single-byte change of the page is refused by the CRC; the head is not covered.
TEST_F(BinFormatTest, AnyChangedPageByteFailsTheCrc) {
    const Bytes image = SaveTree();
    ASSERT_GT(image.size(), 56u);
    // The loop starts at 56, the first page byte, and flips the lowest bit of one byte at a time
    // in a fresh copy, so each refusal comes from a single changed bit.
    for (size_t offset = 56; offset < image.size(); ++offset) {
        Bytes changed = image;
        changed[offset] ^= 0x01;
        const BinMemoryBlock block{changed.data(), static_cast<int64_t>(changed.size())};
        // The page and content id start out filled, which shows that a refused image clears both
        // outputs instead of leaving old values for the caller to use.
        BinMemoryBlock page{changed.data(), 1};
        GUID content = kContent;
        ASSERT_EQ(backend_->DeserializeHead(&block, true, &page, &content), E_INVALIDARG) << "offset " << offset;
        EXPECT_EQ(page.data, nullptr);
        EXPECT_EQ(page.size, 0);
        EXPECT_EQ(content, GUID_Null);
    }
    // Here the highest bit of the last byte is flipped, to check that the message names the CRC.
    // Both output pointers are null, which the call accepts.
    Bytes changed = image;
    changed[image.size() - 1] ^= 0x80;
    const BinMemoryBlock block{changed.data(), static_cast<int64_t>(changed.size())};
    StartCapture();
    EXPECT_EQ(backend_->DeserializeHead(&block, false, nullptr, nullptr), E_INVALIDARG);
    EXPECT_NE(StopCapture().find("CRC"), std::string::npos);

    Bytes otherContent = image;
    // Byte 30 lies in the content id, at offsets 24 to 39. The CRC doesn't cover it, so the image
    // still loads with a different id.
    otherContent[30] ^= 0xFF;
    const BinMemoryBlock content{otherContent.data(), static_cast<int64_t>(otherContent.size())};
    EXPECT_EQ(backend_->DeserializeHead(&content, true, nullptr, nullptr), S_OK);
}

TEST_F(BinFormatTest, HeadChecks) {
    const Bytes image = SaveTree();
    // A head of 64 bytes: 8 more head bytes, the length and CRC over the page behind them.
    Bytes longHead(image.begin(), image.begin() + 56);
    // The extra bytes go between the fixed fields and the page. The page itself is unchanged, so
    // its stored length and CRC still hold, and only the head size has to become 64.
    longHead.insert(longHead.end(), 8, 0xEE);
    longHead.insert(longHead.end(), image.begin() + 56, image.end());
    StoreInt32(longHead.data() + 48, 64);

    auto withByte = [&](size_t offset, uint8_t value) {
        Bytes b = image;
        b[offset] = value;
        return b;
    };
    Bytes wrongLength = image;
    // The stored page length becomes one less than the number of bytes behind the head. The length
    // has to match exactly, so a shorter one is refused too.
    StoreInt64(wrongLength.data() + 40, LoadInt64(image.data() + 40) - 1);
    Bytes headTooLarge = image;
    StoreInt32(headTooLarge.data() + 48, static_cast<int32_t>(image.size()) + 1);
    Bytes headTooSmall = image;
    // A head size of 48 would put the page start inside the fixed fields, which end at 56.
    StoreInt32(headTooSmall.data() + 48, 48);

    // Each case changes one thing in an otherwise valid image, so a wrong result points at one
    // check. The text in `what` is printed when a case fails.
    struct Case {
        const char* what;
        Bytes bytes;
        HRESULT expected;
    };
    const Case cases[] = {
        {"head of 64 bytes", longHead, S_OK},
        {"non-zero byte after the magic", withByte(6, 'X'), E_INVALIDARG},
        {"magic", withByte(0, 'o'), E_INVALIDARG},
        {"format id", withByte(8, image[8] ^ 1), E_INVALIDARG},
        {"length", wrongLength, E_INVALIDARG},
        {"head size past the end", headTooLarge, E_INVALIDARG},
        {"head size below 56", headTooSmall, E_INVALIDARG},
        {"short image", Bytes(image.begin(), image.begin() + 55), E_INVALIDARG},
    };
    for (const Case& c : cases) {
        const BinMemoryBlock block{c.bytes.data(), static_cast<int64_t>(c.bytes.size())};
        BinMemoryBlock page{};
        // The one accepted case has a head of 64 bytes, so the page must start at 64 and not at
        // the usual 56. Another accepted case with a different head size would need its own offset
        // here.
        if (c.expected == S_OK) {
            EXPECT_EQ(backend_->DeserializeHead(&block, false, &page, nullptr), S_OK) << c.what;
            EXPECT_EQ(page.data, c.bytes.data() + 64);
            continue;
        }
        StartCapture();
        EXPECT_EQ(backend_->DeserializeHead(&block, false, &page, nullptr), E_INVALIDARG) << c.what;
        EXPECT_NE(StopCapture().find("Header Format"), std::string::npos) << c.what;
    }
    // A null data pointer gives E_POINTER even with a size of 10, which sets it apart from a bad
    // image, where the result is E_INVALIDARG.
    const BinMemoryBlock null{nullptr, 10};
    StartCapture();
    EXPECT_EQ(backend_->DeserializeHead(&null, true, nullptr, nullptr), E_POINTER);
    EXPECT_NE(StopCapture().find("Ptr"), std::string::npos);
}

TEST_F(BinFormatTest, EmptyCommitIsOneZeroByte) {
    const Bytes cluster = Cluster(nullptr, {}, {});
    // The braces make a vector with one element of value 0, not an empty vector. A cluster without
    // class id, pages and bundles shrinks to that single byte.
    EXPECT_EQ(cluster, Bytes{0});
    const BinMemoryBlock block{cluster.data(), 1};
    // The outputs start with values other than the expected ones, so the zeros and the null id
    // below prove that the one-byte form fills them in.
    int32_t pages = 9;
    int32_t bundles = 9;
    GUID classId = kContent;
    EXPECT_EQ(backend_->DeserializeClusterInfo(&block, &pages, nullptr, &bundles, nullptr, &classId), S_OK);
    EXPECT_EQ(pages, 0);
    EXPECT_EQ(bundles, 0);
    EXPECT_EQ(classId, GUID_Null);
}

TEST_F(BinFormatTest, ClusterLayoutAndTargets) {
    ComPtr<IValueSet> values = NewSet();
    ASSERT_EQ(SetValueSINT32(values.Get(), &kKeyCount, 7), S_OK);
    ASSERT_EQ(SetValueCharString(values.Get(), &kKeyText, ""), S_OK);
    const uint8_t pageBytes[3] = {1, 2, 3};
    // Both bundles use the same value set, so its two values are written twice, once behind each
    // bundle chunk.
    const Bytes cluster = Cluster(&CLSID_ValueSet, {{kPageP, pageBytes, 3, nullptr}},
                                  {{kBundleX, values.Get()}, {ValueBundle_Elements, values.Get()}});
    // class id, child page, bundle X with its 2 values, bundle Elements with its 2 values.
    ASSERT_EQ(LoadInt32(cluster.data() + 8), 8);
    // The table starts after a 16-byte header that has the total size at 0 and the entry count at
    // 8. An entry takes 32 bytes: its id, then the chunk offset at 16 and the chunk size at 24.
    // Entry 2, for example, is at entries + 64, and its offset field is at entries + 80.
    const uint8_t* entries = cluster.data() + 16;
    EXPECT_EQ(LoadGuid(entries), CLSID_ValueSet);
    // Offsets count from the start of the cluster, not from the table. The first 16 bytes of a
    // chunk tell its kind, or the value type when it holds a value.
    EXPECT_EQ(LoadGuid(cluster.data() + LoadInt64(entries + 16)), BinChunkKind_ClassId);
    EXPECT_EQ(LoadGuid(entries + 32), kPageP);
    // The stored size includes the 16-byte kind, so a child page of 3 bytes is listed as 19.
    EXPECT_EQ(LoadInt64(entries + 32 + 24), 16 + 3);
    EXPECT_EQ(LoadGuid(entries + 64), kBundleX);
    EXPECT_EQ(LoadGuid(cluster.data() + LoadInt64(entries + 64 + 16)), BinChunkKind_Bundle);
    EXPECT_EQ(LoadGuid(entries + 96), kKeyCount);
    EXPECT_EQ(LoadGuid(cluster.data() + LoadInt64(entries + 96 + 16)), ValueType_SINT32);
    // Entry 4 at offset 128 is the empty text, the second value of the first bundle.
    EXPECT_EQ(LoadInt64(entries + 128 + 24), 16) << "an empty payload keeps its 16-byte type";

    const BinMemoryBlock block{cluster.data(), static_cast<int64_t>(cluster.size())};
    // On input the counts say how many ids the arrays can take, here exactly as many as the
    // cluster has.
    int32_t pages = 1;
    int32_t bundles = 2;
    GUID pageIds[1];
    GUID bundleIds[2];
    GUID classId{};
    EXPECT_EQ(backend_->DeserializeClusterInfo(&block, &pages, pageIds, &bundles, bundleIds, &classId), S_OK);
    EXPECT_EQ(classId, CLSID_ValueSet);
    EXPECT_EQ(bundleIds[1], ValueBundle_Elements);
    // One place too few for the bundle ids is refused. For the second call only the page count is
    // too small, so each message can be tied to its own parameter.
    bundles = 1;
    StartCapture();
    EXPECT_EQ(backend_->DeserializeClusterInfo(&block, &pages, pageIds, &bundles, bundleIds, nullptr), E_INVALIDARG);
    pages = 0;
    bundles = 2;
    EXPECT_EQ(backend_->DeserializeClusterInfo(&block, &pages, pageIds, &bundles, bundleIds, nullptr), E_INVALIDARG);
    const std::string text = StopCapture();
    EXPECT_NE(text.find("pBundleCount"), std::string::npos);
    EXPECT_NE(text.find("pPageCount"), std::string::npos);

    // Two targets for one bundle: only the later one receives the values.
    ComPtr<IValueSet> first = NewSet();
    ComPtr<IValueSet> second = NewSet();
    const BinBundleTarget targets[] = {{kBundleX, first.Get()}, {kBundleX, second.Get()}};
    EXPECT_EQ(backend_->DeserializeClusterValues(&block, 2, targets), S_OK);
    EXPECT_EQ(first->GetCount(), 0);
    EXPECT_EQ(second->GetCount(), 2);

    // The lookup goes by the id in the ref and fills in data and size. The size is that of the
    // page alone, 3, without the 16 bytes of chunk kind.
    BinChunkRef ref{kPageP, nullptr, 0};
    EXPECT_EQ(backend_->DeserializeClusterPages(&block, 1, &ref), S_OK);
    ASSERT_EQ(ref.size, 3);
    EXPECT_EQ(std::memcmp(ref.data, pageBytes, 3), 0);
}

// Values before the first bundle chunk, and values of a bundle nobody asked for, are skipped.
TEST_F(BinFormatTest, UnclaimedValuesAreSkipped) {
    // The cluster is put together by hand, since Cluster places its values behind a bundle. A
    // value chunk is a 16-byte type and 4 bytes of payload, a bundle chunk only the 16-byte kind.
    int32_t v = 5;
    Bytes valueChunk(16 + 4);
    StoreGuid(valueChunk.data(), ValueType_SINT32);
    std::memcpy(valueChunk.data() + 16, &v, 4);
    Bytes bundleChunk(16);
    StoreGuid(bundleChunk.data(), BinChunkKind_Bundle);
    // The order of the tags decides which bundle a value belongs to. kKeyId comes before any
    // bundle, kKeyCount follows Elements, and kKeyText follows bundle X, which has no target
    // below. The three values can share one chunk buffer because only their keys matter here.
    const SerializedDataStreamTag tags[] = {{kKeyId, 20, valueChunk.data()},
                                            {ValueBundle_Elements, 16, bundleChunk.data()},
                                            {kKeyCount, 20, valueChunk.data()},
                                            {kBundleX, 16, bundleChunk.data()},
                                            {kKeyText, 20, valueChunk.data()}};
    int64_t size = 0;
    // The size is worked out first, because the build step writes into a buffer that the caller
    // provides.
    ASSERT_EQ(CalcSerializedDataStreamSize(&size, tags, 5), S_OK);
    Bytes cluster(static_cast<size_t>(size));
    ASSERT_EQ(BuildSerializedDataStream(cluster.data(), size, tags, 5), S_OK);
    ComPtr<IValueSet> elements = NewSet();
    const BinBundleTarget target{ValueBundle_Elements, elements.Get()};
    const BinMemoryBlock block{cluster.data(), size};
    ASSERT_EQ(backend_->DeserializeClusterValues(&block, 1, &target), S_OK);
    // Only kKeyCount lies between the Elements chunk and the next bundle chunk, so the target ends
    // up with one value.
    EXPECT_EQ(elements->GetCount(), 1);
    EXPECT_EQ(elements->ContainsGUID(&kKeyCount), S_OK);
}

TEST_F(BinFormatTest, PageLookups) {
    const Bytes c0 = Cluster(nullptr, {}, {});
    const Bytes c1 = Cluster(&CLSID_ValueSet, {}, {});
    // The first and third cluster share an id on purpose, to fix what each lookup does with
    // duplicates.
    const Bytes page = Page({c0, c1, c0}, {kPageP, kBundleX, kPageP});
    const BinMemoryBlock block{page.data(), static_cast<int64_t>(page.size())};

    BinMemoryBlock found{};
    ASSERT_EQ(backend_->DeserializeClusterID(&block, &kPageP, &found), S_OK);
    // This reads the offset field of entry 0: 16 bytes of header, then 16 bytes of id.
    const int32_t firstOffset = static_cast<int32_t>(LoadInt64(page.data() + 16 + 16));
    EXPECT_EQ(found.data, page.data() + firstOffset) << "the first cluster of an id";

    BinChunkRef refs[2] = {{kPageP, nullptr, 0}, {kPageP, nullptr, 0}};
    // Without an id array the count is no capacity limit: 2 goes in and 3 comes out, the real
    // number of clusters. With an array, as below, a count of 2 is refused.
    int32_t count = 2;
    ASSERT_EQ(backend_->DeserializeClustersInfo(&block, &count, nullptr, refs), S_OK);
    EXPECT_EQ(count, 3);
    EXPECT_EQ(refs[0].data, nullptr) << "only the later ref of an id is filled";
    EXPECT_NE(refs[1].data, nullptr);

    GUID ids[3];
    count = 3;
    EXPECT_EQ(backend_->DeserializeClustersInfo(&block, &count, ids, nullptr), S_OK);
    EXPECT_EQ(ids[1], kBundleX);
    count = 2;
    StartCapture();
    EXPECT_EQ(backend_->DeserializeClustersInfo(&block, &count, ids, nullptr), E_INVALIDARG);
    // Indexes run from 0 to 2, so 3 is the first one past the end. An id that isn't in the page is
    // refused as well, not reported as an empty cluster.
    EXPECT_EQ(backend_->DeserializeClusterAt(&block, 3, &found), E_INVALIDARG);
    EXPECT_EQ(backend_->DeserializeClusterID(&block, &kContent, &found), E_INVALIDARG);
    const std::string text = StopCapture();
    EXPECT_NE(text.find("pPageCount"), std::string::npos);
    EXPECT_NE(text.find("pFindClusterIndex"), std::string::npos);
    EXPECT_NE(text.find("clusterID"), std::string::npos);
    EXPECT_EQ(backend_->DeserializeClusterAt(&block, 1, &found), S_OK);
    EXPECT_EQ(found.size, static_cast<int64_t>(c1.size()));
}

// Sizes and offsets read from an image are checked in 64-bit arithmetic against what lies
// inside; page, cluster and chunk sizes of 2^31 bytes or more are refused.
TEST_F(BinFormatTest, CorruptedTablesAreRefused) {
    ComPtr<IValueSet> values = NewSet();
    ASSERT_EQ(SetValueSINT32(values.Get(), &kKeyCount, 1), S_OK);
    const Bytes cluster = Cluster(nullptr, {}, {{ValueBundle_Elements, values.Get()}});
    // The page is passed to the calls below without a head, so no CRC check gets in the way and
    // the table checks themselves have to catch the damage.
    const Bytes page = Page({cluster});
    const size_t entry = 16;  // the page's only entry
    struct Case {
        const char* what;
        size_t field;
        int64_t value;
        bool fourBytes;
    };
    // The field is a byte offset into the page: 0 is the total size, 8 the entry count, and entry
    // + 16 and entry + 24 are the offset and size of the cluster. INT64_MAX tests that adding
    // offset and size cannot overflow into a small sum that passes.
    const Case cases[] = {
        {"total size", 0, static_cast<int64_t>(page.size()) + 1, false},
        {"count past the table", 8, 1000, true},
        {"negative count", 8, -1, true},
        {"negative offset", entry + 16, -16, false},
        {"offset at the end", entry + 16, static_cast<int64_t>(page.size()), false},
        {"offset wrapping", entry + 16, INT64_MAX, false},
        {"size past the end", entry + 24, static_cast<int64_t>(page.size()), false},
        {"size wrapping", entry + 24, INT64_MAX, false},
        {"size of 2^31", entry + 24, int64_t{1} << 31, false},
    };
    for (const Case& c : cases) {
        Bytes bad = page;
        // The count is a 4-byte field, so an 8-byte store would also overwrite the four bytes
        // after it.
        if (c.fourBytes)
            StoreInt32(bad.data() + c.field, static_cast<int32_t>(c.value));
        else
            StoreInt64(bad.data() + c.field, c.value);
        const BinMemoryBlock block{bad.data(), static_cast<int64_t>(bad.size())};
        int32_t count = 0;
        BinMemoryBlock found{};
        StartCapture();
        // Both the listing and the lookup by index must refuse the table, since either can be the
        // first call made on a page.
        EXPECT_EQ(backend_->DeserializeClustersInfo(&block, &count, nullptr, nullptr), E_INVALIDARG) << c.what;
        EXPECT_EQ(backend_->DeserializeClusterAt(&block, 0, &found), E_INVALIDARG) << c.what;
        EXPECT_NE(StopCapture().find("Corrupted stream"), std::string::npos) << c.what;
    }
    // Inside a cluster a chunk must hold at least the 16-byte kind.
    Bytes short16 = cluster;
    // This is the size field of the second entry: 16 for the header, 32 for the first entry and 24
    // within the second. A size of 15 is one byte short of a full kind.
    StoreInt64(short16.data() + 16 + 32 + 24, 15);
    const BinMemoryBlock block{short16.data(), static_cast<int64_t>(short16.size())};
    ComPtr<IValueSet> target = NewSet();
    const BinBundleTarget t{ValueBundle_Elements, target.Get()};
    StartCapture();
    EXPECT_EQ(backend_->DeserializeClusterValues(&block, 1, &t), E_INVALIDARG);
    EXPECT_NE(StopCapture().find("Corrupted stream"), std::string::npos);
}

TEST_F(BinFormatTest, SkipKeyCannotBeStored) {
    ComPtr<IValueSet> values = NewSet();
    // The value set itself accepts the key; the refusal comes only when the set is written.
    ASSERT_EQ(SetValueSINT32(values.Get(), &SerializedDataStreamKey_Skip, 1), S_OK);
    const BinBundleNode bundle{ValueBundle_Elements, values.Get()};
    BinClusterBuffer buffer{nullptr, 0};
    StartCapture();
    EXPECT_EQ(backend_->SerializeCluster(&buffer, nullptr, 0, &bundle, 1, nullptr), E_INVALIDARG);
    StopCapture();
    // The buffer started as null with size 0, and it is released after the failed call just as
    // after a good one.
    FreeClusterBuffer(&buffer);
}

// The heap frees every block it took, replaced ones and separate allocations included
// (the leak checker of the sanitizer build watches this).
TEST_F(BinFormatTest, PageHeapHandsOutDisjointMemory) {
    std::vector<std::pair<uint8_t*, int64_t>> blocks;
    {
        // The sizes mix small requests, pairs that don't fit together into 1024 bytes, such as 600
        // and 513, and one of 2000 that is larger than the heap's 1024.
        TWinHeap heap(1024);
        const int64_t sizes[] = {100, 400, 600, 513, 2000, 10, 900, 1};
        for (int round = 0; round < 3; ++round) {
            for (int64_t size : sizes) {
                auto* p = static_cast<uint8_t*>(heap.AllocMem(size));
                ASSERT_NE(p, nullptr);
                // Each block is filled with its own index. The 24 blocks stay below 256, so the
                // fill values don't repeat, and an overlap would show as a wrong byte later.
                std::memset(p, static_cast<int>(blocks.size() & 0xFF), static_cast<size_t>(size));
                blocks.emplace_back(p, size);
            }
        }
        // The check waits until the last allocation is done, so that a later block can't damage an
        // earlier one unnoticed. It must stay inside this scope, because the heap frees the memory
        // at the closing brace.
        for (size_t i = 0; i < blocks.size(); ++i)
            EXPECT_EQ(blocks[i].first[blocks[i].second - 1], static_cast<uint8_t>(i & 0xFF)) << "block " << i;
    }
}

TEST_F(BinFormatTest, DumpsTheImage) {
    const Bytes image = SaveTree();
    const BinMemoryBlock block{image.data(), static_cast<int64_t>(image.size())};
    StartCapture();
    EXPECT_EQ(backend_->DebugOutputHead(&block, 0, 5), S_OK);
    const std::string text = StopCapture();
    EXPECT_NE(text.find("Cluster #0 id:00000000-0000-0000-0000-000000000046 Size:"), std::string::npos) << text;
    // The root cluster has no class id and prints as zeros, while its child page carries the class
    // of the nested set.
    EXPECT_NE(text.find("  CLSID:00000000-0000-0000-0000-000000000000 ChildPages:1 Bundles:1"), std::string::npos)
        << text;
    // The root has four entries, but the nested set is stored as a child page, which leaves three
    // values in the bundle.
    EXPECT_NE(text.find("  Elements (Bundle #0) Count:3"), std::string::npos) << text;
    EXPECT_NE(text.find("  Page #0 id:40000000-0000-0000-0000-000000000004 Size:"), std::string::npos) << text;
    EXPECT_NE(text.find("CLSID:B3500CEC-E7AB-443C-A3BE-18564ADF9221 ChildPages:1 Bundles:1"), std::string::npos) << text;

    Bytes broken = image;
    broken.back() ^= 1;
    const BinMemoryBlock brokenBlock{broken.data(), static_cast<int64_t>(broken.size())};
    StartCapture();
    // A damaged image doesn't make the dump fail: the call still returns S_OK, and the error line
    // is its whole output.
    EXPECT_EQ(backend_->DebugOutputHead(&brokenBlock, 0, 5), S_OK);
    EXPECT_EQ(StopCapture(), "Error: Deserialize Head failed (T_DataStreamBinBackendValueSerializer)\n");
}

}  // namespace
