#include "TessaryTest.h"

#include "runtime/GlobalSingleton.h"

#include <chrono>
#include <thread>

#include "HangGuard.h"

namespace TessaryTesting {

using namespace Orvane::Tessary;

DiagnosticLevelScope::DiagnosticLevelScope() {
    ComPtr<IDebugOutputObserver> observer;
    GetGlobalObserver(observer.Put());
    hadObserver_ = observer.Get() != nullptr;
    saved_ = GetGlobalObserverLevel();
}

DiagnosticLevelScope::DiagnosticLevelScope(uint32_t level) : DiagnosticLevelScope() { Set(level); }

void DiagnosticLevelScope::Set(uint32_t level) { SetGlobalObserverLevel(level); }

DiagnosticLevelScope::~DiagnosticLevelScope() {
    ComPtr<IDebugOutputObserver> observer;
    GetGlobalObserver(observer.Put());
    if (!hadObserver_ || !observer) return;
    // SetGlobalObserverLevel replaces the low 8 bits only; the observer takes all of them,
    // and the second call refreshes the cached and the remembered level.
    observer->SetLevel(saved_, 0xFFFFFFFF);
    SetGlobalObserverLevel(saved_);
}

LibraryStartScope::LibraryStartScope() : wasStarted_(gbComServer.load() != nullptr) {}

LibraryStartScope::~LibraryStartScope() {
    if (wasStarted_ && !gbComServer.load()) Library_Initialize();
}

void TessaryTest::SetUp() {
    ASSERT_GE(Library_Initialize(), 0);
    // Shared instances made earlier in this process stay; the baseline includes them.
    ASSERT_NE(GetGlobalSingleton(), nullptr);
    baselineObjects_ = GetLiveObjectCount();
    baselineExceptions_ = GetLiveExceptionCount();
    baselineLevel_ = GetGlobalObserverLevel();
}

void TessaryTest::TearDown() {
    if (capturing_) StopCapture();
    level_.reset();
    EXPECT_EQ(GetLiveExceptionCount(), baselineExceptions_) << "an exception object was not released";
    // A pool or worker thread may still be dropping its last reference to an object of this
    // test; a leak never returns to the start.
    const auto guard = std::chrono::steady_clock::now() + QuillaneTest::kHangGuard;
    while (GetLiveObjectCount() != baselineObjects_ && std::chrono::steady_clock::now() < guard)
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
    EXPECT_EQ(GetLiveObjectCount(), baselineObjects_) << "live-object count did not return to its start";
    EXPECT_EQ(GetGlobalObserverLevel(), baselineLevel_) << "the diagnostic level was not put back";
}

void TessaryTest::StartCapture() {
    ::testing::internal::CaptureStderr();
    capturing_ = true;
}

std::string TessaryTest::StopCapture() {
    capturing_ = false;
    return ::testing::internal::GetCapturedStderr();
}

void TessaryTest::SetDiagnosticLevel(uint32_t level) {
    if (!level_) level_.emplace();
    level_->Set(level);
}

}  // namespace TessaryTesting
