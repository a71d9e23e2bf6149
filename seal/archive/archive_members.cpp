/*
 * Turns the manifest and the package listing into the members of an archive. list_members goes
 * first: it settles their order, where each one's content comes from and which names share a file,
 * and keeps that last part in the member's linked form. form_of then starts from that form and
 * adds the time, mode, owner and attributes. A null request.sealing means the tree is already
 * sealed and its files are taken from disk; otherwise the manifest, signature and payload come
 * from the seal in progress.
 */
#include "seal/archive/archive_members.h"

#include <errno.h>
#include <linux/limits.h>
#include <string.h>

#include <algorithm>
#include <map>
#include <utility>

#include "base/hex_digits.h"
#include "base/package_layout.h"
#include "base/shown_name.h"
#include "manifest/entry_check.h"
#include "seal/io/file_io.h"
#include "seal/package/own_files.h"

namespace {

// The attributes a record lists besides its capability, by the device's reading of the list.
bool recorded_xattrs(const manifest_record& record,
                     std::vector<std::pair<std::string, std::string>>* out) {
  if (record.xattrs == nullptr)
    return true;
  char name[XATTR_NAME_MAX + 1];
  for (const char* cursor = first_recorded_xattr(record); cursor != nullptr;) {
    const char* value_hex = nullptr;
    size_t digits = 0;
    // An odd count is refused before it is halved, or 5 digits would pass as 2 bytes and the last
    // digit would be lost.
    if (!next_recorded_xattr(&cursor, name, &value_hex, &digits) || digits % 2 != 0)
      return false;
    std::string value(digits / 2, '\0');
    if (!decode_hex_bytes(value_hex, reinterpret_cast<unsigned char*>(value.data()),
                          static_cast<int>(value.size()))) {
      return false;
    }
    out->emplace_back(name, std::move(value));
  }
  return true;
}

// The file type of each kind, by the order of manifest_kind; a socket has none.
mode_t file_type_of(manifest_kind kind) {
  // Zero is no file type, so form_of can take it as the sign to refuse. A new kind needs an entry
  // at its own index, or later kinds get another's type or read past the end.
  constexpr mode_t types[] = {S_IFDIR, S_IFREG, S_IFREG, S_IFLNK, S_IFCHR, S_IFBLK, S_IFIFO, 0};
  return types[static_cast<size_t>(kind)];
}

}  // namespace

// A null record marks the manifest or the signature, and is tested first because the other tests
// read through the pointer.
bool is_file(const packed_member& m) {
  return m.record == nullptr || m.record->kind == manifest_kind::payload ||
         m.record->kind == manifest_kind::plain;
}

bool list_members(const archive_request& request, std::vector<packed_member>* out,
                  std::string* err) {
  const package_listing& listing = *request.listing;
  const parsed_manifest& manifest = *request.manifest;
  std::map<std::string, const tree_entry*> entries;
  for (const tree_entry& entry : listing.entries)
    entries[package_name(entry.relative)] = &entry;
  const manifest_record* root = find_manifest_record(manifest, manifest_root_name);
  if (root == nullptr)
    return failed(err, "the manifest lists no setup directory");
  // Built aside and moved to out at the end, so a failure leaves out as it was.
  std::vector<packed_member> members;
  const sealing_plan* sealing = request.sealing;
  // Each with its status as the listing took it, before the judgment; else as it is now.
  auto add = [&members, &entries, err](const std::string& name, const std::string& host,
                                       const manifest_record* record) {
    packed_member m;
    m.name = name;
    m.host = host;
    m.record = record;
    auto listed = entries.find(name);
    if (listed != entries.end())
      m.status = listed->second->status;
    else if (lstat(host.c_str(), &m.status) != 0)
      return failed(err, host + ": cannot be read (" + errno_text(errno) + ")");
    members.push_back(std::move(m));
    return true;
  };
  // The package's own files: as they stand in a sealed tree, or this seal's bytes.
  auto add_own = [&](const char* file, const std::string* bytes) {
    std::string name = std::string(manifest_root_name) + "/" + file;
    if (bytes == nullptr)
      return add(name, listing.setup_dir + "/" + file, nullptr);
    // These bytes are in memory, so the status is filled in by hand. The member points into the
    // sealing plan, which must outlive it.
    packed_member m;
    m.name = name;
    m.bytes = bytes;
    m.status.st_mode = S_IFREG | 0644;
    m.status.st_nlink = 1;
    m.status.st_mtim.tv_sec = sealing->own_files_time;
    members.push_back(std::move(m));
    return true;
  };
  bool is_signed = sealing != nullptr ? !sealing->signature.empty() : listing.has_signature;
  // The chain adds the members in archive order and stops at the first failure.
  if (!add(manifest_root_name, listing.setup_dir, root) ||
      !add_own(manifest_file_name, sealing != nullptr ? &sealing->manifest : nullptr) ||
      (is_signed &&
       !add_own(signature_file_name, sealing != nullptr ? &sealing->signature : nullptr))) {
    return false;
  }
  const manifest_record* image = nullptr;
  for (size_t i = 0; i < manifest.count; ++i) {
    const manifest_record& record = manifest.records[i];
    if (&record == root)
      continue;
    // Held back until the loop is done, so that it comes last wherever the manifest lists it.
    if (strcmp(record.name, manifest_image_name) == 0) {
      image = &record;
      continue;
    }
    // What lies below a control directory was not listed, and is taken as it stands.
    struct stat status;
    // Only a missing file gets the message below; any other lstat error falls through to add,
    // which tries again and reports the cause.
    std::string host = host_path(listing, record.name);
    if (entries.find(record.name) == entries.end() && lstat(host.c_str(), &status) != 0 &&
        errno == ENOENT) {
      return failed(err, shown_name(record.name) + ": in the manifest, but not in the package");
    }
    if (!add(record.name, host, &record))
      return false;
  }
  if (image != nullptr && !add(manifest_image_name, listing.image, image))
    return false;
  if (sealing != nullptr) {
    // The payload comes from each file's plaintext; its names are the listing's.
    for (packed_member& m : members) {
      if (m.record == nullptr || m.record->kind != manifest_kind::payload)
        continue;
      // All names of one payload file get the same index, which groups them as links below; a name
      // that matches no file keeps -1.
      for (size_t i = 0; i < listing.files.size(); ++i) {
        std::vector<std::string> names = manifest_names(listing, listing.files[i]);
        if (std::find(names.begin(), names.end(), m.name) != names.end())
          m.plain_file = static_cast<int>(i);
      }
    }
  }
  // Hard links: the names of one file, in archive order. A sealed tree links only the names of
  // one payload file; every other file is copied as it stands, a file of its own.
  std::map<std::pair<dev_t, ino_t>, std::vector<size_t>> links;
  // Groups are keyed by the host's device and inode, or when sealing by 0 and the plaintext index.
  // One call uses just one kind of key, so the two cannot clash.
  for (size_t i = 0; i < members.size(); ++i) {
    const packed_member& m = members[i];
    bool linked = sealing == nullptr ? is_file(m) && m.status.st_nlink > 1 : m.plain_file >= 0;
    if (linked && sealing == nullptr)
      links[{m.status.st_dev, m.status.st_ino}].push_back(i);
    else if (linked)
      links[{0, static_cast<ino_t>(m.plain_file)}].push_back(i);
  }
  uint32_t inode = 0;
  for (packed_member& m : members)
    m.linked.inode = ++inode;
  bool tar = request.format == archive_format::tar;
  for (const auto& link : links) {
    const std::vector<size_t>& names = link.second;
    // With names at indices 3, 5 and 8, tar puts the content on 3 and makes 5 and 8 links to it;
    // newc gives all three inode 4 and a count of 3, with the content on 8. The count is of names
    // in the archive, so a file whose other names lie outside the package gets 1.
    for (size_t k = 0; k < names.size(); ++k) {
      packed_member& m = members[names[k]];
      m.linked.hard_link = tar && k > 0;
      if (m.linked.hard_link)
        m.linked.link = members[names[0]].name;
      m.carries_data = tar ? k == 0 : k + 1 == names.size();
      m.linked.inode = members[names[0]].linked.inode;
      m.linked.links = static_cast<uint32_t>(names.size());
    }
  }
  *out = std::move(members);
  return true;
}

bool form_of(const archive_request& request, const packed_member& m, member_form* out,
             std::string* err) {
  const manifest_record* record = m.record;
  *out = m.linked;
  out->name = m.name;
  // The limit can only lower a time, and the clamp then brings it into range: -5 becomes 0.
  int64_t time = m.status.st_mtim.tv_sec;
  if (request.has_time_limit && time > request.time_limit)
    time = request.time_limit;
  out->time = std::clamp<int64_t>(time, 0, latest_member_time);
  if (record == nullptr) {
    out->mode = S_IFREG | 0644;
    out->uid = request.own_files_owner.uid;
    out->gid = request.own_files_owner.gid;
  } else {
    mode_t type = file_type_of(record->kind);
    if (type == 0)
      return failed(err, shown_name(m.name) + ": a socket, which no archive carries");
    out->mode = type | (record->mode & 07777);
    out->uid = record->uid;
    out->gid = record->gid;
    if (record->kind == manifest_kind::link)
      out->link.assign(reinterpret_cast<const char*>(record->target), record->target_length);
    out->device_major = record->device_major;
    out->device_minor = record->device_minor;
    if (record->capability != nullptr) {
      out->xattrs.emplace_back(capability_attribute_name,
                               std::string(reinterpret_cast<const char*>(record->capability),
                                           record->capability_length));
    }
    if (!recorded_xattrs(*record, &out->xattrs))
      return failed(err, shown_name(m.name) + ": its recorded attributes cannot be read");
    // Sorted once everything is in, because the capability was added ahead of the others and must
    // take its place among them.
    order_xattrs(&out->xattrs);
  }
  return true;
}
