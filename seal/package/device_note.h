// What a device build of fw-unseal says of itself in its version note (the ELF section
// .note.fw-unseal): its version, the AES key's fingerprint and, in a signed build, the keys it
// trusts and the rules it holds packages to. verify --device judges a package by it.
#pragma once

#include <stddef.h>
#include <stdint.h>

#include <string>
#include <vector>

struct device_note {
  std::string text;     // the note as the binary carries it
  std::string version;  // of fw-unseal
  std::string aes_fingerprint;
  bool is_signed = false;
  std::vector<std::string> key_ids;      // of the keys it trusts, in a signed build
  std::vector<std::string> public_keys;  // DER, in a signed build
  uint32_t security_version = 0;
  std::string compatible;          // "" for any model
  size_t signatures_required = 1;  // by distinct ones of its keys
  // Whether its camera has the package verifier, where the build records it: 1 yes, 0 no,
  // -1 not recorded.
  int verifier = -1;
};

// Reads the note of the device binary at `path` (an ELF file of any class and byte order).
// False with `err` when it has none, or one this fw-seal cannot judge by.
bool read_device_note(const std::string& path, device_note* out, std::string* err);
