#pragma once

// Opens relativePath under the directory dirFd without ever leaving it: ".." above dirFd,
// absolute paths and symbolic links that lead outside all fail (EXDEV), as do magic links.
// The descriptor (close-on-exec), or -errno.
int OpenBeneath(int dirFd, const char *relativePath, int flags, unsigned mode = 0);
