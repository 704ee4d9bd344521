// Whole-object save and load, element helpers, deep copies and the Envarc tree.
#include <unistd.h>

#include <filesystem>
#include <functional>
#include <string>
#include <vector>

#include "EnvarcRootScope.h"
#include "SerializationSupport.h"
#include "runtime/Envarc.h"
#include "serialization/BinSerializer.h"
#include "serialization/EnvarcBinary.h"
#include "serialization/FileStream.h"
#include "values/ElementCopy.h"
#include "values/NodeList.h"
#include "values/ObjectDictionaryGUID.h"
#include "values/TypedAccessors.h"

using namespace Orvane::Tessary;
using namespace TessaryTesting;

namespace {

using Bytes = std::vector<uint8_t>;

// kContent serves as a content id. kOther is the mismatch: a prefilled wrong answer, or a key that
// was not written. kElement names a child page, a dictionary entry or an Envarc sub key, depending
// on the test.
constexpr GUID kContent = MakeGuid("C0FFEE00-1234-5678-9ABC-DEF012345678");
constexpr GUID kOther = MakeGuid("0BADF00D-0000-0000-0000-000000000001");
constexpr GUID kElement = MakeGuid("E1000000-0000-0000-0000-0000000000E1");

// The tests share one pattern: build a small tree, write it to an in-memory image or a file, read
// it back into a fresh object and compare entry counts and a few values. The static helpers
// shorten those steps and report failures through EXPECT, so a test continues after a failed
// helper unless it checks the result itself.
class BinUtilitiesTest : public SerializationTest {
protected:
    void SetUp() override {
        // The base set-up runs first because the object baseline is taken again below. That second
        // reading replaces the earlier value and counts the shared root instance, which outlives
        // the Release here. Without it, the first test to touch the root would seem to have gained
        // an object.
        SerializationTest::SetUp();
        // The Envarc root is a shared instance made on first request.
        Envarc root;
        root.Obtain(GUID_Null);
        root.Release();
        baselineObjects_ = GetLiveObjectCount();
    }

    // EXPECT is used because the fatal ASSERT macros need a function that returns void. If the
    // lookup fails, the test is marked failed and the caller still gets whatever the pointer
    // holds, so a test that needs the child checks it.
    static ComPtr<IValueSet> Child(IValueSet* set) {
        ComPtr<IValueSet> child;
        EXPECT_EQ(set->GetValueGUID(&kKeyChild, &IID_IValueSet, child.PutVoid()), S_OK);
        return child;
    }
    // The result code is dropped on purpose. Starting from -1 means a read that stores nothing
    // cannot be mistaken for one of the counts the tests write, such as 42, 17 or 7.
    static int32_t Count(IValueSet* set) {
        int32_t v = -1;
        GetValueSINT32(set, &kKeyCount, &v);
        return v;
    }
    // Saves to an in-memory stream. Leaving out contentId stores no id, which a later load reports
    // as GUID_Null, and extra adds a second set of values beside the object itself.
    static ComPtr<IDataStream> Save(IUnknown* object, const GUID* contentId = nullptr, IDictionaryGUID* extra = nullptr) {
        ComPtr<IDataStream> image;
        EXPECT_EQ(BinarySaveToObject(object, IID_IDataStream, image.PutVoid(), contentId, nullptr, extra), S_OK);
        return image;
    }
    // Only builds a path and creates nothing. The process id in the name keeps test processes that
    // run at the same time from using each other's files.
    static std::string TempPath(const std::string& name) {
        return (std::filesystem::temp_directory_path() / ("quillane-ser-" + std::to_string(getpid()) + "-" + name))
            .string();
    }
};

// The copy must produce new nested objects, not shared pointers. The child pointers are compared
// first, then both levels of the target are changed (42 to 7, and the child's ratio to 9.0) and
// the source must still read 42 and 1.5.
TEST_F(BinUtilitiesTest, CopyViaValueSerializerIsDeepAndIndependent) {
    ComPtr<IValueSet> source = MakeNestedTree();
    ComPtr<IValueSet> target = NewSet();
    ASSERT_EQ(CopyViaValueSerializer(source.Get(), target.Get()), S_OK);
    EXPECT_EQ(target->GetCount(), 4);
    EXPECT_EQ(Count(target.Get()), 42);
    ComPtr<IValueSet> sourceChild = Child(source.Get());
    ComPtr<IValueSet> targetChild = Child(target.Get());
    ASSERT_TRUE(targetChild);
    EXPECT_NE(targetChild.Get(), sourceChild.Get());

    ASSERT_EQ(SetValueSINT32(target.Get(), &kKeyCount, 7), S_OK);
    ASSERT_EQ(SetValueFLOAT64(targetChild.Get(), &kKeyRatio, 9.0), S_OK);
    EXPECT_EQ(Count(source.Get()), 42);
    double ratio = 0;
    // On success the typed getters return the number of bytes read, so a double gives 8 and a
    // 32-bit integer gives 4. Comparing with S_OK would fail here.
    EXPECT_EQ(GetValueFLOAT64(sourceChild.Get(), &kKeyRatio, &ratio), 8);
    EXPECT_EQ(ratio, 1.5);
}

TEST_F(BinUtilitiesTest, ContentIdRoundTrips) {
    ComPtr<IValueSet> tree = MakeNestedTree();
    struct Case {
        const GUID* saved;
        GUID expected;
    };
    const Case cases[] = {{&kContent, kContent}, {nullptr, GUID_Null}};
    for (const Case& c : cases) {
        ComPtr<IDataStream> image = Save(tree.Get(), c.saved);
        ComPtr<IValueSet> target = NewSet();
        // Prefilled with an id that neither case expects. In the second case this proves that the
        // load writes GUID_Null when no id was saved, and does not just leave the variable alone.
        GUID content = kOther;
        ASSERT_EQ(BinaryLoadFromObject(image.Get(), target.Get(), &content), S_OK);
        EXPECT_EQ(content, c.expected);
    }
}

// The extra set and the tree both use kKeyCount, with 17 in one and 42 in the other. Reading 17
// back from the extras shows that the two sets are kept apart within one image.
TEST_F(BinUtilitiesTest, ExtraValuesTravelInTheSharedBundle) {
    ComPtr<IValueSet> extra = NewSet();
    ASSERT_EQ(SetValueSINT32(extra.Get(), &kKeyCount, 17), S_OK);
    ComPtr<IDataStream> image = Save(MakeNestedTree().Get(), nullptr, extra.Get());

    ComPtr<IValueSet> extraOut = NewSet();
    // This entry must disappear. If the load merged without clearing, extraOut would hold kKeyId
    // and kKeyCount and its count would be 2, not 1.
    ASSERT_EQ(SetValueSINT32(extraOut.Get(), &kKeyId, 1), S_OK);
    ComPtr<IValueSet> target = NewSet();
    ASSERT_EQ(BinaryLoadFromObject(image.Get(), target.Get(), nullptr, nullptr, extraOut.Get()), S_OK);
    EXPECT_EQ(extraOut->GetCount(), 1) << "cleared first";
    EXPECT_EQ(Count(extraOut.Get()), 17);
    EXPECT_EQ(target->ContainsGUID(&kKeyCount), S_OK);

    ComPtr<IValueSet> shared;
    // The extras can also be fetched from the image alone, with no target object to load the tree
    // into.
    ASSERT_EQ(LoadSharedValues(image.Get(), shared.Put()), S_OK);
    EXPECT_EQ(Count(shared.Get()), 17);
}

// One element is written under its own key, then read in two ways: by having the reader side
// create the object, and by filling one the caller already owns. The remaining calls ask for a key
// that was never written.
TEST_F(BinUtilitiesTest, ElementsByChildPage) {
    ComPtr<IBinWriteValueSerializer> writer;
    ASSERT_EQ(CreateBinWriteValueSerializer(writer.Put(), nullptr), S_OK);
    ASSERT_EQ(SerializeElement(writer.Get(), &kElement, MakeNestedTree().Get()), S_OK);
    // Commit comes after the last element is written and before the writer is saved to a stream.
    // The other tests that drive a writer directly keep the same order.
    ASSERT_EQ(writer->Commit(0), S_OK);
    ComPtr<IDataStream> image;
    ASSERT_EQ(SaveSerializerTo(writer.Get(), IID_IDataStream, image.PutVoid()), S_OK);

    ComPtr<IBinReadValueSerializer> reader;
    ASSERT_EQ(LoadSerializer(image.Get(), reader.Put()), S_OK);
    ComPtr<IValueSet> created;
    ASSERT_EQ(DeserializeNewElement(reader.Get(), &kElement, IID_IValueSet, created.PutVoid()), S_OK);
    EXPECT_EQ(Count(created.Get()), 42);

    ComPtr<IValueSet> existing = NewSet();
    EXPECT_EQ(DeserializeElement(reader.Get(), &kElement, existing.Get(), true), S_OK);
    EXPECT_EQ(Count(existing.Get()), 42);

    ComPtr<IValueSet> untouched = NewSet();
    ASSERT_EQ(SetValueSINT32(untouched.Get(), &kKeyCount, 3), S_OK);
    // With true as the last argument a missing element is tolerated: the call returns S_FALSE,
    // which is still a success code, and the target keeps its single entry of 3. Callers that need
    // to know whether anything was loaded must compare with S_FALSE.
    EXPECT_EQ(DeserializeElement(reader.Get(), &kOther, untouched.Get(), true), S_FALSE);
    EXPECT_EQ(untouched->GetCount(), 1);
    EXPECT_EQ(Count(untouched.Get()), 3);
    StartCapture();
    // With false the same missing key is an error. Failing HRESULTs are negative, so the test
    // accepts any of them and relies on the log to show that opening the page was the step that
    // failed.
    EXPECT_LT(DeserializeElement(reader.Get(), &kOther, untouched.Get(), false), 0);
    EXPECT_NE(StopCapture().find("OpenPage"), std::string::npos);
}

// The reading side is never told which class to create, so the class id has to come from the
// image. The dictionary also holds a nested tree, which shows that its content is restored along
// with its class.
TEST_F(BinUtilitiesTest, NewableObjectsCarryTheirClass) {
    ComPtr<IBinWriteValueSerializer> writer;
    ASSERT_EQ(CreateBinWriteValueSerializer(writer.Put(), nullptr), S_OK);
    ComPtr<IDictionaryGUID> dictionary;
    ASSERT_EQ(CreateClassObject(CLSID_LockableDictionaryGUID, &dictionary), S_OK);
    ASSERT_EQ(dictionary->SetValueGUID(&kElement, MakeNestedTree().Get()), S_OK);
    ASSERT_EQ(SerializeNewable(writer.Get(), dictionary.Get()), S_OK);
    ASSERT_EQ(writer->Commit(0), S_OK);
    ComPtr<IDataStream> image;
    ASSERT_EQ(SaveSerializerTo(writer.Get(), IID_IDataStream, image.PutVoid()), S_OK);

    ComPtr<IBinReadValueSerializer> reader;
    ASSERT_EQ(LoadSerializer(image.Get(), reader.Put()), S_OK);
    ComPtr<IClassInfo> created;
    // IClassInfo is requested so that the new object can be asked for its own class id before it
    // is used as a dictionary.
    ASSERT_EQ(DeserializeNew(reader.Get(), IID_IClassInfo, created.PutVoid()), S_OK);
    GUID clsid{};
    created->GetObjectCLSID(&clsid);
    EXPECT_EQ(clsid, CLSID_LockableDictionaryGUID);
    ComPtr<IDictionaryGUID> restored;
    ASSERT_EQ(created->QueryInterface(IID_IDictionaryGUID, restored.PutVoid()), S_OK);
    ComPtr<IValueSet> tree;
    ASSERT_EQ(restored->GetValueGUID(&kElement, &IID_IValueSet, tree.PutVoid()), S_OK);
    EXPECT_EQ(Count(tree.Get()), 42);
}

// Serializable entries write into the same writer; values travel as clones in the default
// bundle and are copied into the existing entries on reading.
TEST_F(BinUtilitiesTest, CollectedElementsOfADictionary) {
    ComPtr<IDictionaryGUID> source;
    ASSERT_EQ(CreateClassObject(CLSID_DictionaryGUID, &source), S_OK);
    ComPtr<IValue> number;
    ASSERT_EQ(CreateValue(number.Put()), S_OK);
    ASSERT_EQ(SetValueSINT32(number.Get(), 11), S_OK);
    ASSERT_EQ(source->SetValueGUID(&kKeyId, number.Get()), S_OK);
    ComPtr<IBinWriteValueSerializer> writer;
    ASSERT_EQ(CreateBinWriteValueSerializer(writer.Put(), nullptr), S_OK);
    ASSERT_EQ(SerializeCollectedElements(writer.Get(), source.Get()), S_OK);
    ASSERT_EQ(writer->Commit(0), S_OK);
    ComPtr<IDataStream> image;
    ASSERT_EQ(SaveSerializerTo(writer.Get(), IID_IDataStream, image.PutVoid()), S_OK);

    ComPtr<IDictionaryGUID> target;
    ASSERT_EQ(CreateClassObject(CLSID_DictionaryGUID, &target), S_OK);
    ComPtr<IValue> stale;
    ASSERT_EQ(CreateValue(stale.Put()), S_OK);
    ASSERT_EQ(SetValueSINT32(stale.Get(), 0), S_OK);
    // The target holds a different value object under the same key as the source. Since stale is
    // read directly afterwards, finding 11 in it proves that loading wrote into the existing
    // object and did not swap in a new one.
    ASSERT_EQ(target->SetValueGUID(&kKeyId, stale.Get()), S_OK);
    ComPtr<IValue> absent;
    ASSERT_EQ(CreateValue(absent.Put()), S_OK);
    ASSERT_EQ(SetValueSINT32(absent.Get(), 5), S_OK);
    ASSERT_EQ(target->SetValueGUID(&kOther, absent.Get()), S_OK);
    ComPtr<IBinReadValueSerializer> reader;
    ASSERT_EQ(LoadSerializer(image.Get(), reader.Put()), S_OK);
    ASSERT_EQ(DeserializeCollectedElements(reader.Get(), target.Get()), S_OK);
    int32_t v = 0;
    // 4 is the byte size of the integer, the getter's success result, and not the stored value,
    // which is checked on the next line.
    EXPECT_EQ(GetValueSINT32(stale.Get(), &v), 4);
    EXPECT_EQ(v, 11);
    EXPECT_EQ(GetValueSINT32(absent.Get(), &v), 4);
    EXPECT_EQ(v, 5) << "a value the reader lacks stays unchanged";
}

// Every element of a list writes into, and restores itself from, the one pending cluster:
// written through the collection, read back through an enumerator, each target set
// receives the values of all sets. An element that is not serializable stops the walk with
// its query's code.
TEST_F(BinUtilitiesTest, CollectedElementsOfAList) {
    ComPtr<IList> source;
    ASSERT_EQ(CreateClassObject(CLSID_NodeList, &source), S_OK);
    ComPtr<IValueSet> first = NewSet();
    ASSERT_EQ(SetValueSINT32(first.Get(), &kKeyCount, 7), S_OK);
    ComPtr<IValueSet> second = NewSet();
    ASSERT_EQ(SetValueGUID(second.Get(), &kKeyId, &kIdValue), S_OK);
    ASSERT_EQ(source->Add(first.Get()), S_OK);
    ASSERT_EQ(source->Add(second.Get()), S_OK);
    ComPtr<IBinWriteValueSerializer> writer;
    ASSERT_EQ(CreateBinWriteValueSerializer(writer.Put(), nullptr), S_OK);
    // The cast selects the collection overload. The reading half of this test passes an enumerator
    // instead, so both ways of walking a list are covered.
    ASSERT_EQ(SerializeCollectedElements(writer.Get(), static_cast<ICollection*>(source.Get())), S_OK);
    ASSERT_EQ(writer->Commit(0), S_OK);
    ComPtr<IDataStream> image;
    ASSERT_EQ(SaveSerializerTo(writer.Get(), IID_IDataStream, image.PutVoid()), S_OK);

    ComPtr<IList> target;
    ASSERT_EQ(CreateClassObject(CLSID_NodeList, &target), S_OK);
    // Both targets start empty. One source set holds only the count and the other only the id, so
    // two entries in a target can only come from the combined cluster.
    ComPtr<IValueSet> restored[2] = {NewSet(), NewSet()};
    for (const ComPtr<IValueSet>& set : restored) ASSERT_EQ(target->Add(set.Get()), S_OK);
    ComPtr<IEnumerator> elements;
    ASSERT_EQ(target->GetEnumerator(&IID_IEnumerator, elements.PutVoid()), S_OK);
    ComPtr<IBinReadValueSerializer> reader;
    ASSERT_EQ(LoadSerializer(image.Get(), reader.Put()), S_OK);
    ASSERT_EQ(DeserializeCollectedElements(reader.Get(), elements.Get()), S_OK);
    for (const ComPtr<IValueSet>& set : restored) {
        EXPECT_EQ(set->GetCount(), 2);
        EXPECT_EQ(Count(set.Get()), 7);
        GUID id{};
        // A byte count is returned on success, so any result that is not negative is accepted and
        // the id itself is compared next.
        EXPECT_GE(GetValueGUID(set.Get(), &kKeyId, &id), 0);
        EXPECT_EQ(id, kIdValue);
    }

    ComPtr<IValue> plain;
    ASSERT_EQ(CreateValue(plain.Put()), S_OK);
    // A bare value does not offer IValueSerializable. It joins the two sets that were written
    // successfully above, so the new failure is due to this element alone.
    ASSERT_EQ(source->Add(plain.Get()), S_OK);
    // A new writer is used because the first one has already been committed and saved. This one is
    // never committed, since the walk is expected to fail.
    ComPtr<IBinWriteValueSerializer> refused;
    ASSERT_EQ(CreateBinWriteValueSerializer(refused.Put(), nullptr), S_OK);
    StartCapture();
    EXPECT_EQ(SerializeCollectedElements(refused.Get(), static_cast<ICollection*>(source.Get())), E_NOINTERFACE);
    EXPECT_NE(StopCapture().find("query IValueSerializable"), std::string::npos);
}

// Null arguments of the object and collection helpers answer E_POINTER in both directions
// and name the missing argument.
TEST_F(BinUtilitiesTest, NullArgumentsOfTheWalkers) {
    ComPtr<IBinWriteValueSerializer> writer;
    ASSERT_EQ(CreateBinWriteValueSerializer(writer.Put(), nullptr), S_OK);
    ComPtr<IBinReadValueSerializer> reader;
    ASSERT_EQ(LoadSerializer(Save(MakeNestedTree().Get()).Get(), reader.Put()), S_OK);
    ComPtr<IValueSet> set = NewSet();
    ComPtr<IEnumerator> enumerator;
    ASSERT_EQ(set->GetEnumerator(&IID_IEnumerator, enumerator.PutVoid()), S_OK);
    ComPtr<IValueSerializable> serializable;
    ASSERT_EQ(set->QueryInterface(IID_IValueSerializable, serializable.PutVoid()), S_OK);
    // Plain pointers of the exact interface types make each call below resolve to one particular
    // overload. The same set stands behind object, s and dictionary.
    IValueSerializerWriter* w = writer.Get();
    IValueSerializerReader* r = reader.Get();
    IUnknown* object = set.Get();
    IValueSerializable* s = serializable.Get();
    IDictionaryGUID* dictionary = set.Get();

    // Each null that could fit several overloads is cast to pick one. The expected name belongs to
    // that overload: a null ICollection is reported as pEnum, while a null dictionary is reported
    // as pCol. Renaming a parameter in a logged check therefore means changing this table too.
    const struct {
        const char* argument;
        std::function<HRESULT()> call;
    } cases[] = {
        {"pWriter", [&] { return Serialize(nullptr, object); }},
        {"pObject", [&] { return Serialize(w, static_cast<IUnknown*>(nullptr)); }},
        {"pWriter", [&] { return Serialize(nullptr, s); }},
        {"pReader", [&] { return Deserialize(nullptr, object); }},
        {"pObject", [&] { return Deserialize(r, static_cast<IValueSerializable*>(nullptr)); }},
        {"pWriter", [&] { return SerializeCollectedElements(nullptr, enumerator.Get()); }},
        {"pEnum", [&] { return SerializeCollectedElements(w, static_cast<IEnumerator*>(nullptr)); }},
        {"pEnum", [&] { return DeserializeCollectedElements(r, static_cast<ICollection*>(nullptr)); }},
        {"pReader", [&] { return DeserializeCollectedElements(nullptr, dictionary); }},
        {"pCol", [&] { return SerializeCollectedElements(w, static_cast<IDictionaryGUID*>(nullptr)); }},
    };
    for (const auto& c : cases) {
        StartCapture();
        EXPECT_EQ(c.call(), E_POINTER) << c.argument;
        const std::string text = StopCapture();
        // The leading space and the trailing colon make the whole name match, so pEnum would not
        // be found inside a longer identifier.
        EXPECT_NE(text.find(std::string(" ") + c.argument + ":"), std::string::npos) << text;
    }
}

// Covers two routes to the same path: the one-call file helpers, then a writer and reader handled
// step by step. It ends with a file that does not exist.
TEST_F(BinUtilitiesTest, FilesRoundTrip) {
    RegisterFileStreamClass();
    const std::string path = TempPath("tree.bin");
    ASSERT_EQ(BinarySaveToFile(MakeNestedTree().Get(), path.c_str(), &kContent), S_OK);
    // The file must equal the in-memory image byte for byte, so it carries no additional header.
    // The two sides are saved from separately built trees, so this also requires equal content to
    // give equal bytes.
    EXPECT_EQ(ReadFileBytes(path), BytesOf(Save(MakeNestedTree().Get(), &kContent).Get()));
    ComPtr<IValueSet> loaded = NewSet();
    GUID content{};
    ASSERT_EQ(BinaryLoadFromFile(path.c_str(), loaded.Get(), &content), S_OK);
    EXPECT_EQ(content, kContent);
    EXPECT_EQ(Count(loaded.Get()), 42);

    ComPtr<IBinWriteValueSerializer> writer;
    ASSERT_EQ(CreateBinWriteValueSerializer(writer.Put(), nullptr), S_OK);
    // The cast picks the overload that takes a general object, as the matching Deserialize call
    // does below.
    ASSERT_EQ(Serialize(writer.Get(), static_cast<IUnknown*>(MakeNestedTree().Get())), S_OK);
    ASSERT_EQ(writer->Commit(0), S_OK);
    // The path still holds the first image, so this save also has to replace an existing file.
    ASSERT_EQ(SaveSerializer(writer.Get(), path.c_str()), S_OK);
    ComPtr<IBinReadValueSerializer> reader;
    ASSERT_EQ(LoadSerializer(path.c_str(), reader.Put()), S_OK);
    ComPtr<IValueSet> again = NewSet();
    ASSERT_EQ(Deserialize(reader.Get(), static_cast<IUnknown*>(again.Get())), S_OK);
    EXPECT_EQ(again->GetCount(), 4);
    std::filesystem::remove(path);

    ComPtr<IValueSet> missing = NewSet();
    StartCapture();
    // The error must reach the caller as E_FILE_NOT_FOUND, and the log must name the stream
    // opening as the failed step.
    EXPECT_EQ(BinaryLoadFromFile(TempPath("missing.bin").c_str(), missing.Get()), E_FILE_NOT_FOUND);
    EXPECT_NE(StopCapture().find("OpenFileStream"), std::string::npos);
}

// Here the image is made from, and loaded into, the set that an Envarc holds. The test goes
// through a full replacement, a damaged image, an Envarc that never obtained a set, and null
// arguments.
TEST_F(BinUtilitiesTest, EnvarcSavesAndReloadsANestedTree) {
    ComPtr<IValueSet> parent = NewSet();
    Envarc holder;
    ASSERT_EQ(holder.ObtainSubKey(parent.Get(), kElement), S_OK);
    ComPtr<IValueSet> tree = MakeNestedTree();
    ASSERT_EQ(CopyElements(tree.Get(), holder.Get(), false), S_OK);

    ComPtr<IDataStream> image;
    ASSERT_EQ(EnvarcSaveBinTo(holder, IID_IDataStream, image.PutVoid()), S_OK);
    ASSERT_EQ(holder->Clear(), S_OK);
    // The holder now has exactly one entry, so the 4 entries found after the load must come from
    // the image.
    ASSERT_EQ(SetValueSINT32(holder.Get(), &kKeyId, 1), S_OK);
    ASSERT_EQ(EnvarcLoadBinFrom(holder, image.Get()), S_OK);
    EXPECT_EQ(holder->GetCount(), 4) << "the load replaces what the set held";
    EXPECT_EQ(Count(holder.Get()), 42);
    double ratio = 0;
    EXPECT_EQ(GetValueFLOAT64(Child(holder.Get()).Get(), &kKeyRatio, &ratio), 8);

    // A load that fails leaves the held set as it was.
    Bytes broken = BytesOf(image.Get());
    // One changed bit in the last byte is enough for the load to answer E_INVALIDARG. The bytes
    // are a copy, so image itself stays intact for the calls further down.
    broken.back() ^= 1;
    StartCapture();
    EXPECT_EQ(EnvarcLoadBinFrom(holder, StreamOf(broken).Get()), E_INVALIDARG);
    StopCapture();
    EXPECT_EQ(holder->GetCount(), 4);
    EXPECT_EQ(Count(holder.Get()), 42);

    // Never bound to a set through Obtain or ObtainSubKey, so both directions answer
    // E_ACCESSDENIED. The null arguments are tried on holder instead, which is bound, so E_POINTER
    // there can only come from the argument.
    Envarc empty;
    StartCapture();
    EXPECT_EQ(EnvarcLoadBinFrom(empty, image.Get()), E_ACCESSDENIED);
    // Here image is the output argument, so this call has to come after the last one that loads
    // from it.
    EXPECT_EQ(EnvarcSaveBinTo(empty, IID_IDataStream, image.PutVoid()), E_ACCESSDENIED);
    EXPECT_EQ(EnvarcLoadBinFrom(holder, nullptr), E_POINTER);
    EXPECT_EQ(EnvarcSaveBinTo(holder, IID_IDataStream, nullptr), E_POINTER);
    const std::string text = StopCapture();
    // The text is compared letter for letter with the logged message, so the two can only be
    // changed together.
    EXPECT_NE(text.find("Invalid, see Obaitn"), std::string::npos);
    EXPECT_NE(text.find("pDS"), std::string::npos);
}

TEST_F(BinUtilitiesTest, EnvarcRootRoundTrips) {
    // Declared before root, so it is destroyed after it. The test clears and rewrites the shared
    // root while this object is in scope.
    const EnvarcRootScope keep;
    Envarc root;
    ASSERT_EQ(root.Obtain(GUID_Null), S_OK);
    ASSERT_EQ(root->Clear(), S_OK);
    // False is chosen because it differs from the answer given with no entry: after the Clear
    // below the query returns true, so a later false can only have come from the loaded image.
    ASSERT_EQ(SetValueBool(root.Get(), &EnvarcKey_GpuEnabled, false), S_OK);
    ComPtr<IDataStream> image;
    ASSERT_EQ(EnvarcSaveBinTo(root, IID_IDataStream, image.PutVoid()), S_OK);
    ASSERT_EQ(root->Clear(), S_OK);
    EXPECT_TRUE(IsEnvarcGpuEnabled());
    ASSERT_EQ(EnvarcLoadBinFrom(root, image.Get()), S_OK);
    EXPECT_FALSE(IsEnvarcGpuEnabled());
    ASSERT_EQ(root->Clear(), S_OK);
}

}  // namespace
