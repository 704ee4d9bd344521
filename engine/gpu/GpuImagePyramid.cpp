/*
 * Builds a smoothed mip pyramid of one grey image on the GPU, each smoothing split into a vertical
 * and a horizontal draw. The uploaded source goes through a five-tap pass into tmpTex0_ and a
 * second one into level 0 of pyramidTex_; after that each level i is made from level i-1 by way of
 * level i-1 of tmpTex_. The level a draw reads is set through the texture's base level, which the
 * passes share and put back to 0 at the end. allocate() must come before a build, and deallocate()
 * releases the GL objects.
 */
#include "gpu/GpuImagePyramid.h"

#include "gpu/OglFeatureProvider.h"
#include "runtime/Exception.h"

namespace Orvane::Quillane::Gpu {

namespace {
constexpr const char* kFile = "v3d_gpupyramid";

// Five taps at -2..+2 steps: coordinate 0.zw, 1.xy, 1.zw, 2.xy, 2.zw.
#define QUIL_FIVE_TAP_READ(c)                                                   \
    "  vec4 a = texture2D(src_tex, gl_TexCoord[0].zw);\n"                      \
    "  vec4 b = texture2D(src_tex, gl_TexCoord[1].xy);\n"                      \
    "  vec4 c = texture2D(src_tex, gl_TexCoord[1].zw);\n"                      \
    "  vec4 d = texture2D(src_tex, gl_TexCoord[2].xy);\n"                      \
    "  vec4 e = texture2D(src_tex, gl_TexCoord[2].zw);\n"

// Weights 1 4 6 4 1 over 16 keep a flat area at its value. This first pass also multiplies by 255,
// since an 8-bit texture reads as 0..1: a byte of 128 reads as 128/255 and comes out as 128. The
// horizontal pass must not scale again.
constexpr const char* kPass1vPlain =
    "#version 120\nuniform sampler2D src_tex;\nvoid main() {\n" QUIL_FIVE_TAP_READ(x)
    "  float v = a.x + 4.0 * b.x + 6.0 * c.x + 4.0 * d.x + e.x;\n"
    "  gl_FragColor = vec4(255.0 * v / 16.0);\n}\n";
constexpr const char* kPass1hPlain =
    "#version 120\nuniform sampler2D src_tex;\nvoid main() {\n" QUIL_FIVE_TAP_READ(x)
    "  float v = a.x + 4.0 * b.x + 6.0 * c.x + 4.0 * d.x + e.x;\n"
    "  gl_FragColor = vec4(v / 16.0);\n}\n";
constexpr const char* kPass2Plain =
    "#version 120\nuniform sampler2D src_tex;\nvoid main() {\n"
    "  float v = texture2D(src_tex, gl_TexCoord[0].xy).x + 3.0 * texture2D(src_tex, gl_TexCoord[0].zw).x\n"
    "          + 3.0 * texture2D(src_tex, gl_TexCoord[1].xy).x + texture2D(src_tex, gl_TexCoord[1].zw).x;\n"
    "  gl_FragColor = vec4(v / 8.0);\n}\n";
// Writes the smoothed value to x and the vertical derivative to y. The derivative weights -1 -6 0
// 6 1 over 16 give 1 for a ramp of one unit per pixel: taps of -2, -1, 0, 1, 2 sum to 2 + 6 + 6 +
// 2 = 16.
constexpr const char* kPass1vDerivative =
    "#version 120\nuniform sampler2D src_tex;\nvoid main() {\n" QUIL_FIVE_TAP_READ(x)
    "  float s = 255.0 * (b.x + 6.0 * c.x + d.x) / 8.0;\n"
    "  float g = 255.0 * (-a.x - 6.0 * b.x + 6.0 * d.x + e.x) / 16.0;\n"
    "  gl_FragColor = vec4(s, g, 0.0, 0.0);\n}\n";
constexpr const char* kPass1hDerivative =
    "#version 120\nuniform sampler2D src_tex;\nvoid main() {\n" QUIL_FIVE_TAP_READ(x)
    "  float s = (b.x + 6.0 * c.x + d.x) / 8.0;\n"
    "  float gx = (-a.x - 6.0 * b.x + 6.0 * d.x + e.x) / 16.0;\n"
    "  float gy = (b.y + 6.0 * c.y + d.y) / 8.0;\n"
    "  gl_FragColor = vec4(s, gx, gy, 0.0);\n}\n";
// Shrinks all three channels with the same weights and does not rescale the derivatives, so they
// stay per level-0 pixel at the coarser levels. The trackers count on this when they take their
// updates as level-0 pixels.
constexpr const char* kPass2Derivative =
    "#version 120\nuniform sampler2D src_tex;\nvoid main() {\n"
    "  vec3 v = texture2D(src_tex, gl_TexCoord[0].xy).xyz + 3.0 * texture2D(src_tex, gl_TexCoord[0].zw).xyz\n"
    "         + 3.0 * texture2D(src_tex, gl_TexCoord[1].xy).xyz + texture2D(src_tex, gl_TexCoord[1].zw).xyz;\n"
    "  gl_FragColor = vec4(v / 8.0, 0.0);\n}\n";

// The screen-covering triangle with five taps along (dx, dy) around each pixel centre.
void renderFiveTap(float dx, float dy) {
    const float v[3][2] = {{0, 0}, {2, 0}, {0, 2}};
    glBegin(GL_TRIANGLES);
    for (const auto& p : v) {
        const float s = p[0], t = p[1];
        glMultiTexCoord4f(GL_TEXTURE0, s - 3 * dx, t - 3 * dy, s - 2 * dx, t - 2 * dy);
        glMultiTexCoord4f(GL_TEXTURE1, s - dx, t - dy, s, t);
        glMultiTexCoord4f(GL_TEXTURE2, s + dx, t + dy, s + 2 * dx, t + 2 * dy);
        glMultiTexCoord4f(GL_TEXTURE3, s + 3 * dx, t + 3 * dy, s + 4 * dx, t + 4 * dy);
        glVertex2f(s, t);
    }
    glEnd();
}

// Four taps at -1..+2 fine texels around the output pixel. An output pixel centre lies on
// the border of two fine texels; the taps are moved half a fine texel back so that each one
// reads a texel centre (fine texels 2j-1 .. 2j+2 for output j).
void renderFourTap(float dx, float dy) {
    const float v[3][2] = {{0, 0}, {2, 0}, {0, 2}};
    glBegin(GL_TRIANGLES);
    for (const auto& p : v) {
        // With 8 fine texels dx is 1/8, and output pixel 1 of 4 has its centre at 1.5/4 = 3/8.
        // Less half a texel that is 2.5/8, the centre of fine texel 2, and the four taps land on
        // texels 1, 2, 3 and 4.
        const float s = p[0] - 0.5f * dx, t = p[1] - 0.5f * dy;
        glMultiTexCoord4f(GL_TEXTURE0, s - dx, t - dy, s, t);
        glMultiTexCoord4f(GL_TEXTURE1, s + dx, t + dy, s + 2 * dx, t + 2 * dy);
        glVertex2f(p[0], p[1]);
    }
    glEnd();
}

// Acts on the texture bound to the active unit. A minifying filter without mipmapping reads the
// base level, which is how the build loop picks its source level; clamping repeats the border
// texel for taps outside the image.
void SetNearestClamp() {
    glTexParameteri(GL_TEXTURE_2D, GL_TEXTURE_MIN_FILTER, GL_NEAREST);
    glTexParameteri(GL_TEXTURE_2D, GL_TEXTURE_MAG_FILTER, GL_NEAREST);
    glTexParameteri(GL_TEXTURE_2D, GL_TEXTURE_WRAP_S, GL_CLAMP_TO_EDGE);
    glTexParameteri(GL_TEXTURE_2D, GL_TEXTURE_WRAP_T, GL_CLAMP_TO_EDGE);
}

void AttachLevel(GLuint fb, GLuint texture, int level) {
    glBindFramebuffer(GL_FRAMEBUFFER, fb);
    glFramebufferTexture2D(GL_FRAMEBUFFER, GL_COLOR_ATTACHMENT0, GL_TEXTURE_2D, texture, level);
}
}  // namespace

// Frees the programs through the two owning arrays; pass1v_, pass1h_ and pass2_ merely point into
// them.
GpuImagePyramid::~GpuImagePyramid() {
    for (ShaderProgram* p : plain_) delete p;
    for (ShaderProgram* p : derivative_) delete p;
}

void GpuImagePyramid::allocate(int width, int height, int nLevels) {
    width_ = width;
    height_ = height;
    nLevels_ = nLevels;
    if (!glGenFramebuffers) TESSARY_THROW(Tessary::E_NOTIMPL, "glGenFramebuffersEXT");
    if (!glBindFramebuffer) TESSARY_THROW(Tessary::E_NOTIMPL, "glBindFramebufferEXT");
    if (!glFramebufferTexture2D) TESSARY_THROW(Tessary::E_NOTIMPL, "glFramebufferTexture2DEXT");
    glGenFramebuffers(3, fbIDs_);
    QUIL_GL_CHECK(kFile);
    source_.allocateID();
    const TextureSpecification spec(sourceSpec_);
    source_.reserve(width, height, spec);
    const GLint internal = useFP32_ ? GL_RGBA32F_ARB : GL_RGBA16F_ARB;
    GLuint ids[3];
    glGenTextures(3, ids);
    pyramidTex_ = ids[0];
    tmpTex_ = ids[1];
    tmpTex0_ = ids[2];
    glBindTexture(GL_TEXTURE_2D, pyramidTex_);
    SetNearestClamp();
    glTexParameteri(GL_TEXTURE_2D, GL_TEXTURE_BASE_LEVEL, 0);
    // The level range matches the levels defined below; without it the texture would be incomplete
    // for the mipmapped filter that the tracker sets later.
    glTexParameteri(GL_TEXTURE_2D, GL_TEXTURE_MAX_LEVEL, nLevels - 1);
    for (int i = 0; i < nLevels; ++i)
        glTexImage2D(GL_TEXTURE_2D, i, internal, width >> i, height >> i, 0, GL_LUMINANCE, GL_UNSIGNED_BYTE, nullptr);
    QUIL_GL_CHECK(kFile);
    // Level i holds pyramid level i halved in height but still at full width: for 640 x 480, level
    // 0 is 640 x 240 and level 1 is 320 x 120.
    glBindTexture(GL_TEXTURE_2D, tmpTex_);
    SetNearestClamp();
    glTexParameteri(GL_TEXTURE_2D, GL_TEXTURE_BASE_LEVEL, 0);
    glTexParameteri(GL_TEXTURE_2D, GL_TEXTURE_MAX_LEVEL, nLevels - 1);
    for (int i = 0; i < nLevels; ++i)
        glTexImage2D(GL_TEXTURE_2D, i, internal, width >> i, (height / 2) >> i, 0, GL_LUMINANCE, GL_UNSIGNED_BYTE,
                     nullptr);
    QUIL_GL_CHECK(kFile);
    glBindTexture(GL_TEXTURE_2D, tmpTex0_);
    SetNearestClamp();
    glTexParameteri(GL_TEXTURE_2D, GL_TEXTURE_MAX_LEVEL, 0);
    glTexImage2D(GL_TEXTURE_2D, 0, internal, width, height, 0, GL_LUMINANCE, GL_UNSIGNED_BYTE, nullptr);
    glBindTexture(GL_TEXTURE_2D, 0);
    QUIL_GL_CHECK(kFile);
    initializeShaders();
}

void GpuImagePyramid::initializeShaders() {
    if (withDerivative_) {
        makeShaderProgram(derivative_[0], kFile, __LINE__, kPass1vDerivative, "pyramid_with_derivative_pass1v_grayscale");
        makeShaderProgram(derivative_[1], kFile, __LINE__, kPass1hDerivative, "pyramid_with_derivative_pass1h_grayscale");
        makeShaderProgram(derivative_[2], kFile, __LINE__, kPass2Derivative, "pyramid_with_derivative_pass2_grayscale");
        pass1v_ = derivative_[0];
        pass1h_ = derivative_[1];
        pass2_ = derivative_[2];
    } else {
        makeShaderProgram(plain_[0], kFile, __LINE__, kPass1vPlain, "pyramid_pass1v_grayscale");
        makeShaderProgram(plain_[1], kFile, __LINE__, kPass1hPlain, "pyramid_pass1h_grayscale");
        makeShaderProgram(plain_[2], kFile, __LINE__, kPass2Plain, "pyramid_pass2_grayscale");
        pass1v_ = plain_[0];
        pass1h_ = plain_[1];
        pass2_ = plain_[2];
    }
}

void GpuImagePyramid::buildPyramidForGrayscaleImage(int width, int height, const uint8_t* pixels,
                                                    COglTransferLock* lock) {
    {
        TransferLockScope scope(lock);
        source_.overwriteWith(width, height, pixels, 1);
    }
    buildPyramidFromTexture(source_.textureID());
}

void GpuImagePyramid::buildPyramidForGrayscaleImage(int width, int height, const float* pixels,
                                                    COglTransferLock* lock) {
    {
        TransferLockScope scope(lock);
        source_.overwriteWith(width, height, pixels, 1);
    }
    buildPyramidFromTexture(source_.textureID());
}

void GpuImagePyramid::buildPyramidFromTexture(GLuint texture) {
    const int w = width_, h = height_, n = nLevels_;
    setUnitProjection(false);
    glViewport(0, 0, w, h);
    glEnable(GL_TEXTURE_2D);
    // The passes give src_tex no value, and a GLSL sampler uniform starts at unit 0, so the input
    // has to be bound there.
    glActiveTexture(GL_TEXTURE0);
    glBindTexture(GL_TEXTURE_2D, texture);

    AttachLevel(fbIDs_[2], tmpTex0_, 0);
    pass1v_->enable();
    renderFiveTap(0, 1.0f / static_cast<float>(h));
    pass1v_->disable();

    AttachLevel(fbIDs_[0], pyramidTex_, 0);
    glBindTexture(GL_TEXTURE_2D, tmpTex0_);
    pass1h_->enable();
    renderFiveTap(1.0f / static_cast<float>(w), 0);
    pass1h_->disable();

    pass2_->enable();
    for (int i = 1; i < n; ++i) {
        const int wi = w >> (i - 1), hi = h >> (i - 1);
        glBindTexture(GL_TEXTURE_2D, pyramidTex_);
        // With the nearest filter this makes the draw read level i-1. The two textures take turns
        // as source and target, so no draw samples the texture it writes to.
        glTexParameteri(GL_TEXTURE_2D, GL_TEXTURE_BASE_LEVEL, i - 1);
        AttachLevel(fbIDs_[1], tmpTex_, i - 1);
        glViewport(0, 0, wi, hi / 2);
        renderFourTap(0, 1.0f / static_cast<float>(hi));
        AttachLevel(fbIDs_[0], pyramidTex_, i);
        glViewport(0, 0, wi / 2, hi / 2);
        glBindTexture(GL_TEXTURE_2D, tmpTex_);
        glTexParameteri(GL_TEXTURE_2D, GL_TEXTURE_BASE_LEVEL, i - 1);
        renderFourTap(1.0f / static_cast<float>(wi), 0);
    }
    pass2_->disable();
    glDisable(GL_TEXTURE_2D);
    glBindTexture(GL_TEXTURE_2D, pyramidTex_);
    // Lods count from the base level, so without this reset a later reader asking for lod 0 would
    // get a coarser level.
    glTexParameteri(GL_TEXTURE_2D, GL_TEXTURE_BASE_LEVEL, 0);
    glBindTexture(GL_TEXTURE_2D, tmpTex_);
    glTexParameteri(GL_TEXTURE_2D, GL_TEXTURE_BASE_LEVEL, 0);
    // fbIDs_[0] is still the bound framebuffer on return, so the caller has to unbind it or bind
    // its own target.
    glBindTexture(GL_TEXTURE_2D, 0);
}

void GpuImagePyramid::activateLevel(int level) {
    AttachLevel(fbIDs_[0], pyramidTex_, level);
    glViewport(0, 0, width_ >> level, height_ >> level);
}

// The ids were generated three at a time, so the first one stands for its group. Zeroing them
// makes a second call skip these deletes. The shader programs stay, and the next allocate() uses
// them again.
void GpuImagePyramid::deallocate() {
    if (glDeleteFramebuffers && fbIDs_[0]) glDeleteFramebuffers(3, fbIDs_);
    fbIDs_[0] = fbIDs_[1] = fbIDs_[2] = 0;
    GLuint ids[3] = {pyramidTex_, tmpTex_, tmpTex0_};
    if (pyramidTex_) glDeleteTextures(3, ids);
    pyramidTex_ = tmpTex_ = tmpTex0_ = 0;
    source_.deallocateID();
}

}  // namespace Orvane::Quillane::Gpu
