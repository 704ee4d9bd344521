// No GPU flow class is linked into this binary: the entry answers the creation status, which
// the correction takes as "keep to the CPU flow".
#include <gtest/gtest.h>

#include "TessaryTest.h"
#include "runtime/ComServer.h"
#include "runtime/Exception.h"
#include "vision/OpticalFlowMapsProcessor.h"

using namespace Orvane::Quillane;

class GpuFlowEntryTest : public TessaryTesting::TessaryTest {};

TEST_F(GpuFlowEntryTest, NoRegisteredClassGivesTheCreationStatus) {
    ASSERT_GE(Orvane::Tessary::Library_Initialize(), 0);
    Orvane::Tessary::ComPtr<IOpticalFlowTVL1> none;
    const HRESULT created = Orvane::Tessary::CreateClassObject(CLSID_OglOpticalFlowTVL1, &none);
    ASSERT_LT(created, 0);
    const cv::Mat a(36, 64, CV_8UC1, cv::Scalar(9));
    const float unit[2] = {1, 1};
    cv::Mat flow;
    HRESULT code = 0;
    std::string text;
    try {
        CalcOpticalFlowOGLTVL1(&flow, a, a, nullptr, nullptr, nullptr, unit, 0);
    } catch (Orvane::Tessary::IException* e) {
        code = e->GetHResult();
        text = e->GetMessage();
        e->Release();
    }
    EXPECT_EQ(code, created);
    EXPECT_EQ(text, "CreateOglOpticalFlowTVL1");
    EXPECT_TRUE(flow.empty());
}
