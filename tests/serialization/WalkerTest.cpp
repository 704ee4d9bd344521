/*
 * Checks how walkers store sets, dictionaries and collections through a serializer and restore
 * them, with fake writers and readers that keep pages in memory. Data goes from a set through a
 * walker into the writer's pending cluster, becomes a stored page on Commit, and returns through a
 * reader over that page. Writers and readers of a test share one call log, which shows call order
 * as text. The walkers leave the last commit to the caller, so a test that inspects a page commits
 * first. Plain values land in a cluster's value bundle and serializable objects on child pages.
 */
#include <algorithm>
#include <cstring>
#include <functional>
#include <string>
#include <vector>

#include "FakeSerializer.h"
#include "TessaryTest.h"
#include "runtime/DebugOutput.h"
#include "serialization/SerializationWalkers.h"
#include "values/ObjectDictionaryGUID.h"
#include "values/Value.h"
#include "values/ValueSet.h"

using namespace Orvane::Tessary;
using namespace TessaryTesting;

namespace {

// Keys in byte order A < B < C < D (the first stored byte decides).
constexpr GUID kKeyA = MakeGuid("0000000A-0000-0000-0000-000000000000");
constexpr GUID kKeyB = MakeGuid("0000000B-0000-0000-0000-000000000000");
constexpr GUID kKeyC = MakeGuid("0000000C-0000-0000-0000-000000000000");
constexpr GUID kKeyD = MakeGuid("0000000D-0000-0000-0000-000000000000");
// Sorts after D and is in no stored sample, so it marks an entry that only the target had.
constexpr GUID kKeyX = MakeGuid("0000000E-0000-0000-0000-000000000000");
// Serves as an ordinary 16-byte payload and, in the last test, as a class id that nothing is
// registered under.
constexpr GUID kMarker = MakeGuid("5A6E3C11-8D2B-4F07-9E44-1B3A5C7D9E0F");

// ASSERT macros return without a value, so helpers that give back a result record failures with
// EXPECT and carry on.
ComPtr<IValueSet> MakeSet(const GUID& clsid = CLSID_ValueSet) {
    ComPtr<IValueSet> set;
    EXPECT_EQ(CreateClassObject(clsid, &set), S_OK);
    return set;
}

void SetInt(IValueSet* set, const GUID& key, int32_t v) {
    ASSERT_EQ(set->SetValueData(&key, &ValueType_SINT32, &v, 4), S_OK);
}

// GetValueData answers with the number of bytes copied, so 4 means success for a 32-bit value,
// where SetValueData above answers S_OK.
int32_t GetInt(IValueSet* set, const GUID& key) {
    int32_t v = 0;
    EXPECT_EQ(set->GetValueData(&key, &ValueType_SINT32, &v, 4), 4);
    return v;
}

ComPtr<IValueSet> Nested(IDictionaryGUID* set, const GUID& key) {
    ComPtr<IValueSet> nested;
    EXPECT_EQ(set->GetValueGUID(&key, &IID_IValueSet, nested.PutVoid()), S_OK);
    return nested;
}

// Keys come out in the enumerator's own order and are not sorted here, so comparing with a literal
// list also checks the byte order of the keys.
std::vector<GUID> KeysOf(IDictionaryGUID* d) {
    std::vector<GUID> keys;
    ComPtr<IEnumeratorGUID> e;
    EXPECT_EQ(d->GetEnumerator(&IID_IEnumeratorGUID, e.PutVoid()), S_OK);
    GUID key{};
    while (e->MoveNext() == S_OK) {
        EXPECT_EQ(e->GetCurrentGUID(&key), S_OK);
        keys.push_back(key);
    }
    return keys;
}

// Takes an object's bytes as they lie in memory, so an int32_t of 7 becomes four bytes in the
// machine's own order, ready to compare with a stored value.
std::vector<uint8_t> Bytes(const void* p, size_t n) {
    const auto* b = static_cast<const uint8_t*>(p);
    return std::vector<uint8_t>(b, b + n);
}

// Gives the tests one writer and one log. ReaderOf and Store add further readers and writers to
// the same log, so a test that looks only at later calls clears it first.
class WalkerTest : public TessaryTest {
protected:
    void SetUp() override {
        TessaryTest::SetUp();
        log_ = std::make_shared<CallLog>();
        writer_ = ComPtr<CFakeWriter>(new CFakeWriter(log_));
    }
    void TearDown() override {
        writer_.Reset();
        TessaryTest::TearDown();
    }

    // {A: 7, B: {C: "hi"}, D: a Read-Only Value holding kMarker}
    ComPtr<IValueSet> MakeSample() {
        ComPtr<IValueSet> root = MakeSet();
        SetInt(root.Get(), kKeyA, 7);
        ComPtr<IValueSet> inner = MakeSet();
        // The length is 2, so the terminator is not stored, and readers of this text must supply
        // the length themselves.
        EXPECT_EQ(inner->SetValueData(&kKeyC, &ValueType_CharString, "hi", 2), S_OK);
        EXPECT_EQ(root->SetValueGUID(&kKeyB, inner.Get()), S_OK);
        ComPtr<IValue> readOnly;
        EXPECT_EQ(CreateReadOnlyValue(readOnly.Put()), S_OK);
        // A new Read-Only Value still accepts the write that fills it.
        EXPECT_EQ(readOnly->SetValue(&ValueType_GUID, &kMarker, 16), S_OK);
        EXPECT_EQ(root->SetValueGUID(&kKeyD, readOnly.Get()), S_OK);
        return root;
    }

    ComPtr<CFakeReader> ReaderOf(const std::shared_ptr<StoredPage>& page) {
        // GUID_Null is the page's own id here; the log prefix of such a reader is the word null in
        // angle brackets, as the searches below expect.
        return ComPtr<CFakeReader>(new CFakeReader(page, GUID_Null, log_));
    }

    // Writes set as the whole content of a fresh writer and returns the page.
    std::shared_ptr<StoredPage> Store(IDictionaryGUID* set) {
        ComPtr<CFakeWriter> writer(new CFakeWriter(log_));
        EXPECT_EQ(SerializeDictionary(writer.Get(), set, 0), S_OK);
        // SerializeDictionary leaves its cluster pending, and it reaches the page only with this
        // commit. The shared pointer keeps the page alive after the writer is gone.
        EXPECT_EQ(writer->Commit(0), S_OK);
        return writer->Page();
    }

    std::shared_ptr<CallLog> log_;
    ComPtr<CFakeWriter> writer_;
};

class SerializerIds : public TessaryTest {};

TEST_F(SerializerIds, ArePublished) {
    // Rows refer to the published constants themselves. The text is upper case without braces, so
    // the comparison pins the format of GuidToStdString as well as the ids.
    struct {
        const GUID& id;
        const char* text;
    } table[] = {
        {IID_IValueSerializable, "FB1BA7BD-FFB0-499E-AB81-7B49E0C9075E"},
        {IID_IValueSerializer, "8F3AB650-F79B-43EC-81CC-0E3F143F958F"},
        {IID_IValueSerializerWriter, "BD5FB9A9-036A-4DE5-A185-061AEDC3DEE8"},
        {IID_IValueSerializerReader, "75895BAE-91A2-4220-B657-910430AFDA37"},
        {SerializerCmd_ObtainValues, "7E55F5F2-01A1-484A-90CC-E85FAE5E4B92"},
        {SerializerCmd_Options, "24AAB413-527E-457D-89EB-55350F2FA521"},
        {SerializerCmd_CreateExportObject, "94793060-EF60-4395-AEBF-57BBFC33A276"},
        {SerializerCmd_CreateUniqueChild, "3CA2671A-A676-4214-A2C0-DA87677BB67F"},
        {SerializerCmd_CreateChild, "EB098000-E0F7-4BAD-B65C-F4A94AADC0CD"},
        {SerializerCmd_ObtainChildPage, "B1DA8A0C-F25B-4AF6-94FC-85ACBB9A62ED"},
        {SerializerCmd_ChildPageIds, "F976940A-74E4-450D-8AB1-7789C6DA8BB8"},
        {SerializerCmd_ChildPages, "978C7D61-C148-4BA0-8161-4365E29FA6AA"},
        {SerializationArr_Multiple, "CFD26293-6168-4545-B425-2BFD880A0565"},
        {SerializationArr_Unique, "964DFBE0-22DF-4F54-A125-94E013022DE4"},
        {ValueBundle_Elements, "62E0B40B-1315-4C28-9A0B-35A6B0FFA72E"},
        {ValueBundle_Metas, "6EC21D03-BA63-4D31-86EA-026D77D4D3B1"},
        {ValueBundle_Shared, "583878F4-CEB2-41A0-9A48-617A9C251A06"},
        {SerializerOption_ContentId, "02519932-2AC1-4CEF-B4FB-D5FFC767DF95"},
        {SerializerOption_ContextId, "178A6FF1-B82D-4DBC-9631-39D5B48955F8"},
        {CollectionElementKey, "A997D463-F0A0-4E8B-88AA-CED57B6C7810"},
    };
    for (const auto& row : table) EXPECT_EQ(GuidToStdString(row.id), row.text);
}

TEST_F(WalkerTest, NullArgumentsAreReportedByName) {
    ComPtr<IValueSet> set = MakeSet();
    ComPtr<CFakeReader> reader = ReaderOf(std::make_shared<StoredPage>());
    ComPtr<CRecordingList> list(new CRecordingList);
    IValueSerializerWriter* w = writer_.Get();
    IValueSerializerReader* r = reader.Get();
    // In the first row both arguments are null and pWriter is named, so the writer is checked
    // first. SerializeCollection names its missing collection pEnum, the same word as
    // SerializeEnumerator. The lambdas use raw pointers, which writer_ and reader keep valid
    // through the loop.
    struct Case {
        HRESULT code;
        const char* text;
        std::function<HRESULT()> call;
    } cases[] = {
        {E_POINTER, "pWriter", [&] { return SerializeEnumerator(nullptr, nullptr); }},
        {E_POINTER, "pEnum", [&] { return SerializeEnumerator(w, nullptr); }},
        {E_POINTER, "pWriter", [&] { return SerializeCollection(nullptr, set.Get()); }},
        {E_POINTER, "pEnum", [&] { return SerializeCollection(w, nullptr); }},
        {E_POINTER, "pWriter", [&] { return SerializeDictionary(nullptr, set.Get(), 0); }},
        {E_POINTER, "pSet", [&] { return SerializeDictionary(w, nullptr, 0); }},
        {E_POINTER, "pReader", [&] { return DeserializeCollection(nullptr, list.Get(), 0); }},
        {E_POINTER, "pSet", [&] { return DeserializeCollection(r, nullptr, 0); }},
        {E_POINTER, "pReader", [&] { return DeserializeDictionary(nullptr, set.Get(), 0); }},
        {E_POINTER, "pSet", [&] { return DeserializeDictionary(r, nullptr, 0); }},
        {E_INVALIDARG, "CreateEnum", [&] { return SubPageSerializeValue(nullptr, nullptr, &kKeyA, &kKeyA); }},
    };
    for (const Case& c : cases) {
        StartCapture();
        EXPECT_EQ(c.call(), c.code) << c.text;
        const std::string err = StopCapture();
        EXPECT_NE(err.find(std::string(c.text) + ": "), std::string::npos) << c.text << " / " << err;
    }
    // An empty log shows that the checks come before any call on the writer or reader.
    EXPECT_TRUE(log_->empty());

    // Makes the fake writer fail a request with this code, which the walker has to hand back
    // unchanged along with a trace.
    writer_->obtainFailure = E_ACCESSDENIED;
    StartCapture();
    EXPECT_EQ(SerializeDictionary(w, set.Get(), 0), E_ACCESSDENIED);
    EXPECT_NE(StopCapture().find("From: "), std::string::npos);
}

TEST_F(WalkerTest, DictionaryGoesIntoThePendingClusterWithChildPages) {
    ComPtr<IValueSet> sample = MakeSample();
    ASSERT_EQ(SerializeDictionary(writer_.Get(), sample.Get(), 0), S_OK);
    ASSERT_EQ(writer_->Commit(0), S_OK);

    // The nested set is a child page under its key, carrying its class id; the walker
    // itself never commits the parent.
    const std::vector<std::string> expected = {
        "[root] ObtainValues null",     "[root] CreateChild 0000000B", "[0000000B] SetObjectCLSID B3500CEC",
        "[0000000B] ObtainValues null", "[0000000B] Commit 0",         "[root] Commit 0",
    };
    // The key's first group names the child page. Plain values A and D add no lines of their own:
    // they go into the bundle that was obtained at the start. The child is committed before the
    // root, and the last line comes from this test.
    EXPECT_EQ(*log_, expected);

    const StoredPage& page = *writer_->Page();
    ASSERT_EQ(page.clusters.size(), 1u);
    const StoredCluster& cluster = page.clusters[0];
    const StoredBundle* elements = cluster.Bundle(ValueBundle_Elements);
    ASSERT_NE(elements, nullptr);
    ASSERT_EQ(elements->values.size(), 2u);
    const int32_t seven = 7;
    EXPECT_EQ(elements->values[0].key, kKeyA);
    EXPECT_EQ(elements->values[0].type, ValueType_SINT32);
    EXPECT_EQ(elements->values[0].bytes, Bytes(&seven, 4));
    // The Read-Only Value is stored although it has no memory segment of its own.
    EXPECT_EQ(elements->values[1].key, kKeyD);
    EXPECT_EQ(elements->values[1].type, ValueType_GUID);
    EXPECT_EQ(elements->values[1].bytes, Bytes(&kMarker, 16));

    const StoredPage* child = cluster.ChildPage(kKeyB);
    ASSERT_NE(child, nullptr);
    ASSERT_EQ(child->clusters.size(), 1u);
    EXPECT_EQ(child->clusters[0].clsid, CLSID_ValueSet);
    const StoredBundle* inner = child->clusters[0].Bundle(ValueBundle_Elements);
    ASSERT_NE(inner, nullptr);
    ASSERT_EQ(inner->values.size(), 1u);
    EXPECT_EQ(inner->values[0].bytes, Bytes("hi", 2));
}

TEST_F(WalkerTest, ValuesAreCopiedWhenCollected) {
    ComPtr<IValueSet> sample = MakeSample();
    ASSERT_EQ(SerializeDictionary(writer_.Get(), sample.Get(), 0), S_OK);

    // The bundle holds its own copy, not the set's value object...
    ComPtr<IValueSet> bundle;
    // Nothing has been committed yet, so asking again gives the bundle that the walker filled.
    ASSERT_EQ(writer_->GetObject(&SerializerCmd_ObtainValues, &GUID_Null, &IID_IValueSet, bundle.PutVoid()), S_OK);
    // COM identity is decided by comparing IUnknown pointers; other interfaces of one object may
    // differ in address.
    ComPtr<IUnknown> stored, collected;
    ASSERT_EQ(sample->GetValueGUID(&kKeyA, &IID_IUnknown, stored.PutVoid()), S_OK);
    ASSERT_EQ(bundle->GetValueGUID(&kKeyA, &IID_IUnknown, collected.PutVoid()), S_OK);
    EXPECT_NE(stored.Get(), collected.Get());

    // ...so replacing the original's storage before the commit changes nothing written.
    const int64_t wide = 0x1122334455667788;
    // SINT64 takes 8 bytes where the old value had 4, so a shared value object would show up below
    // as both a wrong type and a wrong length.
    ASSERT_EQ(sample->SetValueData(&kKeyA, &ValueType_SINT64, &wide, 8), S_OK);
    ASSERT_EQ(writer_->Commit(1), S_OK);
    const StoredBundle* elements = writer_->Page()->clusters[0].Bundle(ValueBundle_Elements);
    ASSERT_NE(elements, nullptr);
    const int32_t seven = 7;
    EXPECT_EQ(elements->values[0].type, ValueType_SINT32);
    EXPECT_EQ(elements->values[0].bytes, Bytes(&seven, 4));
}

TEST_F(WalkerTest, NestedValueSetRoundTrips) {
    ComPtr<IValueSet> sample = MakeSample();
    ComPtr<IValueSerializable> serializable;
    ASSERT_EQ(sample.As(&serializable), S_OK);
    ASSERT_EQ(serializable->SerializeValue(writer_.Get()), S_OK);
    ASSERT_EQ(writer_->Commit(0), S_OK);

    ComPtr<CFakeReader> reader = ReaderOf(writer_->Page());
    // The target is of another set class than the source. The page's values do not depend on the
    // class of the set they are restored into, while nested objects are made from their stored id.
    ComPtr<IValueSet> restored = MakeSet(CLSID_LockableValueSet);
    ComPtr<IValueSerializable> target;
    ASSERT_EQ(restored.As(&target), S_OK);
    ASSERT_EQ(target->DeserializeValue(reader.Get()), S_OK);

    EXPECT_EQ(KeysOf(restored.Get()), (std::vector<GUID>{kKeyA, kKeyB, kKeyD}));
    EXPECT_EQ(GetInt(restored.Get(), kKeyA), 7);
    GUID marker{};
    EXPECT_EQ(restored->GetValueData(&kKeyD, &ValueType_GUID, &marker, 16), 16);
    EXPECT_EQ(marker, kMarker);

    // The nested set is recreated by its stored class id, as a new object.
    ComPtr<IValueSet> inner = Nested(restored.Get(), kKeyB);
    // Both sets are alive during the comparison, so unequal pointers mean two objects. The
    // temporary lasts to the end of the statement.
    EXPECT_NE(inner.Get(), Nested(sample.Get(), kKeyB).Get());
    ComPtr<IClassInfo> info;
    ASSERT_EQ(inner.As(&info), S_OK);
    GUID clsid{};
    EXPECT_EQ(info->GetObjectCLSID(&clsid), S_OK);
    EXPECT_EQ(clsid, CLSID_ValueSet);
    char text[2] = {};
    EXPECT_EQ(inner->GetValueData(&kKeyC, &ValueType_CharString, text, 2), 2);
    EXPECT_EQ(std::string(text, 2), "hi");
}

TEST_F(WalkerTest, EntriesThatAreNeitherSerializableNorValues) {
    ComPtr<IDictionaryGUID> dict;
    ASSERT_EQ(CreateDictionaryGUID(dict.Put()), S_OK);
    ComPtr<IValue> value;
    ASSERT_EQ(CreateValue(value.Put()), S_OK);
    const int32_t one = 1;
    ASSERT_EQ(value->SetValue(&ValueType_SINT32, &one, 4), S_OK);
    // Offers neither IValueSerializable nor IValue. It sits under A, ahead of the good value under
    // C, so a walk that skips has to go on past it.
    ComPtr<CPlainObject> plain(new CPlainObject);
    ASSERT_EQ(dict->SetValueGUID(&kKeyA, plain->GetIdentity()), S_OK);
    ASSERT_EQ(dict->SetValueGUID(&kKeyC, value.Get()), S_OK);

    StartCapture();
    EXPECT_EQ(SerializeDictionary(writer_.Get(), dict.Get(), 0), E_FAIL);
    EXPECT_NE(StopCapture().find("Serialization requires IValueSerializable or IValue Interface"), std::string::npos);

    // A fresh writer, so nothing collected by the failed walk can reach this page.
    ComPtr<CFakeWriter> skipping(new CFakeWriter(log_));
    EXPECT_EQ(SerializeDictionary(skipping.Get(), dict.Get(), SerializeDictionary_SkipUnsupported), S_OK);
    ASSERT_EQ(skipping->Commit(0), S_OK);
    const StoredBundle* elements = skipping->Page()->clusters[0].Bundle(ValueBundle_Elements);
    ASSERT_NE(elements, nullptr);
    ASSERT_EQ(elements->values.size(), 1u);
    EXPECT_EQ(elements->values[0].key, kKeyC);

    // In a collection the failure is the query's own code.
    ComPtr<IDictionaryGUID> list;
    ASSERT_EQ(CreateDictionaryGUID(list.Put()), S_OK);
    ASSERT_EQ(list->SetValueGUID(&kKeyA, plain->GetIdentity()), S_OK);
    ComPtr<ICollection> values;
    ASSERT_EQ(list->GetValues(&IID_ICollection, values.PutVoid()), S_OK);
    StartCapture();
    // SerializeCollection takes no flags, so an unsupported element cannot be skipped there as in
    // a dictionary.
    EXPECT_EQ(SerializeCollection(skipping.Get(), values.Get()), E_NOINTERFACE);
    EXPECT_NE(StopCapture().find("Serialization requires IValueSerializable or IValue Interface"), std::string::npos);
}

TEST_F(WalkerTest, CollectionStoresOneClusterPerElementAndReadsBackInOrder) {
    // Elements in key order: 3, a nested set, 5.
    ComPtr<IValueSet> source = MakeSet();
    SetInt(source.Get(), kKeyA, 3);
    ComPtr<IValueSet> inner = MakeSet();
    SetInt(inner.Get(), kKeyC, 4);
    ASSERT_EQ(source->SetValueGUID(&kKeyB, inner.Get()), S_OK);
    SetInt(source.Get(), kKeyD, 5);
    ComPtr<ICollection> values;
    ASSERT_EQ(source->GetValues(&IID_ICollection, values.PutVoid()), S_OK);

    ASSERT_EQ(SerializeCollection(writer_.Get(), values.Get()), S_OK);
    ASSERT_EQ(writer_->Commit(0), S_OK);
    // Each element ends its cluster with Commit 1. The values are obtained once for the root
    // although the first and third elements both use them, and the nested page is committed before
    // the root's second Commit 1.
    const std::vector<std::string> expected = {
        "[root] ObtainValues null",
        "[root] Commit 1",
        "[root] CreateChild A997D463",
        "[A997D463] SetObjectCLSID B3500CEC",
        "[A997D463] ObtainValues null",
        "[A997D463] Commit 0",
        "[root] Commit 1",
        "[root] Commit 1",
        "[root] Commit 0",
    };
    EXPECT_EQ(*log_, expected);
    const StoredPage& page = *writer_->Page();
    // Three clusters after four root commits: the closing Commit 0 adds no further cluster here.
    ASSERT_EQ(page.clusters.size(), 3u);
    for (size_t i : {0u, 2u}) {
        const StoredBundle* elements = page.clusters[i].Bundle(ValueBundle_Elements);
        ASSERT_NE(elements, nullptr);
        ASSERT_EQ(elements->values.size(), 1u);
        // All elements use the one key. They do not collide because each has a cluster to itself,
        // and their order is the order of the clusters.
        EXPECT_EQ(elements->values[0].key, CollectionElementKey);
    }
    EXPECT_NE(page.clusters[1].ChildPage(CollectionElementKey), nullptr);

    log_->clear();
    ComPtr<CRecordingList> list(new CRecordingList);
    // The list starts with one item, so a missing clear would leave four items and shift the
    // indexes used below.
    ASSERT_EQ(list->Add(inner.Get()), S_OK);
    ComPtr<CFakeReader> reader = ReaderOf(writer_->Page());
    ASSERT_EQ(DeserializeCollection(reader.Get(), list.Get(), DeserializeCollection_ClearFirst), S_OK);
    ASSERT_EQ(list->items.size(), 3u);
    ComPtr<IValue> first, third;
    ASSERT_EQ(list->items[0].As(&first), S_OK);
    ASSERT_EQ(list->items[2].As(&third), S_OK);
    int32_t v = 0;
    EXPECT_EQ(first->GetValue(&ValueType_SINT32, &v, 4), 4);
    EXPECT_EQ(v, 3);
    EXPECT_EQ(third->GetValue(&ValueType_SINT32, &v, 4), 4);
    EXPECT_EQ(v, 5);
    ComPtr<IValueSet> restoredInner;
    ASSERT_EQ(list->items[1].As(&restoredInner), S_OK);
    EXPECT_NE(restoredInner.Get(), inner.Get());
    EXPECT_EQ(GetInt(restoredInner.Get(), kKeyC), 4);
    EXPECT_NE(std::find(log_->begin(), log_->end(), "<null> ObtainChildPage A997D463"), log_->end());
}

TEST_F(WalkerTest, EmptyAndSingleElementCollections) {
    ComPtr<IValueSet> empty = MakeSet();
    ComPtr<ICollection> none;
    ASSERT_EQ(empty->GetValues(&IID_ICollection, none.PutVoid()), S_OK);
    ASSERT_EQ(SerializeCollection(writer_.Get(), none.Get()), S_OK);
    ASSERT_EQ(writer_->Commit(0), S_OK);
    ASSERT_EQ(writer_->Page()->clusters.size(), 1u);  // one cluster without an element

    ComPtr<CRecordingList> list(new CRecordingList);
    // A cluster with no element adds nothing, not even a null item, and is no error. The temporary
    // reader lives until the call returns.
    EXPECT_EQ(DeserializeCollection(ReaderOf(writer_->Page()).Get(), list.Get(), 0), S_OK);
    EXPECT_TRUE(list->items.empty());

    // A single serializable element is found through the child-page dictionary.
    ComPtr<IValueSet> one = MakeSet();
    ComPtr<IValueSet> inner = MakeSet();
    SetInt(inner.Get(), kKeyA, 9);
    ASSERT_EQ(one->SetValueGUID(&kKeyB, inner.Get()), S_OK);
    ComPtr<ICollection> values;
    ASSERT_EQ(one->GetValues(&IID_ICollection, values.PutVoid()), S_OK);
    ComPtr<CFakeWriter> writer(new CFakeWriter(log_));
    ASSERT_EQ(SerializeCollection(writer.Get(), values.Get()), S_OK);
    ASSERT_EQ(writer->Commit(0), S_OK);
    log_->clear();
    ASSERT_EQ(DeserializeCollection(ReaderOf(writer->Page()).Get(), list.Get(), 0), S_OK);
    ASSERT_EQ(list->items.size(), 1u);
    ComPtr<IValueSet> restored;
    ASSERT_EQ(list->items[0].As(&restored), S_OK);
    EXPECT_EQ(GetInt(restored.Get(), kKeyA), 9);
    EXPECT_NE(std::find(log_->begin(), log_->end(), "<null> ChildPages"), log_->end());
}

TEST_F(WalkerTest, DeserializeIntoPresentEntriesInPlaceOrReplaceThem) {
    // The restores below all read this one page, each through a new reader; the page itself is not
    // used up.
    const std::shared_ptr<StoredPage> page = Store(MakeSample().Get());

    // Flags 0: the present nested set is restored in place and keeps its other keys.
    ComPtr<IValueSet> target = MakeSet();
    ComPtr<IValueSet> present = MakeSet();
    // X is not in the stream. It survives a restore in place and is lost on replacement, so the
    // key lists tell the two apart.
    SetInt(present.Get(), kKeyX, 1);
    ASSERT_EQ(target->SetValueGUID(&kKeyB, present.Get()), S_OK);
    ASSERT_EQ(DeserializeDictionary(ReaderOf(page).Get(), target.Get(), 0), S_OK);
    EXPECT_EQ(Nested(target.Get(), kKeyB).Get(), present.Get());
    EXPECT_EQ(KeysOf(present.Get()), (std::vector<GUID>{kKeyC, kKeyX}));

    // Flags 2: replaced by a new object of the stored class.
    ASSERT_EQ(DeserializeDictionary(ReaderOf(page).Get(), target.Get(), DeserializeDictionary_Replace), S_OK);
    ComPtr<IValueSet> replaced = Nested(target.Get(), kKeyB);
    // present still holds the old object, so its address cannot have been given to the new one.
    EXPECT_NE(replaced.Get(), present.Get());
    EXPECT_EQ(KeysOf(replaced.Get()), (std::vector<GUID>{kKeyC}));

    // A present entry of another class is restored in place with a warning.
    ComPtr<IValueSet> lockable = MakeSet(CLSID_LockableValueSet);
    ASSERT_EQ(target->SetValueGUID(&kKeyB, lockable.Get()), S_OK);
    // Warnings are off by default, so the level is raised for this one restore and set back
    // afterwards.
    SetDiagnosticLevel(DebugLevel_Error | DebugLevel_Warning);
    StartCapture();
    const HRESULT hr = DeserializeDictionary(ReaderOf(page).Get(), target.Get(), 0);
    const std::string err = StopCapture();
    EXPECT_EQ(hr, S_OK);
    EXPECT_NE(err.find("-WARN- Difference in CLSID\n"), std::string::npos) << err;
    EXPECT_EQ(Nested(target.Get(), kKeyB).Get(), lockable.Get());
    EXPECT_EQ(KeysOf(lockable.Get()), (std::vector<GUID>{kKeyC}));

    // At the default level the same restore is silent.
    SetDiagnosticLevel(DebugLevel_Error);
    StartCapture();
    // The lockable set is still there under B, so the classes still differ and only the level
    // holds the warning back.
    EXPECT_EQ(DeserializeDictionary(ReaderOf(page).Get(), target.Get(), 0), S_OK);
    EXPECT_EQ(StopCapture(), "");
}

TEST_F(WalkerTest, MatchingKeepsExactlyTheStoredKeys) {
    const std::shared_ptr<StoredPage> withPage = Store(MakeSample().Get());  // values A, D; page B
    ComPtr<IValueSet> valuesOnly = MakeSet();
    // 11 differs from the sample's 7, so the value of A tells which page was read.
    SetInt(valuesOnly.Get(), kKeyA, 11);
    const std::shared_ptr<StoredPage> withoutPage = Store(valuesOnly.Get());

    // The target starts with A, B, C and X; the full page holds A, B and D. Flags 0 gives the
    // union of five keys. Match drops C and X, and with the page that stores only A it drops B
    // too, so A remains alone.
    struct Case {
        const char* name;
        std::shared_ptr<StoredPage> page;
        int32_t flags;
        std::vector<GUID> keys;
    } cases[] = {
        {"flags 0 keeps everything", withPage, 0, {kKeyA, kKeyB, kKeyC, kKeyD, kKeyX}},
        {"match keeps stored values and pages", withPage, DeserializeDictionary_Match, {kKeyA, kKeyB, kKeyD}},
        {"match without pages keeps stored values", withoutPage, DeserializeDictionary_Match, {kKeyA}},
        {"match and replace clears first",
         withPage,
         DeserializeDictionary_Match | DeserializeDictionary_Replace,
         {kKeyA, kKeyB, kKeyD}},
    };
    for (const Case& c : cases) {
        // Present before: a stale A, a stale nested B, and keys C and X the stream lacks.
        ComPtr<IValueSet> target = MakeSet(CLSID_UnsafeValueSet);
        SetInt(target.Get(), kKeyA, -1);
        SetInt(target.Get(), kKeyC, -3);
        SetInt(target.Get(), kKeyX, -5);
        ASSERT_EQ(target->SetValueGUID(&kKeyB, MakeSet().Get()), S_OK);
        ASSERT_EQ(DeserializeDictionary(ReaderOf(c.page).Get(), target.Get(), c.flags), S_OK) << c.name;
        EXPECT_EQ(KeysOf(target.Get()), c.keys) << c.name;
        // A was -1 before, so either result shows that a key present on both sides is overwritten
        // in every case.
        EXPECT_EQ(GetInt(target.Get(), kKeyA), c.page == withPage ? 7 : 11) << c.name;
    }
}

TEST_F(WalkerTest, CreatingAnUnknownClassFails) {
    auto page = std::make_shared<StoredPage>();
    // A cluster with a class id and no values is enough: creation fails before any content would
    // be needed.
    page->clusters.push_back(StoredCluster{});
    page->clusters[0].clsid = kMarker;  // no class registered under it
    ComPtr<IUnknown> object;
    StartCapture();
    // A failing HRESULT is negative; the exact code is left open here, and the report has to name
    // the step that failed.
    EXPECT_LT(DeserializeCreateValue(ReaderOf(page).Get(), object.Put()), 0);
    EXPECT_NE(StopCapture().find("CreateClassObject"), std::string::npos);
    EXPECT_FALSE(object);
}

}  // namespace
