// The SHA-256 of a file as it stands, for files kept as they are (control files), read the same
// way by the signed device and by fw-seal.
#pragma once

#include <stdint.h>

inline constexpr int file_sha256_bytes = 32;

// Digests the entry `name` of the directory `dir_fd` (AT_FDCWD: `name` is a path). It is opened
// without following a link and without blocking, and read only when the descriptor's own status
// says it is a regular file, so a FIFO swapped in neither blocks nor is read. Returns 0 with the
// digest and the bytes read, or -1 with errno set (EINVAL: not a regular file).
int sha256_of_file_at(int dir_fd, const char* name, unsigned char* sha256, int64_t* size);
