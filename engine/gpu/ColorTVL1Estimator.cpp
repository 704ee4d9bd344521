/*
 * Computes dense optical flow between two images of one or three channels on the GPU, with a TV-L1
 * scheme run from the coarsest pyramid level down to startLevel. Each level starts from zero or
 * from the enlarged result of the coarser one, then repeatedly warps the second image and
 * alternates a dual step with a flow step, optionally followed by a colour-weighted filter. Passes
 * read one target of a pair and write the other, and the finished level ends up in flow2_ and
 * dual2_. allocate has to come before run, since it creates the targets and both update programs.
 * A current GL context is needed throughout.
 */
#include "gpu/ColorTVL1Estimator.h"

#include <algorithm>
#include <utility>

namespace Orvane::Quillane::Gpu {

namespace {
constexpr const char* kFile = "v3d_gpucolorflow";
constexpr const char* kFlowFile = "v3d_gpuflow";

constexpr const char* kWarpShader = R"(#version 120
uniform sampler2D uv_src;
uniform sampler2D I0_tex;
uniform sampler2D I1_tex;
void main() {
  vec2 st = gl_TexCoord[0].st;
  vec2 t = gl_TexCoord[3].xy;
  vec2 u = texture2D(uv_src, st).xy;
  float a = texture2D(I0_tex, st).x;
  vec2 q = st + t * u;
  float b = texture2D(I1_tex, q).x;
  vec2 g0 = 0.5 * vec2(texture2D(I0_tex, st + vec2(t.x, 0.0)).x - texture2D(I0_tex, st - vec2(t.x, 0.0)).x,
                       texture2D(I0_tex, st + vec2(0.0, t.y)).x - texture2D(I0_tex, st - vec2(0.0, t.y)).x);
  vec2 g1 = vec2(texture2D(I1_tex, q + vec2(0.5 * t.x, 0.0)).x - texture2D(I1_tex, q - vec2(0.5 * t.x, 0.0)).x,
                 texture2D(I1_tex, q + vec2(0.0, 0.5 * t.y)).x - texture2D(I1_tex, q - vec2(0.0, 0.5 * t.y)).x);
  vec2 g = 0.5 * (g0 + g1);
  if (abs(g.x) < 0.001) g.x = g.x < 0.0 ? -0.001 : 0.001;
  if (abs(g.y) < 0.001) g.y = g.y < 0.0 ? -0.001 : 0.001;
  gl_FragColor = vec4(b - dot(g, u) - a, g.x, g.y, abs(b - a));
}
)";

// One gradient step on the dual field, followed by a projection. p holds the x differences of both
// flow components in xy and the y differences in zw, so p.xz belongs to u and p.yw to v. With
// rcpLambda_p = 1 each pair is cut back to length 1 at most: (3, 4) has length 5 and becomes (0.6,
// 0.8), while shorter pairs stay as they are.
constexpr const char* kUpdateP = R"(#version 120
uniform sampler2D uv_src;
uniform sampler2D p_uv_src;
uniform float timestep;
uniform float rcpLambda_p;
void main() {
  vec2 uv = texture2D(uv_src, gl_TexCoord[0].st).xy;
  vec2 uvE = texture2D(uv_src, gl_TexCoord[1].xy).xy;
  vec2 uvS = texture2D(uv_src, gl_TexCoord[2].xy).xy;
  vec4 p = texture2D(p_uv_src, gl_TexCoord[0].st);
  vec4 grad = vec4(uvE.x - uv.x, uvE.y - uv.y, uvS.x - uv.x, uvS.y - uv.y);
  p = p - timestep * grad;
  float nu = max(1.0, rcpLambda_p * length(p.xz));
  float nv = max(1.0, rcpLambda_p * length(p.yw));
  p.xz /= nu;
  p.yw /= nv;
  gl_FragColor = p;
}
)";

// stepFor moves the flow along the gradient until the linearised difference b is zero, but by no
// more than lambda_theta times the gradient. For gradient (0.1, 0) and limit 1, b = 0.005 gives s
// = -0.5 and cancels exactly, while b = 0.05 is cut to s = -1 and leaves 0.04. The divergence uses
// backward differences to match the forward ones in kUpdateP, with zero dual across the borders.
// At width 4 the first column's west coordinate is 0.125 - 0.25, below 0, which marks it as left.
constexpr const char* kUpdateUV = R"(#version 120
uniform sampler2D uv_src;
uniform sampler2D p_uv_src;
uniform sampler2D warped_R_tex;
uniform sampler2D warped_G_tex;
uniform sampler2D warped_B_tex;
uniform float lambda_theta;
uniform float theta;
vec2 stepFor(vec3 w, vec2 uv) {
  float b = w.x + w.y * uv.x + w.z * uv.y;
  float a = w.y * w.y + w.z * w.z;
  float m = lambda_theta;
  float s;
  if (b + m * a < 0.0) s = m;
  else if (b - m * a > 0.0) s = -m;
  else s = -b / a;
  return s * w.yz;
}
void main() {
  vec2 st = gl_TexCoord[0].st;
  vec2 uv = texture2D(uv_src, st).xy;
  vec3 wR = texture2D(warped_R_tex, st).xyz / 255.0;
  vec3 wG = texture2D(warped_G_tex, st).xyz / 255.0;
  vec3 wB = texture2D(warped_B_tex, st).xyz / 255.0;
  bool left = gl_TexCoord[1].z < 0.0;
  bool right = gl_TexCoord[1].x > 1.0;
  bool top = gl_TexCoord[2].w < 0.0;
  bool bottom = gl_TexCoord[2].y > 1.0;
  vec4 p = texture2D(p_uv_src, st);
  vec2 pW = left ? vec2(0.0) : texture2D(p_uv_src, gl_TexCoord[1].zw).xy;
  vec2 pN = top ? vec2(0.0) : texture2D(p_uv_src, gl_TexCoord[2].zw).zw;
  if (right) p.xy = vec2(0.0);
  if (bottom) p.zw = vec2(0.0);
  vec2 div = vec2(p.x - pW.x + p.z - pN.x, p.y - pW.y + p.w - pN.y);
  vec2 U = uv + (stepFor(wR, uv) + stepFor(wG, uv) + stepFor(wB, uv)) / 3.0;
  gl_FragColor = vec4(U + theta * div, 0.0, 0.0);
}
)";

// Replaces each flow vector by a weighted mean of itself and eight diagonal neighbours. A
// candidate weighs more when it is near and when the pixel it points to in the second image has a
// similar colour: the centre with no colour difference gets 1000 / (16 * 40) = 1.56, and with d =
// 60 only 0.63. If no candidate passes the range test, the result is zero flow instead of a
// division by zero.
constexpr const char* kUVOptimize = R"(#version 120
uniform sampler2D uv_src;
uniform sampler2D I0_texR;
uniform sampler2D I0_texG;
uniform sampler2D I0_texB;
uniform sampler2D I1_texR;
uniform sampler2D I1_texG;
uniform sampler2D I1_texB;
void main() {
  vec2 st = gl_TexCoord[0].st;
  vec2 t = gl_TexCoord[3].xy;
  float s = gl_TexCoord[3].z;
  vec3 c0 = vec3(texture2D(I0_texR, st).x, texture2D(I0_texG, st).x, texture2D(I0_texB, st).x);
  vec2 offs[9];
  offs[0] = vec2(0.0, 0.0); offs[1] = vec2(-1.0, -1.0); offs[2] = vec2(-1.0, 1.0);
  offs[3] = vec2(1.0, -1.0); offs[4] = vec2(1.0, 1.0); offs[5] = vec2(-2.0, -2.0);
  offs[6] = vec2(-2.0, 2.0); offs[7] = vec2(2.0, -2.0); offs[8] = vec2(2.0, 2.0);
  vec2 acc = vec2(0.0);
  float wsum = 0.0;
  for (int i = 8; i >= 0; --i) {
    vec2 m = s * offs[i];
    vec2 uo = texture2D(uv_src, st + m * t).xy;
    vec2 y = st + uo * t;
    if (y.x >= 0.0 && y.x < 2.0 && y.y >= 0.0 && y.y < 2.0) {
      vec3 c1 = vec3(texture2D(I1_texR, y).x, texture2D(I1_texG, y).x, texture2D(I1_texB, y).x);
      vec3 dc = c0 - c1;
      float d = dot(dc, dc);
      float w = 1000.0 / ((16.0 + dot(m, m)) * (40.0 + d));
      acc += w * uo;
      wsum += w;
    }
  }
  vec2 r = wsum > 0.0 ? acc / wsum : vec2(0.0);
  gl_FragColor = vec4(r, 0.0, 0.0);
}
)";

constexpr const char* kUpsample = R"(#version 120
uniform sampler2D src_tex;
void main() {
  gl_FragColor = gl_TexCoord[3] * texture2D(src_tex, gl_TexCoord[0].st);
}
)";

// Rounds up for x >= 0 and f > 0: CeilDiv(5, 4) = 2, CeilDiv(4, 4) = 1 and CeilDiv(0, 4) = 0.
int CeilDiv(int x, int f) { return (f + x - 1) / f; }

// Raising the base level makes a plain texture2D read that mip level, so the input textures must
// have their mip levels filled. The setting belongs to the texture and not to the unit, which is
// why callers put level 0 back after drawing.
void SetLevelAndFilter(GLenum unit, GLuint texture, int level, GLint filter) {
    glActiveTexture(unit);
    glBindTexture(GL_TEXTURE_2D, texture);
    glTexParameteri(GL_TEXTURE_2D, GL_TEXTURE_BASE_LEVEL, level);
    glTexParameteri(GL_TEXTURE_2D, GL_TEXTURE_MIN_FILTER, filter);
    glTexParameteri(GL_TEXTURE_2D, GL_TEXTURE_MAG_FILTER, filter);
}

void BindUnit(GLenum unit, GLuint texture) {
    glActiveTexture(unit);
    glBindTexture(GL_TEXTURE_2D, texture);
}

// Slots are set to null and the lists keep their length, so a second call finds nothing to free.
void DeleteTargets(std::vector<RenderTargetTexture*>& list) {
    for (RenderTargetTexture*& rt : list) {
        if (!rt) continue;
        rt->fbo.deallocate();
        rt->texture.deallocateID();
        delete rt;
        rt = nullptr;
    }
}
}  // namespace

TVL1LevelCounts TVL1CountsForLevel(int l, int nLevels, int nWarps, int nWarpsIncrement, int nInner, int nOuter) {
    // Coarser levels get more work: the coarsest gets double the inner and outer counts and the
    // full warp increment. With 5 levels and nInner = 10, level 0 runs 10, level 2 runs 15 and
    // level 4 runs 20. The 1 avoids a division by zero for a single level.
    const int f = nLevels > 1 ? nLevels - 1 : 1;
    return {nWarps + CeilDiv(nWarpsIncrement * l, f), nInner + CeilDiv(nInner * l, f), nOuter + CeilDiv(nOuter * l, f)};
}

ColorTVL1Estimator::ColorTVL1Estimator(int nLevels) : nLevels_(nLevels) {}

ColorTVL1Estimator::~ColorTVL1Estimator() {
    deallocate();
    delete uvOptimize_;
    delete warp_;
    delete upsample1_;
    delete updateUV_;
    delete updateP_;
}

void ColorTVL1Estimator::allocate(int width, int height) {
    width_ = width;
    height_ = height;
    const size_t n = static_cast<size_t>(std::max(nLevels_, 0));
    for (auto& list : warped_) list.resize(n, nullptr);
    flow1_.resize(n, nullptr);
    flow2_.resize(n, nullptr);
    dual1_.resize(n, nullptr);
    dual2_.resize(n, nullptr);
    // The precision flags are read only here, so changing them later has no effect on existing
    // targets.
    const char* warpedSpec = warpedFP32 ? "rgba=32f tex2D" : "rgba=16f tex2D";
    const char* flowSpec = flowFP32 ? "rg=32f tex2D enableTextureRG" : "rg=16f tex2D enableTextureRG";
    const char* dualSpec = dualFP32 ? "rgba=32f tex2D" : "rgba=16f tex2D";
    for (auto& list : warped_)
        for (size_t l = 0; l < n; ++l) {
            list[l] = new RenderTargetTexture(warpedSpec, "_warpedBufferPyramid[]");
            // Sizes halve and round down, as mip levels do: a width of 1920 is 240 at level 3. Too
            // many levels for a small image would reach size 0, as 4 >> 3 does.
            list[l]->allocate(width >> l, height >> l);
        }
    CheckGLError(kFile, __LINE__, "allocate");
    // run sets parameters on these two programs before its first update pass and does not create
    // them itself. The other three are made by the methods that draw with them.
    makeShaderProgram(updateUV_, kFile, __LINE__, kUpdateUV, "tvl1_color_flow_QR_update_uv");
    makeShaderProgram(updateP_, kFlowFile, __LINE__, kUpdateP, "tvl1_flow_new_update_p");
    for (size_t l = 0; l < n; ++l) {
        const int w = width >> l, h = height >> l;
        flow1_[l] = new RenderTargetTexture(flowSpec, "ubuffer1");
        flow1_[l]->allocate(w, h);
        flow2_[l] = new RenderTargetTexture(flowSpec, "ubuffer2");
        flow2_[l]->allocate(w, h);
        dual1_[l] = new RenderTargetTexture(dualSpec, "pbuffer1");
        dual1_[l]->allocate(w, h);
        dual2_[l] = new RenderTargetTexture(dualSpec, "pbuffer2");
        dual2_[l]->allocate(w, h);
    }
}

void ColorTVL1Estimator::deallocate() {
    for (auto& list : warped_) DeleteTargets(list);
    DeleteTargets(flow1_);
    DeleteTargets(flow2_);
    DeleteTargets(dual1_);
    DeleteTargets(dual2_);
}

void ColorTVL1Estimator::upsampleDisparities1(GLuint flow, GLuint dual, RenderTargetTexture& flowTarget,
                                              RenderTargetTexture& dualTarget, float dualFactor) {
    makeShaderProgram(upsample1_, kFlowFile, __LINE__, kUpsample, "upsampleDisparities1");
    setUnitProjection(false);
    flowTarget.makeCurrent();
    BindUnit(GL_TEXTURE0, flow);
    glEnable(GL_TEXTURE_2D);
    upsample1_->enable();
    // Flow is measured in pixels, and a pixel of the coarser level covers two here, so a vector of
    // 3 becomes 6.
    glMultiTexCoord4f(GL_TEXTURE3, 2, 2, 1, 1);
    renderNormalizedQuad();
    glDisable(GL_TEXTURE_2D);
    CheckGLError(kFlowFile, __LINE__, "upsampleDisparities1");
    dualTarget.makeCurrent();
    BindUnit(GL_TEXTURE0, dual);
    glEnable(GL_TEXTURE_2D);
    glMultiTexCoord4f(GL_TEXTURE3, dualFactor, dualFactor, dualFactor, dualFactor);
    renderNormalizedQuad();
    upsample1_->disable();
    glDisable(GL_TEXTURE_2D);
    CheckGLError(kFlowFile, __LINE__, "upsampleDisparities1");
}

void ColorTVL1Estimator::warpImageWithFlowField(GLuint flow, GLuint I0, GLuint I1, int level,
                                                RenderTargetTexture& target) {
    makeShaderProgram(warp_, kFlowFile, __LINE__, kWarpShader, "flow_warp_image");
    target.makeCurrent();
    setUnitProjection(false);
    BindUnit(GL_TEXTURE0, flow);
    SetLevelAndFilter(GL_TEXTURE1, I0, level, GL_NEAREST);
    // The second image is sampled at fractional positions, so it needs linear filtering; the first
    // is read at texel centres, where nearest is exact.
    SetLevelAndFilter(GL_TEXTURE2, I1, level, GL_LINEAR);
    glMultiTexCoord4f(GL_TEXTURE3, 1.0f / static_cast<float>(target.width()), 1.0f / static_cast<float>(target.height()),
                      static_cast<float>(1 << level), 0);
    warp_->enable();
    warp_->parameter(std::string("uv_src"), 0);
    warp_->parameter(std::string("I0_tex"), 1);
    warp_->parameter(std::string("I1_tex"), 2);
    renderNormalizedQuad();
    warp_->disable();
    // Without this reset, later reads of the input textures would still start at the coarse level.
    SetLevelAndFilter(GL_TEXTURE1, I0, 0, GL_NEAREST);
    SetLevelAndFilter(GL_TEXTURE2, I1, 0, GL_NEAREST);
}

void ColorTVL1Estimator::UVOptimize(GLuint flow, const GLuint I0[3], const GLuint I1[3], int n, int level, float scale,
                                    RenderTargetTexture& target) {
    makeShaderProgram(uvOptimize_, kFile, __LINE__, kUVOptimize, "UVOptimize");
    target.makeCurrent();
    setUnitProjection(false);
    BindUnit(GL_TEXTURE0, flow);
    // First-image channels take units 1 to 3 and second-image channels units 4 to 6, in the order
    // of the names below. The target must not be the texture passed as flow, since a pass cannot
    // read what it is writing.
    const int m = std::min(n, 3);
    for (int i = 0; i < m; ++i) {
        SetLevelAndFilter(GL_TEXTURE1 + static_cast<GLenum>(i), I0[i], level, GL_NEAREST);
        SetLevelAndFilter(GL_TEXTURE4 + static_cast<GLenum>(i), I1[i], level, GL_LINEAR);
    }
    glMultiTexCoord4f(GL_TEXTURE3, 1.0f / static_cast<float>(target.width()), 1.0f / static_cast<float>(target.height()),
                      scale, 0);
    uvOptimize_->enable();
    const char* names[7] = {"uv_src", "I0_texR", "I0_texG", "I0_texB", "I1_texR", "I1_texG", "I1_texB"};
    for (int i = 0; i < 7; ++i) uvOptimize_->parameter(std::string(names[i]), i);
    renderNormalizedQuad();
    uvOptimize_->disable();
    for (int i = 0; i < m; ++i) {
        SetLevelAndFilter(GL_TEXTURE1 + static_cast<GLenum>(i), I0[i], 0, GL_NEAREST);
        SetLevelAndFilter(GL_TEXTURE4 + static_cast<GLenum>(i), I1[i], 0, GL_NEAREST);
    }
    glActiveTexture(GL_TEXTURE0);
}

void ColorTVL1Estimator::run(const GLuint I0[3], const GLuint I1[3], int channelCount) {
    const int L = nLevels_, s = startLevel;
    // An out-of-range start level leaves all targets untouched.
    if (s >= L || s < 0) return;
    const bool grey = channelCount == 1;
    // For grey input all three warped samplers share unit 2, so the shader averages three equal
    // steps and gets that same step.
    const int gUnit = grey ? 2 : 3, bUnit = grey ? 2 : 4;
    for (int l = L - 1; l >= s; --l) {
        const size_t li = static_cast<size_t>(l);
        const TVL1LevelCounts counts = TVL1CountsForLevel(l, L, nWarps, nWarpsIncrement, nInnerIterations, nOuterIterations);
        // An outer count of 0 still gets one round of inner passes, while the filter further down
        // tests the raw count and is skipped.
        const int outer = std::max(1, counts.outer);
        RenderTargetTexture* curFlow = flow2_[li];
        RenderTargetTexture* othFlow = flow1_[li];
        RenderTargetTexture* curDual = dual2_[li];
        RenderTargetTexture* othDual = dual1_[li];
        // The coarsest level has nothing to inherit, and its targets may still hold the result of
        // an earlier run.
        if (l == L - 1) {
            glClearColor(0, 0, 0, 0);
            curFlow->makeCurrent();
            glClear(GL_COLOR_BUFFER_BIT);
            curDual->makeCurrent();
            glClear(GL_COLOR_BUFFER_BIT);
        } else {
            upsampleDisparities1(flow2_[li + 1]->textureID(), dual2_[li + 1]->textureID(), *curFlow, *curDual, 1.0f);
        }
        // The 3 offsets the shader's division by three: with lambda = 1 and theta = 0.2 the limit
        // is 0.6, so a channel at its limit adds 0.6 / 3 = 0.2 times its gradient.
        updateUV_->parameter("lambda_theta", lambda * (theta * 3.0f));
        updateUV_->parameter("theta", theta);
        // Negative because kUpdateP subtracts timestep * grad; the dual thus moves by +tau / theta
        // along the flow gradient.
        updateP_->parameter("timestep", -tau / theta);
        updateP_->parameter("rcpLambda_p", 1.0f);
        if (counts.warps > 0) {
            const float dx = 1.0f / static_cast<float>(curFlow->width());
            const float dy = 1.0f / static_cast<float>(curFlow->height());
            for (int d = 0; d < counts.warps; ++d) {
                // The linearisation holds only near the flow it was built from, so each round
                // warps again with the latest flow.
                for (int c = 0; c < (grey ? 1 : 3); ++c)
                    warpImageWithFlowField(curFlow->textureID(), I0[c], I1[c], l, *warped_[c][li]);
                CheckGLError(kFlowFile, __LINE__, "run");
                setUnitProjection(false);
                for (int k = 0; k < outer * counts.inner; ++k) {
                    othDual->makeCurrent();
                    BindUnit(GL_TEXTURE0, curFlow->textureID());
                    BindUnit(GL_TEXTURE1, curDual->textureID());
                    updateP_->enable();
                    updateP_->parameter(std::string("uv_src"), 0);
                    updateP_->parameter(std::string("p_uv_src"), 1);
                    renderNormalizedQuad(2, dx, dy);
                    updateP_->disable();

                    othFlow->makeCurrent();
                    // The swaps come after both passes, so othDual is the dual just written, and
                    // unit 0 still holds curFlow from the dual pass.
                    BindUnit(GL_TEXTURE1, othDual->textureID());
                    BindUnit(GL_TEXTURE2, warped_[0][li]->textureID());
                    if (!grey) {
                        BindUnit(GL_TEXTURE3, warped_[1][li]->textureID());
                        BindUnit(GL_TEXTURE4, warped_[2][li]->textureID());
                    }
                    updateUV_->enable();
                    updateUV_->parameter(std::string("uv_src"), 0);
                    updateUV_->parameter(std::string("p_uv_src"), 1);
                    updateUV_->parameter(std::string("warped_R_tex"), 2);
                    updateUV_->parameter(std::string("warped_G_tex"), gUnit);
                    updateUV_->parameter(std::string("warped_B_tex"), bUnit);
                    renderNormalizedQuad(2, dx, dy);
                    updateUV_->disable();
                    std::swap(curFlow, othFlow);
                    std::swap(curDual, othDual);
                }
                if (counts.outer >= 1 && useUVOptimize) {
                    UVOptimize(curFlow->textureID(), I0, I1, 3, l, 1.0f, *othFlow);
                    std::swap(curFlow, othFlow);
                }
            }
        }
        // The latest flow and dual of the level are handed on (and read back) as flow 2 and dual 2.
        if (curFlow != flow2_[li]) std::swap(flow1_[li], flow2_[li]);
        // Flow and dual are tested apart because the filter swaps only the flow. One warp of 15
        // passes plus the filter swaps the flow 16 times, back to where it began, but the dual 15
        // times, into the other target. Only pointers are exchanged, no pixels are copied.
        if (curDual != dual2_[li]) std::swap(dual1_[li], dual2_[li]);
    }
    glActiveTexture(GL_TEXTURE0);
}

}  // namespace Orvane::Quillane::Gpu
