#pragma once

// Records calls made through the process-wide GL table `platform::gl`, with their arguments,
// while still handing each call to the function that was in the table. Tests use it to ask
// "was glViewport called, and with what" of code that talks to a real context.

#include <cstdint>
#include <initializer_list>
#include <ostream>
#include <string>
#include <string_view>
#include <type_traits>
#include <vector>

#include "platform/gl/GlLoader.h"

namespace platform {

// One recorded call: the GL name ("glViewport") and each argument as text. Integers are
// decimal, floats in their shortest exact form (taken as doubles), `const GLchar *` arguments
// the quoted string, other pointers (output buffers among them) "ptr" or "null".
struct GlCall {
    std::string name;
    std::vector<std::string> args;

    std::string Text() const;  // glViewport(0, 0, 128, 64)
    bool operator==(const GlCall &other) const = default;
};

// Test failures print the call as text.
inline void PrintTo(const GlCall &call, std::ostream *out) {
    *out << call.Text();
}

std::string FormatGlArg(long long value);
std::string FormatGlArg(unsigned long long value);
std::string FormatGlArg(double value);
std::string FormatGlArg(const GLchar *text);
std::string FormatGlArg(const void *pointer);

template <typename T>
std::string FormatGlArgOf(T value) {
    if constexpr (std::is_same_v<T, const GLchar *>) {
        return FormatGlArg(static_cast<const GLchar *>(value));
    } else if constexpr (std::is_pointer_v<T>) {
        return FormatGlArg(static_cast<const void *>(value));
    } else if constexpr (std::is_floating_point_v<T>) {
        return FormatGlArg(static_cast<double>(value));
    } else if constexpr (std::is_signed_v<T>) {
        return FormatGlArg(static_cast<long long>(value));
    } else {
        return FormatGlArg(static_cast<unsigned long long>(value));
    }
}

// The call a test expects, formatted as the recorder formats what it sees:
// MakeGlCall("glViewport", 0, 0, 128, 64).
template <typename... A>
GlCall MakeGlCall(std::string name, A... args) {
    return GlCall{std::move(name), {FormatGlArgOf(args)...}};
}

// Wraps the named entries of `gl` (every entry when the list is empty) for its lifetime and
// puts the previous entries back when destroyed. One recorder at a time. An entry that was
// null is recorded and returns a zero value. Entries a test swaps in after construction are
// not recorded, and the destructor overwrites them.
class GlCallRecorder {
public:
    explicit GlCallRecorder(std::initializer_list<std::string_view> names = {});
    ~GlCallRecorder();
    GlCallRecorder(const GlCallRecorder &) = delete;
    GlCallRecorder &operator=(const GlCallRecorder &) = delete;

    const std::vector<GlCall> &Calls() const { return calls_; }
    std::vector<GlCall> CallsNamed(std::string_view name) const;
    size_t Count(std::string_view name) const;
    void Clear() { calls_.clear(); }

    // Used by the wrappers.
    static void Record(GlCall call);

private:
    GlFunctions saved_;
    std::vector<GlCall> calls_;
};

}  // namespace platform
