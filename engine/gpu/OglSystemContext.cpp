/*
 * Opens an OpenGL context without a window through EGL on Mesa's surfaceless platform, makes it
 * current on the calling thread, loads the entry points through GLEW and accepts only an
 * accelerated renderer unless the environment allows otherwise. Create stores each handle as soon
 * as it has it, so Delete can undo a creation that stopped halfway. Both must run on the same
 * thread, because the current context belongs to a thread.
 */
#include "gpu/OglSystemContext.h"

#include <GL/glew.h>
#include <EGL/egl.h>
#include <EGL/eglext.h>

#include <algorithm>
#include <cctype>
#include <cstdlib>
#include <string>

#include "runtime/DebugOutput.h"
#include "runtime/Exception.h"

namespace Orvane::Quillane::Gpu {

using namespace Tessary;

namespace {
constexpr uint32_t kInfo = 0x04;
constexpr uint32_t kTrace = 0x01;

// The text goes through a fixed format, so a percent sign in it is printed and not interpreted.
void Print(uint32_t mask, const char* text) {
    if (GetGlobalObserverLevel() & mask) DebugOutputPrint(mask, nullptr, "%s", text);
}

// Every entry point the kernels call beyond OpenGL 1.1.
bool KernelEntryPointsResolved() {
    // GLEW declares these as function pointers that stay null when the driver lacks them; calling
    // one would crash, so they are tested once before a kernel runs.
    return glActiveTexture && glMultiTexCoord2f && glMultiTexCoord4f && glGenFramebuffers && glBindFramebuffer &&
           glFramebufferTexture2D && glDeleteFramebuffers && glCreateProgram && glCreateShader && glShaderSource &&
           glCompileShader && glGetShaderiv && glGetShaderInfoLog && glAttachShader && glDeleteShader &&
           glLinkProgram && glGetProgramiv && glGetProgramInfoLog && glUseProgram && glDeleteProgram &&
           glGetActiveUniform && glGetUniformLocation && glUniform1i && glUniform1f && glUniform2f && glUniform3f &&
           glUniform4f && glUniform1fv && glUniformMatrix2fv && glUniformMatrix3fv && glUniformMatrix4fv &&
           glDrawBuffers && glGenBuffers;
}
}  // namespace

// A missing name counts as software. The match ignores case and looks anywhere in the string, so
// "Software Rasterizer" and a name with "llvmpipe" before its details are both found.
bool IsSoftwareRenderer(const char* renderer) {
    if (!renderer) return true;
    std::string name(renderer);
    // The parameter is unsigned char because tolower is undefined for negative char values.
    std::transform(name.begin(), name.end(), name.begin(), [](unsigned char c) { return char(std::tolower(c)); });
    for (const char* software : {"llvmpipe", "softpipe", "swrast", "software rasterizer", "swiftshader", "lavapipe"})
        if (name.find(software) != std::string::npos) return true;
    return false;
}

// Only the exact value "1" allows it; "true" or an empty value does not.
bool SoftwareRendererAllowed() {
    const char* allowed = std::getenv("QUILLANE_ALLOW_SOFTWARE_GL");
    return allowed && std::string(allowed) == "1";
}

HRESULT COglSystemWindowOsx::Create() { return E_NOTIMPL; }

void COglSystemWindowOsx::Delete() {
    if (window_) {
        Print(kTrace, "Delete Window\n");
        window_ = nullptr;
    }
}

HRESULT COglSystemContextOsx::Create() {
    try {
        // A second Create needs a Delete first, even after a failed one, since display_ is set
        // early.
        TESSARY_CHECK(display_ == nullptr && context_ == nullptr, E_FAIL, "already created");
        Print(kInfo, "Create OGL System-Context\n");
        auto getPlatformDisplay =
            reinterpret_cast<PFNEGLGETPLATFORMDISPLAYEXTPROC>(eglGetProcAddress("eglGetPlatformDisplayEXT"));
        TESSARY_CHECK(getPlatformDisplay != nullptr, E_FAIL, "eglGetPlatformDisplayEXT");
        EGLDisplay display = getPlatformDisplay(EGL_PLATFORM_SURFACELESS_MESA, EGL_DEFAULT_DISPLAY, nullptr);
        TESSARY_CHECK(display != EGL_NO_DISPLAY, E_FAIL, "EGLDisplay");
        display_ = display;
        EGLint major = 0, minor = 0;
        TESSARY_CHECK(eglInitialize(display, &major, &minor), E_FAIL, "eglInitialize");
        initialized_ = true;
        // EGL starts each thread with OpenGL ES selected, so desktop GL must be chosen before the
        // context is created.
        TESSARY_CHECK(eglBindAPI(EGL_OPENGL_API), E_FAIL, "eglBindAPI");
        // A surface type of 0 asks for no surface support; the default would demand window
        // support, which is of no use without a window.
        const EGLint configAttribs[] = {EGL_SURFACE_TYPE, 0, EGL_RENDERABLE_TYPE, EGL_OPENGL_BIT, EGL_NONE};
        EGLConfig config = nullptr;
        EGLint count = 0;
        // No matching config is not fatal: the context is then requested without one.
        if (!eglChooseConfig(display, configAttribs, &config, 1, &count) || count < 1) config = nullptr;
        config_ = config;
        // The kernels call glMultiTexCoord2f and similar functions, which the core profile does
        // not have.
        const EGLint contextAttribs[] = {EGL_CONTEXT_OPENGL_PROFILE_MASK, EGL_CONTEXT_OPENGL_COMPATIBILITY_PROFILE_BIT,
                                         EGL_NONE};
        EGLContext context = eglCreateContext(display, config ? config : EGL_NO_CONFIG_KHR, EGL_NO_CONTEXT, contextAttribs);
        TESSARY_CHECK(context != EGL_NO_CONTEXT, E_FAIL, "EGLContext");
        context_ = context;
        // Without surfaces there is no default framebuffer to draw to, so rendering has to go to
        // framebuffer objects.
        TESSARY_CHECK(eglMakeCurrent(display, EGL_NO_SURFACE, EGL_NO_SURFACE, context), E_FAIL, "eglMakeCurrent");
        // Debian's GLEW is a GLX build: on EGL it answers GLEW_ERROR_NO_GLX_DISPLAY after loading
        // every entry point.
        glewExperimental = GL_TRUE;
        const GLenum glew = glewInit();
        TESSARY_CHECK((glew == GLEW_OK || glew == GLEW_ERROR_NO_GLX_DISPLAY) && KernelEntryPointsResolved(), E_FAIL,
                      "glewInit");
        // Clears errors left over from loading, which the first GL check of a kernel would
        // otherwise report as its own.
        while (glGetError() != GL_NO_ERROR) {
        }
        // An accelerated renderer only: a software rasteriser runs the kernels many times slower
        // than the CPU paths that take over without a GPU.
        const char* renderer = reinterpret_cast<const char*>(glGetString(GL_RENDERER));
        if (IsSoftwareRenderer(renderer) && !SoftwareRendererAllowed()) {
            if (GetGlobalObserverLevel() & kInfo)
                DebugOutputPrint(kInfo, nullptr, "OpenGL renderer \"%s\" is not accelerated: the GPU features stay off\n",
                                 renderer ? renderer : "");
            // The context is still current and stored at this point; Delete releases it.
            return E_FAIL;
        }
        return S_OK;
    } catch (IException* e) {
        // A machine without a usable GL driver is no error: said at the information level only.
        const HRESULT hr = e->GetHResult();
        if (GetGlobalObserverLevel() & kInfo)
            DebugOutputPrint(kInfo, nullptr, "No OpenGL context: %s failed\n", e->GetMessage());
        // Released last, because the message printed above belongs to the exception object.
        e->Release();
        return hr;
    }
}

void COglSystemContextOsx::Delete() {
    Print(kInfo, "Delete OGL System-Context\n");
    EGLDisplay display = display_;
    if (context_) {
        // A context that is still current is only marked for deletion, so it is unbound first.
        eglMakeCurrent(display, EGL_NO_SURFACE, EGL_NO_SURFACE, EGL_NO_CONTEXT);
        eglDestroyContext(display, context_);
        context_ = nullptr;
    }
    if (display && initialized_) eglReleaseThread();
    // The display stays initialised: Mesa's surfaceless display is shared by every thread of the
    // process, and terminating it would pull it from under the other worker.
    initialized_ = false;
    // With the handles cleared, Create can be called again.
    display_ = nullptr;
    config_ = nullptr;
    COglSystemWindowOsx::Delete();
}

}  // namespace Orvane::Quillane::Gpu
