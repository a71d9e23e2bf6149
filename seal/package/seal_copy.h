// Sealing a plain tree into a new directory, which appears only once the package is complete.
#pragma once

#include <string>
#include <vector>

#include "seal/io/key_pair.h"
#include "seal/io/streams.h"
#include "seal/package/listing.h"
#include "seal/package/manifest_writer.h"
#include "seal/package/sealing_options.h"

// What a seal did, for its command to print once.
struct seal_result {
  std::string summary;                // "sealed 7 files (N bytes) into OUTDIR; left alone: ..."
  std::vector<std::string> warnings;  // what the engineer should hear of
};

// `described` holds every entry's metadata, from start_manifest. False with `err` when refused,
// failed or interrupted; nothing is left behind then.
bool seal_copy(const package_listing& listing, const key_pair& key, const sealing_options& options,
               const package_manifest& described, stream_buffers* buffers, seal_result* out,
               std::string* err);
