// Every entry of a package as it stands on this host, in the device's terms: what the manifest
// records of it when sealing, and what verify compares with the manifest.
#pragma once

#include <stdint.h>
#include <sys/stat.h>

#include <string>
#include <vector>

#include "seal/manifest.h"
#include "seal/listing.h"
#include "seal/seal_options.h"

struct standing_entry {
  std::string name;  // in the manifest: "setup", "setup/<path>" or "flash.bin"
  std::string path;  // on this host
  struct stat status;
  bool control = false;  // kept as it stands: a control file, or below a control directory
};

// The root, every entry of the listing, everything below a control directory, and the image.
// Returns "" or why the tree cannot be listed.
std::string package_entries(const package_listing& listing, std::vector<standing_entry>* out);

// What the manifest records of `entry`: its type, mode, owner, link target, device number,
// capability and, with `all_xattrs`, every other extended attribute; a plain file's digest is
// read here, a payload file's content is the sealing's to give. Returns "" or why not.
std::string describe_entry(const standing_entry& entry, bool all_xattrs,
                           const owner_override& owner, manifest_entry* out);

// The same description as the shared comparison takes it; the pointers go into `described`
// and `sha256`, which must outlive the result.
observed_entry observed_from(const manifest_entry& described, unsigned char* sha256);

// "UID:GID" as --owner takes it; false when it is not that.
bool parse_owner(const std::string& text, owner_override* out);
