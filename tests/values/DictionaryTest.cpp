/*
 * Checks the GUID-keyed dictionary in its three class flavours by running the same typed tests on
 * each. The fixture creates a dictionary by class id before each test, and a flavour's constants
 * decide whether a lock is expected and whether threads may share the object. The tests compare
 * result codes, the modification counter and the reference counts of stored elements. Calls meant
 * to fail run with standard error captured where it matters which failures report a text and which
 * stay silent. A last test outside the typed suite checks class registration.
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
#include "values/Value.h"

using namespace Orvane::Tessary;
using namespace TessaryTesting;

namespace {

// Release answers the count that is left, so a matched AddRef and Release reads it without
// changing it. The result is exact only while no other thread takes or drops references to the
// object.
template <class T>
int32_t RefCount(T* p) {
    p->AddRef();
    return p->Release();
}

// The 4 is the byte size of the int32_t. The caller gets the one reference, so a temporary passed
// to SetValueGUID is kept alive by the dictionary alone once the full expression ends.
ComPtr<IValue> MakeInt(int32_t v) {
    ComPtr<IValue> value;
    EXPECT_EQ(CreateValue(value.Put()), S_OK);
    EXPECT_EQ(value->SetValue(&ValueType_SINT32, &v, 4), S_OK);
    return value;
}

struct PlainFlavour {
    static constexpr GUID kClassId = CLSID_DictionaryGUID;
    static constexpr const char* kName = "DictionaryGUID";
    static constexpr bool kLockable = false;
    static constexpr bool kThreadSafe = true;
};
struct UnsafeFlavour {
    static constexpr GUID kClassId = CLSID_UnsafeDictionaryGUID;
    static constexpr const char* kName = "UnsafeDictionaryGUID";
    static constexpr bool kLockable = false;
    static constexpr bool kThreadSafe = false;
};
struct LockableFlavour {
    static constexpr GUID kClassId = CLSID_LockableDictionaryGUID;
    static constexpr const char* kName = "LockableDictionaryGUID";
    static constexpr bool kLockable = true;
    static constexpr bool kThreadSafe = true;
};

template <class Flavour>
class DictionaryTest : public TessaryTest {
protected:
    void SetUp() override {
        TessaryTest::SetUp();
        ASSERT_EQ(CreateClassObject(Flavour::kClassId, &dict_), S_OK);
    }
    void TearDown() override {
        // Released by hand before the base TearDown. As a member it would otherwise live until the
        // fixture is destroyed, after TearDown.
        dict_.Reset();
        TessaryTest::TearDown();
    }

    // The modification counter is reached through a separate interface of the same object. The
    // start value -1 cannot be mistaken for a new dictionary's 0 if the call writes nothing.
    int32_t Counter() {
        ComPtr<IModifiedCounter> counter;
        EXPECT_EQ(dict_.As(&counter), S_OK);
        int32_t value = -1;
        EXPECT_EQ(counter->GetModifiedCounter(&value), S_OK);
        return value;
    }
    HRESULT Touch() {
        ComPtr<ITouchModified> touch;
        EXPECT_EQ(dict_.As(&touch), S_OK);
        return touch->TouchModified();
    }
    // Runs call with standard error captured; answers its result, the text in *err.
    template <class Fn>
    HRESULT Captured(std::string* err, Fn&& call) {
        StartCapture();
        const HRESULT hr = call();
        *err = StopCapture();
        return hr;
    }

    ComPtr<IDictionaryGUID> dict_;
};

using Flavours = ::testing::Types<PlainFlavour, UnsafeFlavour, LockableFlavour>;
// Builds each typed test once per flavour. In their bodies fixture members need this->, as the
// base class depends on the type parameter.
TYPED_TEST_SUITE(DictionaryTest, Flavours);

// The keys differ in the first GUID field only, and numeric order and byte order disagree: as
// numbers they are 1, 256 and 255, but stored low byte first they begin with 01, 00 01 and FF.
constexpr GUID kKey1 = MakeGuid("00000001-0000-0000-0000-000000000000");
constexpr GUID kKey100 = MakeGuid("00000100-0000-0000-0000-000000000000");
constexpr GUID kKeyFF = MakeGuid("000000FF-0000-0000-0000-000000000000");

TYPED_TEST(DictionaryTest, NewDictionaryIsEmptyAndLookupsAreQuiet) {
    IDictionaryGUID* d = this->dict_.Get();
    EXPECT_EQ(d->GetCount(), 0);
    EXPECT_EQ(d->IsReadOnly(), S_FALSE);
    EXPECT_EQ(this->Counter(), 0);
    std::string err;
    ComPtr<IUnknown> out;
    // S_FALSE is a success code, so an absent key is an ordinary answer from ContainsGUID but an
    // error from GetValueGUID.
    EXPECT_EQ(this->Captured(&err, [&] { return d->ContainsGUID(&kKey1); }), S_FALSE);
    EXPECT_EQ(this->Captured(&err, [&] { return d->GetValueGUID(&kKey1, &IID_IUnknown, out.PutVoid()); }), E_NOT_FOUND);
    EXPECT_EQ(err, "");
    EXPECT_FALSE(out);

    // A stored element that does not answer the asked id: its answer, quietly.
    ASSERT_EQ(d->SetValueGUID(&kKey1, MakeInt(5).Get()), S_OK);
    ComPtr<IValueSerializable> wrong;
    EXPECT_EQ(this->Captured(&err, [&] { return d->GetValueGUID(&kKey1, &IID_IValueSerializable, wrong.PutVoid()); }),
              E_NOINTERFACE);
    EXPECT_EQ(err, "");
    ComPtr<IValue> value;
    EXPECT_EQ(d->GetValueGUID(&kKey1, &IID_IValue, value.PutVoid()), S_OK);
}

TYPED_TEST(DictionaryTest, ClassIdentityAndInterfaces) {
    ComPtr<IClassInfo> info;
    ASSERT_EQ(this->dict_.As(&info), S_OK);
    GUID clsid{};
    EXPECT_EQ(info->GetObjectCLSID(&clsid), S_OK);
    EXPECT_EQ(clsid, TypeParam::kClassId);
    std::string err;
    EXPECT_EQ(this->Captured(&err, [&] { return info->GetObjectCLSID(nullptr); }), E_POINTER);
    EXPECT_EQ(err, "");

    // The length leaves out the terminating zero. For "DictionaryGUID" it is 14: a buffer of 14
    // takes the name and answers 14, one of 13 is refused.
    const int32_t length = static_cast<int32_t>(std::strlen(TypeParam::kName));
    char exact[32];
    // Filled with x so that a byte written just past the name would show. The longest of the three
    // names has 22 characters, so exact[length] stays inside the 32.
    std::memset(exact, 'x', sizeof exact);
    EXPECT_EQ(info->GetClassName(exact, length), length);
    EXPECT_EQ(std::string(exact, length), TypeParam::kName);
    EXPECT_EQ(exact[length], 'x');  // no terminating zero in an exact buffer
    EXPECT_EQ(info->GetClassName(exact, length - 1), E_INVALIDARG);

    struct {
        const GUID& iid;
        bool answered;
    } faces[] = {
        {IID_IDictionaryGUID, true},  {IID_ICollectionGUID, true},
        {IID_ICollection, true},      {IID_IValueSerializable, true},
        {IID_IModifiedCounter, true}, {IID_ITouchModified, true},
        {IID_IClearable, true},       {IID_IObjectName, true},
        {IID_IClassInfo, true},       {IID_IObjectLock, TypeParam::kLockable},
        {IID_ICloneable, false},      {IID_IComparable, false},
        {IID_IValue, false},          {IID_IList, false},
        {IID_IEnumerator, false},
    };
    for (const auto& face : faces) {
        ComPtr<IUnknown> p;
        EXPECT_EQ(this->dict_->QueryInterface(face.iid, p.PutVoid()), face.answered ? S_OK : E_NOINTERFACE)
            << GuidToStdString(face.iid);
    }
}

// Each store moves the counter by 2, whether it adds, repeats or replaces: 2, 4, 6. An element's
// count is the test's own reference plus one for the dictionary, however often the same pointer is
// stored.
TYPED_TEST(DictionaryTest, SetValueGUIDMovesTheCounterByTwoAndHoldsOneReference) {
    IDictionaryGUID* d = this->dict_.Get();
    ComPtr<IValue> first = MakeInt(1);
    ComPtr<IValue> second = MakeInt(2);

    EXPECT_EQ(d->SetValueGUID(&kKey1, first.Get()), S_OK);
    EXPECT_EQ(d->GetCount(), 1);
    EXPECT_EQ(this->Counter(), 2);
    EXPECT_EQ(RefCount(first.Get()), 2);

    EXPECT_EQ(d->SetValueGUID(&kKey1, first.Get()), S_OK);
    EXPECT_EQ(d->GetCount(), 1);
    EXPECT_EQ(this->Counter(), 4);
    EXPECT_EQ(RefCount(first.Get()), 2);

    EXPECT_EQ(d->SetValueGUID(&kKey1, second.Get()), S_OK);
    EXPECT_EQ(this->Counter(), 6);
    EXPECT_EQ(RefCount(first.Get()), 1);
    EXPECT_EQ(RefCount(second.Get()), 2);

    // The pointer is stored as given: the value's IValue face comes back unchanged.
    ComPtr<IUnknown> stored;
    ASSERT_EQ(d->GetValueGUID(&kKey1, &IID_IValue, stored.PutVoid()), S_OK);
    EXPECT_EQ(stored.Get(), static_cast<IUnknown*>(second.Get()));

    // A refused call names the argument or method in its text and leaves count and counter as they
    // were, which the last two lines check.
    std::string err;
    EXPECT_EQ(this->Captured(&err, [&] { return d->SetValueGUID(&kKey100, nullptr); }), E_POINTER);
    EXPECT_NE(err.find("value: "), std::string::npos);
    EXPECT_EQ(this->Captured(&err, [&] { return d->GetValueGUID(&kKey1, &IID_IUnknown, nullptr); }), E_POINTER);
    EXPECT_NE(err.find("ppv: "), std::string::npos);
    EXPECT_EQ(this->Captured(&err, [&] { return d->AddGUID(&kKey100); }), E_NOTIMPL);
    EXPECT_NE(err.find("AddGUID not supported by IDictionaryGUID"), std::string::npos);
    EXPECT_EQ(d->GetCount(), 1);
    EXPECT_EQ(this->Counter(), 6);
}

// Two stores bring the counter to 4; then each removal, clear and touch adds 1, even when it finds
// nothing to do, ending at 9.
TYPED_TEST(DictionaryTest, RemoveAndClearReleaseElementsAndAlwaysMoveTheCounter) {
    IDictionaryGUID* d = this->dict_.Get();
    ComPtr<IValue> a = MakeInt(1), b = MakeInt(2);
    ASSERT_EQ(d->SetValueGUID(&kKey1, a.Get()), S_OK);
    ASSERT_EQ(d->SetValueGUID(&kKey100, b.Get()), S_OK);
    ASSERT_EQ(this->Counter(), 4);

    EXPECT_EQ(d->RemoveGUID(&kKeyFF), S_OK);
    EXPECT_EQ(d->GetCount(), 2);
    EXPECT_EQ(this->Counter(), 5);

    EXPECT_EQ(d->RemoveGUID(&kKey1), S_OK);
    EXPECT_EQ(d->GetCount(), 1);
    EXPECT_EQ(this->Counter(), 6);
    EXPECT_EQ(RefCount(a.Get()), 1);

    ComPtr<IClearable> clearable;
    ASSERT_EQ(this->dict_.As(&clearable), S_OK);
    EXPECT_EQ(clearable->Clear(), S_OK);
    EXPECT_EQ(d->GetCount(), 0);
    EXPECT_EQ(this->Counter(), 7);
    EXPECT_EQ(RefCount(b.Get()), 1);
    EXPECT_EQ(d->Clear(), S_OK);
    EXPECT_EQ(this->Counter(), 8);
    EXPECT_EQ(this->Touch(), S_OK);
    EXPECT_EQ(this->Counter(), 9);
}

// The lookup compares pointers, not content: kKey100 comes first in key order and holds an equal
// 7, yet it is passed over because it is another object.
TYPED_TEST(DictionaryTest, GetValueIdentifierMatchesThePointerStored) {
    IDictionaryGUID* d = this->dict_.Get();
    ComPtr<IValue> value = MakeInt(7);
    ASSERT_EQ(d->SetValueGUID(&kKey100, MakeInt(7).Get()), S_OK);  // equal content, another object
    ASSERT_EQ(d->SetValueGUID(&kKeyFF, value.Get()), S_OK);
    ASSERT_EQ(d->SetValueGUID(&kKey1, value.Get()), S_OK);

    // The first match in key order, {00000001-...} before {000000FF-...} (first byte 01 < FF).
    GUID key{};
    EXPECT_EQ(d->GetValueIdentifier(value.Get(), &key), S_OK);
    EXPECT_EQ(key, kKey1);

    // Another face of the same object is another pointer.
    ComPtr<IClassInfo> otherFace;
    ASSERT_EQ(value.As(&otherFace), S_OK);
    ASSERT_NE(static_cast<void*>(otherFace.Get()), static_cast<void*>(value.Get()));
    std::string err;
    // Preset to a real key, so the GUID_Null below proves that the failed lookup writes its
    // output.
    key = kKey1;
    EXPECT_EQ(this->Captured(&err, [&] { return d->GetValueIdentifier(otherFace.Get(), &key); }), E_NOT_FOUND);
    EXPECT_EQ(err, "");
    EXPECT_EQ(key, GUID_Null);

    EXPECT_EQ(this->Captured(&err, [&] { return d->GetValueIdentifier(nullptr, nullptr); }), E_POINTER);
    EXPECT_NE(err.find("pValue: "), std::string::npos);
    EXPECT_EQ(this->Captured(&err, [&] { return d->GetValueIdentifier(value.Get(), nullptr); }), E_POINTER);
    EXPECT_NE(err.find("pID: "), std::string::npos);
}

TYPED_TEST(DictionaryTest, KeysFollowByteOrderAndEveryCounterMoveInvalidatesEnumerators) {
    IDictionaryGUID* d = this->dict_.Get();
    ASSERT_EQ(d->SetValueGUID(&kKey1, MakeInt(1).Get()), S_OK);
    ASSERT_EQ(d->SetValueGUID(&kKeyFF, MakeInt(2).Get()), S_OK);
    ASSERT_EQ(d->SetValueGUID(&kKey100, MakeInt(3).Get()), S_OK);

    ComPtr<IEnumeratorGUID> keys;
    ASSERT_EQ(d->GetEnumerator(&IID_IEnumeratorGUID, keys.PutVoid()), S_OK);
    std::vector<GUID> order;
    GUID key{};
    while (keys->MoveNext() == S_OK) {
        ASSERT_EQ(keys->GetCurrentGUID(&key), S_OK);
        order.push_back(key);
    }
    // By stored bytes: 00 01 .., 01 00 .., FF 00 ..
    EXPECT_EQ(order, (std::vector<GUID>{kKey100, kKey1, kKeyFF}));

    ComPtr<IListGUID> view;
    ASSERT_EQ(d->GetKeys(&IID_IListGUID, view.PutVoid()), S_OK);
    EXPECT_EQ(view->GetGUIDAt(0, &key), S_OK);
    EXPECT_EQ(key, kKey100);

    // Changes that alter nothing still move the counter.
    ComPtr<IUnknown> same;
    ASSERT_EQ(d->GetValueGUID(&kKey1, &IID_IUnknown, same.PutVoid()), S_OK);
    ComPtr<IValue> sameValue;
    ASSERT_EQ(same.As(&sameValue), S_OK);
    // The order matters: the first removal takes kKeyFF out, the second finds nothing, and the
    // clear still has two entries to drop.
    const std::function<HRESULT()> changes[] = {
        [&] { return d->SetValueGUID(&kKey1, sameValue.Get()); },
        [&] { return d->RemoveGUID(&kKeyFF); },
        [&] { return d->RemoveGUID(&kKeyFF); },
        [&] { return this->Touch(); },
        [&] { return d->Clear(); },
    };
    // Each round takes an enumerator, makes one change and expects the old enumerator to refuse
    // even Reset, while one made afterwards works. An enumerator is therefore good only until the
    // next change, whether or not that change altered an entry.
    for (const auto& change : changes) {
        ComPtr<IEnumerator> before;
        ASSERT_EQ(d->GetEnumerator(&IID_IEnumerator, before.PutVoid()), S_OK);
        ASSERT_EQ(change(), S_OK);
        std::string err;
        EXPECT_EQ(this->Captured(&err, [&] { return before->Reset(); }), E_ACCESSDENIED);
        EXPECT_NE(err.find("List was modified, the enumerator is invalid now"), std::string::npos);
        ComPtr<IEnumerator> after;
        ASSERT_EQ(d->GetEnumerator(&IID_IEnumerator, after.PutVoid()), S_OK);
        EXPECT_EQ(after->Reset(), S_OK);
    }
}

TYPED_TEST(DictionaryTest, SerializableFaceRefusesNullArguments) {
    ComPtr<IValueSerializable> serializable;
    ASSERT_EQ(this->dict_.As(&serializable), S_OK);
    std::string err;
    EXPECT_EQ(this->Captured(&err, [&] { return serializable->SerializeValue(nullptr); }), E_POINTER);
    EXPECT_NE(err.find("pv: "), std::string::npos);
    EXPECT_EQ(this->Captured(&err, [&] { return serializable->DeserializeValue(nullptr); }), E_POINTER);
    EXPECT_NE(err.find("pv: "), std::string::npos);
}

// Writers use separate key ranges, 1000 apart, so the end state does not depend on how the threads
// interleave. Readers run alongside and check only what holds at every moment.
TYPED_TEST(DictionaryTest, ConcurrentWritersAndReaders) {
    if constexpr (!TypeParam::kThreadSafe) {
        GTEST_SKIP() << "the unsafe flavour is used from one thread at a time";
    } else {
        IDictionaryGUID* d = this->dict_.Get();
        constexpr int kWriters = 3;
        constexpr int kRounds = 300;
        std::atomic<bool> stop{false};
        std::vector<std::thread> threads;
        // Standard error belongs to the whole process, so the capture brackets all threads:
        // started before the first, ended after the last join.
        this->StartCapture();  // invalidated enumerators report
        for (int w = 0; w < kWriters; ++w) {
            threads.emplace_back([d, w] {
                for (int i = 0; i < kRounds; ++i) {
                    GUID key{};
                    // Each writer reuses 17 keys in turn: writer 1 works on 1000 to 1016.
                    key.Data1 = static_cast<uint32_t>(w * 1000 + i % 17);
                    if (i % 3 == 2) {
                        EXPECT_EQ(d->RemoveGUID(&key), S_OK);
                    } else {
                        EXPECT_EQ(d->SetValueGUID(&key, MakeInt(i).Get()), S_OK);
                    }
                }
            });
        }
        for (int r = 0; r < 2; ++r) {
            threads.emplace_back([d, &stop] {
                while (!stop.load()) {
                    ComPtr<IEnumerator> values;
                    if (d->GetValues(&IID_IEnumerator, values.PutVoid()) == S_OK) {
                        // A writer can invalidate the enumerator at any point; this loop then ends
                        // and the outer loop takes a new one.
                        while (values->MoveNext() == S_OK) {
                            ComPtr<IValue> v;
                            if (values->GetCurrent(&IID_IValue, v.PutVoid()) == S_OK) {
                                int32_t x = 0;
                                EXPECT_EQ(v->GetValue(&ValueType_SINT32, &x, 4), 4);
                            }
                        }
                    }
                    // 000003E8 is 1000, the first key of writer 1, so it comes and goes; both S_OK
                    // and S_FALSE pass as not negative.
                    const GUID probe = MakeGuid("000003E8-0000-0000-0000-000000000000");
                    EXPECT_GE(d->ContainsGUID(&probe), 0);
                    EXPECT_GE(d->GetCount(), 0);
                }
            });
        }
        // Writers are joined before stop is set, so the readers keep going until all writing is
        // over.
        for (int w = 0; w < kWriters; ++w) threads[w].join();
        stop = true;
        for (size_t t = kWriters; t < threads.size(); ++t) threads[t].join();
        this->StopCapture();

        // Each writer ends with the keys of its last 17 rounds: i % 3 != 2 present.
        int32_t expected = 0;
        // For each key the last round that used it decides. Rounds 283 to 299 are the last ones
        // for the 17 keys; six of them (284, 287, 290, 293, 296, 299) removed, so 11 keys remain
        // per writer and 33 in all.
        for (int k = 0; k < 17; ++k) {
            int last = -1;
            for (int i = 0; i < kRounds; ++i)
                if (i % 17 == k) last = i;
            if (last % 3 != 2) ++expected;
        }
        EXPECT_EQ(d->GetCount(), expected * kWriters);
    }
}

// Classes without a lock refuse the guard with E_NOINTERFACE. On the lockable one, 4 threads each
// add 1 to the same element 200 times; without the guard two could read the same number and one
// increment would be lost.
TYPED_TEST(DictionaryTest, LockGuardMakesASequenceOfCallsAtomic) {
    if constexpr (!TypeParam::kLockable) {
        CObjectLockGuard guard;
        EXPECT_EQ(guard.Enter(this->dict_.Get(), 3), E_NOINTERFACE);
    } else {
        IDictionaryGUID* d = this->dict_.Get();
        ASSERT_EQ(d->SetValueGUID(&kKey1, MakeInt(0).Get()), S_OK);
        constexpr int kThreads = 4;
        constexpr int kIncrements = 200;
        std::vector<std::thread> threads;
        for (int t = 0; t < kThreads; ++t) {
            threads.emplace_back([d] {
                for (int i = 0; i < kIncrements; ++i) {
                    // Declared inside the loop, so the lock is released after each increment and
                    // other threads get their turn.
                    CObjectLockGuard guard;
                    ASSERT_EQ(guard.Enter(d, 0x11), S_OK);
                    ComPtr<IValue> current;
                    // The guard already holds the dictionary's lock here; the call goes through
                    // because it comes from the holding thread.
                    ASSERT_EQ(d->GetValueGUID(&kKey1, &IID_IValue, current.PutVoid()), S_OK);
                    int32_t n = 0;
                    ASSERT_EQ(current->GetValue(&ValueType_SINT32, &n, 4), 4);
                    ASSERT_EQ(d->SetValueGUID(&kKey1, MakeInt(n + 1).Get()), S_OK);
                }
            });
        }
        for (auto& t : threads) t.join();
        ComPtr<IValue> total;
        ASSERT_EQ(d->GetValueGUID(&kKey1, &IID_IValue, total.PutVoid()), S_OK);
        int32_t n = 0;
        ASSERT_EQ(total->GetValue(&ValueType_SINT32, &n, 4), 4);
        // An ASSERT that fails in a thread ends that thread alone, and would show up here as a sum
        // below 800.
        EXPECT_EQ(n, kThreads * kIncrements);
    }
}

class DictionaryRegistration : public TessaryTest {};

TEST_F(DictionaryRegistration, ClassChainListsTheLockableFlavourFirst) {
    std::vector<GUID> order;
    for (ClassRegistrationNode* node = GetClassChainHead(); node; node = node->next) {
        if (node->clsid == CLSID_DictionaryGUID || node->clsid == CLSID_UnsafeDictionaryGUID ||
            node->clsid == CLSID_LockableDictionaryGUID)
            order.push_back(node->clsid);
    }
    EXPECT_EQ(order,
              (std::vector<GUID>{CLSID_LockableDictionaryGUID, CLSID_UnsafeDictionaryGUID, CLSID_DictionaryGUID}));
    struct {
        const GUID& id;
        const char* text;
    } ids[] = {
        {CLSID_DictionaryGUID, "D08B871B-86AE-4609-92EE-EFC90BC1FCA0"},
        {CLSID_UnsafeDictionaryGUID, "4B462101-383B-4835-BB8C-7DDEF8C9185F"},
        {CLSID_LockableDictionaryGUID, "F295B23A-EBCE-4E92-9EC0-B44C46C373F7"},
    };
    for (const auto& row : ids) EXPECT_EQ(GuidToStdString(row.id), row.text);

    // The creation function that takes no class id makes the plain flavour.
    ComPtr<IDictionaryGUID> made;
    ASSERT_EQ(CreateDictionaryGUID(made.Put()), S_OK);
    ComPtr<IClassInfo> info;
    ASSERT_EQ(made.As(&info), S_OK);
    GUID clsid{};
    EXPECT_EQ(info->GetObjectCLSID(&clsid), S_OK);
    EXPECT_EQ(clsid, CLSID_DictionaryGUID);
}

}  // namespace
