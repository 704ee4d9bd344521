/*
 * Checks the overloads of CopyElements, then the scoped lock guard and the GUID name table. Small
 * fakes play the other side of a call: a list that can refuse an item, a byte stream that can read
 * short or fail, and a lock that counts. Several tests copy from {A: 1, B: a dictionary, C: 3},
 * where B answers neither IValue nor ICloneable, so a copy can be made to fail halfway. They then
 * look at the result code, the reported text and what had already reached the target, as a failed
 * copy takes nothing back.
 */
#include <algorithm>
#include <cstring>
#include <functional>
#include <string>
#include <thread>
#include <vector>

#include "TessaryTest.h"
#include "runtime/DebugOutput.h"
#include "values/ElementCopy.h"
#include "values/ObjectDictionaryGUID.h"
#include "values/Value.h"
#include "values/WellKnownGuids.h"

using namespace Orvane::Tessary;
using namespace TessaryTesting;

namespace {

// By stored bytes the keys sort A, B, C, D, and the tests rely on views and enumerators giving
// elements in that order.
constexpr GUID kKeyA = MakeGuid("0000000A-0000-0000-0000-000000000000");
constexpr GUID kKeyB = MakeGuid("0000000B-0000-0000-0000-000000000000");
constexpr GUID kKeyC = MakeGuid("0000000C-0000-0000-0000-000000000000");
constexpr GUID kKeyD = MakeGuid("0000000D-0000-0000-0000-000000000000");

template <class T>
int32_t RefCount(T* p) {
    p->AddRef();
    return p->Release();
}

int32_t CounterOf(IUnknown* container) {
    ComPtr<IModifiedCounter> counter;
    EXPECT_EQ(container->QueryInterface(IID_IModifiedCounter, counter.PutVoid()), S_OK);
    int32_t value = -1;
    EXPECT_EQ(counter->GetModifiedCounter(&value), S_OK);
    return value;
}

ComPtr<IValue> MakeInt(int32_t v) {
    ComPtr<IValue> value;
    EXPECT_EQ(CreateValue(value.Put()), S_OK);
    EXPECT_EQ(value->SetValue(&ValueType_SINT32, &v, 4), S_OK);
    return value;
}

int32_t IntOf(IUnknown* object) {
    ComPtr<IValue> value;
    EXPECT_EQ(object->QueryInterface(IID_IValue, value.PutVoid()), S_OK);
    int32_t v = 0;
    EXPECT_EQ(value->GetValue(&ValueType_SINT32, &v, 4), 4);
    return v;
}

ComPtr<IDictionaryGUID> MakeDictionary(const GUID& clsid = CLSID_DictionaryGUID) {
    ComPtr<IDictionaryGUID> d;
    EXPECT_EQ(CreateClassObject(clsid, &d), S_OK);
    return d;
}

// The element under key as the interface iid (IUnknown: its identity).
ComPtr<IUnknown> Entry(IDictionaryGUID* d, const GUID& key, const GUID& iid = IID_IUnknown) {
    // Carries the face named by iid although its static type is IUnknown. Entries are compared as
    // pointers, so both sides should ask for the same iid. The returned pointer adds a reference
    // for as long as it lives.
    ComPtr<IUnknown> e;
    EXPECT_EQ(d->GetValueGUID(&key, &iid, e.PutVoid()), S_OK);
    return e;
}

// A writeable list that keeps what is added; Add fails once it holds failAfter items.
class CRecordingList final : public TObject<IList> {
public:
    std::vector<ComPtr<IUnknown>> items;
    // SIZE_MAX never refuses. With 1 the first Add is kept and the second answers E_ACCESSDENIED.
    size_t failAfter = SIZE_MAX;

    HRESULT QueryInterface(const GUID& riid, void** ppv) override {
        return QueryInterfaceTable(riid, ppv, {TESSARY_QI_ENTRY(IList), TESSARY_QI_ENTRY(ICollection)});
    }
    // Methods that answer E_NOTIMPL are ones the copies get by without; a copy that came to depend
    // on one would fail here.
    HRESULT GetEnumerator(const GUID*, void**) override { return E_NOTIMPL; }
    int32_t GetCount() override { return static_cast<int32_t>(items.size()); }
    HRESULT Clear() override {
        items.clear();
        return S_OK;
    }
    HRESULT IsReadOnly() override { return S_FALSE; }
    HRESULT Add(IUnknown* item) override {
        if (!item) return E_POINTER;
        if (items.size() >= failAfter) return E_ACCESSDENIED;
        items.emplace_back(item);
        return S_OK;
    }
    HRESULT Remove(IUnknown*) override { return E_NOTIMPL; }
    HRESULT Contains(IUnknown*) override { return E_NOTIMPL; }
    HRESULT CopyTo(int32_t, int32_t, const GUID*, void**) override { return E_NOTIMPL; }
    HRESULT IndexOf(IUnknown*) override { return E_NOTIMPL; }
    HRESULT Insert(int32_t, IUnknown*) override { return E_NOTIMPL; }
    HRESULT RemoveAt(int32_t) override { return E_NOTIMPL; }
    HRESULT GetItemAt(int32_t, const GUID*, void**) override { return E_NOTIMPL; }
    HRESULT SetItemAt(int32_t, IUnknown*) override { return E_NOTIMPL; }
};

// A byte pipe: reads hand out at most maxRead bytes per call (a short read answers S_FALSE)
// and E_NO_MORE_ITEMS at the end; writes append. Records every requested read size.
class CBytePipe final : public TObject<ISequentialDataStream> {
public:
    std::vector<uint8_t> source;
    std::vector<uint8_t> written;
    // Filled before any check, so failed reads are listed too.
    std::vector<uint32_t> requested;
    size_t position = 0;
    // Must be above zero: with zero, position never advances and a reader waiting for the end
    // would loop.
    uint32_t maxRead = UINT32_MAX;
    // A failing code makes each Read answer it at once, whatever is left in source.
    HRESULT readFailure = S_OK;
    HRESULT writeFailure = S_OK;

    HRESULT QueryInterface(const GUID& riid, void** ppv) override {
        return QueryInterfaceTable(riid, ppv, {TESSARY_QI_ENTRY(ISequentialDataStream)});
    }
    HRESULT Read(void* buffer, uint32_t count, uint32_t* read) override {
        requested.push_back(count);
        if (readFailure < 0) return readFailure;
        // The end is announced by a call of its own with a count of zero, after the last bytes
        // have gone out with S_OK or S_FALSE.
        if (position >= source.size()) {
            *read = 0;
            return E_NO_MORE_ITEMS;
        }
        // For requests of 5000 with maxRead 333 and 20000 bytes, 60 reads give 333 each and the
        // next gives the last 20, all as S_FALSE.
        const size_t n = std::min<size_t>({count, maxRead, source.size() - position});
        std::memcpy(buffer, source.data() + position, n);
        position += n;
        *read = static_cast<uint32_t>(n);
        return n < count ? S_FALSE : S_OK;
    }
    HRESULT Write(const void* buffer, uint32_t count, uint32_t* done) override {
        if (writeFailure < 0) return writeFailure;
        const auto* bytes = static_cast<const uint8_t*>(buffer);
        written.insert(written.end(), bytes, bytes + count);
        // The count pointer may be null here, while Read needs one.
        if (done) *done = count;
        return S_OK;
    }
};

// An object lock that counts its calls and can refuse to lock.
class CCountingLock final : public TObject<IObjectLock> {
public:
    // Counts granted locks only; a refused call still records its mode in lastMode.
    int locks = 0;
    int unlocks = 0;
    uint32_t lastMode = 0;
    HRESULT lockResult = S_OK;

    HRESULT QueryInterface(const GUID& riid, void** ppv) override {
        return QueryInterfaceTable(riid, ppv, {TESSARY_QI_ENTRY(IObjectLock)});
    }
    HRESULT LockObject(uint32_t mode) override {
        lastMode = mode;
        if (lockResult < 0) return lockResult;
        ++locks;
        return S_OK;
    }
    HRESULT UnlockObject() override {
        ++unlocks;
        return S_OK;
    }
};

class ElementCopyTest : public TessaryTest {
protected:
    // The view goes before the dictionary it was taken from, and all three before the base
    // TearDown.
    void TearDown() override {
        view_.Reset();
        nonValue_.Reset();
        mixed_.Reset();
        TessaryTest::TearDown();
    }

    // A dictionary {A: 1, B: a non-value object, C: 3} and its Values view.
    void MakeMixedSource() {
        mixed_ = MakeDictionary();
        nonValue_ = MakeDictionary();
        ASSERT_EQ(mixed_->SetValueGUID(&kKeyA, MakeInt(1).Get()), S_OK);
        ASSERT_EQ(mixed_->SetValueGUID(&kKeyB, nonValue_.Get()), S_OK);
        ASSERT_EQ(mixed_->SetValueGUID(&kKeyC, MakeInt(3).Get()), S_OK);
        // Reading element B through this view fails when IValue is asked for but works for
        // IUnknown, so the id chosen decides where a copy fails.
        ASSERT_EQ(mixed_->GetValues(&IID_ICollection, view_.PutVoid()), S_OK);
    }

    ComPtr<IDictionaryGUID> mixed_;
    ComPtr<IDictionaryGUID> nonValue_;
    ComPtr<ICollection> view_;
};

TEST_F(ElementCopyTest, NullArgumentsAreReportedByName) {
    ComPtr<CRecordingList> list(new CRecordingList);
    ComPtr<IDictionaryGUID> d = MakeDictionary();
    ComPtr<CBytePipe> pipe(new CBytePipe);
    const GUID keys[] = {kKeyA};
    // Each call is kept as a function so that it runs later, inside its own capture, and its text
    // cannot mix with another row's. Where several arguments are null, the row expects the first
    // one checked: source before target before keys.
    struct Case {
        const char* text;
        HRESULT code;
        std::function<HRESULT()> call;
    } cases[] = {
        {"sourceEnum", E_POINTER,
         [&] { return CopyElements(static_cast<ICollection*>(nullptr), list.Get(), &IID_IUnknown, false, false); }},
        {"targetCollection", E_POINTER,
         [&] { return CopyElements(static_cast<ICollection*>(d.Get()), nullptr, &IID_IUnknown, false, false); }},
        {"sourceEnum", E_POINTER,
         [&] { return CopyElements(static_cast<IEnumerator*>(nullptr), nullptr, &IID_IUnknown, false, false); }},
        {"source", E_POINTER, [&] { return CopyElements(static_cast<IDictionaryGUID*>(nullptr), nullptr, false); }},
        {"target", E_POINTER, [&] { return CopyElements(d.Get(), static_cast<IDictionaryGUID*>(nullptr), false); }},
        {"source", E_POINTER, [&] { return CopyElements(nullptr, 1, nullptr, nullptr, false, false); }},
        {"target", E_POINTER, [&] { return CopyElements(nullptr, 1, d.Get(), nullptr, false, false); }},
        {"pKeys", E_POINTER, [&] { return CopyElements(nullptr, 1, d.Get(), d.Get(), false, false); }},
        {"source", E_POINTER, [&] { return CopyElements(static_cast<ISequentialDataStream*>(nullptr), nullptr, 0); }},
        {"target", E_POINTER,
         [&] { return CopyElements(pipe.Get(), static_cast<ISequentialDataStream*>(nullptr), 0); }},
        {"source == target not allowed", E_INVALIDARG, [&] { return CopyElements(pipe.Get(), pipe.Get(), 0); }},
    };
    for (const Case& c : cases) {
        StartCapture();
        EXPECT_EQ(c.call(), c.code) << c.text;
        const std::string err = StopCapture();
        EXPECT_NE(err.find(std::string(c.text) + ": "), std::string::npos) << c.text << " / " << err;
    }
    // Overload 5 with the same dictionary on both sides, or no keys, is done at once.
    EXPECT_EQ(CopyElements(keys, 1, d.Get(), d.Get(), true, false), S_OK);
    // In the call above, d lacks kKeyA and a missing key counts as an error, so S_OK there proves
    // that no key was looked up.
    EXPECT_EQ(CopyElements(keys, 0, d.Get(), MakeDictionary().Get(), true, false), S_OK);
    EXPECT_TRUE(list->items.empty());
}

// The fourth argument chooses what a failing element does: true passes over it, false ends the
// copy with its error. The fifth asks for clones.
TEST_F(ElementCopyTest, CollectionCopyAddsEachElementOrSkipsTheFailedOnes) {
    MakeMixedSource();
    {
        ComPtr<CRecordingList> list(new CRecordingList);
        EXPECT_EQ(CopyElements(view_.Get(), list.Get(), &IID_IValue, true, false), S_OK);
        ASSERT_EQ(list->items.size(), 2u);
        EXPECT_EQ(IntOf(list->items[0].Get()), 1);
        EXPECT_EQ(IntOf(list->items[1].Get()), 3);
        // Without clone the list shares the stored objects, as the faces asked for.
        EXPECT_EQ(list->items[0].Get(), Entry(mixed_.Get(), kKeyA, IID_IValue).Get());
    }
    {
        // The element that does not answer IValue stops the copy after the first element.
        ComPtr<CRecordingList> list(new CRecordingList);
        StartCapture();
        // Element A is already in the list when B fails, and it stays there.
        EXPECT_EQ(CopyElements(view_.Get(), list.Get(), &IID_IValue, false, false), E_NOINTERFACE);
        EXPECT_NE(StopCapture().find("Enum->GetCurrent"), std::string::npos);
        EXPECT_EQ(list->items.size(), 1u);
    }
    {
        ComPtr<CRecordingList> list(new CRecordingList);
        // IUnknown is asked for, so each element can be read and the refusal of the second Add is
        // the one cause of failure.
        list->failAfter = 1;
        StartCapture();
        EXPECT_EQ(CopyElements(view_.Get(), list.Get(), &IID_IUnknown, false, false), E_ACCESSDENIED);
        EXPECT_NE(StopCapture().find("Add: "), std::string::npos);
    }
}

TEST_F(ElementCopyTest, EnumeratorCopyStartsAtThePresentPosition) {
    MakeMixedSource();
    ComPtr<IEnumerator> enumerator;
    ASSERT_EQ(view_->GetEnumerator(&IID_IEnumerator, enumerator.PutVoid()), S_OK);
    // Puts the enumerator on A. The copy begins by moving on, so A is passed over and only B and C
    // arrive.
    ASSERT_EQ(enumerator->MoveNext(), S_OK);
    ComPtr<CRecordingList> list(new CRecordingList);
    EXPECT_EQ(CopyElements(enumerator.Get(), list.Get(), &IID_IUnknown, false, false), S_OK);
    ASSERT_EQ(list->items.size(), 2u);
    EXPECT_EQ(list->items[0].Get(), Entry(mixed_.Get(), kKeyB).Get());
    EXPECT_EQ(IntOf(list->items[1].Get()), 3);

    // A change of the source invalidates the enumerator: the copy fails at MoveNext.
    ASSERT_EQ(enumerator->Reset(), S_OK);
    ComPtr<ITouchModified> touch;
    ASSERT_EQ(mixed_->QueryInterface(IID_ITouchModified, touch.PutVoid()), S_OK);
    // Touching alters no element, but moving the counter is enough to invalidate the enumerator.
    ASSERT_EQ(touch->TouchModified(), S_OK);
    StartCapture();
    EXPECT_EQ(CopyElements(enumerator.Get(), list.Get(), &IID_IUnknown, false, false), E_ACCESSDENIED);
    const std::string err = StopCapture();
    EXPECT_NE(err.find("List was modified, the enumerator is invalid now"), std::string::npos);
    // Two texts are expected: the enumerator's reason and the step at which the copier gave up.
    EXPECT_NE(err.find("Enum->MoveNext"), std::string::npos);
}

TEST_F(ElementCopyTest, CloningCopiesAddIndependentEqualObjects) {
    MakeMixedSource();
    ComPtr<CRecordingList> list(new CRecordingList);
    // Asks for IValue and passes over failures, so B, which has no IValue, drops out and two
    // clones remain.
    EXPECT_EQ(CopyElements(view_.Get(), list.Get(), &IID_IValue, true, true), S_OK);
    ASSERT_EQ(list->items.size(), 2u);
    ComPtr<IUnknown> original = Entry(mixed_.Get(), kKeyA);
    EXPECT_NE(list->items[0].Get(), original.Get());
    EXPECT_EQ(IntOf(list->items[0].Get()), 1);
    EXPECT_EQ(RefCount(list->items[0].Get()), 1);  // the copier kept no reference

    // A dictionary does not answer ICloneable.
    ComPtr<CRecordingList> failing(new CRecordingList);
    StartCapture();
    // Here IUnknown lets B through to the clone step, where it fails; the clone of A made before
    // it stays in the list.
    EXPECT_EQ(CopyElements(view_.Get(), failing.Get(), &IID_IUnknown, false, true), E_NOINTERFACE);
    EXPECT_NE(StopCapture().find("QueryInterface ICloneable"), std::string::npos);
    EXPECT_EQ(failing->items.size(), 1u);
}

TEST_F(ElementCopyTest, DictionaryCopySharesElementsAndKeepsTargetKeys) {
    ComPtr<IDictionaryGUID> source = MakeDictionary();
    // Source and target need not be of the same class; the clone copy further down goes into an
    // unsafe dictionary.
    ComPtr<IDictionaryGUID> target = MakeDictionary(CLSID_LockableDictionaryGUID);
    ComPtr<IValue> a = MakeInt(1), b = MakeInt(2), old = MakeInt(9), own = MakeInt(4);
    ASSERT_EQ(source->SetValueGUID(&kKeyA, a.Get()), S_OK);
    ASSERT_EQ(source->SetValueGUID(&kKeyB, b.Get()), S_OK);
    ASSERT_EQ(target->SetValueGUID(&kKeyB, old.Get()), S_OK);
    ASSERT_EQ(target->SetValueGUID(&kKeyD, own.Get()), S_OK);

    // The same dictionary on both sides changes nothing, not even the counter.
    const int32_t before = CounterOf(source.Get());
    EXPECT_EQ(CopyElements(source.Get(), source.Get(), false), S_OK);
    EXPECT_EQ(CounterOf(source.Get()), before);

    // Taken before the copy as a base to compare with: the target adds one reference to a, and
    // replacing the element under B drops the one it had on old.
    const int32_t refA = RefCount(a.Get());
    const int32_t refOld = RefCount(old.Get());
    EXPECT_EQ(CopyElements(source.Get(), target.Get(), false), S_OK);
    // {B: 9, D: 4} overlaid with {A: 1, B: 2} gives {A: 1, B: 2, D: 4}, three entries.
    EXPECT_EQ(target->GetCount(), 3);
    EXPECT_EQ(RefCount(a.Get()), refA + 1);
    EXPECT_EQ(RefCount(old.Get()), refOld - 1);
    EXPECT_EQ(Entry(target.Get(), kKeyA).Get(), Entry(source.Get(), kKeyA).Get());
    EXPECT_EQ(IntOf(Entry(target.Get(), kKeyB).Get()), 2);
    EXPECT_EQ(IntOf(Entry(target.Get(), kKeyD).Get()), 4);

    // With clone every element is a new object of equal content.
    ComPtr<IDictionaryGUID> clones = MakeDictionary(CLSID_UnsafeDictionaryGUID);
    EXPECT_EQ(CopyElements(source.Get(), clones.Get(), true), S_OK);
    ASSERT_EQ(clones->GetCount(), 2);
    EXPECT_NE(Entry(clones.Get(), kKeyA).Get(), Entry(source.Get(), kKeyA).Get());
    EXPECT_EQ(IntOf(Entry(clones.Get(), kKeyA).Get()), 1);
    // Still the one added reference: the cloning copy left nothing holding the original.
    EXPECT_EQ(RefCount(a.Get()), refA + 1);
}

// In this overload a true fifth argument means stop at a missing key, the opposite sense of the
// collection overload, where a true fourth argument means go on. The sixth asks for clones.
TEST_F(ElementCopyTest, KeyListCopyPassesOverOrStopsAtAMissingKey) {
    ComPtr<IDictionaryGUID> source = MakeDictionary();
    ASSERT_EQ(source->SetValueGUID(&kKeyA, MakeInt(1).Get()), S_OK);
    ASSERT_EQ(source->SetValueGUID(&kKeyC, MakeInt(3).Get()), S_OK);
    const GUID keys[] = {kKeyA, kKeyB, kKeyC};

    ComPtr<IDictionaryGUID> lenient = MakeDictionary();
    EXPECT_EQ(CopyElements(keys, 3, source.Get(), lenient.Get(), false, false), S_OK);
    EXPECT_EQ(lenient->GetCount(), 2);
    EXPECT_EQ(lenient->ContainsGUID(&kKeyC), S_OK);

    ComPtr<IDictionaryGUID> strict = MakeDictionary();
    StartCapture();
    // A missing key is answered without a text, unlike a failed interface or clone step. A was
    // copied before B was looked up and stays; C is not reached.
    EXPECT_EQ(CopyElements(keys, 3, source.Get(), strict.Get(), true, false), E_NOT_FOUND);
    EXPECT_EQ(StopCapture(), "");
    EXPECT_EQ(strict->GetCount(), 1);
    EXPECT_EQ(strict->ContainsGUID(&kKeyA), S_OK);

    // Cloning a key whose element has no ICloneable fails with the clone step's text.
    ASSERT_EQ(source->SetValueGUID(&kKeyB, MakeDictionary().Get()), S_OK);
    ComPtr<IDictionaryGUID> cloned = MakeDictionary();
    StartCapture();
    // B now exists, so the missing-key rule plays no part: A is cloned, B fails at the clone step
    // and the copy ends before C.
    EXPECT_EQ(CopyElements(keys, 3, source.Get(), cloned.Get(), true, true), E_NOINTERFACE);
    EXPECT_NE(StopCapture().find("QueryInterface ICloneable"), std::string::npos);
    EXPECT_EQ(cloned->GetCount(), 1);
}

TEST_F(ElementCopyTest, StreamCopyRunsUntilNoMoreItems) {
    struct Case {
        // Zero and negative sizes fall back to requests of 8192 bytes; a positive size is used as
        // given.
        int32_t chunkSize;
        uint32_t maxRead;
        uint32_t expectedRequest;
    } cases[] = {
        {0, UINT32_MAX, 8192}, {-7, UINT32_MAX, 8192}, {100, UINT32_MAX, 100}, {5000, 333, 5000}, {1024, 1, 1024},
    };
    std::vector<uint8_t> bytes(20000);
    // Neighbouring bytes differ (3, 10, 17 and so on, wrapping at 256), so a byte lost, doubled or
    // moved by one shows in the comparison.
    for (size_t i = 0; i < bytes.size(); ++i) bytes[i] = static_cast<uint8_t>(i * 7 + 3);
    for (const Case& c : cases) {
        ComPtr<CBytePipe> source(new CBytePipe);
        ComPtr<CBytePipe> target(new CBytePipe);
        source->source = bytes;
        // A read cut short by maxRead answers S_FALSE, which must not be taken for the end. In the
        // last row each read gives one byte, so 20000 of them come before E_NO_MORE_ITEMS.
        source->maxRead = c.maxRead;
        // The stream's E_NO_MORE_ITEMS is the normal end, so the copy answers S_OK for it.
        EXPECT_EQ(CopyElements(source.Get(), target.Get(), c.chunkSize), S_OK) << c.chunkSize;
        EXPECT_EQ(target->written, bytes) << c.chunkSize;
        ASSERT_FALSE(source->requested.empty());
        EXPECT_EQ(source->requested.front(), c.expectedRequest);
    }

    ComPtr<CBytePipe> source(new CBytePipe);
    ComPtr<CBytePipe> target(new CBytePipe);
    source->source = bytes;
    target->writeFailure = E_ACCESSDENIED;
    StartCapture();
    EXPECT_EQ(CopyElements(source.Get(), target.Get(), 0), E_ACCESSDENIED);
    EXPECT_NE(StopCapture().find("Write: "), std::string::npos);
    // The target still refuses writes, but the read comes first, so its E_ABORT is the error that
    // is answered.
    source->readFailure = E_ABORT;
    StartCapture();
    EXPECT_EQ(CopyElements(source.Get(), target.Get(), 0), E_ABORT);
    EXPECT_NE(StopCapture().find("Read: "), std::string::npos);
}

// The guard takes one lock and one reference on a successful Enter and gives both back when it
// goes out of scope.
TEST_F(ElementCopyTest, LockGuardHoldsOneLevelForItsScope) {
    ComPtr<CCountingLock> lock(new CCountingLock);
    {
        CObjectLockGuard guard;
        // Cast to IUnknown so that the guard has to ask the object for IObjectLock; the calls with
        // an IObjectLock pointer use another overload.
        EXPECT_EQ(guard.Enter(static_cast<IUnknown*>(static_cast<IObjectLock*>(lock.Get())), 0x11), S_OK);
        EXPECT_EQ(lock->lastMode, 0x11u);
        EXPECT_EQ(RefCount(lock.Get()), 2);
        // Held: the very face again is S_OK, anything else E_FAIL; neither locks again.
        EXPECT_EQ(guard.Enter(static_cast<IObjectLock*>(lock.Get()), 3), S_OK);
        ComPtr<CCountingLock> other(new CCountingLock);
        EXPECT_EQ(guard.Enter(static_cast<IObjectLock*>(other.Get()), 3), E_FAIL);
        // A null is refused as an argument error even while the guard holds a lock.
        EXPECT_EQ(guard.Enter(static_cast<IUnknown*>(nullptr), 3), E_INVALIDARG);
        // Only the first Enter reached LockObject; answering S_OK for the held face did not add a
        // level, so one unlock is enough at the end.
        EXPECT_EQ(lock->locks, 1);
        EXPECT_EQ(other->locks, 0);
    }
    EXPECT_EQ(lock->unlocks, 1);
    EXPECT_EQ(RefCount(lock.Get()), 1);

    // A refused lock keeps nothing.
    lock->lockResult = E_OBJECT_DISPOSED;
    CObjectLockGuard guard;
    EXPECT_EQ(guard.Enter(static_cast<IUnknown*>(static_cast<IObjectLock*>(lock.Get())), 0), E_OBJECT_DISPOSED);
    // The same guard can be tried again: after a refusal it is empty, so the second call reaches
    // the lock and gets its error rather than E_FAIL.
    EXPECT_EQ(guard.Enter(static_cast<IObjectLock*>(lock.Get()), 0), E_OBJECT_DISPOSED);
    EXPECT_FALSE(guard.IsHeld());
    EXPECT_EQ(RefCount(lock.Get()), 1);
    EXPECT_EQ(guard.Enter(static_cast<IObjectLock*>(nullptr), 0), E_INVALIDARG);
}

TEST_F(ElementCopyTest, LockGuardOnContainers) {
    ComPtr<IDictionaryGUID> plain = MakeDictionary();
    ComPtr<IDictionaryGUID> lockable = MakeDictionary(CLSID_LockableDictionaryGUID);
    {
        CObjectLockGuard guard;
        // The failed attempt leaves the guard free, so the next line can use it for the other
        // dictionary.
        EXPECT_EQ(guard.Enter(plain.Get(), 3), E_NOINTERFACE);
        ASSERT_EQ(guard.Enter(lockable.Get(), 3), S_OK);
        // The guard holds the IObjectLock face, not the dictionary pointer passed.
        EXPECT_EQ(guard.Enter(lockable.Get(), 3), E_FAIL);
        // Get gives the held IObjectLock face, so this is the same face again and counts as held
        // already.
        EXPECT_EQ(guard.Enter(static_cast<IUnknown*>(guard.Get()), 3), S_OK);
        // The holding thread goes through its own lock.
        EXPECT_EQ(lockable->SetValueGUID(&kKeyA, MakeInt(1).Get()), S_OK);
    }
    // Released: another thread can take the lock.
    std::thread other([&] {
        CObjectLockGuard guard;
        EXPECT_EQ(guard.Enter(lockable.Get(), 3), S_OK);
        EXPECT_EQ(lockable->RemoveGUID(&kKeyA), S_OK);
    });
    // Joined before the count is read; zero then shows that the removal in the other thread went
    // through.
    other.join();
    EXPECT_EQ(lockable->GetCount(), 0);
}

class GuidNames : public TessaryTest {};

// Each row pairs a GUID with the name expected for it. Rows with a GUID written out as text fix
// the value behind a name; rows with a constant check that the table knows it by that constant's
// own name.
TEST_F(GuidNames, WellKnownTable) {
    struct Row {
        GUID guid;
        const char* name;
    } rows[] = {
        {ValueType_GUID, "ValueType_GUID"},
        {ValueType_SINT32, "ValueType_SINT32"},
        {ValueType_SINT16, "ValueType_SINT16"},
        {ValueType_SINT8, "ValueType_SINT8"},
        {ValueType_SINT64, "ValueType_SINT64"},
        {ValueType_FLOAT32, "ValueType_FLOAT32"},
        {ValueType_FLOAT64, "ValueType_FLOAT64"},
        {ValueType_CharString, "ValueType_CharString"},
        {ValueType_UniString, "ValueType_UniString"},
        {ValueType_Container, "ValueType_Container"},
        {ValueType_Node, "ValueType_Node"},
        {ValueType_Point2D_SINT32, "ValueType_Point2D_SINT32"},
        {ValueType_Point2D_FLOAT32, "ValueType_Point2D_FLOAT32"},
        {ValueType_StatusProperty, "ValueType_StatusProperty"},
        {ValueType_ProfileProperty, "ValueType_ProfileProperty"},
        {MakeGuid("B140C44B-3D57-493F-9FD7-784B59386377"), "SortOrderType_Ascending"},
        {MakeGuid("D2DC73FC-05C7-4936-B62B-F22385DA3658"), "SortOrderType_Descending"},
        {MakeGuid("982F195A-3F98-4079-8236-F6B484F84472"), "GarbageCollector_NTType"},
        {MakeGuid("CFE97E3B-C718-4604-A634-BEB53BAC3D56"), "GarbageCollector_STType"},
        {MakeGuid("D39943E3-C6A5-42F0-97D3-15DE7F02F5BE"), "ValueKey_Name"},
        {ValueKey_Name, "ValueKey_Name"},
        {ValueKey_Priority, "ValueKey_Priority"},
        {ValueKey_Data, "ValueKey_Data"},
        {ValueKey_DataType, "ValueKey_DataType"},
        {ValueKey_ID, "ValueKey_ID"},
        {ValueKey_Revision, "ValueKey_Revision"},
        {ValueKey_Source, "ValueKey_Source"},
        {ValueKey_Target, "ValueKey_Target"},
        {ValueKey_Args, "ValueKey_Args"},
        {ValueKey_Flags, "ValueKey_Flags"},
        {ValueStatusParam_Enabled, "ValueStatusParam_Enabled"},
        {ValueStatusParam_Disabled, "ValueStatusParam_Disabled"},
        {ValueStatusParam_Ignore, "ValueStatusParam_Ignore"},
        {ValueStatusParam_OneShot, "ValueStatusParam_OneShot"},
        {ValueStatusParam_Error, "ValueStatusParam_Error"},
        {ValueStatusParam_Ambivalent, "ValueStatusParam_Ambivalent"},
        {ValueStatusParam_Valid, "ValueStatusParam_Valid"},
        {ValueStatusParam_Invalid, "ValueStatusParam_Invalid"},
        {ValueStatusParam_Empty, "ValueStatusParam_Empty"},
        {ValueStatusParam_True, "ValueStatusParam_True"},
        {ValueStatusParam_False, "ValueStatusParam_False"},
        {ValueComparerParam_IgnoreCase, "ValueComparerParam_IgnoreCase"},
        {DirectoryServiceParam_Path, "DirectoryServiceParam_Path"},
        {DirectoryServiceParam_Pattern, "DirectoryServiceParam_Pattern"},
        {ObjectTypeServiceParam_Path, "ObjectTypeServiceParam_Path"},
        {ObjectTypeServiceParam_FSType, "ObjectTypeServiceParam_FSType"},
        {ObjectTypeServiceParam_NotExists, "ObjectTypeServiceParam_NotExists"},
        {ObjectTypeServiceParam_Directory, "ObjectTypeServiceParam_Directory"},
        {ObjectTypeServiceParam_File, "ObjectTypeServiceParam_File"},
        {Processing_ActionID, "Processing_ActionID"},
        {UndoMementoType_Container, "UndoMementoType_Container"},
        {UndoMementoType_BinSerialize, "UndoMementoType_BinSerialize"},
        {UndoMementoType_Command, "UndoMementoType_Command"},
        {UndoMementoType_Maker, "UndoMementoType_Maker"},
        {UndoMementoType_Value, "UndoMementoType_Value"},
        {UndoMementoType_AddDictionaryGuidObject, "UndoMementoType_AddDictionaryGuidObject"},
        {UndoMementoType_RemDictionaryGuidObject, "UndoMementoType_RemDictionaryGuidObject"},
        {UndoMementoType_ObjectLock, "UndoMementoType_ObjectLock"},
        {UndoMementoType_Touch, "UndoMementoType_Touch"},
        {UndoMementoType_AddCollectionObject, "UndoMementoType_AddCollectionObject"},
        {UndoMementoType_RemCollectionObject, "UndoMementoType_RemCollectionObject"},
        {UndoMementoOrder_Root, "UndoMementoOrder_Root"},
        {UndoMementoOrder_Enter, "UndoMementoOrder_Enter"},
        {UndoMementoOrder_EnterUndo, "UndoMementoOrder_EnterUndo"},
        {UndoMementoOrder_EnterRedo, "UndoMementoOrder_EnterRedo"},
        {UndoMementoOrder_Leave, "UndoMementoOrder_Leave"},
        {UndoMementoOrder_LeaveUndo, "UndoMementoOrder_LeaveUndo"},
        {UndoMementoOrder_LeaveRedo, "UndoMementoOrder_LeaveRedo"},
    };
    std::vector<GUID> seen;
    for (const Row& row : rows) {
        char buffer[40] = "untouched";
        // With a size of 0 the name has to come from the table: there is no room to write, and the
        // buffer is checked to be unchanged.
        const char* name = NameFromGuid(&row.guid, buffer, 0);
        ASSERT_NE(name, nullptr) << row.name;
        EXPECT_STREQ(name, row.name);
        EXPECT_STREQ(buffer, "untouched");
        if (std::none_of(seen.begin(), seen.end(), [&](const GUID& g) { return g == row.guid; }))
            seen.push_back(row.guid);
    }
    // Every name has its own GUID (ValueKey_Name is listed twice above).
    EXPECT_EQ(seen.size(), std::size(rows) - 1);
}

TEST_F(GuidNames, UnknownGuidFallsBackToItsText) {
    const GUID unknown = MakeGuid("0123abcd-4567-89ab-cdef-0123456789ab");
    // The text has 36 characters and needs 37 bytes with its zero, but the function asks for more:
    // 38 is accepted and 37, below, is refused.
    char buffer[38];
    EXPECT_STREQ(NameFromGuid(&unknown, buffer, sizeof buffer), "0123ABCD-4567-89AB-CDEF-0123456789AB");
    // The answer is the caller's own buffer here, so it lives only as long as that buffer does.
    EXPECT_EQ(NameFromGuid(&unknown, buffer, sizeof buffer), buffer);

    char small[37] = "untouched";
    // Too small a buffer gives null and no partial text, so a caller must check the answer before
    // using it.
    EXPECT_EQ(NameFromGuid(&unknown, small, sizeof small), nullptr);
    EXPECT_STREQ(small, "untouched");
    // Two value types are not in the table.
    EXPECT_STREQ(NameFromGuid(&ValueType_Opaque, buffer, sizeof buffer), "8C09A065-8117-489B-9FA7-51F0C0C4F0A1");
    EXPECT_STREQ(NameFromGuid(&ValueType_Vector3D32f, buffer, sizeof buffer), "21586E60-7E5D-43B8-8954-719B8EABDBAE");
    // The null GUID has no name of its own and is written out like an unknown one.
    EXPECT_STREQ(NameFromGuid(&GUID_Null, buffer, sizeof buffer), "00000000-0000-0000-0000-000000000000");
}

}  // namespace
