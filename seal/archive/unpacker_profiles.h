// What each program that may unpack a release archive on the camera restores when it runs as
// root, and the check that a signed package loses nothing on the way: a signed device compares
// every entry with its manifest, so whatever the unpacker drops makes it refuse the package.
#pragma once

#include <stdint.h>

#include <string>
#include <vector>

#include "manifest/manifest_format.h"
#include "seal/archive/member_form.h"

// Each row is established by unpacking probe archives with `command` as root
// (seal/archive/unpacker_profiles_test.cpp on the host, device/run-emulated unpackers on the
// board's BusyBox 1.35); doc/packages.md has the table.
struct unpacker_profile {
  const char* name;
  // The command line a camera's upgrade path runs, for /bin/sh with $archive and $ramdisk set:
  // the archive received into the RAM disk, and the RAM disk.
  const char* command;
  archive_format reads;   // the one format it unpacks
  bool numeric_owner;     // the owner and group as the member records them by number
  bool maps_owner_names;  // a tar member's user and group name, where /etc/passwd and
                          // /etc/group know it, win over its numbers (pack writes no names)
  bool link_owners;       // a symbolic link's owner too (BusyBox leaves it root's)
  bool special_bits;      // set-user-ID, set-group-ID and sticky
  bool symbolic_links;
  bool hard_links;
  bool device_nodes;
  bool fifos;
  bool capabilities;  // security.capability
  bool other_xattrs;  // every other extended attribute
};

// The profile named `name`, or null.
const unpacker_profile* find_unpacker(const std::string& name);
// The names of every profile, "a|b|c", for the help and a usage error.
std::string unpacker_names();
const char* format_name(archive_format format);

// False with `err` when the unpacker cannot read the format.
bool unpacker_reads(const unpacker_profile& unpacker, archive_format format, std::string* err);

// What of `record` the unpacker would not restore, each as one line naming the entry
// ("setup/bin/ping: its capability, which busybox-tar does not restore"); none when it keeps
// everything. `parent` is the record of its directory (null for none).
std::vector<std::string> unpacker_losses(const unpacker_profile& unpacker,
                                         const manifest_record& record,
                                         const manifest_record* parent);
// The group a symbolic link gets from an unpacker that does not set its owner: the kernel's,
// which is its directory's group when that directory is set-group-ID, else the unpacker's own.
uint32_t group_of_made_link(bool parent_setgid, uint32_t parent_gid);
// What of `record` the format cannot carry, in the same words.
std::vector<std::string> format_losses(archive_format format, const manifest_record& record);
