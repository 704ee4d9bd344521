/*
 * Wraps legacy OpenGL for rendering into textures with fragment shaders: a spec string is parsed
 * into a pixel format, the format sizes a texture, the texture is attached to a framebuffer, and a
 * compiled program draws one covering triangle into it. The bindings live in the GL context, and
 * several methods leave their object bound for the next step. Latched error reports share one flag
 * per thread: the first throws, and later ones return quietly until the flag is reset. A program
 * must be compiled before its parameters or texture units are used, because compiling also assigns
 * the units.
 */
#include "gpu/GpuBase.h"

#include <GL/glu.h>

#include <cstring>
#include <sstream>

#include "runtime/DebugOutput.h"
#include "runtime/Exception.h"

namespace Orvane::Quillane::Gpu {

using Tessary::E_FAIL;

namespace {
constexpr const char* kFile = "v3d_gpubase";
// Set by the first latched report on this thread and cleared only by ResetGLErrorLatch, so a
// failure repeated on every frame throws once.
thread_local bool tGLErrorLatch = false;

// Throws whatever the latch says and leaves the latch unchanged, so it suits errors in the
// caller's arguments that must not go silent.
[[noreturn]] void RaiseAlways(const char* file, int line, const char* function, const char* text) {
    const Tessary::SourceLocation where{file, line, function};
    throw Tessary::CreateException(E_FAIL, &where, text);
}
}  // namespace

bool GetGLErrorLatch() { return tGLErrorLatch; }
void ResetGLErrorLatch() { tGLErrorLatch = false; }

// Returns normally when the latch is already set, so code after a call is reachable and every
// caller needs its own fallback, such as return 0 or false.
void RaiseLatched(const char* file, int line, const char* function, const char* text) {
    if (tGLErrorLatch) return;
    tGLErrorLatch = true;
    RaiseAlways(file, line, function, text);
}

// Yields null for a code that GLU has no text for; CheckGLError skips such codes.
const char* GLErrorText(GLenum code) {
    const GLubyte* text = gluErrorString(code);
    return text ? reinterpret_cast<const char*>(text) : nullptr;
}

// glGetError hands out one recorded flag per call, hence the loop. It ends at the first error that
// has a text, either by throwing or, with the latch set, by returning; flags still recorded then
// wait for the next check.
void CheckGLError(const char* file, int line, const char* function) {
    for (GLenum e = glGetError(); e != GL_NO_ERROR; e = glGetError()) {
        const char* text = GLErrorText(e);
        if (!text) continue;
        if (tGLErrorLatch) return;
        tGLErrorLatch = true;
        RaiseAlways(file, line, function, text);
    }
}

// ---- TextureSpecification ----

TextureSpecification::TextureSpecification(const char* spec) {
    // Tokens are separated by white space and read left to right as key or key=value. With
    // "rgba=16f RTT" the first token gives 4 channels, the float flag and 16 bits, and the second
    // sets isRTT.
    std::istringstream in(spec ? spec : "");
    while (!in.eof()) {
        std::string token;
        in >> token;
        const size_t eq = token.find('=');
        const std::string key = token.substr(0, eq);
        const std::string value = eq == std::string::npos ? std::string() : token.substr(eq + 1);
        if (key == "r" || key == "rg" || key == "rgb" || key == "rgba") {
            // The key's length is the channel count: "rg" gives 2, "rgba" gives 4.
            nChannels = static_cast<uint8_t>(key.size());
            if (value.empty()) {
                // Without a value the depth follows the float flag as it stands at this token: 32
                // bits if set, otherwise 8.
                nBitsPerChannel = isFloatTexture ? 32 : 8;
            } else {
                if (value.find('f') != std::string::npos) isFloatTexture = true;
                // atoi stops at the first non-digit, so "16f" reads as 16 after the f has been
                // noted above.
                nBitsPerChannel = static_cast<uint8_t>(std::atoi(value.c_str()));
            }
        } else if (key == "depth") {
            isDepthTexture = true;
            nBitsPerChannel = value.empty() ? 24 : static_cast<uint8_t>(std::atoi(value.c_str()));
        } else if (key == "RTT") {
            isRTT = true;
        } else if (key == "noRTT") {
            isRTT = false;
        } else if (key == "enableTextureRG") {
            enableTextureRG = true;
        } else if (key == "tex2D") {
        } else {
            const std::string text = "Warning Unknown keyword: '" + key + "'; ignored.";
            RaiseAlways(kFile, __LINE__, __func__, text.c_str());
        }
    }
    // Tested after the loop because RTT and enableTextureRG may come in either order. Without
    // enableTextureRG, one and two channels map to luminance formats, which framebuffer objects
    // cannot render to.
    if ((nChannels == 1 || nChannels == 2) && isRTT && !enableTextureRG)
        RaiseAlways(kFile, __LINE__, __func__, "Warning: luminance or luminance/alpha texture will not work as render target.");
}

// Picks a table by component type and bit depth, then indexes it by [enableTextureRG][channels -
// 1]. The two rows differ only in the first two columns, where luminance formats give way to red
// and red-green ones. A float spec with 2 channels, 16 bits and enableTextureRG reads
// float16[1][1], which is GL_RG16F.
GLenum getGLInternalFormat(const TextureSpecification& spec) {
    static const GLenum int8[2][4] = {{GL_LUMINANCE8, GL_LUMINANCE8_ALPHA8, GL_RGB8, GL_RGBA8},
                                      {GL_R8, GL_RG8, GL_RGB8, GL_RGBA8}};
    static const GLenum int16[2][4] = {{GL_LUMINANCE16, GL_LUMINANCE16_ALPHA16, GL_RGB16, GL_RGBA16},
                                       {GL_R16, GL_RG16, GL_RGB16, GL_RGBA16}};
    static const GLenum float16[2][4] = {
        {GL_LUMINANCE16F_ARB, GL_LUMINANCE_ALPHA16F_ARB, GL_RGB16F_ARB, GL_RGBA16F_ARB},
        {GL_R16F, GL_RG16F, GL_RGB16F_ARB, GL_RGBA16F_ARB}};
    static const GLenum float32[2][4] = {
        {GL_LUMINANCE32F_ARB, GL_LUMINANCE_ALPHA32F_ARB, GL_RGB32F_ARB, GL_RGBA32F_ARB},
        {GL_R32F, GL_RG32F, GL_RGB32F_ARB, GL_RGBA32F_ARB}};
    if (spec.isDepthTexture) {
        switch (spec.nBitsPerChannel) {
        case 16: return GL_DEPTH_COMPONENT16;
        case 24: return GL_DEPTH_COMPONENT24;
        case 32: return GL_DEPTH_COMPONENT32;
        default:
            RaiseLatched(kFile, __LINE__, __func__, "Unsupported number of bits for depth texture (16, 24 or 32 bits).");
            // Reached only when the latch is already set; 0 stands for no format.
            return 0;
        }
    }
    const int rg = spec.enableTextureRG ? 1 : 0;
    // A channel count outside 1 to 4 falls back to the four-channel column instead of indexing
    // past the table.
    const int c = spec.nChannels >= 1 && spec.nChannels <= 4 ? spec.nChannels - 1 : 3;
    if (spec.isFloatTexture) {
        if (spec.nBitsPerChannel == 16) return float16[rg][c];
        if (spec.nBitsPerChannel == 32) return float32[rg][c];
        RaiseLatched(kFile, __LINE__, __func__, "Unsupported number of bits for float texture (16 or 32 bits).");
        return 0;
    }
    if (spec.nBitsPerChannel == 16) return int16[rg][c];
    if (spec.nBitsPerChannel == 8) return int8[rg][c];
    RaiseLatched(kFile, __LINE__, __func__, "Unsupported number of bits for int texture (8 or 16 bits).");
    return 0;
}

namespace {
// Describes the layout of the caller's pixels in memory, not the texture's storage format, which
// reserve has fixed earlier.
GLenum ClientFormat(int nChannels) {
    static const GLenum formats[4] = {GL_LUMINANCE, GL_LUMINANCE_ALPHA, GL_RGB, GL_RGBA};
    return formats[nChannels >= 1 && nChannels <= 4 ? nChannels - 1 : 3];
}
}  // namespace

// ---- GLTexture2D ----

GLTexture2D::~GLTexture2D() {
    // Needs the context that owns the texture to be current, as does every GL delete call here.
    if (id_ != 0) {
        glBindTexture(target_, 0);
        glDeleteTextures(1, &id_);
        id_ = 0;
    }
}

// Creates the name and its sampling state but no storage, and leaves the texture bound. Call it
// only while id_ is 0, because the new name overwrites the old one.
void GLTexture2D::allocateID() {
    target_ = GL_TEXTURE_2D;
    glGenTextures(1, &id_);
    glBindTexture(target_, id_);
    glTexParameteri(target_, GL_TEXTURE_WRAP_S, GL_CLAMP_TO_EDGE);
    glTexParameteri(target_, GL_TEXTURE_WRAP_T, GL_CLAMP_TO_EDGE);
    // Only level 0 is ever defined here. GL's default minification filter expects mipmaps, and
    // with it the texture would be incomplete and could not be sampled.
    glTexParameteri(target_, GL_TEXTURE_MIN_FILTER, GL_NEAREST);
    glTexParameteri(target_, GL_TEXTURE_MAG_FILTER, GL_NEAREST);
    QUIL_GL_CHECK(kFile);
}

// Gives the texture its storage with undefined contents. It must follow allocateID and precede
// overwriteWith, which only replaces texels in existing storage.
void GLTexture2D::reserve(int width, int height, const TextureSpecification& spec) {
    width_ = width;
    height_ = height;
    bind();
    const GLenum internal = getGLInternalFormat(spec);
    // No pixels are passed, yet format and type must still match the internal format: GL rejects a
    // depth texture described with a colour format.
    glTexImage2D(target_, 0, static_cast<GLint>(internal), width, height, 0,
                 spec.isDepthTexture ? GL_DEPTH_COMPONENT : GL_RGBA, spec.isFloatTexture ? GL_FLOAT : GL_UNSIGNED_BYTE,
                 nullptr);
    QUIL_GL_CHECK(kFile);
}

// Redefines level 0 as 0 by 0 texels, which drops the storage while the texture name stays usable
// for another reserve.
void GLTexture2D::clear() {
    bind();
    glTexImage2D(target_, 0, GL_RGBA, 0, 0, 0, GL_RGBA, GL_UNSIGNED_BYTE, nullptr);
    QUIL_GL_CHECK(kFile);
}

// Does nothing once id_ is 0, so repeated calls are harmless.
void GLTexture2D::deallocateID() {
    if (id_ == 0) return;
    clear();
    QUIL_GL_CHECK(kFile);
    glDeleteTextures(1, &id_);
    id_ = 0;
    QUIL_GL_CHECK(kFile);
}

void GLTexture2D::overwriteWith(int width, int height, const uint8_t* pixels, int nChannels) {
    // Byte rows are taken as tightly packed. Under GL's default alignment of 4, an RGB row 5
    // pixels wide (15 bytes) would be read as 16 and each following row would shift. The setting
    // stays in the context afterwards.
    glPixelStorei(GL_UNPACK_ALIGNMENT, 1);
    glPixelStorei(GL_PACK_ALIGNMENT, 1);
    bind();
    glTexSubImage2D(target_, 0, 0, 0, width, height, ClientFormat(nChannels), GL_UNSIGNED_BYTE, pixels);
    QUIL_GL_CHECK(kFile);
}

// Sets no alignment: a row of floats is always a multiple of 4 bytes long, which already fits GL's
// default.
void GLTexture2D::overwriteWith(int width, int height, const float* pixels, int nChannels) {
    bind();
    glTexSubImage2D(target_, 0, 0, 0, width, height, ClientFormat(nChannels), GL_FLOAT, pixels);
    QUIL_GL_CHECK(kFile);
}

// Switches on fixed-function texturing for the active unit; GL_REPLACE makes the texel colour
// replace the current vertex colour.
void GLTexture2D::enable() {
    bind();
    glTexEnvi(GL_TEXTURE_ENV, GL_TEXTURE_ENV_MODE, GL_REPLACE);
    glEnable(target_);
}

// ---- FrameBufferObject ----

FrameBufferObject::~FrameBufferObject() {
    if (id_ != 0) {
        glDeleteFramebuffers(1, &id_);
        id_ = 0;
    }
}

void FrameBufferObject::allocate() {
    glGenFramebuffers(1, &id_);
    QUIL_GL_CHECK(kFile);
}

void FrameBufferObject::deallocate() {
    // The attachment pointers are not owned, so the textures are only forgotten here and their
    // owners must free them.
    for (auto& c : colors_) c = nullptr;
    depth_ = nullptr;
    if (id_ != 0) glDeleteFramebuffers(1, &id_);
    id_ = 0;
    QUIL_GL_CHECK(kFile);
}

void FrameBufferObject::makeCurrent() {
    glBindFramebuffer(GL_FRAMEBUFFER, id_);
    QUIL_GL_CHECK(kFile);
}

// The viewport takes the size of the attached texture, so attach before calling this with true;
// with nothing attached it becomes 0 by 0.
void FrameBufferObject::makeCurrent(bool setViewport) {
    makeCurrent();
    if (setViewport) glViewport(0, 0, width(), height());
}

// The first colour attachment in slot order decides the size, then the depth texture; with neither
// the result is 0. height() follows the same order, so both come from the same texture.
int FrameBufferObject::width() const {
    for (GLTexture2D* t : colors_)
        if (t) return t->width();
    return depth_ ? depth_->width() : 0;
}

int FrameBufferObject::height() const {
    for (GLTexture2D* t : colors_)
        if (t) return t->height();
    return depth_ ? depth_->height() : 0;
}

// Asks GL instead of keeping a flag, so a binding made outside this class is noticed too.
bool FrameBufferObject::isBound() const {
    GLint bound = 0;
    glGetIntegerv(GL_FRAMEBUFFER_BINDING, &bound);
    return static_cast<GLuint>(bound) == id_;
}

// Guards the attach and detach calls: GL applies them to whichever framebuffer is bound, so
// without this test they could alter another object's attachments. With the latch set it returns
// false without a report, and callers must stop there.
bool FrameBufferObject::checkBinding(const char* operation) const {
    if (isBound()) return true;
    const std::string text = std::string("FBO operation (") + operation + ") on unbound frame buffer attempted";
    RaiseLatched(kFile, __LINE__, __func__, text.c_str());
    return false;
}

void FrameBufferObject::attachTexture2D(GLTexture2D& texture, GLenum attachment, int mipLevel) {
    if (!checkBinding("FrameBufferObject::attachTexture2D()")) return;
    if (attachment >= GL_COLOR_ATTACHMENT0 && attachment <= GL_COLOR_ATTACHMENT15) {
        glFramebufferTexture2D(GL_FRAMEBUFFER, attachment, texture.textureTarget(), texture.textureID(), mipLevel);
        // Recorded for width() and height(). The pointer is not owned, so the texture must outlive
        // the attachment.
        colors_[attachment - GL_COLOR_ATTACHMENT0] = &texture;
    } else if (attachment == GL_DEPTH_ATTACHMENT) {
        glFramebufferTexture2D(GL_FRAMEBUFFER, attachment, texture.textureTarget(), texture.textureID(), mipLevel);
        depth_ = &texture;
    } else {
        RaiseLatched(kFile, __LINE__, __func__, "Unknown/unsupported attachment specifier");
        return;
    }
    QUIL_GL_CHECK(kFile);
}

void FrameBufferObject::attachTextures2D(int count, GLTexture2D* const* textures, const GLenum* attachments,
                                         const int* mipLevels) {
    // A null attachments array means consecutive colour points, so index 2 goes to
    // GL_COLOR_ATTACHMENT2; null mipLevels means level 0 throughout.
    for (int i = 0; i < count; ++i)
        attachTexture2D(*textures[i], attachments ? attachments[i] : GL_COLOR_ATTACHMENT0 + static_cast<GLenum>(i),
                        mipLevels ? mipLevels[i] : 0);
}

void FrameBufferObject::detach(GLenum attachment) {
    if (!checkBinding("FrameBufferObject::detach()")) return;
    if (attachment >= GL_COLOR_ATTACHMENT0 && attachment <= GL_COLOR_ATTACHMENT15) {
        glFramebufferTexture2D(GL_FRAMEBUFFER, attachment, GL_TEXTURE_2D, 0, 0);
        colors_[attachment - GL_COLOR_ATTACHMENT0] = nullptr;
    } else if (attachment == GL_DEPTH_ATTACHMENT) {
        glFramebufferTexture2D(GL_FRAMEBUFFER, attachment, GL_TEXTURE_2D, 0, 0);
        depth_ = nullptr;
    } else {
        RaiseLatched(kFile, __LINE__, __func__, "Unknown/unsupported attachment specifier");
        return;
    }
    QUIL_GL_CHECK(kFile);
}

void FrameBufferObject::detachAll() {
    const int n = getMaxColorAttachments();
    // Stops at the context's limit, as GL rejects points beyond it, and at 16, the number of
    // colour points detach accepts. A depth texture stays attached.
    for (int k = 0; k < n && k < 16; ++k) detach(GL_COLOR_ATTACHMENT0 + static_cast<GLenum>(k));
}

int FrameBufferObject::getMaxColorAttachments() {
    GLint n = 0;
    glGetIntegerv(GL_MAX_COLOR_ATTACHMENTS, &n);
    return n;
}

void FrameBufferObject::disableFBORendering() { glBindFramebuffer(GL_FRAMEBUFFER, 0); }

// ---- RenderTargetTexture ----

void RenderTargetTexture::allocate(int width, int height) {
    // The order matters: the texture needs its name before storage, and the framebuffer must be
    // bound before the attachment is accepted. The framebuffer is still bound on return.
    texture.allocateID();
    const TextureSpecification spec(spec_);
    texture.reserve(width, height, spec);
    fbo.allocate();
    fbo.makeCurrent();
    if (fbo.checkBinding("FrameBufferObject::attachTexture2D()")) fbo.attachTexture2D(texture, GL_COLOR_ATTACHMENT0, 0);
    QUIL_GL_CHECK(kFile);
}

// ---- ShaderProgram ----

ShaderProgram::~ShaderProgram() {
    if (program_ != 0) glDeleteProgram(program_);
}

// Only stores the source and drops any built program, so nothing takes effect until the next
// compile; without the drop, compile would return early and keep the old program.
void ShaderProgram::setProgram(const char* source) {
    source_ = source ? source : "";
    if (program_ != 0) {
        glDeleteProgram(program_);
        program_ = 0;
    }
}

void ShaderProgram::compile(const std::vector<std::string>& args, const char* entry) {
    if (!args.empty()) RaiseAlways(kFile, __LINE__, __func__, "arguments to the compiler are not supported");
    if (entry) RaiseAlways(kFile, __LINE__, __func__, "named entry point is not supported");
    compile(static_cast<const char**>(nullptr), nullptr);
}

namespace {
// An empty log yields the bare program name; otherwise name and log are set between bars of 40
// dashes.
std::string FramedLog(const char* name, const std::string& log) {
    const std::string bar(40, '-');
    if (log.empty()) return name;
    return bar + "\nProgram: " + name + "\n" + bar + "\n" + log + "\n";
}
}  // namespace

// Builds the program once and does nothing while one exists. On a compile or link failure program_
// goes back to 0, so a later call tries again.
void ShaderProgram::compile(const char** args, const char* entry) {
    if (args && args[0]) RaiseAlways(kFile, __LINE__, __func__, "arguments to the compiler are not supported");
    if (entry) RaiseAlways(kFile, __LINE__, __func__, "named entry point is not supported");
    QUIL_GL_CHECK(kFile);
    if (program_ != 0) return;
    if (Tessary::GetGlobalObserverLevel() & 1)
        Tessary::DebugOutputPrint(1, nullptr, "Compile GL Shader: %s\n", name_);
    program_ = glCreateProgram();
    // Only a fragment stage is built, so vertices pass through the fixed-function pipeline. That
    // is why the drawing helpers set matrices and texture coordinates the old way.
    const GLuint shader = glCreateShader(GL_FRAGMENT_SHADER);
    const GLchar* text = source_.c_str();
    const GLint length = static_cast<GLint>(source_.size());
    glShaderSource(shader, 1, &text, &length);
    glCompileShader(shader);
    GLint ok = 0;
    glGetShaderiv(shader, GL_COMPILE_STATUS, &ok);
    if (!ok) {
        GLint len = 0;
        glGetShaderiv(shader, GL_INFO_LOG_LENGTH, &len);
        std::string log(static_cast<size_t>(len > 0 ? len : 0), '\0');
        if (len > 0) glGetShaderInfoLog(shader, len, nullptr, log.data());
        // The reported length includes the terminating zero. Cutting the string there leaves an
        // empty log really empty, which FramedLog tests for.
        log = log.c_str();
        glDeleteShader(shader);
        glDeleteProgram(program_);
        program_ = 0;
        RaiseLatched(kFile, __LINE__, __func__, FramedLog(name_, log).c_str());
        return;
    }
    glAttachShader(program_, shader);
    // GL only marks an attached shader for deletion, so it lives as long as the program needs it
    // and goes away with it.
    glDeleteShader(shader);
    glLinkProgram(program_);
    glGetProgramiv(program_, GL_LINK_STATUS, &ok);
    if (!ok) {
        GLint len = 0;
        glGetProgramiv(program_, GL_INFO_LOG_LENGTH, &len);
        std::string log(static_cast<size_t>(len > 0 ? len : 0), '\0');
        if (len > 0) glGetProgramInfoLog(program_, len, nullptr, log.data());
        log = log.c_str();
        glDeleteProgram(program_);
        program_ = 0;
        RaiseLatched(kFile, __LINE__, __func__, FramedLog(name_, log).c_str());
        return;
    }
    QUIL_GL_CHECK(kFile);
    // glUniform1i writes to the current program, so the program must be in use while the samplers
    // get their units.
    glUseProgram(program_);
    texUnits_.clear();
    GLint count = 0;
    glGetProgramiv(program_, GL_ACTIVE_UNIFORMS, &count);
    int unit = 0;
    for (GLint i = 0; i < count; ++i) {
        char name[1024];
        GLint size = 0;
        GLenum type = 0;
        glGetActiveUniform(program_, static_cast<GLuint>(i), sizeof(name), nullptr, &size, &type, name);
        // These sampler constants are consecutive, so a range test finds them. Units are numbered
        // over samplers alone: active uniforms reported as sampler, float, sampler give units 0
        // and 1.
        if (type >= GL_SAMPLER_1D && type <= GL_SAMPLER_2D_RECT_SHADOW) {
            if (texUnits_.emplace(name, unit).second) {
                glUniform1i(glGetUniformLocation(program_, name), unit);
                ++unit;
            }
        }
    }
    glUseProgram(0);
    QUIL_GL_CHECK(kFile);
}

void ShaderProgram::enable() {
    setOutputName("my_FragColor");
    glUseProgram(program_);
    // Tells withProgram to leave this program bound after setting a parameter.
    inUse_ = true;
}

void ShaderProgram::disable() {
    inUse_ = false;
    glUseProgram(0);
}

// Binds the program around a uniform write, because glUniform calls act on the current program.
// Afterwards either this program or none is bound, never the one that was bound before, so set
// parameters before enabling a different program.
template <class F>
void ShaderProgram::withProgram(F&& f) {
    glUseProgram(program_);
    f();
    if (!inUse_) glUseProgram(0);
}

// A name that is not an active uniform gives location -1, which GL ignores without an error, so a
// misspelt name goes unnoticed. The same holds for the other setters.
void ShaderProgram::parameter(const char* name, float x) {
    withProgram([&] { glUniform1f(glGetUniformLocation(program_, name), x); });
}
void ShaderProgram::parameter(const char* name, float x, float y) {
    withProgram([&] { glUniform2f(glGetUniformLocation(program_, name), x, y); });
}
void ShaderProgram::parameter(const char* name, float x, float y, float z) {
    withProgram([&] { glUniform3f(glGetUniformLocation(program_, name), x, y, z); });
}
void ShaderProgram::parameter(const char* name, float x, float y, float z, float w) {
    withProgram([&] { glUniform4f(glGetUniformLocation(program_, name), x, y, z, w); });
}
// Fills a float array uniform; count is the number of elements, and values must hold at least that
// many.
void ShaderProgram::parameter(const char* name, int count, const float* values) {
    withProgram([&] { glUniform1fv(glGetUniformLocation(program_, name), count, values); });
}
void ShaderProgram::parameter(const char* name, int value) {
    withProgram([&] { glUniform1i(glGetUniformLocation(program_, name), value); });
}
// Binds nothing, unlike the overloads above: the value goes to whichever program is current, so
// call it between enable and disable.
void ShaderProgram::parameter(const std::string& name, int value) {
    glUniform1i(glGetUniformLocation(program_, name.c_str()), value);
}

// Takes square sizes 2 to 4 and narrows the doubles to float, reading rows * cols values. GL
// expects column order, so transpose true means row order: in a 3x3 matrix values[1] is then row
// 0, column 1.
void ShaderProgram::matrixParameter(const char* name, int rows, int cols, const double* values, bool transpose) {
    if (rows != cols || rows < 2 || rows > 4) {
        RaiseLatched(kFile, __LINE__, __func__, "Matrix parameter should be 2x2, 3x3 or 4x4.");
        return;
    }
    std::vector<float> m(static_cast<size_t>(rows * cols));
    for (size_t i = 0; i < m.size(); ++i) m[i] = static_cast<float>(values[i]);
    const GLboolean t = transpose ? GL_TRUE : GL_FALSE;
    withProgram([&] {
        const GLint loc = glGetUniformLocation(program_, name);
        if (rows == 2) glUniformMatrix2fv(loc, 1, t, m.data());
        if (rows == 3) glUniformMatrix3fv(loc, 1, t, m.data());
        if (rows == 4) glUniformMatrix4fv(loc, 1, t, m.data());
    });
}

void ShaderProgram::matrixParameterR(const char* name, int rows, int cols, const double* values) {
    matrixParameter(name, rows, cols, values, true);
}
void ShaderProgram::matrixParameterC(const char* name, int rows, int cols, const double* values) {
    matrixParameter(name, rows, cols, values, false);
}

// Returns the enum that glActiveTexture expects, from the map compile filled. A sampler the linker
// removed as unused is absent, just like a misspelt name. With the latch set, an absent name gives
// 0, which is no texture unit.
GLenum ShaderProgram::getTexUnit(const char* name) {
    const auto it = texUnits_.find(name);
    if (it == texUnits_.end()) {
        RaiseLatched(kFile, __LINE__, __func__, "Parameter name denotes no texture sampler.");
        return 0;
    }
    return GL_TEXTURE0 + static_cast<GLenum>(it->second);
}

// Creates and compiles on the first call and returns at once when the slot is filled, so it can be
// called before each draw. A new source for a filled slot is ignored. The caller owns the object.
void makeShaderProgram(ShaderProgram*& slot, const char* file, int line, const char* source, const char* name) {
    if (slot) return;
    slot = new ShaderProgram(name);
    slot->setProgram(source);
    slot->compile();
    CheckGLError(file, line, "makeShaderProgram");
}

// ---- drawing ----

void setUnitProjection(bool flip) {
    // Maps the unit square onto the whole viewport, which the normalized quad functions rely on.
    // With flip, y = 0 lies at the top instead of the bottom. Both matrices are overwritten and
    // not saved.
    glMatrixMode(GL_PROJECTION);
    glLoadIdentity();
    if (flip)
        glOrtho(0, 1, 1, 0, -1, 1);
    else
        glOrtho(0, 1, 0, 1, -1, 1);
    glMatrixMode(GL_MODELVIEW);
    glLoadIdentity();
}

// Draws one oversized triangle instead of a quad: its long edge x + y = 2 passes through (1, 1),
// so the unit square is fully covered and the rest is clipped. Coordinates equal positions, so
// each pixel samples its own place.
void renderNormalizedQuad() {
    glBegin(GL_TRIANGLES);
    const float v[3][2] = {{0, 0}, {2, 0}, {0, 2}};
    for (const auto& p : v) {
        glMultiTexCoord2f(GL_TEXTURE0, p[0], p[1]);
        glMultiTexCoord4f(GL_TEXTURE1, p[0], p[1], p[0], p[1]);
        glMultiTexCoord4f(GL_TEXTURE2, p[0], p[1], p[0], p[1]);
        glVertex2f(p[0], p[1]);
    }
    glEnd();
}

void renderNormalizedQuad(int pattern, float dx, float dy) {
    // Tested before glBegin, since a throw after it would leave the primitive open.
    if (pattern < 1 || pattern > 4) {
        RaiseLatched(kFile, __LINE__, __func__, "Unknown sampling pattern.");
        return;
    }
    glBegin(GL_TRIANGLES);
    const float v[3][2] = {{0, 0}, {2, 0}, {0, 2}};
    for (const auto& p : v) {
        // Offsets are added at the corners and interpolate linearly, so every pixel gets the same
        // shift. Pattern 1 with dx = 0.01 gives a pixel at s = 0.5 the horizontal pair 0.49 and
        // 0.51.
        const float s = p[0], t = p[1];
        glMultiTexCoord2f(GL_TEXTURE0, s, t);
        switch (pattern) {
        case 1:
            glMultiTexCoord4f(GL_TEXTURE1, s - dx, t, s + dx, t);
            glMultiTexCoord4f(GL_TEXTURE2, s, t - dy, s, t + dy);
            break;
        // The neighbours of pattern 1 with each pair swapped, so a shader that subtracts one from
        // the other gets the opposite sign.
        case 2:
            glMultiTexCoord4f(GL_TEXTURE1, s + dx, t, s - dx, t);
            glMultiTexCoord4f(GL_TEXTURE2, s, t + dy, s, t - dy);
            break;
        // The four diagonal neighbours, one diagonal per coordinate set.
        case 3:
            glMultiTexCoord4f(GL_TEXTURE1, s - dx, t - dy, s + dx, t + dy);
            glMultiTexCoord4f(GL_TEXTURE2, s + dx, t - dy, s - dx, t + dy);
            break;
        // Pattern 4, the only value left after the range test: the pixel and its neighbours at
        // +dx, +dy and both, a 2x2 block.
        default:
            glMultiTexCoord4f(GL_TEXTURE1, s, t, s + dx, t);
            glMultiTexCoord4f(GL_TEXTURE2, s, t + dy, s + dx, t + dy);
            break;
        }
        glVertex2f(s, t);
    }
    glEnd();
}

namespace {
// Copies a texture using coordinate set 0, which both quad functions supply.
constexpr const char* kTrivialShader =
    "#version 120\n"
    "uniform sampler2D src_tex;\n"
    "void main() { gl_FragColor = texture2D(src_tex, gl_TexCoord[0].st); }\n";
}

// Compiles on the first use only. src_tex is the sole sampler and so gets unit 0; bind the source
// texture there before drawing.
void enableTrivialTexture2DShader(ShaderProgram*& slot) {
    makeShaderProgram(slot, kFile, __LINE__, kTrivialShader, "trivialTexture2DShader");
    slot->enable();
}

void disableTrivialTexture2DShader(ShaderProgram*& slot) {
    // A slot that was never enabled is still null and is skipped.
    if (slot) slot->disable();
}

}  // namespace Orvane::Quillane::Gpu
