// The binary writer and reader front ends.
#include <atomic>
#include <string>
#include <vector>

#include "SerializationSupport.h"
#include "runtime/Object.h"
#include "serialization/BinSerializer.h"
#include "serialization/BinValueSerializer.h"
#include "serialization/SerializedDataStream.h"
#include "serialization/SerializationWalkers.h"
#include "values/ObjectDictionaryGUID.h"
#include "values/TypedAccessors.h"

using namespace Orvane::Tessary;
using namespace TessaryTesting;

namespace {

using Bytes = std::vector<uint8_t>;

constexpr GUID kBundleY = MakeGuid("B1000000-0000-0000-0000-0000000000B1");
constexpr GUID kChildId = MakeGuid("C1000000-0000-0000-0000-0000000000C1");
constexpr GUID kContent = MakeGuid("C0FFEE00-1234-5678-9ABC-DEF012345678");
constexpr GUID kCountingClsid = MakeGuid("5E1F0C42-77A3-4B7E-9D1C-3B2A6F8E0D15");

// A registered serializable class that counts its constructions.
std::atomic<int32_t> gbCountingConstructed{0};

// The class stores and reads nothing; it is only there to be created. An image that contains it
// therefore tests the creation rules and not the reading of values.
class CountingObject final : public TObject<IValueSerializable, TClassInfoImpl<CountingObject>> {
public:
    static constexpr GUID kClassId = kCountingClsid;
    static constexpr const char* kClassName = "CountingObject";
    // Counting in the constructor shows whether an object was made at all, even one that was
    // released again at once.
    CountingObject() { ++gbCountingConstructed; }
    HRESULT QueryInterface(const GUID& riid, void** ppv) override {
        return QueryInterfaceTable(riid, ppv, {TESSARY_QI_ENTRY(IValueSerializable), TESSARY_QI_ENTRY(IClassInfo)});
    }
    HRESULT SerializeValue(IValueSerializerWriter*) override { return S_OK; }
    HRESULT DeserializeValue(IValueSerializerReader*) override { return S_OK; }
};

}  // namespace

// Registration makes the class creatable by its id. It does not allow images to create it; that
// takes a separate call, and OnlySerializableClassesAreCreated depends on the difference.
TESSARY_REGISTER_CLASS(CountingObject, kCountingClsid, "CountingObject")

namespace {

// The helpers cover the way from writer to image to reader. They record a failure without stopping
// the test, so a broken step can show up again as further failures in the calling test.
class BinSerializerTest : public SerializationTest {
protected:
    ComPtr<IBinWriteValueSerializer> NewWriter() {
        ComPtr<IBinWriteValueSerializer> writer;
        EXPECT_EQ(CreateBinWriteValueSerializer(writer.Put(), nullptr), S_OK);
        return writer;
    }
    // The writer needs its closing Commit(0) before this call, since an export with uncommitted
    // values is refused, as WriterRefusals checks.
    static Bytes Export(IValueSerializer* writer) {
        ComPtr<IDataStream> image;
        EXPECT_EQ(SaveSerializerTo(writer, IID_IDataStream, image.PutVoid()), S_OK);
        return image ? BytesOf(image.Get()) : Bytes{};
    }
    // The local stream reference ends on return and callers often pass a temporary image, so the
    // reader has to work without help from either.
    static ComPtr<IBinReadValueSerializer> Reader(const Bytes& image) {
        ComPtr<IMemoryStream> stream = StreamOf(image);
        ComPtr<IBinReadValueSerializer> reader;
        EXPECT_EQ(LoadSerializer(stream.Get(), reader.Put()), S_OK);
        return reader;
    }
    // The null id stands for the Elements bundle. On a writer the returned set is the one the next
    // commit stores, and on a reader it shows the selected cluster.
    static ComPtr<IValueSet> Bundle(IValueSerializer* s, const GUID& id) {
        ComPtr<IValueSet> set;
        EXPECT_EQ(s->GetObject(&SerializerCmd_ObtainValues, &id, &IID_IValueSet, set.PutVoid()), S_OK);
        return set;
    }
    static int32_t Int(IValueSet* set, const GUID& key) {
        // The result of the getter is dropped, so v starts at -1, a number that no test stores, to
        // keep a missing value from looking like a real one.
        int32_t v = -1;
        GetValueSINT32(set, &key, &v);
        return v;
    }
};

TEST_F(BinSerializerTest, EmptyFinishedExportIs105Bytes) {
    ComPtr<IBinWriteValueSerializer> writer = NewWriter();
    ASSERT_EQ(writer->Commit(0), S_OK);
    const Bytes image = Export(writer.Get());
    // The 105 bytes are 104 for an image without clusters and 1 for the empty cluster. Committing
    // with no values still produces that cluster, which matters because a reader refuses an image
    // that has none.
    ASSERT_EQ(image.size(), 105u);
    EXPECT_EQ(image.back(), 0) << "the one cluster is the single byte 0";
    ExpectGolden("empty-export.bin", image);
}

TEST_F(BinSerializerTest, ClustersFollowCommits) {
    struct Case {
        std::vector<int32_t> commits;
        int32_t clusters;
    };
    // A commit with 1 stores a cluster even when it is empty. A commit with 0 closes the writer's
    // data and adds an empty cluster only if there is none yet: {0} gives one cluster, {1, 0} also
    // one, and {1, 1, 1, 0, 0} three.
    const Case cases[] = {{{0}, 1}, {{1, 0}, 1}, {{1, 1, 0}, 2}, {{1, 1, 1, 0, 0}, 3}};
    for (const Case& c : cases) {
        ComPtr<IBinWriteValueSerializer> writer = NewWriter();
        for (int32_t commit : c.commits) ASSERT_EQ(writer->Commit(commit), S_OK);
        const Bytes image = Export(writer.Get());
        ComPtr<IBinReadValueSerializer> reader = Reader(image);
        ASSERT_EQ(reader->GetCount(), c.clusters);
        ComPtr<IBinValueSerializerBackend> backend;
        ASSERT_EQ(reader->GetBackend(IID_IBinValueSerializerBackend, backend.PutVoid()), S_OK);
        // The page starts behind the 56-byte head and runs to the end of the image. The back end's
        // page calls expect it without the head.
        const BinMemoryBlock page{image.data() + 56, static_cast<int64_t>(image.size()) - 56};
        std::vector<GUID> ids(static_cast<size_t>(c.clusters));
        int32_t count = c.clusters;
        ASSERT_EQ(backend->DeserializeClustersInfo(&page, &count, ids.data(), nullptr), S_OK);
        for (int32_t i = 0; i < c.clusters; ++i) EXPECT_EQ(ids[static_cast<size_t>(i)], BinClusterId(i));
    }
    // The cluster index goes into the first field of the id and the rest stays fixed, so the ids
    // differ from cluster to cluster within one page.
    EXPECT_EQ(BinClusterId(1), MakeGuid("00000001-0000-0000-0000-000000000046"));
}

TEST_F(BinSerializerTest, WriterRefusals) {
    ComPtr<IBinWriteValueSerializer> writer = NewWriter();
    ComPtr<IValueSerializerWriter> unique;
    ASSERT_EQ(writer->GetObject(&SerializerCmd_CreateUniqueChild, &kChildId, &IID_IValueSerializerWriter,
                                unique.PutVoid()),
              S_OK);
    GUID arrangement{};
    EXPECT_EQ(unique->GetArrangement(&arrangement), S_OK);
    EXPECT_EQ(arrangement, SerializationArr_Unique);
    // A unique child takes one commit, whatever the argument, so the second is refused although
    // the first was made with 1.
    ASSERT_EQ(unique->Commit(1), S_OK);
    StartCapture();
    EXPECT_EQ(unique->Commit(1), E_ACCESSDENIED);
    // The child has committed, but the writer itself has not, and that is enough to refuse the
    // export.
    ComPtr<IDataStream> image;
    EXPECT_EQ(writer->GetObject(&SerializerCmd_CreateExportObject, &GUID_Null, &IID_IDataStream, image.PutVoid()),
              E_ACCESSDENIED);
    // An object made by class id alone hasn't been through the creation step that
    // CreateBinWriteValueSerializer performs, so its calls are refused until then.
    ComPtr<IBinWriteValueSerializer> uncreated;
    ASSERT_EQ(CreateClassObject(CLSID_WriteBinValueSerializer, &uncreated), S_OK);
    EXPECT_EQ(uncreated->Commit(0), E_ACCESSDENIED);
    const std::string text = StopCapture();
    EXPECT_NE(text.find("Only one call allowed at SerializationArr_Unique"), std::string::npos);
    EXPECT_NE(text.find("Serializer with un-committed values: call Commit()"), std::string::npos);
    EXPECT_NE(text.find("Not created"), std::string::npos);
}

// A child made before its parent's last commit can no longer hand in its page.
TEST_F(BinSerializerTest, StaleChildLevelIsRefused) {
    ComPtr<IBinWriteValueSerializer> writer = NewWriter();
    ComPtr<IValueSerializerWriter> child;
    // The child remembers the level its parent had at this point, before the first commit.
    ASSERT_EQ(writer->GetObject(&SerializerCmd_CreateChild, &kChildId, &IID_IValueSerializerWriter, child.PutVoid()),
              S_OK);
    // This commit closes the cluster the child belonged to. Taking its page now would put it into
    // the wrong cluster, so the child's own commit fails.
    ASSERT_EQ(writer->Commit(1), S_OK);
    StartCapture();
    EXPECT_EQ(child->Commit(0), E_ACCESSDENIED);
    EXPECT_NE(StopCapture().find("Not allowed level - To late call"), std::string::npos);
}

TEST_F(BinSerializerTest, ChildPageFromSegment) {
    ComPtr<IBinWriteValueSerializer> writer = NewWriter();
    ComPtr<IBinValueSerializerBackend> backend;
    ASSERT_EQ(writer->GetBackend(IID_IBinValueSerializerBackend, backend.PutVoid()), S_OK);
    BinClusterBuffer cluster{nullptr, 0};
    ASSERT_EQ(backend->SerializeCluster(&cluster, nullptr, 0, nullptr, 0, &CLSID_ValueSet), S_OK);
    // The node only refers to the cluster's memory, so the buffer must stay until the page has
    // been built. The page segment keeps its own bytes, which is why the buffer can be freed
    // before the segment is used.
    const BinClusterNode node{BinClusterId(0), cluster};
    ComPtr<IMemorySegment32> page;
    ASSERT_EQ(backend->SerializeClustersObject(IID_IMemorySegment32, page.PutVoid(), &node, 1), S_OK);
    FreeClusterBuffer(&cluster);

    StartCapture();
    // The second argument is the level the page is meant for. The writer has made no commit yet,
    // so 0 is accepted and 1 is refused. A null id is refused even at the right level.
    EXPECT_EQ(writer->AddChildPage(&kChildId, 1, page.Get()), E_ACCESSDENIED);
    EXPECT_EQ(writer->AddChildPage(&GUID_Null, 0, page.Get()), E_INVALIDARG);
    const std::string text = StopCapture();
    EXPECT_NE(text.find("Not allowed level - To late call"), std::string::npos);
    EXPECT_NE(text.find("size, id"), std::string::npos);
    ASSERT_EQ(writer->AddChildPage(&kChildId, 0, page.Get()), S_OK);
    page.Reset();  // the writer holds the segment
    ASSERT_EQ(writer->Commit(0), S_OK);

    ComPtr<IBinReadValueSerializer> reader = Reader(Export(writer.Get()));
    ComPtr<IValueSerializerReader> child;
    ASSERT_EQ(reader->GetObject(&SerializerCmd_ObtainChildPage, &kChildId, &IID_IValueSerializerReader,
                                child.PutVoid()),
              S_OK);
    GUID clsid{};
    // The class id given to the hand-made cluster comes back through the reader, which shows that
    // the page was taken over unchanged.
    EXPECT_EQ(child->GetObjectCLSID(&clsid), S_OK);
    EXPECT_EQ(clsid, CLSID_ValueSet);
}

TEST_F(BinSerializerTest, SelectionAndBundles) {
    ComPtr<IBinWriteValueSerializer> writer = NewWriter();
    // Cluster 0 gets 1 in Elements and 10 in bundle Y; cluster 1 gets 2 in Elements and no bundle
    // Y. The temporary set can be dropped at once because the writer holds the bundle.
    ASSERT_EQ(SetValueSINT32(Bundle(writer.Get(), GUID_Null).Get(), &kKeyCount, 1), S_OK);
    ASSERT_EQ(SetValueSINT32(Bundle(writer.Get(), kBundleY).Get(), &kKeyCount, 10), S_OK);
    ASSERT_EQ(writer->Commit(1), S_OK);
    ASSERT_EQ(SetValueSINT32(Bundle(writer.Get(), GUID_Null).Get(), &kKeyCount, 2), S_OK);
    ASSERT_EQ(writer->Commit(0), S_OK);

    ComPtr<IBinReadValueSerializer> reader = Reader(Export(writer.Get()));
    ASSERT_EQ(reader->GetCount(), 2);
    // Cluster 0 is selected right after loading, so this reads 1 without a call to Select.
    ComPtr<IValueSet> elements = Bundle(reader.Get(), GUID_Null);
    EXPECT_EQ(Int(elements.Get(), kKeyCount), 1);
    // Selecting the selected cluster again changes nothing.
    ASSERT_EQ(SetValueSINT32(elements.Get(), &kKeyCount, 99), S_OK);
    EXPECT_EQ(reader->Select(0), S_OK);
    EXPECT_EQ(Int(elements.Get(), kKeyCount), 99);

    // The caller keeps the same set object, and Select replaces its content. The 99 written above
    // is gone as well, so changes to a reader's bundle last only until another cluster is
    // selected.
    ASSERT_EQ(reader->Select(1), S_OK);
    EXPECT_EQ(Int(elements.Get(), kKeyCount), 2) << "the bundle follows the selection";
    ComPtr<IValueSet> y = Bundle(reader.Get(), kBundleY);
    // A bundle missing from the selected cluster gives an empty set and no error. The set still
    // follows the selection and is filled when cluster 0 is selected again.
    EXPECT_EQ(y->GetCount(), 0) << "cluster 1 has no bundle Y";
    ASSERT_EQ(reader->Select(0), S_OK);
    EXPECT_EQ(Int(y.Get(), kKeyCount), 10);

    StartCapture();
    // With two clusters the valid indexes are 0 and 1, so 2 is the first one refused.
    EXPECT_EQ(reader->Select(2), E_INVALIDARG);
    EXPECT_NE(StopCapture().find("clusterIndex"), std::string::npos);
}

// Every bundle set follows the selection, however many there are.
TEST_F(BinSerializerTest, SelectRefillsEveryBundle) {
    constexpr int kBundles = 40;
    auto bundleId = [](int i) {
        GUID id = kBundleY;
        // The loop index makes the ids differ. It is raised by one so that index 0 doesn't give
        // kBundleY itself.
        id.Data2 = static_cast<uint16_t>(i + 1);
        return id;
    };
    ComPtr<IBinWriteValueSerializer> writer = NewWriter();
    for (int cluster = 0; cluster < 2; ++cluster) {
        // The value tells both cluster and bundle: bundle 7 holds 7 in cluster 0 and 1007 in
        // cluster 1. A set that was not refilled, or was filled from another bundle, is therefore
        // noticed.
        for (int i = 0; i < kBundles; ++i)
            ASSERT_EQ(SetValueSINT32(Bundle(writer.Get(), bundleId(i)).Get(), &kKeyCount, cluster * 1000 + i), S_OK);
        ASSERT_EQ(writer->Commit(cluster == 0 ? 1 : 0), S_OK);
    }
    ComPtr<IBinReadValueSerializer> reader = Reader(Export(writer.Get()));
    std::vector<ComPtr<IValueSet>> sets;
    // The sets are fetched while cluster 0 is selected and kept, so the single Select below has to
    // refill all 40.
    for (int i = 0; i < kBundles; ++i) sets.push_back(Bundle(reader.Get(), bundleId(i)));
    ASSERT_EQ(reader->Select(1), S_OK);
    for (int i = 0; i < kBundles; ++i) EXPECT_EQ(Int(sets[static_cast<size_t>(i)].Get(), kKeyCount), 1000 + i);
}

TEST_F(BinSerializerTest, LoadSetsContentIdAndNeedsACluster) {
    ComPtr<IBinWriteValueSerializer> writer = NewWriter();
    ComPtr<IValueSet> options;
    ASSERT_EQ(writer->GetObject(&SerializerCmd_Options, &GUID_Null, &IID_IValueSet, options.PutVoid()), S_OK);
    // The content id is passed as an option of the writer and ends up in the image head. It has to
    // be set before the export, and the reader offers it under the same option key.
    ASSERT_EQ(SetValueGUID(options.Get(), &SerializerOption_ContentId, &kContent), S_OK);
    ASSERT_EQ(writer->Commit(0), S_OK);
    ComPtr<IBinReadValueSerializer> reader = Reader(Export(writer.Get()));
    ComPtr<IValueSet> readOptions;
    ASSERT_EQ(reader->GetObject(&SerializerCmd_Options, &GUID_Null, &IID_IValueSet, readOptions.PutVoid()), S_OK);
    GUID content{};
    EXPECT_EQ(GetValueGUID(readOptions.Get(), &SerializerOption_ContentId, &content), 16);
    EXPECT_EQ(content, kContent);

    ComPtr<IBinValueSerializerBackend> backend;
    ASSERT_EQ(writer->GetBackend(IID_IBinValueSerializerBackend, backend.PutVoid()), S_OK);
    ComPtr<IDataStream> empty;
    // The back end can write a head over a page without clusters, and DeserializeHead accepts such
    // an image. The refusal comes from the reader, which needs a cluster to select.
    ASSERT_EQ(backend->SerializeHeadObject(IID_IDataStream, empty.PutVoid(), nullptr, 0, nullptr), S_OK);
    ComPtr<IBinReadValueSerializer> emptyReader;
    StartCapture();
    EXPECT_EQ(LoadSerializer(empty.Get(), emptyReader.Put()), E_INVALIDARG);
    StopCapture();
}

TEST_F(BinSerializerTest, UnknownCommands) {
    ComPtr<IBinWriteValueSerializer> writer = NewWriter();
    ASSERT_EQ(writer->Commit(0), S_OK);
    ComPtr<IBinReadValueSerializer> reader = Reader(Export(writer.Get()));
    ComPtr<IUnknown> out;
    StartCapture();
    // Listing child pages is a reader command and creating a child a writer command. Each side
    // refuses the other's command and doesn't treat it as an empty result.
    EXPECT_EQ(writer->GetObject(&SerializerCmd_ChildPages, &GUID_Null, &IID_IUnknown, out.PutVoid()),
              E_NOT_SUPPORTED_BY_INSTANCE);
    const std::string writerText = StopCapture();
    StartCapture();
    EXPECT_EQ(reader->GetObject(&SerializerCmd_CreateChild, &kChildId, &IID_IUnknown, out.PutVoid()),
              E_NOT_SUPPORTED_BY_INSTANCE);
    const std::string readerText = StopCapture();
    // The writer's message must contain the id of the refused command, so that the log shows which
    // one was asked for.
    EXPECT_NE(writerText.find("cmd, id, riid 978C7D61-C148-4BA0-8161-4365E29FA6AA:"), std::string::npos) << writerText;
    EXPECT_NE(readerText.find("cmd, id, riid:"), std::string::npos) << readerText;
}

TEST_F(BinSerializerTest, SharedBundleReachesChildReaders) {
    ComPtr<IBinWriteValueSerializer> writer = NewWriter();
    // The value is set before the child exists, and the child's shared bundle must show it without
    // a commit in between.
    ASSERT_EQ(SetValueSINT32(Bundle(writer.Get(), ValueBundle_Shared).Get(), &kKeyCount, 5), S_OK);
    ComPtr<IValueSerializerWriter> child;
    ASSERT_EQ(writer->GetObject(&SerializerCmd_CreateChild, &kChildId, &IID_IValueSerializerWriter, child.PutVoid()),
              S_OK);
    EXPECT_EQ(Int(Bundle(child.Get(), ValueBundle_Shared).Get(), kKeyCount), 5) << "children borrow the bundle";
    // The child commits before its parent, because its page goes into the parent's current
    // cluster. The other order is refused, as StaleChildLevelIsRefused checks.
    ASSERT_EQ(child->Commit(0), S_OK);
    ASSERT_EQ(writer->Commit(0), S_OK);

    ComPtr<IBinReadValueSerializer> reader = Reader(Export(writer.Get()));
    EXPECT_EQ(Int(Bundle(reader.Get(), ValueBundle_Shared).Get(), kKeyCount), 5);
    ComPtr<IValueSerializerReader> page;
    ASSERT_EQ(reader->GetObject(&SerializerCmd_ObtainChildPage, &kChildId, &IID_IValueSerializerReader,
                                page.PutVoid()),
              S_OK);
    // The shared values were written on the root, yet they can be read through the reader of the
    // child page too.
    EXPECT_EQ(Int(Bundle(page.Get(), ValueBundle_Shared).Get(), kKeyCount), 5);
}

TEST_F(BinSerializerTest, DebugOutputOfWriterAndReader) {
    ComPtr<IBinWriteValueSerializer> writer = NewWriter();
    ASSERT_EQ(SetValueSINT32(Bundle(writer.Get(), GUID_Null).Get(), &kKeyCount, 1), S_OK);
    StartCapture();
    // The output depends on the writer's state, so it is taken twice, once with a value still
    // uncommitted and once after the commit. The reader's output comes last, and one capture
    // collects all three.
    EXPECT_EQ(writer->DebugOutput(false, 0, 1), S_OK);
    ASSERT_EQ(writer->Commit(0), S_OK);
    EXPECT_EQ(writer->DebugOutput(false, 0, 1), S_OK);
    ComPtr<IBinReadValueSerializer> reader = Reader(Export(writer.Get()));
    EXPECT_EQ(reader->DebugOutput(true, 0, 1), S_OK);
    const std::string text = StopCapture();
    EXPECT_NE(text.find("+++ BinValueSerializer not yet committed data Cluster #0:"), std::string::npos) << text;
    EXPECT_NE(text.find("... BinValueSerializer without non commit-able data : Stored Clusters #1"), std::string::npos);
    EXPECT_NE(text.find("+++ BinValueSerializer Clusters:"), std::string::npos);
    EXPECT_NE(text.find("Elements (Bundle #0) Count:1"), std::string::npos);
}

// An image naming a class that is not serializable is refused before anything of that
// class is made; once the class is allowed, the same image loads.
TEST_F(BinSerializerTest, OnlySerializableClassesAreCreated) {
    ComPtr<IDictionaryGUID> source;
    ASSERT_EQ(CreateClassObject(CLSID_DictionaryGUID, &source), S_OK);
    {
        // The scope drops the local reference, which leaves the dictionary as the owner of the
        // object. Saving works although the class is not allowed yet, because the check applies to
        // loading.
        ComPtr<IUnknown> counting;
        ASSERT_EQ(CreateClassObject(kCountingClsid, &counting), S_OK);
        ASSERT_EQ(source->SetValueGUID(&kChildId, counting.Get()), S_OK);
    }
    ComPtr<IDataStream> image;
    ASSERT_EQ(BinarySaveToObject(source.Get(), IID_IDataStream, image.PutVoid()), S_OK);
    // The count is taken after the source object was made, so only objects created by loading can
    // change it from here on.
    const int32_t constructed = gbCountingConstructed.load();

    ComPtr<IDictionaryGUID> target;
    ASSERT_EQ(CreateClassObject(CLSID_DictionaryGUID, &target), S_OK);
    ASSERT_FALSE(IsSerializableClass(kCountingClsid));
    StartCapture();
    EXPECT_EQ(BinaryLoadFromObject(image.Get(), target.Get()), E_ACCESSDENIED);
    EXPECT_NE(StopCapture().find("Not a serializable class"), std::string::npos);
    // An unchanged counter shows that the class was checked before the constructor ran, and the
    // empty target shows that no part of the entry was kept.
    EXPECT_EQ(gbCountingConstructed.load(), constructed);
    EXPECT_EQ(target->GetCount(), 0);

    ComPtr<IUnknown> direct;
    // The check sits in the creation function too, so asking for an object directly, without an
    // image, is refused in the same way.
    StartCapture();
    EXPECT_EQ(CreateSerializableObject(kCountingClsid, IID_IUnknown, direct.PutVoid()), E_ACCESSDENIED);
    StopCapture();

    // The list is process-wide: the class is taken off it again however the test ends.
    struct Disallow {
        ~Disallow() { DisallowSerializableClass(kCountingClsid); }
    } const disallow;
    // The guard above is declared first, so the class is taken off the list even if an assertion
    // below ends the test early.
    AllowSerializableClass(kCountingClsid);
    ASSERT_EQ(BinaryLoadFromObject(image.Get(), target.Get()), S_OK);
    // Exactly one more object means that the class was created once for its single entry and not a
    // second time as a trial.
    EXPECT_EQ(gbCountingConstructed.load(), constructed + 1);
    EXPECT_EQ(target->ContainsGUID(&kChildId), S_OK);
}

// A chain of value sets, depth levels below the root.
ComPtr<IValueSet> Chain(int depth) {
    // The depth counts links, not sets: a depth of 2 gives three sets, and a depth of 0 only the
    // root. Each set is held by the one above it, so returning the root keeps the whole chain
    // alive.
    ComPtr<IValueSet> root = NewSet();
    ComPtr<IValueSet> at = root;
    for (int i = 0; i < depth; ++i) {
        ComPtr<IValueSet> next = NewSet();
        EXPECT_EQ(at->SetValueGUID(&kChildId, next.Get()), S_OK);
        at = next;
    }
    return root;
}

// It follows kChildId until a set has no such entry and counts the steps, so the result can be
// compared with the depth given to Chain.
int DepthOf(IValueSet* set) {
    int depth = 0;
    ComPtr<IValueSet> at(set);
    ComPtr<IValueSet> next;
    while (at->GetValueGUID(&kChildId, &IID_IValueSet, next.PutVoid()) == S_OK) {
        at = next;
        ++depth;
    }
    return depth;
}

TEST_F(BinSerializerTest, WriterNestingIsBounded) {
    ComPtr<IDataStream> image;
    // The limit itself is still allowed. A chain of exactly BinMaxNestingDepth links must save,
    // load and come back with the same depth, while one more link is refused during saving.
    ASSERT_EQ(BinarySaveToObject(Chain(BinMaxNestingDepth).Get(), IID_IDataStream, image.PutVoid()), S_OK);
    ComPtr<IValueSet> loaded = NewSet();
    ASSERT_EQ(BinaryLoadFromObject(image.Get(), loaded.Get()), S_OK);
    EXPECT_EQ(DepthOf(loaded.Get()), BinMaxNestingDepth);

    StartCapture();
    EXPECT_EQ(BinarySaveToObject(Chain(BinMaxNestingDepth + 1).Get(), IID_IDataStream, image.PutVoid()), E_INVALIDARG);
    EXPECT_NE(StopCapture().find("Nesting too deep"), std::string::npos);
}

// Images are crafted with the back end alone, so their depth is not limited by the writer.
TEST_F(BinSerializerTest, ReaderNestingIsBounded) {
    ComPtr<IBinValueSerializerBackend> backend;
    ASSERT_EQ(GetGlobalSingleton()->GetClassObject(CLSID_BinValueSerializerBackend, IID_IBinValueSerializerBackend,
                                                   backend.PutVoid()),
              S_OK);
    auto imageOfDepth = [&](int depth) {
        Bytes page;
        // The image is built from the inside out, because a page has to be complete before the
        // level above can include it. For a depth of 2, level 2 has no child, level 1 contains its
        // page, and level 0 contains that of level 1 and adds the head.
        for (int level = depth; level >= 0; --level) {
            // The child node points into `page`, so `page` may only be replaced at the end of the
            // turn, when this level has been serialized. On the first turn it is empty and the
            // child count passed is 0.
            const BinPageNode child{kChildId, page.data(), static_cast<int64_t>(page.size()), nullptr};
            BinClusterBuffer cluster{nullptr, 0};
            // Nested levels name the value set class, so that the reader knows what to create. The
            // root is loaded into a set that the caller supplies and has no class id.
            EXPECT_EQ(backend->SerializeCluster(&cluster, &child, page.empty() ? 0 : 1, nullptr, 0,
                                                level > 0 ? &CLSID_ValueSet : nullptr),
                      S_OK);
            const BinClusterNode node{BinClusterId(0), cluster};
            ComPtr<IDataStream> out;
            if (level > 0) {
                EXPECT_EQ(backend->SerializeClustersObject(IID_IDataStream, out.PutVoid(), &node, 1), S_OK);
            } else {
                EXPECT_EQ(backend->SerializeHeadObject(IID_IDataStream, out.PutVoid(), &node, 1, nullptr), S_OK);
            }
            // The cluster buffer is freed only now, since the node handed to the serialize call
            // above still refers to it.
            FreeClusterBuffer(&cluster);
            page = BytesOf(out.Get());
        }
        return page;
    };
    ComPtr<IValueSet> loaded = NewSet();
    // The temporary image and its stream last until the end of this statement, which is long
    // enough for loading.
    ASSERT_EQ(BinaryLoadFromObject(StreamOf(imageOfDepth(BinMaxNestingDepth)).Get(), loaded.Get()), S_OK);
    EXPECT_EQ(DepthOf(loaded.Get()), BinMaxNestingDepth);

    ComPtr<IValueSet> deeper = NewSet();
    StartCapture();
    // One level more is refused on loading, so the reader checks the depth itself and doesn't
    // count on the writer's limit.
    EXPECT_EQ(BinaryLoadFromObject(StreamOf(imageOfDepth(BinMaxNestingDepth + 1)).Get(), deeper.Get()), E_INVALIDARG);
    EXPECT_NE(StopCapture().find("Nesting too deep"), std::string::npos);
}

}  // namespace
