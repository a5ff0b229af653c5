/*
 * Swaps entries of the global `gl` table for wrappers that log the call as text and then forward
 * it to the function they replaced. The constructor saves the whole table, checks the requested
 * names and installs the wrappers; the wrappers report through the static Record, which appends to
 * the recorder that `active` points at; the destructor puts the saved table back. A GL function
 * pointer carries no context argument, which is why the wrappers find their state in statics.
 */
#include "platform/gl/GlCallRecorder.h"

#include <cassert>
#include <charconv>
#include <cstdio>
#include <cstdlib>

namespace platform {

namespace {

// The recorder that is alive now, or null. It is not owned, and it is neither atomic nor locked.
GlCallRecorder *active = nullptr;

// The member pointer is a parameter so that every table entry gets its own wrapper and statics.
// glEnable and glDisable have the same function type, and with the type alone they would share one
// `original` and one `name`.
template <auto Member, typename F>
struct Hook;

template <auto Member, typename R, typename... A>
struct Hook<Member, R (*)(A...)> {
    static inline R (*original)(A...) = nullptr;
    static inline const char *name = nullptr;

    static R Call(A... args) {
        // Arguments are turned into text before the real function runs, so the log shows what the
        // caller passed, and the entry is there even if the call does not return.
        GlCallRecorder::Record(GlCall{name, {FormatGlArgOf(args)...}});
        if (original == nullptr) {
            // Gives 0, GL_FALSE or a null pointer depending on R, and is also valid when R is
            // void.
            return R();
        }
        return original(args...);
    }
};

bool Chosen(std::initializer_list<std::string_view> names, std::string_view name) {
    if (names.size() == 0) {
        return true;
    }
    for (std::string_view n : names) {
        if (n == name) {
            return true;
        }
    }
    return false;
}

// A misspelt name would record nothing and let a "no call was made" test pass.
void CheckNamesExist(std::initializer_list<std::string_view> names) {
    for (std::string_view n : names) {
        bool known = false;
// Expands to one comparison per table entry, so the accepted names are exactly those that can be
// hooked.
#define PLATFORM_KNOWN_ENTRY(type, member, glName) known = known || n == glName;
        PLATFORM_GL_ENTRY_POINTS(PLATFORM_KNOWN_ENTRY)
#undef PLATFORM_KNOWN_ENTRY
        if (!known) {
            // A string_view need not end in a NUL, so the length is passed along with the pointer.
            fprintf(stderr, "GlCallRecorder: no entry point named %.*s\n", int(n.size()), n.data());
            // Unlike an assert, this also stops the run in builds with NDEBUG.
            abort();
        }
    }
}

}  // namespace

std::string FormatGlArg(long long value) {
    return std::to_string(value);
}

std::string FormatGlArg(unsigned long long value) {
    return std::to_string(value);
}

// Uses the shortest text that reads back as the same double: 1.0 becomes "1", the same text as the
// integer 1, while the float 0.1f, widened to double, becomes "0.10000000149011612". The longest
// such text has 24 characters, so 32 are enough and the error code needs no check.
std::string FormatGlArg(double value) {
    char text[32];
    auto result = std::to_chars(text, text + sizeof(text), value);
    return std::string(text, result.ptr);
}

// Reads up to the NUL, so the text must be terminated. The quotes keep the string "null" apart
// from a null pointer; quotes inside the text are not escaped.
std::string FormatGlArg(const GLchar *text) {
    if (text == nullptr) {
        return "null";
    }
    return std::string("\"") + text + "\"";
}

// The address itself is left out because it changes from run to run and could not be compared.
// Buffer offsets passed as pointers follow the same rule: offset 0 reads "null", offset 12 reads
// "ptr".
std::string FormatGlArg(const void *pointer) {
    return pointer == nullptr ? "null" : "ptr";
}

std::string GlCall::Text() const {
    std::string text = name + "(";
    for (size_t i = 0; i < args.size(); ++i) {
        text += (i == 0 ? "" : ", ") + args[i];
    }
    return text + ")";
}

GlCallRecorder::GlCallRecorder(std::initializer_list<std::string_view> names) : saved_(gl) {
    // With two recorders alive, the second would store the first one's wrapper as `original` of
    // that same wrapper, which would then call itself without end.
    assert(active == nullptr);
    // Runs before any entry is replaced, so a wrong name stops the program with the table
    // untouched.
    CheckNamesExist(names);
    active = this;
#define PLATFORM_HOOK_ENTRY(type, member, glName)                       \
    if (Chosen(names, glName)) {                                        \
        using HookType = Hook<&GlFunctions::member, type>;              \
        HookType::original = gl.member;                                 \
        HookType::name = glName;                                        \
        gl.member = &HookType::Call;                                    \
    }
    // Each chosen entry has its original and name stored before the wrapper goes into the table,
    // so the wrapper never runs half set up.
    PLATFORM_GL_ENTRY_POINTS(PLATFORM_HOOK_ENTRY)
#undef PLATFORM_HOOK_ENTRY
}

GlCallRecorder::~GlCallRecorder() {
    // Restores the whole table, not just the hooked entries. A wrapper address copied out earlier
    // still works afterwards: it forwards to its original, and Record drops the entry because
    // `active` is null.
    gl = saved_;
    active = nullptr;
}

// Returns copies in call order, so the result outlives Clear and the recorder.
std::vector<GlCall> GlCallRecorder::CallsNamed(std::string_view name) const {
    std::vector<GlCall> found;
    for (const GlCall &call : calls_) {
        if (call.name == name) {
            found.push_back(call);
        }
    }
    return found;
}

size_t GlCallRecorder::Count(std::string_view name) const {
    size_t count = 0;
    for (const GlCall &call : calls_) {
        count += call.name == name;
    }
    return count;
}

void GlCallRecorder::Record(GlCall call) {
    if (active != nullptr) {
        active->calls_.push_back(std::move(call));
    }
}

}  // namespace platform
