// Enumeration of the global singleton's shared instances.
#include <algorithm>
#include <atomic>
#include <string>
#include <thread>
#include <vector>

#include "SerializationSupport.h"
#include "runtime/GlobalLock.h"
#include "runtime/GlobalSingleton.h"
#include "runtime/SingletonCollection.h"
#include "values/CollectionInterfaces.h"
#include "values/TypedAccessors.h"

using namespace Orvane::Tessary;
using namespace TessaryTesting;

namespace {

// The leading byte of the text rises from first to third while the trailing bytes run FF, 00, 01,
// so an order taken from the wrong end would show. FF also sorts last only when bytes compare as
// unsigned.
constexpr GUID kFirst = MakeGuid("01000000-0000-0000-0000-0000000000FF");
constexpr GUID kSecond = MakeGuid("02000000-0000-0000-0000-000000000000");
constexpr GUID kThird = MakeGuid("FF000000-0000-0000-0000-000000000001");
constexpr GUID kRegistered = MakeGuid("7D0A3C55-1E0B-4F7A-A0D2-93B8C6E1F401");

// A map and counter as the singleton keeps them, changed under gbGlobalLock.
class SingletonEnumerationTest : public SerializationTest {
protected:
    // emplace leaves an id that is already present as it was, yet the counter still moves, so a
    // repeated Insert counts as a change too. The instance stays null because these tests read
    // only the keys.
    void Insert(const GUID& clsid) {
        CGlobalLockGuard lock;
        map_.emplace(clsid, nullptr);
        ++modified_;
    }
    void Erase(const GUID& clsid) {
        CGlobalLockGuard lock;
        map_.erase(clsid);
        ++modified_;
    }
    // The enumerator is given the addresses of map_ and modified_, not copies, so Insert and Erase
    // after this call reach it. Both members must outlive it; the tests' local pointers go before
    // the fixture does.
    ComPtr<IEnumerator> Enumerator() {
        ComPtr<IEnumerator> e;
        EXPECT_EQ(GetSingletonEnumerator(owner_.Get(), &map_, &modified_, &IID_IEnumerator, e.PutVoid()), S_OK);
        return e;
    }

    ComPtr<IValueSet> owner_ = NewSet();
    SingletonInstanceMap map_;
    int32_t modified_ = 0;
};

TEST_F(SingletonEnumerationTest, EmptyMap) {
    ComPtr<IEnumerator> e = Enumerator();
    // The end is told once with S_FALSE; a further step gives E_FAIL until Reset. S_FALSE counts
    // as success under the HRESULT sign rule, so loops here compare with S_OK.
    EXPECT_EQ(e->MoveNext(), S_FALSE);
    ComPtr<IValue> value;
    StartCapture();
    EXPECT_EQ(e->MoveNext(), E_FAIL);
    EXPECT_EQ(e->GetCurrent(&IID_IValue, value.PutVoid()), E_FAIL);
    EXPECT_EQ(StopCapture(), "") << "a finished enumerator answers without a report";
    EXPECT_EQ(e->Reset(), S_OK);
    EXPECT_EQ(e->MoveNext(), S_FALSE);
}

TEST_F(SingletonEnumerationTest, CurrentBeforeFirstStep) {
    Insert(kFirst);
    ComPtr<IEnumerator> e = Enumerator();
    ComPtr<IValue> value;
    StartCapture();
    EXPECT_EQ(e->GetCurrent(&IID_IValue, value.PutVoid()), E_FAIL);
    // Nothing is current yet, but the null out pointer wins: it is checked before the position,
    // hence E_POINTER and not E_FAIL.
    EXPECT_EQ(e->GetCurrent(&IID_IValue, nullptr), E_POINTER);
    const std::string text = StopCapture();
    EXPECT_NE(text.find("Enumerator at End"), std::string::npos);
    EXPECT_NE(text.find("ppv"), std::string::npos);
}

TEST_F(SingletonEnumerationTest, ClassIdsInByteOrderAsGuidValues) {
    // Inserted in reverse, so insertion order would give third, second, first and fail the
    // comparison below.
    Insert(kThird);
    Insert(kSecond);
    Insert(kFirst);
    ComPtr<IEnumerator> e = Enumerator();
    std::vector<GUID> seen;
    while (e->MoveNext() == S_OK) {
        ComPtr<IValue> value;
        ASSERT_EQ(e->GetCurrent(&IID_IValue, value.PutVoid()), S_OK);
        GUID type{};
        value->GetType(&type);
        EXPECT_EQ(type, ValueType_GUID);
        GUID clsid{};
        // The accessor returns the number of bytes read, 16 for a GUID, not an HRESULT.
        EXPECT_EQ(GetValueGUID(value.Get(), &clsid), 16);
        seen.push_back(clsid);
        StartCapture();
        EXPECT_EQ(SetValueGUID(value.Get(), &kThird), E_ACCESSDENIED) << "a read-only value";
        StopCapture();
    }
    EXPECT_EQ(seen, (std::vector<GUID>{kFirst, kSecond, kThird}));
    EXPECT_EQ(GetSingletonInstanceCount(&map_), 3);
}

TEST_F(SingletonEnumerationTest, ChangeInvalidatesTheEnumerator) {
    Insert(kFirst);
    ComPtr<IEnumerator> e = Enumerator();
    ASSERT_EQ(e->MoveNext(), S_OK);
    Insert(kSecond);
    ComPtr<IValue> value;
    StartCapture();
    EXPECT_EQ(e->MoveNext(), E_ACCESSDENIED);
    EXPECT_EQ(e->GetCurrent(&IID_IValue, value.PutVoid()), E_ACCESSDENIED);
    // Reset does not revive it either, so a caller has to ask for a new enumerator after a change.
    EXPECT_EQ(e->Reset(), E_ACCESSDENIED);
    EXPECT_NE(StopCapture().find("List was modified, the enumerator is invalid now"), std::string::npos);
}

// Steps take the map's own lock, so they never overlap a change made on another thread:
// each step sees either a consistent map or the change and refuses.
TEST_F(SingletonEnumerationTest, StepsDoNotOverlapChangesOnOtherThreads) {
    for (uint32_t i = 0; i < 16; ++i) {
        GUID g = kFirst;
        g.Data1 = i;
        Insert(g);
    }
    std::atomic<bool> stop{false};
    std::thread changer([&] {
        uint32_t n = 100;
        while (!stop.load()) {
            GUID g = kSecond;
            // The changer's ids stay within 100 to 163, clear of the fixed 0 to 15: n = 100 gives
            // 36 + 100 = 136, and n = 128 wraps to 100. Erase therefore never removes one of the
            // sixteen.
            g.Data1 = n++ % 64 + 100;
            Insert(g);
            Erase(g);
        }
    });
    int32_t refused = 0;
    int32_t completed = 0;
    StartCapture();
    for (int round = 0; round < 200; ++round) {
        ComPtr<IEnumerator> e = Enumerator();
        for (;;) {
            const HRESULT hr = e->MoveNext();
            if (hr == E_ACCESSDENIED) {
                ++refused;
                break;
            }
            if (hr != S_OK) {
                ++completed;
                break;
            }
            ComPtr<IValue> value;
            // The lock is not held between the two calls, so a change may fall in between and
            // refuse the read after a good step. The next MoveNext then ends the round.
            const HRESULT current = e->GetCurrent(&IID_IValue, value.PutVoid());
            ASSERT_TRUE(current == S_OK || current == E_ACCESSDENIED) << current;
        }
    }
    StopCapture();
    stop.store(true);
    changer.join();
    // Each round leaves by one of the two counted breaks, so the sum is fixed while the split
    // depends on thread timing.
    EXPECT_EQ(refused + completed, 200);
}

// Through the singleton's own ICollection face.
TEST_F(SingletonEnumerationTest, GlobalSingletonListsItsSharedInstances) {
    IGlobalSingleton* singleton = GetGlobalSingleton();
    ComPtr<ICollection> collection;
    if (singleton->QueryInterface(IID_ICollection, collection.PutVoid()) < 0)
        GTEST_SKIP() << "this build's GlobalSingleton has no ICollection face";
    ComPtr<IEnumerator> e;
    ASSERT_EQ(collection->GetEnumerator(&IID_IEnumerator, e.PutVoid()), S_OK);
    std::vector<GUID> seen;
    while (e->MoveNext() == S_OK) {
        GUID clsid{};
        ASSERT_EQ(GetValueGUID(e.Get(), &clsid), 16);
        seen.push_back(clsid);
    }
    EXPECT_EQ(static_cast<int32_t>(seen.size()), collection->GetCount());
    // Strictly rising order also rules out duplicates.
    for (size_t i = 1; i < seen.size(); ++i) EXPECT_LT(CompareGuid(seen[i - 1], seen[i]), 0);
    EXPECT_NE(std::find(seen.begin(), seen.end(), CLSID_BinValueSerializerBackend), seen.end());

    ComPtr<IEnumerator> stale;
    ASSERT_EQ(collection->GetEnumerator(&IID_IEnumerator, stale.PutVoid()), S_OK);
    ComPtr<IValueSet> registered = NewSet();
    ASSERT_EQ(singleton->RegisterObject(kRegistered, registered.Get()), S_OK);
    StartCapture();
    EXPECT_EQ(stale->MoveNext(), E_ACCESSDENIED);
    EXPECT_EQ(collection->Clear(), E_NOTIMPL);
    StopCapture();
    // The singleton outlives this test, so the registration is taken back.
    ASSERT_EQ(singleton->UnregisterObject(kRegistered), S_OK);
}

}  // namespace
