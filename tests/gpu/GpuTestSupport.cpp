/*
 * Gives GPU tests one lazily opened GL worker for the whole process and turns a callable into a
 * job for it. RunOnGL wraps the body, queues it and waits, and an IException comes back as a
 * status; Catch does the like on the calling thread and keeps the text too.
 */
#include "GpuTestSupport.h"

#include <cstdlib>
#include <memory>
#include <mutex>

#include "gpu/GpuBase.h"

namespace GpuTesting {

// The kernels are tested on whatever renderer the machine has, Mesa's software one included.
[[maybe_unused]] const bool kSoftwareGLAllowed = ::setenv("QUILLANE_ALLOW_SOFTWARE_GL", "1", 0) == 0;

using namespace Orvane::Quillane::Gpu;
using Orvane::Tessary::HRESULT;

namespace {
class FunctionJob final : public COglJob {
public:
    explicit FunctionJob(const std::function<void(COglThreadContext&)>& body) : body_(body) {}
    HRESULT ThreadFunc(COglThreadContext* context) override {
        try {
            body_(*context);
            return 0;
        } catch (Orvane::Tessary::IException* e) {
            const HRESULT code = e->GetHResult();
            e->Release();
            return code;
        }
    }

private:
    // Only a reference: the callable must outlive the job, which holds because RunOnGL waits for
    // Run.
    const std::function<void(COglThreadContext&)>& body_;
};
}  // namespace

COglWorker* SharedGLWorker() {
    // Declared before the worker, so it is destroyed after the worker that points to it.
    static COglTransferLock lock;
    static std::unique_ptr<COglWorker> worker;
    static std::once_flag once;
    std::call_once(once, [] {
        auto w = std::make_unique<COglWorker>(&lock);
        // If Open fails, worker stays null for the rest of the process and is not tried again.
        if (w->Open() >= 0) worker = std::move(w);
    });
    return worker.get();
}

HRESULT RunOnGL(const std::function<void(COglThreadContext&)>& body) {
    COglWorker* worker = SharedGLWorker();
    if (!worker) return Orvane::Tessary::E_FAIL;
    FunctionJob job(body);
    return worker->Run(&job, "test");
}

Raised Catch(const std::function<void()>& body) {
    Raised r;
    try {
        body();
    } catch (Orvane::Tessary::IException* e) {
        r.code = e->GetHResult();
        // Copied before Release, which may free the exception.
        r.text = e->GetMessage();
        e->Release();
    }
    return r;
}

}  // namespace GpuTesting
