/*
 * Acts in place of the HLSL compiler: each call is logged in the global recordingCompiler, and the
 * answer is built from the result, giveCode and errors that were set there beforehand. Blobs
 * handed out are counted in liveBlobs until released, so a leaked blob shows up as a count above
 * zero. Nothing here takes a lock.
 */
#include "platform/d3d9/D3DCompileRecorder.h"

RecordingCompiler recordingCompiler;

// There is no reference count: the first Release frees the blob, and the 0 returned is the number
// of references left. A blob must be released once only, and before Reset, which zeroes liveBlobs
// and would let a later release take it to -1.
ULONG D3DBlob::Release() {
    --recordingCompiler.liveBlobs;
    delete this;
    return 0;
}

namespace {

D3DBlob *MakeBlob(const std::string &text) {
    D3DBlob *blob = new D3DBlob;
    blob->bytes.assign(text.begin(), text.end());
    // The NUL counts towards GetBufferSize: the text "abc" gives a blob of 4 bytes. It also lets
    // the buffer be read as a C string.
    blob->bytes.push_back(0);
    ++recordingCompiler.liveBlobs;
    return blob;
}

}  // namespace

int32_t RecordingD3DCompile(const char *source, size_t sourceLength, const D3DShaderMacro *defines,
                            D3DIncludeHandler *include, const char *entryPoint,
                            const char *profile, uint32_t flags, D3DBlob **code,
                            D3DBlob **errors, D3DConstantTable **constants) {
    RecordingCompiler &c = recordingCompiler;
    RecordedCompile call;
    // The length decides, not a terminator, so the source may lack a NUL or contain one. A null
    // source is logged as empty whatever length came with it.
    call.source.assign(source ? source : "", source ? sourceLength : 0);
    call.entryPoint = entryPoint ? entryPoint : "";
    call.profile = profile ? profile : "";
    call.flags = flags;
    call.hadDefines = defines != nullptr;
    call.hadInclude = include != nullptr;
    call.wantedCode = code != nullptr;
    call.wantedErrors = errors != nullptr;
    call.wantedConstants = constants != nullptr;
    c.compiles.push_back(call);

    // A negative result is a failure, as with an HRESULT, and then the caller gets null even when
    // giveCode is set. Every output that was asked for is written, so no caller is left with a
    // stale pointer.
    if (code != nullptr) {
        *code = c.result >= 0 && c.giveCode ? MakeBlob(call.source) : nullptr;
    }
    // The messages do not depend on the result, so a success with warnings can be set up too.
    if (errors != nullptr) {
        *errors = c.errors.empty() ? nullptr : MakeBlob(c.errors);
    }
    if (constants != nullptr) {
        *constants = nullptr;
    }
    return c.result;
}
