/*
 * Exercises two enumerators against exact return codes and captured debug text:
 * CEnumeratorStaticGUID, which walks an array of GUID pointers, and CEnumeratorList, which chains
 * other enumerators into one walk. The fixture's helpers run a call under capture or drain an
 * enumerator into a vector, so most tests compare a code, a message fragment and the GUIDs seen.
 * MoveNext must answer S_OK before an element is read, and S_FALSE marks the end. Other cases
 * cover creation failures, owner reference counts and a change counter that invalidates a running
 * walk.
 */
#include <functional>
#include <string>
#include <vector>

#include "TessaryTest.h"
#include "runtime/DebugOutput.h"
#include "values/EnumeratorCombinators.h"
#include "values/NodeList.h"
#include "values/TypedAccessors.h"
#include "values/Value.h"

using namespace Orvane::Tessary;
using namespace TessaryTesting;

namespace {

// The tests build arrays from the addresses of these constants, so they need static lifetime. They
// differ from one another in the first field alone.
const GUID kA = MakeGuid("0000000A-0000-0000-0000-000000000000");
const GUID kB = MakeGuid("0000000B-0000-0000-0000-000000000000");
const GUID kC = MakeGuid("0000000C-0000-0000-0000-000000000000");
const GUID kD = MakeGuid("0000000D-0000-0000-0000-000000000000");
const GUID kE = MakeGuid("0000000E-0000-0000-0000-000000000000");

// AddRef and Release cancel out, so the object is left as it was; the result is what Release
// reports as the remaining count. The pointer must be non-null.
template <class T>
int32_t RefCount(T* p) {
    p->AddRef();
    return p->Release();
}

// An enumerator with only the IEnumerator face, handing out GUID values.
class ValueOnlyEnumerator final : public TObject<IEnumerator> {
public:
    explicit ValueOnlyEnumerator(std::vector<GUID> keys) : keys_(std::move(keys)) {}
    HRESULT QueryInterface(const GUID& riid, void** ppv) override {
        return QueryInterfaceTable(riid, ppv, {TESSARY_QI_ENTRY(IEnumerator)});
    }
    HRESULT Reset() override {
        index_ = -1;
        return S_OK;
    }
    // With two keys the index goes from -1 to 0 and 1 (S_OK), then to 2 (S_FALSE). Any further
    // call gives E_FAIL and leaves the index at 2, so only Reset makes the elements reachable
    // again.
    HRESULT MoveNext() override {
        if (index_ >= static_cast<int32_t>(keys_.size())) return E_FAIL;
        return ++index_ == static_cast<int32_t>(keys_.size()) ? S_FALSE : S_OK;
    }
    // Valid only after MoveNext answered S_OK: at -1 or at the size, the index lies outside the
    // vector. Each call builds a new value, and the reference gained through QueryInterface
    // outlives the local ComPtr.
    HRESULT GetCurrent(const GUID* riid, void** ppv) override {
        ComPtr<IValue> value;
        if (CreateValue(value.Put()) < 0) return E_FAIL;
        SetValueGUID(value.Get(), &keys_[static_cast<size_t>(index_)]);
        return value->QueryInterface(*riid, ppv);
    }

private:
    std::vector<GUID> keys_;
    int32_t index_ = -1;
};

// Passes neither owner nor counter, so the result watches nothing. The check is an EXPECT because
// a fatal ASSERT can't be used in a function that returns a value.
ComPtr<IEnumerator> StaticOver(const GUID* const* keys, int32_t count) {
    ComPtr<IEnumerator> e;
    EXPECT_EQ(CEnumeratorStaticGUID::CreateObject(&IID_IEnumerator, e.PutVoid(), nullptr, keys, count, nullptr), S_OK);
    return e;
}

class EnumeratorCombinatorTest : public TessaryTest {
protected:
    // Runs one call between StartCapture and StopCapture. *err is replaced each time, so an
    // earlier message can't satisfy a later check.
    template <class Fn>
    HRESULT Captured(std::string* err, Fn&& call) {
        StartCapture();
        const HRESULT hr = call();
        *err = StopCapture();
        return hr;
    }
    // Runs MoveNext until it stops answering S_OK; the GUIDs seen and the final answer.
    static std::vector<GUID> Walk(IEnumeratorGUID* e, HRESULT* last) {
        std::vector<GUID> seen;
        for (;;) {
            const HRESULT hr = e->MoveNext();
            // A failure ends the walk just as the regular end does, so callers must check *last
            // for S_FALSE before taking the list as complete.
            if (hr != S_OK) {
                *last = hr;
                return seen;
            }
            GUID g{};
            EXPECT_EQ(e->GetCurrentGUID(&g), S_OK);
            seen.push_back(g);
        }
    }
};

TEST_F(EnumeratorCombinatorTest, StaticGUIDWalksTheArrayAndStopsAtTheEnd) {
    const GUID* keys[] = {&kA, &kB, &kC};
    ComPtr<IEnumeratorGUID> e;
    ASSERT_EQ(CEnumeratorStaticGUID::CreateObject(&IID_IEnumeratorGUID, e.PutVoid(), nullptr, keys, 3, nullptr), S_OK);

    GUID g{};
    std::string err;
    // Before the first element the position is tested before the pointer.
    EXPECT_EQ(Captured(&err, [&] { return e->GetCurrentGUID(nullptr); }), E_FAIL);
    EXPECT_NE(err.find("enumerator is invalid"), std::string::npos) << err;
    HRESULT last = S_OK;
    EXPECT_EQ(Walk(e.Get(), &last), (std::vector<GUID>{kA, kB, kC}));
    EXPECT_EQ(last, S_FALSE);
    // The first call past the end gave S_FALSE inside Walk; this second one is an error, yet it
    // must print nothing.
    EXPECT_EQ(Captured(&err, [&] { return e->MoveNext(); }), E_FAIL);
    EXPECT_EQ(err, "");
    EXPECT_EQ(Captured(&err, [&] { return e->GetCurrentGUID(&g); }), E_FAIL);
    EXPECT_NE(err.find("enumerator is invalid"), std::string::npos) << err;
    ASSERT_EQ(e->Reset(), S_OK);
    ASSERT_EQ(e->MoveNext(), S_OK);
    EXPECT_EQ(e->GetCurrentGUID(&g), S_OK);
    EXPECT_EQ(g, kA);
    // The same null pointer gave E_FAIL earlier. Now the position is valid, so the pointer test is
    // reached and E_POINTER comes back.
    EXPECT_EQ(Captured(&err, [&] { return e->GetCurrentGUID(nullptr); }), E_POINTER);
    EXPECT_NE(err.find("pguid"), std::string::npos) << err;

    // Count 0; the terminated form stops at the first null entry.
    ComPtr<IEnumeratorGUID> empty;
    ASSERT_EQ(CEnumeratorStaticGUID::CreateObject(&IID_IEnumeratorGUID, empty.PutVoid(), nullptr, keys, 0, nullptr),
              S_OK);
    EXPECT_EQ(empty->MoveNext(), S_FALSE);
    // kC sits behind the null entry and must not appear in the walk. This form takes no count, so
    // the null is what bounds the array.
    const GUID* terminated[] = {&kA, &kB, nullptr, &kC};
    ComPtr<IEnumeratorGUID> t;
    ASSERT_EQ(CEnumeratorStaticGUID::CreateObject(&IID_IEnumeratorGUID, t.PutVoid(), nullptr, terminated, nullptr),
              S_OK);
    EXPECT_EQ(Walk(t.Get(), &last), (std::vector<GUID>{kA, kB}));
    EXPECT_EQ(last, S_FALSE);
}

TEST_F(EnumeratorCombinatorTest, StaticGUIDHandsOutANewValuePerCall) {
    const GUID* keys[] = {&kD};
    ComPtr<IEnumerator> e = StaticOver(keys, 1);
    ASSERT_EQ(e->MoveNext(), S_OK);
    ComPtr<IValue> first, second;
    ASSERT_EQ(e->GetCurrent(&IID_IValue, first.PutVoid()), S_OK);
    ASSERT_EQ(e->GetCurrent(&IID_IValue, second.PutVoid()), S_OK);
    EXPECT_NE(first.Get(), second.Get());
    GUID type{};
    ASSERT_EQ(first->GetType(&type), S_OK);
    EXPECT_EQ(type, ValueType_GUID);
    GUID g{};
    // The getter answers with the number of bytes read, 16 for a GUID.
    EXPECT_EQ(GetValueGUID(first.Get(), &g), 16);
    EXPECT_EQ(g, kD);
    // Overwriting the first value must change neither the enumerator's own element nor the second
    // value; both are read back below as kD.
    ASSERT_EQ(SetValueGUID(first.Get(), &kE), S_OK);
    ComPtr<IEnumeratorGUID> asGuid;
    ASSERT_EQ(e->QueryInterface(IID_IEnumeratorGUID, asGuid.PutVoid()), S_OK);
    EXPECT_EQ(asGuid->GetCurrentGUID(&g), S_OK);
    EXPECT_EQ(g, kD);
    EXPECT_EQ(GetValueGUID(second.Get(), &g), 16);
    EXPECT_EQ(g, kD);
}

TEST_F(EnumeratorCombinatorTest, CreationFailuresHandNothingOut) {
    const GUID* keys[] = {&kA};
    ComPtr<IEnumerator> inner = StaticOver(keys, 1);
    // The first entry is good, so the failure arises while adding the second, when the list is
    // already partly filled.
    IEnumerator* withNull[] = {inner.Get(), nullptr};
    // A non-null marker that is never dereferenced. If a failing CreateObject wrote anything to
    // its output, even null, the comparison in the loop would show it.
    void* out = reinterpret_cast<void*>(1);
    struct Case {
        const char* text;
        HRESULT code;
        std::function<HRESULT()> create;
    } cases[] = {
        {"ppv", E_POINTER,
         [&] { return CEnumeratorStaticGUID::CreateObject(&IID_IEnumerator, nullptr, nullptr, keys, 1, nullptr); }},
        {"elementArray", E_POINTER,
         [&] { return CEnumeratorStaticGUID::CreateObject(&IID_IEnumerator, &out, nullptr, nullptr, 1, nullptr); }},
        {"count >= 0", E_INVALIDARG,
         [&] { return CEnumeratorStaticGUID::CreateObject(&IID_IEnumerator, &out, nullptr, keys, -1, nullptr); }},
        {"termArray", E_POINTER,
         [&] { return CEnumeratorStaticGUID::CreateObject(&IID_IEnumerator, &out, nullptr, nullptr, nullptr); }},
        {"enumArray", E_POINTER,
         [&] { return CEnumeratorList::CreateObject(&IID_IEnumerator, &out, nullptr, nullptr, 1, nullptr); }},
        {"EnumList->Add()", E_POINTER,
         [&] { return CEnumeratorList::CreateObject(&IID_IEnumerator, &out, nullptr, withNull, 2, nullptr); }},
        {"enumList", E_POINTER,
         [&] {
             // The cast gives the null the type IEnumerator*, which selects the form taking a
             // single enumerator rather than an array.
             return CEnumeratorList::CreateObject(&IID_IEnumerator, &out, nullptr, static_cast<IEnumerator*>(nullptr),
                                                  nullptr);
         }},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.text);
        std::string err;
        EXPECT_EQ(Captured(&err, c.create), c.code);
        EXPECT_NE(err.find(c.text), std::string::npos) << err;
        EXPECT_EQ(out, reinterpret_cast<void*>(1));
    }
    // An interface that neither answers: nothing is left behind.
    EXPECT_EQ(CEnumeratorStaticGUID::CreateObject(&IID_IList, &out, nullptr, keys, 1, nullptr), E_NOINTERFACE);
    IEnumerator* one[] = {inner.Get()};
    EXPECT_EQ(CEnumeratorList::CreateObject(&IID_IList, &out, nullptr, one, 1, nullptr), E_NOINTERFACE);
}

TEST_F(EnumeratorCombinatorTest, WatchedCounterInvalidatesEveryOperationAndOwnerStaysAlive) {
    const GUID* keys[] = {&kA, &kB};
    ComPtr<IValue> owner;
    ASSERT_EQ(CreateValue(owner.Put()), S_OK);
    // Baseline taken before any enumerator exists; the later counts are relative to it.
    const int32_t ownerRefs = RefCount(owner.Get());

    using Factory = std::function<HRESULT(int32_t*, void**)>;
    struct Kind {
        const char* name;
        Factory make;
    } kinds[] = {
        {"CEnumeratorStaticGUID",
         [&](int32_t* counter, void** ppv) {
             return CEnumeratorStaticGUID::CreateObject(&IID_IEnumerator, ppv, owner.Get(), keys, 2, counter);
         }},
        {"CEnumeratorList",
         [&](int32_t* counter, void** ppv) {
             // Both the enumerator and the array are local to this lambda, so the list must hold
             // its own reference and keep no pointer into the array. The inner enumerator has no
             // counter, which leaves the list itself to notice the change.
             ComPtr<IEnumerator> inner = StaticOver(keys, 2);
             IEnumerator* array[] = {inner.Get()};
             return CEnumeratorList::CreateObject(&IID_IEnumerator, ppv, owner.Get(), array, 1, counter);
         }},
    };
    for (const Kind& kind : kinds) {
        SCOPED_TRACE(kind.name);
        // Declared before the ComPtrs so that it outlives the enumerator that watches its address.
        int32_t counter = 41;
        ComPtr<IEnumerator> e;
        ASSERT_EQ(kind.make(&counter, e.PutVoid()), S_OK);
        EXPECT_EQ(RefCount(owner.Get()), ownerRefs + 1);
        ComPtr<IEnumeratorGUID> g;
        ASSERT_EQ(e->QueryInterface(IID_IEnumeratorGUID, g.PutVoid()), S_OK);
        ASSERT_EQ(e->MoveNext(), S_OK);

        // One step away from the value at creation is enough. The operations then run in sequence
        // on the same object, and since Reset is refused too, it can't revive the walk.
        counter = 42;
        const std::function<HRESULT()> operations[] = {
            [&] { return e->MoveNext(); },
            [&] {
                ComPtr<IUnknown> item;
                return e->GetCurrent(&IID_IUnknown, item.PutVoid());
            },
            [&] {
                GUID out{};
                return g->GetCurrentGUID(&out);
            },
            [&] { return e->Reset(); },
            [&] { return g->Reset(); },
        };
        for (const auto& op : operations) {
            std::string err;
            EXPECT_EQ(Captured(&err, op), E_ACCESSDENIED);
            EXPECT_NE(err.find("List was modified, the enumerator is invalid now"), std::string::npos) << err;
        }
    }
    // Both enumerators are gone by now, so each must have given back its one reference to the
    // owner.
    EXPECT_EQ(RefCount(owner.Get()), ownerRefs);
}

TEST_F(EnumeratorCombinatorTest, ListWalksEnumeratorsInTurnFromTheirStart) {
    const GUID* two[] = {&kA, &kB};
    const GUID* three[] = {&kC, &kD, &kE};
    ComPtr<IEnumerator> first = StaticOver(two, 2);
    // Count 0 places an exhausted enumerator in the middle: the step from kB must land on kC
    // without an S_FALSE in between.
    ComPtr<IEnumerator> empty = StaticOver(two, 0);
    ComPtr<IEnumerator> third = StaticOver(three, 3);
    // Advanced beforehand: the walk resets it when it gets there.
    ASSERT_EQ(third->MoveNext(), S_OK);
    ASSERT_EQ(third->MoveNext(), S_OK);
    IEnumerator* array[] = {first.Get(), empty.Get(), third.Get()};

    ComPtr<IEnumeratorGUID> list;
    ASSERT_EQ(CEnumeratorList::CreateObject(&IID_IEnumeratorGUID, list.PutVoid(), nullptr, array, 3, nullptr), S_OK);
    ComPtr<IEnumerator> asEnum;
    ASSERT_EQ(list->QueryInterface(IID_IEnumerator, asEnum.PutVoid()), S_OK);

    std::string err;
    ComPtr<IValue> value;
    // Before the first MoveNext there is no inner enumerator to ask, hence E_NOINTERFACE here,
    // where the static enumerator answers E_FAIL.
    EXPECT_EQ(Captured(&err, [&] { return asEnum->GetCurrent(&IID_IValue, value.PutVoid()); }), E_NOINTERFACE);
    EXPECT_NE(err.find("IEnumerator not available"), std::string::npos) << err;

    // The second round starts with inner enumerators already run to their end, so it passes only
    // if they are rewound as well.
    for (int round = 0; round < 2; ++round) {
        SCOPED_TRACE(round);
        HRESULT last = S_OK;
        EXPECT_EQ(Walk(list.Get(), &last), (std::vector<GUID>{kA, kB, kC, kD, kE}));
        EXPECT_EQ(last, S_FALSE);
        EXPECT_EQ(Captured(&err, [&] { return asEnum->GetCurrent(&IID_IValue, value.PutVoid()); }), E_NOINTERFACE);
        // Past the end the node list's enumerator keeps answering E_FAIL.
        EXPECT_EQ(Captured(&err, [&] { return list->MoveNext(); }), E_FAIL);
        EXPECT_EQ(err, "");
        ASSERT_EQ(list->Reset(), S_OK);
    }

    // Through GetCurrent the element of the inner enumerator comes out.
    ASSERT_EQ(asEnum->MoveNext(), S_OK);
    ASSERT_EQ(asEnum->GetCurrent(&IID_IValue, value.PutVoid()), S_OK);
    GUID g{};
    EXPECT_EQ(GetValueGUID(value.Get(), &g), 16);
    EXPECT_EQ(g, kA);

    ComPtr<IEnumerator> none;
    ASSERT_EQ(CEnumeratorList::CreateObject(&IID_IEnumerator, none.PutVoid(), nullptr, array, 0, nullptr), S_OK);
    EXPECT_EQ(none->MoveNext(), S_FALSE);
}

TEST_F(EnumeratorCombinatorTest, ListPassesOverElementsThatAreNoEnumerators) {
    const GUID* one[] = {&kA};
    const GUID* other[] = {&kB};
    ComPtr<IList> outer;
    ASSERT_EQ(CreateNodeList(outer.Put()), S_OK);
    // The temporary ComPtr dies at the end of this statement, so the node list's own reference is
    // what keeps the enumerator alive.
    ASSERT_EQ(outer->Add(StaticOver(one, 1).Get()), S_OK);
    ComPtr<IValue> notAnEnumerator;
    ASSERT_EQ(CreateValue(notAnEnumerator.Put()), S_OK);
    ASSERT_EQ(outer->Add(notAnEnumerator.Get()), S_OK);
    // Only an IEnumerator face: its GUID is its current value read as a GUID.
    ComPtr<IEnumerator> valuesOnly(new ValueOnlyEnumerator({kC, kD}));
    ASSERT_EQ(outer->Add(valuesOnly.Get()), S_OK);
    ASSERT_EQ(outer->Add(StaticOver(other, 1).Get()), S_OK);
    ComPtr<IEnumerator> outerEnum;
    ASSERT_EQ(outer->GetEnumerator(&IID_IEnumerator, outerEnum.PutVoid()), S_OK);

    ComPtr<IEnumeratorGUID> list;
    ASSERT_EQ(CEnumeratorList::CreateObject(&IID_IEnumeratorGUID, list.PutVoid(), nullptr, outerEnum.Get(), nullptr),
              S_OK);
    std::vector<HRESULT> answers;
    std::vector<GUID> seen;
    std::string err;
    StartCapture();
    // Walk would stop at the E_FAIL in the middle, so the loop records every answer itself. Six
    // are expected; the limit of eight keeps a walk that never ends from hanging the test.
    for (int i = 0; i < 8; ++i) {
        const HRESULT hr = list->MoveNext();
        answers.push_back(hr);
        if (hr == S_OK) {
            GUID g{};
            // An EXPECT, since a failing ASSERT would leave the function with capture still
            // running.
            EXPECT_EQ(list->GetCurrentGUID(&g), S_OK);
            seen.push_back(g);
        }
        if (hr == S_FALSE) break;
    }
    err = StopCapture();
    // In order: kA, the plain value that is no enumerator (E_FAIL), kC, kD, kB, then the end. The
    // failed step moves past the bad element, so calling MoveNext again carries on with the next
    // one.
    EXPECT_EQ(answers, (std::vector<HRESULT>{S_OK, E_FAIL, S_OK, S_OK, S_OK, S_FALSE}));
    EXPECT_EQ(seen, (std::vector<GUID>{kA, kC, kD, kB}));
    EXPECT_EQ(err, "");
}

}  // namespace
