// Thin object layer over OpenGL for the GPU kernels: texture formats parsed from a keyword
// text, 2D textures, frame-buffer objects, render targets, fragment programs and the one
// screen-covering triangle every pass draws. Everything runs on the thread whose GL context
// is current (a GL worker), inside one job.
#pragma once

#include <GL/glew.h>

#include <cstdint>
#include <map>
#include <string>
#include <vector>

namespace Orvane::Quillane::Gpu {

// The per-thread GL error latch: once a job raised one GPU-layer exception, later latched
// failures of the same job return quietly (they only empty the GL error queue).
bool GetGLErrorLatch();
void ResetGLErrorLatch();

// Raises 0x80004005 at (file, line, function) with text unless the latch is already set;
// returns (quietly) when it is.
void RaiseLatched(const char* file, int line, const char* function, const char* text);
// Reads GL errors until none is left; the first one with a text raises (latched).
void CheckGLError(const char* file, int line, const char* function);
// The text of one GL error code (GLU's, or a fixed text where GLU has none).
const char* GLErrorText(GLenum code);

#define QUIL_GL_CHECK(file) ::Orvane::Quillane::Gpu::CheckGLError(file, __LINE__, __func__)

struct TextureSpecification {
    uint8_t nChannels = 3;
    uint8_t nBitsPerChannel = 8;
    bool isFloatTexture = false;
    bool isDepthTexture = false;
    bool isRTT = true;
    bool enableTextureRG = false;

    TextureSpecification() = default;
    // Parses the keyword text; unknown keywords and luminance render targets raise (not latched).
    explicit TextureSpecification(const char* spec);
};

// Internal format for a specification; 0 after a latched failure.
GLenum getGLInternalFormat(const TextureSpecification& spec);

class GLTexture2D {
public:
    explicit GLTexture2D(const char* name = nullptr) : name_(name ? name : "<unnamed 2D texture>") {}
    virtual ~GLTexture2D();
    GLTexture2D(const GLTexture2D&) = delete;
    GLTexture2D& operator=(const GLTexture2D&) = delete;

    void allocateID();
    void reserve(int width, int height, const TextureSpecification& spec);
    void clear();
    void deallocateID();
    void overwriteWith(int width, int height, const uint8_t* pixels, int nChannels);
    void overwriteWith(int width, int height, const float* pixels, int nChannels);

    void bind() const { glBindTexture(target_, id_); }
    void bind(GLenum unit) const {
        glActiveTexture(unit);
        bind();
    }
    void enable();
    void enable(GLenum unit) {
        glActiveTexture(unit);
        enable();
    }
    void disable() const { glDisable(target_); }
    void disable(GLenum unit) const {
        glActiveTexture(unit);
        disable();
    }

    GLuint textureID() const { return id_; }
    GLenum textureTarget() const { return target_; }
    int width() const { return width_; }
    int height() const { return height_; }
    const char* name() const { return name_; }

private:
    const char* name_;
    GLuint id_ = 0;
    GLenum target_ = GL_TEXTURE_2D;
    int width_ = 0;
    int height_ = 0;
};

class FrameBufferObject {
public:
    explicit FrameBufferObject(const char* name = nullptr) : name_(name ? name : "<unnamed frame buffer>") {}
    virtual ~FrameBufferObject();
    FrameBufferObject(const FrameBufferObject&) = delete;
    FrameBufferObject& operator=(const FrameBufferObject&) = delete;

    void allocate();
    void deallocate();
    void makeCurrent();
    void makeCurrent(bool setViewport);
    int width() const;
    int height() const;
    void attachTexture2D(GLTexture2D& texture, GLenum attachment = GL_COLOR_ATTACHMENT0, int mipLevel = 0);
    void attachTextures2D(int count, GLTexture2D* const* textures, const GLenum* attachments, const int* mipLevels);
    void detach(GLenum attachment);
    void detachAll();
    bool isBound() const;
    bool checkBinding(const char* operation) const;
    static int getMaxColorAttachments();
    static void disableFBORendering();

    GLuint frameBufferID() const { return id_; }
    GLTexture2D* colorAttachment(int k) const { return colors_[k]; }

private:
    const char* name_;
    GLuint id_ = 0;
    GLTexture2D* colors_[16] = {};
    GLTexture2D* depth_ = nullptr;
};

class RenderTargetTexture {
public:
    RenderTargetTexture(const char* spec, const char* name) : spec_(spec), texture(name), fbo(name) {}
    virtual ~RenderTargetTexture() = default;

    void allocate(int width, int height);
    void makeCurrent() { fbo.makeCurrent(true); }
    int width() const { return texture.width(); }
    int height() const { return texture.height(); }
    GLuint textureID() const { return texture.textureID(); }

    const char* spec_;
    GLTexture2D texture;
    FrameBufferObject fbo;
};

class ShaderProgram {
public:
    explicit ShaderProgram(const char* name) : name_(name ? name : "<unnamed program>") {}
    virtual ~ShaderProgram();
    ShaderProgram(const ShaderProgram&) = delete;
    ShaderProgram& operator=(const ShaderProgram&) = delete;

    virtual void setProgram(const char* source);
    virtual void setProgram(const std::string& source) { setProgram(source.c_str()); }
    virtual void compile(const char** args = nullptr, const char* entry = nullptr);
    virtual void compile(const std::vector<std::string>& args, const char* entry);
    virtual void enable();
    virtual void disable();
    virtual void parameter(const char* name, float x);
    virtual void parameter(const char* name, float x, float y);
    virtual void parameter(const char* name, float x, float y, float z);
    virtual void parameter(const char* name, float x, float y, float z, float w);
    virtual void parameter(const char* name, int count, const float* values);
    virtual void matrixParameterR(const char* name, int rows, int cols, const double* values);
    virtual void matrixParameterC(const char* name, int rows, int cols, const double* values);
    virtual GLenum getTexUnit(const char* name);
    virtual void setOutputName(const char*) {}
    virtual void parameter(const std::string& name, int value);
    virtual void parameter(const char* name, int value);

    GLuint handle() const { return program_; }
    const char* name() const { return name_; }

private:
    template <class F>
    void withProgram(F&& f);
    void matrixParameter(const char* name, int rows, int cols, const double* values, bool transpose);

    const char* name_;
    std::string source_;
    GLuint program_ = 0;
    bool inUse_ = false;
    std::map<std::string, int> texUnits_;
};

// Creates the program on first use (*slot null): name, source, compiled; checks GL errors.
void makeShaderProgram(ShaderProgram*& slot, const char* file, int line, const char* source, const char* name);

void setUnitProjection(bool flip = false);
void renderNormalizedQuad();
void renderNormalizedQuad(int pattern, float dx, float dy);
void enableTrivialTexture2DShader(ShaderProgram*& slot);
void disableTrivialTexture2DShader(ShaderProgram*& slot);

}  // namespace Orvane::Quillane::Gpu
