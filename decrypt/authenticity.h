// Signed packages. A build with a signing key checks, before the hand-over, that the package
// is exactly what the release team signed: the manifest's signature under the built-in key,
// then every file's plaintext size and SHA-256 as the walk decrypts it.
//
// Whether a build checks packages is decided here, when it is compiled: a build without a
// signing key gets the empty record and the inline stand-ins below and carries none of the
// checks (nor, since it hands the decryptor no digest context, any of the digest code).
#pragma once

#include <stdint.h>
#include <sys/stat.h>

#include "base/crypto_library.h"
#include "base/holders.h"
#include "base/package_layout.h"
#include "decrypt/decrypt_file.h"
#include "decrypt/key_material.h"
#include "manifest/entry_check.h"
#include "manifest/manifest_format.h"
#include "manifest/package_rules.h"

#ifndef UNSEAL_SIGNED
#define UNSEAL_SIGNED 0
#endif

#if UNSEAL_SIGNED

// The run's signed manifest, from load_signed_manifest to the end of the run. The tally points
// at `parsed`, so the record stays where it was made.
struct signed_package {
  heap_memory text;    // the manifest's plaintext; the records point into it
  heap_memory table;   // the records
  heap_memory states;  // the tally's, one per record
  parsed_manifest parsed = {};
  manifest_tally tally = {};
  digest_context digest;  // null until the manifest is loaded: nothing is digested before
  int failures = 0;
  bool manifest_under_other_key = false;  // the manifest failed on its padding
};

// Decrypts the manifest and its signature in memory under `keys`, checks the signature and
// keeps the manifest's table in `package`. Returns 0, or -1 after one "Package not authentic:
// ..." line per reason.
int load_signed_manifest(signed_package* package, key_material keys);
// The context the decryptor digests each file's plaintext into: null until the manifest is
// loaded.
inline EVP_MD_CTX* plaintext_digest(const signed_package& package) {
  return package.digest.get();
}
// Whether the manifest failed to load on its padding: a package sealed under another key.
inline bool manifest_under_other_key(const signed_package& package) {
  return package.manifest_under_other_key;
}
// Every decryption hands its record here, a failed one null, to be compared with its manifest
// entry. Returns the entry the file met, -1 for none.
long check_decrypted_file(signed_package* package, const char* path, const decrypted_file* file);
// Whether the manifest lists an image; a package sealed without one must have none.
bool package_lists_image(const signed_package& package);
void check_image_absent(signed_package* package);
// The walk shows every entry it does not decrypt: each directory it enters (the root too),
// and the control files, links and special files it leaves alone, a control directory with
// everything below it. `device` is the RAM disk's.
void check_directory(signed_package* package, const char* path, const struct stat& status);
void check_kept_entry(signed_package* package, int dir_fd, const char* name, const char* path,
                      const struct stat& status, bool control, dev_t device);
// An entry of the directory `path` whose own path would not fit, which the walk cannot even
// look at: a signed package holds none.
void check_too_long_entry(signed_package* package, const char* path, const char* name);
// The other names of a hard-linked file, which is decrypted once: the entry its first name met.
void check_other_name(signed_package* package, const char* path, long first_entry,
                      const struct stat& status);
// After the walk and the image: every entry met, nothing else found, the scripts regular
// files of the manifest. Returns 0, or -1 after one line per reason.
int finish_authenticity_check(signed_package* package);

#else

struct signed_package {};

inline int load_signed_manifest(signed_package*, key_material) {
  return 0;
}
inline EVP_MD_CTX* plaintext_digest(const signed_package&) {
  return nullptr;
}
inline bool manifest_under_other_key(const signed_package&) {
  return false;
}
inline long check_decrypted_file(signed_package*, const char*, const decrypted_file*) {
  return -1;
}
inline bool package_lists_image(const signed_package&) {
  return true;
}
inline void check_image_absent(signed_package*) {}
inline void check_directory(signed_package*, const char*, const struct stat&) {}
inline void check_kept_entry(signed_package*, int, const char*, const char*, const struct stat&,
                             bool, dev_t) {}
inline void check_too_long_entry(signed_package*, const char*, const char*) {}
inline void check_other_name(signed_package*, const char*, long, const struct stat&) {}
inline int finish_authenticity_check(signed_package*) {
  return 0;
}

#endif
