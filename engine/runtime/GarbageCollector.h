// The task-lifetime garbage collector releases work that nobody has touched for a while.
// A client registers a task (an object answering IPerformable, typically a
// CommonFiberTask) under a task id with an expiration interval and revives it whenever it
// uses the resource the task guards; a revival sets the task's expiration time to now plus
// its interval. A collection performs every task whose expiration time has passed, oldest
// first, except the MinHoldTaskCount youngest expired ones, and disarms the performed ones
// so that each expiry is performed once. Times are seconds on the GetTimeSeconds clock.
//
// GarbageCollector_NTType (the default) collects only when a client calls Collect0;
// GarbageCollector_STType also collects on its own worker thread "CollectTask".
#pragma once

#include <cstdint>

#include "runtime/Unknown.h"
#include "values/CollectionInterfaces.h"
#include "values/ValueSet.h"

namespace Orvane::Tessary {

// Keys of task settings, collector settings and the arguments of ReviveTask / Collect0.
inline constexpr GUID TaskID = MakeGuid("069664A0-3822-4C86-AE71-FC58C419BF68");                // GUID, required
inline constexpr GUID TaskName = MakeGuid("F034FD84-2B74-453B-A675-1B22C603B68C");              // CharString
inline constexpr GUID ExpirationInterval = MakeGuid("B6695352-6108-4A2B-BF0E-4E06EE691FE1");    // FLOAT64 s
inline constexpr GUID ExpirationTime = MakeGuid("31B07984-8229-4F81-94D9-9ACCB337B80F");        // FLOAT64 s
inline constexpr GUID GarbageCollector_Type = MakeGuid("B616EF8D-5C5E-4C48-AE33-EF61D6D3343E");  // GUID
inline constexpr GUID MinHoldTaskCount = MakeGuid("F6018DD1-930C-42CE-9804-0057D20826F8");      // SINT32
inline constexpr GUID CurrentTime = MakeGuid("46B3E481-3B3F-4B59-823E-5ED06C329537");           // FLOAT64 s

// Collector types.
inline constexpr GUID GarbageCollector_NTType = MakeGuid("982F195A-3F98-4079-8236-F6B484F84472");
inline constexpr GUID GarbageCollector_STType = MakeGuid("CFE97E3B-C718-4604-A634-BEB53BAC3D56");

class IGarbageCollector : public IUnknown {};
TESSARY_INTERFACE_ID(IGarbageCollector, "8B7B7BF9-58DF-4074-97D4-E1D083D5B787");

class ITaskLifetimeGarbageCollector : public IGarbageCollector {
public:
    // The task list (task id -> kept settings), with a reference for the caller.
    virtual HRESULT GetTasks(IDictionaryGUID** ppv) = 0;
    // An absent id is no failure.
    virtual HRESULT RemoveTask(const GUID& taskId) = 0;
    // settings: TaskID (required, not GUID_Null), TaskName and ExpirationInterval
    // (optional). A new task is unarmed: never collected before its first ReviveTask.
    virtual HRESULT AddTask(IValueSet* pSettings, IUnknown* pTask) = 0;
    // Arms the task: ExpirationTime = now + its interval; now is CurrentTime from
    // arguments when given and not negative, else GetTimeSeconds(). An unknown id is no
    // failure.
    virtual HRESULT ReviveTask(const GUID& taskId, IValueSet* arguments) = 0;
    // Fixes ExpirationInterval, GarbageCollector_Type and MinHoldTaskCount from settings
    // (when present and valid) and starts the worker of the ST type.
    virtual HRESULT Create0(IValueSet* pSettings) = 0;
    // One collection. now: 0 without arguments (every armed task counts as expired),
    // CurrentTime when it is given and not negative, else GetTimeSeconds(); a CurrentTime
    // that cannot be read fails the call. S_FALSE, collecting nothing, while LockObject is held.
    virtual HRESULT Collect0(IValueSet* arguments) = 0;
};
TESSARY_INTERFACE_ID(ITaskLifetimeGarbageCollector, "BCB50F7D-F0A9-416E-B93D-92DA0F43D456");

inline constexpr GUID CLSID_TaskLifetimeGarbageCollector = MakeGuid("D11E0A86-0BD1-4A62-A6CD-3B6EF3A7C7CE");
// The key under which the global singleton keeps the shared collector.
inline constexpr GUID CLSID_SingletonTaskLifetimeGarbageCollector =
    MakeGuid("8A4ABDBB-24DB-4842-8802-CDA916DCCA7C");

void LinkTaskLifetimeGarbageCollector();

// The process-wide collector (an ST collector named "SingletonTaskLifetimeGC-10s-1H"),
// made on first use with the interval (milliseconds; 0 or less: 10 s) and hold count
// (negative: 1) given; later calls get the same collector unchanged. Concurrent first
// calls all receive the one registered collector.
HRESULT CreateSingleton10sH1TaskLifetimeGarbageCollector(const GUID& riid, void** ppv, int32_t intervalMs = -1,
                                                         int32_t holdCount = 1);
HRESULT CreateSingleton10sH1TaskLifetimeGarbageCollector(ITaskLifetimeGarbageCollector** ppv);

}  // namespace Orvane::Tessary
