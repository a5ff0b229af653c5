#pragma once

#include <string>

#include "platform/gl/GlLoader.h"

namespace platform {

// A desktop OpenGL context with no surface at all, on the EGL surfaceless platform (Mesa), for
// drawing into framebuffer objects without a window system.
class OffscreenGlContext {
public:
    OffscreenGlContext() = default;
    ~OffscreenGlContext() { Destroy(); }
    OffscreenGlContext(const OffscreenGlContext &) = delete;
    OffscreenGlContext &operator=(const OffscreenGlContext &) = delete;

    // Loads EGL and the OpenGL table, creates the context and makes it current on the calling
    // thread. On failure nothing is left behind and *error says what was missing.
    bool Create(std::string *error);
    // Releases the context (a no-op when there is none). The context that was current on this
    // thread is no longer current afterwards, whichever it was.
    void Destroy();
    // Makes the context current on the calling thread again.
    bool MakeCurrent();
    bool ok() const { return context_ != EGL_NO_CONTEXT; }
    EGLContext context() const { return context_; }

private:
    EGLDisplay display_ = EGL_NO_DISPLAY;
    EGLContext context_ = EGL_NO_CONTEXT;
};

// True when the space-separated list holds the name as a whole word.
bool HasExtensionName(const char *list, const char *name);

}  // namespace platform
