#pragma once

// Stand-in for the Vulkan draw engine: records what the command handlers queue. The engine
// proper replaces this file.

#include "GPU/Common/RecordingDrawEngine.h"

class DrawEngineVulkan : public RecordingDrawEngine {};
