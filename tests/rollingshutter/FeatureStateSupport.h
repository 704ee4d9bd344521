// A feature state over a frame source as the rolling-shutter object sets it up: time base of
// 1000 ticks per frame at 30 frames per second, a frame range, the scan size and the tools.
#pragma once

#include <gtest/gtest.h>

#include <cstdint>
#include <mutex>
#include <utility>

#include "TessaryTest.h"
#include "media/ThreadPoolBoxes.h"
#include "rollingshutter/OpticalFeature.h"
#include "runtime/Exception.h"
#include "runtime/Task.h"

namespace RollingShutterTesting {

using Orvane::Media::MediaTime;
using Orvane::Media::MediaTimeRange;
using Orvane::Quillane::CQuillaneOpticalFeature;
using Orvane::Quillane::CUnshearTools;
using Orvane::Quillane::PointDictionary;
using Orvane::Quillane::PointList;

inline constexpr int64_t kTicksPerFrame = 1000;
inline constexpr int64_t kTicksPerSecond = 30000;

inline MediaTime Frame(double n) {
    return MediaTime{static_cast<int64_t>(n * kTicksPerFrame), kTicksPerFrame, kTicksPerSecond};
}
inline MediaTimeRange Frames(double start, double count) { return {Frame(start), Frame(count)}; }

struct FeatureState {
    FeatureState(Orvane::Media::IOcvImageSource* source, int64_t frames, cv::Size scan = {320, 180}) {
        tools.Initialize(state);
        state.ticksPerFrame = kTicksPerFrame;
        state.ticksPerSecond = kTicksPerSecond;
        state.frameRange = Frames(0, static_cast<double>(frames));
        state.scanSize = scan;
        state.trackingSource = source;
        state.flowSource = source;
    }
    CUnshearTools tools;
    CQuillaneOpticalFeature state;
};

// Both image pools and the shared tools exist before the baseline (shared instances that
// stay).
class FeatureStateTest : public TessaryTesting::TessaryTest {
protected:
    void SetUp() override {
        ASSERT_GE(Orvane::Tessary::Library_Initialize(), 0);
        ASSERT_EQ(Orvane::Quillane::ValidateThreadPoolBoxLevel1(), 0);
        ASSERT_EQ(Orvane::Quillane::ValidateThreadPoolBoxLevel2(), 0);
        { CQuillaneOpticalFeature shared; }
        TessaryTesting::TessaryTest::SetUp();
    }
};

inline PointList Stored(PointDictionary& d, const MediaTime& t) {
    PointList out;
    std::lock_guard<PointDictionary> guard(d);
    d.TryGet(t, out);
    return out;
}

// A status object answering E_ABORT while `abort` is set; counts its queries.
class SwitchStatus final : public Orvane::Tessary::ITaskStatus {
public:
    Orvane::Tessary::HRESULT QueryInterface(const Orvane::Tessary::GUID&, void**) override {
        return Orvane::Tessary::E_NOINTERFACE;
    }
    int32_t AddRef() override { return 2; }
    int32_t Release() override { return 1; }
    Orvane::Tessary::HRESULT GetStatus() override {
        ++queries;
        return abort.load() ? Orvane::Tessary::E_ABORT : 0;
    }
    std::atomic<bool> abort{false};
    std::atomic<int> queries{0};
};

// Runs fn, which should throw an IException; answers its code and text and releases it.
template <class Fn>
std::pair<Orvane::Tessary::HRESULT, std::string> Thrown(Fn&& fn) {
    try {
        fn();
    } catch (Orvane::Tessary::IException* e) {
        std::pair<Orvane::Tessary::HRESULT, std::string> r{e->GetHResult(), e->GetMessage()};
        e->Release();
        return r;
    }
    return {0, "no exception"};
}

}  // namespace RollingShutterTesting
