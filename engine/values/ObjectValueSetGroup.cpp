// ValueSetGroup, its merged view (an IValueSet sharing the group's reference count and
// lock) and the view's enumerator over the merged keys.
#include "values/ValueSetGroup.h"

#include <atomic>
#include <cstdint>
#include <map>
#include <mutex>
#include <vector>

#include "runtime/ComServer.h"
#include "runtime/Exception.h"
#include "runtime/GlobalLock.h"
#include "runtime/Object.h"
#include "values/Value.h"

namespace Orvane::Tessary {

// Lays several value sets over one another and shows them as one set in which the last visible
// entry holding a key wins. The group manages the entries, while the view handed out by
// GetValueSet finds keys through Holder and write destinations through WriteTarget. Group, view
// and enumerators share one spin word and one change counter. Changing the entries or writing
// through the view advances that counter, which makes the view drop its key map and makes open
// enumerators refuse further use.
HRESULT CreateValueSetGroup(IValueSetGroup** group) {
    return CreateClassObject(CLSID_ValueSetGroup, IID_IValueSetGroup, reinterpret_cast<void**>(group));
}

void LinkValueSetGroup() {}

namespace {

// Either bit alone keeps an entry from receiving writes. Hidden also removes it from lookups,
// which NotWriteable does not.
constexpr int32_t kWriteBlocked = ValueSetGroupAccess_NotWriteable | ValueSetGroupAccess_Hidden;

// Throws inside its own try block, so a refused call returns its code with the text attached and
// no exception crosses the interface.
HRESULT Refuse(HRESULT code, const char* text) {
    try {
        TESSARY_THROW(code, text);
    }
    TESSARY_CATCH_RETURN
}

// Declared ahead because the view stores a pointer to the group while the group holds the view as
// a member. The view's methods that use the group are therefore defined after both classes.
class ValueSetGroup;
using KeyMap = std::map<GUID, int32_t, GuidLess>;

// The merged view. Its AddRef and Release are the group's; its identity is its own.
class CMergedValueSet final : public IValueSet, public CObjectNameImpl, public IClassInfo {
public:
    // Stores the pointer and nothing more: the group is still under construction when it passes
    // itself here.
    explicit CMergedValueSet(ValueSetGroup* group) : group_(group) {}
    CMergedValueSet(const CMergedValueSet&) = delete;
    CMergedValueSet& operator=(const CMergedValueSet&) = delete;

    HRESULT QueryInterface(const GUID& riid, void** ppv) override {
        return QueryInterfaceTable(static_cast<IValueSet*>(this), riid, ppv,
                                   {TESSARY_QI_ENTRY(IValueSet), TESSARY_QI_ENTRY(IDictionaryGUID),
                                    TESSARY_QI_ENTRY(ICollectionGUID), TESSARY_QI_ENTRY(ICollection),
                                    TESSARY_QI_ENTRY(IObjectName), TESSARY_QI_ENTRY(IClassInfo)});
    }
    // Forwarded to the group, so a caller that holds only the view keeps the whole group alive.
    // The view has no count of its own and is never deleted separately.
    int32_t AddRef() override;
    int32_t Release() override;

    // ICollection
    HRESULT GetEnumerator(const GUID* riid, void** ppv) override;
    int32_t GetCount() override;
    HRESULT Clear() override { return Refuse(E_NOTIMPL, "T_ValueSet"); }
    HRESULT IsReadOnly() override { return S_OK; }
    // ICollectionGUID
    HRESULT AddGUID(const GUID*) override { return Refuse(E_NOTIMPL, "AddGUID not supported by IValueSet"); }
    HRESULT RemoveGUID(const GUID* key) override;
    HRESULT ContainsGUID(const GUID* key) override;
    // IDictionaryGUID
    HRESULT GetValueGUID(const GUID* key, const GUID* riid, void** ppv) override;
    HRESULT SetValueGUID(const GUID* key, IUnknown* value) override;
    HRESULT GetValues(const GUID*, void**) override { return Refuse(E_NOTIMPL, "T_ValueSet"); }
    HRESULT GetKeys(const GUID*, void**) override { return Refuse(E_NOTIMPL, "T_ValueSet"); }
    HRESULT GetValueIdentifier(IUnknown* value, GUID* key) override {
        try {
            if (!value) TESSARY_THROW(E_POINTER, "pValue");
            if (!key) TESSARY_THROW(E_POINTER, "pID");
            TESSARY_THROW(E_NOTIMPL, "GetValueIdentifier");
        }
        TESSARY_CATCH_RETURN
    }
    // IValueSet
    int32_t GetValueData(const GUID* key, const GUID* type, void* buffer, int32_t size) override;
    HRESULT SetValueData(const GUID* key, const GUID* type, const void* data, int32_t size) override;
    HRESULT GetDataType(const GUID* key, GUID* type) override;
    // IClassInfo: the view poses as a plain value set.
    HRESULT GetObjectCLSID(GUID* clsid) override {
        if (!clsid) return E_POINTER;
        *clsid = CLSID_ValueSet;
        return S_OK;
    }
    HRESULT GetClassName(char* buffer, int32_t size) override { return CopyClassName("ValueSet", buffer, size); }

    // Lock held: rebuilds the merged key map when the change counter has moved, fills it
    // when empty. A failed fill leaves the map empty, so the next call tries again.
    void Validate();
    // Lock held: forgets the map when the change counter has moved.
    void Invalidate();
    // For the enumerator, which takes iterators from the map. Use it with the group lock held and
    // after Validate.
    KeyMap& Keys() { return keys_; }

private:
    // Not counted: the view is a member of the group, so a counted pointer would keep the group
    // alive forever.
    ValueSetGroup* group_;
    // Maps each key to the index of the highest entry that lists it. The order is that of
    // GuidLess, so enumeration follows the keys and not the entries.
    KeyMap keys_;
    int32_t keyCount_ = 0;
    // The count that GetCount last returned, or -1 when it must be worked out again.
    int32_t cachedCount_ = -1;
    uint64_t stamp_ = 0;
    // False until the first stamp is taken, because a stamp_ of 0 would already equal the counter
    // of a fresh group.
    bool stamped_ = false;
};

class ValueSetGroup final : public TObject<IValueSetGroup, CObjectNameImpl, TClassInfoImpl<ValueSetGroup>> {
public:
    static constexpr GUID kClassId = CLSID_ValueSetGroup;
    static constexpr const char* kClassName = "ValueSetGroup";

    // The entry owns one reference to its set. Slots from count_ upward are zeroed, and the
    // position is the rank: a higher index covers a lower one.
    struct Entry {
        GUID id;
        IValueSet* set;
        int32_t flags;
    };

    ValueSetGroup() : view_(this) {}
    // No lock is taken, since the last reference is gone and no view or enumerator can still be in
    // use.
    ~ValueSetGroup() override {
        for (int32_t i = 0; i < count_; ++i)
            if (entries_[i].set) entries_[i].set->Release();
    }

    HRESULT QueryInterface(const GUID& riid, void** ppv) override {
        return QueryInterfaceTable(riid, ppv,
                                   {TESSARY_QI_ENTRY(IValueSetGroup), TESSARY_QI_ENTRY(IDictionaryGUID),
                                    TESSARY_QI_ENTRY(ICollectionGUID), TESSARY_QI_ENTRY(ICollection),
                                    TESSARY_QI_ENTRY(IObjectName), TESSARY_QI_ENTRY(IClassInfo)});
    }

    // ICollection: a dictionary from entry id to value set ------------------------------

    HRESULT GetEnumerator(const GUID*, void** ppv) override {
        try {
            TESSARY_CHECK_POINTER(ppv);
            TESSARY_THROW(E_NOTIMPL, "GetEnumerator");
        }
        TESSARY_CATCH_RETURN
    }
    int32_t GetCount() override {
        std::lock_guard<CSpinWord> lock(lock_);
        return count_;
    }
    // Releases the value sets from the last entry to the first.
    HRESULT Clear() override {
        try {
            // Collects the sets so that they are released after the lock is dropped. A Release may
            // destroy a set and run foreign code, which must not happen while the spin word is
            // held.
            std::vector<IValueSet*> released;
            {
                std::lock_guard<CSpinWord> lock(lock_);
                // Reserving before the first change means that a failed allocation leaves the
                // entries as they were and that push_back cannot throw halfway through.
                released.reserve(static_cast<size_t>(count_));
                for (int32_t i = count_ - 1; i >= 0; --i) {
                    released.push_back(entries_[i].set);
                    entries_[i] = Entry{};
                }
                count_ = 0;
                Advance();
            }
            for (IValueSet* set : released) set->Release();
            return S_OK;
        }
        TESSARY_CATCH_RETURN
    }
    HRESULT IsReadOnly() override { return S_OK; }

    HRESULT AddGUID(const GUID*) override {
        return Refuse(E_NOT_SUPPORTED_BY_INSTANCE, "AddGUID not supported by IValueSetGroup");
    }
    // Removes the last entry with the id; later entries move down one slot.
    HRESULT RemoveGUID(const GUID* id) override {
        try {
            TESSARY_CHECK_POINTER(id);
            // Declared before the lock guard on purpose: locals are destroyed in reverse order, so
            // the lock is dropped first and the removed set is released afterwards.
            ComPtr<IValueSet> released;
            std::lock_guard<CSpinWord> lock(lock_);
            const int32_t index = LastIndexOfId(*id);
            // An unknown id counts as success and leaves the counter alone, so open enumerators
            // stay usable.
            if (index < 0) return S_OK;
            released.Attach(entries_[index].set);
            // With four entries and index 1, entry 2 moves to slot 1 and entry 3 to slot 2. The
            // last slot still holds a copied pointer then, so it is cleared without a Release.
            for (int32_t i = index; i + 1 < count_; ++i) entries_[i] = entries_[i + 1];
            entries_[--count_] = Entry{};
            Advance();
            return S_OK;
        }
        TESSARY_CATCH_RETURN
    }
    HRESULT ContainsGUID(const GUID* id) override {
        try {
            TESSARY_CHECK_POINTER(id);
            std::lock_guard<CSpinWord> lock(lock_);
            return LastIndexOfId(*id) >= 0 ? S_OK : S_FALSE;
        }
        TESSARY_CATCH_RETURN
    }

    HRESULT GetValueGUID(const GUID* id, const GUID* riid, void** ppv) override {
        try {
            TESSARY_CHECK_POINTER(ppv);
            TESSARY_CHECK_POINTER(id);
            TESSARY_CHECK_POINTER(riid);
            std::lock_guard<CSpinWord> lock(lock_);
            const int32_t index = LastIndexOfId(*id);
            if (index < 0) return E_NOT_FOUND;
            TESSARY_CHECK_HR(entries_[index].set->QueryInterface(*riid, ppv), "QueryInterface");
            return S_OK;
        }
        TESSARY_CATCH_RETURN
    }
    // Replaces the value set of the entry with the id (flags stay) or appends a new entry.
    // A replacement moves the change counter, so the merged key map is rebuilt.
    HRESULT SetValueGUID(const GUID* id, IUnknown* value) override {
        try {
            TESSARY_CHECK_POINTER(value);
            TESSARY_CHECK_POINTER(id);
            ComPtr<IValueSet> set;
            TESSARY_CHECK_HR(value->QueryInterface(IID_IValueSet, set.PutVoid()), "value must be IValueSet");
            // Stands before the lock guard for the same reason as in RemoveGUID: the replaced set
            // is released only after unlocking.
            ComPtr<IValueSet> released;
            std::lock_guard<CSpinWord> lock(lock_);
            const int32_t index = LastIndexOfId(*id);
            if (index < 0) {
                // InsertLocked takes a reference of its own, and the local pointer gives up its
                // one on return. The new entry goes on top with no flags set, so it is visible and
                // writeable.
                InsertLocked(-1, set.Get(), id, 0);
                return S_OK;
            }
            released.Attach(entries_[index].set);
            // Detach hands the reference from QueryInterface to the entry, so no further AddRef is
            // needed.
            entries_[index].set = set.Detach();
            Advance();
            return S_OK;
        }
        TESSARY_CATCH_RETURN
    }
    HRESULT GetValues(const GUID*, void**) override { return Refuse(E_NOTIMPL, "GetValues"); }
    HRESULT GetKeys(const GUID*, void**) override { return Refuse(E_NOTIMPL, "GetKeys"); }
    HRESULT GetValueIdentifier(IUnknown* value, GUID* id) override {
        try {
            if (!value) TESSARY_THROW(E_POINTER, "pValue");
            if (!id) TESSARY_THROW(E_POINTER, "pID");
            TESSARY_THROW(E_NOTIMPL, "GetValueIdentifier");
        }
        TESSARY_CATCH_RETURN
    }

    // IValueSetGroup ---------------------------------------------------------------------

    HRESULT GetValueSet(IValueSet** valueSet) override {
        try {
            if (!valueSet) TESSARY_THROW(E_POINTER, "pValueSet");
            // Counts on the group, so the pointer given out stays valid until the caller releases
            // it, even if the group's own interface is released earlier.
            view_.AddRef();
            *valueSet = &view_;
            return S_OK;
        }
        TESSARY_CATCH_RETURN
    }
    HRESULT InsertValueSet(int32_t index, IValueSet* valueSet, const GUID* id, int32_t accessFlags) override {
        try {
            std::lock_guard<CSpinWord> lock(lock_);
            InsertLocked(index, valueSet, id, accessFlags);
            return S_OK;
        }
        TESSARY_CATCH_RETURN
    }
    HRESULT SetValueSetAccessFlagsAt(int32_t index, int32_t flags, int32_t mask) override {
        try {
            std::lock_guard<CSpinWord> lock(lock_);
            Entry& entry = At(index);
            // Bits outside the mask keep their value. With flags 101, mask 011 and new bits 010 in
            // binary, 100 is kept and the result is 110.
            entry.flags = (entry.flags & ~mask) | (flags & mask);
            Advance();
            return S_OK;
        }
        TESSARY_CATCH_RETURN
    }
    HRESULT GetValueSetAt(int32_t index, IValueSet** valueSet) override {
        try {
            if (!valueSet) TESSARY_THROW(E_POINTER, "pValueSet");
            std::lock_guard<CSpinWord> lock(lock_);
            IValueSet* set = At(index).set;
            // The reference is taken under the lock; after unlocking, another thread could remove
            // the entry and release the set.
            set->AddRef();
            *valueSet = set;
            return S_OK;
        }
        TESSARY_CATCH_RETURN
    }
    HRESULT GetValueSetIDAt(int32_t index, GUID* id) override {
        try {
            if (!id) TESSARY_THROW(E_POINTER, "pID");
            std::lock_guard<CSpinWord> lock(lock_);
            *id = At(index).id;
            return S_OK;
        }
        TESSARY_CATCH_RETURN
    }
    HRESULT GetValueSetAccessFlagsAt(int32_t index, int32_t* flags) override {
        try {
            if (!flags) TESSARY_THROW(E_POINTER, "pAccessFlags");
            std::lock_guard<CSpinWord> lock(lock_);
            *flags = At(index).flags;
            return S_OK;
        }
        TESSARY_CATCH_RETURN
    }
    // Compares interface pointers, not contents. A set that stands in the group more than once
    // gives its highest index. An absent set gives -1, while a null argument gives the negative
    // code E_POINTER.
    int32_t IndexOfValueSet(IValueSet* valueSet) override {
        try {
            if (!valueSet) TESSARY_THROW(E_POINTER, "valueSet");
            std::lock_guard<CSpinWord> lock(lock_);
            for (int32_t i = count_ - 1; i >= 0; --i)
                if (entries_[i].set == valueSet) return i;
            return -1;
        }
        TESSARY_CATCH_RETURN
    }
    int32_t IndexOfValueSetID(const GUID* id) override {
        try {
            if (!id) TESSARY_THROW(E_POINTER, "id");
            std::lock_guard<CSpinWord> lock(lock_);
            return LastIndexOfId(*id);
        }
        TESSARY_CATCH_RETURN
    }

    // Shared with the view and its enumerators -------------------------------------------

    CSpinWord& Lock() { return lock_; }
    // Lock held.
    uint64_t ChangeCounter() const { return change_; }
    int32_t Count() const { return count_; }
    const Entry& EntryAt(int32_t index) const { return entries_[index]; }
    // Call it with the lock held after a change that the view or its enumerators must notice. It
    // moves by 1 and has no other effect.
    void Advance() { ++change_; }

    // Lock held: the last visible entry whose set holds key (a failing ContainsGUID counts
    // as absent), or -1.
    int32_t Holder(const GUID& key) const {
        // Runs from the top so that the first hit is the value that covers the others. The sets
        // are asked afresh each time instead of through the key map, and these calls run while the
        // group lock is held.
        for (int32_t i = count_ - 1; i >= 0; --i) {
            if (entries_[i].flags & ValueSetGroupAccess_Hidden) continue;
            if (entries_[i].set->ContainsGUID(&key) == S_OK) return i;
        }
        return -1;
    }

    // Lock held: the entry that receives a write of key through the view. A held key goes
    // to the first entry at or above its holder that is neither hidden nor marked not
    // writeable; a new key to the highest such entry. None: E_ACCESSDENIED.
    int32_t WriteTarget(const GUID& key) const {
        const int32_t holder = Holder(key);
        if (holder >= 0) {
            // Goes upward, because a value written below the holder would stay covered by it. If
            // entry 0 is writeable, entry 1 is not and entry 2 is, a key held by entry 1 is
            // written to entry 2, which covers entry 1 from then on. If nothing from the holder
            // upward can be written, the call fails even though entry 0 could take the value.
            for (int32_t i = holder; i < count_; ++i)
                if (!(entries_[i].flags & kWriteBlocked)) return i;
        } else {
            for (int32_t i = count_ - 1; i >= 0; --i)
                if (!(entries_[i].flags & kWriteBlocked)) return i;
        }
        TESSARY_THROW(E_ACCESSDENIED, "ValueSetGroup without writeable ValueSets");
    }

private:
    int32_t LastIndexOfId(const GUID& id) const {
        for (int32_t i = count_ - 1; i >= 0; --i)
            if (entries_[i].id == id) return i;
        return -1;
    }

    // The range test for the methods that take an index. The reference points into the array, so
    // use it only while the lock is held.
    Entry& At(int32_t index) {
        if (index < 0 || index >= count_) TESSARY_THROW(E_INVALIDARG, "Index out of Range");
        return entries_[index];
    }

    // Lock held. Every test comes before the first change.
    void InsertLocked(int32_t index, IValueSet* valueSet, const GUID* id, int32_t flags) {
        if (!valueSet) TESSARY_THROW(E_POINTER, "valueSet");
        // -1 means append. An index equal to count_ is allowed too and has the same effect, while
        // 0 puts the set beneath the others.
        if (index != -1 && (index < 0 || index > count_)) TESSARY_THROW(E_INVALIDARG, "Index out of Range");
        if (id) {
            if (LastIndexOfId(*id) >= 0) TESSARY_THROW(E_INVALIDARG, "id already exists");
            if (*id == GUID_Null) TESSARY_THROW(E_INVALIDARG, "id == GUID_Null");
        }
        // Must come before the shifting below, which writes to slot count_ and would leave the
        // array when it is full.
        if (count_ >= ValueSetGroupMaxEntries) TESSARY_THROW(E_OUTOFMEMORY, "too many - item maximum");
        if (index == -1) index = count_;
        // Moves for entries with a given id as well. If the first two sets bring their own ids and
        // the third does not, the third gets a made id with Data1 = 3.
        ++idCounter_;
        // Copies from the top down so that no entry is overwritten before it has moved. Inserting
        // at 1 with three entries moves 2 to 3 and then 1 to 2.
        for (int32_t i = count_; i > index; --i) entries_[i] = entries_[i - 1];
        Entry& entry = entries_[index];
        entry.flags = flags;
        valueSet->AddRef();
        entry.set = valueSet;
        entry.id = id ? *id : MadeId();
        ++count_;
        Advance();
    }

    // The id counter as a GUID: low 32 bits, next 16, top 16; the rest zero.
    GUID MadeId() const {
        // A counter of 0x0001000200000003 gives Data1 = 3, Data2 = 2 and Data3 = 1.
        GUID made{};
        made.Data1 = static_cast<uint32_t>(idCounter_);
        made.Data2 = static_cast<uint16_t>(idCounter_ >> 32);
        made.Data3 = static_cast<uint16_t>(idCounter_ >> 48);
        return made;
    }

    // Guards the entries, both counters, the view's key map and the position of the enumerators.
    CSpinWord lock_;
    Entry entries_[ValueSetGroupMaxEntries] = {};
    int32_t count_ = 0;
    uint64_t idCounter_ = 0;
    uint64_t change_ = 0;
    // A member instead of a separate object, so every GetValueSet call gives the same pointer.
    CMergedValueSet view_;
};

// ---------------------------------------------------------------------------------------
// The view's enumerator over the merged keys: valid while the change counter stays.

class CMergedKeyEnumerator final : public TObject<IEnumerator, IEnumeratorGUID> {
public:
    // The states are HRESULT values so that kAfterEnd can be returned as it stands. MoveNext leads
    // from before the first key to the elements and then to the end; Reset leads back.
    static constexpr HRESULT kBeforeFirst = 1;
    static constexpr HRESULT kOnElement = 0;
    static constexpr HRESULT kAfterEnd = E_FAIL;

    // Group lock held by the caller.
    CMergedKeyEnumerator(CMergedValueSet* view, ValueSetGroup* group)
        : view_(static_cast<IValueSet*>(view)),
          group_(group),
          first_(view->Keys().begin()),
          end_(view->Keys().end()),
          current_(end_),
          snapshot_(group->ChangeCounter()) {}

    HRESULT QueryInterface(const GUID& riid, void** ppv) override {
        return QueryInterfaceTable(riid, ppv, {TESSARY_QI_ENTRY(IEnumerator), TESSARY_QI_ENTRY(IEnumeratorGUID)});
    }

    HRESULT Reset() override {
        try {
            std::lock_guard<CSpinWord> lock(group_->Lock());
            // Must precede any use of the iterators, since a moved counter may mean that the map
            // has been cleared and its elements are gone. A Reset does not revive such an
            // enumerator; a new one is needed.
            CheckValid();
            state_ = kBeforeFirst;
            current_ = end_;
            return S_OK;
        }
        TESSARY_CATCH_RETURN
    }

    HRESULT MoveNext() override {
        try {
            std::lock_guard<CSpinWord> lock(group_->Lock());
            CheckValid();
            // The step that reaches the end returns S_FALSE once; later calls fail with E_FAIL
            // until Reset. The iterator is therefore never moved past end_.
            if (state_ == kAfterEnd) return kAfterEnd;
            if (state_ == kBeforeFirst) {
                state_ = kOnElement;
                current_ = first_;
            } else {
                ++current_;
            }
            // Covers an empty map as well: first_ equals end_ there, so the first step already
            // ends the walk.
            if (current_ == end_) {
                state_ = kAfterEnd;
                return S_FALSE;
            }
            return S_OK;
        }
        TESSARY_CATCH_RETURN
    }

    HRESULT GetCurrent(const GUID* riid, void** ppv) override {
        try {
            GUID key{};
            // The key goes into a local, so whether the caller gave an output pointer is passed
            // separately. This lets CurrentKey check validity first and report the missing pointer
            // under the caller's own name for it.
            const HRESULT hr = CurrentKey(&key, ppv != nullptr, "ppv");
            if (hr < 0) return hr;
            TESSARY_CHECK_POINTER(riid);
            ComPtr<IValue> value;
            TESSARY_CHECK_HR(CreateReadOnlyValue(value.Put()), "CreateReadOnlyValue(&Val)");
            // The key is handed out as a read-only value of GUID type, which takes this one
            // SetValue and refuses later ones.
            TESSARY_CHECK_HR(value->SetValue(&ValueType_GUID, &key, sizeof key), "SetValueGUID(Val, mCurrent->first)");
            return value->QueryInterface(*riid, ppv);
        }
        TESSARY_CATCH_RETURN
    }

    HRESULT GetCurrentGUID(GUID* out) override {
        try {
            return CurrentKey(out, out != nullptr, "pguid");
        }
        TESSARY_CATCH_RETURN
    }

private:
    void CheckValid() const {
        if (snapshot_ != group_->ChangeCounter())
            TESSARY_THROW(E_ACCESSDENIED, "List was modified, the enumerator is invalid now");
    }

    // The current key, read under the lock (a value is made outside it). After the end:
    // E_FAIL without a report.
    HRESULT CurrentKey(GUID* key, bool outGiven, const char* outName) {
        std::lock_guard<CSpinWord> lock(group_->Lock());
        CheckValid();
        if (!outGiven) TESSARY_THROW(E_POINTER, outName);
        if (state_ == kAfterEnd) return kAfterEnd;
        // Reached before the first MoveNext and after Reset, when current_ is parked on end_.
        // Reading through it would be undefined.
        if (current_ == end_) TESSARY_THROW(E_FAIL, "Enumerator at End");
        *key = current_->first;
        return S_OK;
    }

private:
    ComPtr<IValueSet> view_;  // keeps the group alive
    ValueSetGroup* group_;
    KeyMap::iterator first_;
    KeyMap::iterator end_;
    KeyMap::iterator current_;
    uint64_t snapshot_;
    HRESULT state_ = kBeforeFirst;
};

// ---------------------------------------------------------------------------------------
// CMergedValueSet

int32_t CMergedValueSet::AddRef() { return group_->AddRef(); }
int32_t CMergedValueSet::Release() { return group_->Release(); }

// Clears the map and both counts together and then records the counter they belong to. Nothing is
// refilled here, so a caller that needs keys must go on to Validate.
void CMergedValueSet::Invalidate() {
    if (!stamped_ || stamp_ != group_->ChangeCounter()) {
        keys_.clear();
        keyCount_ = 0;
        cachedCount_ = -1;
        stamp_ = group_->ChangeCounter();
        stamped_ = true;
    }
}

void CMergedValueSet::Validate() {
    Invalidate();
    // A filled map is left untouched while the counter stands still, which is what keeps the
    // iterators of open enumerators valid.
    if (!keys_.empty()) return;
    try {
        // Hidden entries included: their keys are counted and listed.
        for (int32_t i = group_->Count() - 1; i >= 0; --i) {
            ComPtr<IEnumeratorGUID> keys;
            TESSARY_CHECK_HR(group_->EntryAt(i).set->GetEnumerator(&IID_IEnumeratorGUID, keys.PutVoid()),
                             "Values->GetEnumerator");
            for (;;) {
                const HRESULT moved = keys->MoveNext();
                TESSARY_CHECK_HR(moved, "EA->MoveNext");
                // S_FALSE marks the end of this set's keys; failures have already been thrown by
                // the check above.
                if (moved != S_OK) break;
                GUID key{};
                TESSARY_CHECK_HR(keys->GetCurrentGUID(&key), "EA->GetCurrentGUID");
                // Going from the last entry down, the first insertion of a key wins and later ones
                // change nothing. If entry 0 lists A and B and entry 1 lists B and C, then B and C
                // map to 1, A maps to 0, and the count is 3.
                if (keys_.emplace(key, i).second) ++keyCount_;
            }
        }
    } catch (...) {
        // A partly filled map would pass the test for an empty map on the next call and be taken
        // as complete, so it is dropped before the error goes on.
        keys_.clear();
        keyCount_ = 0;
        throw;
    }
}

HRESULT CMergedValueSet::GetEnumerator(const GUID* riid, void** ppv) {
    try {
        TESSARY_CHECK_POINTER(ppv);
        TESSARY_CHECK_POINTER(riid);
        ComPtr<CMergedKeyEnumerator> enumerator;
        {
            // Validation and construction share one lock, so the iterators and the counter
            // snapshot describe the same map. The pointer is declared outside the block, so if
            // QueryInterface fails, the enumerator is released without the lock held.
            std::lock_guard<CSpinWord> lock(group_->Lock());
            Validate();
            enumerator = ComPtr<CMergedKeyEnumerator>(new CMergedKeyEnumerator(this, group_));
        }
        return enumerator->QueryInterface(*riid, ppv);
    }
    TESSARY_CATCH_RETURN
}

int32_t CMergedValueSet::GetCount() {
    try {
        std::lock_guard<CSpinWord> lock(group_->Lock());
        Invalidate();
        // If Validate throws, the count stays at -1 and the next call works it out again.
        if (cachedCount_ == -1) {
            Validate();
            cachedCount_ = keyCount_;
        }
        return cachedCount_;
    }
    TESSARY_CATCH_RETURN
}

HRESULT CMergedValueSet::ContainsGUID(const GUID* key) {
    try {
        TESSARY_CHECK_POINTER(key);
        std::lock_guard<CSpinWord> lock(group_->Lock());
        return group_->Holder(*key) >= 0 ? S_OK : S_FALSE;
    }
    TESSARY_CATCH_RETURN
}

// The holder loses the key; an earlier entry that also holds it shows its value again.
HRESULT CMergedValueSet::RemoveGUID(const GUID* key) {
    try {
        TESSARY_CHECK_POINTER(key);
        std::lock_guard<CSpinWord> lock(group_->Lock());
        const int32_t holder = group_->Holder(*key);
        if (holder < 0) return S_FALSE;
        const ValueSetGroup::Entry& entry = group_->EntryAt(holder);
        // Hidden needs no test, as Holder skips such entries. Unlike a write, a removal does not
        // look for another entry: it acts on the holder or is refused.
        if (entry.flags & ValueSetGroupAccess_NotWriteable) return E_ACCESSDENIED;
        const HRESULT hr = entry.set->RemoveGUID(key);
        // Reached by any success code of the set, so open enumerators end their use even if the
        // set reports that it removed nothing.
        if (hr >= 0) group_->Advance();
        return hr;
    }
    TESSARY_CATCH_RETURN
}

HRESULT CMergedValueSet::GetValueGUID(const GUID* key, const GUID* riid, void** ppv) {
    try {
        TESSARY_CHECK_POINTER(ppv);
        TESSARY_CHECK_POINTER(key);
        std::lock_guard<CSpinWord> lock(group_->Lock());
        const int32_t holder = group_->Holder(*key);
        // A missing key is thrown with a text here, while GetValueData and GetDataType return
        // E_NOT_FOUND directly.
        if (holder < 0) TESSARY_THROW(E_NOT_FOUND, "GetValueGUID");
        const HRESULT hr = group_->EntryAt(holder).set->GetValueGUID(key, riid, ppv);
        TESSARY_CHECK_HR(hr, "GetValueGUID");
        return hr;
    }
    TESSARY_CATCH_RETURN
}

HRESULT CMergedValueSet::SetValueGUID(const GUID* key, IUnknown* value) {
    try {
        TESSARY_CHECK_POINTER(value);
        TESSARY_CHECK_POINTER(key);
        std::lock_guard<CSpinWord> lock(group_->Lock());
        // WriteTarget throws when no entry may take the key, so EntryAt gets a valid index
        // whenever it is reached.
        IValueSet* target = group_->EntryAt(group_->WriteTarget(*key)).set;
        TESSARY_CHECK_HR(target->SetValueGUID(key, value), "{ValueSet of Group}->SetValueGUID");
        group_->Advance();
        return S_OK;
    }
    TESSARY_CATCH_RETURN
}

// As with IValue, the result is a size or a negative error code and is passed on unchanged.
// Finding the holder and reading from it happen under one lock, so the entry cannot be removed
// from the group in between.
int32_t CMergedValueSet::GetValueData(const GUID* key, const GUID* type, void* buffer, int32_t size) {
    try {
        TESSARY_CHECK_POINTER(key);
        std::lock_guard<CSpinWord> lock(group_->Lock());
        const int32_t holder = group_->Holder(*key);
        if (holder < 0) return E_NOT_FOUND;
        return group_->EntryAt(holder).set->GetValueData(key, type, buffer, size);
    }
    TESSARY_CATCH_RETURN
}

HRESULT CMergedValueSet::SetValueData(const GUID* key, const GUID* type, const void* data, int32_t size) {
    try {
        TESSARY_CHECK_POINTER(key);
        std::lock_guard<CSpinWord> lock(group_->Lock());
        IValueSet* target = group_->EntryAt(group_->WriteTarget(*key)).set;
        // Advancing comes after this check, so a write that the set refuses leaves the key map and
        // open enumerators usable.
        TESSARY_CHECK_HR(target->SetValueData(key, type, data, size), "{ValueSet of Group}->SetValueData");
        group_->Advance();
        return S_OK;
    }
    TESSARY_CATCH_RETURN
}

// The type comes from the same entry that GetValueData would read, so both describe the same value
// as long as nothing changes between the two calls.
HRESULT CMergedValueSet::GetDataType(const GUID* key, GUID* type) {
    try {
        TESSARY_CHECK_POINTER(type);
        TESSARY_CHECK_POINTER(key);
        std::lock_guard<CSpinWord> lock(group_->Lock());
        const int32_t holder = group_->Holder(*key);
        if (holder < 0) return E_NOT_FOUND;
        return group_->EntryAt(holder).set->GetDataType(key, type);
    }
    TESSARY_CATCH_RETURN
}

}  // namespace

TESSARY_REGISTER_CLASS(ValueSetGroup, CLSID_ValueSetGroup, "ValueSetGroup")

}  // namespace Orvane::Tessary
