/*
 * Provides the Direct3D 9 device and its resources in ordinary memory, without drawing anything.
 * Most methods first pass their name and arguments to Record and treat the HRESULT it returns as
 * the outcome so far; state changes only on success. Clear, StretchRect and GetRenderTargetData do
 * work on the stored bytes, while draw calls end with Record. Bindings are plain pointers that
 * hold no reference, so a dying resource reports to ObjectDestroyed, which empties the slots that
 * still point to it.
 */
#include "platform/d3d9/D3D9Device.h"

#include <algorithm>
#include <charconv>
#include <cstdio>
#include <cstring>

IDirect3DDevice9 *d3dDevice = nullptr;
bool d3dDeviceIsEx = false;
bool supportsIntz = false;

namespace {

// Pitches, lock offsets and copies all rest on this size. A format that is not listed counts as 4
// bytes, so a new 1-byte or 2-byte format needs its own case. A row of 10 pixels in D3DFMT_R5G6B5
// takes 20 bytes.
UINT BytesPerPixel(D3DFORMAT format) {
    switch (format) {
    case D3DFMT_R5G6B5:
    case D3DFMT_A1R5G5B5:
    case D3DFMT_A4R4G4B4:
    case D3DFMT_D16:
        return 2;
    case D3DFMT_A8:
        return 1;
    default:
        return 4;
    }
}

// Takes the lock only if the recorded call succeeded and the memory is not locked yet, so locks do
// not nest. The flag lives in the memory and not in the object, which makes a texture level and
// the surface made for it share one lock. After false, callers look at result again to tell a
// failed call from a second lock.
bool Locks(HRESULT result, D3DLockableMemory &memory) {
    if (FAILED(result) || memory.locked) {
        return false;
    }
    memory.locked = true;
    return true;
}

}  // namespace

// --- Formatting

std::string FormatD3DArg(long long value) {
    return std::to_string(value);
}

std::string FormatD3DArg(unsigned long long value) {
    return std::to_string(value);
}

std::string FormatD3DArg(double value) {
    char text[32];
    // to_chars gives the shortest text that reads back as the same value, whatever the locale: 0.5
    // becomes 0.5 and 1.0 becomes 1. It writes no terminator, so the end comes from result.ptr.
    auto result = std::to_chars(text, text + sizeof(text), value);
    return std::string(text, result.ptr);
}

std::string FormatD3DArg(const D3DResource *resource) {
    return resource == nullptr ? "null" : resource->Name();
}

std::string FormatD3DArg(const RECT *rect) {
    if (rect == nullptr) {
        return "null";
    }
    // Four 32-bit numbers of at most 11 characters each plus 8 characters of punctuation make 52,
    // so the text fits.
    char text[64];
    snprintf(text, sizeof(text), "{%d, %d, %d, %d}", rect->left, rect->top, rect->right,
             rect->bottom);
    return text;
}

// The depth values take the double route to get the shortest text: a 640 by 480 viewport with
// depths 0 and 1 gives {0, 0, 640, 480, 0, 1}. The floats are widened first, so 0.1f shows as
// 0.10000000149011612.
std::string FormatD3DArg(const D3DVIEWPORT9 *v) {
    if (v == nullptr) {
        return "null";
    }
    char text[64];
    snprintf(text, sizeof(text), "{%u, %u, %u, %u, ", v->X, v->Y, v->Width, v->Height);
    return text + FormatD3DArg(double(v->MinZ)) + ", " + FormatD3DArg(double(v->MaxZ)) + "}";
}

// The address is left out because it differs from run to run. Two different pointers therefore
// give the same text, and only null stands apart.
std::string FormatD3DArg(const void *pointer) {
    return pointer == nullptr ? "null" : "ptr";
}

// Name SetTexture with the arguments 0 and texture1 gives SetTexture(0, texture1).
std::string D3DCall::Text() const {
    std::string text = name + "(";
    for (size_t i = 0; i < args.size(); ++i) {
        text += (i == 0 ? "" : ", ") + args[i];
    }
    return text + ")";
}

// --- Objects

D3DResource::D3DResource(IDirect3DDevice9 *device, const char *kind)
    : device_(device), name_(device->NextName(kind)) {
    device_->ObjectCreated();
}

// A count that is already zero stays there. An object with owned_ set is not deleted at zero: it
// is a texture's level surface, which the texture destroys itself and which GetSurfaceLevel may
// hand out again until then.
ULONG D3DResource::Release() {
    device_->Record("Release", this);
    if (refs_ == 0) {
        return 0;
    }
    ULONG left = --refs_;
    if (left == 0 && !owned_) {
        // This has to come before the delete, so that no binding slot is left with a pointer to
        // freed memory.
        device_->ObjectDestroyed(this);
        delete this;
    }
    return left;
}

// With levelMemory the surface is a window onto a texture level and keeps no bytes of its own, so
// writes through either side show in both. Without it the surface allocates pitch * h bytes. Rows
// are packed without padding, and the pitch has to agree with LevelPitch of the texture for the
// shared case to work.
IDirect3DSurface9::IDirect3DSurface9(IDirect3DDevice9 *device, UINT w, UINT h, D3DFORMAT f,
                                     DWORD u, D3DPOOL p, D3DLockableMemory *levelMemory)
    : D3DResource(device, "surface"), width(w), height(h), format(f), usage(u), pool(p),
      pitch(INT(w * BytesPerPixel(f))), memory(levelMemory) {
    if (memory == nullptr) {
        own_.bytes.resize(size_t(pitch) * h);
        memory = &own_;
    }
}

HRESULT IDirect3DSurface9::LockRect(D3DLOCKED_RECT *locked, const RECT *rect, DWORD flags) {
    HRESULT result = device_->Record("Surface::LockRect", this, rect, flags);
    if (!Locks(result, *memory)) {
        locked->pBits = nullptr;
        return FAILED(result) ? result : D3DERR_INVALIDCALL;
    }
    // Only the top left corner of rect decides the address. With a pitch of 32 and 4 bytes per
    // pixel, top 2 and left 3 give 2 * 32 + 3 * 4 = 76. The pitch handed out stays that of the
    // whole surface.
    size_t offset = rect ? size_t(rect->top) * pitch + size_t(rect->left) * BytesPerPixel(format) : 0;
    locked->Pitch = pitch;
    locked->pBits = memory->bytes.data() + offset;
    return D3D_OK;
}

HRESULT IDirect3DSurface9::UnlockRect() {
    HRESULT result = device_->Record("Surface::UnlockRect", this);
    if (!memory->locked) {
        return D3DERR_INVALIDCALL;
    }
    // The lock is dropped even when the recorded result is a failure, which is then returned; a
    // later LockRect is not refused on its account.
    memory->locked = false;
    return result;
}

HRESULT IDirect3DSurface9::GetDesc(D3DSURFACE_DESC *desc) {
    *desc = {format, usage, pool, width, height};
    return D3D_OK;
}

IDirect3DTexture9::IDirect3DTexture9(IDirect3DDevice9 *device, UINT w, UINT h, UINT levels,
                                     DWORD u, D3DFORMAT f, D3DPOOL p)
    : D3DResource(device, "texture"), width(w), height(h), format(f), usage(u), pool(p) {
    if (levels == 0) {  // a full chain
        levels = 1;
        // Halves the longer side down to 1 and counts the steps: 16 by 4 runs through 16, 8, 4, 2,
        // 1 and gives 5 levels.
        for (UINT s = w > h ? w : h; s > 1; s >>= 1) {
            ++levels;
        }
    }
    // Level surfaces keep pointers to elements of levels_, so this vector must not be resized once
    // GetSurfaceLevel has made one.
    levels_.resize(levels);
    surfaces_.resize(levels);
    for (UINT level = 0; level < levels; ++level) {
        // Neither side drops below 1. Level 3 of a 16 by 4 texture is 2 by 1, because 4 >> 3 is 0
        // and is raised to 1.
        levels_[level].bytes.resize(size_t(LevelPitch(level)) * std::max(1u, h >> level));
    }
}

// The level surfaces go with the texture, even if a caller still holds a reference to one. They
// are deleted directly and not through Release, so no Release call is recorded for them.
IDirect3DTexture9::~IDirect3DTexture9() {
    for (IDirect3DSurface9 *surface : surfaces_) {
        if (surface != nullptr) {
            device_->ObjectDestroyed(surface);
            delete surface;
        }
    }
}

INT IDirect3DTexture9::LevelPitch(UINT level) const {
    return INT(std::max(1u, width >> level) * BytesPerPixel(format));
}

HRESULT IDirect3DTexture9::LockRect(UINT level, D3DLOCKED_RECT *locked, const RECT *rect,
                                    DWORD flags) {
    HRESULT result = device_->Record("LockRect", this, level, rect, flags);
    // The level is tested first, because the argument of Locks already indexes levels_.
    if (level >= levels_.size() || !Locks(result, levels_[level])) {
        locked->pBits = nullptr;
        return FAILED(result) ? result : D3DERR_INVALIDCALL;
    }
    INT pitch = LevelPitch(level);
    size_t offset = rect ? size_t(rect->top) * pitch + size_t(rect->left) * BytesPerPixel(format) : 0;
    locked->Pitch = pitch;
    locked->pBits = levels_[level].bytes.data() + offset;
    return D3D_OK;
}

HRESULT IDirect3DTexture9::UnlockRect(UINT level) {
    HRESULT result = device_->Record("UnlockRect", this, level);
    if (level >= levels_.size() || !levels_[level].locked) {
        return D3DERR_INVALIDCALL;
    }
    levels_[level].locked = false;
    return result;
}

// Makes the surface of a level on first request and keeps it in surfaces_, so later requests give
// the same object. Its pixels are the level's own bytes, not a copy. The first caller receives the
// reference the surface was created with; later callers get one through AddRef.
HRESULT IDirect3DTexture9::GetSurfaceLevel(UINT level, IDirect3DSurface9 **surface) {
    HRESULT result = device_->Record("GetSurfaceLevel", this, level);
    if (FAILED(result) || level >= levels_.size()) {
        *surface = nullptr;
        return FAILED(result) ? result : D3DERR_INVALIDCALL;
    }
    if (surfaces_[level] == nullptr) {
        surfaces_[level] = new IDirect3DSurface9(device_, std::max(1u, width >> level),
                                                 std::max(1u, height >> level), format, usage,
                                                 pool, &levels_[level]);
        // Marks the surface as the texture's property. Without this the caller's last Release
        // would delete it and leave a dangling pointer in surfaces_.
        surfaces_[level]->owned_ = true;
    } else {
        surfaces_[level]->AddRef();
    }
    *surface = surfaces_[level];
    return D3D_OK;
}

HRESULT IDirect3DTexture9::GetLevelDesc(UINT level, D3DSURFACE_DESC *desc) {
    // The level is checked before desc is written, so an invalid level leaves desc as it was. This
    // query is not recorded, unlike GetSurfaceLevel.
    if (level >= levels_.size()) {
        return D3DERR_INVALIDCALL;
    }
    *desc = {format, usage, pool, std::max(1u, width >> level), std::max(1u, height >> level)};
    return D3D_OK;
}

D3DBuffer::D3DBuffer(IDirect3DDevice9 *device, const char *kind, UINT length, DWORD u, D3DPOOL p)
    : D3DResource(device, kind), usage(u), pool(p) {
    memory_.bytes.resize(length);
}

HRESULT D3DBuffer::Lock(UINT offset, UINT size, void **data, DWORD flags) {
    HRESULT result = device_->Record("Lock", this, offset, size, flags);
    // Offset 0 with size 0 asks for the whole buffer.
    if (size == 0 && offset == 0) {
        size = UINT(memory_.bytes.size());
    }
    // The sum is formed in size_t, since it could wrap in 32 bits: offset 0xFFFFFFF0 plus size
    // 0x20 would come out as 0x10 and pass. The range is tested before Locks, so a refused range
    // does not leave the buffer locked.
    if (size_t(offset) + size > memory_.bytes.size() || !Locks(result, memory_)) {
        *data = nullptr;
        return FAILED(result) ? result : D3DERR_INVALIDCALL;
    }
    *data = memory_.bytes.data() + offset;
    return D3D_OK;
}

HRESULT D3DBuffer::Unlock() {
    HRESULT result = device_->Record("Unlock", this);
    if (!memory_.locked) {
        return D3DERR_INVALIDCALL;
    }
    // As with surfaces, a failing recorded result does not keep the buffer locked.
    memory_.locked = false;
    return result;
}

// --- Device

IDirect3DDevice9::IDirect3DDevice9()
    : vertexConstants_(kVertexConstantRegisters * 4), pixelConstants_(kPixelConstantRegisters * 4) {}

IDirect3DDevice9::~IDirect3DDevice9() {
    if (backBuffer_ != nullptr) {
        // Gives up the reference the device itself holds since GetBackBuffer. Release calls back
        // into this device, which works here because the members are still alive while the
        // destructor body runs.
        backBuffer_->Release();
    }
}

// Numbers run separately for each kind and start at 1: texture1, texture2, surface1. The counter
// only grows, so a name is not given out again after its object is destroyed.
std::string IDirect3DDevice9::NextName(const char *kind) {
    return kind + std::to_string(++nameCounters_[kind]);
}

// Empties each slot that still points to the object. The slots hold no references, so without this
// Clear could write through a dead render target. A newly added binding slot has to be unbound
// here as well. backBuffer_ is not in the list because the device holds a reference on it.
void IDirect3DDevice9::ObjectDestroyed(D3DResource *object) {
    --liveObjects_;
    for (auto &texture : textures_) {
        if (texture == object) {
            texture = nullptr;
        }
    }
    // The slots have different pointer types, so the lambda takes the slot generically and
    // compares it after conversion to the common base class.
    auto unbind = [object](auto *&slot) {
        if (static_cast<D3DResource *>(slot) == object) {
            slot = nullptr;
        }
    };
    unbind(renderTarget_);
    unbind(depthStencil_);
    unbind(declaration_);
    unbind(vertexShader_);
    unbind(pixelShader_);
    unbind(stream_);
    unbind(indices_);
}

// Stores the outcome kept for a method name. D3D_OK removes the entry instead of storing it,
// because ResultOf treats a name without an entry as success; results_ therefore holds only other
// outcomes.
void IDirect3DDevice9::SetResult(std::string_view method, HRESULT result) {
    if (result == D3D_OK) {
        auto it = results_.find(method);
        if (it != results_.end()) {
            results_.erase(it);
        }
    } else {
        results_[std::string(method)] = result;
    }
}

HRESULT IDirect3DDevice9::ResultOf(std::string_view method) const {
    auto it = results_.find(method);
    return it == results_.end() ? D3D_OK : it->second;
}

// Returns copies in call order, which stay valid when more calls are recorded. Names are compared
// exactly: surfaces record Surface::LockRect while textures record LockRect, so asking for one
// does not find the other.
std::vector<D3DCall> IDirect3DDevice9::CallsNamed(std::string_view name) const {
    std::vector<D3DCall> found;
    for (const D3DCall &call : calls_) {
        if (call.name == name) {
            found.push_back(call);
        }
    }
    return found;
}

size_t IDirect3DDevice9::Count(std::string_view name) const {
    size_t count = 0;
    for (const D3DCall &call : calls_) {
        count += call.name == name;
    }
    return count;
}

// The setters share this order: record first, then store only on success. A failed call thus
// leaves the earlier state in place, and rejected arguments have still been passed to Record.
HRESULT IDirect3DDevice9::SetRenderState(D3DRENDERSTATETYPE state, DWORD value) {
    HRESULT result = Record("SetRenderState", state, value);
    if (SUCCEEDED(result)) {
        renderStates_[state] = value;
    }
    return result;
}

HRESULT IDirect3DDevice9::SetSamplerState(DWORD sampler, D3DSAMPLERSTATETYPE type, DWORD value) {
    HRESULT result = Record("SetSamplerState", sampler, type, value);
    // A sampler out of range gives D3DERR_INVALIDCALL even if Record returned some other failure.
    // The test also guards the index into samplerStates_.
    if (sampler >= kSamplers) {
        return D3DERR_INVALIDCALL;
    }
    if (SUCCEEDED(result)) {
        samplerStates_[sampler][type] = value;
    }
    return result;
}

HRESULT IDirect3DDevice9::SetScissorRect(const RECT *rect) {
    HRESULT result = Record("SetScissorRect", rect);
    if (rect == nullptr) {
        return D3DERR_INVALIDCALL;
    }
    if (SUCCEEDED(result)) {
        // The rectangle is copied, so the caller's may go away afterwards. Clear uses it only
        // while D3DRS_SCISSORTESTENABLE is set.
        scissor_ = *rect;
    }
    return result;
}

HRESULT IDirect3DDevice9::SetViewport(const D3DVIEWPORT9 *viewport) {
    HRESULT result = Record("SetViewport", viewport);
    if (viewport == nullptr) {
        return D3DERR_INVALIDCALL;
    }
    if (SUCCEEDED(result)) {
        viewport_ = *viewport;
    }
    return result;
}

HRESULT IDirect3DDevice9::SetTexture(DWORD stage, IDirect3DTexture9 *texture) {
    HRESULT result = Record("SetTexture", stage, texture);
    if (stage >= kSamplers) {
        return D3DERR_INVALIDCALL;
    }
    if (SUCCEEDED(result)) {
        // No reference is taken, and null empties the stage. If the texture is destroyed while
        // bound, ObjectDestroyed clears the stage.
        textures_[stage] = texture;
    }
    return result;
}

HRESULT IDirect3DDevice9::SetRenderTarget(DWORD index, IDirect3DSurface9 *surface) {
    HRESULT result = Record("SetRenderTarget", index, surface);
    // Null is refused here, unlike for the depth surface. renderTarget_ can still become null when
    // the bound surface is destroyed, which is why Clear tests it.
    if (index != 0 || surface == nullptr) {  // one target is all the backend uses
        return D3DERR_INVALIDCALL;
    }
    if (SUCCEEDED(result)) {
        renderTarget_ = surface;
    }
    return result;
}

HRESULT IDirect3DDevice9::SetDepthStencilSurface(IDirect3DSurface9 *surface) {
    HRESULT result = Record("SetDepthStencilSurface", surface);
    if (SUCCEEDED(result)) {
        // Null is accepted and unbinds the depth buffer; Clear then skips the depth and stencil
        // part.
        depthStencil_ = surface;
    }
    return result;
}

namespace {

// The signed tests come first and prove right and bottom non-negative, which makes the casts to
// UINT valid. Empty rectangles pass, and right and bottom may equal the surface size because they
// are exclusive.
bool Inside(const RECT &r, const IDirect3DSurface9 &surface) {
    return r.left >= 0 && r.top >= 0 && r.left <= r.right && r.top <= r.bottom &&
           UINT(r.right) <= surface.width && UINT(r.bottom) <= surface.height;
}

RECT Intersect(const RECT &a, const RECT &b) {
    RECT r{std::max(a.left, b.left), std::max(a.top, b.top), std::min(a.right, b.right),
           std::min(a.bottom, b.bottom)};
    // Rectangles that do not overlap would give a negative size. Left edges 0 and 20 with right
    // edges 10 and 30 give left 20 and right 10; right is raised to 20, so the result is empty.
    r.right = std::max(r.right, r.left);
    r.bottom = std::max(r.bottom, r.top);
    return r;
}

// Sets the bits of keep-masked 32-bit words of a surface inside rect to value.
void Fill32(IDirect3DSurface9 &surface, const RECT &rect, uint32_t value, uint32_t keep) {
    // Clips to the surface, so a viewport that is larger than the target cannot make the loop
    // write outside its bytes.
    const RECT r = Intersect(rect, RECT{0, 0, LONG(surface.width), LONG(surface.height)});
    for (LONG y = r.top; y < r.bottom; ++y) {
        uint8_t *row = surface.memory->bytes.data() + size_t(y) * surface.pitch;
        for (LONG x = r.left; x < r.right; ++x) {
            uint32_t word;
            std::memcpy(&word, row + size_t(x) * 4, 4);
            // Bits set in keep survive from the old word. With word 0x12345678, value 0xABCDEF00
            // and keep 0xFF the result is 0xABCDEF78.
            word = (word & keep) | (value & ~keep);
            std::memcpy(row + size_t(x) * 4, &word, 4);
        }
    }
}

}  // namespace

// Cuts the requested rectangles down to the viewport, and to the scissor rectangle when that is
// enabled, then fills the bound surfaces named by flags. A surface that is unbound or whose pixels
// are not 4 bytes wide is skipped, and the call still succeeds.
HRESULT IDirect3DDevice9::Clear(DWORD count, const RECT *rects, DWORD flags, D3DCOLOR color,
                                float z, DWORD stencil) {
    HRESULT result = Record("Clear", count, rects, flags, color, z, stencil);
    if (FAILED(result)) {
        return result;
    }
    RECT area{LONG(viewport_.X), LONG(viewport_.Y), LONG(viewport_.X + viewport_.Width),
              LONG(viewport_.Y + viewport_.Height)};
    // count is asked first because operator[] would add an entry for a state that has not been
    // set.
    if (renderStates_.count(D3DRS_SCISSORTESTENABLE) && renderStates_[D3DRS_SCISSORTESTENABLE]) {
        area = Intersect(area, scissor_);
    }
    std::vector<RECT> parts;
    // A null list stands for the whole area whatever count says.
    if (count == 0 || rects == nullptr) {
        parts.push_back(area);
    } else {
        for (DWORD i = 0; i < count; ++i) {
            parts.push_back(Intersect(area, rects[i]));
        }
    }
    for (const RECT &part : parts) {
        if ((flags & D3DCLEAR_TARGET) && renderTarget_ != nullptr &&
            BytesPerPixel(renderTarget_->format) == 4) {
            // keep is 0, so the colour replaces the full word, its top byte included.
            Fill32(*renderTarget_, part, color, 0);
        }
        if ((flags & (D3DCLEAR_ZBUFFER | D3DCLEAR_STENCIL)) && depthStencil_ != nullptr &&
            BytesPerPixel(depthStencil_->format) == 4) {
            // Maps depth 0 to 1 onto 24 bits with rounding: 0.5 gives 8388607.5 + 0.5 = 8388608,
            // which is 0x800000. The sum is done in double because a float cannot hold 16777215.5;
            // it would round up to 16777216 and spill over 24 bits.
            const uint32_t depth = uint32_t(std::clamp(double(z), 0.0, 1.0) * 16777215.0 + 0.5);
            // Depth sits in the upper 24 bits and stencil in the lower 8. Clearing depth alone
            // gives keep 0xFF, so the stencil survives; stencil alone gives 0xFFFFFF00; both
            // together give 0.
            const uint32_t keep = ((flags & D3DCLEAR_ZBUFFER) ? 0u : 0xFFFFFF00u) |
                                  ((flags & D3DCLEAR_STENCIL) ? 0u : 0xFFu);
            Fill32(*depthStencil_, part, (depth << 8) | (stencil & 0xFF), keep);
        }
    }
    return D3D_OK;
}

// Copies a rectangle between two surfaces and scales it by picking the nearest source pixel. The
// filter is only recorded and does not change the result. A null surface gives D3DERR_INVALIDCALL
// before the recorded result is looked at; the other argument checks come after it.
HRESULT IDirect3DDevice9::StretchRect(IDirect3DSurface9 *source, const RECT *sourceRect,
                                      IDirect3DSurface9 *dest, const RECT *destRect,
                                      D3DTEXTUREFILTERTYPE filter) {
    HRESULT result = Record("StretchRect", source, sourceRect, dest, destRect, filter);
    if (source == nullptr || dest == nullptr) {
        return D3DERR_INVALIDCALL;
    }
    if (FAILED(result)) {
        return result;
    }
    const RECT from = sourceRect ? *sourceRect : RECT{0, 0, LONG(source->width), LONG(source->height)};
    const RECT to = destRect ? *destRect : RECT{0, 0, LONG(dest->width), LONG(dest->height)};
    // A8R8G8B8 and X8R8G8B8 place the colour channels alike, so they may be mixed. The pixels are
    // copied as raw bytes, and the fourth byte goes along unchanged. Other formats have to match
    // exactly, as nothing here converts.
    const bool sameLayout = source->format == dest->format ||
                            ((source->format == D3DFMT_A8R8G8B8 || source->format == D3DFMT_X8R8G8B8) &&
                             (dest->format == D3DFMT_A8R8G8B8 || dest->format == D3DFMT_X8R8G8B8));
    if (!sameLayout || source == dest || source->memory->locked ||
        dest->memory->locked || !Inside(from, *source) || !Inside(to, *dest)) {
        return D3DERR_INVALIDCALL;
    }
    const size_t bpp = BytesPerPixel(source->format);
    const LONG fw = from.right - from.left, fh = from.bottom - from.top;
    const LONG tw = to.right - to.left, th = to.bottom - to.top;
    // Without this an empty source would still have a pixel read for each destination pixel. An
    // empty destination needs no test: its loops do not run, so the divisions by th and tw are not
    // reached.
    if (fw == 0 || fh == 0) {
        return D3D_OK;
    }
    for (LONG y = 0; y < th; ++y) {
        // Takes the source row under the centre of the destination row, (y + 0.5) * fh / th in
        // whole numbers. Shrinking 4 rows to 2 reads rows 1 and 3; stretching 2 rows to 4 reads 0,
        // 0, 1, 1. The result stays below fh because 2y + 1 is less than 2th, and 64 bits keep the
        // product from overflowing.
        const LONG sy = from.top + LONG((int64_t(y) * 2 + 1) * fh / (int64_t(th) * 2));
        const uint8_t *srcRow = source->memory->bytes.data() + size_t(sy) * source->pitch;
        uint8_t *dstRow = dest->memory->bytes.data() + size_t(to.top + y) * dest->pitch;
        for (LONG x = 0; x < tw; ++x) {
            const LONG sx = from.left + LONG((int64_t(x) * 2 + 1) * fw / (int64_t(tw) * 2));
            std::memcpy(dstRow + size_t(to.left + x) * bpp, srcRow + size_t(sx) * bpp, bpp);
        }
    }
    return D3D_OK;
}

// Copies a whole render target into a surface in system memory. Size and format must be equal,
// since nothing is scaled or converted. A failure from Record is returned before the arguments are
// checked, the other way round from the null test in StretchRect.
HRESULT IDirect3DDevice9::GetRenderTargetData(IDirect3DSurface9 *renderTarget,
                                              IDirect3DSurface9 *dest) {
    HRESULT result = Record("GetRenderTargetData", renderTarget, dest);
    if (FAILED(result)) {
        return result;
    }
    if (renderTarget == nullptr || dest == nullptr || !(renderTarget->usage & D3DUSAGE_RENDERTARGET) ||
        dest->pool != D3DPOOL_SYSTEMMEM || renderTarget->width != dest->width ||
        renderTarget->height != dest->height || renderTarget->format != dest->format ||
        dest->memory->locked) {
        return D3DERR_INVALIDCALL;
    }
    for (UINT y = 0; y < dest->height; ++y) {
        // Goes row by row with each surface's own pitch and copies just the bytes that hold
        // pixels.
        std::memcpy(dest->memory->bytes.data() + size_t(y) * dest->pitch,
                    renderTarget->memory->bytes.data() + size_t(y) * renderTarget->pitch,
                    size_t(dest->width) * BytesPerPixel(dest->format));
    }
    return D3D_OK;
}

HRESULT IDirect3DDevice9::GetBackBuffer(UINT swapChain, UINT index, D3DBACKBUFFER_TYPE type,
                                        IDirect3DSurface9 **surface) {
    HRESULT result = Record("GetBackBuffer", swapChain, index, type);
    if (FAILED(result) || swapChain != 0 || index != 0) {
        *surface = nullptr;
        return FAILED(result) ? result : D3DERR_INVALIDCALL;
    }
    // The back buffer is made on the first successful request, with the size the device holds at
    // that moment; later requests return the same surface.
    if (backBuffer_ == nullptr) {
        backBuffer_ = new IDirect3DSurface9(this, backBufferWidth_, backBufferHeight_, D3DFMT_X8R8G8B8,
                                            D3DUSAGE_RENDERTARGET, D3DPOOL_DEFAULT, nullptr);
    }
    // The device keeps the creation reference and the caller gets one more, so the caller's
    // Release leaves the back buffer alive.
    backBuffer_->AddRef();
    *surface = backBuffer_;
    return D3D_OK;
}

// The Create methods share one scheme. The call is recorded first; on failure the out pointer
// becomes null and the result is the failure from Record, or D3DERR_INVALIDCALL when only the
// arguments were wrong. On success the caller owns the new object and ends it with Release. The
// shared handle is recorded and otherwise unused.
HRESULT IDirect3DDevice9::CreateOffscreenPlainSurface(UINT width, UINT height, D3DFORMAT format,
                                                      D3DPOOL pool, IDirect3DSurface9 **surface,
                                                      HANDLE *shared) {
    HRESULT result = Record("CreateOffscreenPlainSurface", width, height, format, pool, shared);
    // The managed pool is refused for this kind of surface. D3DPOOL_SYSTEMMEM gives one that
    // GetRenderTargetData accepts as its destination.
    if (FAILED(result) || width == 0 || height == 0 || pool == D3DPOOL_MANAGED) {
        *surface = nullptr;
        return FAILED(result) ? result : D3DERR_INVALIDCALL;
    }
    *surface = new IDirect3DSurface9(this, width, height, format, 0, pool, nullptr);
    return D3D_OK;
}

HRESULT IDirect3DDevice9::CreateTexture(UINT width, UINT height, UINT levels, DWORD usage,
                                        D3DFORMAT format, D3DPOOL pool,
                                        IDirect3DTexture9 **texture, HANDLE *shared) {
    HRESULT result =
        Record("CreateTexture", width, height, levels, usage, format, pool, shared);
    // A level count of 0 is not an error; the texture constructor turns it into a full chain down
    // to 1 by 1.
    if (FAILED(result) || width == 0 || height == 0) {
        *texture = nullptr;
        return FAILED(result) ? result : D3DERR_INVALIDCALL;
    }
    *texture = new IDirect3DTexture9(this, width, height, levels, usage, format, pool);
    return D3D_OK;
}

// Multisample type, quality and discard are only recorded. The surface has one sample per pixel
// and is placed in the default pool with depth-stencil usage.
HRESULT IDirect3DDevice9::CreateDepthStencilSurface(UINT width, UINT height, D3DFORMAT format,
                                                    D3DMULTISAMPLE_TYPE multisample,
                                                    DWORD quality, BOOL discard,
                                                    IDirect3DSurface9 **surface, HANDLE *shared) {
    HRESULT result = Record("CreateDepthStencilSurface", width, height, format, multisample,
                            quality, discard, shared);
    if (FAILED(result) || width == 0 || height == 0) {
        *surface = nullptr;
        return FAILED(result) ? result : D3DERR_INVALIDCALL;
    }
    *surface = new IDirect3DSurface9(this, width, height, format, D3DUSAGE_DEPTHSTENCIL,
                                     D3DPOOL_DEFAULT, nullptr);
    return D3D_OK;
}

HRESULT IDirect3DDevice9::CreateVertexBuffer(UINT length, DWORD usage, DWORD fvf, D3DPOOL pool,
                                             IDirect3DVertexBuffer9 **buffer, HANDLE *shared) {
    HRESULT result = Record("CreateVertexBuffer", length, usage, fvf, pool, shared);
    // A zero length is refused, so a buffer from here has at least one byte.
    if (FAILED(result) || length == 0) {
        *buffer = nullptr;
        return FAILED(result) ? result : D3DERR_INVALIDCALL;
    }
    *buffer = new IDirect3DVertexBuffer9(this, length, usage, fvf, pool);
    return D3D_OK;
}

HRESULT IDirect3DDevice9::CreateIndexBuffer(UINT length, DWORD usage, D3DFORMAT format,
                                            D3DPOOL pool, IDirect3DIndexBuffer9 **buffer,
                                            HANDLE *shared) {
    HRESULT result = Record("CreateIndexBuffer", length, usage, format, pool, shared);
    if (FAILED(result) || length == 0) {
        *buffer = nullptr;
        return FAILED(result) ? result : D3DERR_INVALIDCALL;
    }
    *buffer = new IDirect3DIndexBuffer9(this, length, usage, format, pool);
    return D3D_OK;
}

HRESULT IDirect3DDevice9::CreateVertexDeclaration(const D3DVERTEXELEMENT9 *elements,
                                                  IDirect3DVertexDeclaration9 **declaration) {
    HRESULT result = Record("CreateVertexDeclaration", elements);
    if (FAILED(result) || elements == nullptr) {
        *declaration = nullptr;
        return FAILED(result) ? result : D3DERR_INVALIDCALL;
    }
    *declaration = new IDirect3DVertexDeclaration9(this);
    // Stream 0xFF marks the end of the list and is not copied. The caller must supply it, since
    // nothing else stops the loop.
    for (const D3DVERTEXELEMENT9 *e = elements; e->Stream != 0xFF; ++e) {
        (*declaration)->elements.push_back(*e);
    }
    return D3D_OK;
}

namespace {

// Reads the code as zero-terminated text and keeps the bytes before the terminator. The caller
// must pass a terminated string; binary shader code with a zero byte inside would be cut at that
// byte.
std::vector<uint8_t> CodeBytes(const DWORD *code) {
    const char *text = reinterpret_cast<const char *>(code);
    return std::vector<uint8_t>(text, text + strlen(text));
}

}  // namespace

// The code is neither compiled nor checked. Its bytes are copied into the shader object, so the
// caller may free the source afterwards.
HRESULT IDirect3DDevice9::CreateVertexShader(const DWORD *code, IDirect3DVertexShader9 **shader) {
    HRESULT result = Record("CreateVertexShader", code);
    if (FAILED(result) || code == nullptr) {
        *shader = nullptr;
        return FAILED(result) ? result : D3DERR_INVALIDCALL;
    }
    *shader = new IDirect3DVertexShader9(this);
    (*shader)->code = CodeBytes(code);
    return D3D_OK;
}

HRESULT IDirect3DDevice9::CreatePixelShader(const DWORD *code, IDirect3DPixelShader9 **shader) {
    HRESULT result = Record("CreatePixelShader", code);
    if (FAILED(result) || code == nullptr) {
        *shader = nullptr;
        return FAILED(result) ? result : D3DERR_INVALIDCALL;
    }
    *shader = new IDirect3DPixelShader9(this);
    (*shader)->code = CodeBytes(code);
    return D3D_OK;
}

// Like the two shader setters below, this takes no reference and accepts null to unbind.
HRESULT IDirect3DDevice9::SetVertexDeclaration(IDirect3DVertexDeclaration9 *declaration) {
    HRESULT result = Record("SetVertexDeclaration", declaration);
    if (SUCCEEDED(result)) {
        declaration_ = declaration;
    }
    return result;
}

HRESULT IDirect3DDevice9::SetVertexShader(IDirect3DVertexShader9 *shader) {
    HRESULT result = Record("SetVertexShader", shader);
    if (SUCCEEDED(result)) {
        vertexShader_ = shader;
    }
    return result;
}

HRESULT IDirect3DDevice9::SetPixelShader(IDirect3DPixelShader9 *shader) {
    HRESULT result = Record("SetPixelShader", shader);
    if (SUCCEEDED(result)) {
        pixelShader_ = shader;
    }
    return result;
}

namespace {

// Shared by both shader stages. start and count are in registers of four floats: start 2 with
// count 3 fills floats 8 to 19 and needs (2 + 3) * 4 = 20 of them. The sum is formed in size_t so
// that a huge start cannot wrap past the test. A range that does not fit is refused as a whole,
// with no part of it stored.
HRESULT StoreConstants(std::vector<float> &registers, UINT start, const float *data, UINT count,
                       HRESULT result) {
    if (data == nullptr || (size_t(start) + count) * 4 > registers.size()) {
        return D3DERR_INVALIDCALL;
    }
    if (SUCCEEDED(result)) {
        std::memcpy(registers.data() + size_t(start) * 4, data, size_t(count) * 4 * sizeof(float));
    }
    return result;
}

}  // namespace

HRESULT IDirect3DDevice9::SetVertexShaderConstantF(UINT start, const float *data, UINT count) {
    HRESULT result = Record("SetVertexShaderConstantF", start, data, count);
    // The call was recorded before the range is checked, so a refused upload has reached Record
    // too.
    return StoreConstants(vertexConstants_, start, data, count, result);
}

HRESULT IDirect3DDevice9::SetPixelShaderConstantF(UINT start, const float *data, UINT count) {
    HRESULT result = Record("SetPixelShaderConstantF", start, data, count);
    return StoreConstants(pixelConstants_, start, data, count, result);
}

HRESULT IDirect3DDevice9::SetStreamSource(UINT stream, IDirect3DVertexBuffer9 *buffer,
                                          UINT offset, UINT stride) {
    HRESULT result = Record("SetStreamSource", stream, buffer, offset, stride);
    if (stream != 0) {  // the backend draws from one stream
        return D3DERR_INVALIDCALL;
    }
    if (SUCCEEDED(result)) {
        // Buffer, offset and stride change together, so a failed call cannot leave the offset of
        // one buffer with another. When the buffer is destroyed only the pointer is cleared;
        // offset and stride keep their values.
        stream_ = buffer;
        streamOffset_ = offset;
        streamStride_ = stride;
    }
    return result;
}

HRESULT IDirect3DDevice9::SetIndices(IDirect3DIndexBuffer9 *buffer) {
    HRESULT result = Record("SetIndices", buffer);
    if (SUCCEEDED(result)) {
        indices_ = buffer;
    }
    return result;
}

// The four draw methods change no pixels and do not look at the bound state. The answer is
// whatever Record returns.
HRESULT IDirect3DDevice9::DrawPrimitive(D3DPRIMITIVETYPE type, UINT startVertex,
                                        UINT primitiveCount) {
    return Record("DrawPrimitive", type, startVertex, primitiveCount);
}

HRESULT IDirect3DDevice9::DrawIndexedPrimitive(D3DPRIMITIVETYPE type, INT baseVertex,
                                               UINT minIndex, UINT vertexCount, UINT startIndex,
                                               UINT primitiveCount) {
    return Record("DrawIndexedPrimitive", type, baseVertex, minIndex, vertexCount, startIndex,
                  primitiveCount);
}

HRESULT IDirect3DDevice9::DrawPrimitiveUP(D3DPRIMITIVETYPE type, UINT primitiveCount,
                                          const void *vertices, UINT stride) {
    // The vertices are passed on by pointer only, and the buffer set by SetStreamSource stays
    // bound.
    return Record("DrawPrimitiveUP", type, primitiveCount, vertices, stride);
}

HRESULT IDirect3DDevice9::DrawIndexedPrimitiveUP(D3DPRIMITIVETYPE type, UINT minIndex,
                                                 UINT vertexCount, UINT primitiveCount,
                                                 const void *indices, D3DFORMAT indexFormat,
                                                 const void *vertices, UINT stride) {
    return Record("DrawIndexedPrimitiveUP", type, minIndex, vertexCount, primitiveCount, indices,
                  indexFormat, vertices, stride);
}

// This and the getters after it read the stored state without calling Record, so asking for state
// adds no call.
HRESULT IDirect3DDevice9::GetDeviceCaps(D3DCAPS9 *caps) const {
    *caps = caps_;
    return D3D_OK;
}

HRESULT IDirect3DDevice9::GetRenderState(D3DRENDERSTATETYPE state, DWORD *value) const {
    // A state that has not been set reads as 0, which can differ from the default Direct3D gives
    // it. find is used because operator[] would insert an entry and is not available in a const
    // method.
    auto it = renderStates_.find(state);
    *value = it == renderStates_.end() ? 0 : it->second;
    return D3D_OK;
}

HRESULT IDirect3DDevice9::GetSamplerState(DWORD sampler, D3DSAMPLERSTATETYPE type,
                                          DWORD *value) const {
    // An invalid sampler is refused before the index is used, and value is left untouched.
    if (sampler >= kSamplers) {
        return D3DERR_INVALIDCALL;
    }
    auto it = samplerStates_[sampler].find(type);
    *value = it == samplerStates_[sampler].end() ? 0 : it->second;
    return D3D_OK;
}

HRESULT IDirect3DDevice9::GetScissorRect(RECT *rect) const {
    *rect = scissor_;
    return D3D_OK;
}

HRESULT IDirect3DDevice9::GetViewport(D3DVIEWPORT9 *viewport) const {
    *viewport = viewport_;
    return D3D_OK;
}
