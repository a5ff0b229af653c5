#pragma once

// The Direct3D 9 shader manager's compile entry points, as the depalettize cache calls them.

#include "GPU/Directx9/ShaderManagerDX9.h"
