// Runs test code on a GL worker thread with its off-screen context current; skips when this
// machine has no context.
#pragma once

#include <gtest/gtest.h>

#include <functional>
#include <string>

#include "gpu/OglFeatureProvider.h"
#include "runtime/Exception.h"

namespace GpuTesting {

using Orvane::Quillane::Gpu::COglThreadContext;

// The shared GL worker of the test process (null without a GL context).
Orvane::Quillane::Gpu::COglWorker* SharedGLWorker();

// Runs body on the GL worker; an IException escaping body becomes the returned status.
Orvane::Tessary::HRESULT RunOnGL(const std::function<void(COglThreadContext&)>& body);

// Code and text of the IException that body throws (0 and "" when it throws none).
struct Raised {
    Orvane::Tessary::HRESULT code = 0;
    std::string text;
};
Raised Catch(const std::function<void()>& body);

}  // namespace GpuTesting

#define GPU_TEST_REQUIRE_GL()                                                              \
    do {                                                                                   \
        if (!::GpuTesting::SharedGLWorker()) GTEST_SKIP() << "no off-screen GL context";    \
    } while (0)
