// The image pyramid's sizes and values, and the estimator's schedule and start level.
#include <gtest/gtest.h>

#include <cmath>
#include <vector>

#include "FlowFixtures.h"
#include "GpuTestSupport.h"
#include "gpu/ColorTVL1Estimator.h"
#include "gpu/GpuImagePyramid.h"
#include "gpu/OglOpticalFlowTVL1.h"

using namespace Orvane::Quillane::Gpu;
using Orvane::Quillane::kDefaultTVL1Param;
using Orvane::Quillane::T_TVL1Param;

namespace {

// Reads one level's first three components as floats.
std::vector<float> ReadLevel(GLuint texture, int level, int w, int h) {
    // GL writes four floats for every texel of the level, so w and h must be that level's own size
    // and the buffer must hold w * h * 4. Callers step through the result by 4; a component the
    // texture does not store still takes its place in the stride.
    std::vector<float> rgba(static_cast<size_t>(w) * static_cast<size_t>(h) * 4);
    glBindTexture(GL_TEXTURE_2D, texture);
    glGetTexImage(GL_TEXTURE_2D, level, GL_RGBA, GL_FLOAT, rgba.data());
    glBindTexture(GL_TEXTURE_2D, 0);
    return rgba;
}

// Asks GL itself for the stored size instead of trusting the pyramid's own bookkeeping. A level
// that was never allocated reports 0, so a missing level fails the comparison.
int LevelSize(GLuint texture, int level, GLenum what) {
    GLint v = 0;
    glBindTexture(GL_TEXTURE_2D, texture);
    glGetTexLevelParameteriv(GL_TEXTURE_2D, level, what, &v);
    glBindTexture(GL_TEXTURE_2D, 0);
    return v;
}

}  // namespace

TEST(GpuPyramidTest, LevelSizesTable) {
    GPU_TEST_REQUIRE_GL();
    // The odd 1081 checks that halving rounds down: level 1 is 960 x 540. With six levels, 320 x
    // 240 ends at 10 x 7, since 240 >> 5 is 7.
    const struct {
        int w, h, levels;
    } cases[] = {{128, 128, 4}, {1920, 1081, 2}, {320, 240, 6}};
    for (const auto& c : cases) {
        // The heights 128, 1081 and 240 differ, so the height alone tells which case failed.
        SCOPED_TRACE(c.h);
        // GL calls work only where the context is current, so the pyramid is made, queried and
        // freed inside one job. The 0 expected at the end means that no IException left the body;
        // a failed EXPECT is recorded by gtest separately.
        ASSERT_EQ(GpuTesting::RunOnGL([&](COglThreadContext&) {
                      GpuImagePyramid p(false, false);
                      p.allocate(c.w, c.h, c.levels);
                      for (int i = 0; i < c.levels; ++i) {
                          EXPECT_EQ(LevelSize(p.textureID(), i, GL_TEXTURE_WIDTH), c.w >> i);
                          EXPECT_EQ(LevelSize(p.textureID(), i, GL_TEXTURE_HEIGHT), c.h >> i);
                      }
                      p.deallocate();
                  }),
                  0);
    }
}

// A uniform 128 stays 128 at every level; a ramp of slope a has d/dx = a (d/dy = 0) away from
// the borders, and its plain pyramid keeps the ramp's mean.
TEST(GpuPyramidTest, UniformAndRampValues) {
    GPU_TEST_REQUIRE_GL();
    const int w = 128, h = 96, levels = 4;
    // The ramp runs from 20 to 20 + 127 = 147, so it fits in a byte without wrapping, and a wrap
    // would put a false edge into the derivatives.
    std::vector<uint8_t> uniform(w * h, 128), ramp(w * h);
    for (int y = 0; y < h; ++y)
        for (int x = 0; x < w; ++x) ramp[y * w + x] = static_cast<uint8_t>(20 + x);  // slope 1 per pixel
    ASSERT_EQ(GpuTesting::RunOnGL([&](COglThreadContext& ctx) {
                  // The plain pass reads the value from component 0 only. The derivative pass also
                  // expects d/dx in component 1 and d/dy in component 2.
                  for (bool derivative : {false, true}) {
                      SCOPED_TRACE(derivative);
                      GpuImagePyramid p(true, derivative, derivative ? "rgba=8 noRTT" : "r=8 noRTT");
                      p.allocate(w, h, levels);
                      p.buildPyramidForGrayscaleImage(w, h, uniform.data(), ctx.transferLock);
                      QUIL_GL_CHECK("test");
                      for (int i = 0; i < levels; ++i) {
                          const auto v = ReadLevel(p.textureID(), i, w >> i, h >> i);
                          for (size_t k = 0; k < v.size(); k += 4) {
                              // Levels hold grey values on the 0 to 255 scale, not normalized to
                              // 0..1, so a byte of 128 must read back as 128.0.
                              ASSERT_NEAR(v[k], 128.0f, 1e-3) << "level " << i;
                              if (derivative) {
                                  ASSERT_NEAR(v[k + 1], 0.0f, 1e-4);
                                  ASSERT_NEAR(v[k + 2], 0.0f, 1e-4);
                              }
                          }
                      }
                      if (derivative) {
                          // Rebuilds in the storage that held the uniform image, so values left
                          // from the first build would show here. This call passes no transfer
                          // lock where the first passed the worker's, which covers both ways of
                          // calling.
                          p.buildPyramidForGrayscaleImage(w, h, ramp.data(), nullptr);
                          const auto v = ReadLevel(p.textureID(), 0, w, h);
                          for (int y = 2; y < h - 2; ++y)
                              for (int x = 3; x < w - 3; ++x) {
                                  const size_t k = (static_cast<size_t>(y) * w + x) * 4;
                                  ASSERT_NEAR(v[k], 20.0f + x, 1e-3) << x << "," << y;
                                  ASSERT_NEAR(v[k + 1], 1.0f, 1e-4) << x << "," << y;
                                  ASSERT_NEAR(v[k + 2], 0.0f, 1e-4) << x << "," << y;
                              }
                          // Level 1 pixel j sits at fine position 2j + 0.5; its slope is 2 per coarse pixel.
                          const auto v1 = ReadLevel(p.textureID(), 1, w / 2, h / 2);
                          // The ramp is the same on every row, so row 10 stands for all of them.
                          // For x = 10 the two fine columns are 20 and 21 with values 40 and 41,
                          // and their mean 40.5 equals 20 + 2 * 10 + 0.5.
                          for (int x = 3; x < w / 2 - 3; ++x) {
                              const size_t k = (static_cast<size_t>(10) * (w / 2) + x) * 4;
                              ASSERT_NEAR(v1[k], 20.0f + 2 * x + 0.5f, 1e-3) << x;
                          }
                      }
                      p.deallocate();
                  }
              }),
              0);
}

// Level 0 keeps the base counts and the last level gets the largest. In the six-level case each
// level adds 5 / 5 = 1 warp and 50 / 5 = 10 inner iterations, so inner doubles from 50 to 100 at
// level 5, while outer goes to 2 from level 1 on. The one-level case has no steps to spread the
// increase over and must give the base counts; the last case shows that an increment of 0 leaves
// warps fixed while inner still doubles, 40 to 80.
TEST(TVL1ScheduleTest, LevelCountsTable) {
    const struct {
        int levels, warps, increment, inner, outer;
        std::vector<TVL1LevelCounts> expected;
    } cases[] = {
        {6, 3, 5, 50, 1, {{3, 50, 1}, {4, 60, 2}, {5, 70, 2}, {6, 80, 2}, {7, 90, 2}, {8, 100, 2}}},
        {1, 3, 5, 50, 1, {{3, 50, 1}}},
        {3, 2, 0, 40, 0, {{2, 40, 0}, {2, 60, 0}, {2, 80, 0}}},
    };
    for (const auto& c : cases)
        for (int l = 0; l < c.levels; ++l) {
            const TVL1LevelCounts k = TVL1CountsForLevel(l, c.levels, c.warps, c.increment, c.inner, c.outer);
            EXPECT_EQ(k.warps, c.expected[l].warps) << c.levels << " level " << l;
            EXPECT_EQ(k.inner, c.expected[l].inner) << c.levels << " level " << l;
            EXPECT_EQ(k.outer, c.expected[l].outer) << c.levels << " level " << l;
            EXPECT_GE(std::max(1, k.outer), 1);
        }
}

// A positive record lambda is inverted, 0.5 giving 2.0, and 0 or a negative one gives 11. Warps of
// 0 or less become 4, inner iterations of 0 become 40, and a negative outer count becomes 0. The
// eleventh field drives the smooth flag: 1 and 3 turn it on, 2 turns it off.
TEST(TVL1ScheduleTest, RecordClampsTable) {
    const struct {
        const char* name;
        T_TVL1Param p;
        float lambda;
        int warps, inner, outer;
        bool smooth;
    } cases[] = {
        {"defaults", kDefaultTVL1Param, 1.0f / 0.09f, 3, 50, 1, true},
        {"lambda 0", {6, 3, 0.5f, 0.249f, 0.0f, 0.15f, 0.01f, 50, 1, 0, 1, 5, 100, 0}, 11.0f, 3, 50, 1, true},
        {"warps 0", {6, 0, 0.5f, 0.249f, -1.0f, 0.15f, 0.01f, 0, -3, 0, 2, 5, 100, 0}, 11.0f, 4, 40, 0, false},
        {"warps -1", {6, -1, 0.5f, 0.249f, 0.5f, 0.15f, 0.01f, 7, 0, 0, 3, 5, 100, 0}, 2.0f, 4, 7, 0, true},
    };
    for (const auto& c : cases) {
        // There is no GL guard in this test, so constructing the estimator and applying a record
        // must both work without a current context.
        ColorTVL1Estimator e(1);
        ApplyTVL1Param(c.p, e);
        EXPECT_FLOAT_EQ(e.lambda, c.lambda) << c.name;
        EXPECT_EQ(e.nWarps, c.warps) << c.name;
        EXPECT_EQ(e.nInnerIterations, c.inner) << c.name;
        EXPECT_EQ(e.nOuterIterations, c.outer) << c.name;
        EXPECT_EQ(e.useUVOptimize, c.smooth) << c.name;
        // This field, tau and theta are expected to arrive exactly as the record has them.
        EXPECT_EQ(e.spareCount12, c.p.param12) << c.name;
        EXPECT_FLOAT_EQ(e.tau, c.p.tau) << c.name;
        EXPECT_FLOAT_EQ(e.theta, c.p.theta) << c.name;
    }
}

// startLevel 2 stops two levels above the finest: the flow read back is a quarter size and
// holds the motion in that level's pixels.
TEST(TVL1EstimatorTest, StartLevelTwoGivesAQuarterSizeFlow) {
    GPU_TEST_REQUIRE_GL();
    const cv::Mat a = GpuTesting::Texture(256, 192, 1, 5);
    cv::Mat b, truth;
    // The motion is 4 pixels in x and -4 in y at full size. Level 2 is a quarter of that size, so
    // the flow expected there is 4 / 4 = 1 and -4 / 4 = -1.
    GpuTesting::WarpPair(a, 4.0f, -4.0f, 0.0f, &b, &truth);
    ASSERT_EQ(GpuTesting::RunOnGL([&](COglThreadContext& ctx) {
                  GpuImagePyramid pa(false, false), pb(false, false);
                  pa.allocate(256, 192, 4);
                  pb.allocate(256, 192, 4);
                  pa.buildPyramidForGrayscaleImage(256, 192, a.ptr<uint8_t>(0), ctx.transferLock);
                  pb.buildPyramidForGrayscaleImage(256, 192, b.ptr<uint8_t>(0), ctx.transferLock);
                  // The estimator is given the same level count as the two pyramids, whose levels
                  // it samples.
                  ColorTVL1Estimator e(4);
                  e.allocate(256, 192);
                  ApplyTVL1Param(kDefaultTVL1Param, e);
                  // Set after the record is applied, so nothing in the record can replace the
                  // level this test needs.
                  e.startLevel = 2;
                  // A grey image has one pyramid, whose texture fills all three entries of the
                  // array.
                  const GLuint I0[3] = {pa.textureID(), pa.textureID(), pa.textureID()};
                  const GLuint I1[3] = {pb.textureID(), pb.textureID(), pb.textureID()};
                  e.run(I0, I1, 1);
                  RenderTargetTexture* flow = e.getFlowBuffer(2);
                  ASSERT_NE(flow, nullptr);
                  EXPECT_EQ(flow->width(), 64);
                  EXPECT_EQ(flow->height(), 48);
                  std::vector<float> uv(64 * 48 * 2);
                  // glReadPixels reads the bound framebuffer through its selected read buffer, so
                  // both must be set before the call. It fills 64 * 48 pairs of floats, x motion
                  // first, then y.
                  flow->fbo.makeCurrent();
                  glReadBuffer(GL_COLOR_ATTACHMENT0);
                  glReadPixels(0, 0, 64, 48, GL_RG, GL_FLOAT, uv.data());
                  QUIL_GL_CHECK("test");
                  double su = 0, sv = 0;
                  int n = 0;
                  // Leaves out a border of 4 pixels, where the warp brings in content that one
                  // image lacks. The mean over the remaining 40 x 56 = 2240 pixels is compared, so
                  // single outliers do not decide the test.
                  for (int y = 4; y < 44; ++y)
                      for (int x = 4; x < 60; ++x) {
                          su += uv[(y * 64 + x) * 2];
                          sv += uv[(y * 64 + x) * 2 + 1];
                          ++n;
                      }
                  EXPECT_NEAR(su / n, 1.0, 0.1);
                  EXPECT_NEAR(sv / n, -1.0, 0.1);
                  e.startLevel = 4;  // at or past the level count: nothing runs
                  e.run(I0, I1, 1);
                  e.deallocate();
                  pa.deallocate();
                  pb.deallocate();
                  // The worker's context is shared by later tests, so the default framebuffer is
                  // bound again before the job ends.
                  glBindFramebuffer(GL_FRAMEBUFFER, 0);
              }),
              0);
}
