/*
 * Runs the shared check of block transfers from a display list on the GLES backend.
 */
#include "GPU/GLES/GPU_GLES.h"
#include "tests/gpu/BlockTransferBackendTest.h"

namespace {

using GlesBlockTransferTest = block_transfer_test::BackendTransferTest<GPU_GLES>;

TEST_F(GlesBlockTransferTest, CopiesWhatTheListStored) {
    CheckTransferFromList();
}

}  // namespace
