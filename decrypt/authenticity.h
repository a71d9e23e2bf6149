// Signed packages. A build with a signing key checks, before the hand-over, that the package
// is exactly what the release team signed: the manifest's signature under the built-in key,
// then every file's plaintext size and SHA-256 as the walk decrypts it.
#pragma once

#include <stdint.h>

#include "decrypt/package_layout.h"

inline constexpr char signed_manifest_path[] = UNSEAL_SETUP_ROOT "/.fw-manifest";
inline constexpr char signature_path[] = UNSEAL_SETUP_ROOT "/.fw-signature";

// Whether this build checks packages: it was built with a signing key. Fixed when it is
// compiled, so a build without one carries none of the checks.
#ifndef UNSEAL_SIGNED
#define UNSEAL_SIGNED 0
#endif
inline constexpr bool signing_required() {
  return UNSEAL_SIGNED != 0;
}

// Decrypts the manifest and its signature in memory, checks the signature and keeps the
// manifest's table. Returns 0, or -1 after one "Package not authentic: ..." line per reason.
int load_signed_manifest();

// The decryptor digests each file's plaintext as it writes it ...
void begin_file_digest();
void digest_plaintext(const unsigned char* bytes, int length);
// ... and, once the file is decrypted, compares it with its entry.
void note_decrypted_file(const char* path, int64_t size);
// The entry the last decrypted file met, -1 for none.
long last_met_entry();
// The walk and the driver report a file that did not decrypt, and the other names of a
// hard-linked file, which is decrypted once: the entry its first name met.
void note_failed_file(const char* path);
void note_other_name(const char* path, long first_entry);

// After the walk and the image: every entry met, nothing else found. Returns 0, or -1 after
// one line per reason.
int finish_authenticity_check();
