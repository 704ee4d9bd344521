// Start and stop of the engine library.
#include <atomic>
#include <chrono>
#include <mutex>
#include <thread>

#include "media/DrawingService.h"
#include "media/OcvTools.h"
#include "runtime/ComServer.h"
#include "runtime/DebugOutput.h"
#include "runtime/Task.h"
#include "runtime/ThreadPoolBox.h"
#include "sdk/EngineBase.h"
#include "sdk/EnginePool.h"
#include "sdk/EngineStart.h"
#include "values/ValueSet.h"
#include "values/ValueSetGroup.h"

namespace Orvane::Quillane {

using namespace Orvane::Tessary;

namespace {

// The start takes this lock so that concurrent first calls create one task set and pool.
std::mutex gStartMutex;
std::atomic<int32_t> gEngineStartCount{0};
std::atomic<bool> gStartFailed{false};
std::atomic<bool> gInitialized{false};
std::atomic<EngineStartFault> gStartFault{EngineStartFault::None};

// Calls in progress and the closed flag of EngineCallScope.
std::atomic<int32_t> gCallsInProgress{0};
std::atomic<bool> gCallsClosed{false};

bool FaultAt(EngineStartFault step) { return gStartFault.load() == step; }

// Steps 3 to 6 of the start; the failure lines of the engine's own resources.
bool StartEngineResources(bool reportFailure) {
    if (gEngineStartCount.load() > 0) return true;
    if (FaultAt(EngineStartFault::TaskSet) || !TaskSetCreate()) {
        DebugOutputText("Error: Orvane Quillane: Init_Quillane: Error #1\n");
        if (reportFailure) DebugOutputText("Error: Orvane Quillane: Init_Quillane failed\n");
        return false;
    }
    if (FaultAt(EngineStartFault::FirstPool) || !CreateFirstPool()) {
        DebugOutputText("Error: Orvane Quillane: Init_Quillane: Error #2\n");
        if (reportFailure) DebugOutputText("Error: Orvane Quillane: Init_Quillane failed\n");
        return false;
    }
    gEngineStartCount.store(1);
    return true;
}

// Also frees a task set that a start left behind when its pool could not be made.
void StopEngineResources() {
    if (gEngineStartCount.load() > 0) gEngineStartCount.fetch_sub(1);
    TaskSetDelete();
    DeleteAllPools();
}

void LinkEngineClasses() {
    LinkCommonThreadPoolBox();
    LinkEnvarcValueSet();
    LinkCommonFiberTask();
    Media::LinkOcvTools();
    Media::LinkOcvCpuMediaDrawingService();
}

void LinkEngineClasses2() {
    LinkCommonThreadPoolBox();
    LinkEnvarcValueSet();
    LinkValueSetGroup();
    Media::LinkOcvTools();
    Media::LinkOcvCpuMediaDrawingService();
}

// Runs at unload, after the process's static destructors: touches only the engine's own
// heap state and the framework's shutdown. Threads the process did not join may still be
// inside an export (a preview render at quit); their call ends first. One that does not end
// in time keeps the engine's memory: the process is leaving anyway.
__attribute__((destructor)) void EngineTermAtUnload() {
    if (CloseEngineCalls(10000)) EngineTerm();
}

}  // namespace

void ForceLinkClasses() {
    LinkEngineClasses();
    LinkEngineClasses2();
}

bool EngineStartup() {
    std::lock_guard<std::mutex> lock(gStartMutex);
    ForceLinkClasses();
    if (FaultAt(EngineStartFault::LibraryInitialize) || Library_Initialize() < 0) {
        DebugOutputText("Error: Orvane Quillane: Library_Initialize failed\n");
        gStartFailed.store(true);
        return false;
    }
    if (!StartEngineResources(true)) {
        gStartFailed.store(true);
        return false;
    }
    return true;
}

bool EngineStartupLocal() {
    std::lock_guard<std::mutex> lock(gStartMutex);
    return StartEngineResources(false);
}

void EngineStopLocal() {
    std::lock_guard<std::mutex> lock(gStartMutex);
    StopEngineResources();
}

void EngineTerm() {
    {
        std::lock_guard<std::mutex> lock(gStartMutex);
        StopEngineResources();
    }
    Library_Shutdown();
}

bool IsEngineInitialized() { return gInitialized.load(); }
bool HasEngineStartFailed() { return gStartFailed.load(); }
int32_t GetEngineStartCount() { return gEngineStartCount.load(); }

EngineCallScope::EngineCallScope() {
    gCallsInProgress.fetch_add(1);
    admitted_ = !gCallsClosed.load();
    if (!admitted_) gCallsInProgress.fetch_sub(1);
}

EngineCallScope::~EngineCallScope() {
    if (admitted_) gCallsInProgress.fetch_sub(1);
}

bool CloseEngineCalls(int32_t limitMs) {
    gCallsClosed.store(true);
    const auto end = std::chrono::steady_clock::now() + std::chrono::milliseconds(limitMs);
    while (gCallsInProgress.load() > 0) {
        if (std::chrono::steady_clock::now() >= end) return false;
        std::this_thread::sleep_for(std::chrono::milliseconds(1));
    }
    return true;
}

void SetEngineStartFault(EngineStartFault fault) { gStartFault.store(fault); }

void ResetEngineStartState() {
    std::lock_guard<std::mutex> lock(gStartMutex);
    StopEngineResources();
    gStartFailed.store(false);
    gInitialized.store(false);
    gStartFault.store(EngineStartFault::None);
    gCallsClosed.store(false);
}

uint64_t StartLibrary() {
    EngineStartup();
    ForceLinkClasses();
    gInitialized.store(true);
    return gStartFailed.load() ? 0 : QUILLANE_VERSION;
}

}  // namespace Orvane::Quillane
