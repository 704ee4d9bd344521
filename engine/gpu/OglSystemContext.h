// The off-screen OpenGL context of one GL worker thread: Mesa's surfaceless EGL platform, a
// compatibility-profile context without a drawable, made current on the creating thread for
// its whole life, with GLEW's entry points resolved. Only an accelerated renderer is taken.
#pragma once

#include "runtime/Status.h"

namespace Orvane::Quillane::Gpu {

using Tessary::HRESULT;

// A software rasteriser by its GL_RENDERER text (Mesa's llvmpipe, softpipe and swrast,
// SwiftShader, lavapipe); a missing text counts as one.
bool IsSoftwareRenderer(const char* renderer);
// QUILLANE_ALLOW_SOFTWARE_GL=1 in the environment: a software rasteriser is accepted (the GPU
// tests and benches run the kernels that way where no GPU driver is installed).
bool SoftwareRendererAllowed();

// The window part of the record: nothing creates it on this platform.
class COglSystemWindowOsx {
public:
    HRESULT Create();  // 0x80004001: no window is made off-screen
    void Delete();

protected:
    void* window_ = nullptr;
};

class COglSystemContextOsx : public COglSystemWindowOsx {
public:
    COglSystemContextOsx() = default;
    ~COglSystemContextOsx() { Delete(); }
    COglSystemContextOsx(const COglSystemContextOsx&) = delete;
    COglSystemContextOsx& operator=(const COglSystemContextOsx&) = delete;

    // Makes the context and makes it current on the calling thread.
    HRESULT Create();
    // Releases the context and the display; safe twice and after a half-made Create.
    void Delete();
    bool IsCreated() const { return context_ != nullptr; }

private:
    void* display_ = nullptr;  // EGLDisplay
    void* config_ = nullptr;   // EGLConfig
    void* context_ = nullptr;  // EGLContext
    bool initialized_ = false;
};

}  // namespace Orvane::Quillane::Gpu
