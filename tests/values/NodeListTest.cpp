/*
 * Runs one suite of typed tests against three list classes that share their interfaces but differ
 * in class id, locking and GUID face, then tests the lockable class and the class registration on
 * their own. The fixture creates an empty list from the flavour's class id before a test and
 * releases it before the base teardown. Elements are compared by their IUnknown identity, so it
 * does not matter through which face an object was added. Where error text matters, the call runs
 * between StartCapture and StopCapture, and both result and text are checked. The lock tests hold
 * the lock on the main thread, wait until a second thread sleeps, and then look at what got
 * through.
 */
#include <atomic>
#include <chrono>
#include <climits>
#include <functional>
#include <string>
#include <thread>
#include <type_traits>
#include <vector>

#include "HangGuard.h"
#include "TessaryTest.h"
#include "ThreadState.h"
#include "runtime/DebugOutput.h"
#include "values/NodeList.h"
#include "values/ObjectDictionaryGUID.h"
#include "values/TypedAccessors.h"
#include "values/Value.h"

using namespace Orvane::Tessary;
using namespace TessaryTesting;

namespace {

// The answer of an enumerator whose list changed structurally after it was made. Reset gives it as
// well, so such an enumerator cannot be revived and a new one is needed.
constexpr HRESULT kModified = E_ACCESSDENIED;
constexpr const char* kModifiedText = "List was modified, the enumerator is invalid now";

// Creates a new object on every call, so two MakeInt(2) compare equal yet have different
// identities; the stability test depends on that. The result owns a reference, and in
// Add(MakeInt(i).Get()) that reference ends with the statement, leaving the list's own reference
// to keep the value alive.
ComPtr<IValue> MakeInt(int32_t v) {
    ComPtr<IValue> value;
    // EXPECT rather than ASSERT, because the ASSERT macros return without a value and do not
    // compile in a function that has a result.
    EXPECT_EQ(CreateValue(value.Put()), S_OK);
    EXPECT_EQ(value->SetValue(&ValueType_SINT32, &v, 4), S_OK);
    return value;
}

// COM requires a query for IID_IUnknown to give the same pointer for every face of an object,
// which makes the results comparable with ==. Many callers keep just the raw pointer from Get(),
// so something else has to hold the object while that pointer is in use.
ComPtr<IUnknown> IdentityOf(IUnknown* p) {
    ComPtr<IUnknown> id;
    EXPECT_EQ(p->QueryInterface(IID_IUnknown, id.PutVoid()), S_OK);
    return id;
}

// The identities of the list's elements in list order.
std::vector<IUnknown*> Elements(IList* list) {
    std::vector<IUnknown*> out;
    for (int32_t i = 0; i < list->GetCount(); ++i) {
        ComPtr<IUnknown> item;
        EXPECT_EQ(list->GetItemAt(i, &IID_IUnknown, item.PutVoid()), S_OK);
        // The vector takes plain pointers, and item drops its reference at the end of the round.
        // The entries are good for comparing as long as the list or the caller still holds the
        // objects.
        out.push_back(item.Get());
    }
    return out;
}

// Passes no comparer, so the elements would have to compare themselves. The result of Sort is
// returned without a check because the caller uses this with an order that must be refused.
HRESULT SortThrough(IList* list, const GUID* order) {
    ComPtr<ISortable> sortable;
    EXPECT_EQ(list->QueryInterface(IID_ISortable, sortable.PutVoid()), S_OK);
    return sortable->Sort(order, nullptr);
}

// A comparer that compares SINT32 values and fails once it has been called failAfter times.
class IntComparer final : public IComparer {
public:
    // With the default limit the comparer does not fail in practice, and the same class serves the
    // successful sorts.
    explicit IntComparer(int32_t failAfter = INT32_MAX) : failAfter_(failAfter) {}
    HRESULT QueryInterface(const GUID&, void**) override { return E_NOINTERFACE; }
    // The tests keep the comparer on the stack, so the reference calls count nothing and must
    // never delete the object.
    int32_t AddRef() override { return 1; }
    int32_t Release() override { return 1; }
    // The sign of the difference is the answer: 1 against 3 gives -2, so 1 comes first when
    // ascending. The one-digit values sorted in this suite keep the subtraction far from overflow.
    HRESULT Compare(IUnknown* a, IUnknown* b, int32_t* result) override {
        // The count from before this call is compared. With failAfter_ 4, calls one to four
        // succeed and the fifth fails without writing *result; with 0 the very first call fails.
        if (calls++ >= failAfter_) return E_UNEXPECTED;
        *result = Int(a) - Int(b);
        return S_OK;
    }
    // Public so that a test can prove the sort went through the comparer. The failing call is
    // counted too.
    int32_t calls = 0;

private:
    // Compare receives bare IUnknown pointers, so the number is read through IValue. This comparer
    // therefore suits lists whose elements are all SINT32 values.
    static int32_t Int(IUnknown* p) {
        ComPtr<IValue> v;
        p->QueryInterface(IID_IValue, v.PutVoid());
        int32_t n = 0;
        v->GetValue(&ValueType_SINT32, &n, 4);
        return n;
    }
    int32_t failAfter_;
};

// Compile-time facts about one list class. The typed tests read them through TypeParam: the id to
// create from, the name GetClassName must give, and the two flags that decide which optional faces
// must answer S_OK and which E_NOINTERFACE.
struct PlainFlavour {
    static constexpr GUID kClassId = CLSID_NodeList;
    static constexpr const char* kName = "NodeList";
    static constexpr bool kLockable = false;
    static constexpr bool kGuidFace = true;
};
// Offers neither optional face, and the test with several threads skips it.
struct UnsafeFlavour {
    static constexpr GUID kClassId = CLSID_UnsafeNodeList;
    static constexpr const char* kName = "UnsafeNodeList";
    static constexpr bool kLockable = false;
    static constexpr bool kGuidFace = false;
};
struct LockableFlavour {
    static constexpr GUID kClassId = CLSID_LockableNodeList;
    static constexpr const char* kName = "LockableNodeList";
    // Makes the shared tests expect IObjectLock, which the other two flavours must refuse.
    static constexpr bool kLockable = true;
    static constexpr bool kGuidFace = false;
};

// In a TYPED_TEST the fixture is a dependent base class, so its members are reached through
// this->. The TEST_F classes further down derive from a concrete instance and use the plain names.
template <class Flavour>
class NodeListTest : public TessaryTest {
protected:
    void SetUp() override {
        TessaryTest::SetUp();
        // A fatal failure in SetUp keeps the test body from running, so the bodies can use list_
        // without testing it for null.
        ASSERT_EQ(CreateClassObject(Flavour::kClassId, &list_), S_OK);
    }
    void TearDown() override {
        // Members are destroyed only after TearDown has finished, so without this Reset the list
        // and its elements would still exist while the base fixture cleans up.
        list_.Reset();
        TessaryTest::TearDown();
    }

    // A list holding values 0 .. n-1; their identities in order.
    std::vector<IUnknown*> Fill(int32_t n) {
        // The values are appended. On a list that already has elements, the returned vector covers
        // those as well, not just the n new ones.
        for (int32_t i = 0; i < n; ++i) EXPECT_EQ(list_->Add(MakeInt(i).Get()), S_OK);
        return Elements(list_.Get());
    }
    // The enumerator starts before the first element, so a caller needs one successful MoveNext
    // before GetCurrent can succeed.
    ComPtr<IEnumerator> Enumerator() {
        ComPtr<IEnumerator> e;
        EXPECT_EQ(list_->GetEnumerator(&IID_IEnumerator, e.PutVoid()), S_OK);
        return e;
    }
    // Runs call with standard error captured; its result, and the text in *err.
    template <class Fn>
    HRESULT Captured(std::string* err, Fn&& call) {
        StartCapture();
        // The result is kept in a local so that the capture can end before the function returns.
        // The text in *err is replaced on each use, so one string can serve a whole row of calls.
        const HRESULT hr = call();
        *err = StopCapture();
        return hr;
    }

    ComPtr<IList> list_;
};

using Flavours = ::testing::Types<PlainFlavour, UnsafeFlavour, LockableFlavour>;
// Generates every TYPED_TEST once per flavour; a new list class joins the suite by adding its
// struct to the type list.
TYPED_TEST_SUITE(NodeListTest, Flavours);

TYPED_TEST(NodeListTest, NewListFacesAndClassIdentity) {
    IList* list = this->list_.Get();
    EXPECT_EQ(list->GetCount(), 0);
    // S_FALSE means no but is still a success code: the list is writeable.
    EXPECT_EQ(list->IsReadOnly(), S_FALSE);

    // A list also presents itself as a value. It reports the container type but has no payload, so
    // reading and writing data are both refused.
    ComPtr<IValue> asValue;
    ASSERT_EQ(this->list_.As(&asValue), S_OK);
    GUID type{};
    EXPECT_EQ(asValue->GetType(&type), S_OK);
    EXPECT_EQ(type, ValueType_Container);
    std::string err;
    int32_t n = 0;
    EXPECT_EQ(this->Captured(&err, [&] { return asValue->GetValue(&ValueType_SINT32, &n, 4); }),
              E_NOT_SUPPORTED_BY_INSTANCE);
    // The text says NodeList for all three flavours, not the name of the flavour's own class.
    EXPECT_NE(err.find("Call of NodeList::IValue-Method not supported"), std::string::npos) << err;
    EXPECT_EQ(this->Captured(&err, [&] { return asValue->SetValue(&ValueType_SINT32, &n, 4); }),
              E_NOT_SUPPORTED_BY_INSTANCE);

    // INodeList and IList are one face; every face leads back to one identity.
    void* nodeList = nullptr;
    ASSERT_EQ(list->QueryInterface(IID_INodeList, &nodeList), S_OK);
    EXPECT_EQ(nodeList, static_cast<void*>(list));
    // Gives back the reference taken by the query above. Both pointers were just shown to be
    // equal, so releasing through list hits the same object.
    list->Release();
    for (const GUID* iid : {&IID_ICollection, &IID_IValue, &IID_ICloneable, &IID_ISortable, &IID_IClearable,
                            &IID_IObjectName, &IID_IClassInfo}) {
        ComPtr<IUnknown> face;
        ASSERT_EQ(list->QueryInterface(*iid, face.PutVoid()), S_OK);
        EXPECT_EQ(IdentityOf(face.Get()).Get(), IdentityOf(list).Get());
    }
    ComPtr<IUnknown> face;
    EXPECT_EQ(list->QueryInterface(IID_ICollectionGUID, face.PutVoid()), TypeParam::kGuidFace ? S_OK : E_NOINTERFACE);
    // An ordinary run-time condition: the block is compiled for every flavour but runs just where
    // the GUID face exists.
    if (TypeParam::kGuidFace) {
        ComPtr<ICollectionGUID> guids;
        ASSERT_EQ(this->list_.As(&guids), S_OK);
        // The three methods share one signature, so a loop over member pointers covers them. The
        // face can be queried, yet each of its operations answers E_NOTIMPL.
        for (auto op : {&ICollectionGUID::AddGUID, &ICollectionGUID::RemoveGUID, &ICollectionGUID::ContainsGUID})
            EXPECT_EQ(this->Captured(&err, [&] { return (guids.Get()->*op)(&IID_IList); }), E_NOTIMPL);
    }
    EXPECT_EQ(list->QueryInterface(IID_IObjectLock, face.PutVoid()), TypeParam::kLockable ? S_OK : E_NOINTERFACE);
    // Changes do invalidate enumerators, but no flavour offers a modification counter as a face of
    // its own.
    EXPECT_EQ(list->QueryInterface(IID_IModifiedCounter, face.PutVoid()), E_NOINTERFACE);

    ComPtr<IClassInfo> info;
    ASSERT_EQ(this->list_.As(&info), S_OK);
    GUID clsid{};
    EXPECT_EQ(info->GetObjectCLSID(&clsid), S_OK);
    EXPECT_EQ(clsid, TypeParam::kClassId);
    const int32_t length = static_cast<int32_t>(std::string(TypeParam::kName).size());
    char name[32];
    // The length passed leaves no room for a terminator, and the answer is the number of
    // characters. For NodeList, 8 is enough and returns 8, while 7 is refused below. The string is
    // built from pointer and length for the same reason.
    EXPECT_EQ(info->GetClassName(name, length), length);
    EXPECT_EQ(std::string(name, static_cast<size_t>(length)), TypeParam::kName);
    EXPECT_EQ(info->GetClassName(name, length - 1), E_INVALIDARG);
}

TYPED_TEST(NodeListTest, ElementsAreKeptByIdentityAcrossFaces) {
    IList* list = this->list_.Get();
    ComPtr<IValue> value = MakeInt(7);
    ComPtr<IUnknown> other;
    // The same object seen through another interface. Its pointer may differ from value's, so a
    // list that compared raw pointers would fail the lookups below.
    ASSERT_EQ(value->QueryInterface(IID_IClassInfo, other.PutVoid()), S_OK);

    // Added twice through different faces: two elements, one identity.
    ASSERT_EQ(list->Add(value.Get()), S_OK);
    ASSERT_EQ(list->Add(other.Get()), S_OK);
    EXPECT_EQ(list->GetCount(), 2);
    EXPECT_EQ(Elements(list), (std::vector<IUnknown*>{IdentityOf(value.Get()).Get(), IdentityOf(value.Get()).Get()}));
    EXPECT_EQ(list->Contains(other.Get()), S_OK);
    // With the object at positions 0 and 1, the lowest position is the answer.
    EXPECT_EQ(list->IndexOf(other.Get()), 0);

    // Remove takes the first occurrence, so the marker inserted behind it moves to 0.
    ComPtr<IValue> marker = MakeInt(8);
    // The list now reads value, marker, value. Taking out the first value leaves marker at 0 and
    // value at 1; taking out the last would have left marker at 1.
    ASSERT_EQ(list->Insert(1, marker.Get()), S_OK);
    ASSERT_EQ(list->Remove(other.Get()), S_OK);
    EXPECT_EQ(list->IndexOf(marker.Get()), 0);
    EXPECT_EQ(list->IndexOf(value.Get()), 1);

    ComPtr<IValue> stranger = MakeInt(9);
    EXPECT_EQ(list->Contains(stranger.Get()), S_FALSE);
    std::string err;
    // For IndexOf a missing element is an ordinary answer, so nothing is printed. Remove takes the
    // same situation as a wrong argument and reports it.
    EXPECT_EQ(this->Captured(&err, [&] { return list->IndexOf(stranger.Get()); }), E_NOT_FOUND);
    EXPECT_EQ(err, "");
    EXPECT_EQ(this->Captured(&err, [&] { return list->Remove(stranger.Get()); }), E_INVALIDARG);
    EXPECT_NE(err.find("item not member of this list"), std::string::npos) << err;
    EXPECT_EQ(this->Captured(&err, [&] { return list->Add(nullptr); }), E_POINTER);
    EXPECT_NE(err.find("_item"), std::string::npos) << err;
}

TYPED_TEST(NodeListTest, PositionBoundsOfInsertAndIndexedOperations) {
    IList* list = this->list_.Get();
    std::vector<IUnknown*> ids = this->Fill(2);
    ComPtr<IValue> x = MakeInt(100);
    // The temporary identity pointer is gone after this line; x keeps the object alive, so the raw
    // pointer can still be compared later.
    const IUnknown* xId = IdentityOf(x.Get()).Get();

    // Insert accepts one position more than the indexed operations. On two elements, index 2 means
    // append for Insert, but there is no element there to read, replace or remove.
    struct Case {
        int32_t index;
        HRESULT insert;   // Insert(index, x) on a list of 2
        HRESULT indexed;  // RemoveAt / GetItemAt / SetItemAt(index)
    } cases[] = {
        {-1, E_INVALIDARG, E_INVALIDARG}, {0, S_OK, S_OK},           {1, S_OK, S_OK},
        {2, S_OK, E_INVALIDARG},          {3, E_INVALIDARG, E_INVALIDARG}, {INT32_MIN, E_INVALIDARG, E_INVALIDARG},
    };
    // Every row must leave the list as it found it, because the expected results assume exactly
    // two elements.
    for (const Case& c : cases) {
        SCOPED_TRACE(c.index);
        std::string err;
        EXPECT_EQ(this->Captured(&err, [&] { return list->Insert(c.index, x.Get()); }), c.insert);
        if (c.insert == S_OK) {
            EXPECT_EQ(list->IndexOf(x.Get()), c.index);
            // Takes x out again before the indexed calls; otherwise index 2 would name a real
            // element and the third row would fail.
            ASSERT_EQ(list->RemoveAt(c.index), S_OK);
        } else {
            EXPECT_NE(err.find("Invalid Index param"), std::string::npos) << err;
        }
        ComPtr<IUnknown> item;
        EXPECT_EQ(this->Captured(&err, [&] { return list->GetItemAt(c.index, &IID_IUnknown, item.PutVoid()); }),
                  c.indexed);
        // On success the element already at that place is written back, so the list does not
        // change. For a refused index ids[0] is passed instead, because ids[-1] or ids[3] would
        // read outside the vector.
        EXPECT_EQ(this->Captured(&err, [&] { return list->SetItemAt(c.index, ids[c.indexed == S_OK ? c.index : 0]); }),
                  c.indexed);
        EXPECT_EQ(Elements(list), ids);
    }
    EXPECT_EQ(list->Insert(0, x.Get()), S_OK);
    EXPECT_EQ(Elements(list).front(), xId);
    EXPECT_EQ(list->RemoveAt(0), S_OK);
    EXPECT_EQ(Elements(list), ids);

    // A null ppv is tested before the index.
    ComPtr<IList> empty;
    ASSERT_EQ(CreateClassObject(TypeParam::kClassId, &empty), S_OK);
    std::string err;
    // Index 5 is out of range on an empty list too, so E_POINTER rather than E_INVALIDARG shows
    // which test comes first.
    EXPECT_EQ(this->Captured(&err, [&] { return empty->GetItemAt(5, &IID_IUnknown, nullptr); }), E_POINTER);
    EXPECT_NE(err.find("ppv"), std::string::npos) << err;
}

TYPED_TEST(NodeListTest, EnumeratorProtocolOnAnEmptyList) {
    ComPtr<IEnumerator> e = this->Enumerator();
    ComPtr<IUnknown> item;
    std::string err;
    // Before the first MoveNext there is no current element, and this state is reported with a
    // text.
    EXPECT_EQ(this->Captured(&err, [&] { return e->GetCurrent(&IID_IUnknown, item.PutVoid()); }), E_FAIL);
    EXPECT_NE(err.find("Enumerator at End"), std::string::npos) << err;
    EXPECT_EQ(e->MoveNext(), S_FALSE);
    // The first step past the end answers S_FALSE, and a further one is an error without a text. A
    // loop should therefore stop at the first answer other than S_OK.
    EXPECT_EQ(this->Captured(&err, [&] { return e->MoveNext(); }), E_FAIL);
    EXPECT_EQ(err, "");
    // The same code as before the first MoveNext, but silent this time; the text is what tells the
    // two states apart.
    EXPECT_EQ(this->Captured(&err, [&] { return e->GetCurrent(&IID_IUnknown, item.PutVoid()); }), E_FAIL);
    EXPECT_EQ(err, "");
    // Reset brings back the starting state, so the next MoveNext answers S_FALSE again and not
    // E_FAIL.
    EXPECT_EQ(e->Reset(), S_OK);
    EXPECT_EQ(e->MoveNext(), S_FALSE);
}

TYPED_TEST(NodeListTest, StructuralChangesInvalidateEnumeratorsButSetItemAtKeepsThem) {
    IList* list = this->list_.Get();
    std::vector<IUnknown*> ids = this->Fill(3);
    ComPtr<IValue> extra = MakeInt(50);
    ComPtr<IValue> stranger = MakeInt(60);
    // Any GUID that is not one of the two sort orders would do here.
    const GUID bogusOrder = IID_IList;

    struct Change {
        const char* name;
        std::function<HRESULT()> run;
        // What must become of an enumerator made just before run. A refused Sort and a Clear of an
        // empty list count as changes although the elements stay as they were; a failed Remove or
        // RemoveAt does not.
        bool invalidates;
    };
    // The rows share one list and depend on their order. Three elements become four, then five
    // with extra at both ends; Remove takes the front one, RemoveAt(2) leaves three, and the
    // second Clear finds nothing. SetItemAt writes back the element that stands at 1, so moving
    // rows can break later ones.
    std::vector<Change> changes = {
        {"Add", [&] { return list->Add(extra.Get()); }, true},
        {"Insert", [&] { return list->Insert(0, extra.Get()); }, true},
        {"Remove", [&] { return list->Remove(extra.Get()); }, true},
        {"failed Remove", [&] { return list->Remove(stranger.Get()); }, false},
        {"failed RemoveAt", [&] { return list->RemoveAt(99); }, false},
        {"refused Sort", [&] { return SortThrough(list, &bogusOrder); }, true},
        {"SetItemAt", [&] { return list->SetItemAt(1, ids[1]); }, false},
        {"RemoveAt", [&] { return list->RemoveAt(2); }, true},
        {"Clear", [&] { return list->Clear(); }, true},
        {"Clear of an empty list", [&] { return list->Clear(); }, true},
    };
    for (const Change& change : changes) {
        SCOPED_TRACE(change.name);
        // A fresh enumerator per row, so that what is seen comes from this row's change and not
        // from an earlier one.
        ComPtr<IEnumerator> e = this->Enumerator();
        // A second face of the same enumerator; it must refuse its calls together with the first.
        ComPtr<IEnumeratorGUID> g;
        ASSERT_EQ(e->QueryInterface(IID_IEnumeratorGUID, g.PutVoid()), S_OK);
        std::string err;
        // The result is dropped on purpose, since some rows are meant to fail. Capturing keeps
        // their messages out of the test output.
        this->Captured(&err, change.run);
        if (!change.invalidates) {
            EXPECT_EQ(e->Reset(), S_OK);
            continue;
        }
        ComPtr<IUnknown> item;
        GUID guid{};
        EXPECT_EQ(this->Captured(&err, [&] { return e->Reset(); }), kModified);
        EXPECT_NE(err.find(kModifiedText), std::string::npos) << err;
        EXPECT_EQ(this->Captured(&err, [&] { return e->MoveNext(); }), kModified);
        EXPECT_EQ(this->Captured(&err, [&] { return e->GetCurrent(&IID_IUnknown, item.PutVoid()); }), kModified);
        EXPECT_EQ(this->Captured(&err, [&] { return g->GetCurrentGUID(&guid); }), kModified);
        EXPECT_EQ(this->Captured(&err, [&] { return g->Reset(); }), kModified);
    }

    // SetItemAt under a standing enumerator: it stays valid and sees the new element.
    this->Fill(2);
    ComPtr<IEnumerator> e = this->Enumerator();
    ASSERT_EQ(e->MoveNext(), S_OK);
    ComPtr<IValue> replacement = MakeInt(77);
    // Replaces the very element the enumerator stands on. GetCurrent must then read from the
    // list's present content, not from something remembered at MoveNext.
    ASSERT_EQ(list->SetItemAt(0, replacement.Get()), S_OK);
    ComPtr<IUnknown> current;
    ASSERT_EQ(e->GetCurrent(&IID_IUnknown, current.PutVoid()), S_OK);
    EXPECT_EQ(current.Get(), IdentityOf(replacement.Get()).Get());
    // One more element, then the end: the replacement did not change the length.
    EXPECT_EQ(e->MoveNext(), S_OK);
    EXPECT_EQ(e->MoveNext(), S_FALSE);
}

TYPED_TEST(NodeListTest, SortIsStableInBothDirections) {
    IList* list = this->list_.Get();
    ComPtr<ISortable> sortable;
    ASSERT_EQ(this->list_.As(&sortable), S_OK);
    // 2 and 2' compare equal; the input order is 2, 1, 3, 2'.
    ComPtr<IValue> one = MakeInt(1), two = MakeInt(2), twoPrime = MakeInt(2), three = MakeInt(3);
    for (IValue* v : {two.Get(), one.Get(), three.Get(), twoPrime.Get()}) ASSERT_EQ(list->Add(v), S_OK);
    // Gives a bare pointer for comparing; the four ComPtr variables above keep the objects alive.
    auto id = [](IValue* v) { return IdentityOf(v).Get(); };

    IntComparer comparer;
    // The first round passes no comparer, so the elements compare themselves; the second goes
    // through IntComparer. Both must give the same order.
    for (IComparer* with : {static_cast<IComparer*>(nullptr), static_cast<IComparer*>(&comparer)}) {
        SCOPED_TRACE(with ? "IComparer" : "IComparable");
        // Stable means that 2 stays ahead of 2' here as well: 3, 2, 2', 1. Sorting upwards and
        // reversing the result would give 3, 2', 2, 1 and fail.
        ASSERT_EQ(sortable->Sort(&SortOrderType_Descending, with), S_OK);
        EXPECT_EQ(Elements(list), (std::vector<IUnknown*>{id(three.Get()), id(two.Get()), id(twoPrime.Get()),
                                                          id(one.Get())}));
        // Starts from the descending result, where 2 still precedes 2', so 1, 2, 2', 3 is
        // expected.
        ASSERT_EQ(sortable->Sort(&SortOrderType_Ascending, with), S_OK);
        EXPECT_EQ(Elements(list), (std::vector<IUnknown*>{id(one.Get()), id(two.Get()), id(twoPrime.Get()),
                                                          id(three.Get())}));
    }
    // Without this, a sort that ignored the comparer and used the elements' own comparison would
    // pass unnoticed.
    EXPECT_GT(comparer.calls, 0);

    std::string err;
    EXPECT_EQ(this->Captured(&err, [&] { return sortable->Sort(&IID_IList, nullptr); }), E_INVALIDARG);
    EXPECT_NE(err.find("Order must SortOrderType_Ascending or SortOrderType_Descending"), std::string::npos) << err;
}

TYPED_TEST(NodeListTest, FailedSortLeavesTheOldOrder) {
    IList* list = this->list_.Get();
    ComPtr<ISortable> sortable;
    ASSERT_EQ(this->list_.As(&sortable), S_OK);
    for (int32_t v : {5, 3, 9, 1, 7, 2, 8}) ASSERT_EQ(list->Add(MakeInt(v).Get()), S_OK);
    const std::vector<IUnknown*> before = Elements(list);

    // Breaks the sort off at the first comparison and at later ones. For the last row the sort has
    // to reach a tenth comparison on these seven elements; a shorter list might finish before it.
    for (int32_t failAfter : {0, 1, 4, 9}) {
        SCOPED_TRACE(failAfter);
        // A new comparer per round, because the call count has to start at 0 again.
        IntComparer failing(failAfter);
        ComPtr<IEnumerator> e = this->Enumerator();
        std::string err;
        EXPECT_EQ(this->Captured(&err, [&] { return sortable->Sort(&SortOrderType_Ascending, &failing); }),
                  E_UNEXPECTED);
        EXPECT_NE(err.find("IComparer::Compare"), std::string::npos) << err;
        EXPECT_EQ(Elements(list), before);
        // The order is untouched, yet the enumerator made before the attempt is invalid: trying to
        // sort already counts as a change.
        EXPECT_EQ(this->Captured(&err, [&] { return e->MoveNext(); }), kModified);
    }

    // Elements without IComparable: one sorts without a comparison, two cannot be sorted.
    ComPtr<IList> dicts;
    ASSERT_EQ(CreateClassObject(TypeParam::kClassId, &dicts), S_OK);
    ComPtr<ISortable> dictSort;
    ASSERT_EQ(dicts.As(&dictSort), S_OK);
    ComPtr<IDictionaryGUID> a, b;
    ASSERT_EQ(CreateDictionaryGUID(a.Put()), S_OK);
    ASSERT_EQ(CreateDictionaryGUID(b.Put()), S_OK);
    ASSERT_EQ(dicts->Add(a.Get()), S_OK);
    // With one element there is nothing to compare, so the missing IComparable goes unnoticed
    // until the second dictionary is added.
    EXPECT_EQ(dictSort->Sort(&SortOrderType_Ascending, nullptr), S_OK);
    ASSERT_EQ(dicts->Add(b.Get()), S_OK);
    std::string err;
    EXPECT_EQ(this->Captured(&err, [&] { return dictSort->Sort(&SortOrderType_Ascending, nullptr); }), E_NOINTERFACE);
    EXPECT_NE(err.find("Element must provide IComparable"), std::string::npos) << err;
    EXPECT_EQ(Elements(dicts.Get()), (std::vector<IUnknown*>{IdentityOf(a.Get()).Get(), IdentityOf(b.Get()).Get()}));
}

TYPED_TEST(NodeListTest, CopyToHandsOutReferencesAndChecksItsRange) {
    IList* list = this->list_.Get();
    std::vector<IUnknown*> ids = this->Fill(3);
    // The slots start with a recognisable non-null marker, so one that was never written can be
    // told from one set to null. The marker is never dereferenced.
    void* slots[3] = {reinterpret_cast<void*>(1), reinterpret_cast<void*>(1), reinterpret_cast<void*>(1)};
    void* pppv[3] = {&slots[0], &slots[1], &slots[2]};

    EXPECT_EQ(list->CopyTo(0, 0, &IID_IValue, pppv), S_OK);
    // With a count of 0, the index may equal the number of elements. One further, 4 with 0, is
    // refused in the table below.
    EXPECT_EQ(list->CopyTo(3, 0, &IID_IValue, pppv), S_OK);
    EXPECT_EQ(slots[0], reinterpret_cast<void*>(1));

    // {1, 3} needs four elements where three exist. The rows with INT32_MAX catch a range test
    // that adds index and count: 1 + INT32_MAX does not fit into an int32 and could wrap to a
    // negative number that looks small enough.
    struct Case {
        int32_t index, count;
    } bad[] = {{1, 3}, {-1, 1}, {0, -1}, {4, 0}, {INT32_MAX, INT32_MAX}, {1, INT32_MAX}};
    for (const Case& c : bad) {
        SCOPED_TRACE(testing::Message() << c.index << "," << c.count);
        std::string err;
        EXPECT_EQ(this->Captured(&err, [&] { return list->CopyTo(c.index, c.count, &IID_IValue, pppv); }),
                  E_INVALIDARG);
        EXPECT_NE(err.find("Invalid Index or Count param"), std::string::npos) << err;
    }

    // Two elements starting at index 1 land in slots 0 and 1: the output is filled from its
    // beginning, not from the index. Asking for IUnknown makes the slots directly comparable with
    // ids.
    ASSERT_EQ(list->CopyTo(1, 2, &IID_IUnknown, pppv), S_OK);
    EXPECT_EQ(slots[0], ids[1]);
    EXPECT_EQ(slots[1], ids[2]);
    // Each filled slot carries a reference that belongs to the caller, so leaving this out would
    // leak two elements.
    for (int i = 0; i < 2; ++i) static_cast<IUnknown*>(slots[i])->Release();

    // A null slot pointer: the slots before it are nulled, nothing is handed out.
    void* withNull[3] = {&slots[0], nullptr, &slots[2]};
    std::string err;
    EXPECT_EQ(this->Captured(&err, [&] { return list->CopyTo(0, 3, &IID_IUnknown, withNull); }), E_POINTER);
    EXPECT_NE(err.find("pppv[i]"), std::string::npos) << err;
    // The slot still held the released pointer from the copy above, so null here proves that this
    // call wrote to it.
    EXPECT_EQ(slots[0], nullptr);

    // An element without the interface: earlier slots keep their reference, later ones stay null.
    ComPtr<IDictionaryGUID> dict;
    ASSERT_EQ(CreateDictionaryGUID(dict.Put()), S_OK);
    ASSERT_EQ(list->SetItemAt(1, dict.Get()), S_OK);
    EXPECT_EQ(this->Captured(&err, [&] { return list->CopyTo(0, 3, &IID_IValue, pppv); }), E_NOINTERFACE);
    EXPECT_NE(err.find("QueryInterface(riid, pppv[i])"), std::string::npos) << err;
    // Fatal on failure, because the slot is dereferenced below to give its reference back. CopyTo
    // does not take back what it handed out before the error.
    ASSERT_NE(slots[0], nullptr);
    EXPECT_EQ(slots[1], nullptr);
    EXPECT_EQ(slots[2], nullptr);
    static_cast<IValue*>(slots[0])->Release();
}

TYPED_TEST(NodeListTest, CloneCopiesEveryElementIntoTheSameClass) {
    IList* list = this->list_.Get();
    this->Fill(3);
    ComPtr<ICloneable> cloneable;
    ASSERT_EQ(this->list_.As(&cloneable), S_OK);
    ComPtr<IList> copy;
    ASSERT_EQ(cloneable->Clone(IID_IList, copy.PutVoid()), S_OK);
    ComPtr<IClassInfo> info;
    ASSERT_EQ(copy.As(&info), S_OK);
    GUID clsid{};
    ASSERT_EQ(info->GetObjectCLSID(&clsid), S_OK);
    EXPECT_EQ(clsid, TypeParam::kClassId);
    ASSERT_EQ(copy->GetCount(), 3);
    for (int32_t i = 0; i < 3; ++i) {
        ComPtr<IComparable> original;
        ComPtr<IUnknown> copied;
        ASSERT_EQ(list->GetItemAt(i, &IID_IComparable, original.PutVoid()), S_OK);
        ASSERT_EQ(copy->GetItemAt(i, &IID_IUnknown, copied.PutVoid()), S_OK);
        // copied was requested as IUnknown and is already an identity. Different pointers with an
        // equal comparison mean a real copy, not a shared element.
        EXPECT_NE(IdentityOf(original.Get()).Get(), copied.Get());
        // Starts at -1 so that the 0 checked below must have been written by Compare.
        int32_t order = -1;
        ASSERT_EQ(original->Compare(copied.Get(), &order), S_OK);
        EXPECT_EQ(order, 0);
    }

    ComPtr<IDictionaryGUID> notCloneable;
    ASSERT_EQ(CreateDictionaryGUID(notCloneable.Put()), S_OK);
    // One element that cannot be cloned makes the whole clone fail, even though the three before
    // it can be copied.
    ASSERT_EQ(list->Add(notCloneable.Get()), S_OK);
    void* out = reinterpret_cast<void*>(1);
    std::string err;
    // Any negative result is accepted; the test pins the failure and its text, not the exact code.
    EXPECT_LT(this->Captured(&err, [&] { return cloneable->Clone(IID_IList, &out); }), 0);
    EXPECT_NE(err.find("CopyElements"), std::string::npos) << err;
    // A failed Clone leaves the caller's output variable as it was instead of setting it to null.
    EXPECT_EQ(out, reinterpret_cast<void*>(1));
}

TYPED_TEST(NodeListTest, CurrentElementReadAsGUID) {
    IList* list = this->list_.Get();
    const GUID g = MakeGuid("00112233-4455-6677-8899-AABBCCDDEEFF");
    // The list gets three kinds of element: a GUID value, a value of another type and an object
    // that is no value at all. The walk below meets them in that order.
    ASSERT_EQ(AddValueGUID(list, &g), S_OK);
    ASSERT_EQ(list->Add(MakeInt(3).Get()), S_OK);
    ComPtr<IDictionaryGUID> dict;
    ASSERT_EQ(CreateDictionaryGUID(dict.Put()), S_OK);
    ASSERT_EQ(list->Add(dict.Get()), S_OK);

    ComPtr<IEnumeratorGUID> e;
    ASSERT_EQ(list->GetEnumerator(&IID_IEnumeratorGUID, e.PutVoid()), S_OK);
    GUID out{};
    std::string err;
    EXPECT_EQ(this->Captured(&err, [&] { return e->GetCurrentGUID(&out); }), E_FAIL);
    EXPECT_NE(err.find("Enumerator at End"), std::string::npos) << err;
    ASSERT_EQ(e->MoveNext(), S_OK);
    // On success the answer is the byte count of a GUID, not S_OK, so callers have to test for a
    // negative result.
    EXPECT_EQ(e->GetCurrentGUID(&out), 16);
    EXPECT_EQ(out, g);
    ASSERT_EQ(e->MoveNext(), S_OK);
    EXPECT_EQ(e->GetCurrentGUID(&out), E_INVALIDARG);
    ASSERT_EQ(e->MoveNext(), S_OK);
    EXPECT_EQ(this->Captured(&err, [&] { return e->GetCurrentGUID(&out); }), E_NOINTERFACE);
    EXPECT_NE(err.find("Query IValue"), std::string::npos) << err;
    // The enumerator still stands on the dictionary, so E_POINTER instead of E_NOINTERFACE shows
    // that the output pointer is tested before the element is queried.
    EXPECT_EQ(this->Captured(&err, [&] { return e->GetCurrentGUID(nullptr); }), E_POINTER);
    EXPECT_NE(err.find("pguid"), std::string::npos) << err;
    EXPECT_EQ(e->MoveNext(), S_FALSE);
    EXPECT_EQ(this->Captured(&err, [&] { return e->GetCurrentGUID(&out); }), E_FAIL);
    EXPECT_EQ(err, "");
}

// Every operation below holds the lock only per call; the spin and recursive flavours must
// keep the chain whole while several threads change and walk it.
TYPED_TEST(NodeListTest, ConcurrentChangesAndWalks) {
    if (std::is_same_v<TypeParam, UnsafeFlavour>) GTEST_SKIP() << "the unsafe flavour is single-threaded";
    IList* list = this->list_.Get();
    constexpr int kThreads = 4;
    constexpr int kRounds = 200;
    std::vector<std::thread> threads;
    this->StartCapture();  // walks overtaken by a change report the invalid enumerator
    for (int t = 0; t < kThreads; ++t) {
        threads.emplace_back([list, t] {
            for (int i = 0; i < kRounds; ++i) {
                ComPtr<IValue> v = MakeInt(t * kRounds + i);
                ASSERT_EQ(list->Add(v.Get()), S_OK);
                ComPtr<IEnumerator> e;
                ASSERT_EQ(list->GetEnumerator(&IID_IEnumerator, e.PutVoid()), S_OK);
                // The walk stops at the end of the list or as soon as another thread's change has
                // invalidated the enumerator; both are fine here.
                while (e->MoveNext() == S_OK) {
                }
                if (i % 2) {
                    // Removal goes by identity, so a thread can take out nothing but the value it
                    // added in this round, whatever the others do meanwhile.
                    ASSERT_EQ(list->Remove(v.Get()), S_OK);
                }
            }
        });
    }
    // All threads must be finished before the capture ends, or a late message would escape it, and
    // before the list is counted.
    for (auto& t : threads) t.join();
    this->StopCapture();
    // Each thread adds 200 values and removes the 100 from its odd rounds, so 4 * 200 / 2 = 400
    // remain.
    EXPECT_EQ(list->GetCount(), kThreads * kRounds / 2);
    // Elements fetches every index and expects each fetch to succeed, so a damaged chain shows up
    // here even if the count is right.
    EXPECT_EQ(static_cast<int32_t>(Elements(list).size()), kThreads * kRounds / 2);
}

class LockableNodeListTest : public NodeListTest<LockableFlavour> {};

// The range is checked again under the lock: a list that shrank while CopyTo waited for
// the lock is refused, never walked past its end.
TEST_F(LockableNodeListTest, CopyToRechecksTheRangeUnderTheLock) {
    Fill(3);
    ComPtr<IObjectLock> lock;
    ASSERT_EQ(list_.As(&lock), S_OK);
    void* slots[3] = {};
    void* pppv[3] = {&slots[0], &slots[1], &slots[2]};
    // Starts with a code the test does not expect, so E_INVALIDARG must come from CopyTo. Atomic
    // because the other thread writes it.
    std::atomic<HRESULT> result{S_FALSE};

    StartCapture();
    ASSERT_EQ(lock->LockObject(0), S_OK);
    std::atomic<pid_t> copierTid{0};
    std::thread copier([&] {
        // Published before the call, so that the main thread can watch this thread go to sleep on
        // the lock.
        copierTid = TestThreads::CurrentTid();
        result = list_->CopyTo(0, 3, &IID_IUnknown, pppv);
    });
    // Nothing in CopyTo sleeps before the lock: asleep, it has passed the first check.
    EXPECT_TRUE(TestThreads::WaitUntilSleeps(copierTid, QuillaneTest::kHangGuard)) << "the copier to wait for the lock";
    // The holder of the lock may still change the list. It shrinks from three elements to one, so
    // the range 0 to 3 that was valid on entry no longer fits.
    ASSERT_EQ(list_->RemoveAt(2), S_OK);
    ASSERT_EQ(list_->RemoveAt(1), S_OK);
    ASSERT_EQ(lock->UnlockObject(), S_OK);
    // Joining first makes sure that the message has been written and the slots are final before
    // either is examined.
    copier.join();
    const std::string err = StopCapture();
    EXPECT_EQ(result.load(), E_INVALIDARG);
    EXPECT_NE(err.find("Invalid Index or Count param"), std::string::npos) << err;
    for (void* slot : slots) EXPECT_EQ(slot, nullptr);
}

TEST_F(LockableNodeListTest, EnumeratorLockHoldsOffOtherThreads) {
    Fill(1);
    ComPtr<IEnumerator> e = Enumerator();
    ComPtr<IObjectLock> lock;
    // The lock is taken through the enumerator, yet it has to keep other threads out of the list
    // itself, as the blocked Add below shows.
    ASSERT_EQ(e->QueryInterface(IID_IObjectLock, lock.PutVoid()), S_OK);
    ASSERT_EQ(lock->LockObject(0), S_OK);
    // The holder's own calls go through, also into the list.
    ASSERT_EQ(e->MoveNext(), S_OK);
    ASSERT_EQ(list_->GetCount(), 1);

    std::atomic<bool> added{false};
    std::atomic<pid_t> otherTid{0};
    ComPtr<IValue> five = MakeInt(5);
    std::thread other([&] {
        otherTid = TestThreads::CurrentTid();
        list_->Add(five.Get());
        // Set after Add has returned, so a false value while the other thread sleeps means that it
        // is still held inside the call.
        added = true;
    });
    EXPECT_TRUE(TestThreads::WaitUntilSleeps(otherTid, QuillaneTest::kHangGuard)) << "the other thread to wait in Add";
    EXPECT_FALSE(added.load());
    // Had the element been added already, the enumerator would answer with the modified code
    // instead of reporting the end.
    EXPECT_EQ(e->MoveNext(), S_FALSE);  // still valid: nothing changed the list yet
    ASSERT_EQ(lock->UnlockObject(), S_OK);
    other.join();
    EXPECT_TRUE(added.load());
    EXPECT_EQ(list_->GetCount(), 2);
}

// Needs no list from the fixture: this test looks at the registered classes and makes its own
// object.
class NodeListRegistration : public TessaryTest {};

TEST_F(NodeListRegistration, ClassChainListsTheLockableFlavourFirstAndIdsAreFixed) {
    std::vector<GUID> order;
    for (ClassRegistrationNode* node = GetClassChainHead(); node; node = node->next) {
        // Other classes may be registered between these three. Filtering leaves their relative
        // order, which is what the test fixes.
        if (node->clsid == CLSID_NodeList || node->clsid == CLSID_UnsafeNodeList ||
            node->clsid == CLSID_LockableNodeList)
            order.push_back(node->clsid);
    }
    EXPECT_EQ(order, (std::vector<GUID>{CLSID_LockableNodeList, CLSID_UnsafeNodeList, CLSID_NodeList}));
    struct {
        const GUID& id;
        const char* text;
    } ids[] = {
        {CLSID_NodeList, "CAB670AA-F607-4FDB-9A90-80AD4965A732"},
        {CLSID_UnsafeNodeList, "2D00EE57-BC30-44AA-B83D-01A7255475A0"},
        {CLSID_LockableNodeList, "9BF700C9-168B-495D-A422-531344BE1C46"},
        {IID_INodeList, "CD918C8D-1082-47CF-9A24-4B0448E6BE09"},
        {SortOrderType_Ascending, "B140C44B-3D57-493F-9FD7-784B59386377"},
        {SortOrderType_Descending, "D2DC73FC-05C7-4936-B62B-F22385DA3658"},
    };
    // Compared in text form, so a changed id fails with a readable message and not as a difference
    // in raw bytes.
    for (const auto& row : ids) EXPECT_EQ(GuidToStdString(row.id), row.text);

    ComPtr<INodeList> made;
    // The helper makes the plain class, although the lockable one comes first in the chain.
    ASSERT_EQ(CreateNodeList(made.Put()), S_OK);
    ComPtr<IClassInfo> info;
    ASSERT_EQ(made.As(&info), S_OK);
    GUID clsid{};
    ASSERT_EQ(info->GetObjectCLSID(&clsid), S_OK);
    EXPECT_EQ(clsid, CLSID_NodeList);
}

}  // namespace
