/*
 * Lets several threads call Run at once on one job and brings its first failure back to the
 * caller. Threads draw item numbers from claim_ and check status_ before each draw, so a failure
 * stops new claims while items under way still finish. RunClaimJob reduces the outcome to one
 * status, which PerformClaimJob throws as a new exception.
 */
#include "media/ParallelJob.h"

#include <opencv2/core.hpp>

#include <new>
#include <string>
#include <utility>

#include "runtime/DebugOutput.h"

namespace Orvane::Quillane {

using namespace Orvane::Tessary;

// An IException is thrown as a pointer, so its reference is reached and released only by
// rethrowing and catching it.
CClaimJob::~CClaimJob() {
    if (!failure_) return;
    try {
        std::rethrow_exception(failure_);
    } catch (IException* e) {
        if (e) e->Release();
    } catch (...) {
    }
}

// The exchange from 0 succeeds for one thread, which alone writes failure_. status_ changes first,
// so failure_ must not be read while a thread is still in Run.
void CClaimJob::Fail(HRESULT status, std::exception_ptr failure) {
    HRESULT expected = 0;
    if (status_.compare_exchange_strong(expected, status, std::memory_order_acq_rel)) {
        failure_ = std::move(failure);
        return;
    }
    // A later failure: only the first one is kept.
    try {
        std::rethrow_exception(failure);
    } catch (IException* e) {
        if (e) e->Release();
    } catch (...) {
    }
}

int32_t CClaimJob::Run(void* /*abortFlag*/) {
    for (;;) {
        if (status_.load(std::memory_order_acquire) < 0) return 0;
        // claim_ starts at -1: with 3 items and two threads, items 0 to 2 go out once each, then
        // the threads draw 3 and 4 and leave.
        const int32_t item = claim_.fetch_add(1, std::memory_order_seq_cst) + 1;
        if (item >= count_) return 0;
        HRESULT failed = 0;
        try {
            DoItem(item);
        } catch (const cv::Exception& e) {
            DebugOutputPrint(DebugLevel_Error, &where_, "ocv-Excption\n %s\n", e.what());
            failed = E_UNEXPECTED;
            Fail(failed, std::current_exception());
        } catch (IException* e) {
            ReportException(&where_, e);
            failed = e ? e->GetHResult() : E_FAIL;
            // A code of 0 or more would neither stop the loop nor count as a failure.
            if (failed >= 0) failed = E_FAIL;
            Fail(failed, std::current_exception());
        } catch (const std::bad_alloc&) {
            failed = HandleOutOfMemory(where_);
            Fail(failed, std::current_exception());
        } catch (...) {
            DebugOutputPrint(DebugLevel_Error, &where_, "Exception\n");
            failed = E_UNEXPECTED;
            Fail(failed, std::current_exception());
        }
        if (failed < 0) return failed;
    }
}

void CClaimJob::RethrowFailure() {
    if (!failure_) return;
    // Moved out so that the catcher takes over an IException's reference and the destructor does
    // not release it again.
    std::exception_ptr failure = std::move(failure_);
    failure_ = nullptr;
    std::rethrow_exception(failure);
}

HRESULT RunClaimJob(IThreadPool* pool, CClaimJob& job, const char* jobName) {
    HRESULT hr = 0;
    if (pool && job.ItemCount() > 1) {
        hr = PerformOnThreadPool(pool, &job, jobName, 0xFFFFFFFFu);
    } else {
        uint8_t abortFlag = 0;
        hr = job.Run(&abortFlag);
    }
    // Comes before hr, since a thread that stops for another thread's failure returns 0 from Run.
    if (job.Status() < 0) return job.Status();
    return hr < 0 ? hr : S_OK;
}

void PerformClaimJob(IThreadPool* pool, CClaimJob& job, const char* jobName, const SourceLocation& where) {
    const HRESULT hr = RunClaimJob(pool, job, jobName);
    if (hr < 0) {
        const std::string text = std::string("Perform ") + (jobName ? jobName : "");
        throw CreateException(hr, &where, text.c_str());
    }
}

}  // namespace Orvane::Quillane
