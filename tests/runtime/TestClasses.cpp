/*
 * Defines the small classes the runtime tests create by class id, and the counters that tests read
 * to see what happened to them. A widget counts its destruction and a counted object its
 * construction, in atomics, since either may happen on several threads. The failing entry has no
 * class behind it, only a creator function that is linked into the registry during static
 * initialisation.
 */
#include "TestClasses.h"

#include <new>
#include <thread>

namespace TessaryTesting {

std::atomic<int> gTestWidgetDestroyed{0};
std::atomic<int> gTestCountedConstructed{0};

namespace {

class TestWidget final : public TObject<ITestWidget, CObjectNameImpl, TClassInfoImpl<TestWidget>> {
public:
    static constexpr GUID kClassId = CLSID_TestWidget;
    static constexpr const char* kClassName = "TestWidget";
    ~TestWidget() override { gTestWidgetDestroyed.fetch_add(1); }
    HRESULT QueryInterface(const GUID& riid, void** ppv) override {
        return QueryInterfaceTable(riid, ppv,
                                   {TESSARY_QI_ENTRY(ITestWidget), TESSARY_QI_ENTRY(IObjectName),
                                    TESSARY_QI_ENTRY(IClassInfo)});
    }
    int32_t GetValue() override { return value_; }
    void SetValue(int32_t v) override { value_ = v; }

private:
    int32_t value_ = 0;
};

class TestBare final : public TObject<> {
public:
    HRESULT QueryInterface(const GUID& riid, void** ppv) override { return QueryInterfaceTable(riid, ppv, {}); }
};

class TestCounted final : public TObject<> {
public:
    TestCounted() {
        // Counted before the sleep, so a second construction that overlaps this one shows up in
        // the total.
        gTestCountedConstructed.fetch_add(1);
        // Widen the window in which a second request could slip in.
        std::this_thread::sleep_for(std::chrono::milliseconds(2));
    }
    HRESULT QueryInterface(const GUID& riid, void** ppv) override { return QueryInterfaceTable(riid, ppv, {}); }
};

HRESULT CreateFailing(void*, IUnknown**) { return E_OUTOFMEMORY; }

ClassRegistrationNode gFailingNode{CLSID_TestFailing, nullptr, &CreateFailing, "TestFailing"};
// The comma expression makes the push run as part of initialising a constant. The node stands
// above it because objects in one source file are initialised in order.
const bool gFailingRegistered = (PushClassRegistration(&gFailingNode), true);

}  // namespace

}  // namespace TessaryTesting

using TessaryTesting::TestBare;
using TessaryTesting::TestCounted;
using TessaryTesting::TestWidget;
TESSARY_REGISTER_CLASS(TestWidget, TessaryTesting::CLSID_TestWidget, "TestWidget")
TESSARY_REGISTER_CLASS(TestBare, TessaryTesting::CLSID_TestBare, "TestBare")
TESSARY_REGISTER_CLASS(TestCounted, TessaryTesting::CLSID_TestCounted, "TestCounted")
