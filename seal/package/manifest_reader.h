// A sealed package's manifest as verify, sign and inspect read it: through the parser the
// device uses.
#pragma once

#include <string>
#include <vector>

#include "base/holders.h"
#include "manifest/manifest_format.h"
#include "seal/keys/key_file.h"
#include "seal/package/listing.h"
#include "seal/package/manifest_writer.h"
#include "seal/package/tree_description.h"

// The text and the shared parser's records, which point into it.
struct sealed_manifest {
  std::string text;         // as it was signed
  bool decrypted = false;   // the text came out of the file whole, whether it parses or not
  std::string parsed_text;  // the same, which the parser splits in place
  parsed_manifest parsed = {};
  heap_memory records;
  std::vector<bool> met;  // per record: an entry of the package answered it
};

// Compares one entry of the package (`name` in `source`, as `described`) with its record, as
// the device does: "" when they agree, else what differs.
std::string entry_problem(sealed_manifest* manifest, const std::string& name,
                          const manifest_entry& described, const package_source& source);
// `out->text` parsed, as the device parses it; false with `err` when it does not parse.
bool parse_package_manifest(const key_pair& key, sealed_manifest* out, std::string* err);
// The manifest of the package, read and parsed; false with `err` when it cannot be.
bool read_package_manifest(const package_listing& listing, const key_pair& key,
                           sealed_manifest* out, std::string* err);
// The same for a package that must have one (sign, inspect): its absence is a failure too,
// with the path in `err`.
bool open_package_manifest(const package_listing& listing, const key_pair& key,
                           sealed_manifest* out, std::string* err);
