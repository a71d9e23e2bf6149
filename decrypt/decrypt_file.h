// In-place decryption of one encrypted package file (AES-256-CBC, PKCS#7 padding).
#pragma once

#include <stdint.h>
#include <sys/stat.h>

#include "base/crypto_library.h"
#include "decrypt/key_material.h"

inline constexpr int32_t decrypt_chunk_bytes = 1048576;
inline constexpr int32_t decrypt_buffer_bytes = decrypt_chunk_bytes + 64;

// Opens the path read-write (no link followed, close-on-exec) and maps the whole file shared.
// Returns 0 with the descriptor, the mapping and the status stored; -1 with nothing left open.
inline constexpr int capability_bytes = 64;

// What one decryption wrote, for the checks that follow it: which file it was and what it was
// found with (mode, owner, file capability), its plaintext size and, in a build that checks
// packages, its plaintext's SHA-256.
struct decrypted_file {
  dev_t device;
  ino_t inode;
  mode_t mode;
  uid_t uid;
  gid_t gid;
  int capability_length;  // 0 for none
  unsigned char capability[capability_bytes];
  int64_t size;
  unsigned char sha256[32];
  // On a failure: whether the last block's padding was wrong, as a file sealed under another
  // key almost always fails.
  bool invalid_padding;
};

int map_file_rw(const char* path, int* fd_out, unsigned char** map_out, struct stat* status);

// Replaces the file's ciphertext with its plaintext and cuts the file to the plaintext length,
// under the key and IV of the slots. Returns 0, or -1 after reporting why. A file that cannot
// be decrypted is left unchanged.
int decrypt_file_in_place(const char* path);

// The same under `keys` for the entry `name` of the directory `dir_fd` (AT_FDCWD: `name` is a
// path), which must be a regular file, not a link, on the filesystem `device`; anything else
// is reported and left alone. `path` names the file in messages and decides the image-trailer
// rule. On success `out` holds what was written, with the plaintext's SHA-256 when `digest` is
// a context to digest it in (null: nothing is digested).
int decrypt_file_at(int dir_fd, const char* name, const char* path, dev_t device, key_material keys,
                    EVP_MD_CTX* digest, decrypted_file* out);

// The package image: a regular file on the filesystem `device`. A special file is not opened.
int decrypt_image_at(const char* path, dev_t device, key_material keys, EVP_MD_CTX* digest,
                     decrypted_file* out);

// The image-trailer rule of this device: a trailer when the package verifier is absent.
bool device_expects_image_trailer();
