/*
 * Exercises a value-set group, an ordered list of at most eight sets with ids and access flags,
 * together with the view that presents them as one IValueSet. Reads through the view search from
 * the last entry to the first and skip hidden ones; writes go to a visible, writeable entry or are
 * refused. The fixture makes a new group and view for each test, and the tests change one side and
 * check the other. Changes made through the group or the view reach the view's key map and
 * enumerators, while a write straight into a member set does not refresh a map already built.
 */
#include <functional>
#include <string>
#include <vector>

#include "TessaryTest.h"
#include "runtime/DebugOutput.h"
#include "values/TypedAccessors.h"
#include "values/ValueSet.h"
#include "values/ValueSetGroup.h"

using namespace Orvane::Tessary;
using namespace TessaryTesting;

namespace {

// The access flags are bits and can be combined, as one case of the write table does.
constexpr int32_t kNotWriteable = ValueSetGroupAccess_NotWriteable;
constexpr int32_t kHidden = ValueSetGroupAccess_Hidden;
const GUID kKey = MakeGuid("11111111-0000-0000-0000-000000000000");
const GUID kOther = MakeGuid("22222222-0000-0000-0000-000000000000");

// Returns a value, so it can use only EXPECT; after a failure the caller gets whatever the pointer
// then holds.
ComPtr<IValueSet> NewSet() {
    ComPtr<IValueSet> set;
    EXPECT_EQ(CreateValueSet(set.Put()), S_OK);
    return set;
}

// The 4 is the number of bytes read. On a failed read v normally stays -1, which no test stores,
// so the caller's comparison fails as well.
int32_t ReadInt(IValueSet* set, const GUID& key) {
    int32_t v = -1;
    EXPECT_EQ(GetValueSINT32(set, &key, &v), 4);
    return v;
}

class ValueSetGroupTest : public TessaryTest {
protected:
    // A fatal failure here makes the test framework skip the test body, so the tests can use
    // group_ and view_ without checking them.
    void SetUp() override {
        TessaryTest::SetUp();
        ASSERT_EQ(CreateValueSetGroup(group_.Put()), S_OK);
        ASSERT_EQ(group_->GetValueSet(view_.Put()), S_OK);
    }
    // Lets go of both objects before the base class tears down; left to the member destructors,
    // that would happen only afterwards.
    void TearDown() override {
        view_.Reset();
        group_.Reset();
        TessaryTest::TearDown();
    }

    // Appends a new set with the flags, holding kKey = value when value is not negative.
    ComPtr<IValueSet> Append(int32_t flags, int32_t value = -1) {
        // The value goes in before the set joins the group, so the view does not depend on
        // noticing a direct write to a member.
        ComPtr<IValueSet> set = NewSet();
        if (value >= 0) {
            EXPECT_EQ(SetValueSINT32(set.Get(), &kKey, value), S_OK);
        }
        // Index -1 appends, and a null id asks the group to make one.
        EXPECT_EQ(group_->InsertValueSet(-1, set.Get(), nullptr, flags), S_OK);
        return set;
    }
    template <class Fn>
    HRESULT Captured(std::string* err, Fn&& call) {
        // The result is kept in a local because capturing has to stop, and its text be stored,
        // before the function returns.
        StartCapture();
        const HRESULT hr = call();
        *err = StopCapture();
        return hr;
    }
    // Gives an all-zero id when the lookup fails, along with a recorded failure.
    GUID IdAt(int32_t index) {
        GUID id{};
        EXPECT_EQ(group_->GetValueSetIDAt(index, &id), S_OK);
        return id;
    }

    ComPtr<IValueSetGroup> group_;
    ComPtr<IValueSet> view_;
};

TEST_F(ValueSetGroupTest, MadeIdsCountEveryInsert) {
    Append(0);
    Append(0);
    EXPECT_EQ(GuidToStdString(IdAt(0)), "00000001-0000-0000-0000-000000000000");
    EXPECT_EQ(GuidToStdString(IdAt(1)), "00000002-0000-0000-0000-000000000000");
    // An insert with a caller's id advances the counter too.
    const GUID given = MakeGuid("ABCDEF00-0000-0000-0000-000000000000");
    // The temporary ComPtr lets go of the set at the end of this statement, so from then on the
    // group's own reference has to keep it alive.
    ASSERT_EQ(group_->InsertValueSet(-1, NewSet().Get(), &given, 0), S_OK);
    Append(0);
    EXPECT_EQ(IdAt(2), given);
    // The insert with the given id used up number 3, so the next made id starts with 4.
    EXPECT_EQ(GuidToStdString(IdAt(3)), "00000004-0000-0000-0000-000000000000");
    EXPECT_EQ(group_->IndexOfValueSetID(&given), 2);
    const GUID unknown = MakeGuid("ABCDEF01-0000-0000-0000-000000000000");
    EXPECT_EQ(group_->IndexOfValueSetID(&unknown), -1);

    struct Case {
        const GUID* id;
        HRESULT code;
        const char* text;
    } refused[] = {{&given, E_INVALIDARG, "id already exists"}, {&GUID_Null, E_INVALIDARG, "id == GUID_Null"}};
    // A null id pointer means that the group should choose, but a pointer to GUID_Null is an
    // error, as is an id already in use.
    for (const Case& c : refused) {
        std::string err;
        EXPECT_EQ(Captured(&err, [&] { return group_->InsertValueSet(-1, NewSet().Get(), c.id, 0); }), c.code);
        EXPECT_NE(err.find(c.text), std::string::npos) << err;
    }
    std::string err;
    EXPECT_EQ(Captured(&err, [&] { return group_->InsertValueSet(-1, nullptr, nullptr, 0); }), E_POINTER);
    EXPECT_NE(err.find("valueSet"), std::string::npos) << err;
    // Three made ids and one given id; the three refused inserts added nothing.
    EXPECT_EQ(group_->GetCount(), 4);
}

TEST_F(ValueSetGroupTest, InsertPositionsAndTheEightEntryLimit) {
    ComPtr<IValueSet> a = Append(0), b = Append(0);
    // With two entries, positions 0 to 2 are valid and 2 means the end; -1 is the only negative
    // index accepted. The accepted cases run in order: index 2 gives a, b, new, and then index 0
    // gives newer, a, b, new.
    struct Case {
        int32_t index;
        HRESULT code;
    } cases[] = {{3, E_INVALIDARG}, {-2, E_INVALIDARG}, {2, S_OK}, {0, S_OK}};
    for (const Case& c : cases) {
        SCOPED_TRACE(c.index);
        ComPtr<IValueSet> set = NewSet();
        std::string err;
        EXPECT_EQ(Captured(&err, [&] { return group_->InsertValueSet(c.index, set.Get(), nullptr, 0); }), c.code);
        if (c.code == S_OK) {
            EXPECT_EQ(group_->IndexOfValueSet(set.Get()), c.index);
        } else {
            EXPECT_NE(err.find("Index out of Range"), std::string::npos) << err;
        }
    }
    // Index 0 moved both first entries up one slot.
    EXPECT_EQ(group_->IndexOfValueSet(a.Get()), 1);
    EXPECT_EQ(group_->IndexOfValueSet(b.Get()), 2);

    while (group_->GetCount() < ValueSetGroupMaxEntries) Append(0);
    // The limit is reported whatever the index, even for 8, which equals the count and would
    // otherwise be a valid place to append.
    for (int32_t index : {-1, 0, 8}) {
        SCOPED_TRACE(index);
        std::string err;
        EXPECT_EQ(Captured(&err, [&] { return group_->InsertValueSet(index, NewSet().Get(), nullptr, 0); }),
                  E_OUTOFMEMORY);
        EXPECT_NE(err.find("too many - item maximum"), std::string::npos) << err;
        EXPECT_EQ(group_->GetCount(), 8);
    }
    // The refused insert at index 0 must not have shifted the entries first.
    EXPECT_EQ(group_->IndexOfValueSet(a.Get()), 1);

    ComPtr<IValueSet> out;
    std::string err;
    // Reading needs an existing entry, so with eight entries the last valid index is 7.
    EXPECT_EQ(Captured(&err, [&] { return group_->GetValueSetAt(8, out.Put()); }), E_INVALIDARG);
    EXPECT_NE(err.find("Index out of Range"), std::string::npos) << err;
    ASSERT_EQ(group_->GetValueSetAt(1, out.Put()), S_OK);
    EXPECT_EQ(out.Get(), a.Get());
}

TEST_F(ValueSetGroupTest, ReadsGoFromTheLastEntryToTheFirst) {
    ComPtr<IValueSet> a = Append(0, 1);
    EXPECT_EQ(ReadInt(view_.Get(), kKey), 1);
    // The later entry takes over the key at once, through a view obtained before either insert.
    ComPtr<IValueSet> b = Append(0, 2);
    EXPECT_EQ(ReadInt(view_.Get(), kKey), 2);
    ComPtr<IValue> stored;
    ASSERT_EQ(view_->GetValueGUID(&kKey, &IID_IValue, stored.PutVoid()), S_OK);
    ComPtr<IValue> inB;
    ASSERT_EQ(b->GetValueGUID(&kKey, &IID_IValue, inB.PutVoid()), S_OK);
    // The same pointer proves that the view hands out the object stored in b, not a copy of it.
    EXPECT_EQ(stored.Get(), inB.Get());
    GUID type{};
    EXPECT_EQ(view_->GetDataType(&kKey, &type), S_OK);
    EXPECT_EQ(type, ValueType_SINT32);

    // A missing key: reported by GetValueGUID alone.
    std::string err;
    // A length query for an absent key still answers with an error, not with a length of 0.
    EXPECT_EQ(Captured(&err, [&] { return view_->GetValueData(&kOther, &ValueType_SINT32, nullptr, 0); }),
              E_NOT_FOUND);
    EXPECT_EQ(Captured(&err, [&] { return view_->GetDataType(&kOther, &type); }), E_NOT_FOUND);
    EXPECT_EQ(err, "");
    EXPECT_EQ(Captured(&err, [&] { return view_->GetValueGUID(&kOther, &IID_IValue, stored.PutVoid()); }),
              E_NOT_FOUND);
    EXPECT_NE(err.find("GetValueGUID"), std::string::npos) << err;
    EXPECT_EQ(view_->ContainsGUID(&kOther), S_FALSE);
}

// A key held in a not-writeable entry is overridden in the next writeable entry above it;
// removing it there shows the lower value again.
TEST_F(ValueSetGroupTest, WritesOverrideANotWriteableHolder) {
    ComPtr<IValueSet> a = Append(kNotWriteable, 1);
    ComPtr<IValueSet> b = Append(0);
    EXPECT_EQ(ReadInt(view_.Get(), kKey), 1);
    // Entry 0 holds the key but may not be written, so the value goes to entry 1, which is also
    // searched first on reads.
    ASSERT_EQ(SetValueSINT32(view_.Get(), &kKey, 5), S_OK);
    EXPECT_EQ(ReadInt(b.Get(), kKey), 5);
    EXPECT_EQ(ReadInt(a.Get(), kKey), 1);
    EXPECT_EQ(ReadInt(view_.Get(), kKey), 5);
    // Removal takes the copy from the writeable entry only, which uncovers the 1 below.
    ASSERT_EQ(view_->RemoveGUID(&kKey), S_OK);
    EXPECT_EQ(b->ContainsGUID(&kKey), S_FALSE);
    EXPECT_EQ(ReadInt(view_.Get(), kKey), 1);
    std::string err;
    // The only holder left is not writeable, so removal is refused, and without any debug text.
    EXPECT_EQ(Captured(&err, [&] { return view_->RemoveGUID(&kKey); }), E_ACCESSDENIED);
    EXPECT_EQ(err, "");
    // A key nobody holds is no error: S_FALSE tells this apart from the refusal above.
    EXPECT_EQ(view_->RemoveGUID(&kOther), S_FALSE);
}

// Which entry receives a write of a key. An entry marked not writeable never does, and a
// writeable entry is never passed over because of its neighbour's flags.
TEST_F(ValueSetGroupTest, WriteRuleChoosesAWriteableVisibleEntry) {
    // A write must be visible to the next read, which explains two mirrored cases. With the key in
    // a not writeable entry 0, writeable entry 1 receives it, since reads reach entry 1 first.
    // With the key in a not writeable entry 1, a value put in entry 0 would stay covered, so the
    // write is refused. Hidden copies cover nothing and are ignored.
    struct Case {
        const char* name;
        std::vector<int32_t> flags;
        // Must be as long as flags, because both are read with the same index.
        std::vector<bool> holds;  // which entries hold kKey beforehand
        int32_t receiver;         // -1: refused
    } cases[] = {
        {"empty group", {}, {}, -1},
        {"only entry not writeable", {kNotWriteable}, {false}, -1},
        {"new key goes to the last entry", {0, 0}, {false, false}, 1},
        {"hidden last entry is passed over", {0, kHidden}, {false, false}, 0},
        {"not writeable below a hidden entry", {kNotWriteable, kHidden}, {false, false}, -1},
        {"writeable below a hidden, not writeable entry", {0, kHidden | kNotWriteable}, {false, false}, 0},
        {"writeable below a not writeable entry", {0, kNotWriteable}, {false, false}, 0},
        {"held key is written where it is held", {0, 0}, {true, false}, 0},
        {"held in a not writeable entry", {kNotWriteable, 0}, {true, false}, 1},
        {"held above every writeable entry", {0, kNotWriteable}, {false, true}, -1},
        {"held under a hidden copy", {0, kHidden}, {true, true}, 0},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        // The group is emptied for each case but the view is kept, so one view has to follow every
        // layout.
        ASSERT_EQ(group_->Clear(), S_OK);
        std::vector<ComPtr<IValueSet>> sets;
        // Holders start with 1 and the writes use 9, so an entry that was written by mistake can
        // be told from one left alone.
        for (size_t i = 0; i < c.flags.size(); ++i) sets.push_back(Append(c.flags[i], c.holds[i] ? 1 : -1));

        // The first pass writes through the typed accessor, the second with a value object. The
        // second starts from what the first left behind: the receiver now holds the key and must
        // be chosen again.
        for (int write = 0; write < 2; ++write) {
            std::string err;
            const HRESULT hr = Captured(&err, [&] {
                if (write == 0) return SetValueSINT32(view_.Get(), &kKey, 9);
                ComPtr<IValue> v;
                CreateValue(v.Put());
                SetValueSINT32(v.Get(), 9);
                return view_->SetValueGUID(&kKey, v.Get());
            });
            if (c.receiver < 0) {
                EXPECT_EQ(hr, E_ACCESSDENIED);
                // Both write paths report the refusal with the same text.
                EXPECT_NE(err.find("ValueSetGroup without writeable ValueSets"), std::string::npos) << err;
                // A refused write must not add the key to an entry or take it from one.
                for (size_t i = 0; i < sets.size(); ++i)
                    EXPECT_EQ(sets[i]->ContainsGUID(&kKey), c.holds[i] ? S_OK : S_FALSE);
                continue;
            }
            ASSERT_EQ(hr, S_OK);
            // Looks at each entry, so a write that also reached a second one would be caught.
            for (size_t i = 0; i < sets.size(); ++i) {
                if (static_cast<int32_t>(i) == c.receiver) {
                    EXPECT_EQ(ReadInt(sets[i].Get(), kKey), 9);
                } else if (c.holds[i]) {
                    EXPECT_EQ(ReadInt(sets[i].Get(), kKey), 1);
                } else {
                    EXPECT_EQ(sets[i]->ContainsGUID(&kKey), S_FALSE);
                }
            }
            // Reading back through the view shows that no visible entry above the receiver covers
            // the new value.
            EXPECT_EQ(ReadInt(view_.Get(), kKey), 9);
        }
    }
}

TEST_F(ValueSetGroupTest, HiddenEntriesAreInvisibleToLookupsButCountedAndListed) {
    ComPtr<IValueSet> a = Append(0, 1);
    ComPtr<IValueSet> hidden = Append(kHidden);
    // The hidden set is filled directly, but before the view first counts or lists its keys, so
    // both keys are included there.
    ASSERT_EQ(SetValueSINT32(hidden.Get(), &kKey, 2), S_OK);
    ASSERT_EQ(SetValueSINT32(hidden.Get(), &kOther, 3), S_OK);

    // The hidden entry is last and would answer 2 if it were not skipped.
    EXPECT_EQ(ReadInt(view_.Get(), kKey), 1);
    EXPECT_EQ(view_->ContainsGUID(&kOther), S_FALSE);
    int32_t v = 0;
    EXPECT_EQ(GetValueSINT32(view_.Get(), &kOther, &v), E_NOT_FOUND);
    // A key held twice counts once.
    EXPECT_EQ(view_->GetCount(), 2);
    ComPtr<IEnumeratorGUID> keys;
    ASSERT_EQ(view_->GetEnumerator(&IID_IEnumeratorGUID, keys.PutVoid()), S_OK);
    std::vector<GUID> listed;
    while (keys->MoveNext() == S_OK) {
        GUID g{};
        ASSERT_EQ(keys->GetCurrentGUID(&g), S_OK);
        listed.push_back(g);
    }
    EXPECT_EQ(listed, (std::vector<GUID>{kKey, kOther}));
    // A write of the listed key goes to the visible entry, not the hidden one.
    ASSERT_EQ(SetValueSINT32(view_.Get(), &kOther, 4), S_OK);
    EXPECT_EQ(ReadInt(a.Get(), kOther), 4);
    EXPECT_EQ(ReadInt(hidden.Get(), kOther), 3);
}

TEST_F(ValueSetGroupTest, ChangesInvalidateViewEnumeratorsAndRebuildTheKeyMap) {
    ComPtr<IValueSet> a = Append(0, 1);
    ComPtr<IValueSet> replacement = NewSet();
    ASSERT_EQ(SetValueSINT32(replacement.Get(), &kOther, 1), S_OK);
    // Taken before any change, because the last two steps address this entry by its id.
    const GUID id = IdAt(0);

    // The steps build on each other and must stay in this order. Entry 0 starts with kKey; the
    // write adds kOther for 2, the empty insert and the flag change keep 2, and the removal leaves
    // 1. The replacement brings in a set holding just kOther, still 1, and removing that entry
    // leaves only the empty one, 0.
    struct Change {
        const char* name;
        std::function<HRESULT()> run;
        int32_t countAfter;
    } changes[] = {
        {"write through the view", [&] { return SetValueSINT32(view_.Get(), &kOther, 2); }, 2},
        {"insert", [&] { return group_->InsertValueSet(-1, NewSet().Get(), nullptr, 0); }, 2},
        {"access flags", [&] { return group_->SetValueSetAccessFlagsAt(1, kNotWriteable, kNotWriteable); }, 2},
        {"remove through the view", [&] { return view_->RemoveGUID(&kOther); }, 1},
        // Replacing an entry's set moves the change counter, so the map follows the new set.
        {"replace an entry's set", [&] { return group_->SetValueGUID(&id, replacement.Get()); }, 1},
        {"remove an entry", [&] { return group_->RemoveGUID(&id); }, 0},
    };
    for (const Change& change : changes) {
        SCOPED_TRACE(change.name);
        // Makes the view build its key map before the change, so the count afterwards tests a
        // rebuild and not a first build.
        view_->GetCount();
        ComPtr<IEnumerator> e;
        ASSERT_EQ(view_->GetEnumerator(&IID_IEnumerator, e.PutVoid()), S_OK);
        ASSERT_EQ(change.run(), S_OK);
        std::string err;
        EXPECT_EQ(Captured(&err, [&] { return e->MoveNext(); }), E_ACCESSDENIED);
        EXPECT_NE(err.find("List was modified, the enumerator is invalid now"), std::string::npos) << err;
        // Reset does not revive an outdated enumerator; a new one has to be fetched.
        EXPECT_EQ(Captured(&err, [&] { return e->Reset(); }), E_ACCESSDENIED);
        EXPECT_EQ(view_->GetCount(), change.countAfter);
    }
    // kKey left together with the set that was replaced.
    EXPECT_EQ(view_->ContainsGUID(&kKey), S_FALSE);

    // A change made to a member directly is not seen by the kept map.
    ComPtr<IValueSet> member = Append(0);
    // This call builds the map while the new member is still empty; without it the direct write
    // below would come before the map.
    EXPECT_EQ(view_->GetCount(), 0);
    ASSERT_EQ(SetValueSINT32(member.Get(), &kKey, 1), S_OK);
    EXPECT_EQ(view_->GetCount(), 0);
    // Counting relies on the kept map, but a lookup asks the member sets themselves, so it finds
    // the new key at once.
    EXPECT_EQ(view_->ContainsGUID(&kKey), S_OK);
}

TEST_F(ValueSetGroupTest, EnumeratorProtocolAndCurrentValues) {
    Append(0, 1);
    ComPtr<IEnumerator> e;
    ASSERT_EQ(view_->GetEnumerator(&IID_IEnumerator, e.PutVoid()), S_OK);
    ComPtr<IValue> current;
    std::string err;
    // Before the first MoveNext there is no current key, and asking for one is an error.
    EXPECT_EQ(Captured(&err, [&] { return e->GetCurrent(&IID_IValue, current.PutVoid()); }), E_FAIL);
    EXPECT_NE(err.find("Enumerator at End"), std::string::npos) << err;
    ASSERT_EQ(e->MoveNext(), S_OK);
    ASSERT_EQ(e->GetCurrent(&IID_IValue, current.PutVoid()), S_OK);
    GUID g{};
    // The current item is a value object holding the key, not the value stored under it; 16 is the
    // size of a GUID in bytes.
    EXPECT_EQ(GetValueGUID(current.Get(), &g), 16);
    EXPECT_EQ(g, kKey);
    // The end is announced once with S_FALSE; moving again after that is a failure.
    EXPECT_EQ(e->MoveNext(), S_FALSE);
    EXPECT_EQ(Captured(&err, [&] { return e->MoveNext(); }), E_FAIL);
    EXPECT_EQ(Captured(&err, [&] { return e->GetCurrent(&IID_IValue, current.PutVoid()); }), E_FAIL);
    EXPECT_EQ(err, "");
    // Goes back to before the first key, which works here because nothing in the group has
    // changed.
    ASSERT_EQ(e->Reset(), S_OK);
    EXPECT_EQ(e->MoveNext(), S_OK);
}

TEST_F(ValueSetGroupTest, GroupAsADictionaryOfEntries) {
    ComPtr<IValueSet> a = Append(kNotWriteable | 0x40), b = Append(0), c = Append(0);
    const GUID idB = IdAt(1);
    int32_t flags = 0;
    ASSERT_EQ(group_->GetValueSetAccessFlagsAt(0, &flags), S_OK);
    EXPECT_EQ(flags, kNotWriteable | 0x40);
    // The last argument is the mask of bits to change. Both named flags are in it, so not
    // writeable is cleared and hidden is set, while 0x40 lies outside and survives.
    ASSERT_EQ(group_->SetValueSetAccessFlagsAt(0, kHidden, kNotWriteable | kHidden), S_OK);
    ASSERT_EQ(group_->GetValueSetAccessFlagsAt(0, &flags), S_OK);
    EXPECT_EQ(flags, kHidden | 0x40);

    EXPECT_EQ(group_->ContainsGUID(&idB), S_OK);
    ComPtr<IValueSet> got;
    ASSERT_EQ(group_->GetValueGUID(&idB, &IID_IValueSet, got.PutVoid()), S_OK);
    EXPECT_EQ(got.Get(), b.Get());
    ASSERT_EQ(group_->RemoveGUID(&idB), S_OK);
    EXPECT_EQ(group_->GetCount(), 2);
    // Removing the middle entry moves c down from index 2 to 1.
    EXPECT_EQ(group_->IndexOfValueSet(c.Get()), 1);
    EXPECT_EQ(group_->ContainsGUID(&idB), S_FALSE);
    // Removing an unknown id succeeds here, whereas the view answers S_FALSE for an unknown key.
    EXPECT_EQ(group_->RemoveGUID(&idB), S_OK);
    EXPECT_EQ(group_->GetValueGUID(&idB, &IID_IValueSet, got.PutVoid()), E_NOT_FOUND);

    // SetValueGUID of an unknown id appends with flags 0; of a known one replaces the set.
    ComPtr<IValueSet> d = NewSet();
    // The id is free again after the removal, so this appends behind a and c, at index 2.
    ASSERT_EQ(group_->SetValueGUID(&idB, d.Get()), S_OK);
    EXPECT_EQ(group_->IndexOfValueSetID(&idB), 2);
    ASSERT_EQ(group_->GetValueSetAccessFlagsAt(2, &flags), S_OK);
    EXPECT_EQ(flags, 0);
    std::string err;
    ComPtr<IValue> notASet;
    ASSERT_EQ(CreateValue(notASet.Put()), S_OK);
    // The id exists now, so this would replace the set, but the object is not an IValueSet and is
    // refused.
    EXPECT_EQ(Captured(&err, [&] { return group_->SetValueGUID(&idB, notASet.Get()); }), E_NOINTERFACE);
    EXPECT_NE(err.find("value must be IValueSet"), std::string::npos) << err;

    EXPECT_EQ(Captured(&err, [&] { return group_->AddGUID(&idB); }), E_NOT_SUPPORTED_BY_INSTANCE);
    EXPECT_NE(err.find("AddGUID not supported by IValueSetGroup"), std::string::npos) << err;
    // Group and view refuse the same call with different codes and texts, so the two faces can be
    // told apart.
    EXPECT_EQ(Captured(&err, [&] { return view_->AddGUID(&idB); }), E_NOTIMPL);
    EXPECT_NE(err.find("AddGUID not supported by IValueSet"), std::string::npos) << err;
    void* out = nullptr;
    EXPECT_EQ(Captured(&err, [&] { return group_->GetEnumerator(&IID_IEnumerator, &out); }), E_NOTIMPL);
    EXPECT_EQ(Captured(&err, [&] { return view_->Clear(); }), E_NOTIMPL);
    EXPECT_NE(err.find("T_ValueSet"), std::string::npos) << err;
    EXPECT_EQ(group_->IsReadOnly(), S_OK);
    // The answer is yes even though a write through the view succeeds when a writeable entry takes
    // it, so it does not predict the result of a write.
    EXPECT_EQ(view_->IsReadOnly(), S_OK);

    ASSERT_EQ(group_->Clear(), S_OK);
    EXPECT_EQ(group_->GetCount(), 0);
    EXPECT_EQ(view_->GetCount(), 0);
}

TEST_F(ValueSetGroupTest, ViewSharesTheGroupsLifeButAnswersAsAValueSet) {
    ComPtr<IClassInfo> groupInfo, viewInfo;
    ASSERT_EQ(group_.As(&groupInfo), S_OK);
    ASSERT_EQ(view_.As(&viewInfo), S_OK);
    GUID clsid{};
    char name[32] = {};
    ASSERT_EQ(groupInfo->GetObjectCLSID(&clsid), S_OK);
    EXPECT_EQ(GuidToStdString(clsid), "72C63FBC-8B21-4F9D-A5EB-192500F322F0");
    // The returned length leaves out the terminating zero: 13 characters here, 8 for the view's
    // name.
    EXPECT_EQ(groupInfo->GetClassName(name, sizeof name), 13);
    EXPECT_STREQ(name, "ValueSetGroup");
    ASSERT_EQ(viewInfo->GetObjectCLSID(&clsid), S_OK);
    EXPECT_EQ(clsid, CLSID_ValueSet);
    EXPECT_EQ(viewInfo->GetClassName(name, sizeof name), 8);
    EXPECT_STREQ(name, "ValueSet");
    EXPECT_EQ(GuidToStdString(IID_IValueSetGroup), "082D5CAD-07D3-4589-8E4D-67AF198F8563");

    // The view has its own identity; a reference to it keeps the group alive.
    ComPtr<IUnknown> viewId, groupId;
    ASSERT_EQ(view_->QueryInterface(IID_IUnknown, viewId.PutVoid()), S_OK);
    ASSERT_EQ(group_->QueryInterface(IID_IUnknown, groupId.PutVoid()), S_OK);
    // COM requires one object to return the same IUnknown pointer each time, so different pointers
    // mean separate identities.
    EXPECT_NE(viewId.Get(), groupId.Get());
    ComPtr<IUnknown> noGroupFace;
    EXPECT_EQ(view_->QueryInterface(IID_IValueSetGroup, noGroupFace.PutVoid()), E_NOINTERFACE);
    Append(0, 3);
    // These two pointers refer to the group as well. They have to go along with group_, or they
    // would keep it alive and the last read would prove nothing about the view.
    groupInfo.Reset();
    groupId.Reset();
    group_.Reset();
    EXPECT_EQ(ReadInt(view_.Get(), kKey), 3);
}

}  // namespace
