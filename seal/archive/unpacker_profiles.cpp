/*
 * Holds a fixed table of unpackers and works out from it what a package would lose between its
 * manifest and the unpacked tree. find_unpacker picks a row by name and unpacker_reads matches it
 * with the archive's format. unpacker_losses then compares one manifest record with the row's
 * columns, while format_losses asks what the format itself cannot carry. Both return lines of
 * text, and an empty list means that nothing is lost.
 */
#include "seal/archive/unpacker_profiles.h"

#include <string.h>
#include <sys/stat.h>

#include "seal/io/file_io.h"

namespace {

// As root, each by its command. BusyBox (1.35, Debian's busybox-static) restores no extended
// attribute at all, nor the owner of a symbolic link (it chowns every other entry, never a
// link); its tar gives a member the owner its names have in /etc/passwd and /etc/group unless
// --numeric-owner, which the camera does not give.
constexpr unpacker_profile unpackers[] = {
    {.name = "busybox-tar",
     .command = "tar -xf \"$archive\" -C \"$ramdisk\"",
     .reads = archive_format::tar,
     .numeric_owner = true,
     .maps_owner_names = true,
     .link_owners = false,
     .special_bits = true,
     .symbolic_links = true,
     .hard_links = true,
     .device_nodes = true,
     .fifos = true,
     .capabilities = false,
     .other_xattrs = false},
    {.name = "busybox-cpio",
     .command = "cd \"$ramdisk\" && cpio -idm <\"$archive\"",
     .reads = archive_format::cpio,
     .numeric_owner = true,
     .maps_owner_names = false,
     .link_owners = false,
     .special_bits = true,
     .symbolic_links = true,
     .hard_links = true,
     .device_nodes = true,
     .fifos = true,
     .capabilities = false,
     .other_xattrs = false},
    {.name = "full",
     .command = "tar --numeric-owner --xattrs --xattrs-include='*' -p -xf \"$archive\" -C "
                "\"$ramdisk\"",
     .reads = archive_format::tar,
     .numeric_owner = true,
     .maps_owner_names = false,
     .link_owners = true,
     .special_bits = true,
     .symbolic_links = true,
     .hard_links = true,
     .device_nodes = true,
     .fifos = true,
     .capabilities = true,
     .other_xattrs = true},
};

// A record without other attributes may have either a null pointer or "-" here, and both count as
// none.
bool has_other_xattrs(const manifest_record& record) {
  return record.xattrs != nullptr && strcmp(record.xattrs, "-") != 0;
}

std::string lost(const manifest_record& record, const char* what, const char* by) {
  return std::string(record.name) + ": " + what + ", which " + by + " does not restore";
}

}  // namespace

// The match is exact, case included. The pointer leads into the static table, so it stays valid
// for the whole run and is not the caller's to free.
const unpacker_profile* find_unpacker(const std::string& name) {
  for (const unpacker_profile& unpacker : unpackers) {
    if (name == unpacker.name)
      return &unpacker;
  }
  return nullptr;
}

// Follows the order of the table, with the bar put before each name but the first:
// "busybox-tar|busybox-cpio|full".
std::string unpacker_names() {
  std::string names;
  for (const unpacker_profile& unpacker : unpackers)
    names += (names.empty() ? "" : "|") + std::string(unpacker.name);
  return names;
}

const char* format_name(archive_format format) {
  return format == archive_format::tar ? "tar" : "cpio";
}

bool unpacker_reads(const unpacker_profile& unpacker, archive_format format, std::string* err) {
  return unpacker.reads == format || failed(err, std::string(unpacker.name) + " does not read " +
                                                     format_name(format) + " archives");
}

// The unpacker runs as root, so its own group is 0: a parent of group 50 gives 50 when it is
// set-group-ID and 0 when it is not.
uint32_t group_of_made_link(bool parent_setgid, uint32_t parent_gid) {
  return parent_setgid ? parent_gid : 0;
}

std::vector<std::string> unpacker_losses(const unpacker_profile& unpacker,
                                         const manifest_record& record,
                                         const manifest_record* parent) {
  std::vector<std::string> losses;
  const char* by = unpacker.name;
  bool owned = record.uid != 0 || record.gid != 0;
  // A link the unpacker leaves as it made it: root's, in the group its directory gives.
  bool setgid_parent = parent != nullptr && (parent->mode & S_ISGID) != 0 &&
                       parent->kind == manifest_kind::directory;
  // A link recorded as 0:0 below a set-group-ID directory of group 50 would come out as 0:50, so
  // it counts as a loss, while one recorded as 0:50 does not. With no parent the group is 0.
  uint32_t made_group = group_of_made_link(setgid_parent, parent == nullptr ? 0 : parent->gid);
  bool link_as_made = record.uid == 0 && record.gid == made_group;
  // At most one line is given about the owner: when numeric owners are lost altogether, the
  // narrower one about links would only repeat it.
  if (!unpacker.numeric_owner && owned)
    losses.push_back(lost(record, "its owner", by));
  else if (!unpacker.link_owners && !link_as_made && record.kind == manifest_kind::link)
    losses.push_back(lost(record, "the owner of its symbolic link", by));
  // The mask takes the three bits above the permissions: 04755 leaves 04000 and is reported, 0755
  // leaves 0 and is not.
  if (!unpacker.special_bits && (record.mode & 07000) != 0)
    losses.push_back(lost(record, "its set-user-ID, set-group-ID or sticky bit", by));
  if (!unpacker.symbolic_links && record.kind == manifest_kind::link)
    losses.push_back(lost(record, "the symbolic link", by));
  bool device =
      record.kind == manifest_kind::char_device || record.kind == manifest_kind::block_device;
  // Character and block devices share one column, so an unpacker that restored only one of the two
  // kinds could not be described by it.
  if (!unpacker.device_nodes && device)
    losses.push_back(lost(record, "the device node", by));
  if (!unpacker.fifos && record.kind == manifest_kind::fifo)
    losses.push_back(lost(record, "the FIFO", by));
  if (!unpacker.capabilities && record.capability != nullptr)
    losses.push_back(lost(record, "its capability", by));
  if (!unpacker.other_xattrs && has_other_xattrs(record))
    losses.push_back(lost(record, "its extended attributes", by));
  return losses;
}

// Only cpio can lose something here; for tar the list is empty whatever the record has. A record
// with both a capability and other attributes gives two lines, the capability first.
std::vector<std::string> format_losses(archive_format format, const manifest_record& record) {
  std::vector<std::string> losses;
  if (format != archive_format::cpio)
    return losses;
  if (record.capability != nullptr)
    losses.push_back(std::string(record.name) + ": its capability, which cpio cannot carry");
  if (has_other_xattrs(record))
    losses.push_back(std::string(record.name) +
                     ": its extended attributes, which cpio cannot carry");
  return losses;
}
