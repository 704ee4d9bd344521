// The GPU base layer: specification parsing and formats, the error latch, compile and link
// logs, and the sampling patterns read back through an RGBA32F target.
#include <gtest/gtest.h>

#include <vector>

#include "GpuTestSupport.h"
#include "gpu/GpuBase.h"

using namespace Orvane::Quillane::Gpu;
namespace T = Orvane::Tessary;
using GpuTesting::Catch;

TEST(TextureSpecificationTest, ParsesKeywordsAndChoosesFormats) {
    // Rows that leave something out pin the defaults: "depth" alone gives 3 channels and 24 bits,
    // and a specification counts as a render target unless it says noRTT. The trailing f selects a
    // float format: with enableTextureRG, "rg=16f" becomes GL_RG16F and "rg=16" becomes GL_RG16.
    const struct {
        const char* spec;
        int channels, bits;
        bool isFloat, depth, rtt, rg;
        GLenum format;
    } cases[] = {
        {"rgba=32f tex2D", 4, 32, true, false, true, false, GL_RGBA32F_ARB},
        {"rgba=16f tex2D", 4, 16, true, false, true, false, GL_RGBA16F_ARB},
        {"rg=16f tex2D enableTextureRG", 2, 16, true, false, true, true, GL_RG16F},
        {"rg=32f tex2D enableTextureRG", 2, 32, true, false, true, true, GL_RG32F},
        {"r=8 noRTT", 1, 8, false, false, false, false, GL_LUMINANCE8},
        {"rgba=8 noRTT", 4, 8, false, false, false, false, GL_RGBA8},
        {"rgb=32f", 3, 32, true, false, true, false, GL_RGB32F_ARB},
        {"rgba=32f rgba", 4, 32, true, false, true, false, GL_RGBA32F_ARB},
        {"depth", 3, 24, false, true, true, false, GL_DEPTH_COMPONENT24},
        {"depth=16", 3, 16, false, true, true, false, GL_DEPTH_COMPONENT16},
        {"rg=16 enableTextureRG", 2, 16, false, false, true, true, GL_RG16},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.spec);
        const TextureSpecification s(c.spec);
        EXPECT_EQ(s.nChannels, c.channels);
        EXPECT_EQ(s.nBitsPerChannel, c.bits);
        EXPECT_EQ(s.isFloatTexture, c.isFloat);
        EXPECT_EQ(s.isDepthTexture, c.depth);
        EXPECT_EQ(s.isRTT, c.rtt);
        EXPECT_EQ(s.enableTextureRG, c.rg);
        EXPECT_EQ(getGLInternalFormat(s), c.format);
    }
}

TEST(TextureSpecificationTest, RefusalsTable) {
    // A trailing space yields an empty keyword, which is refused just as the empty specification
    // is. The one and two channel rows fail because they have neither noRTT nor enableTextureRG;
    // the table above accepts the same channel counts with one of these added.
    const struct {
        const char* spec;
        const char* text;
    } cases[] = {
        {"", "Warning Unknown keyword: ''; ignored."},
        {"rgba=32f ", "Warning Unknown keyword: ''; ignored."},
        {"rgba=32f tex3D", "Warning Unknown keyword: 'tex3D'; ignored."},
        {"rg=32f tex2D", "Warning: luminance or luminance/alpha texture will not work as render target."},
        {"r=8", "Warning: luminance or luminance/alpha texture will not work as render target."},
    };
    for (const auto& c : cases) {
        // The constructor itself raises, so building the object is the whole check. No latch reset
        // is needed between rows, since these refusals are not latched. Although the texts say
        // "Warning", the code is E_FAIL.
        const GpuTesting::Raised r = Catch([&] { TextureSpecification s(c.spec); });
        EXPECT_EQ(r.code, T::E_FAIL) << c.spec;
        EXPECT_EQ(r.text, c.text) << c.spec;
    }
}

// Latched failures: the first raises, the rest of the job stays quiet with neutral results.
TEST(GpuLatchTest, OneRaisePerJob) {
    // The latch outlives a single call, so a failure latched earlier would silence the first raise
    // expected here.
    ResetGLErrorLatch();
    TextureSpecification badFloat("rgba=32f");
    // The depth is changed after parsing, so the refusal comes from the choice of format and not
    // from the parser.
    badFloat.nBitsPerChannel = 24;
    const GpuTesting::Raised first = Catch([&] { getGLInternalFormat(badFloat); });
    EXPECT_EQ(first.code, T::E_FAIL);
    EXPECT_EQ(first.text, "Unsupported number of bits for float texture (16 or 32 bits).");
    // Starts at 1 so that the 0 checked below must have come from the silenced call.
    GLenum quiet = 1;
    const GpuTesting::Raised second = Catch([&] { quiet = getGLInternalFormat(badFloat); });
    EXPECT_EQ(second.code, 0);
    EXPECT_EQ(quiet, 0u);
    // Unlatched refusals still raise.
    EXPECT_EQ(Catch([] { TextureSpecification s("bogus"); }).code, T::E_FAIL);
    // Each further refusal needs its own reset; with the latch still set, Catch would return no
    // text and the comparison would fail.
    ResetGLErrorLatch();
    TextureSpecification badDepth("depth=8");
    EXPECT_EQ(Catch([&] { getGLInternalFormat(badDepth); }).text,
              "Unsupported number of bits for depth texture (16, 24 or 32 bits).");
    ResetGLErrorLatch();
    // Without the trailing f this is an integer format, for which 32 bits is too many, while
    // "rgba=32f" is accepted.
    TextureSpecification badInt("rgba=32");
    EXPECT_EQ(Catch([&] { getGLInternalFormat(badInt); }).text, "Unsupported number of bits for int texture (8 or 16 bits).");
    ResetGLErrorLatch();
}

TEST(GpuBaseTest, CompileAndLinkFailuresCarryTheFramedLog) {
    GPU_TEST_REQUIRE_GL();
    std::string compileText, linkText, recompiled;
    // The starting values are the opposite of what is expected at the end, so a step that did not
    // run shows up as a failure.
    GLuint firstHandle = 0, sameHandle = 0, newHandle = 1;
    ASSERT_EQ(GpuTesting::RunOnGL([&](COglThreadContext&) {
                  ShaderProgram broken("broken_program");
                  // The semicolon after vec4(1.0) is left out on purpose, which makes the shader
                  // fail to compile.
                  broken.setProgram("#version 120\nvoid main() { gl_FragColor = vec4(1.0) }\n");
                  compileText = Catch([&] { broken.compile(); }).text;
                  ResetGLErrorLatch();
                  ShaderProgram unlinked("unlinked_program");
                  // The function is declared but has no body, so the shader compiles and the
                  // failure comes only at the link step.
                  unlinked.setProgram("#version 120\nvec4 missing();\nvoid main() { gl_FragColor = missing(); }\n");
                  linkText = Catch([&] { unlinked.compile(); }).text;
                  ResetGLErrorLatch();
                  ShaderProgram fine("fine");
                  fine.setProgram("#version 120\nvoid main() { gl_FragColor = vec4(1.0); }\n");
                  fine.compile();
                  firstHandle = fine.handle();
                  // Compiling again with unchanged source must keep the program object, so the
                  // handle stays the same.
                  fine.compile();
                  sameHandle = fine.handle();
                  // New source drops the old program at once: the handle reads 0 until the next
                  // compile.
                  fine.setProgram("#version 120\nvoid main() { gl_FragColor = vec4(0.5); }\n");
                  newHandle = fine.handle();
                  fine.compile();
                  recompiled = fine.handle() != 0 ? "yes" : "no";
                  // These two refusals are not latched: no reset stands between them or before the
                  // matrix check, and each still raises its text. The matrix and sampler refusals
                  // do get a reset after them.
                  std::vector<std::string> args{"-O3"};
                  EXPECT_EQ(Catch([&] { fine.compile(args, nullptr); }).text, "arguments to the compiler are not supported");
                  EXPECT_EQ(Catch([&] { fine.compile(std::vector<std::string>{}, "main"); }).text,
                            "named entry point is not supported");
                  const double m32[6] = {1, 2, 3, 4, 5, 6};
                  EXPECT_EQ(Catch([&] { fine.matrixParameterR("m", 3, 2, m32); }).text,
                            "Matrix parameter should be 2x2, 3x3 or 4x4.");
                  ResetGLErrorLatch();
                  EXPECT_EQ(Catch([&] { fine.getTexUnit("nothing"); }).text, "Parameter name denotes no texture sampler.");
                  ResetGLErrorLatch();
              }),
              0);
    // The log after the frame depends on the driver, so only the frame is compared; rfind with
    // position 0 tests for a prefix.
    const std::string bar(40, '-');
    EXPECT_EQ(compileText.rfind(bar + "\nProgram: broken_program\n" + bar + "\n", 0), 0u) << compileText;
    // The frame for broken_program takes 41 + 24 + 41 = 106 characters. Requiring more than 110
    // proves that some driver text follows it.
    EXPECT_GT(compileText.size(), 2 * bar.size() + 30);
    EXPECT_EQ(linkText.rfind(bar + "\nProgram: unlinked_program\n" + bar + "\n", 0), 0u) << linkText;
    EXPECT_NE(firstHandle, 0u);
    EXPECT_EQ(sameHandle, firstHandle);
    EXPECT_EQ(newHandle, 0u);
    EXPECT_EQ(recompiled, "yes");
}

TEST(GpuBaseTest, AttachmentRefusals) {
    GPU_TEST_REQUIRE_GL();
    ASSERT_EQ(GpuTesting::RunOnGL([&](COglThreadContext&) {
                  RenderTargetTexture a("rgba=32f tex2D", "a"), b("rgba=32f tex2D", "b");
                  a.allocate(4, 4);
                  b.allocate(4, 4);  // b stays bound
                  // Allocating b made its frame buffer the bound one, so attaching to a is
                  // refused. The identical call after it stays quiet because the failure is now
                  // latched.
                  EXPECT_EQ(Catch([&] { a.fbo.attachTexture2D(a.texture, GL_COLOR_ATTACHMENT0); }).text,
                            "FBO operation (FrameBufferObject::attachTexture2D()) on unbound frame buffer attempted");
                  EXPECT_EQ(Catch([&] { a.fbo.attachTexture2D(a.texture, GL_COLOR_ATTACHMENT0); }).code, 0);
                  ResetGLErrorLatch();
                  // With b bound, the calls below get past the binding check and reach the check
                  // of the attachment specifier.
                  b.fbo.makeCurrent();
                  // The first value lies one past GL_COLOR_ATTACHMENT15. The casts give both
                  // entries the type GLenum, which the braced list needs.
                  for (GLenum bad : {GLenum(GL_COLOR_ATTACHMENT0 + 16), GLenum(GL_STENCIL_ATTACHMENT)}) {
                      EXPECT_EQ(Catch([&] { b.fbo.attachTexture2D(b.texture, bad); }).text,
                                "Unknown/unsupported attachment specifier");
                      ResetGLErrorLatch();
                  }
                  EXPECT_EQ(b.fbo.width(), 4);
                  // The known patterns are 1 to 4, the ones the next test draws, so 5 is the first
                  // value past them.
                  EXPECT_EQ(Catch([&] { renderNormalizedQuad(5, 0.1f, 0.1f); }).text, "Unknown sampling pattern.");
                  ResetGLErrorLatch();
                  a.fbo.deallocate();
                  a.texture.deallocateID();
                  b.fbo.deallocate();
                  b.texture.deallocateID();
              }),
              0);
}

// Each pattern's texture coordinates 1 and 2 written out by a program into two RGBA32F targets.
TEST(GpuBaseTest, SamplingPatternsReadBackThroughFloatTargets) {
    GPU_TEST_REQUIRE_GL();
    // The sides differ so that swapped axes would show, and the offsets are exactly one texel: 1/8
    // across and 1/4 up.
    const int w = 8, h = 4;
    const float dx = 0.125f, dy = 0.25f;
    ASSERT_EQ(GpuTesting::RunOnGL([&](COglThreadContext&) {
                  ShaderProgram* program = nullptr;
                  makeShaderProgram(program, "test", __LINE__,
                                    "#version 120\nvoid main() { gl_FragData[0] = gl_TexCoord[1]; "
                                    "gl_FragData[1] = gl_TexCoord[2]; }\n",
                                    "pattern_dump");
                  RenderTargetTexture t1("rgba=32f tex2D", "t1"), t2("rgba=32f tex2D", "t2");
                  t1.allocate(w, h);
                  t2.allocate(w, h);
                  // Allocation left t2 bound, so t1 must be made current before a second texture
                  // can be attached to its frame buffer. Both textures have the same size, and one
                  // draw fills both.
                  t1.makeCurrent();
                  t1.fbo.attachTexture2D(t2.texture, GL_COLOR_ATTACHMENT1);
                  const GLenum buffers[2] = {GL_COLOR_ATTACHMENT0, GL_COLOR_ATTACHMENT1};
                  // Without this call only the first attachment would be written, and
                  // gl_FragData[1] would be lost.
                  glDrawBuffers(2, buffers);
                  setUnitProjection(false);
                  for (int pattern = 1; pattern <= 4; ++pattern) {
                      SCOPED_TRACE(pattern);
                      program->enable();
                      renderNormalizedQuad(pattern, dx, dy);
                      program->disable();
                      std::vector<float> c1(w * h * 4), c2(w * h * 4);
                      // glReadPixels reads one attachment at a time, so the read buffer is
                      // switched before each of the two reads.
                      glReadBuffer(GL_COLOR_ATTACHMENT0);
                      glReadPixels(0, 0, w, h, GL_RGBA, GL_FLOAT, c1.data());
                      glReadBuffer(GL_COLOR_ATTACHMENT1);
                      glReadPixels(0, 0, w, h, GL_RGBA, GL_FLOAT, c2.data());
                      QUIL_GL_CHECK("test");
                      for (int y = 0; y < h; ++y)
                          for (int x = 0; x < w; ++x) {
                              // Coordinates are interpolated at pixel centres, hence the half. At
                              // x = 0, y = 0 this gives s = 0.0625 and t = 0.125, so pattern 1
                              // expects -0.0625 as its first value; the float target keeps it
                              // unclamped. Row 0 of the read pixels is the bottom one, where t is
                              // smallest.
                              const float s = (x + 0.5f) / w, t = (y + 0.5f) / h;
                              float e1[4], e2[4];
                              switch (pattern) {
                              // Each set of coordinates packs two sample positions, as xy and zw.
                              // Here the first set holds the left and right neighbours and the
                              // second the lower and upper ones.
                              case 1:
                                  e1[0] = s - dx, e1[1] = t, e1[2] = s + dx, e1[3] = t;
                                  e2[0] = s, e2[1] = t - dy, e2[2] = s, e2[3] = t + dy;
                                  break;
                              // The same four neighbours as pattern 1, with the two of each pair
                              // swapped.
                              case 2:
                                  e1[0] = s + dx, e1[1] = t, e1[2] = s - dx, e1[3] = t;
                                  e2[0] = s, e2[1] = t + dy, e2[2] = s, e2[3] = t - dy;
                                  break;
                              // The four diagonal neighbours, each pair lying opposite each other
                              // across the pixel.
                              case 3:
                                  e1[0] = s - dx, e1[1] = t - dy, e1[2] = s + dx, e1[3] = t + dy;
                                  e2[0] = s + dx, e2[1] = t - dy, e2[2] = s - dx, e2[3] = t + dy;
                                  break;
                              // Pattern 4 is the 2x2 block that starts at the pixel itself and
                              // extends right and up, so it is not centred like the others.
                              default:
                                  e1[0] = s, e1[1] = t, e1[2] = s + dx, e1[3] = t;
                                  e2[0] = s, e2[1] = t + dy, e2[2] = s + dx, e2[3] = t + dy;
                                  break;
                              }
                              for (int k = 0; k < 4; ++k) {
                                  // Four floats per pixel, row by row: pixel (3, 1) starts at (1 *
                                  // 8 + 3) * 4 = 44. A failed ASSERT leaves the lambda, so a wrong
                                  // pattern reports one mismatch and not one for each pixel.
                                  ASSERT_NEAR(c1[(y * w + x) * 4 + k], e1[k], 1e-5) << x << "," << y << " c1." << k;
                                  ASSERT_NEAR(c2[(y * w + x) * 4 + k], e2[k], 1e-5) << x << "," << y << " c2." << k;
                              }
                          }
                  }
                  // Goes back to a single draw buffer while t1's frame buffer still exists, since
                  // the setting belongs to the bound frame buffer.
                  glDrawBuffers(1, buffers);
                  t1.fbo.deallocate();
                  t1.texture.deallocateID();
                  t2.fbo.deallocate();
                  t2.texture.deallocateID();
                  // makeShaderProgram filled the pointer and the test owns the program, so it is
                  // deleted here, inside the GL job.
                  delete program;
                  FrameBufferObject::disableFBORendering();
              }),
              0);
}
