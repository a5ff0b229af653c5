#include "common/Config.h"

Config g_Config;
