// The public keys a signed device build checks packages with, and the rules it holds signed
// packages to; generated at configure time.
#pragma once

#include <stddef.h>
#include <stdint.h>

struct trusted_signing_key {
  char id[17];  // 16 hex digits: the start of the SHA-256 of the DER
  const unsigned char* der;
  size_t der_bytes;
};

extern const trusted_signing_key trusted_signing_keys[];
extern const size_t trusted_signing_key_count;  // 0: packages are not checked
extern const char trusted_signing_key_ids[];    // comma-separated
extern const uint32_t device_security_version;
extern const char device_compatible[];  // "": any model
// How many signatures by distinct trusted keys a package needs: 1 unless set higher.
extern const size_t device_signatures_required;
