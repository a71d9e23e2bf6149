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

// Everything below a control directory of an archive's tree, parents first.
bool add_kept_unpacked(const unpacked_tree& tree, const unpacked_entry& dir,
                       std::vector<standing_entry>* out, std::string* err) {
  for (int32_t at = dir.first_child; at >= 0;) {
    const unpacked_entry& child = tree.entries[static_cast<size_t>(at)];
    at = child.next_sibling;
    standing_entry entry{
        child.name, unpacked_path(tree, child.name), unpacked_status(tree, child), true, &tree,
        &child};
    size_t device_length = sizeof ramdisk_path + entry.name.size();
    if (device_length > static_cast<size_t>(longest_device_path))
      return failed(err, too_long_problem(entry.path, device_length));
    out->push_back(entry);
    if (S_ISDIR(child.mode) && !add_kept_unpacked(tree, child, out, err))
      return false;
  }
  return true;
}

// Everything below a control directory, parents first.
bool add_kept_tree(const std::string& name, const std::string& path,
                   std::vector<standing_entry>* out, std::string* err) {
  dir_stream directory(opendir(path.c_str()));
  if (!directory)
    return failed(err,
                  shown_name(path) + ": cannot open the directory (" + errno_text(errno) + ")");
  std::vector<std::string> children;
  while (struct dirent* entry = readdir(directory.get())) {
    std::string child = entry->d_name;
    if (child != "." && child != "..")
      children.push_back(child);
  }
  for (const std::string& child : children) {
    standing_entry entry{name + "/" + child, path + "/" + child, {}, true};
    size_t device_length = sizeof ramdisk_path + entry.name.size();
    if (device_length > static_cast<size_t>(longest_device_path))
      return failed(err, too_long_problem(entry.path, device_length));
    if (lstat(entry.path.c_str(), &entry.status) != 0) {
      return failed(
          err, shown_name(entry.path) + ": cannot read its status (" + errno_text(errno) + ")");
    }
    out->push_back(entry);
    if (S_ISDIR(entry.status.st_mode) && !add_kept_tree(entry.name, entry.path, out, err))
      return false;
  }
  return true;
}

std::string file_digest(const std::string& path, int64_t* size) {
  unsigned char value[file_sha256_bytes];
  if (sha256_of_file_at(AT_FDCWD, path.c_str(), value, size) != 0)
    return "";
  return hex_text(value, sizeof value);
}

// NAMEHEX=VALUEHEX,... in byte order of the names, the capability aside; "-" for none.
std::string encoded_xattrs(const std::string& path, std::string* problem) {
  static char names[65536];
  static char value[65536];
  ssize_t length = llistxattr(path.c_str(), names, sizeof names);
  if (length < 0) {
    if (errno == ENOTSUP)
      return "-";
    *problem = "cannot list its attributes (" + errno_text(errno) + ")";
    return "";
  }
  std::vector<std::string> listed;
  for (ssize_t at = 0; at < length; at += static_cast<ssize_t>(strlen(names + at)) + 1) {
    if (strcmp(names + at, capability_attribute_name) != 0)
      listed.push_back(names + at);
  }
  std::sort(listed.begin(), listed.end());
  std::string out;
  for (const std::string& name : listed) {
    ssize_t size = lgetxattr(path.c_str(), name.c_str(), value, sizeof value);
    if (size < 0) {
      *problem = "cannot read its attribute " + name + " (" + errno_text(errno) + ")";
      return "";
    }
    out += (out.empty() ? "" : ",") + hex_text(name) + "=" +
           hex_text(std::string(value, static_cast<size_t>(size)));
  }
  return out.empty() ? "-" : out;
}

// describe_entry for an entry of an archive's tree: what the member gave, as the unpacker
// restored it.
bool describe_unpacked(const standing_entry& entry, bool all_xattrs, manifest_entry* out,
                       std::string* err) {
  const unpacked_tree& tree = *entry.tree;
  const unpacked_entry& member = *entry.unpacked;
  const unpacked_extra* extra =
      member.extra < 0 ? nullptr : &tree.extras[static_cast<size_t>(member.extra)];
  out->capability = extra == nullptr ? "" : extra->capability;
  if (all_xattrs) {
    // By name, as encoded_xattrs writes them.
    std::string encoded;
    for (size_t i = 0; extra != nullptr && i < extra->xattrs.size(); ++i) {
      encoded += (encoded.empty() ? "" : ",") + hex_text(extra->xattrs[i].first) + "=" +
                 hex_text(extra->xattrs[i].second);
    }
    out->xattrs = encoded.empty() ? "-" : encoded;
  }
  switch (out->kind) {
    case manifest_kind::plain: {
      const unpacked_file* file =
          member.file < 0 ? nullptr : &tree.files[static_cast<size_t>(member.file)];
      if (file == nullptr || file->reading != file_reading::digested)
        return failed(err, "cannot read (not read from the archive)");
      if (!file->read)
        return failed(err, file->problem);
      out->size = file->plain_bytes;
      out->sha256_hex = hex_text(file->sha256, sizeof file->sha256);
      break;
    }
    case manifest_kind::link:
      out->target = extra == nullptr ? "" : extra->target;
      break;
    case manifest_kind::char_device:
    case manifest_kind::block_device:
      out->device_major = member.device_major;
      out->device_minor = member.device_minor;
      break;
    default:
      break;
  }
  return true;
}

}  // namespace

bool status_of_entry(const package_listing& listing, standing_entry* entry, std::string* err) {
  if (listing.unpacked == nullptr) {
    return lstat(entry->path.c_str(), &entry->status) == 0 ||
           failed(err, "cannot read its status (" + errno_text(errno) + ")");
  }
  entry->tree = listing.unpacked;
  entry->unpacked = find_unpacked(*listing.unpacked, entry->name);
  if (entry->unpacked == nullptr)
    return failed(err, "cannot read its status (no member of the archive)");
  entry->status = unpacked_status(*listing.unpacked, *entry->unpacked);
  return true;
}

bool package_entries(const package_listing& listing, std::vector<standing_entry>* out,
                     std::string* err) {
  auto status_of = [&](standing_entry* entry) {
    std::string problem;
    return status_of_entry(listing, entry, &problem) ||
           failed(err, shown_name(entry->path) + ": " + problem);
  };
  standing_entry root{manifest_root_name, listing.setup_dir, {}, false};
  if (!status_of(&root))
    return false;
  out->push_back(root);
  for (const tree_entry& listed : listing.entries) {
    standing_entry entry{package_name(listed.relative),
                         listing.setup_dir + "/" + listed.relative,
                         {},
                         listed.kind == entry_kind::control_file};
    if (!status_of(&entry))
      return false;
    out->push_back(entry);
    if (!entry.control || !S_ISDIR(entry.status.st_mode))
      continue;
    bool kept = entry.unpacked != nullptr
                    ? add_kept_unpacked(*listing.unpacked, *entry.unpacked, out, err)
                    : add_kept_tree(entry.name, entry.path, out, err);
    if (!kept)
      return false;
  }
  if (!listing.image.empty()) {
    standing_entry image{manifest_image_name, listing.image, {}, false};
    if (!status_of(&image))
      return false;
    out->push_back(image);
  }
  return true;
}

bool describe_entry(const standing_entry& entry, bool all_xattrs, const owner_override& owner,
                    manifest_entry* out, std::string* err) {
  const struct stat& status = entry.status;
  out->kind = kind_of_mode(status.st_mode, entry.control);
  out->mode = status.st_mode & 07777;
  out->uid = owner.set ? owner.uid : status.st_uid;
  out->gid = owner.set ? owner.gid : status.st_gid;
  if (entry.unpacked != nullptr)
    return describe_unpacked(entry, all_xattrs, out, err);
  char value[256];
  ssize_t length = lgetxattr(entry.path.c_str(), capability_attribute_name, value, sizeof value);
  out->capability = length > 0 ? std::string(value, static_cast<size_t>(length)) : "";
  if (all_xattrs) {
    std::string problem;
    out->xattrs = encoded_xattrs(entry.path, &problem);
    if (!problem.empty())
      return failed(err, problem);
  }
  switch (out->kind) {
    case manifest_kind::plain:
      out->sha256_hex = file_digest(entry.path, &out->size);
      if (out->sha256_hex.empty())
        return failed(err, "cannot read (" + errno_text(errno) + ")");
      break;
    case manifest_kind::link: {
      char target[PATH_MAX];
      ssize_t got = readlink(entry.path.c_str(), target, sizeof target);
      if (got < 0)
        return failed(err, "cannot read the link (" + errno_text(errno) + ")");
      out->target.assign(target, static_cast<size_t>(got));
      break;
    }
    case manifest_kind::char_device:
    case manifest_kind::block_device:
      out->device_major = major(status.st_rdev);
      out->device_minor = minor(status.st_rdev);
      break;
    default:
      break;
  }
  return true;
}

observed_entry observed_from(const manifest_entry& described, unsigned char* sha256) {
  observed_entry found = {};
  found.kind = described.kind;
  found.mode = described.mode;
  found.uid = described.uid;
  found.gid = described.gid;
  found.size = described.size;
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
