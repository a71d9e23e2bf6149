/*
 * Turns a package listing into the facts a manifest records. package_entries gathers the entries
 * with their status, describe_entry reads one entry's attributes and content into a
 * manifest_entry, and observed_from presents that as an observed_entry. The first two stop at the
 * first failure and may leave their output partly filled.
 */
#include "seal/package/tree_description.h"

#include <dirent.h>
#include <errno.h>
#include <fcntl.h>
#include <limits.h>
#include <string.h>
#include <sys/sysmacros.h>
#include <sys/xattr.h>
#include <unistd.h>

#include <algorithm>

#include "base/file_digest.h"
#include "base/hex_digits.h"
#include "base/holders.h"
#include "base/shown_name.h"
#include "seal/io/file_io.h"

namespace {

// Everything below a control directory, parents first.
bool add_kept(const package_source& source, const standing_entry& dir,
              std::vector<standing_entry>* out, std::string* err) {
  std::vector<source_child> children;
  if (!source_children(source, dir.name, &children, err))
    return false;
  for (const source_child& child : children) {
    standing_entry entry{dir.name + "/" + child.name, dir.path + "/" + child.name, child.status,
                         true};
    // The limit applies to the name with ramdisk_path in front, so a path that is short enough
    // here can still be refused.
    size_t device_length = sizeof ramdisk_path + entry.name.size();
    if (device_length > static_cast<size_t>(longest_device_path))
      return failed(err, too_long_problem(entry.path, device_length));
    if (!child.problem.empty())
      return failed(err, child.problem);
    // The directory goes in before the recursion, which keeps parents first; the recursion gets
    // the local entry, as a reference into `out` would dangle once the vector grows.
    out->push_back(entry);
    if (S_ISDIR(entry.status.st_mode) && !add_kept(source, entry, out, err))
      return false;
  }
  return true;
}

// NAMEHEX=VALUEHEX,... in byte order of the names, the capability aside; "-" for none.
std::string encoded_xattrs(const std::vector<std::pair<std::string, std::string>>& xattrs) {
  // The order is the caller's; nothing is sorted here. Names "ab" and "cd" with values "1" and ""
  // give "6162=31,6364=". Hex keeps commas and equals signs inside a name or value from being
  // taken for separators.
  std::string out;
  for (const auto& [name, value] : xattrs)
    out += (out.empty() ? "" : ",") + hex_text(name) + "=" + hex_text(value);
  return out.empty() ? "-" : out;
}

}  // namespace

bool status_of_entry(const package_listing& listing, const std::string& name, standing_entry* out,
                     std::string* err) {
  *out = {name, source_path(listing.source, name), {}, false};
  // A status the listing already holds wins; the source is asked only when there is none. The path
  // is filled in before either, so a caller can name the entry on failure.
  return listed_status(listing, name, &out->status) ||
         source_status(listing.source, name, &out->status, err);
}

bool package_entries(const package_listing& listing, std::vector<standing_entry>* out,
                     std::string* err) {
  auto add = [&](const std::string& name, bool control) {
    standing_entry entry;
    std::string problem;
    if (!status_of_entry(listing, name, &entry, &problem))
      return failed(err, shown_name(entry.path) + ": " + problem);
    entry.control = control;
    out->push_back(entry);
    return true;
  };
  // The root comes first, then the listed entries, each control directory followed by what lies
  // below it, and the image last if there is one.
  if (!add(manifest_root_name, false))
    return false;
  for (const tree_entry& listed : listing.entries) {
    if (!add(package_name(listed.relative), listed.kind == entry_kind::control_file))
      return false;
    // A copy: what is kept below it goes into `out`, which may move its entries.
    standing_entry entry = out->back();
    if (entry.control && S_ISDIR(entry.status.st_mode) &&
        !add_kept(listing.source, entry, out, err))
      return false;
  }
  return listing.image.empty() || add(manifest_image_name, false);
}

bool describe_entry(const package_source& source, const standing_entry& entry, bool all_xattrs,
                    const owner_override& owner, manifest_entry* out, std::string* err) {
  const struct stat& status = entry.status;
  out->kind = kind_of_mode(status.st_mode, entry.control);
  // Drops the file type and keeps the permissions with the set-user-ID, set-group-ID and sticky
  // bits: 0104644 becomes 04644.
  out->mode = status.st_mode & 07777;
  out->uid = owner.set ? owner.uid : status.st_uid;
  out->gid = owner.set ? owner.gid : status.st_gid;
  std::vector<std::pair<std::string, std::string>> others;
  // The capability has its own field and is asked for whether or not the other attributes are
  // wanted.
  if (!source_attributes(source, entry.name, &out->capability, all_xattrs ? &others : nullptr,
                         err)) {
    return false;
  }
  if (all_xattrs)
    out->xattrs = encoded_xattrs(others);
  switch (out->kind) {
    case manifest_kind::plain: {
      stream_totals digest;
      if (!source_content(source, entry.name, nullptr, 0, nullptr, nullptr, &digest, err))
        return false;
      // The size comes from the same read as the hash, not from st_size, so the two describe the
      // same bytes.
      out->size = digest.plain_bytes;
      out->sha256_hex = digest.sha256_hex;
      break;
    }
    case manifest_kind::link:
      return source_target(source, entry.name, &out->target, err);
    case manifest_kind::char_device:
    case manifest_kind::block_device:
      out->device_major = major(status.st_rdev);
      out->device_minor = minor(status.st_rdev);
      break;
    // Other kinds need nothing more; fields a kind does not use stay as the caller passed them.
    default:
      break;
  }
  return true;
}

// The result borrows: its pointers lead into `described` and `sha256`, so both must outlive it
// unchanged, and `sha256` must have room for manifest_sha256_bytes.
observed_entry observed_from(const manifest_entry& described, unsigned char* sha256) {
  observed_entry found = {};
  found.kind = described.kind;
  found.mode = described.mode;
  found.uid = described.uid;
  found.gid = described.gid;
  found.size = described.size;
  // The hash pointer stays null unless the text has the full length and decodes, so an entry
  // without content shows no hash.
  if (described.sha256_hex.size() == 2 * manifest_sha256_bytes &&
      decode_hex_bytes(described.sha256_hex.c_str(), sha256, manifest_sha256_bytes)) {
    found.sha256 = sha256;
  }
  found.target = reinterpret_cast<const unsigned char*>(described.target.data());
  found.target_length = described.target.size();
  found.device_major = described.device_major;
  found.device_minor = described.device_minor;
  if (!described.capability.empty()) {
    found.capability = reinterpret_cast<const unsigned char*>(described.capability.data());
    found.capability_length = described.capability.size();
  }
  return found;
}
