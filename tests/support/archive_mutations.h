// The one generator of release archives the agreement tests feed through verify and then
// through the camera's own unpacker: random packages sealed and packed by fw-seal as a release
// engineer would, and each archive changed the ways an attacker or a damaged transfer changes
// one: a byte anywhere, every header field in turn, records, blocks and members added, taken
// away or given twice, the headers readers dispute. Case K of a seed is the same whatever the
// count, and the same bytes in every run (every byte is drawn from the seed, but a signed
// package's signature: ECDSA draws its own nonce).
#pragma once

#include <stdint.h>

#include <map>
#include <random>
#include <string>

#include "seal/archive/unpacker_profiles.h"

// The one trailer every generated package is sealed with (the sandboxed device lacks the
// package verifier).
inline constexpr char generated_trailer[] = "0011223344556677";

struct generated_package {
  std::string sealed;   // the sealed package: SEALED/setup and SEALED/flash.bin
  std::string archive;  // pack's archive of it, on this host
  archive_format format = archive_format::tar;
  bool is_signed = false;
  // What an unpacker that keeps everything this package records must make of the archive.
  std::map<std::string, std::string> listing;
};

// A random package drawn from `rng`, sealed (signed by the build's test signing key when
// `is_signed`) and packed by fw-seal for BusyBox's tar or cpio, in `work`.
generated_package generate_package(std::mt19937_64* rng, const std::string& work,
                                   archive_format format, bool is_signed);

struct mutation {
  std::string kind;   // what was done, for a failure
  std::string bytes;  // the archive changed
};
// One change of `archive`; `number` picks the kind of change and the field in turn.
mutation mutate(std::mt19937_64* rng, uint64_t number, archive_format format,
                const std::string& archive);

// The generator for case `number` of `seed`.
std::mt19937_64 case_generator(uint64_t seed, uint64_t number);
