#pragma once

// A stand-in for the HLSL compiler: it compiles nothing, keeps what it was asked, and answers
// as a test sets it up. Its code blob is the source text with a closing NUL, which the
// recording device keeps as the shader's code, so a test can read which text a shader came
// from. Install it with `d3dCompileFunction = RecordingD3DCompile`.

#include <cstdint>
#include <string>
#include <vector>

#include "framework/gfx/D3DCompiler.h"
#include "platform/d3d9/D3D9Types.h"

// Compiled code or compiler messages.
struct D3DBlob {
    std::vector<uint8_t> bytes;

    void *GetBufferPointer() { return bytes.data(); }
    size_t GetBufferSize() const { return bytes.size(); }
    ULONG Release();
};

struct RecordedCompile {
    std::string source;  // exactly the given length
    std::string entryPoint;
    std::string profile;
    uint32_t flags = 0;
    bool hadDefines = false;
    bool hadInclude = false;
    bool wantedCode = false;
    bool wantedErrors = false;
    bool wantedConstants = false;
};

struct RecordingCompiler {
    std::vector<RecordedCompile> compiles;
    int32_t result = 0;        // returned by every compile
    bool giveCode = true;      // a code blob when the result is a success
    std::string errors;        // an error blob with this text when not empty
    int liveBlobs = 0;

    void Reset() { *this = RecordingCompiler(); }
};

extern RecordingCompiler recordingCompiler;

int32_t RecordingD3DCompile(const char *source, size_t sourceLength, const D3DShaderMacro *defines,
                            D3DIncludeHandler *include, const char *entryPoint,
                            const char *profile, uint32_t flags, D3DBlob **code,
                            D3DBlob **errors, D3DConstantTable **constants);
