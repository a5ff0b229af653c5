/*
 * Instantiates the shared block-transfer fixture with the Vulkan GPU and runs its list-driven
 * check.
 */
#include "GPU/Vulkan/GPU_Vulkan.h"
#include "tests/gpu/BlockTransferBackendTest.h"

namespace {

using VulkanBlockTransferTest = block_transfer_test::BackendTransferTest<GPU_Vulkan>;

TEST_F(VulkanBlockTransferTest, CopiesWhatTheListStored) {
    CheckTransferFromList();
}

}  // namespace
