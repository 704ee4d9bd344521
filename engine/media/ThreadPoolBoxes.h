// The two process-wide thread pools of the image work, each borrowed from a shared
// thread-pool box: level 1 for the image loops and most algorithms, level 2 for the
// rolling-shutter side. Null until their Validate function first succeeds; from then on
// set for as long as the framework keeps its shared instances.
#pragma once

#include <atomic>

#include "runtime/Status.h"
#include "runtime/ThreadPool.h"

namespace Orvane::Quillane {

using Tessary::HRESULT;

extern std::atomic<Tessary::IThreadPool*> gThreadPoolLevel1;
extern std::atomic<Tessary::IThreadPool*> gThreadPoolLevel2;

inline Tessary::IThreadPool* GetThreadPoolLevel1() { return gThreadPoolLevel1.load(std::memory_order_acquire); }
inline Tessary::IThreadPool* GetThreadPoolLevel2() { return gThreadPoolLevel2.load(std::memory_order_acquire); }

// Sets gThreadPoolLevel1 to the pool of the shared CommonThreadPoolBox (made on first use)
// and makes it the framework's level-1 pool. 0 when it is set; a failure is reported and its
// code returned, and the next call tries again. Safe to call from several threads at once.
HRESULT ValidateThreadPoolBoxLevel1();
// The same for gThreadPoolLevel2 and the shared CommonThreadPoolBox2.
HRESULT ValidateThreadPoolBoxLevel2();

}  // namespace Orvane::Quillane
