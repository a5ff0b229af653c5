/*
 * Fills the two global tables of function pointers at run time. LoadEgl opens the library, finds
 * eglGetProcAddress in it and looks up every EGL entry; LoadGlFunctions then uses the stored
 * lookup function for the OpenGL entries, so it fails until LoadEgl has succeeded. Each builds a
 * local table and publishes it only when complete. `error` is written on failure alone, and must
 * then point to a string.
 */
#include "platform/gl/GlLoader.h"

#include <dlfcn.h>

namespace platform {

EglFunctions egl;
GlFunctions gl;

namespace {

// Set only after a complete load, which makes it the "already loaded" flag as well. The handle
// stays open from then on because the addresses in `egl` and getProcAddress point into the
// library.
void *eglLibrary = nullptr;
PFNEGLGETPROCADDRESSPROC getProcAddress = nullptr;

}  // namespace

bool LoadEgl(std::string *error, const char *libraryName) {
    // After a success the library name is ignored: a second call with another name keeps the first
    // library.
    if (eglLibrary != nullptr) {
        return true;
    }
    // RTLD_LOCAL keeps the library's symbols from resolving references in libraries loaded later.
    void *library = dlopen(libraryName, RTLD_NOW | RTLD_LOCAL);
    if (library == nullptr) {
        const char *why = dlerror();
        *error = std::string("cannot open ") + libraryName + ": " + (why ? why : "unknown error");
        return false;
    }
    auto lookup = reinterpret_cast<PFNEGLGETPROCADDRESSPROC>(dlsym(library, "eglGetProcAddress"));
    if (lookup == nullptr) {
        *error = std::string(libraryName) + " has no eglGetProcAddress";
        dlclose(library);
        return false;
    }
    // The macro returns from LoadEgl at the first missing entry. The partly filled local table is
    // dropped with it, so `egl` never holds addresses from a library that has just been closed.
    EglFunctions table;
#define PLATFORM_LOAD_ENTRY(type, member, name)                               \
    table.member = reinterpret_cast<type>(lookup(name));                      \
    if (table.member == nullptr) {                                            \
        *error = std::string(libraryName) + " does not supply " + name;       \
        dlclose(library);                                                     \
        return false;                                                         \
    }
    PLATFORM_EGL_ENTRY_POINTS(PLATFORM_LOAD_ENTRY)
#undef PLATFORM_LOAD_ENTRY
    eglLibrary = library;
    getProcAddress = lookup;
    egl = table;
    return true;
}

bool LoadGlFunctions(std::string *error) {
    if (getProcAddress == nullptr) {
        *error = "the EGL library is not loaded";
        return false;
    }
    // There is no early return for a table that is already filled: each successful call replaces
    // all of `gl`, including functions put there by a test or a recorder.
    GlFunctions table;
#define PLATFORM_LOAD_ENTRY(type, member, name)                               \
    table.member = reinterpret_cast<type>(getProcAddress(name));              \
    if (table.member == nullptr) {                                            \
        *error = std::string("the OpenGL library does not supply ") + name;   \
        return false;                                                         \
    }
    PLATFORM_GL_ENTRY_POINTS(PLATFORM_LOAD_ENTRY)
#undef PLATFORM_LOAD_ENTRY
    gl = table;
    return true;
}

}  // namespace platform
