// Every entry of a package as it stands on this host, in the device's terms: what the manifest
// records of it when sealing, and what verify compares with the manifest.
#pragma once

#include <stdint.h>
#include <sys/stat.h>

#include <string>
#include <vector>

#include "seal/package/listing.h"
#include "seal/package/manifest_writer.h"

// The owner that every entry is recorded with (seal --owner), or judged as owned by (verify
// --owner): for a tree that an unprivileged user archives with tar --owner=UID --group=GID
// --numeric-owner.
struct owner_override {
  bool set = false;
  uint32_t uid = 0;
  uint32_t gid = 0;
};

struct standing_entry {
  std::string name;  // in the manifest: "setup", "setup/<path>" or "flash.bin"
  std::string path;  // where messages place it
  struct stat status;
  bool control = false;  // kept as it stands: a control file, or below a control directory
};

// The entry of `name` as the listing's source gives it; false with `err` (which does not name
// the entry) when it has none.
bool status_of_entry(const package_listing& listing, const std::string& name, standing_entry* out,
                     std::string* err);

// The root, every entry of the listing, everything below a control directory, and the image.
// False with `err` when the tree cannot be listed.
bool package_entries(const package_listing& listing, std::vector<standing_entry>* out,
                     std::string* err);

// What the manifest records of `entry`: its type, mode, owner, link target, device number,
// capability and, with `all_xattrs`, every other extended attribute; a plain file's digest is
// read here, a payload file's content is the sealing's to give.
bool describe_entry(const package_source& source, const standing_entry& entry, bool all_xattrs,
                    const owner_override& owner, manifest_entry* out, std::string* err);

// The same description as the shared comparison takes it; the pointers go into `described`
// and `sha256`, which must outlive the result.
observed_entry observed_from(const manifest_entry& described, unsigned char* sha256);
