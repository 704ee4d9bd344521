/*
 * Checks the tree of value sets that Envarc holders reach by GUID, starting from one root shared
 * by the process. The fixture keeps that root in root_, so a test can compare the set a holder
 * obtained with the set stored in the root under the same key. The root outlives a single test, so
 * it has to exist before the base class SetUp runs, and the fixture drops its references before
 * the base class TearDown. The tests go from the null key through sub-keys made on demand, the
 * group set and the GPU switch to threads racing for one absent key.
 */
#include <atomic>
#include <functional>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "EnvarcRootScope.h"
#include "TessaryTest.h"
#include "runtime/DebugOutput.h"
#include "runtime/Envarc.h"
#include "runtime/GlobalSingleton.h"
#include "values/TypedAccessors.h"
#include "values/ValueSet.h"

using namespace Orvane::Tessary;
using namespace TessaryTesting;

namespace {

const GUID kSubKey = MakeGuid("E1000001-0000-0000-0000-000000000000");
const GUID kOtherKey = MakeGuid("E1000002-0000-0000-0000-000000000000");

// The root set lives in the global singleton for the rest of the process: it is made
// before the baseline, and its entries are put back as they were after every test.
class EnvarcTest : public TessaryTest {
protected:
    void SetUp() override {
        ASSERT_GE(Library_Initialize(), 0);
        envarc_.emplace();
        root_ = ComPtr<IValueSet>(envarc_->Root());
        ASSERT_NE(root_.Get(), nullptr);
        TessaryTest::SetUp();
    }
    void TearDown() override {
        // Undoes SetUp in a fixed order: first the reference to the set, then the scope, and the
        // base class last, when the fixture holds neither.
        root_.Reset();
        envarc_.reset();
        TessaryTest::TearDown();
    }
    // Optional, so that the scope is built after Library_Initialize and not together with the
    // fixture object.
    std::optional<EnvarcRootScope> envarc_;
    ComPtr<IValueSet> root_;
};

TEST_F(EnvarcTest, IdsAreFixed) {
    EXPECT_EQ(GuidToStdString(CLSID_Envarc), "F8F73952-B2D1-46B3-BDA6-2924F0EBFD68");
    EXPECT_EQ(GuidToStdString(EnvarcKey_GpuEnabled), "DD1B8D49-7594-4B97-A730-37D9B4571F1F");
    EXPECT_EQ(GuidToStdString(EnvarcKey_Group), "B69BB9A1-BE34-47AA-B1CA-E2CC97D89D67");
}

TEST_F(EnvarcTest, NullKeyGivesTheSharedRoot) {
    Envarc first, second;
    EXPECT_TRUE(first.IsEmpty());
    EXPECT_EQ(first.Obtain(GUID_Null), S_OK);
    EXPECT_EQ(second.Obtain(GUID_Null), S_OK);
    EXPECT_EQ(first.Get(), root_.Get());
    EXPECT_EQ(second.Get(), root_.Get());
    ComPtr<IClassInfo> info;
    ASSERT_EQ(root_.As(&info), S_OK);
    GUID clsid{};
    ASSERT_EQ(info->GetObjectCLSID(&clsid), S_OK);
    EXPECT_EQ(clsid, CLSID_ValueSet);
}

TEST_F(EnvarcTest, AbsentSubKeyIsMadeOnceAndAFilledHolderStaysAsItIs) {
    EXPECT_EQ(root_->ContainsGUID(&kSubKey), S_FALSE);
    Envarc holder;
    ASSERT_EQ(holder.Obtain(kSubKey), S_OK);
    ASSERT_FALSE(holder.IsEmpty());
    EXPECT_EQ(holder->GetCount(), 0);
    EXPECT_EQ(root_->ContainsGUID(&kSubKey), S_OK);
    ComPtr<IValueSet> stored;
    ASSERT_EQ(root_->GetValueGUID(&kSubKey, &IID_IValueSet, stored.PutVoid()), S_OK);
    EXPECT_EQ(holder.Get(), stored.Get());

    Envarc again;
    ASSERT_EQ(again.Obtain(kSubKey), S_OK);
    EXPECT_EQ(again.Get(), holder.Get());

    // A filled holder answers 0 and keeps its set, also for another key.
    EXPECT_EQ(holder.Obtain(kOtherKey), S_OK);
    EXPECT_EQ(holder.Get(), stored.Get());
    // Had the filled holder looked kOtherKey up, the set would have been made on the spot. S_FALSE
    // shows that it returned before touching the root. After Release the same call does make it.
    EXPECT_EQ(root_->ContainsGUID(&kOtherKey), S_FALSE);
    holder.Release();
    EXPECT_TRUE(holder.IsEmpty());
    ASSERT_EQ(holder.Obtain(kOtherKey), S_OK);
    EXPECT_NE(holder.Get(), stored.Get());

    // Sub-sets of sub-sets.
    Envarc nested;
    // This entry goes into the stored set. The kOtherKey made in the root above is a separate one,
    // since a key is unique only within its parent.
    ASSERT_EQ(nested.ObtainSubKey(stored.Get(), kOtherKey), S_OK);
    EXPECT_EQ(stored->ContainsGUID(&kOtherKey), S_OK);
    // Starts as S_OK, so the check at the end also fails when nothing is thrown.
    HRESULT refused = S_OK;
    {
        StartCapture();
        try {
            Envarc none;
            // A null parent is reported by a thrown IException pointer, not by a return code. The
            // handler has to release that object after reading its code.
            none.ObtainSubKey(nullptr, kOtherKey);
        } catch (IException* e) {
            refused = e->GetHResult();
            e->Release();
        }
        StopCapture();
    }
    EXPECT_EQ(refused, E_INVALIDARG);
}

TEST_F(EnvarcTest, GroupSubKeyLivesUnderTheGroupSet) {
    Envarc holder;
    ASSERT_EQ(holder.Obtain(GUID_Null), S_OK);
    // Unlike Obtain, this call replaces the content of a filled holder: it goes in with the root
    // and comes out with the set at root, EnvarcKey_Group, kSubKey.
    ASSERT_EQ(Envarc::ObtainGroupSubKey(holder, kSubKey), S_OK);
    ComPtr<IValueSet> group;
    ASSERT_EQ(root_->GetValueGUID(&EnvarcKey_Group, &IID_IValueSet, group.PutVoid()), S_OK);
    ComPtr<IValueSet> inGroup;
    ASSERT_EQ(group->GetValueGUID(&kSubKey, &IID_IValueSet, inGroup.PutVoid()), S_OK);
    EXPECT_EQ(holder.Get(), inGroup.Get());
    EXPECT_EQ(root_->ContainsGUID(&kSubKey), S_FALSE);
}

// Just a stored boolean false switches the GPU off. The last row stores the integer 0, which is no
// boolean and so still reads as enabled.
TEST_F(EnvarcTest, GpuSwitchReadsAsEnabledUnlessItIsFalse) {
    struct Case {
        const char* name;
        std::function<void()> store;
        bool enabled;
    } cases[] = {
        {"absent", [] {}, true},
        {"true", [&] { SetValueBool(root_.Get(), &EnvarcKey_GpuEnabled, true); }, true},
        {"false", [&] { SetValueBool(root_.Get(), &EnvarcKey_GpuEnabled, false); }, false},
        {"not a boolean", [&] { SetValueSINT32(root_.Get(), &EnvarcKey_GpuEnabled, 0); }, true},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        // Clears what the previous row stored, so that a row sees its own value alone.
        root_->RemoveGUID(&EnvarcKey_GpuEnabled);
        c.store();
        EXPECT_EQ(IsEnvarcGpuEnabled(), c.enabled);
    }
}

// Callers that obtain the same absent key at once all get the one set that was made.
TEST_F(EnvarcTest, ConcurrentObtainsOfAnAbsentKeyShareOneSet) {
    constexpr int kThreads = 8;
    std::vector<IValueSet*> got(kThreads, nullptr);
    std::vector<Envarc> holders(kThreads);
    std::atomic<int> ready{0};
    std::vector<std::thread> threads;
    for (int i = 0; i < kThreads; ++i) {
        threads.emplace_back([&, i] {
            // A start gate: no thread goes on to Obtain before all eight have counted themselves
            // in, which makes the calls overlap. After that a thread writes to its own slots
            // alone, so the vectors need no lock.
            ready.fetch_add(1);
            while (ready.load() < kThreads) std::this_thread::yield();
            holders[static_cast<size_t>(i)].Obtain(kSubKey);
            got[static_cast<size_t>(i)] = holders[static_cast<size_t>(i)].Get();
        });
    }
    for (auto& t : threads) t.join();
    ComPtr<IValueSet> stored;
    ASSERT_EQ(root_->GetValueGUID(&kSubKey, &IID_IValueSet, stored.PutVoid()), S_OK);
    for (IValueSet* set : got) EXPECT_EQ(set, stored.Get());
}

}  // namespace
