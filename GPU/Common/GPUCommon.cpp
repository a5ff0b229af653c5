#include "GPU/Common/GPUCommon.h"
