// Cost of one thread-pool Perform over N stripes against the same stripes in a plain loop
// on the calling thread. Prints its measurements; asserts nothing.
//
//   thread_pool_bench [threads (0 = default size)] [milliseconds per measurement]
#include <atomic>
#include <cmath>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <vector>

#include "runtime/System.h"
#include "runtime/ThreadPool.h"

using namespace Orvane::Tessary;

namespace {

constexpr int kRowLength = 1920;

// One stripe: a row of a 1920-wide float image, scaled and summed (work = true), or
// nothing at all (work = false) to see the bare dispatch cost.
struct Image {
    std::vector<float> pixels;
    int rows = 0;
    explicit Image(int r) : pixels(static_cast<size_t>(r) * kRowLength), rows(r) {
        // Each pass in ProcessRow moves a pixel toward 1 (1 * 0.999 + 0.001 = 1), so from a start
        // range of 0 to 125 the values neither overflow nor decay to denormals, however many times
        // a stripe is timed.
        for (size_t i = 0; i < pixels.size(); ++i) pixels[i] = static_cast<float>(i % 251) * 0.5f;
    }
};

float ProcessRow(Image& image, int row) {
    float* p = image.pixels.data() + static_cast<size_t>(row) * kRowLength;
    float sum = 0.0f;
    for (int x = 0; x < kRowLength; ++x) {
        p[x] = p[x] * 0.999f + 0.001f;
        sum += p[x];
    }
    return sum;
}

// One object is shared by all threads of a Perform, and they split the rows through next_. Reset
// has to come before every pass: without it next_ is already past the last row and Run returns
// without doing any work.
class StripeJob final : public IThreadFunction {
public:
    StripeJob(Image& image, bool work) : image_(image), work_(work) {}
    void Reset() { next_.store(0, std::memory_order_relaxed); }
    // fetch_add hands out each row index once, so two threads never write the same row and
    // ProcessRow needs no lock. Each thread that enters overshoots by one claim before it leaves:
    // with 8 rows and 4 threads inside, next_ ends at 12.
    int32_t Run(void* abortFlag) override {
        float local = 0.0f;
        for (;;) {
            const int row = next_.fetch_add(1, std::memory_order_relaxed);
            if (row >= image_.rows || IsAbortFlagSet(abortFlag)) break;
            if (work_) local += ProcessRow(image_, row);
        }
        // Publishing the sum keeps the pixel work observable, so it cannot be optimized away. It
        // is added once per Run instead of once per row to keep threads from contending on sink_.
        sink_.fetch_add(static_cast<int64_t>(local), std::memory_order_relaxed);
        return 0;
    }
    int32_t Abort() override { return 0; }

private:
    Image& image_;
    const bool work_;
    // The alignment keeps this constantly written counter off the cache line of image_ and work_,
    // which every thread reads for each row.
    alignas(64) std::atomic<int> next_{0};
    std::atomic<int64_t> sink_{0};
};

// Calls fn until at least `seconds` passed; answers microseconds per call.
template <class Fn>
double MeasureMicroseconds(double seconds, Fn&& fn) {
    for (int i = 0; i < 3; ++i) fn();  // warm up
    int64_t calls = 0;
    const double begin = GetTimeSeconds();
    double now = begin;
    do {
        // The clock is read once per 8 calls so that its cost hardly shows in very short jobs. At
        // least one batch always runs, so the divisor below is never zero, even for a time of 0.
        for (int i = 0; i < 8; ++i) fn();
        calls += 8;
        now = GetTimeSeconds();
    } while (now - begin < seconds);
    return (now - begin) * 1e6 / static_cast<double>(calls);
}

}  // namespace

int main(int argc, char** argv) {
    const int32_t requested = argc > 1 ? std::atoi(argv[1]) : 0;
    const double seconds = (argc > 2 ? std::atof(argv[2]) : 150.0) / 1000.0;

    CThreadPool* pool = CreateThreadPool(requested, "Bench", false, 0);
    if (!pool) {
        std::fprintf(stderr, "thread pool could not be created\n");
        return 1;
    }
    const int32_t threads = pool->GetThreadCount();
    std::printf("thread_pool_bench: %d processors, pool of %d threads, %.0f ms per measurement\n", GetProcessorCount(),
                threads, seconds * 1000.0);
    std::printf("%-6s %8s %-5s %12s %12s %12s %8s\n", "stripes", "kind", "sym", "loop us", "Perform us", "overhead us",
                "speedup");

    for (bool work : {false, true}) {
        for (int stripes : {1, 8, 64, 512, 4096}) {
            Image image(stripes);
            StripeJob job(image, work);
            // The baseline runs the same Run on this thread, atomic row claims included, so the
            // difference to Perform is the cost of dispatch and not of claiming rows.
            const double loop = MeasureMicroseconds(seconds, [&] {
                job.Reset();
                job.Run(nullptr);
            });
            for (bool symmetric : {false, true}) {
                uint8_t abortFlag = 0;
                const double perform = MeasureMicroseconds(seconds, [&] {
                    job.Reset();
                    pool->Perform(&job, &abortFlag, symmetric, "bench", static_cast<uint32_t>(threads));
                });
                // Overhead turns negative once the pool wins: a loop of 400 us against a Perform
                // of 100 us prints -300 and a speedup of 4.00.
                std::printf("%-6d %8s %-5s %12.2f %12.2f %12.2f %8.2f\n", stripes, work ? "rows" : "empty",
                            symmetric ? "yes" : "no", loop, perform, perform - loop, loop / perform);
            }
        }
    }

    // Several callers at once on the one pool.
    {
        // All four jobs share this image. That works because they are created with work = false
        // and never touch the pixels; with real work they would write the same rows at once.
        Image image(512);
        constexpr int kCallers = 4;
        std::vector<StripeJob*> jobs;
        for (int i = 0; i < kCallers; ++i) jobs.push_back(new StripeJob(image, false));
        std::atomic<int64_t> performs{0};
        std::atomic<bool> stop{false};
        std::vector<pthread_t> callers(kCallers);
        struct Args {
            CThreadPool* pool;
            StripeJob* job;
            int32_t threads;
            std::atomic<int64_t>* performs;
            std::atomic<bool>* stop;
        };
        // Filled completely before the first thread starts, because the threads keep pointers to
        // the elements and a later push_back could move them.
        std::vector<Args> args;
        for (int i = 0; i < kCallers; ++i)
            args.push_back({pool, jobs[static_cast<size_t>(i)], threads, &performs, &stop});
        const double begin = GetTimeSeconds();
        for (int i = 0; i < kCallers; ++i) {
            pthread_create(
                &callers[static_cast<size_t>(i)], nullptr,
                [](void* p) -> void* {
                    auto* a = static_cast<Args*>(p);
                    uint8_t flag = 0;
                    while (!a->stop->load()) {
                        a->job->Reset();
                        a->pool->Perform(a->job, &flag, false, "concurrent", static_cast<uint32_t>(a->threads));
                        a->performs->fetch_add(1);
                    }
                    return nullptr;
                },
                &args[static_cast<size_t>(i)]);
        }
        SleepMilliseconds(static_cast<int32_t>(seconds * 1000.0));
        stop.store(true);
        for (pthread_t t : callers) pthread_join(t, nullptr);
        // Taken after the joins, so Performs that finish after the stop signal count in both the
        // time and the total. The figure is wall time over the calls of all callers: 0.15 s and
        // 30000 calls give 5 us, while each caller waits about 20 us per call.
        const double elapsed = GetTimeSeconds() - begin;
        std::printf("%d concurrent callers, 512 empty stripes: %.2f us per Perform (all callers)\n", kCallers,
                    elapsed * 1e6 / static_cast<double>(performs.load()));
        for (StripeJob* j : jobs) delete j;
    }

    pool->Release();
    return 0;
}
