/*
 * Drives a value-set controller through small fake owners, which plug different control policies,
 * or none, in behind the same IValueSet face. A fake with a control installs itself as the owner
 * in its constructor, so a call on the IValueSet either comes back to the fake's overrides or goes
 * to an attached, fallback or layered set. The tests compare result codes, the change counter,
 * captured debug text and the order of listed keys. Several keep a raw pointer beside the ComPtr
 * to reach members IValueSet lacks; it is good only while that ComPtr holds the object.
 */
#include <cstring>
#include <functional>
#include <string>
#include <vector>

#include "TessaryTest.h"
#include "runtime/DebugOutput.h"
#include "values/TypedAccessors.h"
#include "values/ValueSet.h"
#include "values/ValueSetController.h"

using namespace Orvane::Tessary;
using namespace TessaryTesting;

namespace {

// Twelve picture-property keys, each typed by itself, each holding one int32.
const GUID kStaticKeyIds[12] = {
    MakeGuid("5A000001-0000-0000-0000-000000000000"), MakeGuid("5A000002-0000-0000-0000-000000000000"),
    MakeGuid("5A000003-0000-0000-0000-000000000000"), MakeGuid("5A000004-0000-0000-0000-000000000000"),
    MakeGuid("5A000005-0000-0000-0000-000000000000"), MakeGuid("5A000006-0000-0000-0000-000000000000"),
    MakeGuid("5A000007-0000-0000-0000-000000000000"), MakeGuid("5A000008-0000-0000-0000-000000000000"),
    MakeGuid("5A000009-0000-0000-0000-000000000000"), MakeGuid("5A00000A-0000-0000-0000-000000000000"),
    MakeGuid("5A00000B-0000-0000-0000-000000000000"), MakeGuid("5A00000C-0000-0000-0000-000000000000"),
};
// The addresses have static storage, so they outlive every fake that registers them. FakeFrame
// registers all twelve, FakeParameters only the first.
const GUID* const kStaticKeys[12] = {&kStaticKeyIds[0], &kStaticKeyIds[1], &kStaticKeyIds[2],  &kStaticKeyIds[3],
                                     &kStaticKeyIds[4], &kStaticKeyIds[5], &kStaticKeyIds[6],  &kStaticKeyIds[7],
                                     &kStaticKeyIds[8], &kStaticKeyIds[9], &kStaticKeyIds[10], &kStaticKeyIds[11]};
// Not one of the static ids, so IndexOfStatic gives -1 for it and the frame has to look beyond its
// own values.
const GUID kUserKey = MakeGuid("0BBB0000-0000-0000-0000-000000000000");

// Matches by GUID value, so a caller's own copy of an id is found as well. A null key gives -1,
// the same as an unknown one.
int32_t IndexOfStatic(const GUID* key) {
    for (int32_t i = 0; i < 12; ++i)
        if (key && *key == kStaticKeyIds[i]) return i;
    return -1;
}

// Base of the fakes: a framework object whose IValueSet face is a controller.
template <class Control>
class TControlled : public TObject<CValueSetController, Control> {
public:
    // The base class depends on Control, so QueryInterfaceTable is found only through this->,
    // which puts off the lookup until the template is instantiated.
    HRESULT QueryInterface(const GUID& riid, void** ppv) override {
        return this->QueryInterfaceTable(riid, ppv,
                                         {TESSARY_QI_ENTRY(IValueSet), TESSARY_QI_ENTRY(IDictionaryGUID),
                                          TESSARY_QI_ENTRY(ICollectionGUID), TESSARY_QI_ENTRY(ICollection)});
    }
};

// A stand-in for the CPU frame's property set: 12 static keys read from the owner, every
// other key kept in the attached store.
class FakeFrame final : public TControlled<CStaticKeyStoreControl> {
public:
    FakeFrame() {
        // Each slot gets a value that names its index, so reading 105 proves that slot 5 answered
        // and no other.
        for (int32_t i = 0; i < 12; ++i) values[i] = 100 + i;
        SetStaticKeys(kStaticKeys, 12);
        InstallControl(this);
        // An ASSERT macro returns from the function it stands in, which a constructor does not
        // allow, so a failure here is recorded and construction goes on.
        EXPECT_EQ(AttachNewValueSet(), S_OK);
    }
    // One return value carries either a byte count or an error code; each static key has 4 bytes.
    int32_t GetStaticValueSize(const GUID* key) override { return IndexOfStatic(key) < 0 ? E_NOT_FOUND : 4; }
    // A static key is its own type, so the key is copied out as the type. For an unknown key the
    // output is left untouched.
    HRESULT GetStaticDataType(const GUID* key, GUID* type) override {
        if (IndexOfStatic(key) < 0) return E_NOT_FOUND;
        *type = *key;
        return S_OK;
    }
    int32_t GetStaticValueData(const GUID* key, const GUID* type, void* buffer, int32_t size) override {
        const int32_t i = IndexOfStatic(key);
        if (i < 0) return E_NOT_FOUND;
        // The type has to be the key itself and the size exactly 4, which also keeps the fixed
        // 4-byte copy below within the size the caller gave.
        if (!type || *type != *key || size != 4) return E_INVALIDARG;
        std::memcpy(buffer, &values[i], 4);
        return 4;
    }
    void UseFallback(IValueSet* fallback) { SetFallbackValueSet(fallback); }
    int32_t values[12];
};

// A stand-in for an object that publishes one parameter record whose writes reach it.
class FakeParameters final : public TControlled<CStaticKeyOwnerControl> {
public:
    FakeParameters() {
        SetStaticKeys(kStaticKeys, 1);
        InstallControl(this);
    }
    // Compares with 0 instead of testing for a negative index, because the other eleven ids also
    // resolve to an index but are not keys of this object.
    int32_t GetStaticValueSize(const GUID* key) override { return IndexOfStatic(key) == 0 ? 8 : E_NOT_FOUND; }
    HRESULT GetStaticDataType(const GUID* key, GUID* type) override {
        if (IndexOfStatic(key) != 0) return E_NOT_FOUND;
        *type = *key;
        return S_OK;
    }
    int32_t GetStaticValueData(const GUID* key, const GUID*, void* buffer, int32_t size) override {
        if (IndexOfStatic(key) != 0) return E_NOT_FOUND;
        if (size != 8) return E_INVALIDARG;
        std::memcpy(buffer, &record, 8);
        return 8;
    }
    HRESULT SetStaticValueData(const GUID* key, const GUID* type, const void* data, int32_t size) override {
        if (IndexOfStatic(key) != 0) return E_NOT_FOUND;
        // The checks come before the copy, so a refused write leaves record as it was. Eight bytes
        // typed as ValueType_SINT64 are refused too, since only the key counts as its type.
        if (!type || *type != *key || size != 8) return E_INVALIDARG;
        std::memcpy(&record, data, 8);
        return S_OK;
    }
    int64_t record = 0;
};

// Installs no control and answers only for IValueSet, which shows what the controller does when
// nothing is plugged in.
class Bare final : public TObject<CValueSetController> {
public:
    HRESULT QueryInterface(const GUID& riid, void** ppv) override {
        return QueryInterfaceTable(riid, ppv, {TESSARY_QI_ENTRY(IValueSet)});
    }
};

// Puts two sets behind one face: the layered test expects writes to land in upper while lower
// keeps its own values.
class Layered final : public TControlled<CLayeredControl> {
public:
    Layered(IValueSet* lower, IValueSet* upper) {
        SetLayers(lower, upper);
        InstallControl(this);
    }
};

// Keeps its values in an attached set and adds two hooks, one that can veto a key and one that is
// told of changes.
class Delegating final : public TControlled<CDelegatingControl> {
public:
    Delegating() {
        InstallControl(this);
        EXPECT_EQ(AttachNewValueSet(), S_OK);
    }
    // Vetoes the first static key alone; a null key passes as writeable.
    bool IsKeyWriteable(const GUID* key) override { return !(key && *key == kStaticKeyIds[0]); }
    // Stores a copy of the GUID, not the pointer, so the log stays valid after the call. The key
    // must not be null.
    void OnValueChanged(const GUID* key) override { changed.push_back(*key); }
    std::vector<GUID> changed;
};

// Returns the keys in the enumerator's own order, so callers can compare order as well as content.
// If no enumerator comes back, the failure is recorded and the list is empty.
std::vector<GUID> Keys(IValueSet* set) {
    ComPtr<IEnumeratorGUID> e;
    EXPECT_EQ(set->GetEnumerator(&IID_IEnumeratorGUID, e.PutVoid()), S_OK);
    std::vector<GUID> out;
    if (!e) return out;
    // The enumerator starts before the first key, so it has to move once before a key can be read.
    // Any result but S_OK ends the loop, a failure included.
    while (e->MoveNext() == S_OK) {
        GUID g{};
        EXPECT_EQ(e->GetCurrentGUID(&g), S_OK);
        out.push_back(g);
    }
    return out;
}

class ValueSetControllerTest : public TessaryTest {
protected:
    // Runs the call with debug output captured and hands back its result. The text replaces
    // whatever err held, so one string can serve several calls in a row.
    template <class Fn>
    HRESULT Captured(std::string* err, Fn&& call) {
        StartCapture();
        const HRESULT hr = call();
        *err = StopCapture();
        return hr;
    }
};

TEST_F(ValueSetControllerTest, BareControllerIsReadOnlyAndImplementsNothing) {
    ComPtr<IValueSet> bare(new Bare());
    EXPECT_EQ(bare->IsReadOnly(), S_OK);
    EXPECT_EQ(bare->GetCount(), E_NOTIMPL);
    int32_t v = 1;
    std::string err;
    // Covers all four ways to change the set. The vector is a temporary, which the range-for keeps
    // alive until the loop ends.
    for (auto write : std::vector<std::function<HRESULT()>>{
             [&] { return bare->SetValueData(&kUserKey, &ValueType_SINT32, &v, 4); },
             [&] { return bare->SetValueGUID(&kUserKey, bare.Get()); }, [&] { return bare->Clear(); },
             [&] { return bare->RemoveGUID(&kUserKey); }}) {
        EXPECT_EQ(Captured(&err, write), E_ACCESSDENIED);
        EXPECT_NE(err.find("Readonly"), std::string::npos) << err;
    }
    // A refused write must not count as a change.
    EXPECT_EQ(static_cast<Bare*>(bare.Get())->GetChangeCounter(), 0);
    struct {
        std::function<HRESULT()> call;
        const char* text;
    } refusals[] = {
        {[&] { return bare->AddGUID(&kUserKey); }, "AddGUID not supported"},
        {[&] { return bare->GetValues(&IID_IEnumerator, nullptr); }, "GetValues not supported"},
        {[&] { return bare->GetKeys(&IID_IEnumerator, nullptr); }, "GetKeys not supported"},
        {[&] { return bare->GetValueIdentifier(bare.Get(), nullptr); }, "GetValueIdentifier"},
    };
    // The three calls with an out parameter pass null for it, so the refusal has to come without
    // writing through that pointer.
    for (const auto& r : refusals) {
        EXPECT_EQ(Captured(&err, r.call), E_NOTIMPL);
        EXPECT_NE(err.find(r.text), std::string::npos) << err;
    }
}

// The CPU frame's property set: static reads from the owner, static writes refused, other
// keys into the attached set.
TEST_F(ValueSetControllerTest, StaticKeysReadFromTheOwnerAndOtherKeysGoToTheStore) {
    FakeFrame* frame = new FakeFrame();
    ComPtr<IValueSet> set(frame);
    // S_FALSE means no but is still a success code, so the exact value is compared.
    EXPECT_EQ(set->IsReadOnly(), S_FALSE);
    EXPECT_EQ(set->GetCount(), 12);

    const GUID& k5 = kStaticKeyIds[5];
    int32_t v = 0;
    // A length query: GetStaticValueData would refuse size 0, so the expected 4 cannot come from
    // there and has to match GetStaticValueSize.
    EXPECT_EQ(set->GetValueData(&k5, &k5, nullptr, 0), 4);
    EXPECT_EQ(set->GetValueData(&k5, &k5, &v, 4), 4);
    EXPECT_EQ(v, 105);
    GUID type{};
    EXPECT_EQ(set->GetDataType(&k5, &type), S_OK);
    EXPECT_EQ(type, k5);
    EXPECT_EQ(set->ContainsGUID(&k5), S_OK);
    EXPECT_EQ(set->ContainsGUID(&kUserKey), S_FALSE);

    // A static key's value object is a copy: changing it leaves the owner alone.
    ComPtr<IValue> copy;
    ASSERT_EQ(set->GetValueGUID(&k5, &IID_IValue, copy.PutVoid()), S_OK);
    int32_t read = 0;
    EXPECT_EQ(copy->GetValue(&k5, &read, 4), 4);
    EXPECT_EQ(read, 105);
    const int32_t other = 7;
    ASSERT_EQ(copy->SetValue(&k5, &other, 4), S_OK);
    EXPECT_EQ(set->GetValueData(&k5, &k5, &v, 4), 4);
    EXPECT_EQ(v, 105);

    std::string err;
    const int32_t written = 33;
    // Raw data and value objects take separate write paths; the captured text shows which one
    // refused.
    EXPECT_EQ(Captured(&err, [&] { return set->SetValueData(&k5, &k5, &written, 4); }), E_ACCESSDENIED);
    EXPECT_NE(err.find("Control_SetValueData"), std::string::npos) << err;
    EXPECT_EQ(Captured(&err, [&] { return set->SetValueGUID(&k5, copy.Get()); }), E_ACCESSDENIED);
    EXPECT_NE(err.find("SetValue"), std::string::npos) << err;
    EXPECT_EQ(frame->GetChangeCounter(), 0);

    // The first write that succeeds moves the counter from 0 to 1. The value is then read both
    // from the attached set and through the controller.
    ASSERT_EQ(set->SetValueData(&kUserKey, &ValueType_SINT32, &written, 4), S_OK);
    EXPECT_EQ(frame->GetChangeCounter(), 1);
    EXPECT_EQ(GetValueSINT32(frame->GetAttachedValueSet(), &kUserKey, &v), 4);
    EXPECT_EQ(v, 33);
    EXPECT_EQ(GetValueSINT32(set.Get(), &kUserKey, &v), 4);
    EXPECT_EQ(set->ContainsGUID(&kUserKey), S_OK);
    // Twelve static keys plus the one now in the store.
    EXPECT_EQ(set->GetCount(), 13);

    EXPECT_EQ(Captured(&err, [&] { return set->Clear(); }), E_NOTIMPL);
    EXPECT_NE(err.find("Control_Clear"), std::string::npos) << err;
    // Removal is refused even though this key lives in the store, not with the owner.
    EXPECT_EQ(Captured(&err, [&] { return set->RemoveGUID(&kUserKey); }), E_ACCESSDENIED);
    EXPECT_NE(err.find("Control_Remove"), std::string::npos) << err;
    EXPECT_EQ(frame->GetChangeCounter(), 1);

    // Without a fallback only the 12 static keys are listed, though 13 are counted.
    std::vector<GUID> listed = Keys(set.Get());
    EXPECT_EQ(listed, std::vector<GUID>(kStaticKeyIds, kStaticKeyIds + 12));
}

TEST_F(ValueSetControllerTest, WithAFallbackEverySourceIsAskedAndListed) {
    FakeFrame* frame = new FakeFrame();
    ComPtr<IValueSet> set(frame);
    ComPtr<IValueSet> fallback;
    ASSERT_EQ(CreateValueSet(fallback.Put()), S_OK);
    const GUID kFallbackKey = MakeGuid("0FFF0000-0000-0000-0000-000000000000");
    ASSERT_EQ(SetValueSINT32(fallback.Get(), &kFallbackKey, 1), S_OK);
    frame->UseFallback(fallback.Get());
    ASSERT_EQ(SetValueSINT32(set.Get(), &kUserKey, 2), S_OK);

    // One fallback key, twelve static keys and one stored key make 14.
    EXPECT_EQ(set->GetCount(), 14);
    int32_t v = 0;
    EXPECT_EQ(GetValueSINT32(set.Get(), &kFallbackKey, &v), 4);
    EXPECT_EQ(v, 1);
    EXPECT_EQ(set->ContainsGUID(&kFallbackKey), S_OK);
    // The vectors are compared in order: the fallback's keys first, then the static ones, then the
    // store's.
    std::vector<GUID> expected{kFallbackKey};
    expected.insert(expected.end(), kStaticKeyIds, kStaticKeyIds + 12);
    expected.push_back(kUserKey);
    EXPECT_EQ(Keys(set.Get()), expected);
    const GUID absent = MakeGuid("0EEE0000-0000-0000-0000-000000000000");
    EXPECT_EQ(set->GetValueData(&absent, &ValueType_SINT32, nullptr, 0), E_NOT_FOUND);
    // Locals are destroyed in reverse order, so fallback would let go of its set before the frame
    // does. Clearing it here ends the frame's use of it first.
    frame->UseFallback(nullptr);
}

TEST_F(ValueSetControllerTest, OwnerWritePolicyReachesTheOwner) {
    FakeParameters* owner = new FakeParameters();
    ComPtr<IValueSet> set(owner);
    const GUID& key = kStaticKeyIds[0];
    // All eight bytes differ, so a short or misplaced copy would show.
    const int64_t record = 0x0102030405060708;
    ASSERT_EQ(set->SetValueData(&key, &key, &record, 8), S_OK);
    EXPECT_EQ(owner->record, record);

    ComPtr<IValue> value;
    ASSERT_EQ(CreateValue(value.Put()), S_OK);
    const int64_t next = 42;
    ASSERT_EQ(value->SetValue(&key, &next, 8), S_OK);
    // The value object is typed with the key and holds 8 bytes, which is what SetStaticValueData
    // accepts, so this becomes the second counted change.
    ASSERT_EQ(set->SetValueGUID(&key, value.Get()), S_OK);
    EXPECT_EQ(owner->record, 42);
    EXPECT_EQ(owner->GetChangeCounter(), 2);

    // Same bytes, other type: only the type check can now refuse the write.
    ASSERT_EQ(value->SetValue(&ValueType_SINT64, &next, 8), S_OK);
    std::string err;
    EXPECT_EQ(Captured(&err, [&] { return set->SetValueGUID(&key, value.Get()); }), E_INVALIDARG);
    EXPECT_EQ(Captured(&err, [&] { return set->Clear(); }), E_FAIL);
    EXPECT_EQ(Captured(&err, [&] { return set->RemoveGUID(&key); }), E_FAIL);
    EXPECT_EQ(owner->GetChangeCounter(), 2);
    int64_t read = 0;
    EXPECT_EQ(set->GetValueData(&key, &key, &read, 8), 8);
    EXPECT_EQ(read, 42);
}

TEST_F(ValueSetControllerTest, LayeredControlCountsOverlappingKeysOnce) {
    const GUID a = MakeGuid("000000AA-0000-0000-0000-000000000000");
    const GUID b = MakeGuid("000000BB-0000-0000-0000-000000000000");
    const GUID c = MakeGuid("000000CC-0000-0000-0000-000000000000");
    ComPtr<IValueSet> lower, upper;
    ASSERT_EQ(CreateValueSet(lower.Put()), S_OK);
    ASSERT_EQ(CreateValueSet(upper.Put()), S_OK);
    ASSERT_EQ(SetValueSINT32(lower.Get(), &a, 1), S_OK);
    ASSERT_EQ(SetValueSINT32(lower.Get(), &b, 2), S_OK);
    ASSERT_EQ(SetValueSINT32(upper.Get(), &c, 3), S_OK);
    Layered* layered = new Layered(lower.Get(), upper.Get());
    ComPtr<IValueSet> set(layered);

    // The lower set already holds b, so the write puts a second copy in the upper set and leaves
    // the lower value at 2.
    ASSERT_EQ(SetValueSINT32(set.Get(), &b, 20), S_OK);
    EXPECT_EQ(layered->GetOverlapCount(), 1);
    // Two lower keys plus two upper keys minus one overlap gives 3.
    EXPECT_EQ(set->GetCount(), 3);
    int32_t v = 0;
    EXPECT_EQ(GetValueSINT32(set.Get(), &b, &v), 4);
    EXPECT_EQ(v, 20);
    EXPECT_EQ(GetValueSINT32(lower.Get(), &b, &v), 4);
    EXPECT_EQ(v, 2);
    // The lower keys come first, then those only the upper set has; b is listed once, at its lower
    // place.
    EXPECT_EQ(Keys(set.Get()), (std::vector<GUID>{a, b, c}));

    // A key only the lower set holds cannot be removed; the upper copy can.
    std::string err;
    EXPECT_EQ(Captured(&err, [&] { return set->RemoveGUID(&a); }), E_ACCESSDENIED);
    ASSERT_EQ(set->RemoveGUID(&b), S_OK);
    EXPECT_EQ(layered->GetOverlapCount(), 0);
    // The upper set is down to c and the overlap to 0, so 2 + 1 - 0 is still 3, and b shows its
    // lower value again.
    EXPECT_EQ(set->GetCount(), 3);
    EXPECT_EQ(GetValueSINT32(set.Get(), &b, &v), 4);
    EXPECT_EQ(v, 2);
}

TEST_F(ValueSetControllerTest, DelegatingControlAsksBeforeAndReportsAfterAChange) {
    Delegating* owner = new Delegating();
    ComPtr<IValueSet> set(owner);
    ASSERT_EQ(SetValueSINT32(set.Get(), &kUserKey, 1), S_OK);
    EXPECT_EQ(owner->changed, (std::vector<GUID>{kUserKey}));
    std::string err;
    const int32_t v = 2;
    // The owner vetoes this key, so nothing is stored and the count below stays at 1.
    EXPECT_EQ(Captured(&err, [&] { return set->SetValueData(&kStaticKeyIds[0], &ValueType_SINT32, &v, 4); }),
              E_ACCESSDENIED);
    EXPECT_EQ(set->GetCount(), 1);
    EXPECT_EQ(Keys(set.Get()), (std::vector<GUID>{kUserKey}));
    ASSERT_EQ(set->RemoveGUID(&kUserKey), S_OK);
    // The write and the removal were each reported once; the vetoed write was not.
    EXPECT_EQ(owner->changed.size(), 2u);
    EXPECT_EQ(owner->GetChangeCounter(), 2);
}

}  // namespace
