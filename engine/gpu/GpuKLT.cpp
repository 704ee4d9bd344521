#include "gpu/GpuKLT.h"

#include <algorithm>
#include <cmath>
#include <numeric>

#include "gpu/OglFeatureProvider.h"
#include "runtime/Exception.h"

namespace Orvane::Quillane::Gpu {

using Tessary::E_FAIL;
using Tessary::E_INVALIDARG;

namespace {
constexpr const char* kFile = "v3d_gpuklt";

[[noreturn]] void Raise(int line, const char* function, Tessary::HRESULT code, const char* text) {
    const Tessary::SourceLocation where{kFile, line, function};
    throw Tessary::CreateException(code, &where, text);
}

#define KLT_GL_CHECK() ::Orvane::Quillane::Gpu::CheckGLError(kFile, __LINE__, __func__)

// Sums of the structure tensor's entries (gx^2, gx*gy, gy^2) over seven vertical taps of a
// texture of (value, d/dx, d/dy).
constexpr const char* kPass1 = R"(#version 120
uniform sampler2D src_tex;
uniform vec2 ds;
void main() {
  vec3 s = vec3(0.0);
  for (int i = -3; i <= 3; ++i) {
    vec3 v = texture2D(src_tex, gl_TexCoord[0].st + float(i) * ds).xyz;
    s += vec3(v.y * v.y, v.y * v.z, v.z * v.z);
  }
  gl_FragColor = vec4(s, 0.0);
}
)";

// Seven horizontal taps of the vertical sums: the minimum eigenvalue of the 7 x 7 tensor,
// above the minimum, inside the valid region.
constexpr const char* kPass2 = R"(#version 120
uniform sampler2D src_tex;
uniform vec2 ds;
uniform float minCornerness;
uniform vec4 validRegion;
void main() {
  vec2 st = gl_TexCoord[0].st;
  vec3 s = vec3(0.0);
  for (int i = -3; i <= 3; ++i) s += texture2D(src_tex, st + float(i) * ds).xyz;
  float a = s.x, b = s.y, c = s.z;
  float e = 0.5 * (a + c - sqrt((a - c) * (a - c) + 4.0 * b * b));
  float v = max(e - minCornerness, 0.0);
  if (st.x < validRegion.x || st.y < validRegion.y || st.x > validRegion.z || st.y > validRegion.w) v = 0.0;
  gl_FragColor = vec4(v);
}
)";

// One direction of the 11 x 11 suppression. A value stays positive only when its magnitude is
// above every other in the window; ties go to the earlier pixel along ds, so equal maxima
// leave exactly one survivor.
constexpr const char* kNonmax = R"(#version 120
uniform sampler2D src_tex;
uniform vec2 ds;
void main() {
  vec2 st = gl_TexCoord[0].st;
  float m = texture2D(src_tex, st).x;
  for (int i = -5; i <= -1; ++i) {
    float a = abs(texture2D(src_tex, st + float(i) * ds).x);
    if (a >= abs(m)) m = -a;
  }
  for (int i = 1; i <= 5; ++i) {
    float a = abs(texture2D(src_tex, st + float(i) * ds).x);
    if (a > abs(m)) m = -a;
  }
  gl_FragColor = vec4(m);
}
)";

// Histogram level 0: one indicator per pixel of the texel's 2 x 2 block, children in the
// order (-,-), (+,-), (-,+), (+,+); pixels outside the image count 0.
constexpr const char* kDiscriminator = R"(#version 120
uniform sampler2D src_tex;
uniform vec2 wh;
float corner(vec2 p) {
  if (p.x >= wh.x || p.y >= wh.y) return 0.0;
  return texture2D(src_tex, (p + 0.5) / wh).x > 0.0 ? 1.0 : 0.0;
}
void main() {
  vec2 p = 2.0 * floor(gl_FragCoord.xy);
  gl_FragColor = vec4(corner(p), corner(p + vec2(1.0, 0.0)), corner(p + vec2(0.0, 1.0)), corner(p + vec2(1.0, 1.0)));
}
)";

// A level above: each component is the total of one child texel (sum of its four counts).
constexpr const char* kBuildHistPyr = R"(#version 120
uniform sampler2D hist_tex;
uniform float srcSize;
float total(vec2 p) {
  vec4 c = texture2D(hist_tex, (p + 0.5) / srcSize);
  return c.x + c.y + c.z + c.w;
}
void main() {
  vec2 p = 2.0 * floor(gl_FragCoord.xy);
  gl_FragColor = vec4(total(p), total(p + vec2(1.0, 0.0)), total(p + vec2(0.0, 1.0)), total(p + vec2(1.0, 1.0)));
}
)";

constexpr const char* kPresentFeatures = R"(#version 120
void main() { gl_FragColor = vec4(-1e30, -1e30, -1e30, -1e30); }
)";

// Point list: the pixel's index selects one corner by descending the histogram from the top.
constexpr const char* kTraverse = R"(#version 120
#extension GL_ARB_shader_texture_lod : require
uniform sampler2D hist_tex;
uniform sampler2D cornerness_tex;
uniform float nFeatures;
uniform float pointListWidth;
uniform vec2 srcWH;
uniform int nLevels;
uniform float minCornerness;
void main() {
  vec2 p = floor(gl_FragCoord.xy);
  float index = p.y * pointListWidth + p.x;
  if (index >= nFeatures) discard;
  vec2 pos = vec2(0.0);
  float size = 1.0;
  for (int level = nLevels - 1; level >= 0; --level) {
    vec4 c = texture2DLod(hist_tex, (pos + 0.5) / size, float(level));
    vec2 child = vec2(1.0, 1.0);
    if (index < c.x) {
      child = vec2(0.0, 0.0);
    } else if (index < c.x + c.y) {
      child = vec2(1.0, 0.0);
      index -= c.x;
    } else if (index < c.x + c.y + c.z) {
      child = vec2(0.0, 1.0);
      index -= c.x + c.y;
    } else {
      index -= c.x + c.y + c.z;
    }
    pos = 2.0 * pos + child;
    size *= 2.0;
  }
  vec2 st = (pos + 0.5) / srcWH;
  gl_FragColor = vec4(st, texture2D(cornerness_tex, st).x + minCornerness, 0.0);
}
)";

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

// The detector programs every detector of one GL context shares (one set per worker thread,
// since the workers' contexts share no objects).
struct SharedDetectorPrograms {
    ShaderProgram* discriminator = nullptr;
    ShaderProgram* build = nullptr;
    ShaderProgram* present = nullptr;
    ~SharedDetectorPrograms() {
        delete discriminator;
        delete build;
        delete present;
    }
};
thread_local std::unique_ptr<SharedDetectorPrograms> tShared;

SharedDetectorPrograms& Shared() {
    if (!tShared) tShared = std::make_unique<SharedDetectorPrograms>();
    SharedDetectorPrograms& s = *tShared;
    makeShaderProgram(s.discriminator, kFile, __LINE__, kDiscriminator, "klt_detector_discriminator");
    makeShaderProgram(s.build, kFile, __LINE__, kBuildHistPyr, "klt_detector_build_histpyr");
    makeShaderProgram(s.present, kFile, __LINE__, kPresentFeatures, "KLT_Detector::presentFeaturesShader");
    return s;
}

void BindTexture(int unit, GLuint texture) {
    glActiveTexture(GL_TEXTURE0 + static_cast<GLenum>(unit));
    glBindTexture(GL_TEXTURE_2D, texture);
}

void ReadRGB(RenderTargetTexture& target, int width, int height, float* destination) {
    target.fbo.makeCurrent();
    glReadBuffer(GL_COLOR_ATTACHMENT0);
    glPixelStorei(GL_PACK_ALIGNMENT, 4);
    glReadPixels(0, 0, width, height, GL_RGB, GL_FLOAT, destination);
}

void Upload(RenderTargetTexture& target, int width, int height, const float* features) {
    target.texture.overwriteWith(width, height, features, 3);
}

void Unbind() {
    glActiveTexture(GL_TEXTURE0);
    glBindTexture(GL_TEXTURE_2D, 0);
    glBindFramebuffer(GL_FRAMEBUFFER, 0);
}
}  // namespace

bool KLTHistogramSize(int width, int height, int* levels, int* baseSize) {
    const int m = std::max(width, height);
    if (width < 2 || height < 2 || m > 32768) return false;
    int n = 1, k = 0;
    while (n < m) {
        n <<= 1;
        ++k;
    }
    if (levels) *levels = k;
    if (baseSize) *baseSize = n / 2;
    return true;
}

void ReleaseKLTSharedPrograms() { tShared.reset(); }

// ---- KLT_Detector ----

KLT_Detector::KLT_Detector()
    : convRows_("rgba=32f", "KLT_Detector::_convRowsBuffer"),
      cornerness_("rgba=32f", "KLT_Detector::_cornernessBuffer"),
      nonmaxRows_("rgba=32f", "KLT_Detector::_nonmaxRowsBuffer"),
      pointList_("rgba=32f", "KLT_Detector::_pointListBuffer") {}

KLT_Detector::~KLT_Detector() {
    if (histTex_) glDeleteTextures(1, &histTex_);
    if (histFbIDs_[0]) glDeleteFramebuffers(histLevels_, histFbIDs_);
    if (vbo_) glDeleteBuffersARB(1, &vbo_);
    delete pass1_;
    delete pass2_;
    delete nonmax_;
    delete traverse_;
}

void KLT_Detector::allocate(int width, int height, int pointListWidth, int pointListHeight) {
    if (pass1_) Raise(__LINE__, __func__, E_FAIL, "Did you call allocate() twice?");
    int levels = 0, base = 0;
    if (!KLTHistogramSize(width, height, &levels, &base) || pointListWidth < 1 || pointListHeight < 1)
        Raise(__LINE__, __func__, E_INVALIDARG, "size");
    KLT_GL_CHECK();
    width_ = width;
    height_ = height;
    pointListW_ = pointListWidth;
    pointListH_ = pointListHeight;
    convRows_.allocate(width, height);
    cornerness_.allocate(width, height);
    nonmaxRows_.allocate(width, height);
    pointList_.allocate(pointListWidth, pointListHeight);
    KLT_GL_CHECK();

    histLevels_ = levels;
    pyrW_ = base;
    glGenTextures(1, &histTex_);
    glBindTexture(GL_TEXTURE_2D, histTex_);
    glTexParameteri(GL_TEXTURE_2D, GL_TEXTURE_MIN_FILTER, GL_NEAREST);
    glTexParameteri(GL_TEXTURE_2D, GL_TEXTURE_MAG_FILTER, GL_NEAREST);
    glTexParameteri(GL_TEXTURE_2D, GL_TEXTURE_WRAP_S, GL_CLAMP_TO_EDGE);
    glTexParameteri(GL_TEXTURE_2D, GL_TEXTURE_WRAP_T, GL_CLAMP_TO_EDGE);
    for (int l = 0; l < levels; ++l)
        glTexImage2D(GL_TEXTURE_2D, l, GL_RGBA32F_ARB, base >> l, base >> l, 0, GL_RGBA, GL_FLOAT, nullptr);
    glTexParameteri(GL_TEXTURE_2D, GL_TEXTURE_BASE_LEVEL, 0);
    glTexParameteri(GL_TEXTURE_2D, GL_TEXTURE_MAX_LEVEL, levels - 1);
    KLT_GL_CHECK();
    glGenFramebuffers(levels, histFbIDs_);
    for (int l = 0; l < levels; ++l) {
        glBindFramebuffer(GL_FRAMEBUFFER, histFbIDs_[l]);
        glFramebufferTexture2D(GL_FRAMEBUFFER, GL_COLOR_ATTACHMENT0, GL_TEXTURE_2D, histTex_, l);
    }
    glBindFramebuffer(GL_FRAMEBUFFER, 0);
    glBindTexture(GL_TEXTURE_2D, 0);
    KLT_GL_CHECK();

    makeShaderProgram(pass1_, kFile, __LINE__, kPass1, "klt_detector_pass1");
    KLT_GL_CHECK();
    makeShaderProgram(pass2_, kFile, __LINE__, kPass2, "klt_detector_pass2");
    KLT_GL_CHECK();
    makeShaderProgram(nonmax_, kFile, __LINE__, kNonmax, "klt_detector_nonmax");
    KLT_GL_CHECK();
    makeShaderProgram(traverse_, kFile, __LINE__, kTraverse, "klt_detector_traverse_histpyr");
    KLT_GL_CHECK();

    glGenBuffersARB(1, &vbo_);
    glBindBufferARB(GL_ARRAY_BUFFER_ARB, vbo_);
    glBufferDataARB(GL_ARRAY_BUFFER_ARB,
                    static_cast<GLsizeiptrARB>(pointListWidth) * pointListHeight * 3 * static_cast<GLsizeiptrARB>(sizeof(float)),
                    nullptr, GL_DYNAMIC_DRAW_ARB);
    glBindBufferARB(GL_ARRAY_BUFFER_ARB, 0);
    KLT_GL_CHECK();
}

void KLT_Detector::deallocate() {
    KLT_GL_CHECK();
    for (RenderTargetTexture* t : {&convRows_, &cornerness_, &nonmaxRows_, &pointList_}) {
        t->fbo.deallocate();
        t->texture.deallocateID();
    }
    if (histFbIDs_[0]) glDeleteFramebuffers(histLevels_, histFbIDs_);
    std::fill(std::begin(histFbIDs_), std::end(histFbIDs_), 0u);
    if (histTex_) glDeleteTextures(1, &histTex_);
    histTex_ = 0;
    if (vbo_) glDeleteBuffersARB(1, &vbo_);
    vbo_ = 0;
    KLT_GL_CHECK();
}

float KLT_Detector::detectCorners(GLuint sourceTex, int& count, int nPresent, const float* present,
                                  float minCornerness) {
    SharedDetectorPrograms& shared = Shared();
    KLT_GL_CHECK();
    lastMinCornerness_ = minCornerness;
    const float w = static_cast<float>(width_), h = static_cast<float>(height_);
    setUnitProjection();
    glDisable(GL_BLEND);
    glDisable(GL_DEPTH_TEST);

    // Structure tensor sums, vertical then horizontal, and the cornerness.
    convRows_.makeCurrent();
    BindTexture(0, sourceTex);
    pass1_->enable();
    pass1_->parameter("src_tex", 0);
    pass1_->parameter("ds", 0.0f, 1.0f / h);
    renderNormalizedQuad();
    pass1_->disable();

    cornerness_.makeCurrent();
    BindTexture(0, convRows_.textureID());
    pass2_->enable();
    pass2_->parameter("src_tex", 0);
    pass2_->parameter("ds", 1.0f / w, 0.0f);
    pass2_->parameter("minCornerness", minCornerness);
    const float mx = borderMargin / w, my = borderMargin / h;
    pass2_->parameter("validRegion", mx, my, 1.0f - mx, 1.0f - my);
    renderNormalizedQuad();
    pass2_->disable();

    // Present features mark their pixels so that the suppression clears their surroundings.
    if (nPresent > 0 && present) {
        const GLsizeiptrARB bytes = static_cast<GLsizeiptrARB>(nPresent) * 3 * static_cast<GLsizeiptrARB>(sizeof(float));
        glBindBufferARB(GL_ARRAY_BUFFER_ARB, vbo_);
        GLint capacity = 0;
        glGetBufferParameterivARB(GL_ARRAY_BUFFER_ARB, GL_BUFFER_SIZE_ARB, &capacity);
        if (capacity < bytes) glBufferDataARB(GL_ARRAY_BUFFER_ARB, bytes, nullptr, GL_DYNAMIC_DRAW_ARB);
        if (void* mapped = glMapBufferARB(GL_ARRAY_BUFFER_ARB, GL_WRITE_ONLY_ARB)) {
            std::copy(present, present + static_cast<size_t>(nPresent) * 3, static_cast<float*>(mapped));
            glUnmapBufferARB(GL_ARRAY_BUFFER_ARB);
            glPointSize(1.0f);
            shared.present->enable();
            glEnableClientState(GL_VERTEX_ARRAY);
            glVertexPointer(2, GL_FLOAT, 12, nullptr);
            glDrawArrays(GL_POINTS, 0, nPresent);
            glDisableClientState(GL_VERTEX_ARRAY);
            shared.present->disable();
        }
        glBindBufferARB(GL_ARRAY_BUFFER_ARB, 0);
        KLT_GL_CHECK();
    }

    nonmaxRows_.makeCurrent();
    BindTexture(0, cornerness_.textureID());
    nonmax_->enable();
    nonmax_->parameter("src_tex", 0);
    nonmax_->parameter("ds", 1.0f / w, 0.0f);
    renderNormalizedQuad();
    cornerness_.makeCurrent();
    BindTexture(0, nonmaxRows_.textureID());
    nonmax_->parameter("ds", 0.0f, 1.0f / h);
    renderNormalizedQuad();
    nonmax_->disable();
    const bool show = FrameViewerServiceAvailable();
    if (show) ViewGLTexture(-1, width_, height_, GL_RG, GL_FLOAT);

    // Histogram level 0 from the suppressed cornerness, then the levels above.
    glBindFramebuffer(GL_FRAMEBUFFER, histFbIDs_[0]);
    glViewport(0, 0, pyrW_, pyrW_);
    glClearColor(0, 0, 0, 0);
    glClear(GL_COLOR_BUFFER_BIT);
    glViewport(0, 0, std::min(pyrW_, (width_ + 1) / 2), std::min(pyrW_, (height_ + 1) / 2));
    BindTexture(0, cornerness_.textureID());
    shared.discriminator->enable();
    shared.discriminator->parameter("src_tex", 0);
    shared.discriminator->parameter("wh", w, h);
    renderNormalizedQuad();
    shared.discriminator->disable();

    BindTexture(0, histTex_);
    shared.build->enable();
    shared.build->parameter("hist_tex", 0);
    for (int l = 0; l + 1 < histLevels_; ++l) {
        glTexParameteri(GL_TEXTURE_2D, GL_TEXTURE_BASE_LEVEL, l);
        glTexParameteri(GL_TEXTURE_2D, GL_TEXTURE_MAX_LEVEL, l);
        glBindFramebuffer(GL_FRAMEBUFFER, histFbIDs_[l + 1]);
        const int f = pyrW_ >> (l + 1);
        glViewport(0, 0, f, f);
        shared.build->parameter("srcSize", static_cast<float>(pyrW_ >> l));
        renderNormalizedQuad();
    }
    shared.build->disable();
    glTexParameteri(GL_TEXTURE_2D, GL_TEXTURE_BASE_LEVEL, 0);
    glTexParameteri(GL_TEXTURE_2D, GL_TEXTURE_MAX_LEVEL, histLevels_ - 1);
    if (show) {
        glBindFramebuffer(GL_FRAMEBUFFER, histFbIDs_[0]);
        ViewGLTexture(-1, pyrW_, pyrW_, GL_RG, GL_FLOAT);
    }
    KLT_GL_CHECK();

    float top[4] = {0, 0, 0, 0};
    glBindFramebuffer(GL_FRAMEBUFFER, histFbIDs_[histLevels_ - 1]);
    glReadBuffer(GL_COLOR_ATTACHMENT0);
    glReadPixels(0, 0, 1, 1, GL_RGBA, GL_FLOAT, top);
    Unbind();
    KLT_GL_CHECK();
    const float total = top[0] + top[1] + top[2] + top[3];
    count = static_cast<int>(total);
    return total;
}

void KLT_Detector::extractCorners(int n, float* destination) {
    n = std::clamp(n, 0, pointListW_ * pointListH_);
    const int rows = std::max(1, (n + pointListW_ - 1) / pointListW_);
    pointList_.fbo.makeCurrent();
    glViewport(0, 0, pointListW_, rows);
    glClearColor(-1, -1, -1, 0);
    glClear(GL_COLOR_BUFFER_BIT);
    glClearColor(0, 0, 0, 0);
    setUnitProjection();
    BindTexture(0, histTex_);
    glTexParameteri(GL_TEXTURE_2D, GL_TEXTURE_MIN_FILTER, GL_NEAREST_MIPMAP_NEAREST);
    BindTexture(1, cornerness_.textureID());
    traverse_->enable();
    traverse_->parameter("hist_tex", 0);
    traverse_->parameter("cornerness_tex", 1);
    traverse_->parameter("nFeatures", static_cast<float>(n));
    traverse_->parameter("pointListWidth", static_cast<float>(pointListW_));
    traverse_->parameter("srcWH", static_cast<float>(width_), static_cast<float>(height_));
    traverse_->parameter("nLevels", histLevels_);
    traverse_->parameter("minCornerness", lastMinCornerness_);
    renderNormalizedQuad();
    traverse_->disable();
    BindTexture(0, histTex_);
    glTexParameteri(GL_TEXTURE_2D, GL_TEXTURE_MIN_FILTER, GL_NEAREST);
    ReadRGB(pointList_, pointListW_, rows, destination);
    Unbind();
    KLT_GL_CHECK();
}

// ---- KLT_Tracker ----

KLT_Tracker::KLT_Tracker(int nIterations, int nLevels, int levelSkip, int windowSize)
    : KLT_Tracker(nIterations, nLevels, levelSkip, windowSize, "KLT_Tracker::_featuresBufferA",
                  "KLT_Tracker::_featuresBufferB") {}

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

void KLT_Tracker::provideFeatures(const float* features) {
    Upload(*next_, bufferW_, bufferH_, features);
    KLT_GL_CHECK();
}

void KLT_Tracker::readFeatures(float* features) {
    ReadRGB(*next_, bufferW_, bufferH_, features);
    Unbind();
    KLT_GL_CHECK();
}

void KLT_Tracker::bindPyramids(GLuint pyrTex0, GLuint pyrTex1, bool linear) {
    const GLint minFilter = linear ? GL_LINEAR_MIPMAP_NEAREST : GL_NEAREST;
    const GLint magFilter = linear ? GL_LINEAR : GL_NEAREST;
    for (int k = 0; k < 2; ++k) {
        BindTexture(1 + k, k == 0 ? pyrTex0 : pyrTex1);
        glTexParameteri(GL_TEXTURE_2D, GL_TEXTURE_MIN_FILTER, minFilter);
        glTexParameteri(GL_TEXTURE_2D, GL_TEXTURE_MAG_FILTER, magFilter);
    }
}

void KLT_Tracker::trackFeatures(GLuint pyrTex0, GLuint pyrTex1) {
    makeShaderProgram(trackingShader_, kFile, __LINE__, kTracking, "KLT_Tracker::_trackingShader");
    // The start positions are in next_ (provided or last tracked); the result goes there too.
    swapBuffers();
    setUnitProjection();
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
    Upload(*start_, bufferW_, bufferH_, features);
    KLT_GL_CHECK();
}

void KLT_TrackerWithGain::readFeatures(float* features) {
    ReadRGB(*start_, bufferW_, bufferH_, features);
    Unbind();
    KLT_GL_CHECK();
}

void KLT_TrackerWithGain::trackFeaturesAndGain(GLuint pyrTex0, GLuint pyrTex1) {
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
    BindTexture(3, start_->textureID());
    ShaderProgram& p = *trackingShader_;
    p.enable();
    p.parameter("features_tex", 0);
    p.parameter("pyr0_tex", 1);
    p.parameter("pyr1_tex", 2);
    p.parameter("start_tex", 3);
    p.parameter("wh", w, h);
    p.parameter("lambda", 1.0f);
    p.parameter("delta", 200.0f);
    p.parameter("ds0", 1.0f / static_cast<float>(bufferW_), 1.0f / static_cast<float>(bufferH_));
    // Levels from the top in steps of the level skip, always ending at level 0.
    for (int level = nLevels_ - 1;; level = std::max(level - levelSkip_, 0)) {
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
        try {
            p->deallocate();
        } catch (Tessary::IException* e) {
            e->Release();
        }
    }
}

void KLT_Pipeline::allocate(int width, int height, int nLevels, int bufferWidth, int bufferHeight,
                            int pointListWidth, int pointListHeight) {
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

void KLT_Pipeline::buildPyramid(const uint8_t* pixels) {
    if (!pixels) Raise(__LINE__, __func__, Tessary::E_POINTER, "pixels");
    current_->buildPyramidForGrayscaleImage(width_, height_, pixels, transferLock);
    Unbind();
}

void KLT_Pipeline::runTracker() {
    if (auto* gain = dynamic_cast<KLT_TrackerWithGain*>(tracker_.get()))
        gain->trackFeaturesAndGain(previous_->textureID(), current_->textureID());
    else
        tracker_->trackFeatures(previous_->textureID(), current_->textureID());
}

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
            features_[3 * i + 2] = params_.trackWithGain ? 1.0f : s[2];
            records[i] = {1, s[0], s[1], s[2]};
        } else {
            records[i] = {-1, -1.0f, -1.0f, -1.0f};
        }
    }
    uploadFeatures(features_);
    swapPyramids();
    count = kept;
}

void KLT_Pipeline::track(const uint8_t* pixels, int& count, KLT_TrackedFeature* records) {
    if (!records) Raise(__LINE__, __func__, Tessary::E_POINTER, "records");
    buildPyramid(pixels);
    runTracker();
    readFeatures();
    int n = 0;
    for (int i = 0; i < capacity(); ++i) {
        const float* f = &features_[3 * static_cast<size_t>(i)];
        if (f[0] >= 0.0f) {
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
    keepStrongest(order, capacity() - tracked);
    size_t next = 0;
    for (int i = 0; i < capacity() && next < order.size(); ++i) {
        if (records[i].status >= 0) continue;
        const float* s = &scratch_[3 * static_cast<size_t>(order[next++])];
        records[i] = {1, s[0], s[1], s[2]};
    }
    for (int i = 0; i < capacity(); ++i) {
        float* f = &features_[3 * static_cast<size_t>(i)];
        const bool present = records[i].status >= 0;
        f[0] = present ? records[i].x : -1.0f;
        f[1] = present ? records[i].y : -1.0f;
        f[2] = 1.0f;
    }
    uploadFeatures(features_);
    swapPyramids();
    newCount = static_cast<int>(next);
}

}  // namespace Orvane::Quillane::Gpu
