#include "TessaryTest.h"

#include "runtime/GlobalSingleton.h"

namespace TessaryTesting {

using namespace Orvane::Tessary;

void TessaryTest::SetUp() {
    ASSERT_GE(Library_Initialize(), 0);
    // Shared instances made earlier in this process stay; the baseline includes them.
    ASSERT_NE(GetGlobalSingleton(), nullptr);
    baselineObjects_ = GetLiveObjectCount();
    baselineExceptions_ = GetLiveExceptionCount();
}

void TessaryTest::TearDown() {
    if (capturing_) StopCapture();
    EXPECT_EQ(GetLiveExceptionCount(), baselineExceptions_) << "an exception object was not released";
    EXPECT_EQ(GetLiveObjectCount(), baselineObjects_) << "live-object count did not return to its start";
}

void TessaryTest::StartCapture() {
    ::testing::internal::CaptureStderr();
    capturing_ = true;
}

std::string TessaryTest::StopCapture() {
    capturing_ = false;
    return ::testing::internal::GetCapturedStderr();
}

}  // namespace TessaryTesting
