// Jobs of numbered work items that the threads of a pool claim one by one from a shared
// counter: the image loops' row stripes and the image algorithms' per-element and per-band
// work. A failed item fails the whole run: its status (and the original exception) is kept
// for the caller, and no thread claims further items.
#pragma once

#include <atomic>
#include <cstdint>
#include <exception>
#include <type_traits>

#include "runtime/Exception.h"
#include "runtime/Status.h"
#include "runtime/ThreadPool.h"

namespace Orvane::Quillane {

using Tessary::HRESULT;

class CClaimJob : public Tessary::IThreadFunction {
public:
    // where names the module and function reported for failed items.
    CClaimJob(int32_t itemCount, const Tessary::SourceLocation& where) : count_(itemCount), where_(where) {}
    ~CClaimJob() override;
    CClaimJob(const CClaimJob&) = delete;
    CClaimJob& operator=(const CClaimJob&) = delete;

    // Claims and works items until none are left or an item has failed. A cv::Exception is
    // printed as "ocv-Excption\n %s\n" and gives 0x8000FFFF; an IException is reported and
    // gives its code; running out of memory gives 0x8007000E; any other exception gives
    // 0x8000FFFF. The argument (the pool's abort flag) is not used.
    int32_t Run(void* abortFlag) final;
    int32_t Abort() override { return 0; }

    int32_t ItemCount() const { return count_; }
    // 0, or the status of the first item that failed.
    HRESULT Status() const { return status_.load(std::memory_order_acquire); }
    // Throws the first failure again, as it was raised; nothing when no item failed.
    // Call only after the run has ended.
    void RethrowFailure();

protected:
    virtual void DoItem(int32_t item) = 0;

private:
    void Fail(HRESULT status, std::exception_ptr failure);

    std::atomic<int32_t> claim_{-1};
    const int32_t count_;
    const Tessary::SourceLocation where_;
    std::atomic<HRESULT> status_{0};
    std::exception_ptr failure_;  // written once, by the thread that set status_
};

// A claim job whose items call fn(item).
template <class Fn>
class TClaimJob final : public CClaimJob {
public:
    TClaimJob(int32_t itemCount, const Tessary::SourceLocation& where, Fn& fn) : CClaimJob(itemCount, where), fn_(fn) {}

protected:
    void DoItem(int32_t item) override { fn_(item); }

private:
    Fn& fn_;
};

// Runs the job with every thread of pool (through PerformOnThreadPool), or on the calling
// thread when pool is null or the job has at most one item. Answers 0, the first failed
// item's status, or the pool's own failure.
HRESULT RunClaimJob(Tessary::IThreadPool* pool, CClaimJob& job, const char* jobName);

// RunClaimJob; a failure is thrown as an IException with its status and the text
// "Perform <jobName>" at where.
void PerformClaimJob(Tessary::IThreadPool* pool, CClaimJob& job, const char* jobName,
                     const Tessary::SourceLocation& where);

// Runs fn(item) for item 0..count-1 as a claim job; failures thrown as PerformClaimJob.
// where names the caller (module and function) for the thrown failure; failed items are
// reported with the function "ThreadFunc".
template <class Fn>
void PerformItems(Tessary::IThreadPool* pool, int32_t count, const char* jobName, const Tessary::SourceLocation& where,
                  Fn&& fn) {
    const Tessary::SourceLocation itemWhere{where.file, where.line, "ThreadFunc"};
    TClaimJob<std::remove_reference_t<Fn>> job(count, itemWhere, fn);
    PerformClaimJob(pool, job, jobName, where);
}

// Work item k of a banded job over `elements` equal matrices of `rows` rows cut into bands
// of `height` rows: the element and its row range.
struct BandItem {
    int32_t element;
    int32_t rowBegin;
    int32_t rowEnd;
};
inline int32_t BandsPerElement(int32_t rows, int32_t height) {
    return (rows <= 0 || height <= 0) ? 0 : (rows + height - 1) / height;
}
inline BandItem GetBandItem(int32_t item, int32_t bands, int32_t height, int32_t rows) {
    const int32_t b = item % bands;
    const int32_t begin = b * height;
    return {item / bands, begin, begin + height < rows ? begin + height : rows};
}

}  // namespace Orvane::Quillane
