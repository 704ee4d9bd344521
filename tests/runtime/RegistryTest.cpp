/*
 * Checks that creating objects by class id gives exact result codes, reference counts and stderr
 * lines, and that starting and stopping the framework builds and releases its objects. The
 * RegistryTest cases expect a running framework and also query its class table through
 * gbComServer; the Lifecycle cases start and stop it themselves. Log lines are compared with
 * captured stderr, so the diagnostic level in force at the call decides what can be found. The
 * gTestWidgetDestroyed counter is shared by the whole process, so a reading before is compared
 * with one after. Two bootstrap nodes are queued during static initialisation and walked later
 * into a fake registry.
 */
#include <algorithm>
#include <thread>
#include <vector>

#include "TessaryTest.h"
#include "TestClasses.h"
#include "runtime/GlobalSingleton.h"
#include "values/CollectionInterfaces.h"

using namespace Orvane::Tessary;
using namespace TessaryTesting;

namespace {

// The refusal lines are checked: errors are printed.
class RegistryTest : public TessaryTest {
protected:
    // The base set-up goes first, so the error level chosen here is the one the test body starts
    // with, whatever the base sets.
    void SetUp() override {
        TessaryTest::SetUp();
        SetDiagnosticLevel(DebugLevel_Error);
    }
};

TEST_F(RegistryTest, UnknownClassIsRefusedWithAnErrorLine) {
    // The non-null start value shows that a refusal writes null to the output; from a null start
    // the check below would pass even if ppv were left alone.
    void* ppv = reinterpret_cast<void*>(0x1);
    const std::string out =
        CaptureStderrOf([&] { EXPECT_EQ(CreateClassObject(CLSID_TestUnknown, IID_IUnknown, &ppv), E_NOINTERFACE); });
    EXPECT_EQ(ppv, nullptr);
    EXPECT_NE(out.find("-ERROR- No such class available: CLSID 5E3A0D66-2C4B-4F0E-9A11-0B7C2D3E4F50\n"),
              std::string::npos)
        << out;
}

TEST_F(RegistryTest, RefusedInterfaceDestroysTheNewObject) {
    const int destroyed = gTestWidgetDestroyed.load();
    void* ppv = nullptr;
    // The refused interface is logged as a warning, so warnings have to be switched on before the
    // capture.
    SetDiagnosticLevel(DebugLevel_Error | DebugLevel_Warning);
    const std::string out =
        CaptureStderrOf([&] { EXPECT_EQ(CreateClassObject(CLSID_TestWidget, IID_IDisposable, &ppv), E_NOINTERFACE); });
    EXPECT_EQ(ppv, nullptr);
    // The widget is built before its interface is asked for. One more destruction and an unchanged
    // live count show that the refusal gives the new object back.
    EXPECT_EQ(gTestWidgetDestroyed.load(), destroyed + 1);
    EXPECT_EQ(GetLiveObjectCount(), baselineObjects_);
    EXPECT_NE(out.find("-WARN- No such interface available: TestWidget - CLSID 5E3A0D62-2C4B-4F0E-9A11-0B7C2D3E4F50, "
                       "IID 2146D096-446C-422F-B100-90625B6A8727\n"),
              std::string::npos)
        << out;
}

TEST_F(RegistryTest, CreatorFailurePassesItsCode) {
    void* ppv = nullptr;
    // The creator's own E_OUTOFMEMORY comes back, not the E_NOINTERFACE that stands for an unknown
    // class or a refused interface.
    const std::string out =
        CaptureStderrOf([&] { EXPECT_EQ(CreateClassObject(CLSID_TestFailing, IID_IUnknown, &ppv), E_OUTOFMEMORY); });
    EXPECT_NE(out.find("Create Object failed: TestFailing - CLSID 5E3A0D64-2C4B-4F0E-9A11-0B7C2D3E4F50\n"),
              std::string::npos)
        << out;
}

TEST_F(RegistryTest, CreationHandsOutExactlyOneReference) {
    ComPtr<ITestWidget> w;
    ASSERT_EQ(CreateClassObject(CLSID_TestWidget, &w), S_OK);
    EXPECT_EQ(GetLiveObjectCount(), baselineObjects_ + 1);
    // AddRef answers the new count, so 2 means that creation left a single reference, the one w
    // holds. The Release must follow, or w would no longer be the last owner.
    EXPECT_EQ(w->AddRef(), 2);
    EXPECT_EQ(w->Release(), 1);
    ComPtr<ITestWidget> other;
    ASSERT_EQ(CreateClassObject(CLSID_TestWidget, &other), S_OK);
    EXPECT_NE(other.Get(), w.Get());
    const std::string out =
        CaptureStderrOf([] { EXPECT_EQ(CreateClassObject(CLSID_TestWidget, IID_IUnknown, nullptr), E_POINTER); });
    // The whole output is compared, so an additional line would fail the test as well.
    EXPECT_EQ(out, "Tessary: CreateClassObject: invalid pointer 'ppv' [Build-StaticLib]\n");
}

TEST_F(RegistryTest, TableIsSortedByStoredBytesAndAnswersRangeQueries) {
    CComServer* server = gbComServer.load();
    ASSERT_NE(server, nullptr);
    const int32_t count = server->GetClassCount();
    // A lower bound, so that registering further classes does not break the test.
    ASSERT_GE(count, 6);
    std::vector<GUID> ids(static_cast<size_t>(count));
    ASSERT_EQ(server->GetClassIDs(0, static_cast<uint32_t>(count), ids.data()), S_OK);
    EXPECT_TRUE(std::is_sorted(ids.begin(), ids.end(), GuidLess()));
    // An empty range succeeds even with a null buffer, because there is nothing to write.
    EXPECT_EQ(server->GetClassIDs(0, 0, nullptr), S_OK);
    GUID one;
    // A start equal to the count is already one past the last entry. In the next call the start is
    // valid, but 1 + count ends one entry beyond the table.
    EXPECT_EQ(server->GetClassIDs(static_cast<uint32_t>(count), 1, &one), E_INVALIDARG);
    EXPECT_EQ(server->GetClassIDs(1, static_cast<uint32_t>(count), ids.data()), E_INVALIDARG);
    // In 32-bit arithmetic 0xFFFFFFFF + 2 is 1, which a plain comparison of the sum with the count
    // would accept.
    EXPECT_EQ(server->GetClassIDs(0xFFFFFFFFu, 2, ids.data()), E_INVALIDARG);  // no wrap-around

    EXPECT_EQ(server->ContainsClass(CLSID_TestWidget), S_OK);
    // S_FALSE is a success code, so a caller has to compare with S_OK and not just test for
    // failure.
    EXPECT_EQ(server->ContainsClass(CLSID_TestUnknown), S_FALSE);
    EXPECT_EQ(server->ContainsClass(CLSID_GlobalSingleton), S_OK);

    // GetClassIDs and GetClassNameAt index the same table, so the position found in ids serves as
    // the index for the name.
    const auto at = std::find(ids.begin(), ids.end(), CLSID_TestWidget) - ids.begin();
    char name[16];
    // The filler shows which characters were written: "TestWidget" has ten letters, so with a size
    // of 10 the character at index 10 must still be 'x'.
    std::fill(std::begin(name), std::end(name), 'x');
    ASSERT_EQ(server->GetClassNameAt(static_cast<uint32_t>(at), name, 10), S_OK);
    EXPECT_EQ(std::string(name, 11), "TestWidgetx");  // no terminating zero when the name fills the buffer
    // A short buffer is no error: the name is cut to the size given and the call still answers
    // S_OK.
    ASSERT_EQ(server->GetClassNameAt(static_cast<uint32_t>(at), name, 4), S_OK);
    EXPECT_EQ(std::string(name, 4), "Test");
    // With 16 characters there is room for the terminating zero, so only this result may be read
    // as a C string.
    ASSERT_EQ(server->GetClassNameAt(static_cast<uint32_t>(at), name, 16), S_OK);
    EXPECT_STREQ(name, "TestWidget");
    EXPECT_EQ(server->GetClassNameAt(static_cast<uint32_t>(count), name, 16), E_INVALIDARG);
    // A size of zero is refused here, unlike the empty range of ids above.
    EXPECT_EQ(server->GetClassNameAt(0, name, 0), E_INVALIDARG);
    EXPECT_EQ(server->HasObjects(), 1);
}

TEST_F(RegistryTest, GlobalSingletonClassIdAnswersTheOneInstance) {
    ComPtr<IGlobalSingleton> a, b;
    ASSERT_EQ(CreateClassObject(CLSID_GlobalSingleton, &a), S_OK);
    ASSERT_EQ(CreateClassObject(CLSID_GlobalSingleton, &b), S_OK);
    EXPECT_EQ(a.Get(), b.Get());
    EXPECT_EQ(a.Get(), GetGlobalSingleton());

    // The debug id makes a new singleton per creation, and neither of the two is the global one.
    ComPtr<IGlobalSingleton> d1, d2;
    ASSERT_EQ(CreateClassObject(CLSID_DebugSingleton, &d1), S_OK);
    ASSERT_EQ(CreateClassObject(CLSID_DebugSingleton, &d2), S_OK);
    EXPECT_NE(d1.Get(), d2.Get());
    EXPECT_NE(d1.Get(), a.Get());

    // Writing a result through this pointer would replace the global instance itself. The call has
    // to refuse before it touches the output, which the last check confirms.
    const std::string out = CaptureStderrOf([] {
        EXPECT_EQ(CreateClassObject(CLSID_GlobalSingleton, IID_IGlobalSingleton, reinterpret_cast<void**>(&gbSingleton)),
                  E_ACCESSDENIED);
    });
    EXPECT_EQ(out, "Tessary: CreateClassObject: Forbidden use of &gbSingleton as ppv [Build-StaticLib]\n");
    EXPECT_EQ(gbSingleton.load(), a.Get());
}

TEST_F(RegistryTest, RedirectionFailsWithoutARegistry) {
    GUID out{};
    // The redirection registry is itself fetched by class id and has no class here. The query thus
    // has nothing to ask and answers E_FAIL, which differs from a plain "not found".
    std::string err = CaptureStderrOf([&] { EXPECT_EQ(GetRedirectedClsid(CLSID_TestWidget, &out), E_FAIL); });
    // The failed fetch is reported by the registry and by the singleton.
    EXPECT_NE(err.find("No such class available: CLSID FDBC992D-2B9E-4D05-8201-A67D16218A3F"), std::string::npos);
    EXPECT_NE(err.find("CreateClassObject(): No such interface supported"), std::string::npos) << err;
    err = CaptureStderrOf([&] {
        EXPECT_EQ(GetFirstClassOfCategory(CLSID_TestWidget, &out), E_FAIL);
        IEnumeratorGUID* e = nullptr;
        EXPECT_EQ(EnumClassesOfCategory(CLSID_TestWidget, &e), E_FAIL);
        EXPECT_EQ(e, nullptr);
    });
    // A default-constructed wrapper holds no registry, and its methods answer E_FAIL instead of
    // calling through it.
    CClsidRegistryPtr empty;
    EXPECT_EQ(empty.ContainsCategory(CLSID_TestWidget), E_FAIL);
    EXPECT_EQ(empty.GetFirstClassOfCategory(CLSID_TestWidget, &out), E_FAIL);
}

// A redirection registry that records registrations and lists one class per category.
class FakeClsidRegistry final : public TObject<IClsidRegistry> {
public:
    // The chain asks the object it is given for the registry interface, as the E_NOINTERFACE case
    // with a widget below shows. This entry is what makes the fake acceptable.
    HRESULT QueryInterface(const GUID& riid, void** ppv) override {
        return QueryInterfaceTable(riid, ppv, {TESSARY_QI_ENTRY(IClsidRegistry)});
    }
    HRESULT Reserved1() override { return E_NOTIMPL; }
    HRESULT RegisterClass(const GUID* category, const GUID*, const GUID* clsid) override {
        // The refusal comes before the recording, so registered holds accepted classes only, in
        // the order of the calls. A null failOn accepts everything.
        if (failOn && *clsid == *failOn) return E_ACCESSDENIED;
        registered.emplace_back(*category, *clsid);
        return S_OK;
    }
    HRESULT Reserved3() override { return E_NOTIMPL; }
    HRESULT Reserved4() override { return E_NOTIMPL; }
    HRESULT ContainsCategory(const GUID&) override { return S_OK; }
    HRESULT ContainsCategoryGroup(const GUID&, const GUID&) override { return S_OK; }
    HRESULT Reserved7() override { return E_NOTIMPL; }
    HRESULT Reserved8() override { return E_NOTIMPL; }
    HRESULT GetClassesOfCategory(const GUID&, const GUID&, void**) override { return E_NOTIMPL; }
    HRESULT GetClassesOfCategoryGroup(const GUID&, const GUID&, const GUID&, void**) override { return E_NOTIMPL; }

    // Category first, class second.
    std::vector<std::pair<GUID, GUID>> registered;
    // Not owned: the GUID it points to has to outlive the registration calls.
    const GUID* failOn = nullptr;
};

const GUID kCategory = MakeGuid("11111111-2222-3333-4444-555555555555");
const GUID kBootClassA = MakeGuid("A0000000-0000-0000-0000-000000000001");
const GUID kBootClassB = MakeGuid("B0000000-0000-0000-0000-000000000002");
// The nodes are passed by address and visited much later, so they need static lifetime, as do the
// ids they point to.
BootstrapRegistrationNode gBootA{nullptr, &kBootClassA, &kCategory, &GUID_Null, "Boot A"};
BootstrapRegistrationNode gBootB{nullptr, &kBootClassB, &kCategory, &GUID_Null, "Boot B"};
// The comma operator evaluates left to right, so A is pushed before B. The definition stands below
// the nodes because dynamic initialisation within one source file follows the order of definition.
const bool gBootPushed = (PushBootstrapRegistration(&gBootA), PushBootstrapRegistration(&gBootB), true);

TEST_F(RegistryTest, BootstrapChainRegistersIntoAnExternalRegistry) {
    ASSERT_TRUE(gBootPushed);
    ComPtr<FakeClsidRegistry> registry(new FakeClsidRegistry);
    ASSERT_EQ(Library_BootstrapRegisterChain(static_cast<IClsidRegistry*>(registry.Get())), S_OK);
    ASSERT_EQ(registry->registered.size(), 2u);
    EXPECT_EQ(registry->registered[0].second, kBootClassB);  // from the head: last pushed first
    EXPECT_EQ(registry->registered[1].second, kBootClassA);

    // Walking does not use up the chain: the second walk meets the same nodes again and needs an
    // empty record.
    registry->registered.clear();
    registry->failOn = &kBootClassB;
    const std::string out = CaptureStderrOf([&] {
        EXPECT_EQ(Library_BootstrapRegisterChain(static_cast<IClsidRegistry*>(registry.Get())), E_ACCESSDENIED);
    });
    // B is at the head, so its refusal ends the walk before A. Had the walk gone on, A would be
    // recorded here.
    EXPECT_TRUE(registry->registered.empty());
    EXPECT_NE(out.find("Bootstrap Register Boot B failed - Cat:11111111-2222-3333-4444-555555555555"),
              std::string::npos)
        << out;

    const std::string nullOut =
        CaptureStderrOf([] { EXPECT_EQ(Library_BootstrapRegisterChain(nullptr), E_INVALIDARG); });
    EXPECT_NE(nullOut.find("clsidRegistry == NULL\n"), std::string::npos);
    // A live object of another kind separates the missing interface from the null case above. The
    // capture around the call only keeps its output out of the test log.
    ComPtr<ITestWidget> notARegistry;
    ASSERT_EQ(CreateClassObject(CLSID_TestWidget, &notARegistry), S_OK);
    CaptureStderrOf([&] { EXPECT_EQ(Library_BootstrapRegisterChain(notARegistry.Get()), E_NOINTERFACE); });
}

// Start and stop of the framework, outside the fixture (it shuts the framework down).
TEST(Lifecycle, CreationFailsAfterShutdownUntilRestarted) {
    // Declared first and so destroyed last, also when an ASSERT leaves the test early.
    const LibraryStartScope restart;
    // The first creation of the process starts the framework by itself; later ones do not.
    ASSERT_EQ(Library_Initialize(), S_OK);
    void* first = nullptr;
    ASSERT_EQ(CreateClassObject(CLSID_TestWidget, IID_IUnknown, &first), S_OK);
    // The reference is given back by hand before the shutdown, otherwise the live count below
    // could not be zero.
    static_cast<IUnknown*>(first)->Release();
    Library_Shutdown();
    EXPECT_EQ(gbComServer.load(), nullptr);
    EXPECT_EQ(GetLiveObjectCount(), 0);
    void* ppv = nullptr;
    const std::string out =
        CaptureStderrOf([&] { EXPECT_EQ(CreateClassObject(CLSID_TestWidget, IID_IUnknown, &ppv), E_ACCESSDENIED); });
    EXPECT_EQ(out, "Tessary: CreateClassObject: gbComServer not available: Access Denied [Build-StaticLib]\n");
    ASSERT_EQ(Library_Initialize(), S_OK);
    ASSERT_EQ(Library_Initialize(), S_OK);  // idempotent
    ASSERT_EQ(CreateClassObject(CLSID_TestWidget, IID_IUnknown, &ppv), S_OK);
    static_cast<IUnknown*>(ppv)->Release();
    Library_Shutdown();
}

TEST(Lifecycle, RacingStartsBuildOneRegistry) {
    const LibraryStartScope restart;
    // Each round has to begin with a stopped framework, or the threads would find it running and
    // not race to build it. The shutdown at the end of a round prepares the next one.
    Library_Shutdown();
    for (int round = 0; round < 20; ++round) {
        std::vector<std::thread> threads;
        // The E_FAIL preset exposes a thread that stored nothing. Each thread writes its own slot
        // and the vector keeps its size, so no lock is needed.
        std::vector<HRESULT> results(8, E_FAIL);
        for (int t = 0; t < 8; ++t) threads.emplace_back([&, t] { results[t] = Library_Initialize(); });
        for (auto& t : threads) t.join();
        for (HRESULT hr : results) EXPECT_EQ(hr, S_OK);
        ASSERT_NE(gbComServer.load(), nullptr);
        EXPECT_EQ(GetLiveObjectCount(), 1) << "round " << round;  // exactly one printing observer
        Library_Shutdown();
    }
}

TEST(Lifecycle, ShutdownReleasesSharedInstances) {
    const LibraryStartScope restart;
    ASSERT_EQ(Library_Initialize(), S_OK);
    ComPtr<ITestWidget> shared;
    ASSERT_EQ(GetSharedInstance(CLSID_TestWidget, &shared), S_OK);
    // Read once the instance exists and before the test drops its reference, so the two checks
    // below tell which step destroys it.
    const int destroyed = gTestWidgetDestroyed.load();
    shared.Reset();
    EXPECT_EQ(gTestWidgetDestroyed.load(), destroyed);  // the singleton still holds it
    Library_Shutdown();
    EXPECT_EQ(gTestWidgetDestroyed.load(), destroyed + 1);
    EXPECT_EQ(gbSingleton.load(), nullptr);
}

}  // namespace

namespace {

// A hook is a plain function without arguments, so its count has to live outside the test.
int gHookCalls = 0;
void CountingHook() {
    // Runs while the shared instances still exist.
    EXPECT_NE(Orvane::Tessary::gbSingleton.load(), nullptr);
    ++gHookCalls;
}

int gOtherHookCalls = 0;
void OtherHook() { ++gOtherHookCalls; }

// Takes the test's hooks out again, however the test ends.
struct TestHooksRemoval {
    ~TestHooksRemoval() {
        // A full run has removed this hook already, so removal has to accept a hook that is not
        // registered.
        RemoveShutdownHook(&CountingHook);
        RemoveShutdownHook(&OtherHook);
    }
};

TEST(Lifecycle, ShutdownHooksRunOncePerShutdownBeforeSharedInstancesGo) {
    const LibraryStartScope restart;
    // Declared after restart and so destroyed before it.
    const TestHooksRemoval removal;
    gHookCalls = 0;
    gOtherHookCalls = 0;
    ASSERT_EQ(Library_Initialize(), S_OK);
    // The singleton has to exist at the shutdown, because CountingHook itself expects gbSingleton
    // to be set.
    ASSERT_NE(GetGlobalSingleton(), nullptr);
    AddShutdownHook(&CountingHook);
    AddShutdownHook(&CountingHook);  // no second registration
    AddShutdownHook(nullptr);
    Library_Shutdown();
    EXPECT_EQ(gHookCalls, 1);
    ASSERT_EQ(Library_Initialize(), S_OK);
    ASSERT_NE(GetGlobalSingleton(), nullptr);
    Library_Shutdown();
    // Nothing was added between the two shutdowns, so a registration outlasts a shutdown and a
    // restart.
    EXPECT_EQ(gHookCalls, 2);

    // A removed hook runs at no later shutdown, and the free slot it leaves does not let a
    // hook registered after it in twice.
    AddShutdownHook(&OtherHook);
    // CountingHook was registered before OtherHook. If the next call took the first free slot
    // without searching on, OtherHook would be listed twice and its count would end at 2.
    RemoveShutdownHook(&CountingHook);
    AddShutdownHook(&OtherHook);
    ASSERT_EQ(Library_Initialize(), S_OK);
    Library_Shutdown();
    EXPECT_EQ(gHookCalls, 2);
    EXPECT_EQ(gOtherHookCalls, 1);
}

}  // namespace
