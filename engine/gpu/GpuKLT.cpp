// The KLT trackers, with and without gain, and the pipeline of detector and tracker.
#include "gpu/GpuKLT.h"

#include <algorithm>
#include <cmath>
#include <numeric>

#include "gpu/GpuKLTCommon.h"
#include "gpu/OglFeatureProvider.h"
#include "runtime/Exception.h"

namespace Orvane::Quillane::Gpu {

using Tessary::E_FAIL;
using Tessary::E_INVALIDARG;
using namespace KLTCommon;

namespace KLTCommon {

// Throws the exception as a pointer, which whoever catches it has to Release(), as ~KLT_Pipeline
// does. The file name is fixed here, so callers pass just their line and function.
[[noreturn]] void Raise(int line, const char* function, Tessary::HRESULT code, const char* text) {
    const Tessary::SourceLocation where{kFile, line, function};
    throw Tessary::CreateException(code, &where, text);
}

void BindTexture(int unit, GLuint texture) {
    glActiveTexture(GL_TEXTURE0 + static_cast<GLenum>(unit));
    glBindTexture(GL_TEXTURE_2D, texture);
}

void ReadRGB(RenderTargetTexture& target, int width, int height, float* destination) {
    target.fbo.makeCurrent();
    glReadBuffer(GL_COLOR_ATTACHMENT0);
    // Rows are packed without gaps: three 4-byte floats per texel are a multiple of 4 bytes, so
    // the alignment adds no padding. destination needs width * height * 3 floats.
    glPixelStorei(GL_PACK_ALIGNMENT, 4);
    glReadPixels(0, 0, width, height, GL_RGB, GL_FLOAT, destination);
}

void Upload(RenderTargetTexture& target, int width, int height, const float* features) {
    target.texture.overwriteWith(width, height, features, 3);
}

// Clears unit 0 and the framebuffer and leaves unit 0 active. Textures on other units stay bound,
// so a method that must free another unit does so itself.
void Unbind() {
    glActiveTexture(GL_TEXTURE0);
    glBindTexture(GL_TEXTURE_2D, 0);
    glBindFramebuffer(GL_FRAMEBUFFER, 0);
}

}  // namespace KLTCommon

namespace {

// Pyramidal Lucas-Kanade of one feature per texel, all levels in one pass. Gradients are per
// level-0 pixel, so updates come out in level-0 pixels; convergence is judged in pixels of the
// finest level.
constexpr const char* kTracking = R"(#version 120
#extension GL_ARB_shader_texture_lod : require
uniform sampler2D features_tex;
uniform sampler2D pyr0_tex;
uniform sampler2D pyr1_tex;
uniform vec2 ds;
uniform vec2 wh;
uniform float sqrConvergenceThreshold;
uniform float SSD_Threshold;
uniform vec4 validRegion;
uniform int nIterations;
uniform int nLevels;
uniform int levelSkip;
void main() {
  vec3 f = texture2D(features_tex, gl_TexCoord[0].st).xyz;
  vec2 X0 = f.xy;
  vec2 X1 = X0;
  bool lost = X0.x < 0.0 || X0.y < 0.0;
  int level = nLevels - 1;
  for (int pass = 0; pass < 16; ++pass) {
    if (lost) break;
    float lod = float(level);
    float scale = exp2(lod);
    vec2 step = scale * ds;
    vec2 upd = vec2(0.0);
    float ssd = 0.0;
    for (int it = 0; it < nIterations; ++it) {
      float a = 0.0, b = 0.0, c = 0.0;
      vec2 e = vec2(0.0);
      ssd = 0.0;
      for (int dy = -3; dy <= 3; ++dy) {
        for (int dx = -3; dx <= 3; ++dx) {
          vec2 o = vec2(float(dx), float(dy)) * step;
          vec3 v0 = texture2DLod(pyr0_tex, X0 + o, lod).xyz;
          vec3 v1 = texture2DLod(pyr1_tex, X1 + o, lod).xyz;
          float d = v0.x - v1.x;
          vec2 g = 0.5 * (v0.yz + v1.yz);
          a += g.x * g.x;
          b += g.x * g.y;
          c += g.y * g.y;
          e += d * g;
          ssd += d * d;
        }
      }
      float det = a * c - b * b;
      if (det < 0.00001) {
        lost = true;
        break;
      }
      upd = vec2(c * e.x - b * e.y, a * e.y - b * e.x) / det;
      X1 += upd / wh;
    }
    // A coarse level only starts the finer one: convergence and residual are judged at
    // level 0.
    if (!lost && level == 0) {
      vec2 u = upd / scale;
      if (dot(u, u) > sqrConvergenceThreshold || ssd > SSD_Threshold) lost = true;
    }
    if (level == 0) break;
    level = level - levelSkip;
    if (level < 0) level = 0;
  }
  if (X1.x < validRegion.x || X1.y < validRegion.y || X1.x > validRegion.z || X1.y > validRegion.w) lost = true;
  gl_FragColor = lost ? vec4(-1.0, -1.0, -1.0, 0.0) : vec4(X1, X0.x, 0.0);
}
)";

// Start of a gain track: positions of the start buffer, gain 1.
constexpr const char* kGainInit = R"(#version 120
uniform sampler2D start_tex;
void main() {
  vec3 f = texture2D(start_tex, gl_TexCoord[0].st).xyz;
  gl_FragColor = f.x < 0.0 ? vec4(-1.0, -1.0, -1.0, 0.0) : vec4(f.xy, 1.0, 0.0);
}
)";

// One Gauss-Newton step on (x, y, gain) at one level: d = gain * I0 - I1, with gradient
// constancy (lambda) and smoothness of the gain toward the eight buffer neighbours (delta).
constexpr const char* kGainTracking = R"(#version 120
#extension GL_ARB_shader_texture_lod : require
uniform sampler2D features_tex;
uniform sampler2D pyr0_tex;
uniform sampler2D pyr1_tex;
uniform sampler2D start_tex;
uniform vec2 ds;
uniform vec2 ds0;
uniform vec2 wh;
uniform float lod;
uniform float lambda;
uniform float delta;
uniform float sqrConvergenceThreshold;
uniform float SSD_Threshold;
uniform vec4 validRegion;
float neighbourGain(vec2 st, float own) {
  float g = texture2D(features_tex, st).z;
  return g < 0.0 ? own : g;
}
void main() {
  vec2 st = gl_TexCoord[0].st;
  vec3 f = texture2D(features_tex, st).xyz;
  vec2 X0 = texture2D(start_tex, st).xy;
  vec2 X1 = f.xy;
  float beta = f.z;
  if (X0.x < 0.0 || X0.y < 0.0 || X1.x < 0.0 || X1.y < 0.0) {
    gl_FragColor = vec4(-1.0, -1.0, -1.0, 0.0);
    return;
  }
  float nb = neighbourGain(st + vec2(ds0.x, 0.0), beta) + neighbourGain(st - vec2(ds0.x, 0.0), beta)
           + neighbourGain(st + vec2(0.0, ds0.y), beta) + neighbourGain(st - vec2(0.0, ds0.y), beta)
           + neighbourGain(st + ds0, beta) + neighbourGain(st - ds0, beta)
           + neighbourGain(st + vec2(ds0.x, -ds0.y), beta) + neighbourGain(st + vec2(-ds0.x, ds0.y), beta);
  float a11 = 0.0, a12 = 0.0, a22 = 0.0, a13 = 0.0, a23 = 0.0, a33 = 0.0;
  float r1 = 0.0, r2 = 0.0, r3 = 0.0, ssd = 0.0;
  for (int dy = -3; dy <= 3; ++dy) {
    for (int dx = -3; dx <= 3; ++dx) {
      vec2 o = vec2(float(dx), float(dy)) * ds;
      vec3 v0 = texture2DLod(pyr0_tex, X0 + o, lod).xyz;
      vec3 v1 = texture2DLod(pyr1_tex, X1 + o, lod).xyz;
      float d = beta * v0.x - v1.x;
      vec2 g = 0.5 * (beta * v0.yz + v1.yz);
      a11 += g.x * g.x;
      a12 += g.x * g.y;
      a22 += g.y * g.y;
      a13 -= g.x * v0.x;
      a23 -= g.y * v0.x;
      a33 += v0.x * v0.x + lambda * dot(v0.yz, v0.yz);
      r1 += g.x * d;
      r2 += g.y * d;
      r3 -= v0.x * d + lambda * dot(v0.yz, beta * v0.yz - v1.yz);
      ssd += d * d;
    }
  }
  a33 += delta * 8.0;
  r3 -= delta * (8.0 * beta - nb);
  float c11 = a22 * a33 - a23 * a23;
  float c12 = a13 * a23 - a12 * a33;
  float c13 = a12 * a23 - a13 * a22;
  float c22 = a11 * a33 - a13 * a13;
  float c23 = a12 * a13 - a11 * a23;
  float c33 = a11 * a22 - a12 * a12;
  float det = a11 * c11 + a12 * c12 + a13 * c13;
  bool lost = det < 0.00001;
  vec3 p = vec3(0.0);
  if (!lost) p = vec3(c11 * r1 + c12 * r2 + c13 * r3, c12 * r1 + c22 * r2 + c23 * r3, c13 * r1 + c23 * r2 + c33 * r3) / det;
  X1 += p.xy / wh;
  vec2 u = p.xy / exp2(lod);
  if (dot(u, u) > sqrConvergenceThreshold || ssd > SSD_Threshold) lost = true;
  if (X1.x < validRegion.x || X1.y < validRegion.y || X1.x > validRegion.z || X1.y > validRegion.w) lost = true;
  gl_FragColor = lost ? vec4(-1.0, -1.0, -1.0, 0.0) : vec4(X1, beta + p.z, 0.0);
}
)";

}  // namespace

// ---- KLT_Tracker ----

KLT_Tracker::KLT_Tracker(int nIterations, int nLevels, int levelSkip, int windowSize)
    : KLT_Tracker(nIterations, nLevels, levelSkip, windowSize, "KLT_Tracker::_featuresBufferA",
                  "KLT_Tracker::_featuresBufferB") {}

// A levelSkip of 0 or less means one jump from the coarsest level to level 0: with 4 levels the
// skip becomes 3. A positive value is the step between levels: 4 levels with skip 2 visit 3, 1, 0.
KLT_Tracker::KLT_Tracker(int nIterations, int nLevels, int levelSkip, int windowSize, const char* nameA,
                         const char* nameB)
    : nIterations_(nIterations),
      nLevels_(nLevels),
      levelSkip_(levelSkip > 0 ? levelSkip : nLevels - 1),
      windowSize_(windowSize),
      current_(&featuresA_),
      next_(&featuresB_),
      featuresA_("rgba=32f", nameA),
      featuresB_("rgba=32f", nameB) {
    // With a single level the derived skip is 0; the step must be at least 1 for the level loops
    // to move down.
    if (levelSkip_ < 1) levelSkip_ = 1;
}

KLT_Tracker::~KLT_Tracker() { delete trackingShader_; }

void KLT_Tracker::allocate(int width, int height, int bufferWidth, int bufferHeight) {
    width_ = width;
    height_ = height;
    bufferW_ = bufferWidth;
    bufferH_ = bufferHeight;
    featuresA_.allocate(bufferWidth, bufferHeight);
    featuresB_.allocate(bufferWidth, bufferHeight);
    KLT_GL_CHECK();
    current_ = &featuresA_;
    next_ = &featuresB_;
    // A negative x marks a slot without a feature, so tracking or reading before provideFeatures()
    // yields lost features rather than undefined texels.
    std::vector<float> empty(static_cast<size_t>(bufferWidth) * bufferHeight * 3, -1.0f);
    Upload(featuresA_, bufferW_, bufferH_, empty.data());
    Upload(featuresB_, bufferW_, bufferH_, empty.data());
    Unbind();
}

void KLT_Tracker::deallocate() {
    KLT_GL_CHECK();
    for (RenderTargetTexture* t : {&featuresA_, &featuresB_}) {
        t->fbo.deallocate();
        t->texture.deallocateID();
    }
    KLT_GL_CHECK();
}

// next_ is the buffer that trackFeatures() turns into its input, and its output lands in next_
// again. So one upload can be followed by several tracks, and readFeatures() gives the newest
// result. features holds bufferW_ * bufferH_ triples.
void KLT_Tracker::provideFeatures(const float* features) {
    Upload(*next_, bufferW_, bufferH_, features);
    KLT_GL_CHECK();
}

void KLT_Tracker::readFeatures(float* features) {
    ReadRGB(*next_, bufferW_, bufferH_, features);
    Unbind();
    KLT_GL_CHECK();
}

// Tracking samples between texels, so it needs bilinear reads within the mip level given by the
// lod. The pyramid build needs the nearest filter back: its four-tap draws shrink by two, and a
// mipmapped filter would pick a coarser level than the base level. Hence a call with linear true
// is followed by one with false on the same textures.
void KLT_Tracker::bindPyramids(GLuint pyrTex0, GLuint pyrTex1, bool linear) {
    const GLint minFilter = linear ? GL_LINEAR_MIPMAP_NEAREST : GL_NEAREST;
    const GLint magFilter = linear ? GL_LINEAR : GL_NEAREST;
    for (int k = 0; k < 2; ++k) {
        BindTexture(1 + k, k == 0 ? pyrTex0 : pyrTex1);
        glTexParameteri(GL_TEXTURE_2D, GL_TEXTURE_MIN_FILTER, minFilter);
        glTexParameteri(GL_TEXTURE_2D, GL_TEXTURE_MAG_FILTER, magFilter);
    }
}

// One draw tracks all features: each texel of the buffer is a feature slot, and its fragment runs
// all levels and iterations. A lost feature comes out as -1 and stays lost in later tracks, since
// the shader first tests for negative coordinates.
void KLT_Tracker::trackFeatures(GLuint pyrTex0, GLuint pyrTex1) {
    makeShaderProgram(trackingShader_, kFile, __LINE__, kTracking, "KLT_Tracker::_trackingShader");
    // The start positions are in next_ (provided or last tracked); the result goes there too.
    swapBuffers();
    setUnitProjection();
    // Must follow the swap: next_ is now the target and current_ the input, and GL gives undefined
    // results when a draw samples the texture it renders to.
    next_->makeCurrent();
    BindTexture(0, current_->textureID());
    bindPyramids(pyrTex0, pyrTex1, true);
    ShaderProgram& p = *trackingShader_;
    p.enable();
    p.parameter("features_tex", 0);
    p.parameter("pyr0_tex", 1);
    p.parameter("pyr1_tex", 2);
    const float w = static_cast<float>(width_), h = static_cast<float>(height_);
    p.parameter("ds", 1.0f / w, 1.0f / h);
    p.parameter("wh", w, h);
    p.parameter("sqrConvergenceThreshold", convergenceThreshold_ * convergenceThreshold_);
    p.parameter("SSD_Threshold", ssdThreshold_);
    // The margin is in level-0 pixels and the region in 0..1 coordinates: a margin of 20 at width
    // 640 allows x from 0.03125 to 0.96875. The shader tests the final position, after the last
    // level.
    p.parameter("validRegion", borderMargin_ / w, borderMargin_ / h, 1.0f - borderMargin_ / w, 1.0f - borderMargin_ / h);
    p.parameter("nIterations", nIterations_);
    p.parameter("nLevels", nLevels_);
    p.parameter("levelSkip", levelSkip_);
    renderNormalizedQuad();
    p.disable();
    bindPyramids(pyrTex0, pyrTex1, false);
    Unbind();
    KLT_GL_CHECK();
}

// ---- KLT_TrackerWithGain ----

KLT_TrackerWithGain::KLT_TrackerWithGain(int nIterations, int nLevels, int levelSkip, int windowSize)
    : KLT_Tracker(nIterations, nLevels, levelSkip, windowSize, "KLT_TrackerWithGain::_featuresBufferA",
                  "KLT_TrackerWithGain::_featuresBufferB"),
      featuresC_("rgba=32f", "KLT_TrackerWithGain::_featuresBufferC") {}

KLT_TrackerWithGain::~KLT_TrackerWithGain() { delete initShader_; }

void KLT_TrackerWithGain::allocate(int width, int height, int bufferWidth, int bufferHeight) {
    KLT_Tracker::allocate(width, height, bufferWidth, bufferHeight);
    featuresC_.allocate(bufferWidth, bufferHeight);
    // Three buffers with changing roles: start_ keeps the positions in the first frame, while
    // current_ and next_ alternate as input and output of the steps.
    start_ = &featuresC_;
    std::vector<float> empty(static_cast<size_t>(bufferWidth) * bufferHeight * 3, -1.0f);
    Upload(featuresC_, bufferW_, bufferH_, empty.data());
    Unbind();
    KLT_GL_CHECK();
}

void KLT_TrackerWithGain::deallocate() {
    KLT_Tracker::deallocate();
    featuresC_.fbo.deallocate();
    featuresC_.texture.deallocateID();
    KLT_GL_CHECK();
}

void KLT_TrackerWithGain::provideFeatures(const float* features) {
    Upload(*next_, bufferW_, bufferH_, features);
    // start_ is what a gain track begins from and what readFeatures() returns;
    // trackFeaturesAndGain() fills current_ from it.
    Upload(*start_, bufferW_, bufferH_, features);
    KLT_GL_CHECK();
}

void KLT_TrackerWithGain::readFeatures(float* features) {
    ReadRGB(*start_, bufferW_, bufferH_, features);
    Unbind();
    KLT_GL_CHECK();
}

void KLT_TrackerWithGain::trackFeaturesAndGain(GLuint pyrTex0, GLuint pyrTex1) {
    // The slot is shared with trackFeatures() and is filled on first use, so one object must stay
    // with one of the two methods, or it would run the other's program.
    makeShaderProgram(trackingShader_, kFile, __LINE__, kGainTracking, "KLT_TrackerWithGain::_trackingShader");
    makeShaderProgram(initShader_, kFile, __LINE__, kGainInit, "KLT_TrackerWithGain::_initShader");
    setUnitProjection();
    // Current = start positions with gain 1.
    current_->makeCurrent();
    BindTexture(0, start_->textureID());
    initShader_->enable();
    initShader_->parameter("start_tex", 0);
    renderNormalizedQuad();
    initShader_->disable();

    const float w = static_cast<float>(width_), h = static_cast<float>(height_);
    bindPyramids(pyrTex0, pyrTex1, true);
    // start_ stays on unit 3 for all steps as the fixed positions in the first frame. The position
    // in the second frame and the gain change with each step and come in on unit 0.
    BindTexture(3, start_->textureID());
    ShaderProgram& p = *trackingShader_;
    p.enable();
    p.parameter("features_tex", 0);
    p.parameter("pyr0_tex", 1);
    p.parameter("pyr1_tex", 2);
    p.parameter("start_tex", 3);
    p.parameter("wh", w, h);
    p.parameter("lambda", 1.0f);
    // Weight of the pull toward the gains of the eight neighbouring slots. Without the image
    // terms, a gain of 1.0 among neighbours at 1.1 gives r3 = -200 * (8 - 8.8) = 160 against a33 =
    // 200 * 8 = 1600, a step of 0.1. Lost neighbours count with the slot's own gain, so they add
    // no pull.
    p.parameter("delta", 200.0f);
    p.parameter("ds0", 1.0f / static_cast<float>(bufferW_), 1.0f / static_cast<float>(bufferH_));
    // Levels from the top in steps of the level skip, always ending at level 0.
    for (int level = nLevels_ - 1;; level = std::max(level - levelSkip_, 0)) {
        // Unlike kTracking, this shader does not scale the step by the level, so it gets one texel
        // of that level: 1/80 for level 3 of a 640 wide image. The lower bound of 1 prevents a
        // division by zero when the shift leaves nothing.
        p.parameter("ds", 1.0f / static_cast<float>(std::max(1, width_ >> level)),
                    1.0f / static_cast<float>(std::max(1, height_ >> level)));
        p.parameter("lod", static_cast<float>(level));
        const bool finest = level == 0;
        for (int it = 0; it < nIterations_; ++it) {
            // Relaxed thresholds except in the finest level's last iteration (when there is
            // more than one): a coarse level only starts the finer one.
            const bool last = finest && it == nIterations_ - 1 && nIterations_ > 1;
            if (last) {
                p.parameter("sqrConvergenceThreshold", convergenceThreshold_ * convergenceThreshold_);
                p.parameter("SSD_Threshold", ssdThreshold_);
                p.parameter("validRegion", borderMargin_ / w, borderMargin_ / h, 1.0f - borderMargin_ / w,
                            1.0f - borderMargin_ / h);
            } else if (it == 0) {
                // Uniforms keep their values, so setting them in the first iteration serves the
                // whole level. With 3 iterations at level 0, steps 0 and 1 run relaxed and step 2
                // strict; the next track sets the relaxed values again in its first step.
                p.parameter("sqrConvergenceThreshold", 1000000.0f);
                p.parameter("SSD_Threshold", 1000000.0f);
                p.parameter("validRegion", -1.0f, -1.0f, 2.0f, 2.0f);
            }
            next_->makeCurrent();
            BindTexture(0, current_->textureID());
            renderNormalizedQuad();
            swapBuffers();
        }
        if (finest) break;
    }
    p.disable();
    bindPyramids(pyrTex0, pyrTex1, false);
    // Unbind() does not reach unit 3, and this texture becomes a draw target in the next track.
    BindTexture(3, 0);
    // The result becomes the start of the next track.
    std::swap(current_, start_);
    Unbind();
    KLT_GL_CHECK();
}

// ---- KLT_Pipeline ----

KLT_Pipeline::KLT_Pipeline(const KLT_PipelineParams& params)
    : params_(params),
      pyramidA_(false, true, "rgba=8 noRTT", "KLT_Pipeline::pyramidA"),
      pyramidB_(false, true, "rgba=8 noRTT", "KLT_Pipeline::pyramidB") {}

KLT_Pipeline::~KLT_Pipeline() {
    // The pyramids keep their GL objects until deallocated (a failed allocate leaves some).
    for (GpuImagePyramid* p : {&pyramidA_, &pyramidB_}) {
        // A destructor must not let an exception out, as that would end the program. Catching per
        // pyramid also lets the second one be released when the first one fails.
        try {
            p->deallocate();
        } catch (Tessary::IException* e) {
            e->Release();
        }
    }
}

void KLT_Pipeline::allocate(int width, int height, int nLevels, int bufferWidth, int bufferHeight,
                            int pointListWidth, int pointListHeight) {
    // The last tests require the coarsest level to be at least one pixel each way: 640 x 480
    // allows 9 levels (480 >> 8 = 1) but not 10 (480 >> 9 = 0).
    if (width < 2 || height < 2 || nLevels < 1 || bufferWidth < 1 || bufferHeight < 1 || pointListWidth < 1 ||
        pointListHeight < 1 || (width >> (nLevels - 1)) < 1 || (height >> (nLevels - 1)) < 1)
        Raise(__LINE__, __func__, E_INVALIDARG, "size");
    width_ = width;
    height_ = height;
    bufferW_ = bufferWidth;
    bufferH_ = bufferHeight;
    pointListW_ = pointListWidth;
    pointListH_ = pointListHeight;
    pyramidA_.allocate(width, height, nLevels);
    pyramidB_.allocate(width, height, nLevels);
    // The trackers start at their coarsest level, so they must not ask for more levels than the
    // pyramids have.
    const int levels = std::min(params_.nLevels, nLevels);
    if (params_.trackWithGain)
        tracker_ = std::make_unique<KLT_TrackerWithGain>(params_.nIterations, levels, params_.levelSkip,
                                                         params_.windowSize);
    else
        tracker_ = std::make_unique<KLT_Tracker>(params_.nIterations, levels, params_.levelSkip, params_.windowSize);
    tracker_->allocate(width, height, bufferWidth, bufferHeight);
    tracker_->setBorderMargin(params_.borderMargin);
    tracker_->setConvergenceThreshold(params_.convergenceThreshold);
    tracker_->setSSD_Threshold(params_.SSD_Threshold);
    detector_.allocate(width, height, pointListWidth, pointListHeight);
    scratch_.assign(static_cast<size_t>(pointListWidth) * pointListHeight * 3, -1.0f);
    features_.assign(static_cast<size_t>(capacity()) * 3, -1.0f);
}

void KLT_Pipeline::deallocate() {
    pyramidA_.deallocate();
    pyramidB_.deallocate();
    if (tracker_) {
        tracker_->deallocate();
        tracker_.reset();
    }
    detector_.deallocate();
    scratch_.clear();
    scratch_.shrink_to_fit();
}

// Fills the current pyramid with the new frame, while previous_ still holds the one before it. The
// build leaves a framebuffer bound, hence the Unbind().
void KLT_Pipeline::buildPyramid(const uint8_t* pixels) {
    if (!pixels) Raise(__LINE__, __func__, Tessary::E_POINTER, "pixels");
    current_->buildPyramidForGrayscaleImage(width_, height_, pixels, transferLock);
    Unbind();
}

void KLT_Pipeline::runTracker() {
    // The gain tracker is run through its own method, so the type picked in allocate() decides
    // here. Features move from the previous frame to the current one, so buildPyramid() must have
    // run first.
    if (auto* gain = dynamic_cast<KLT_TrackerWithGain*>(tracker_.get()))
        gain->trackFeaturesAndGain(previous_->textureID(), current_->textureID());
    else
        tracker_->trackFeatures(previous_->textureID(), current_->textureID());
}

// Cuts the detector's count to what the point list can hold and returns the result; callers must
// stay below it when indexing scratch_.
int KLT_Pipeline::readPointList(int count) {
    count = std::min(count, pointListW_ * pointListH_);
    std::fill(scratch_.begin(), scratch_.end(), -1.0f);
    TransferLockScope lock(transferLock);
    if (count > 0) detector_.extractCorners(count, scratch_.data());
    return count;
}

void KLT_Pipeline::readFeatures() {
    TransferLockScope lock(transferLock);
    tracker_->readFeatures(features_.data());
}

// Keeps the entries with the largest third value in scratch_, then shuffles them, so their order
// says nothing about strength or image position. Scores 0.2, 0.9, 0.5, 0.7 with keep 2 leave
// indices 1 and 3 in random order. keep must not be negative.
void KLT_Pipeline::keepStrongest(std::vector<int>& order, int keep) {
    if (static_cast<int>(order.size()) > keep) {
        std::nth_element(order.begin(), order.begin() + keep, order.end(),
                         [this](int a, int b) { return scratch_[3 * a + 2] > scratch_[3 * b + 2]; });
        order.resize(static_cast<size_t>(keep));
    }
    std::shuffle(order.begin(), order.end(), random_);
}

void KLT_Pipeline::uploadFeatures(const std::vector<float>& features) {
    TransferLockScope lock(transferLock);
    tracker_->provideFeatures(features.data());
    Unbind();
}

// Starts afresh from one frame. count is the wanted number on entry and the number kept on return;
// records must have room for capacity() entries, and the ones left over get status -1.
void KLT_Pipeline::detect(const uint8_t* pixels, int& count, KLT_TrackedFeature* records) {
    if (!records) Raise(__LINE__, __func__, Tessary::E_POINTER, "records");
    const int wanted = std::clamp(count, 0, capacity());
    buildPyramid(pixels);
    int found = 0;
    detector_.detectCorners(current_->textureID(), found, 0, nullptr, params_.minCornerness);
    found = readPointList(found);
    std::vector<int> order(static_cast<size_t>(found));
    std::iota(order.begin(), order.end(), 0);
    keepStrongest(order, wanted);
    std::fill(features_.begin(), features_.end(), -1.0f);
    const int kept = static_cast<int>(order.size());
    for (int i = 0; i < capacity(); ++i) {
        if (i < kept) {
            const float* s = &scratch_[3 * static_cast<size_t>(order[static_cast<size_t>(i)])];
            features_[3 * i] = s[0];
            features_[3 * i + 1] = s[1];
            // With gain tracking the third channel is the gain and begins at 1; the record below
            // keeps the detector's value instead.
            features_[3 * i + 2] = params_.trackWithGain ? 1.0f : s[2];
            records[i] = {1, s[0], s[1], s[2]};
        } else {
            records[i] = {-1, -1.0f, -1.0f, -1.0f};
        }
    }
    uploadFeatures(features_);
    // The new frame becomes the previous one that the next track starts from, so the swap must
    // come after the last use of current_.
    swapPyramids();
    count = kept;
}

// Slots keep their index: a feature still tracked is found in the same records[i] as in the call
// before, as the shaders work texel by texel. Nothing is uploaded, because the tracker holds its
// result as the next start.
void KLT_Pipeline::track(const uint8_t* pixels, int& count, KLT_TrackedFeature* records) {
    if (!records) Raise(__LINE__, __func__, Tessary::E_POINTER, "records");
    buildPyramid(pixels);
    runTracker();
    readFeatures();
    int n = 0;
    for (int i = 0; i < capacity(); ++i) {
        const float* f = &features_[3 * static_cast<size_t>(i)];
        // Testing x is enough, since the shaders write -1 to x, y and z of a lost feature and do
        // not output a negative x for a kept one.
        if (f[0] >= 0.0f) {
            // Status 0 marks a tracked feature, 1 a newly detected one. The third value is the
            // gain with gain tracking; the plain shader writes the feature's old x there.
            records[i] = {0, f[0], f[1], f[2]};
            ++n;
        } else {
            records[i] = {-1, -1.0f, -1.0f, -1.0f};
        }
    }
    swapPyramids();
    count = n;
}

void KLT_Pipeline::trackAndRedetect(const uint8_t* pixels, int& newCount, KLT_TrackedFeature* records) {
    if (!records) Raise(__LINE__, __func__, Tessary::E_POINTER, "records");
    buildPyramid(pixels);
    runTracker();
    readFeatures();
    int tracked = 0;
    for (int i = 0; i < capacity(); ++i) {
        float* f = &features_[3 * static_cast<size_t>(i)];
        if (f[0] >= 0.0f) {
            records[i] = {0, f[0], f[1], f[2]};
            ++tracked;
        } else {
            records[i] = {-1, -1.0f, -1.0f, -1.0f};
            f[0] = f[1] = -1.0f;
        }
    }
    int found = 0;
    detector_.detectCorners(current_->textureID(), found, capacity(), features_.data(), params_.minCornerness);
    found = readPointList(found);
    std::vector<int> order(static_cast<size_t>(found));
    std::iota(order.begin(), order.end(), 0);
    // New features may take just the free slots: with a capacity of 1024 and 900 tracked, the
    // strongest 124 are kept.
    keepStrongest(order, capacity() - tracked);
    size_t next = 0;
    // Tracked slots are skipped, so a surviving feature keeps its index, while the slot of a lost
    // one passes to a new feature with status 1.
    for (int i = 0; i < capacity() && next < order.size(); ++i) {
        if (records[i].status >= 0) continue;
        const float* s = &scratch_[3 * static_cast<size_t>(order[next++])];
        records[i] = {1, s[0], s[1], s[2]};
    }
    // Rebuilds the upload from the records, so the next track starts from survivors and new
    // features alike, with the third channel back at 1.
    for (int i = 0; i < capacity(); ++i) {
        float* f = &features_[3 * static_cast<size_t>(i)];
        const bool present = records[i].status >= 0;
        f[0] = present ? records[i].x : -1.0f;
        f[1] = present ? records[i].y : -1.0f;
        f[2] = 1.0f;
    }
    uploadFeatures(features_);
    swapPyramids();
    // Counts the slots filled with new features, not the total: 50 found with 124 free gives 50.
    newCount = static_cast<int>(next);
}

}  // namespace Orvane::Quillane::Gpu
