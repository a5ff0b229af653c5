#pragma once

#include <cstdint>

// The MPEG module, as far as others need it before it exists.

// Told the version of a loaded "sceMpeg_library" module.
void __MpegNoteLibraryVersion(uint32_t version);
