// Signed packages. A build with a signing key checks, before the hand-over, that the package
// is exactly what the release team signed: first the manifest and its signatures under the
// built-in keys (here), then every entry the walk meets against the manifest (authenticity.h).
//
// Whether a build checks packages is decided here, when it is compiled: a build without a
// signing key gets the empty record and the inline stand-ins below and carries none of the
// checks (nor, since it hands the decryptor no digest context, any of the digest code).
#pragma once

#include "base/crypto_library.h"
#include "base/holders.h"
#include "manifest/entry_check.h"
#include "manifest/manifest_format.h"

#ifndef UNSEAL_SIGNED
#define UNSEAL_SIGNED 0
#endif

struct unseal_run;

// Only a build that checks packages looks below a control directory.
inline constexpr bool checks_packages = UNSEAL_SIGNED != 0;

#if UNSEAL_SIGNED

// The run's signed manifest, from load_signed_manifest to the end of the run, and the tally
// of what the walk met. The tally points at `parsed`, so the record stays where it was made.
struct signed_package {
  heap_memory text;    // the manifest's plaintext; the records point into it
  heap_memory table;   // the records
  heap_memory states;  // the tally's, one per record
  parsed_manifest parsed = {};
  manifest_tally tally = {};
  digest_context digest;  // null until the manifest is loaded: nothing is digested before
  int failures = 0;
};

// Decrypts the manifest and its signature in memory under the run's keys, checks the
// signatures and keeps the manifest's table in the run's package. Returns 0, or -1 after one
// "Package not authentic: ..." line per reason; a manifest that fails on its padding is noted
// in the run as sealed under another key.
int load_signed_manifest(unseal_run* run);
// One "Package not authentic: PATH (REASON)" line, and one failure more.
void not_authentic(signed_package* package, const char* path, const char* reason);
// The context the decryptor digests each file's plaintext into: null until the manifest is
// loaded.
inline EVP_MD_CTX* plaintext_digest(const signed_package& package) {
  return package.digest.get();
}
// Whether the manifest lists an image; a package sealed without one must have none.
inline bool package_lists_image(const signed_package& package) {
  return package.parsed.info.has_image;
}

#else

struct signed_package {};

inline int load_signed_manifest(unseal_run*) {
  return 0;
}
inline void not_authentic(signed_package*, const char*, const char*) {}
inline EVP_MD_CTX* plaintext_digest(const signed_package&) {
  return nullptr;
}
inline bool package_lists_image(const signed_package&) {
  return true;
}

#endif
