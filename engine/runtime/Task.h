// Units of work: CommonTask wraps one background thread running an IThreadFunction;
// CommonFiberTask runs a step function once per Perform on the caller's thread.
#pragma once

#include <cstdint>

#include "runtime/MacThread.h"
#include "runtime/Object.h"

namespace Orvane::Tessary {

class ITaskStatus : public IUnknown {
public:
    virtual HRESULT GetStatus() = 0;
};
TESSARY_INTERFACE_ID(ITaskStatus, "1C28F828-E1F4-44B5-84AD-18BC1717B0E8");

class IAbortable : public IUnknown {
public:
    virtual HRESULT Abort() = 0;
};
TESSARY_INTERFACE_ID(IAbortable, "F96DDF9F-E0EE-4D1A-A7B2-044ECA9CF704");

class IPerformable : public IUnknown {
public:
    virtual HRESULT Perform() = 0;
};
TESSARY_INTERFACE_ID(IPerformable, "F606D1D9-0912-461D-A061-647E1EE8E83F");

// Keeps one object alive for the task's lifetime; only IID_IUnknown is accepted.
class IAssignable : public IUnknown {
public:
    virtual HRESULT Assign(const GUID& riid, IUnknown* object) = 0;
};
TESSARY_INTERFACE_ID(IAssignable, "D4C5BA38-3C9D-40E9-9552-4C7361B57ECB");

class ITask : public IUnknown {
public:
    virtual HRESULT Start() = 0;
    virtual HRESULT Abort() = 0;
    virtual HRESULT Suspend() = 0;
    virtual HRESULT Resume() = 0;
    virtual HRESULT Join() = 0;
    // The thread's raw status (Status_Running and the like).
    virtual HRESULT GetTaskStatus(int32_t* pStatus) = 0;
};
TESSARY_INTERFACE_ID(ITask, "F550695E-3540-4FE9-8FD4-5EB66D2EB271");

class ICommonTask : public ITask {
public:
    virtual HRESULT CreateFromThread(MacThread* pThread) = 0;
    // Makes the thread (not started); the function is not owned.
    virtual HRESULT CreateByThreadFunction(IThreadFunction* pFunc, const char* name, int32_t priority, bool trace) = 0;
};
TESSARY_INTERFACE_ID(ICommonTask, "11828038-8E97-495B-9881-1A7D37C44C0E");

// A fiber task's step: 0 or 0x8000000A (pending) leaves the task ready for another step.
using FiberTaskFunction = int32_t (*)(void* context);

class IFiberTask : public IUnknown {
public:
    virtual HRESULT Perform() = 0;
    virtual HRESULT Abort() = 0;
    virtual HRESULT GetStatus() = 0;
    virtual HRESULT Start() = 0;
    virtual HRESULT CreateByFunction(void* context, FiberTaskFunction func) = 0;
};
TESSARY_INTERFACE_ID(IFiberTask, "50208FC6-6DDB-4567-8F9F-F8F71FEAA915");

class ICommonFiberTask : public IFiberTask {};
TESSARY_INTERFACE_ID(ICommonFiberTask, "3A362E33-CFEA-4C66-8396-C6B2E1405926");

inline constexpr GUID CLSID_CommonTask = MakeGuid("47523A1E-0C67-434A-AC8F-968AE1F8C353");
inline constexpr GUID CLSID_CommonFiberTask = MakeGuid("27F23339-0676-432E-8784-2EA4AF61E436");

void LinkCommonTask();
void LinkCommonFiberTask();

}  // namespace Orvane::Tessary
