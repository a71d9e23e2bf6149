// A sealed package's manifest as verify, sign and inspect read it: through the parser the
// device uses.
#pragma once

#include <string>
#include <vector>

#include "base/holders.h"
#include "manifest/manifest_format.h"
#include "seal/key_file.h"
#include "seal/listing.h"
#include "seal/manifest.h"

// The text and the shared parser's records, which point into it.
struct verified_manifest {
  std::string text;         // as it was signed
  std::string parsed_text;  // the same, which the parser splits in place
  parsed_manifest parsed = {};
  heap_memory records;
  std::vector<bool> met;  // per record: an entry of the package answered it
};

// Compares one entry of the package with its record, as the device does: "" when they agree,
// else what differs.
std::string entry_problem(verified_manifest* manifest, const std::string& name,
                          const manifest_entry& described, const std::string& path);
// 0, or -1 with why the manifest cannot be read in `problem`.
int read_verified_manifest(const package_listing& listing, const key_pair& key,
                           verified_manifest* out, std::string* problem);
// The manifest of a package that must have one, for sign and inspect: 0, or -1 after a message.
int open_package_manifest(const package_listing& listing, const key_pair& key,
                          verified_manifest* out);
