// Shared pieces of the fill tests: a fixture with both image pools made, exception capture,
// byte comparison and generated pictures.
#pragma once

#include <opencv2/core.hpp>

#include <cstdint>
#include <cstring>
#include <string>
#include <utility>

#include "TessaryTest.h"
#include "media/ThreadPoolBoxes.h"
#include "runtime/Exception.h"

namespace FillTesting {

using Orvane::Tessary::HRESULT;
using Orvane::Tessary::IException;

// The level-1 and level-2 pools exist before the baseline (shared instances that stay).
class FillTest : public TessaryTesting::TessaryTest {
protected:
    void SetUp() override {
        ASSERT_GE(Orvane::Tessary::Library_Initialize(), 0);
        ASSERT_EQ(Orvane::Quillane::ValidateThreadPoolBoxLevel1(), 0);
        ASSERT_EQ(Orvane::Quillane::ValidateThreadPoolBoxLevel2(), 0);
        TessaryTesting::TessaryTest::SetUp();
    }
};

// Runs fn, which should throw an IException; answers its code and text and releases it
// ({0, "no exception"} when nothing was thrown).
template <class Fn>
std::pair<HRESULT, std::string> Thrown(Fn&& fn) {
    try {
        fn();
    } catch (IException* e) {
        std::pair<HRESULT, std::string> r{e->GetHResult(), e->GetMessage()};
        e->Release();
        return r;
    }
    return {0, "no exception"};
}

// Runs fn, which should raise an OpenCV error; answers its code and text.
template <class Fn>
std::pair<int, std::string> Raised(Fn&& fn) {
    try {
        fn();
    } catch (const cv::Exception& e) {
        return {e.code, e.err};
    }
    return {0, "no exception"};
}

inline bool SameBytes(const cv::Mat& a, const cv::Mat& b) {
    if (a.size != b.size || a.type() != b.type()) return false;
    for (int y = 0; y < a.rows; ++y) {
        if (std::memcmp(a.ptr(y), b.ptr(y), static_cast<size_t>(a.cols) * a.elemSize()) != 0) return false;
    }
    return true;
}

inline cv::Mat RandomMat(int rows, int cols, int type, double lo, double hi, uint64_t seed) {
    cv::Mat m(rows, cols, type);
    cv::RNG(seed).fill(m, cv::RNG::UNIFORM, lo, hi);
    return m;
}

}  // namespace FillTesting
