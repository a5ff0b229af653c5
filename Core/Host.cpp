/*
 * Holds the process-wide front-end pointer, null before any dynamic initialiser runs.
 */
#include "Core/Host.h"

HostInterface *CurrentHost = nullptr;
