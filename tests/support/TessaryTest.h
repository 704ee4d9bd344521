// Base fixture for framework tests: every test must leave the live-object and live-exception
// counts where it found them. Also helpers to capture standard error.
#pragma once

#include <gtest/gtest.h>

#include <string>

#include "runtime/ComServer.h"
#include "runtime/DebugOutput.h"

namespace TessaryTesting {

class TessaryTest : public ::testing::Test {
protected:
    void SetUp() override;
    void TearDown() override;

    // Captures standard error until StopCapture, which returns what was written.
    void StartCapture();
    std::string StopCapture();

    int32_t baselineObjects_ = 0;
    int32_t baselineExceptions_ = 0;
    bool capturing_ = false;
};

// Runs fn while standard error is captured and returns the text.
template <class Fn>
std::string CaptureStderrOf(Fn&& fn) {
    ::testing::internal::CaptureStderr();
    fn();
    return ::testing::internal::GetCapturedStderr();
}

}  // namespace TessaryTesting
