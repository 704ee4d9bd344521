/*
 * Checks a map from class id to shared instance: the first request creates, later ones share,
 * refused ids leave no entry, and clearing releases in a fixed order. The fixture gives each case
 * its own map in map_, so entries do not carry over from one case to the next; the last case reads
 * the process-wide instance instead. Sharing is judged by comparing pointers, ownership by
 * reference counts, and order by positions in the captured log. The concurrent cases let eight
 * threads ask at once and compare what they got after joining them.
 */
#include <thread>
#include <vector>

#include "TessaryTest.h"
#include "TestClasses.h"
#include "runtime/GlobalSingleton.h"

using namespace Orvane::Tessary;
using namespace TessaryTesting;

namespace {

// Most cases use a DebugSingleton: a separate instance with its own map, released at the end.
class SingletonTest : public TessaryTest {
protected:
    void SetUp() override {
        TessaryTest::SetUp();
        SetDiagnosticLevel(DebugLevel_Error);
        // A fatal failure in SetUp makes the test framework skip the body, so the cases may use
        // map_ without a null check.
        ASSERT_EQ(CreateClassObject(CLSID_DebugSingleton, &map_), S_OK);
    }
    void TearDown() override {
        // The map lets go of its instances before the base class tears down.
        map_.Reset();
        TessaryTest::TearDown();
    }
    ComPtr<IGlobalSingleton> map_;
};

// Clients find these classes by id alone, so a changed digit would cut them off; the text form is
// compared in full.
TEST(SingletonIds, AreThePublishedValues) {
    EXPECT_EQ(GuidToStdString(IID_IGlobalSingleton), "7919BC8E-CBE0-427D-9530-CBC332E7EEBE");
    EXPECT_EQ(GuidToStdString(CLSID_GlobalSingleton), "B0097FAB-7B89-4496-B509-281FBC402B56");
    EXPECT_EQ(GuidToStdString(CLSID_DebugSingleton), "0C02733F-1451-4FFF-9D66-91EC92E99083");
    EXPECT_EQ(GuidToStdString(CLSID_ObjectFactory), "1B51CDE4-D34F-4B43-9A8A-366ACC84A313");
    EXPECT_EQ(GuidToStdString(CLSID_GlobalObjectFactory), "B9C7C3DB-4E83-4C5A-BB81-C71884DC793D");
}

TEST_F(SingletonTest, FirstRequestCreatesLaterRequestsShare) {
    // The creation line is printed at trace level only; the second request uses its absence to
    // show that nothing was created.
    SetDiagnosticLevel(DebugLevel_Error | DebugLevel_Trace);
    ComPtr<ITestWidget> a, b;
    std::string out = CaptureStderrOf(
        [&] { ASSERT_EQ(map_->GetClassObject(CLSID_TestWidget, IID_ITestWidget, a.PutVoid()), S_OK); });
    EXPECT_NE(out.find("Singleton created "), std::string::npos) << out;
    EXPECT_NE(out.find("TestWidget 5E3A0D62-2C4B-4F0E-9A11-0B7C2D3E4F50 as 5E3A0D62"), std::string::npos) << out;
    out = CaptureStderrOf([&] { ASSERT_EQ(map_->GetClassObject(CLSID_TestWidget, IID_ITestWidget, b.PutVoid()), S_OK); });
    EXPECT_EQ(a.Get(), b.Get());
    EXPECT_EQ(out.find("Singleton created"), std::string::npos) << out;
    EXPECT_EQ(map_->ContainsClsid(CLSID_TestWidget), S_OK);
    // The starting point for the last check: TestBare enters the map through the failing request
    // below and not before.
    EXPECT_EQ(map_->ContainsClsid(CLSID_TestBare), S_FALSE);

    // An instance that does not offer the interface stays in the map.
    void* ppv = nullptr;
    SetDiagnosticLevel(DebugLevel_Error);
    CaptureStderrOf([&] { EXPECT_EQ(map_->GetClassObject(CLSID_TestBare, IID_ITestWidget, &ppv), E_NOINTERFACE); });
    EXPECT_EQ(map_->ContainsClsid(CLSID_TestBare), S_OK);
}

TEST_F(SingletonTest, RefusedRequests) {
    // The first two ids are turned away by the singleton itself with E_INVALIDARG. The other two
    // get as far as creation and bring back its E_NOINTERFACE.
    struct {
        GUID clsid;
        HRESULT expected;
        const char* text;
    } table[] = {
        {CLSID_GlobalSingleton, E_INVALIDARG, "CLSID_GlobalSingleton - cannot create singleton from singleton"},
        {CLSID_ObjectFactory, E_INVALIDARG,
         "CLSID_ObjectFactory is not allowd by singleton, use CLSID_GlobalObjectFactory"},
        {CLSID_GlobalObjectFactory, E_NOINTERFACE, "CreateClassObject()"},
        {CLSID_TestUnknown, E_NOINTERFACE, "CreateClassObject()"},
    };
    for (const auto& row : table) {
        void* ppv = nullptr;
        const std::string out =
            CaptureStderrOf([&] { EXPECT_EQ(map_->GetClassObject(row.clsid, IID_IUnknown, &ppv), row.expected); });
        EXPECT_NE(out.find(row.text), std::string::npos) << out;
        // A refusal must leave no entry behind, or a later request would find the id taken.
        EXPECT_EQ(map_->ContainsClsid(row.clsid), S_FALSE);
    }
    const std::string out =
        CaptureStderrOf([&] { EXPECT_EQ(map_->GetClassObject(CLSID_TestWidget, IID_IUnknown, nullptr), E_POINTER); });
    EXPECT_NE(out.find("0x80004003 ppv: Invalid pointer"), std::string::npos) << out;
}

TEST_F(SingletonTest, RegisterKeepsTheFirstObject) {
    ComPtr<ITestWidget> first, second, got;
    ASSERT_EQ(CreateClassObject(CLSID_TestWidget, &first), S_OK);
    ASSERT_EQ(CreateClassObject(CLSID_TestWidget, &second), S_OK);
    // The values tell the two widgets apart, so reading 1 through the map later proves that the
    // first one was kept.
    first->SetValue(1);
    second->SetValue(2);
    EXPECT_EQ(map_->RegisterObject(CLSID_TestWidget, first.Get()), S_OK);
    SetDiagnosticLevel(DebugLevel_Error | DebugLevel_Warning);
    // S_FALSE counts as success, so a caller has to compare with S_OK to learn that its object was
    // not taken.
    const std::string out = CaptureStderrOf([&] { EXPECT_EQ(map_->RegisterObject(CLSID_TestWidget, second.Get()), S_FALSE); });
    EXPECT_NE(out.find("-WARN- Singleton already registered: "), std::string::npos) << out;
    ASSERT_EQ(map_->GetClassObject(CLSID_TestWidget, IID_ITestWidget, got.PutVoid()), S_OK);
    EXPECT_EQ(got->GetValue(), 1);

    SetDiagnosticLevel(DebugLevel_Error);
    CaptureStderrOf([&] {
        EXPECT_EQ(map_->RegisterObject(CLSID_TestWidget, nullptr), E_POINTER);
        EXPECT_EQ(map_->RegisterObject(CLSID_GlobalSingleton, first.Get()), E_INVALIDARG);
    });
    // S_OK here also shows that the two refused registrations left the existing entry alone. The
    // second removal finds nothing and answers S_FALSE.
    EXPECT_EQ(map_->UnregisterObject(CLSID_TestWidget), S_OK);
    EXPECT_EQ(map_->UnregisterObject(CLSID_TestWidget), S_FALSE);
    EXPECT_EQ(map_->ContainsClsid(CLSID_TestWidget), S_FALSE);
}

TEST_F(SingletonTest, ClearingReleasesInAscendingClassIdOrderAndFactoryLast) {
    // Ids chosen so that byte order differs from text order.
    const GUID low = MakeGuid("00000100-0000-0000-0000-000000000000");
    // On a little-endian machine the first field of low is stored as 00 01 00 00 and that of high
    // as 01 00 00 00. By bytes low comes first, while by text high would.
    const GUID high = MakeGuid("00000001-0000-0000-0000-000000000000");
    ComPtr<ITestWidget> w1, w2, w3;
    ASSERT_EQ(CreateClassObject(CLSID_TestWidget, &w1), S_OK);
    ASSERT_EQ(CreateClassObject(CLSID_TestWidget, &w2), S_OK);
    ASSERT_EQ(CreateClassObject(CLSID_TestWidget, &w3), S_OK);
    // Registered in the opposite of the expected order, so that insertion order cannot pass for
    // sorting.
    ASSERT_EQ(map_->RegisterObject(high, w1.Get()), S_OK);
    ASSERT_EQ(map_->RegisterObject(low, w2.Get()), S_OK);
    // An ordinary widget under the factory id is enough, because the late release goes by the id
    // and not by the object.
    ASSERT_EQ(map_->RegisterObject(CLSID_GlobalObjectFactory, w3.Get()), S_OK);
    SetDiagnosticLevel(DebugLevel_Error | DebugLevel_Trace);
    const std::string out = CaptureStderrOf([&] { EXPECT_EQ(map_->ClearObjects(), S_OK); });
    const auto lock = out.find("Singleton lock object and release later: ");
    const auto first = out.find("Singleton release object ");
    const auto pLow = out.find("00000100-0000-0000-0000-000000000000");
    const auto pHigh = out.find("00000001-0000-0000-0000-000000000000");
    // A missing text gives npos, the largest value. With end known to exist, pLow < pHigh < end
    // therefore also proves that both ids were printed.
    const auto end = out.find("---\n");
    ASSERT_NE(lock, std::string::npos) << out;
    ASSERT_NE(end, std::string::npos) << out;
    EXPECT_LT(lock, first);
    EXPECT_LT(pLow, pHigh);
    EXPECT_LT(pHigh, end);
    EXPECT_EQ(map_->ContainsClsid(low), S_FALSE);
    EXPECT_EQ(map_->ContainsClsid(CLSID_GlobalObjectFactory), S_FALSE);
    // Each widget is held only by the test now.
    EXPECT_EQ(w1->AddRef(), 2);
    w1->Release();
}

TEST_F(SingletonTest, DebugSingletonsHaveIndependentMaps) {
    ComPtr<IGlobalSingleton> other;
    ASSERT_EQ(CreateClassObject(CLSID_DebugSingleton, &other), S_OK);
    ComPtr<ITestWidget> a, b;
    ASSERT_EQ(map_->GetClassObject(CLSID_TestWidget, IID_ITestWidget, a.PutVoid()), S_OK);
    ASSERT_EQ(other->GetClassObject(CLSID_TestWidget, IID_ITestWidget, b.PutVoid()), S_OK);
    EXPECT_NE(a.Get(), b.Get());
    ComPtr<IClassInfo> info;
    ASSERT_EQ(other.As(&info), S_OK);
    GUID clsid{};
    ASSERT_EQ(info->GetObjectCLSID(&clsid), S_OK);
    // A debug singleton reports the global class id and name, so class information cannot tell the
    // two kinds apart.
    EXPECT_EQ(clsid, CLSID_GlobalSingleton);
    char name[32];
    // The result is the length of the name without its terminating zero.
    EXPECT_EQ(info->GetClassName(name, sizeof name), 15);
    EXPECT_STREQ(name, "GlobalSingleton");
}

TEST_F(SingletonTest, ConcurrentFirstRequestsCreateOneInstance) {
    for (int round = 0; round < 10; ++round) {
        // Only the first request for a class can race, so each round needs a map that has not seen
        // it.
        ComPtr<IGlobalSingleton> fresh;
        ASSERT_EQ(CreateClassObject(CLSID_DebugSingleton, &fresh), S_OK);
        const int before = gTestCountedConstructed.load();
        std::vector<std::thread> threads;
        std::vector<IUnknown*> got(8, nullptr);
        for (int t = 0; t < 8; ++t) {
            threads.emplace_back([&, t] {
                fresh->GetClassObject(CLSID_TestCounted, IID_IUnknown, reinterpret_cast<void**>(&got[t]));
            });
        }
        for (auto& t : threads) t.join();
        // Threads that lose the race must get the winner's instance; building a second one and
        // discarding it would already fail here.
        EXPECT_EQ(gTestCountedConstructed.load(), before + 1);
        for (IUnknown* p : got) {
            EXPECT_EQ(p, got[0]);
            // Each successful request handed out its own reference, so there is one Release per
            // slot.
            if (p) p->Release();
        }
    }
}

TEST_F(SingletonTest, GlobalInstanceIsTheSameFromEveryThread) {
    std::vector<IGlobalSingleton*> seen(8, nullptr);
    std::vector<std::thread> threads;
    // Each thread stores into its own slot, and the vector is read only after the joins.
    for (int t = 0; t < 8; ++t) threads.emplace_back([&, t] { seen[t] = GetGlobalSingleton(); });
    for (auto& t : threads) t.join();
    for (IGlobalSingleton* s : seen) EXPECT_EQ(s, gbSingleton.load());
}

}  // namespace
