// Start and stop of the engine library.
//
// Every QuillaneVersion call runs the start: the framework start, then (once) the
// background task set and worker pool 0. A failed start is remembered and QuillaneVersion
// answers 0 from then on. The initialized flag, set by every QuillaneVersion call, is what
// the create calls test.
#pragma once

#include <cstdint>

namespace Orvane::Quillane {

// Behind QuillaneVersion: runs the start, marks the library initialized and answers
// QUILLANE_VERSION, or 0 when this start or an earlier one failed.
uint64_t StartLibrary();

// The library start (framework, task set, pool 0); false when a step failed now.
bool EngineStartup();
// The term function: frees task set and pools when the engine was started, then shuts the
// framework down. Runs when the library is unloaded.
void EngineTerm();
// Start and stop of the engine's own resources without the framework.
bool EngineStartupLocal();
void EngineStopLocal();

// The exports that run engine work hold a call scope while they run. Closing the calls (done
// at unload, before the term function) refuses new calls and waits for those in progress, so
// the pools are not freed under a caller's thread. A refused scope is not admitted.
class EngineCallScope {
public:
    EngineCallScope();
    ~EngineCallScope();
    EngineCallScope(const EngineCallScope&) = delete;
    EngineCallScope& operator=(const EngineCallScope&) = delete;
    bool admitted() const { return admitted_; }

private:
    bool admitted_;
};
// Refuses new calls from now on; true when no call is in progress within `limitMs`.
bool CloseEngineCalls(int32_t limitMs);

// Keeps the framework classes that the engine creates by class id in the library.
void ForceLinkClasses();

bool IsEngineInitialized();
bool HasEngineStartFailed();
int32_t GetEngineStartCount();

// Test support: makes one start step fail, and returns the start state to "never called"
// (after EngineTerm or EngineStopLocal has freed the resources), calls open again.
enum class EngineStartFault { None, LibraryInitialize, TaskSet, FirstPool };
void SetEngineStartFault(EngineStartFault fault);
void ResetEngineStartState();

}  // namespace Orvane::Quillane
