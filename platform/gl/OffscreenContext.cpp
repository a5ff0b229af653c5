/*
 * Creates an OpenGL context that needs no window or surface, using Mesa's surfaceless EGL
 * platform. Create loads EGL, checks the extensions it relies on, initializes the display, makes a
 * context current on the calling thread and then loads the OpenGL table; each failing step undoes
 * the earlier ones and leaves a reason in *error. Destroy reverses this. All contexts share one
 * display, and the unlocked count liveContexts decides when it is terminated.
 */
#include "platform/gl/OffscreenContext.h"

#include <cstdio>
#include <cstring>

namespace platform {

namespace {

// Contexts on the surfaceless display; EGL hands every caller the same display, so only the
// last one to go may terminate it.
int liveContexts = 0;

// Has to run straight after the failing call, because eglGetError reports on the latest EGL call
// of the thread and clears the code when read. EGL_NOT_INITIALIZED, for instance, shows as 0x3001.
std::string EglFailure(const char *what) {
    char code[16];
    snprintf(code, sizeof(code), "0x%04X", static_cast<unsigned>(egl.GetError()));
    return std::string(what) + " failed (EGL error " + code + ")";
}

}  // namespace

// Looks for a whole name in a space-separated list. A null list, which EGL returns when the query
// fails, counts as having no extensions.
bool HasExtensionName(const char *list, const char *name) {
    if (list == nullptr || name == nullptr || *name == '\0') {
        return false;
    }
    size_t length = strlen(name);
    // A plain substring search would accept longer names. Looking for EGL_KHR_image in
    // "EGL_KHR_image_base EGL_KHR_image", the hit at 0 is followed by '_' and rejected; the search
    // goes on 13 characters later and accepts the hit at 19, which has a space before it and the
    // end after it.
    for (const char *at = list; (at = strstr(at, name)) != nullptr; at += length) {
        // The test for the list's start comes first, so at[-1] is never read in front of the list.
        bool startsWord = at == list || at[-1] == ' ';
        bool endsWord = at[length] == '\0' || at[length] == ' ';
        if (startsWord && endsWord) {
            return true;
        }
    }
    return false;
}

bool OffscreenGlContext::Create(std::string *error) {
    // An existing context is kept but not made current; MakeCurrent does that.
    if (ok()) {
        return true;
    }
    if (!LoadEgl(error)) {
        return false;
    }
    // Client extensions are asked for without a display, since they tell whether the surfaceless
    // display can be requested at all.
    const char *clientExtensions = egl.QueryString(EGL_NO_DISPLAY, EGL_EXTENSIONS);
    if (!HasExtensionName(clientExtensions, "EGL_MESA_platform_surfaceless")) {
        *error = "EGL offers no surfaceless platform (EGL_MESA_platform_surfaceless)";
        return false;
    }
    EGLDisplay display =
        egl.GetPlatformDisplayEXT(EGL_PLATFORM_SURFACELESS_MESA, EGL_DEFAULT_DISPLAY, nullptr);
    if (display == EGL_NO_DISPLAY) {
        *error = EglFailure("eglGetPlatformDisplayEXT(EGL_PLATFORM_SURFACELESS_MESA)");
        return false;
    }
    EGLint major = 0;
    EGLint minor = 0;
    // Initializing a display that is already initialized does no harm, so a second context passes
    // through here as well.
    if (!egl.Initialize(display, &major, &minor)) {
        *error = EglFailure("eglInitialize on the surfaceless display");
        return false;
    }
    // From here on the display is initialized, so failures go through this helper. It terminates
    // the display only if no other context lives on it, as that would take theirs away. The
    // message is complete before Terminate runs, so it keeps the error code of the step that
    // failed.
    auto fail = [&](const std::string &why) {
        *error = why;
        if (liveContexts == 0) {
            egl.Terminate(display);
        }
        return false;
    };
    const char *displayExtensions = egl.QueryString(display, EGL_EXTENSIONS);
    if (!HasExtensionName(displayExtensions, "EGL_KHR_surfaceless_context")) {
        return fail("the EGL display cannot make a context current without a surface "
                    "(EGL_KHR_surfaceless_context)");
    }
    // EGL creates OpenGL ES contexts unless told otherwise, and this choice is kept per thread, so
    // it is made before each creation.
    if (!egl.BindAPI(EGL_OPENGL_API)) {
        return fail(EglFailure("eglBindAPI(EGL_OPENGL_API)"));
    }
    EGLConfig config = EGL_NO_CONFIG_KHR;
    if (!HasExtensionName(displayExtensions, "EGL_KHR_no_config_context")) {
        const EGLint wanted[] = {EGL_RENDERABLE_TYPE, EGL_OPENGL_BIT, EGL_NONE};
        EGLint found = 0;
        // EGL can report success and still find no match, hence the check of the count as well.
        if (!egl.ChooseConfig(display, wanted, &config, 1, &found) || found < 1) {
            return fail("the EGL display has no configuration for desktop OpenGL");
        }
    }
    // No sharing with another context is asked for, and the null attribute list leaves the version
    // to EGL's defaults.
    EGLContext context = egl.CreateContext(display, config, EGL_NO_CONTEXT, nullptr);
    if (context == EGL_NO_CONTEXT) {
        return fail(EglFailure("eglCreateContext for desktop OpenGL"));
    }
    if (!egl.MakeCurrent(display, EGL_NO_SURFACE, EGL_NO_SURFACE, context)) {
        // The message is built before the context is destroyed, as DestroyContext would replace
        // the error code.
        std::string why = EglFailure("eglMakeCurrent without a surface");
        egl.DestroyContext(display, context);
        return fail(why);
    }
    std::string loadError;
    if (!LoadGlFunctions(&loadError)) {
        // The context is released first, because EGL puts off destroying one that is still
        // current.
        egl.MakeCurrent(display, EGL_NO_SURFACE, EGL_NO_SURFACE, EGL_NO_CONTEXT);
        egl.DestroyContext(display, context);
        return fail(loadError);
    }
    // Counted only once nothing can fail any more, so every earlier exit leaves the count and the
    // members unchanged.
    ++liveContexts;
    display_ = display;
    context_ = context;
    return true;
}

bool OffscreenGlContext::MakeCurrent() {
    return ok() && egl.MakeCurrent(display_, EGL_NO_SURFACE, EGL_NO_SURFACE, context_);
}

void OffscreenGlContext::Destroy() {
    if (!ok()) {
        return;
    }
    egl.MakeCurrent(display_, EGL_NO_SURFACE, EGL_NO_SURFACE, EGL_NO_CONTEXT);
    egl.DestroyContext(display_, context_);
    // The last context also ends the shared display and frees the state EGL keeps for the calling
    // thread. With two contexts alive, the first Destroy takes the count to 1 and leaves the
    // display running for the other.
    if (--liveContexts == 0) {
        egl.Terminate(display_);
        egl.ReleaseThread();
    }
    display_ = EGL_NO_DISPLAY;
    context_ = EGL_NO_CONTEXT;
}

}  // namespace platform
