// Dense TV-L1 optical flow on the GPU: coarse to fine over image pyramids with repeated
// warping, a primal-dual iteration per warp (dual update, thresholded flow update over up to
// three colour channels) and an optional edge-aware smoothing of the flow after each warp.
#pragma once

#include <vector>

#include "gpu/GpuBase.h"

namespace Orvane::Quillane::Gpu {

// Per-level counts of a run: warps D, inner iterations K, outer rounds J (J' = max(1, J)).
struct TVL1LevelCounts {
    int warps;
    int inner;
    int outer;
};
TVL1LevelCounts TVL1CountsForLevel(int level, int nLevels, int nWarps, int nWarpsIncrement, int nInner, int nOuter);

class ColorTVL1Estimator {
public:
    explicit ColorTVL1Estimator(int nLevels);
    ~ColorTVL1Estimator();
    ColorTVL1Estimator(const ColorTVL1Estimator&) = delete;
    ColorTVL1Estimator& operator=(const ColorTVL1Estimator&) = delete;

    void allocate(int width, int height);
    void deallocate();
    // I0 and I1: pyramid textures of the two frames per channel (grey: the one texture three
    // times, channelCount 1).
    void run(const GLuint I0[3], const GLuint I1[3], int channelCount);

    void warpImageWithFlowField(GLuint flow, GLuint I0, GLuint I1, int level, RenderTargetTexture& target);
    void UVOptimize(GLuint flow, const GLuint I0[3], const GLuint I1[3], int n, int level, float scale,
                    RenderTargetTexture& target);
    void upsampleDisparities1(GLuint flow, GLuint dual, RenderTargetTexture& flowTarget,
                              RenderTargetTexture& dualTarget, float dualFactor);

    // Flow 2 of a level: the result after run (level startLevel).
    RenderTargetTexture* getFlowBuffer(int level) const {
        return level >= 0 && level < static_cast<int>(flow2_.size()) ? flow2_[static_cast<size_t>(level)] : nullptr;
    }

    int nOuterIterations = 1;
    int nInnerIterations = 50;
    int nWarps = 1;
    int spareCount12 = 0;  // carried, read by no pass
    int spareCount13 = 0;
    int nWarpsIncrement = 0;
    bool useUVOptimize = false;
    float lambda = 11.0f;
    int startLevel = 0;
    float tau = 0.249f;
    float theta = 0.1f;
    bool warpedFP32 = false;
    bool flowFP32 = false;
    bool dualFP32 = false;

    int nLevels() const { return nLevels_; }

private:
    int nLevels_;
    int width_ = -1, height_ = -1;
    std::vector<RenderTargetTexture*> warped_[3];
    std::vector<RenderTargetTexture*> flow1_, flow2_, dual1_, dual2_;
    ShaderProgram* uvOptimize_ = nullptr;
    ShaderProgram* warp_ = nullptr;
    ShaderProgram* upsample1_ = nullptr;
    ShaderProgram* updateUV_ = nullptr;
    ShaderProgram* updateP_ = nullptr;
};

}  // namespace Orvane::Quillane::Gpu
