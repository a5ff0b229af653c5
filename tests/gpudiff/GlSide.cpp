/*
 * Copies a display list into guest memory, queues and runs it on a temporary GL backend, then
 * looks up the resulting target by address and reads its pixels back. For that span the backend's
 * engine replaces the process-wide CurrentGpuEngine, which its destructor restores. GL state is
 * reset before the backend exists and after it is gone.
 */
#include "tests/gpudiff/GlSide.h"

#include <gtest/gtest.h>

#include <memory>

#include "GPU/GLES/FBO.h"
#include "GPU/GLES/GlesBackend.h"
#include "tests/gles/GlKnownState.h"
#include "tests/gpudiff/GpuDiffLists.h"
#include "tests/support/GeBackendTestSupport.h"

using platform::gl;

namespace {

// The backend runs as the process's GPU: a new target loads what guest memory holds through it.
struct Backend : GlesBackend {
    Backend() { CurrentGpuEngine = &gpu; }
    ~Backend() { CurrentGpuEngine = savedEngine; }
    // Initialised before the constructor body runs, so it captures the pointer that the body then
    // overwrites.
    GpuEngine *savedEngine = CurrentGpuEngine;
};

}  // namespace

bool RenderListGl(const ge_list::GeList &list, std::vector<uint32_t> *pixels) {
    using namespace gpudiff;
    // Emptied first, so a failure return leaves no pixels from an earlier call.
    pixels->clear();
    gles_test::ResetGlToKnownState();
    bool ok = false;
    {
        auto backend = std::make_unique<Backend>();
        // List words are four bytes apart: word 3 goes to kList + 12.
        for (size_t i = 0; i < list.words.size(); i++)
            WriteGuestU32(list.words[i], ge_list::kList + uint32_t(i) * 4);
        const int32_t id = backend->gpu.QueueDisplayList(ge_list::kList, 0, -1, 0, false);
        if (id < 0) {
            ADD_FAILURE() << "list not queued: " << id;
        } else {
            backend->gpu.RunList(*backend->gpu.FindDisplayList(uint32_t(id)));
            backend->gpu.FlushDrawEngine();
            EXPECT_EQ(backend->drawEngine.stats.refusedDraws, 0u);
            const EmulatedFramebuffer *target = nullptr;
            for (const EmulatedFramebuffer *fb : backend->framebuffers.framebuffers)
                if (fb->fbAddress == kFrameBuffer)
                    target = fb;
            if (!target || !target->backendObject) {
                ADD_FAILURE() << "no frame buffer drawn at the start of video memory";
            } else if (target->renderWidth != kWidth || target->renderHeight != kHeight) {
                ADD_FAILURE() << "frame buffer rendered at " << target->renderWidth << " x " << target->renderHeight;
            } else {
                // Guest row 0 is GL row 0 in the backend's targets.
                gl.BindFramebuffer(GL_READ_FRAMEBUFFER,
                                   static_cast<FramebufferObjectGL *>(target->backendObject)->handle);
                // A row is 480 x 4 = 1920 bytes, a multiple of 4, so rows pack without padding
                // into the vector.
                gl.PixelStorei(GL_PACK_ALIGNMENT, 4);
                pixels->resize(size_t(kWidth) * kHeight);
                gl.ReadPixels(0, 0, kWidth, kHeight, GL_RGBA, GL_UNSIGNED_BYTE, pixels->data());
                ok = true;
            }
        }
    }
    // Checked once the backend's scope has closed, so errors raised during its destruction count
    // too.
    EXPECT_EQ(gl.GetError(), GLenum(GL_NO_ERROR));
    gles_test::ResetGlToKnownState();
    return ok;
}
