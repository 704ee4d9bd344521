// Base fixture for framework tests: every test must leave the live-object and live-exception
// counts and the diagnostic level where it found them. Also guards for process-wide state
// and helpers to capture standard error.
#pragma once

#include <gtest/gtest.h>

#include <cstdint>
#include <optional>
#include <string>

#include "runtime/ComServer.h"
#include "runtime/DebugOutput.h"

namespace TessaryTesting {

// Sets the diagnostic observer's level for its lifetime (or only keeps the level found) and
// then puts back the level it found, all bits of it.
class DiagnosticLevelScope {
public:
    DiagnosticLevelScope();
    explicit DiagnosticLevelScope(uint32_t level);
    ~DiagnosticLevelScope();
    DiagnosticLevelScope(const DiagnosticLevelScope&) = delete;
    DiagnosticLevelScope& operator=(const DiagnosticLevelScope&) = delete;

    void Set(uint32_t level);

private:
    uint32_t saved_;
    bool hadObserver_;
};

// For tests that shut the framework down: when it was started at the beginning, it is started
// again at the end and its diagnostic level put back.
class LibraryStartScope {
public:
    LibraryStartScope();
    ~LibraryStartScope();
    LibraryStartScope(const LibraryStartScope&) = delete;
    LibraryStartScope& operator=(const LibraryStartScope&) = delete;

private:
    bool wasStarted_;
    DiagnosticLevelScope level_;  // goes after the restart
};

class TessaryTest : public ::testing::Test {
protected:
    void SetUp() override;
    void TearDown() override;

    // Captures standard error until StopCapture, which returns what was written.
    void StartCapture();
    std::string StopCapture();

    // Sets the diagnostic level until the end of the test.
    void SetDiagnosticLevel(uint32_t level);

    int32_t baselineObjects_ = 0;
    int32_t baselineExceptions_ = 0;
    uint32_t baselineLevel_ = 0;
    bool capturing_ = false;
    std::optional<DiagnosticLevelScope> level_;
};

// Runs fn while standard error is captured and returns the text.
template <class Fn>
std::string CaptureStderrOf(Fn&& fn) {
    ::testing::internal::CaptureStderr();
    fn();
    return ::testing::internal::GetCapturedStderr();
}

}  // namespace TessaryTesting
