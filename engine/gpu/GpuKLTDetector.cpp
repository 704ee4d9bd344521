// The KLT detector: cornerness, non-maximum suppression and the histogram-pyramid point list.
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

namespace {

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

// The magnitude 1e30 outranks the cornerness values around it, and the suppression compares
// magnitudes, so each neighbour within five pixels along a row or column turns negative. The
// marked pixel is negative itself and therefore never counts as a corner either.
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

// The detector programs every detector of one GL context shares (one set per worker thread,
// since the workers' contexts share no objects).
struct SharedDetectorPrograms {
    // Owned raw pointers, null until Shared() has built them on this thread.
    ShaderProgram* discriminator = nullptr;
    ShaderProgram* build = nullptr;
    ShaderProgram* present = nullptr;
    ~SharedDetectorPrograms() {
        delete discriminator;
        delete build;
        delete present;
    }
};
// Stays empty until the thread's first detectCorners(). The set outlives individual detectors and
// is dropped by ReleaseKLTSharedPrograms() or, failing that, when the thread ends.
thread_local std::unique_ptr<SharedDetectorPrograms> tShared;

// Needs the calling thread's GL context to be current, because the programs are created on demand
// here and not in allocate().
SharedDetectorPrograms& Shared() {
    if (!tShared) tShared = std::make_unique<SharedDetectorPrograms>();
    SharedDetectorPrograms& s = *tShared;
    makeShaderProgram(s.discriminator, kFile, __LINE__, kDiscriminator, "klt_detector_discriminator");
    makeShaderProgram(s.build, kFile, __LINE__, kBuildHistPyr, "klt_detector_build_histpyr");
    makeShaderProgram(s.present, kFile, __LINE__, kPresentFeatures, "KLT_Detector::presentFeaturesShader");
    return s;
}
}  // namespace

// Returns false without touching the outputs, and either output pointer may be null. For 640 x 480
// the result is N = 1024, 10 levels and a base of 512; for 2 x 2 it is a single level of one
// texel.
bool KLTHistogramSize(int width, int height, int* levels, int* baseSize) {
    const int m = std::max(width, height);
    // The upper bound of 32768 = 2^15 keeps the level count at 15 or less, which fits the 16
    // entries of histFbIDs_.
    if (width < 2 || height < 2 || m > 32768) return false;
    int n = 1, k = 0;
    // An exact power of two is not rounded up: m = 512 stops at n = 512, k = 9, while m = 513 goes
    // on to n = 1024, k = 10.
    while (n < m) {
        n <<= 1;
        ++k;
    }
    if (levels) *levels = k;
    // Half of N is enough because one base texel already covers a 2 x 2 pixel block.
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

// GL names are zero after deallocate() and are then skipped. The four shader programs are deleted
// here alone, since deallocate() keeps them.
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
    // pass1_ doubles as the "already allocated" flag. deallocate() leaves it set, so a detector
    // can be allocated once in its lifetime; a different size needs a new object.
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
    // Texels hold counts, so they must be read unfiltered; interpolating between neighbours would
    // give totals that match no set of corners.
    glTexParameteri(GL_TEXTURE_2D, GL_TEXTURE_MIN_FILTER, GL_NEAREST);
    glTexParameteri(GL_TEXTURE_2D, GL_TEXTURE_MAG_FILTER, GL_NEAREST);
    glTexParameteri(GL_TEXTURE_2D, GL_TEXTURE_WRAP_S, GL_CLAMP_TO_EDGE);
    glTexParameteri(GL_TEXTURE_2D, GL_TEXTURE_WRAP_T, GL_CLAMP_TO_EDGE);
    // The sides halve down to one texel: a base of 512 with 10 levels ends at 512 >> 9 = 1.
    // detectCorners() relies on this when it reads a single pixel from the top level.
    for (int l = 0; l < levels; ++l)
        glTexImage2D(GL_TEXTURE_2D, l, GL_RGBA32F_ARB, base >> l, base >> l, 0, GL_RGBA, GL_FLOAT, nullptr);
    glTexParameteri(GL_TEXTURE_2D, GL_TEXTURE_BASE_LEVEL, 0);
    glTexParameteri(GL_TEXTURE_2D, GL_TEXTURE_MAX_LEVEL, levels - 1);
    KLT_GL_CHECK();
    // One framebuffer per level lets the histogram passes change their target by binding alone,
    // without attaching textures again.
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
    // Initial room for one present feature per point-list entry, three floats each;
    // detectCorners() enlarges the buffer when more are passed.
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
    // histLevels_ still has the value from allocate(), which is the number of names generated. The
    // names are zeroed afterwards so that the destructor does not delete them again.
    if (histFbIDs_[0]) glDeleteFramebuffers(histLevels_, histFbIDs_);
    std::fill(std::begin(histFbIDs_), std::end(histFbIDs_), 0u);
    if (histTex_) glDeleteTextures(1, &histTex_);
    histTex_ = 0;
    if (vbo_) glDeleteBuffersARB(1, &vbo_);
    vbo_ = 0;
    KLT_GL_CHECK();
}

// Requires allocate() first. The incoming value of count is ignored. The suppressed cornerness and
// the histogram stay on the GPU afterwards, and extractCorners() reads both, so extraction must
// come before the next detection.
float KLT_Detector::detectCorners(GLuint sourceTex, int& count, int nPresent, const float* present,
                                  float minCornerness) {
    SharedDetectorPrograms& shared = Shared();
    KLT_GL_CHECK();
    // The second pass stores the eigenvalue minus this minimum, and extractCorners() adds it back:
    // an eigenvalue of 80 with a minimum of 50 is stored as 30 and returned as 80.
    lastMinCornerness_ = minCornerness;
    const float w = static_cast<float>(width_), h = static_cast<float>(height_);
    setUnitProjection();
    // The targets hold signed data rather than colours, so blending or a depth test would alter or
    // drop results.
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
    // The margin is in pixels and the shader compares texture coordinates. With width 640 and
    // margin 10, mx = 0.015625: column 9 (9.5 / 640) is rejected and column 10 (10.5 / 640) kept,
    // so columns 10 to 629 remain.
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
        // cornerness_ is still the render target, so the points drawn below overwrite its pixels.
        // If mapping fails, the block is skipped and detection goes on without the present
        // features.
        if (void* mapped = glMapBufferARB(GL_ARRAY_BUFFER_ARB, GL_WRITE_ONLY_ARB)) {
            std::copy(present, present + static_cast<size_t>(nPresent) * 3, static_cast<float*>(mapped));
            // Must precede the draw call, since GL does not allow drawing from a buffer while it
            // is mapped.
            glUnmapBufferARB(GL_ARRAY_BUFFER_ARB);
            glPointSize(1.0f);
            shared.present->enable();
            glEnableClientState(GL_VERTEX_ARRAY);
            // Two floats are read per 12-byte record, so the third component is stepped over.
            // Empty features have a negative x, which lies outside the unit projection and is
            // clipped.
            glVertexPointer(2, GL_FLOAT, 12, nullptr);
            glDrawArrays(GL_POINTS, 0, nPresent);
            glDisableClientState(GL_VERTEX_ARRAY);
            shared.present->disable();
        }
        glBindBufferARB(GL_ARRAY_BUFFER_ARB, 0);
        KLT_GL_CHECK();
    }

    // Rows go first and losers carry the negated row maximum: 3, 9, 5 becomes -9, 9, -9. The
    // column pass then compares magnitudes and so sees the maxima of whole row windows, which
    // makes two 11-tap passes cover the square. The second target is needed because a pass cannot
    // read the texture it writes.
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
    // Frame buffer -1 means the bound one, which is still cornerness_ after the column pass.
    if (show) ViewGLTexture(-1, width_, height_, GL_RG, GL_FLOAT);

    // Histogram level 0 from the suppressed cornerness, then the levels above.
    glBindFramebuffer(GL_FRAMEBUFFER, histFbIDs_[0]);
    glViewport(0, 0, pyrW_, pyrW_);
    // The draw below covers just the image's part of the square level. The rest must be zero, or
    // stale or undefined texels would be counted as corners further up. glClear is not limited by
    // the viewport.
    glClearColor(0, 0, 0, 0);
    glClear(GL_COLOR_BUFFER_BIT);
    // Rounds up so that an odd last column or row still gets a texel: width 641 gives 321, and the
    // shader counts the missing right-hand pixels as 0.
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
        // Restricting the texture to level l makes the plain lookup in the shader read that level,
        // and keeps level l + 1, the current render target, out of sampling.
        glTexParameteri(GL_TEXTURE_2D, GL_TEXTURE_BASE_LEVEL, l);
        glTexParameteri(GL_TEXTURE_2D, GL_TEXTURE_MAX_LEVEL, l);
        glBindFramebuffer(GL_FRAMEBUFFER, histFbIDs_[l + 1]);
        const int f = pyrW_ >> (l + 1);
        glViewport(0, 0, f, f);
        shared.build->parameter("srcSize", static_cast<float>(pyrW_ >> l));
        renderNormalizedQuad();
    }
    shared.build->disable();
    // The traversal in extractCorners() samples all levels, so the full range has to be restored.
    glTexParameteri(GL_TEXTURE_2D, GL_TEXTURE_BASE_LEVEL, 0);
    glTexParameteri(GL_TEXTURE_2D, GL_TEXTURE_MAX_LEVEL, histLevels_ - 1);
    if (show) {
        glBindFramebuffer(GL_FRAMEBUFFER, histFbIDs_[0]);
        ViewGLTexture(-1, pyrW_, pyrW_, GL_RG, GL_FLOAT);
    }
    KLT_GL_CHECK();

    float top[4] = {0, 0, 0, 0};
    // The top level is one texel whose four components count the corners of the four quadrants;
    // their sum is the total. Reading it back makes the CPU wait for the passes above.
    glBindFramebuffer(GL_FRAMEBUFFER, histFbIDs_[histLevels_ - 1]);
    glReadBuffer(GL_COLOR_ATTACHMENT0);
    glReadPixels(0, 0, 1, 1, GL_RGBA, GL_FLOAT, top);
    Unbind();
    KLT_GL_CHECK();
    const float total = top[0] + top[1] + top[2] + top[3];
    // Not limited to the point list's capacity; extractCorners() clamps its argument instead.
    count = static_cast<int>(total);
    return total;
}

// Works on the state left by the last detectCorners(). The destination must hold full rows, not
// just n entries.
void KLT_Detector::extractCorners(int n, float* destination) {
    n = std::clamp(n, 0, pointListW_ * pointListH_);
    // Rounds up to whole rows, with at least one: a list width of 64 and n = 130 give 193 / 64 = 3
    // rows, hence 576 floats with entries 130 to 191 empty. For n = 0 a single row of empty
    // entries is returned.
    const int rows = std::max(1, (n + pointListW_ - 1) / pointListW_);
    pointList_.fbo.makeCurrent();
    glViewport(0, 0, pointListW_, rows);
    // The shader discards pixels whose index is n or more, so they keep this colour, and its
    // negative x marks them as empty.
    glClearColor(-1, -1, -1, 0);
    glClear(GL_COLOR_BUFFER_BIT);
    glClearColor(0, 0, 0, 0);
    setUnitProjection();
    BindTexture(0, histTex_);
    // Explicit level lookups need a mipmap filter; with GL_NEAREST each step of the descent would
    // read the base level.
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
    // Example of one descent step: for counts (2, 3, 1, 0) and index 4, the second child is chosen
    // because 4 < 2 + 3, and the index becomes 4 - 2 = 2, the third corner inside that child.
    renderNormalizedQuad();
    traverse_->disable();
    // Texture parameters apply to the active unit, and unit 1 was bound last, so the histogram is
    // bound again before its filter is put back to what allocate() set.
    BindTexture(0, histTex_);
    glTexParameteri(GL_TEXTURE_2D, GL_TEXTURE_MIN_FILTER, GL_NEAREST);
    ReadRGB(pointList_, pointListW_, rows, destination);
    Unbind();
    KLT_GL_CHECK();
}

}  // namespace Orvane::Quillane::Gpu
