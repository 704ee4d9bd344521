/*
 * Exercises value sets, dictionaries from GUID keys to IValue objects, in their plain, unsafe and
 * lockable classes. A typed fixture creates a fresh set for each test from its flavour's class id,
 * and small helpers store, read and enumerate through that set. Many checks hang on the modified
 * counter: a successful changing call on the set moves it, and enumerators taken earlier then
 * answer E_ACCESSDENIED, while list views keep following their owner. Refused calls are checked by
 * result code and often by captured debug output, so StartCapture and StopCapture bracket calls
 * whose reports matter. Stub objects supply an uncloneable value, an object without IValue and an
 * in-memory serializer.
 */
#include <atomic>
#include <cstring>
#include <functional>
#include <string>
#include <thread>
#include <vector>

#include "TessaryTest.h"
#include "runtime/DebugOutput.h"
#include "serialization/ValueSerializer.h"
#include "values/ElementCopy.h"
#include "values/ObjectDictionaryGUID.h"
#include "values/TypedAccessors.h"
#include "values/Value.h"
#include "values/ValueSet.h"

using namespace Orvane::Tessary;
using namespace TessaryTesting;

namespace {

// Keys 1 and 2 differ in the first stored byte; key 0x100 sorts before key 1 because its
// first stored byte (the low byte of Data1) is 0.
constexpr GUID kKey1 = MakeGuid("00000001-0000-0000-0000-000000000000");
constexpr GUID kKey2 = MakeGuid("00000002-0000-0000-0000-000000000000");
constexpr GUID kKey100 = MakeGuid("00000100-0000-0000-0000-000000000000");
// The first stored byte is 0xFF, so this key sorts last only if bytes are compared as unsigned; a
// signed comparison would read it as -1 and put it first.
constexpr GUID kKeyHigh = MakeGuid("000000FF-0000-0000-0000-000000000000");
// No test stores this key, so lookups with it must miss whatever else a set holds.
constexpr GUID kAbsent = MakeGuid("0000ABCD-0000-0000-0000-000000000000");

// Compile-time description of one set class for the typed fixture. The class id selects what is
// created, kName is the expected class name, kLockable decides whether IObjectLock must be
// offered, and kThreadSafe decides whether the concurrency test runs.
struct PlainFlavour {
    static constexpr const GUID& kClassId = CLSID_ValueSet;
    static constexpr const char* kName = "ValueSet";
    static constexpr bool kLockable = false;
    static constexpr bool kThreadSafe = true;
};
struct UnsafeFlavour {
    static constexpr const GUID& kClassId = CLSID_UnsafeValueSet;
    static constexpr const char* kName = "UnsafeValueSet";
    static constexpr bool kLockable = false;
    static constexpr bool kThreadSafe = false;
};
struct LockableFlavour {
    static constexpr const GUID& kClassId = CLSID_LockableValueSet;
    static constexpr const char* kName = "LockableValueSet";
    static constexpr bool kLockable = true;
    static constexpr bool kThreadSafe = true;
};

// Asks an object for another interface and returns the reference in a ComPtr. In a chained call
// such as As<IClassInfo>(x)->..., the temporary keeps that reference until the whole expression
// ends. A refused query is recorded as a test failure but does not stop the function.
template <class I>
ComPtr<I> As(IUnknown* object) {
    ComPtr<I> face;
    EXPECT_EQ(object->QueryInterface(IidOf<I>(), face.PutVoid()), S_OK);
    return face;
}

// Reads the reference count through the value Release returns, leaving it unchanged overall: a
// count of 2 goes to 3 and back, and 2 is returned. The number means something only while no other
// thread holds or drops references.
template <class T>
int32_t RefCount(T* p) {
    p->AddRef();
    return p->Release();
}

// The literal 4 is the byte size of the int32 payload. The returned ComPtr holds a reference, and
// a set that stores the value takes its own, so the result may be used as a temporary.
ComPtr<IValue> MakeInt(int32_t v) {
    ComPtr<IValue> value;
    EXPECT_EQ(CreateValue(value.Put()), S_OK);
    EXPECT_EQ(value->SetValue(&ValueType_SINT32, &v, 4), S_OK);
    return value;
}

// A value that cannot be cloned.
class CPlainValue final : public TObject<IValue> {
public:
    HRESULT QueryInterface(const GUID& riid, void** ppv) override {
        // IValue is the sole table entry, so a request for ICloneable gets E_NOINTERFACE. That
        // lets the set store this object while a clone of the set has to fail on it.
        return QueryInterfaceTable(riid, ppv, {TESSARY_QI_ENTRY(IValue)});
    }
    int32_t GetValue(const GUID*, void*, int32_t) override { return E_FAIL; }
    HRESULT SetValue(const GUID*, const void*, int32_t) override { return E_NOTIMPL; }
    HRESULT GetType(GUID* t) override {
        *t = GUID_Null;
        return S_OK;
    }
};

// An object that is no value.
class CNotAValue final : public TObject<CObjectNameImpl> {
public:
    HRESULT QueryInterface(const GUID& riid, void** ppv) override {
        // Without an IValue entry here, the set's request for IValue is refused; the tests use
        // this to reach the E_NOINTERFACE paths of SetValueGUID and GetValueIdentifier.
        return QueryInterfaceTable(riid, ppv, {TESSARY_QI_ENTRY(IObjectName)});
    }
};

// A serializer side that offers only the default bundle and (reading) no child pages.
class CBundleSerializer final : public TObject<IValueSerializerWriter, IValueSerializerReader> {
public:
    // Shared by both directions: serializing fills this set and deserializing reads it back, so
    // one instance can carry a round trip.
    ComPtr<IValueSet> bundle;
    HRESULT refusal = S_OK;  // answered by GetObject when negative

    CBundleSerializer() { EXPECT_EQ(CreateValueSet(bundle.Put()), S_OK); }

    HRESULT QueryInterface(const GUID& riid, void** ppv) override {
        // Both the writer and the reader face are offered by the same object. IValueSerializer is
        // answered through the writer face, which fixes one path for that pointer.
        return QueryInterfaceTable(riid, ppv,
                                   {TESSARY_QI_ENTRY(IValueSerializerWriter), TESSARY_QI_ENTRY(IValueSerializerReader),
                                    TESSARY_QI_ENTRY_VIA(IValueSerializer, IValueSerializerWriter)});
    }
    HRESULT GetID(GUID* pv) override {
        *pv = GUID_Null;
        return S_OK;
    }
    HRESULT GetArrangement(GUID* pv) override {
        *pv = SerializationArr_Multiple;
        return S_OK;
    }
    HRESULT GetObjectCLSID(GUID* pv) override {
        *pv = GUID_Null;
        return S_OK;
    }
    // Answers two commands. ObtainValues with the null id gives the shared bundle, and ChildPages
    // gives a newly made, empty dictionary, so a walker finds no child to descend into. Other
    // requests, including ObtainValues with a different id, end in E_NOT_SUPPORTED_BY_INSTANCE.
    HRESULT GetObject(const GUID* cmd, const GUID* id, const GUID* riid, void** ppv) override {
        // Tested before the command is looked at, so a negative refusal makes each request fail,
        // for writing and reading alike.
        if (refusal < 0) return refusal;
        if (*cmd == SerializerCmd_ObtainValues && *id == GUID_Null) return bundle->QueryInterface(*riid, ppv);
        if (*cmd == SerializerCmd_ChildPages) {
            ComPtr<IDictionaryGUID> pages;
            const HRESULT hr = CreateDictionaryGUID(pages.Put());
            if (hr < 0) return hr;
            return pages->QueryInterface(*riid, ppv);
        }
        return E_NOT_SUPPORTED_BY_INSTANCE;
    }
    HRESULT SetObjectCLSID(const GUID*) override { return S_OK; }
    HRESULT Commit(int32_t) override { return S_OK; }
    // Index 0 is the sole valid position, in step with GetCount answering 1.
    HRESULT Select(int32_t index) override { return index == 0 ? S_OK : E_INVALIDARG; }
    int32_t GetCount() override { return 1; }
};

// Fixture run once per flavour. It owns the set under test and offers helpers that check their own
// calls, so a test body can concentrate on the behaviour it is about. Tests reach members through
// this-> because the base class depends on the template parameter.
template <class Flavour>
class ValueSetTest : public TessaryTest {
protected:
    void SetUp() override {
        // The base set-up runs before the set is created, and TearDown releases the set before the
        // base tear-down, so the fixture's reference lives strictly inside the base fixture's
        // span.
        TessaryTest::SetUp();
        set_ = Make();
    }
    void TearDown() override {
        set_.Reset();
        TessaryTest::TearDown();
    }

    // Also used by tests that need a second set of the same flavour, for nesting or as a target to
    // restore into.
    static ComPtr<IValueSet> Make() {
        ComPtr<IValueSet> set;
        EXPECT_EQ(CreateClassObject(Flavour::kClassId, &set), S_OK);
        return set;
    }
    // Reads the modified counter of the given set, or of the fixture's set when the argument is
    // null. The start value -1 keeps a failed read from looking like the counter 0 of a fresh set.
    int32_t Counter(IUnknown* set = nullptr) {
        int32_t value = -1;
        EXPECT_EQ(As<IModifiedCounter>(set ? set : set_.Get())->GetModifiedCounter(&value), S_OK);
        return value;
    }
    // ASSERT_EQ returns from this helper alone, so after a failed store the calling test still
    // goes on. Each successful call moves the set's counter by 1.
    void PutInt(const GUID& key, int32_t v) { ASSERT_EQ(SetValueSINT32(set_.Get(), &key, v), S_OK); }
    int32_t IntAt(const GUID& key) {
        int32_t v = -1;
        // On success the typed getters return the number of payload bytes, here 4 for an int32,
        // and not S_OK. EXPECT_EQ is used because the ASSERT macros need a function that returns
        // void.
        EXPECT_EQ(GetValueSINT32(set_.Get(), &key, &v), 4);
        return v;
    }
    // GetEnumerator on the set walks its keys. The enumerator starts before the first entry and is
    // tied to the counter at this moment, so a later change to the set makes it unusable.
    ComPtr<IEnumerator> KeyEnumerator() {
        ComPtr<IEnumerator> e;
        EXPECT_EQ(set_->GetEnumerator(&IID_IEnumerator, e.PutVoid()), S_OK);
        return e;
    }
    std::vector<GUID> KeysInOrder() {
        std::vector<GUID> keys;
        ComPtr<IEnumeratorGUID> e;
        EXPECT_EQ(set_->GetKeys(&IID_IEnumeratorGUID, e.PutVoid()), S_OK);
        // MoveNext comes first because the cursor starts before the first key. S_FALSE at the end
        // and a failure code both end the loop, so an invalidated enumerator would show up as a
        // short list.
        for (HRESULT hr = e->MoveNext(); hr == S_OK; hr = e->MoveNext()) {
            GUID key{};
            EXPECT_EQ(e->GetCurrentGUID(&key), S_OK);
            keys.push_back(key);
        }
        return keys;
    }

    ComPtr<IValueSet> set_;
};

using Flavours = ::testing::Types<PlainFlavour, UnsafeFlavour, LockableFlavour>;
// Instantiates each TYPED_TEST once for each type in Flavours, so an expectation written there
// must hold for all three classes or branch on TypeParam.
TYPED_TEST_SUITE(ValueSetTest, Flavours);

TEST(ValueSetIds, AreThePublishedValues) {
    struct Row {
        const GUID& id;
        const char* text;
    };
    const Row rows[] = {
        {IID_IValueSet, "554FCEBA-546A-4C03-A92B-013CE2D127CE"},
        {CLSID_ValueSet, "B3500CEC-E7AB-443C-A3BE-18564ADF9221"},
        {CLSID_UnsafeValueSet, "D0BCC845-0012-428E-BD6D-E00BD14A95B4"},
        {CLSID_LockableValueSet, "AAE91A72-35F8-4691-9566-0BD4E4E7B0BD"},
        {CLSID_Envarc, "F8F73952-B2D1-46B3-BDA6-2924F0EBFD68"},
        {IID_ICollection, "803334AA-A1F3-47BF-B83E-D136E768BA87"},
        {IID_ICollectionGUID, "2E48EF0C-D057-44A3-BE1E-B50AC18B610A"},
        {IID_IDictionaryGUID, "08BF40CF-8A6D-494B-BDBF-DDECE2D2C206"},
        {IID_IList, "C324F378-8D34-4FEC-AF0C-6EBAFEEB1312"},
        {IID_INodeList, "CD918C8D-1082-47CF-9A24-4B0448E6BE09"},
        {IID_IListGUID, "D71E732E-F4E4-4836-B073-34F660CC375C"},
        {IID_IEnumerator, "47201FEF-E263-4506-8DB2-84BA8AE8F1FE"},
        {IID_IEnumeratorGUID, "ED544346-4B49-4286-BDEE-A5645D647FEB"},
        {IID_IModifiedCounter, "0F6CA281-0A91-442A-8FC4-D0BA1F2D4F26"},
        {IID_ITouchModified, "3B7DE56C-2E09-4EA1-A1E4-239BDA813C34"},
        {IID_IClearable, "182E5A57-EE4E-4CBC-BE15-DC6BC6D8557D"},
    };
    // Comparing a std::string with a const char* compares characters, not addresses. The text form
    // is therefore fixed too: upper-case hex digits with hyphens and no braces.
    for (const Row& row : rows) EXPECT_EQ(GuidToStdString(row.id), row.text);
}

// Collects the four ids in the order in which the registration chain holds them. The exact
// comparison also fails if one of them is missing or registered twice; other classes may sit
// between them, because nodes with foreign ids are skipped.
TEST(ValueSetRegistration, EnvarcHeadsTheFourValueSetNodes) {
    std::vector<GUID> order;
    for (ClassRegistrationNode* node = GetClassChainHead(); node; node = node->next) {
        for (const GUID* id : {&CLSID_Envarc, &CLSID_LockableValueSet, &CLSID_UnsafeValueSet, &CLSID_ValueSet})
            if (node->clsid == *id) order.push_back(*id);
    }
    EXPECT_EQ(order, (std::vector<GUID>{CLSID_Envarc, CLSID_LockableValueSet, CLSID_UnsafeValueSet, CLSID_ValueSet}));
}

// Creating by the Envarc id yields an object that calls itself ValueSet: its class id, its name,
// its lack of IObjectLock and the class of its clone all have to match the plain class.
TEST(ValueSetRegistration, EnvarcMakesAPlainValueSet) {
    ASSERT_GE(Library_Initialize(), 0);
    ComPtr<IValueSet> set;
    ASSERT_EQ(CreateClassObject(CLSID_Envarc, &set), S_OK);
    GUID clsid{};
    EXPECT_EQ(As<IClassInfo>(set.Get())->GetObjectCLSID(&clsid), S_OK);
    EXPECT_EQ(clsid, CLSID_ValueSet);
    // Eight characters plus one byte. GetClassName returns the length 8 and writes no terminator,
    // so the zero that EXPECT_STREQ relies on comes from this initialisation.
    char name[9] = {};
    EXPECT_EQ(As<IClassInfo>(set.Get())->GetClassName(name, 9), 8);
    EXPECT_STREQ(name, "ValueSet");
    ComPtr<IUnknown> lock;
    EXPECT_EQ(set->QueryInterface(IID_IObjectLock, lock.PutVoid()), E_NOINTERFACE);
    ComPtr<IDictionaryGUID> clone;
    // The clone is requested through its dictionary face, which shows that Clone can hand out an
    // interface other than IValueSet.
    ASSERT_EQ(As<ICloneable>(set.Get())->Clone(IID_IDictionaryGUID, clone.PutVoid()), S_OK);
    EXPECT_EQ(As<IClassInfo>(clone.Get())->GetObjectCLSID(&clsid), S_OK);
    EXPECT_EQ(clsid, CLSID_ValueSet);
}

TYPED_TEST(ValueSetTest, IdentityFacesAndNames) {
    IValueSet* set = this->set_.Get();
    GUID clsid{};
    EXPECT_EQ(As<IClassInfo>(set)->GetObjectCLSID(&clsid), S_OK);
    EXPECT_EQ(clsid, TypeParam::kClassId);
    const int32_t length = static_cast<int32_t>(strlen(TypeParam::kName));
    // One byte more than the name needs, filled with 'x'. It acts as a guard: if GetClassName
    // wrote a terminator after the name, the last 'x' would be gone.
    std::vector<char> exact(static_cast<size_t>(length) + 1, 'x');
    EXPECT_EQ(As<IClassInfo>(set)->GetClassName(exact.data(), length), length);
    EXPECT_EQ(std::string(exact.data(), static_cast<size_t>(length)), TypeParam::kName);
    EXPECT_EQ(exact[static_cast<size_t>(length)], 'x');  // no terminating zero
    // A buffer one byte short is refused outright, with no truncated name; for ValueSet, length 8
    // is accepted and 7 is not.
    EXPECT_EQ(As<IClassInfo>(set)->GetClassName(exact.data(), length - 1), E_INVALIDARG);

    // The faces each flavour must offer. A new ComPtr per pass releases the reference the query
    // added, so the loop leaves the set's count as it was.
    for (const GUID* iid : {&IID_IValueSet, &IID_IDictionaryGUID, &IID_ICollectionGUID, &IID_ICollection, &IID_IValue,
                            &IID_IValueSerializable, &IID_IModifiedCounter, &IID_ITouchModified, &IID_ICloneable,
                            &IID_IClearable, &IID_IObjectName, &IID_IClassInfo}) {
        ComPtr<IUnknown> face;
        EXPECT_EQ(set->QueryInterface(*iid, face.PutVoid()), S_OK) << GuidToStdString(*iid);
    }
    // Faces a set must refuse. Lists and enumerators come from GetValues, GetKeys and
    // GetEnumerator as separate objects, and IComparable belongs to single values such as those
    // MakeInt creates.
    for (const GUID* iid : {&IID_IComparable, &IID_IDisposable, &IID_IList, &IID_IEnumerator}) {
        ComPtr<IUnknown> face;
        EXPECT_EQ(set->QueryInterface(*iid, face.PutVoid()), E_NOINTERFACE) << GuidToStdString(*iid);
    }
    ComPtr<IUnknown> lock;
    EXPECT_EQ(set->QueryInterface(IID_IObjectLock, lock.PutVoid()), TypeParam::kLockable ? S_OK : E_NOINTERFACE);
    // S_FALSE is the answer "no" and is itself a success code, so a test for hr >= 0 could not
    // tell it from S_OK.
    EXPECT_EQ(set->IsReadOnly(), S_FALSE);

    // As a value, a set is a container that refuses payload access.
    ComPtr<IValue> asValue = As<IValue>(set);
    GUID type{};
    EXPECT_EQ(asValue->GetType(&type), S_OK);
    EXPECT_EQ(type, ValueType_Container);
    // The three refused calls below report to the debug output. One capture collects all reports,
    // and the searches afterwards look for the result code followed by its text.
    this->StartCapture();
    EXPECT_EQ(asValue->GetValue(&ValueType_Container, nullptr, 0), E_NOT_SUPPORTED_BY_INSTANCE);
    EXPECT_EQ(asValue->SetValue(&GUID_Null, nullptr, 0), E_NOT_SUPPORTED_BY_INSTANCE);
    EXPECT_EQ(asValue->GetType(nullptr), E_POINTER);
    const std::string out = this->StopCapture();
    EXPECT_NE(out.find("0x80500002 Call of IValueSet::IValue-Methode not supported"), std::string::npos);
    EXPECT_NE(out.find("0x80004003 type"), std::string::npos);
}

TYPED_TEST(ValueSetTest, MissingKeysAreQuiet) {
    IValueSet* set = this->set_.Get();
    ComPtr<IValue> out;
    // Preset to a real type id so that the later comparison can show that a miss leaves the
    // caller's variable untouched.
    GUID type = ValueType_GUID;
    int32_t v = 0;
    this->StartCapture();
    EXPECT_EQ(set->GetValueData(&kAbsent, &ValueType_SINT32, &v, 4), E_NOT_FOUND);
    EXPECT_EQ(set->GetValueGUID(&kAbsent, &IID_IValue, out.PutVoid()), E_NOT_FOUND);
    EXPECT_EQ(set->GetDataType(&kAbsent, &type), E_NOT_FOUND);
    EXPECT_EQ(set->ContainsGUID(&kAbsent), S_FALSE);
    // A missing key is an ordinary answer here, so none of the four lookups may write a report, in
    // contrast to the null-pointer and wrong-interface errors elsewhere.
    EXPECT_EQ(this->StopCapture(), "");
    EXPECT_EQ(out.Get(), nullptr);
    EXPECT_EQ(type, ValueType_GUID);
    // Removing an absent key succeeds and still counts as a change: the counter goes from 0 to 1,
    // and that invalidates enumerators although no entry was touched.
    EXPECT_EQ(set->RemoveGUID(&kAbsent), S_OK);
    EXPECT_EQ(this->Counter(), 1);
}

TYPED_TEST(ValueSetTest, KeysFollowStoredByteOrder) {
    // Stored in the order 2, 1, 0xFF, 0x100, which differs from the expected one, so insertion
    // order cannot pass for sorted order. Each value repeats its key's Data1, which lets the loop
    // below match values to keys.
    for (const GUID& key : {kKey2, kKey1, kKeyHigh, kKey100}) this->PutInt(key, static_cast<int32_t>(key.Data1));
    const std::vector<GUID> expected{kKey100, kKey1, kKey2, kKeyHigh};
    EXPECT_EQ(this->KeysInOrder(), expected);

    ComPtr<IListGUID> keys;
    ASSERT_EQ(this->set_->GetKeys(&IID_IListGUID, keys.PutVoid()), S_OK);
    ComPtr<IList> values;
    ASSERT_EQ(this->set_->GetValues(&IID_IList, values.PutVoid()), S_OK);
    // The key view and the value view must agree on positions: at index 0 they give kKey100 and
    // 256, at index 3 kKeyHigh and 255.
    for (int32_t i = 0; i < 4; ++i) {
        GUID key{};
        EXPECT_EQ(keys->GetGUIDAt(i, &key), S_OK);
        EXPECT_EQ(key, expected[static_cast<size_t>(i)]);
        ComPtr<IValue> value;
        EXPECT_EQ(values->GetItemAt(i, &IID_IValue, value.PutVoid()), S_OK);
        int32_t v = 0;
        EXPECT_EQ(GetValueSINT32(value.Get(), &v), 4);
        EXPECT_EQ(v, static_cast<int32_t>(expected[static_cast<size_t>(i)].Data1));
    }
}

TYPED_TEST(ValueSetTest, TypedAccessChangesValuesInPlace) {
    IValueSet* set = this->set_.Get();
    const int32_t v = 0x55667788;
    EXPECT_EQ(set->SetValueData(&kKey1, &ValueType_SINT32, &v, 4), S_OK);
    EXPECT_EQ(set->GetCount(), 1);
    EXPECT_EQ(this->Counter(), 1);
    // A null buffer with size 0 asks for the size alone; the answer is the 4 bytes a caller must
    // provide.
    EXPECT_EQ(set->GetValueData(&kKey1, &ValueType_SINT32, nullptr, 0), 4);
    int32_t out = 0;
    EXPECT_EQ(set->GetValueData(&kKey1, &ValueType_SINT32, &out, 4), 4);
    EXPECT_EQ(out, v);
    float f = 0;
    // A read must name the type that is stored. An int32 requested as a float32 is refused
    // although both take 4 bytes, so no conversion or reinterpretation happens.
    EXPECT_EQ(set->GetValueData(&kKey1, &ValueType_FLOAT32, &f, 4), E_INVALIDARG);
    GUID type{};
    EXPECT_EQ(set->GetDataType(&kKey1, &type), S_OK);
    EXPECT_EQ(type, ValueType_SINT32);

    // The object handed out earlier is the stored one and shows the new payload.
    ComPtr<IValue> stored;
    ASSERT_EQ(set->GetValueGUID(&kKey1, &IID_IValue, stored.PutVoid()), S_OK);
    const double d = 2.5;
    // Writing another type under an existing key refills the stored object and does not replace
    // it. The pointer fetched before this call therefore reads 2.5, the count stays 1 and the
    // counter goes from 1 to 2.
    EXPECT_EQ(set->SetValueData(&kKey1, &ValueType_FLOAT64, &d, 8), S_OK);
    EXPECT_EQ(this->Counter(), 2);
    EXPECT_EQ(set->GetCount(), 1);
    double read = 0;
    EXPECT_EQ(stored->GetValue(&ValueType_FLOAT64, &read, 8), 8);
    EXPECT_EQ(read, 2.5);

    // Changing the value object itself does not move the set's counter.
    const double e = 3.5;
    // The value object has no effect on its owner's counter, so code that watches the counter does
    // not see a change made this way, although a read through the set does.
    EXPECT_EQ(stored->SetValue(&ValueType_FLOAT64, &e, 8), S_OK);
    EXPECT_EQ(this->Counter(), 2);
    EXPECT_EQ(set->GetValueData(&kKey1, &ValueType_FLOAT64, &read, 8), 8);
    EXPECT_EQ(read, 3.5);
}

TYPED_TEST(ValueSetTest, SetValueDataWithNullTypeNeverRemovesAKey) {
    IValueSet* set = this->set_.Get();
    // Absent key, no data: an empty value is stored.
    EXPECT_EQ(set->SetValueData(&kKey1, &GUID_Null, nullptr, 0), S_OK);
    EXPECT_EQ(set->ContainsGUID(&kKey1), S_OK);
    GUID type = ValueType_GUID;
    EXPECT_EQ(set->GetDataType(&kKey1, &type), S_OK);
    EXPECT_EQ(type, GUID_Null);
    // An empty value has no payload to read, so the answer is E_FAIL. This differs from
    // E_NOT_FOUND, which would mean that the key itself is absent.
    EXPECT_EQ(set->GetValueData(&kKey1, &GUID_Null, nullptr, 0), E_FAIL);
    EXPECT_EQ(set->GetCount(), 1);
    EXPECT_EQ(this->Counter(), 1);

    // Absent key with data: refused, nothing stored, counter kept.
    const int32_t v = 1;
    this->StartCapture();
    // The capture started above stays open until the second refusal, so the search for the
    // GUID_Null message covers both calls.
    EXPECT_EQ(set->SetValueData(&kKey2, &GUID_Null, &v, 4), E_INVALIDARG);
    EXPECT_EQ(set->ContainsGUID(&kKey2), S_FALSE);
    EXPECT_EQ(this->Counter(), 1);

    // Present key with data: the value is left empty (the value's rule), counter kept.
    this->PutInt(kKey100, 9);
    // Taken after PutInt, because that store has just moved the counter from 1 to 2. The refused
    // call below must leave it at 2 even though it empties the value, so open enumerators stay
    // valid.
    const int32_t before = this->Counter();
    EXPECT_EQ(set->SetValueData(&kKey100, &GUID_Null, &v, 4), E_INVALIDARG);
    EXPECT_NE(this->StopCapture().find("GUID_Null: data == NULL && size == 0"), std::string::npos);
    EXPECT_EQ(set->ContainsGUID(&kKey100), S_OK);
    EXPECT_EQ(set->GetDataType(&kKey100, &type), S_OK);
    EXPECT_EQ(type, GUID_Null);
    EXPECT_EQ(this->Counter(), before);
}

// Follows the counter and a value's reference count through storing, storing again, replacing and
// clearing. A successful SetValueGUID moves the counter by 2, while SetValueData and Clear move it
// by 1, so the sequence here is 0, 2, 4, 6, 7, 8.
TYPED_TEST(ValueSetTest, SetValueGUIDRequiresAValueAndHoldsOneReference) {
    IValueSet* set = this->set_.Get();
    ComPtr<CNotAValue> notAValue(new CNotAValue);
    this->StartCapture();
    EXPECT_EQ(set->SetValueGUID(&kKey1, static_cast<IObjectName*>(notAValue.Get())), E_NOINTERFACE);
    EXPECT_EQ(set->SetValueGUID(&kKey1, nullptr), E_POINTER);
    const std::string out = this->StopCapture();
    EXPECT_NE(out.find("item-object must be IValue"), std::string::npos);
    EXPECT_NE(out.find("0x80004003 value"), std::string::npos);
    EXPECT_EQ(set->GetCount(), 0);
    EXPECT_EQ(this->Counter(), 0);

    ComPtr<IValue> a = MakeInt(1);
    ComPtr<IValue> b = MakeInt(2);
    // The baseline is measured and not assumed. The checks that follow ask for base + 1 while the
    // set holds the value and for base once the value is replaced.
    const int32_t base = RefCount(a.Get());
    EXPECT_EQ(set->SetValueGUID(&kKey1, a.Get()), S_OK);
    EXPECT_EQ(RefCount(a.Get()), base + 1);
    EXPECT_EQ(this->Counter(), 2);
    // Storing the same object under the same key must not pile up references: the count stays at
    // base + 1, yet the counter still moves by 2.
    EXPECT_EQ(set->SetValueGUID(&kKey1, a.Get()), S_OK);
    EXPECT_EQ(RefCount(a.Get()), base + 1);
    EXPECT_EQ(this->Counter(), 4);
    // Replacing an entry gives up the set's reference to the old value at once, so a drops back to
    // base while b takes its place and the count of entries stays 1.
    EXPECT_EQ(set->SetValueGUID(&kKey1, b.Get()), S_OK);
    EXPECT_EQ(RefCount(a.Get()), base);
    EXPECT_EQ(this->Counter(), 6);
    EXPECT_EQ(set->GetCount(), 1);
    EXPECT_EQ(this->IntAt(kKey1), 2);

    EXPECT_EQ(set->Clear(), S_OK);
    EXPECT_EQ(this->Counter(), 7);
    EXPECT_EQ(set->GetCount(), 0);
    // Clearing a set that is already empty still moves the counter, from 7 to 8. IClearable
    // reaches the same set as IValueSet::Clear.
    EXPECT_EQ(As<IClearable>(set)->Clear(), S_OK);
    EXPECT_EQ(this->Counter(), 8);

    this->StartCapture();
    // A key cannot be added without a value, so the inherited AddGUID is refused, and as a failed
    // call it leaves the counter at 8.
    EXPECT_EQ(set->AddGUID(&kKey1), E_NOTIMPL);
    EXPECT_NE(this->StopCapture().find("0x80004001 AddGUID not supported by IDictionaryGUID"), std::string::npos);
    EXPECT_EQ(this->Counter(), 8);
}

TYPED_TEST(ValueSetTest, GetValueIdentifierMatchesByIdentity) {
    IValueSet* set = this->set_.Get();
    ComPtr<IValue> a = MakeInt(5);
    ComPtr<IValue> twin = MakeInt(5);
    ASSERT_EQ(set->SetValueGUID(&kKey2, a.Get()), S_OK);
    // The temporary drops its reference at the end of this statement, and the set's own reference
    // keeps the value alive. kKey1 sorts before kKey2, so the search below has to pass a
    // non-matching entry first.
    ASSERT_EQ(set->SetValueGUID(&kKey1, MakeInt(6).Get()), S_OK);
    GUID key{};
    EXPECT_EQ(set->GetValueIdentifier(a.Get(), &key), S_OK);
    EXPECT_EQ(key, kKey2);
    // Another face of the same object answers IValue with the stored pointer.
    EXPECT_EQ(set->GetValueIdentifier(As<IComparable>(a.Get()).Get(), &key), S_OK);
    EXPECT_EQ(key, kKey2);
    // Set to a real key so that the next check shows a miss being written as GUID_Null and not
    // left as it was.
    key = kKey1;
    // The twin has the same payload 5 but is another object. Matching goes by object identity, so
    // equal contents do not count.
    EXPECT_EQ(set->GetValueIdentifier(twin.Get(), &key), E_NOT_FOUND);
    EXPECT_EQ(key, GUID_Null);

    ComPtr<CNotAValue> notAValue(new CNotAValue);
    this->StartCapture();
    // Each report starts with the name of the offending parameter, pValue or pID, which is how the
    // captured text tells the two null cases apart.
    EXPECT_EQ(set->GetValueIdentifier(nullptr, &key), E_POINTER);
    EXPECT_EQ(set->GetValueIdentifier(a.Get(), nullptr), E_POINTER);
    EXPECT_EQ(set->GetValueIdentifier(static_cast<IObjectName*>(notAValue.Get()), &key), E_NOINTERFACE);
    const std::string out = this->StopCapture();
    EXPECT_NE(out.find("pValue:"), std::string::npos);
    EXPECT_NE(out.find("pID:"), std::string::npos);
    EXPECT_NE(out.find("pValue does not provide IValue"), std::string::npos);
}

// Walks an enumerator through all its positions: before the first entry, on an entry, at the end
// and after Reset. Empty, key and value enumerators are covered in turn.
TYPED_TEST(ValueSetTest, EnumeratorProtocol) {
    // Empty: S_FALSE, then a quiet E_FAIL from MoveNext and GetCurrent.
    ComPtr<IEnumerator> e = this->KeyEnumerator();
    ComPtr<IValue> item;
    this->StartCapture();
    // Asking for an item before the first MoveNext fails and writes a report. After the end the
    // same call fails with the same code but stays silent.
    EXPECT_EQ(e->GetCurrent(&IID_IValue, item.PutVoid()), E_FAIL);
    EXPECT_NE(this->StopCapture().find("0x80004005 Enumerator at End"), std::string::npos);
    EXPECT_EQ(e->MoveNext(), S_FALSE);
    this->StartCapture();
    EXPECT_EQ(e->MoveNext(), E_FAIL);
    EXPECT_EQ(e->GetCurrent(&IID_IValue, item.PutVoid()), E_FAIL);
    GUID key{};
    EXPECT_EQ(As<IEnumeratorGUID>(e.Get())->GetCurrentGUID(&key), E_FAIL);
    EXPECT_EQ(this->StopCapture(), "");

    // Keys hand out new read-only values; Reset after the end starts again.
    this->PutInt(kKey1, 1);
    this->PutInt(kKey100, 100);
    // A new enumerator is needed because the two stores above moved the counter and so invalidated
    // the earlier one.
    e = this->KeyEnumerator();
    ComPtr<IEnumeratorGUID> g = As<IEnumeratorGUID>(e.Get());
    EXPECT_EQ(e->MoveNext(), S_OK);
    ComPtr<IValue> first;
    ComPtr<IValue> again;
    ASSERT_EQ(e->GetCurrent(&IID_IValue, first.PutVoid()), S_OK);
    ASSERT_EQ(e->GetCurrent(&IID_IValue, again.PutVoid()), S_OK);
    // Two GetCurrent calls at the same position give two distinct objects, so callers must not
    // compare keys from an enumerator by pointer; they have to read the GUID payload.
    EXPECT_NE(first.Get(), again.Get());
    EXPECT_EQ(GetValueGUID(first.Get(), &key), 16);
    EXPECT_EQ(key, kKey100);
    GUID clsid{};
    EXPECT_EQ(As<IClassInfo>(first.Get())->GetObjectCLSID(&clsid), S_OK);
    EXPECT_EQ(clsid, CLSID_ReadOnlyValue);
    EXPECT_EQ(g->MoveNext(), S_OK);  // one cursor for both faces
    EXPECT_EQ(g->GetCurrentGUID(&key), S_OK);
    EXPECT_EQ(key, kKey1);
    // Two keys are stored, so the third MoveNext is the end. It answers S_FALSE, and Reset from
    // there puts both faces back before the first key.
    EXPECT_EQ(e->MoveNext(), S_FALSE);
    EXPECT_EQ(g->Reset(), S_OK);
    EXPECT_EQ(e->MoveNext(), S_OK);
    EXPECT_EQ(g->GetCurrentGUID(&key), S_OK);
    EXPECT_EQ(key, kKey100);

    // Values hand out the stored objects themselves; GetCurrentGUID reads their payload.
    ComPtr<IEnumerator> v;
    ASSERT_EQ(this->set_->GetValues(&IID_IEnumerator, v.PutVoid()), S_OK);
    EXPECT_EQ(v->MoveNext(), S_OK);
    ComPtr<IValue> stored;
    ComPtr<IValue> current;
    ASSERT_EQ(this->set_->GetValueGUID(&kKey100, &IID_IValue, stored.PutVoid()), S_OK);
    ASSERT_EQ(v->GetCurrent(&IID_IValue, current.PutVoid()), S_OK);
    EXPECT_EQ(current.Get(), stored.Get());
    // The value enumerator has the GUID face, but it yields the stored value's payload and not its
    // key. A payload of another type gives E_INVALIDARG.
    EXPECT_EQ(As<IEnumeratorGUID>(v.Get())->GetCurrentGUID(&key), E_INVALIDARG);  // an int32, not a GUID

    this->StartCapture();
    EXPECT_EQ(v->GetCurrent(&IID_IValue, nullptr), E_POINTER);
    EXPECT_EQ(g->GetCurrentGUID(nullptr), E_POINTER);
    const std::string out = this->StopCapture();
    EXPECT_NE(out.find("0x80004003 ppv"), std::string::npos);
    EXPECT_NE(out.find("0x80004003 pguid"), std::string::npos);
}

TYPED_TEST(ValueSetTest, ValueEnumeratorReadsGuidPayloads) {
    const GUID content = MakeGuid("0123ABCD-0000-0000-0000-000000000001");
    ASSERT_EQ(SetValueGUID(this->set_.Get(), &kKey2, &content), S_OK);
    ComPtr<IEnumerator> e;
    ASSERT_EQ(this->set_->GetValues(&IID_IEnumerator, e.PutVoid()), S_OK);
    ComPtr<IEnumeratorGUID> v = As<IEnumeratorGUID>(e.Get());
    EXPECT_EQ(v->MoveNext(), S_OK);
    GUID out{};
    // For a value enumerator, success is the byte count 16. The key enumerator answers S_OK for
    // the same method, so callers that accept both kinds should test for a negative result.
    EXPECT_EQ(v->GetCurrentGUID(&out), 16);
    EXPECT_EQ(out, content);
}

TYPED_TEST(ValueSetTest, EveryCounterMoveInvalidatesOlderEnumerators) {
    IValueSet* set = this->set_.Get();
    ComPtr<IValue> kept = MakeInt(1);
    const int32_t two = 2;
    // One way of moving the counter. The name goes into the failure trace, and apply runs the
    // change late, after the enumerators under test have been created.
    struct Change {
        const char* name;
        std::function<HRESULT()> apply;
    };
    const Change changes[] = {
        {"SetValueGUID of the stored value", [&] { return set->SetValueGUID(&kKey1, kept.Get()); }},
        {"RemoveGUID of an absent key", [&] { return set->RemoveGUID(&kAbsent); }},
        {"TouchModified", [&] { return As<ITouchModified>(set)->TouchModified(); }},
        {"SetValueData", [&] { return set->SetValueData(&kKey2, &ValueType_SINT32, &two, 4); }},
        {"Clear", [&] { return set->Clear(); }},
    };
    for (const Change& change : changes) {
        SCOPED_TRACE(change.name);
        // Brings kKey1 back at the start of each pass, which makes the passes independent of what
        // the previous change did. This store must come before the enumerators are created, since
        // it moves the counter itself.
        ASSERT_EQ(set->SetValueGUID(&kKey1, kept.Get()), S_OK);
        ComPtr<IEnumerator> old = this->KeyEnumerator();
        ComPtr<IEnumerator> oldValues;
        ASSERT_EQ(set->GetValues(&IID_IEnumerator, oldValues.PutVoid()), S_OK);
        ComPtr<IList> view;
        ASSERT_EQ(set->GetValues(&IID_IList, view.PutVoid()), S_OK);
        // Places the cursor on an entry, so the checks below cover an enumerator in the middle of
        // a walk as well as oldValues, which has not moved yet.
        EXPECT_EQ(old->MoveNext(), S_OK);

        // Changing a stored value in place is no change of the set.
        EXPECT_EQ(kept->SetValue(&ValueType_SINT32, &two, 4), S_OK);
        ComPtr<IValue> item;
        EXPECT_EQ(old->GetCurrent(&IID_IValue, item.PutVoid()), S_OK);

        const int32_t before = this->Counter();
        // Accepts success codes in general, because the point is that the counter moves. Even
        // re-storing the same value or removing an absent key has to do so.
        ASSERT_GE(change.apply(), 0);
        EXPECT_NE(this->Counter(), before);

        GUID key{};
        this->StartCapture();
        // Reset cannot revive an invalid enumerator; the caller has to ask the set for a new one.
        EXPECT_EQ(old->Reset(), E_ACCESSDENIED);
        EXPECT_EQ(old->MoveNext(), E_ACCESSDENIED);
        EXPECT_EQ(old->GetCurrent(&IID_IValue, item.PutVoid()), E_ACCESSDENIED);
        EXPECT_EQ(As<IEnumeratorGUID>(old.Get())->GetCurrentGUID(&key), E_ACCESSDENIED);
        EXPECT_EQ(oldValues->MoveNext(), E_ACCESSDENIED);
        const std::string out = this->StopCapture();
        EXPECT_NE(out.find("0x80070005 List was modified, the enumerator is invalid now"), std::string::npos);

        // The view follows the owner; a new enumerator works.
        EXPECT_EQ(view->GetCount(), set->GetCount());
        ComPtr<IEnumerator> fresh = this->KeyEnumerator();
        // After Clear the set is empty and the first MoveNext gives S_FALSE; after the other
        // changes at least kKey1 is left and it gives S_OK.
        EXPECT_EQ(fresh->MoveNext(), set->GetCount() > 0 ? S_OK : S_FALSE);
    }
}

TYPED_TEST(ValueSetTest, FailedOperationsLeaveEnumeratorsValid) {
    IValueSet* set = this->set_.Get();
    // The first 4 bytes of the key serve as an int32 payload. Their value plays no part; the test
    // needs one stored entry so that MoveNext has something to reach.
    ASSERT_EQ(set->SetValueData(&kKey1, &ValueType_SINT32, &kKey1, 4), S_OK);
    ComPtr<IEnumerator> e = this->KeyEnumerator();
    ComPtr<CNotAValue> notAValue(new CNotAValue);
    this->StartCapture();
    // Three different refusals: an object without IValue, data under the null type, and a key
    // without a value. None may move the counter, or the enumerator taken before them would fail
    // below.
    EXPECT_LT(set->SetValueGUID(&kKey2, static_cast<IObjectName*>(notAValue.Get())), 0);
    EXPECT_LT(set->SetValueData(&kKey2, &GUID_Null, &kKey1, 4), 0);
    EXPECT_LT(set->AddGUID(&kKey2), 0);
    this->StopCapture();
    EXPECT_EQ(e->MoveNext(), S_OK);
}

TYPED_TEST(ValueSetTest, GetValuesAndGetKeysChooseByInterface) {
    IValueSet* set = this->set_.Get();
    // One request to GetKeys or GetValues, with the interface asked for and the expected answer.
    struct Row {
        bool keys;
        const GUID* iid;
        HRESULT result;
    };
    const Row rows[] = {
        {false, &IID_IEnumerator, S_OK},   {false, &IID_IEnumeratorGUID, E_NOINTERFACE},
        {false, &IID_INodeList, S_OK},     {false, &IID_IList, S_OK},
        {false, &IID_ICollection, S_OK},   {false, &IID_IUnknown, S_OK},
        {false, &IID_IListGUID, E_NOINTERFACE},
        {true, &IID_IEnumerator, S_OK},    {true, &IID_IEnumeratorGUID, S_OK},
        {true, &IID_ICollectionGUID, S_OK}, {true, &IID_IListGUID, S_OK},
        {true, &IID_ICollection, S_OK},    {true, &IID_IList, E_NOINTERFACE},
    };
    // The requested interface decides whether a list view or an enumerator is made. GetKeys
    // refuses IList and GetValues refuses IListGUID, so a list view keeps to its own kind.
    // GetValues also refuses IEnumeratorGUID as a direct request, although its enumerator offers
    // that face when queried.
    for (const Row& row : rows) {
        ComPtr<IUnknown> out;
        const HRESULT hr = row.keys ? set->GetKeys(row.iid, out.PutVoid()) : set->GetValues(row.iid, out.PutVoid());
        EXPECT_EQ(hr, row.result) << (row.keys ? "GetKeys " : "GetValues ") << GuidToStdString(*row.iid);
    }
    ComPtr<IEnumerator> e;
    EXPECT_EQ(set->GetEnumerator(&IID_IList, e.PutVoid()), E_NOINTERFACE);
    this->StartCapture();
    // A null output pointer is reported before anything is looked up: GetValueGUID gives E_POINTER
    // here and not E_NOT_FOUND, although kKey1 is absent.
    EXPECT_EQ(set->GetValues(&IID_IList, nullptr), E_POINTER);
    EXPECT_EQ(set->GetKeys(&IID_IList, nullptr), E_POINTER);
    EXPECT_EQ(set->GetEnumerator(&IID_IEnumerator, nullptr), E_POINTER);
    EXPECT_EQ(set->GetValueGUID(&kKey1, &IID_IValue, nullptr), E_POINTER);
    int32_t* noCounter = nullptr;
    EXPECT_EQ(As<IModifiedCounter>(set)->GetModifiedCounter(noCounter), E_POINTER);
    const std::string out = this->StopCapture();
    EXPECT_NE(out.find("0x80004003 ppv"), std::string::npos);
    EXPECT_NE(out.find("0x80004003 pCounter"), std::string::npos);
}

TYPED_TEST(ValueSetTest, ViewsAreReadOnly) {
    this->PutInt(kKey1, 1);
    this->PutInt(kKey100, 100);
    ComPtr<IList> values;
    ASSERT_EQ(this->set_->GetValues(&IID_INodeList, values.PutVoid()), S_OK);
    ComPtr<IListGUID> keys;
    ASSERT_EQ(this->set_->GetKeys(&IID_IListGUID, keys.PutVoid()), S_OK);
    ComPtr<IValue> item = MakeInt(3);
    // Shared output for calls that must all fail, so nothing is ever stored in it that would have
    // to be released.
    void* none = nullptr;
    // One call a view must refuse, with the text its report has to contain. The call is wrapped so
    // that the loop can capture the output of each one alone.
    struct Refusal {
        const char* text;
        HRESULT expected;
        std::function<HRESULT()> call;
    };
    // Two kinds of refusal are told apart: E_ACCESSDENIED for changes a read-only view forbids,
    // and E_NOTIMPL for operations the view does not provide. With two entries stored the valid
    // indexes are 0 and 1, so -1 and 2 test both borders.
    const Refusal refusals[] = {
        {"Clear() - Readonly collection", E_ACCESSDENIED, [&] { return values->Clear(); }},
        {"Add() - Readonly collection", E_ACCESSDENIED, [&] { return values->Add(item.Get()); }},
        {"Remove() - Readonly collection", E_ACCESSDENIED, [&] { return values->Remove(item.Get()); }},
        {"Contains", E_NOTIMPL, [&] { return values->Contains(item.Get()); }},
        {"CopyTo", E_NOTIMPL, [&] { return values->CopyTo(0, 1, &IID_IValue, &none); }},
        {"IndexOf", E_NOTIMPL, [&] { return values->IndexOf(item.Get()); }},
        {"Insert", E_NOTIMPL, [&] { return values->Insert(0, item.Get()); }},
        {"RemoveAt", E_NOTIMPL, [&] { return values->RemoveAt(0); }},
        {"SetItemAt", E_NOTIMPL, [&] { return values->SetItemAt(0, item.Get()); }},
        {"index", E_INVALIDARG, [&] { return values->GetItemAt(-1, &IID_IValue, &none); }},
        {"index", E_INVALIDARG, [&] { return values->GetItemAt(2, &IID_IValue, &none); }},
        {"Clear() - Readonly collection", E_ACCESSDENIED, [&] { return keys->Clear(); }},
        {"Add() - Readonly collection", E_ACCESSDENIED, [&] { return keys->AddGUID(&kKey2); }},
        {"Remove() - Readonly collection", E_ACCESSDENIED, [&] { return keys->RemoveGUID(&kKey1); }},
        {"InsertGUID() - Readonly collection", E_ACCESSDENIED, [&] { return keys->InsertGUID(0, &kKey2); }},
        {"RemoveGUIDAt() - Readonly collection", E_ACCESSDENIED, [&] { return keys->RemoveGUIDAt(0); }},
        {"SetGUIDAt() - Readonly collection", E_ACCESSDENIED, [&] { return keys->SetGUIDAt(0, &kKey2); }},
        {"IndexOfGUID", E_NOTIMPL, [&] { return keys->IndexOfGUID(&kKey1); }},
        {"pv", E_POINTER, [&] { return keys->GetGUIDAt(0, nullptr); }},
    };
    for (const Refusal& r : refusals) {
        this->StartCapture();
        EXPECT_EQ(r.call(), r.expected) << r.text;
        const std::string out = this->StopCapture();
        // The leading space and the colon make the match exact. Without them "pv" would also be
        // found inside "ppv:", and "Insert" inside "InsertGUID()".
        EXPECT_NE(out.find(std::string(" ") + r.text + ":"), std::string::npos) << r.text << " / " << out;
    }
    EXPECT_EQ(this->set_->GetCount(), 2);
    // The two PutInt calls account for the whole count of 2, so no refused call reached the owner.
    EXPECT_EQ(this->Counter(), 2);
    EXPECT_EQ(values->IsReadOnly(), S_OK);
    EXPECT_EQ(keys->IsReadOnly(), S_OK);
    EXPECT_EQ(keys->ContainsGUID(&kKey100), S_OK);
    EXPECT_EQ(keys->ContainsGUID(&kKey2), S_FALSE);

    // Out-of-range key positions: below 0 reads the first key, the count is quiet.
    GUID key{};
    EXPECT_EQ(keys->GetGUIDAt(-1, &key), S_OK);
    EXPECT_EQ(key, kKey100);
    this->StartCapture();
    // Position 2 is one past the last of two keys. Unlike the value view's GetItemAt, which
    // reports a bad index, the key view refuses it without output.
    EXPECT_EQ(keys->GetGUIDAt(2, &key), E_INVALIDARG);
    EXPECT_EQ(this->StopCapture(), "");

    // Views show later changes of the owner; their enumerators are ordinary ones.
    ComPtr<IEnumerator> fromView;
    ASSERT_EQ(keys->GetEnumerator(&IID_IEnumerator, fromView.PutVoid()), S_OK);
    // This store moves the counter from 2 to 3: both views now count three entries, while the
    // enumerator obtained from the key view becomes invalid like one taken from the set.
    this->PutInt(kKey2, 2);
    EXPECT_EQ(keys->GetCount(), 3);
    EXPECT_EQ(values->GetCount(), 3);
    this->StartCapture();
    EXPECT_EQ(fromView->MoveNext(), E_ACCESSDENIED);
    this->StopCapture();
    ComPtr<IEnumeratorGUID> valuesOfView;
    // The value view hands out an IEnumeratorGUID directly, a request that GetValues on the set
    // itself refuses.
    ASSERT_EQ(values->GetEnumerator(&IID_IEnumeratorGUID, valuesOfView.PutVoid()), S_OK);
}

TYPED_TEST(ValueSetTest, ViewsAndEnumeratorsKeepTheSetAlive) {
    this->PutInt(kKey1, 1);
    ComPtr<IEnumerator> e = this->KeyEnumerator();
    ComPtr<IList> values;
    ASSERT_EQ(this->set_->GetValues(&IID_IList, values.PutVoid()), S_OK);
    // Drops the fixture's own reference. From here the set lives through the references held by
    // the enumerator and the view, so both must keep working and still show the one stored entry.
    this->set_.Reset();
    EXPECT_EQ(values->GetCount(), 1);
    EXPECT_EQ(e->MoveNext(), S_OK);
    ComPtr<IValue> value;
    EXPECT_EQ(values->GetItemAt(0, &IID_IValue, value.PutVoid()), S_OK);
}

// Builds a source with a simple value and a nested set, clones it, and then changes the nested
// original to prove that nothing is shared. At the end an uncloneable value is added to show that
// a clone succeeds completely or not at all.
TYPED_TEST(ValueSetTest, CloneIsDeepAndOfTheSameFlavour) {
    IValueSet* set = this->set_.Get();
    this->PutInt(kKey1, 11);
    ComPtr<IValueSet> nested = this->Make();
    ASSERT_EQ(SetValueSINT32(nested.Get(), &kKey2, 22), S_OK);
    ASSERT_EQ(set->SetValueGUID(&kKey2, nested.Get()), S_OK);
    ASSERT_EQ(As<IObjectName>(set)->SetObjectName("source"), S_OK);

    ComPtr<IValueSet> clone;
    ASSERT_EQ(As<ICloneable>(set)->Clone(IID_IValueSet, clone.PutVoid()), S_OK);
    GUID clsid{};
    EXPECT_EQ(As<IClassInfo>(clone.Get())->GetObjectCLSID(&clsid), S_OK);
    EXPECT_EQ(clsid, TypeParam::kClassId);
    EXPECT_EQ(clone->GetCount(), 2);
    // The clone has its own counter. Two entries at 2 moves each, as with SetValueGUID, give 4,
    // whereas the two stores into the source moved its counter by 1 and 2.
    EXPECT_EQ(this->Counter(clone.Get()), 4);
    char name[8] = {'x'};
    // Length 0 means that the clone has no name: "source" belongs to the object and is not copied
    // with its contents.
    EXPECT_EQ(As<IObjectName>(clone.Get())->GetObjectName(name, sizeof name), 0);

    ComPtr<IValue> original;
    ComPtr<IValue> copied;
    ASSERT_EQ(set->GetValueGUID(&kKey1, &IID_IValue, original.PutVoid()), S_OK);
    ASSERT_EQ(clone->GetValueGUID(&kKey1, &IID_IValue, copied.PutVoid()), S_OK);
    EXPECT_NE(original.Get(), copied.Get());
    // Preset to 99 so that a 0 afterwards has to come from CompareValue. The two values are
    // different objects with equal contents.
    int32_t order = 99;
    EXPECT_EQ(CompareValue(original.Get(), copied.Get(), &order), S_OK);
    EXPECT_EQ(order, 0);

    ComPtr<IValueSet> nestedCopy;
    ASSERT_EQ(clone->GetValueGUID(&kKey2, &IID_IValueSet, nestedCopy.PutVoid()), S_OK);
    EXPECT_NE(nestedCopy.Get(), nested.Get());
    // Changed after cloning. The nested copy must still read 22, which would be 99 if the clone
    // had merely taken a reference to the nested set.
    ASSERT_EQ(SetValueSINT32(nested.Get(), &kKey2, 99), S_OK);
    int32_t v = 0;
    EXPECT_EQ(GetValueSINT32(nestedCopy.Get(), &kKey2, &v), 4);
    EXPECT_EQ(v, 22);

    // A value without ICloneable fails the whole clone.
    ComPtr<CPlainValue> plain(new CPlainValue);
    ASSERT_EQ(set->SetValueGUID(&kKey100, static_cast<IValue*>(plain.Get())), S_OK);
    ComPtr<IValueSet> failed;
    this->StartCapture();
    // The simple value and the nested set can be cloned, but kKey100 cannot, so the whole call
    // fails. The output stays null and the caller never sees a partly filled set.
    EXPECT_EQ(As<ICloneable>(set)->Clone(IID_IValueSet, failed.PutVoid()), E_NOINTERFACE);
    EXPECT_NE(this->StopCapture().find("CopyElements"), std::string::npos);
    EXPECT_EQ(failed.Get(), nullptr);
}

TYPED_TEST(ValueSetTest, NestedSetIsAContainerValue) {
    ComPtr<IValueSet> nested = this->Make();
    ASSERT_EQ(this->set_->SetValueGUID(&kKey1, nested.Get()), S_OK);
    GUID type{};
    EXPECT_EQ(this->set_->GetDataType(&kKey1, &type), S_OK);
    EXPECT_EQ(type, ValueType_Container);
    this->StartCapture();
    // The key exists, so the lookup succeeds, and the refusal comes from the nested set, which has
    // no payload of its own. Its contents are reached by asking for IValueSet, as below.
    EXPECT_EQ(this->set_->GetValueData(&kKey1, &ValueType_Container, nullptr, 0), E_NOT_SUPPORTED_BY_INSTANCE);
    this->StopCapture();
    ComPtr<IValueSet> same;
    ASSERT_EQ(this->set_->GetValueGUID(&kKey1, &IID_IValueSet, same.PutVoid()), S_OK);
    EXPECT_EQ(same.Get(), nested.Get());
}

TYPED_TEST(ValueSetTest, SerializableFaceRefusesNullSerializers) {
    ComPtr<IValueSerializable> face = As<IValueSerializable>(this->set_.Get());
    this->StartCapture();
    // The null check comes before any walking, and both directions report the parameter under the
    // name pv.
    EXPECT_EQ(face->SerializeValue(nullptr), E_POINTER);
    EXPECT_EQ(face->DeserializeValue(nullptr), E_POINTER);
    EXPECT_NE(this->StopCapture().find("0x80004003 pv:"), std::string::npos);
}

// Sends a set through the in-memory serializer and back into another set. An int32, a read-only
// GUID value and a 40-character string cover three kinds of stored value.
TYPED_TEST(ValueSetTest, SerializesThroughTheWalkers) {
    IValueSet* set = this->set_.Get();
    this->PutInt(kKey1, 41);
    ComPtr<IValue> readOnly;
    ASSERT_EQ(CreateReadOnlyValue(readOnly.Put()), S_OK);
    ASSERT_EQ(SetValueGUID(readOnly.Get(), &kKey100), S_OK);
    ASSERT_EQ(set->SetValueGUID(&kKey100, readOnly.Get()), S_OK);
    const std::string text(40, 't');
    ASSERT_EQ(SetValueCharString(set, &kKey2, text), S_OK);
    // Serializing must read without changing, so the counter is compared with this value once the
    // walk is done.
    const int32_t counter = this->Counter();

    ComPtr<CBundleSerializer> io(new CBundleSerializer);
    ComPtr<IValueSerializable> face = As<IValueSerializable>(set);
    ASSERT_EQ(face->SerializeValue(static_cast<IValueSerializerWriter*>(io.Get())), S_OK);
    EXPECT_EQ(this->Counter(), counter);
    EXPECT_EQ(io->bundle->GetCount(), 3);
    // The bundle holds copies taken when the values were collected.
    ASSERT_EQ(SetValueSINT32(set, &kKey1, 99), S_OK);
    int32_t inBundle = 0;
    EXPECT_EQ(GetValueSINT32(io->bundle.Get(), &kKey1, &inBundle), 4);
    EXPECT_EQ(inBundle, 41);

    // Restoring into a set that holds another key keeps that key (flags 0).
    ComPtr<IValueSet> restored = this->Make();
    ASSERT_EQ(SetValueSINT32(restored.Get(), &kKeyHigh, 7), S_OK);
    ASSERT_EQ(As<IValueSerializable>(restored.Get())->DeserializeValue(static_cast<IValueSerializerReader*>(io.Get())),
              S_OK);
    // Three entries from the bundle join the one already there, 3 + 1 = 4, so restoring merges and
    // does not clear the target first.
    EXPECT_EQ(restored->GetCount(), 4);
    int32_t v = 0;
    EXPECT_EQ(GetValueSINT32(restored.Get(), &kKey1, &v), 4);
    EXPECT_EQ(v, 41);
    GUID g{};
    EXPECT_EQ(GetValueGUID(restored.Get(), &kKey100, &g), 16);
    EXPECT_EQ(g, kKey100);
    std::string out;
    EXPECT_EQ(GetValueCharString(restored.Get(), &kKey2, &out), 40);
    EXPECT_EQ(out, text);

    // A failing walker is reported under its name and its code returned.
    io->refusal = E_ABORT;
    this->StartCapture();
    EXPECT_EQ(face->SerializeValue(static_cast<IValueSerializerWriter*>(io.Get())), E_ABORT);
    EXPECT_EQ(As<IValueSerializable>(restored.Get())->DeserializeValue(static_cast<IValueSerializerReader*>(io.Get())),
              E_ABORT);
    const std::string report = this->StopCapture();
    EXPECT_NE(report.find("0x80004004 SerializeDictionary:"), std::string::npos) << report;
    EXPECT_NE(report.find("0x80004004 DeserializeDictionary:"), std::string::npos) << report;
}

// Concurrent writers and readers on the thread-safe flavours (run under ThreadSanitizer).
TYPED_TEST(ValueSetTest, ConcurrentWritersAndReaders) {
    // Tested at run time, so the body below is still compiled for the unsafe flavour but never run
    // with it.
    if (!TypeParam::kThreadSafe) GTEST_SKIP() << "the unsafe flavour is used from one thread at a time";
    IValueSet* set = this->set_.Get();
    constexpr int kWriters = 3;
    constexpr int kRounds = 400;
    std::atomic<bool> done{false};
    // Threads count problems here, and the main thread checks the total after joining them.
    std::atomic<int> bad{0};
    auto keyOf = [](int writer, int i) {
        GUID key{};
        // Gives each writer 16 keys of its own: 0 to 15, 1000 to 1015 and 2000 to 2015. Writers
        // thus never touch each other's entries, while the reader meets all of them.
        key.Data1 = static_cast<uint32_t>(writer * 1000 + i % 16);
        return key;
    };
    this->SetDiagnosticLevel(0);  // invalidated enumerators report
    std::vector<std::thread> threads;
    for (int w = 0; w < kWriters; ++w) {
        // The writer number is captured by value because the loop variable changes while the
        // threads run; the remaining locals are captured by reference and outlive the threads,
        // which are joined below.
        threads.emplace_back([&, w] {
            for (int i = 0; i < kRounds; ++i) {
                const GUID key = keyOf(w, i);
                // Mixes three operations over the rounds. Rounds 6, 13 and 20 remove a key, rounds
                // 4, 9 and 14 store a new object, and the rest write in place. Where both tests
                // match, as in round 34, removal wins.
                if (i % 7 == 6) {
                    set->RemoveGUID(&key);
                } else if (i % 5 == 4) {
                    set->SetValueGUID(&key, MakeInt(i).Get());
                } else {
                    // A 4-byte int or a 16-byte GUID under the same key.
                    if (i % 2) {
                        SetValueSINT32(set, &key, i);
                    } else {
                        // The payload equals the key, which gives the reader something to check: a
                        // GUID read back that differs from its key would be a torn or misplaced
                        // value.
                        SetValueGUID(set, &key, &key);
                    }
                }
            }
        });
    }
    threads.emplace_back([&] {
        while (!done.load()) {
            ComPtr<IEnumeratorGUID> keys;
            // A new enumerator per round is needed because the writers keep invalidating the old
            // ones.
            if (set->GetKeys(&IID_IEnumeratorGUID, keys.PutVoid()) != S_OK) ++bad;
            HRESULT hr;
            // Stops at the end of the keys or when a writer has moved the counter. The second case
            // is expected here and is not counted as bad.
            while ((hr = keys->MoveNext()) == S_OK) {
                GUID key{};
                if (keys->GetCurrentGUID(&key) < 0) break;  // invalidated by a writer
                GUID type{};
                // The key may be removed or retyped right after the enumerator returned it, so a
                // failed lookup or another type is simply passed over.
                if (set->GetDataType(&key, &type) == S_OK && type == ValueType_GUID) {
                    GUID content{};
                    const int32_t n = GetValueGUID(set, &key, &content);
                    // The type may change between the two calls; a read that succeeds is whole.
                    if (n == 16 && content != key) ++bad;
                }
            }
            int32_t counter = 0;
            As<IModifiedCounter>(set)->GetModifiedCounter(&counter);
            if (set->GetCount() < 0) ++bad;
        }
    });
    // Order matters: the writers are joined first, then done is set, then the reader is joined.
    // Joining the reader before setting done would wait forever, because its loop ends on that
    // flag.
    for (int w = 0; w < kWriters; ++w) threads[static_cast<size_t>(w)].join();
    done = true;
    threads.back().join();
    EXPECT_EQ(bad.load(), 0);
    // With all threads finished the enumeration cannot be disturbed, so the keys found one by one
    // must match the set's own count.
    EXPECT_EQ(static_cast<int32_t>(this->KeysInOrder().size()), set->GetCount());
}

// LockObject makes a sequence of calls atomic: concurrent read-modify-write increments
// under the set's own lock lose no update, and an enumeration under it is never invalid.
TEST(LockableValueSet, LockObjectMakesSequencesAtomic) {
    ASSERT_GE(Library_Initialize(), 0);
    // Taken after initialisation, so objects created by it are part of the baseline. The block
    // that follows releases its pointers before the count is compared again.
    const int32_t objects = GetLiveObjectCount();
    {
        ComPtr<IValueSet> set;
        ASSERT_EQ(CreateClassObject(CLSID_LockableValueSet, &set), S_OK);
        ComPtr<IObjectLock> lock = As<IObjectLock>(set.Get());
        ASSERT_EQ(SetValueSINT32(set.Get(), &kKey1, 0), S_OK);
        constexpr int kThreads = 4;
        constexpr int kIncrements = 300;
        std::atomic<int> bad{0};
        std::vector<std::thread> threads;
        for (int t = 0; t < kThreads; ++t) {
            threads.emplace_back([&] {
                for (int i = 0; i < kIncrements; ++i) {
                    // Made anew in each round, so the lock is held for one round and other threads
                    // get their turn in between. It is declared before the enumerator, which is
                    // therefore destroyed first, while the lock is still held.
                    CObjectLockGuard guard;
                    if (guard.Enter(set.Get(), 3) != S_OK) ++bad;
                    int32_t v = 0;
                    if (GetValueSINT32(set.Get(), &kKey1, &v) != 4) ++bad;
                    // The read and this write must be one step. Without the lock two threads could
                    // both read 7 and both write 8, and one increment would be lost.
                    if (SetValueSINT32(set.Get(), &kKey1, v + 1) != S_OK) ++bad;
                    // Nested calls of the holding thread go through; the enumeration
                    // cannot be invalidated by the other threads meanwhile.
                    ComPtr<IEnumerator> e;
                    // Taken after the store above, since that store moves the counter and would
                    // have invalidated it.
                    if (set->GetEnumerator(&IID_IEnumerator, e.PutVoid()) != S_OK) ++bad;
                    GUID extra{};
                    // Eight keys, 0x1000 to 0x1007, shared by all threads and distinct from kKey1,
                    // so these writes change the set without touching the number being
                    // incremented.
                    extra.Data1 = static_cast<uint32_t>(0x1000 + i % 8);
                    if (e->MoveNext() != S_OK) ++bad;
                    // In the very first round kKey1 is the sole entry and this answers S_FALSE, so
                    // just a negative result counts as an error.
                    if (e->MoveNext() < 0) ++bad;
                    // Comes last because it moves the counter and so ends the use of the
                    // enumerator above.
                    SetValueGUID(set.Get(), &extra, &extra);
                }
            });
        }
        for (auto& t : threads) t.join();
        EXPECT_EQ(bad.load(), 0);
        int32_t v = 0;
        EXPECT_EQ(GetValueSINT32(set.Get(), &kKey1, &v), 4);
        // Four threads with 300 increments each must give exactly 1200; a lower number would mean
        // lost updates.
        EXPECT_EQ(v, kThreads * kIncrements);
        // LockObject and UnlockObject pair up; the lock is free again afterwards.
        EXPECT_EQ(lock->LockObject(0), S_OK);
        // The same thread may take the lock again while holding it. Each LockObject needs its own
        // UnlockObject, so two calls here are matched by two below.
        EXPECT_EQ(lock->LockObject(0), S_OK);
        EXPECT_EQ(lock->UnlockObject(), S_OK);
        EXPECT_EQ(lock->UnlockObject(), S_OK);
        // A second thread is needed for this check, since the owning thread could enter a lock it
        // still held. If one level were left locked, this store would wait and the join would not
        // return.
        std::thread other([&] { EXPECT_EQ(SetValueSINT32(set.Get(), &kKey2, 1), S_OK); });
        other.join();
    }
    // Back at the baseline, so the set, its values and the enumerators from all rounds have been
    // released.
    EXPECT_EQ(GetLiveObjectCount(), objects);
}

TEST(ValueSetLock, PlainAndUnsafeSetsHaveNoObjectLock) {
    ASSERT_GE(Library_Initialize(), 0);
    for (const GUID* clsid : {&CLSID_ValueSet, &CLSID_UnsafeValueSet}) {
        ComPtr<IValueSet> set;
        ASSERT_EQ(CreateClassObject(*clsid, &set), S_OK);
        CObjectLockGuard guard;
        // The guard depends on IObjectLock, which these two classes do not offer, so entering
        // fails with E_NOINTERFACE and does not pretend to have locked. Callers must check the
        // result before relying on exclusive access.
        EXPECT_EQ(guard.Enter(set.Get(), 3), E_NOINTERFACE);
    }
}

}  // namespace
