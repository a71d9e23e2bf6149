// Signed packages. A build with a signing key checks, before the hand-over, that the package
// is exactly what the release team signed: the manifest's signature under the built-in key,
// then every file's plaintext size and SHA-256 as the walk decrypts it.
//
// Whether a build checks packages is decided here, and only here, when it is compiled: a
// build without a signing key gets the inline stand-ins below and carries none of the checks.
#pragma once

#include <stdint.h>
#include <sys/stat.h>

#include "decrypt/decrypt_file.h"
#include "decrypt/key_material.h"
#include "base/package_layout.h"
#include "manifest/manifest_format.h"
#include "manifest/package_rules.h"

#ifndef UNSEAL_SIGNED
#define UNSEAL_SIGNED 0
#endif

#if UNSEAL_SIGNED

// Every decryption hands its record here, a failed one null, to be compared with its manifest
// entry. Returns the entry the file met, -1 for none.
long check_decrypted_file(const char* path, const decrypted_file* file);

// The decryptor digests each file's plaintext as it writes it.
void begin_file_digest();
void digest_plaintext(const unsigned char* bytes, int length);
void finish_file_digest(unsigned char* sha256);

// Decrypts the manifest and its signature in memory under `keys`, checks the signature and
// keeps the manifest's table. Returns 0, or -1 after one "Package not authentic: ..." line per
// reason.
int load_signed_manifest(key_material keys);
// Whether the manifest lists an image; a package sealed without one must have none.
bool package_lists_image();
void check_image_absent();
// The walk shows every entry it does not decrypt: each directory it enters (the root too),
// and the control files, links and special files it leaves alone, a control directory with
// everything below it. `device` is the RAM disk's.
void check_directory(const char* path, const struct stat& status);
void check_kept_entry(int dir_fd, const char* name, const char* path, const struct stat& status,
                      bool control, dev_t device);
// An entry of the directory `path` whose own path would not fit, which the walk cannot even
// look at: a signed package holds none.
void check_too_long_entry(const char* path, const char* name);
// The other names of a hard-linked file, which is decrypted once: the entry its first name met.
void check_other_name(const char* path, long first_entry, const struct stat& status);
// After the walk and the image: every entry met, nothing else found, the scripts regular
// files of the manifest. Returns 0, or -1 after one line per reason.
int finish_authenticity_check();

#else

inline long check_decrypted_file(const char*, const decrypted_file*) {
  return -1;
}
inline void begin_file_digest() {}
inline void digest_plaintext(const unsigned char*, int) {}
inline void finish_file_digest(unsigned char*) {}
inline int load_signed_manifest(key_material) {
  return 0;
}
inline bool package_lists_image() {
  return true;
}
inline void check_image_absent() {}
inline void check_directory(const char*, const struct stat&) {}
inline void check_kept_entry(int, const char*, const char*, const struct stat&, bool, dev_t) {}
inline void check_too_long_entry(const char*, const char*) {}
inline void check_other_name(const char*, long, const struct stat&) {}
inline int finish_authenticity_check() {
  return 0;
}

#endif
