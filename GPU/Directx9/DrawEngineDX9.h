#pragma once

// Stand-in for the Direct3D 9 draw engine: records what the command handlers queue. The engine
// proper replaces this file.

#include "GPU/Common/RecordingDrawEngine.h"

class DrawEngineDX9 : public RecordingDrawEngine {};
