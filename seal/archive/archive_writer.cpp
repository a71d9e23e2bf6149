#include "seal/archive/archive_writer.h"

#include <errno.h>
#include <fcntl.h>
#include <linux/limits.h>
#include <stdio.h>
#include <string.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <map>
#include <utility>
#include <vector>

#include "base/hex_digits.h"
#include "base/holders.h"
#include "manifest/entry_check.h"
#include "seal/archive/member_form.h"
#include "base/package_layout.h"
#include "base/shown_name.h"
#include "seal/io/file_io.h"
#include "seal/io/progress.h"
#include "manifest/package_rules.h"
#include "seal/package/own_files.h"

namespace {

// One member as it goes into the archive.
struct member {
  std::string name;                         // "setup", "setup/...", "flash.bin"
  std::string host;                         // where its content and time are on this host
  const manifest_record* record = nullptr;  // null for the package's own files
  const std::string* bytes = nullptr;       // sealing: an own file's content, in memory
  int plain_file = -1;                      // sealing: a payload file's index in the listing
  struct stat status = {};
  bool first_of_link = true;  // tar: the name a hard link's other names point to
  std::string link_to;        // tar: that name, for the others
  bool carries_data = true;   // newc: only the last name of a hard link carries the content
  unsigned cpio_inode = 0;
  unsigned cpio_links = 1;
};

// The attributes a record lists besides its capability, by the device's reading of the list.
bool recorded_xattrs(const manifest_record& record,
                     std::vector<std::pair<std::string, std::string>>* out) {
  if (record.xattrs == nullptr)
    return true;
  char name[XATTR_NAME_MAX + 1];
  for (const char* cursor = first_recorded_xattr(record); cursor != nullptr;) {
    const char* value_hex = nullptr;
    size_t digits = 0;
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

mode_t file_type_of(manifest_kind kind) {
  switch (kind) {
    case manifest_kind::directory:
      return S_IFDIR;
    case manifest_kind::payload:
    case manifest_kind::plain:
      return S_IFREG;
    case manifest_kind::link:
      return S_IFLNK;
    case manifest_kind::char_device:
      return S_IFCHR;
    case manifest_kind::block_device:
      return S_IFBLK;
    case manifest_kind::fifo:
      return S_IFIFO;
    case manifest_kind::socket:
      break;
  }
  return 0;
}

bool is_file(const member& m) {
  return m.record == nullptr || m.record->kind == manifest_kind::payload ||
         m.record->kind == manifest_kind::plain;
}

// `listed`: the entry's status as the listing took it, before the judgment; else it is taken
// now.
bool add_member(const std::string& name, const std::string& host, const manifest_record* record,
                const struct stat* listed, std::vector<member>* members, std::string* err) {
  member m;
  m.name = name;
  m.host = host;
  m.record = record;
  if (listed != nullptr) {
    m.status = *listed;
  } else if (lstat(host.c_str(), &m.status) != 0) {
    return failed(err, host + ": cannot be read (" + errno_text(errno) + ")");
  }
  members->push_back(std::move(m));
  return true;
}

// The members in the order the device's unpacker should meet them: the setup directory, the
// manifest and signature, every other entry by name (a directory's name sorts before all it
// holds) and the image last.
bool list_members(const archive_request& request, std::vector<member>* out, std::string* err) {
  const package_listing& listing = *request.listing;
  const parsed_manifest& manifest = *request.manifest;
  std::map<std::string, const tree_entry*> entries;
  for (const tree_entry& entry : listing.entries)
    entries[package_name(entry.relative)] = &entry;
  const manifest_record* root = find_manifest_record(manifest, manifest_root_name);
  if (root == nullptr)
    return failed(err, "the manifest lists no setup directory");
  std::vector<member> members;
  const sealing_plan* sealing = request.sealing;
  auto add = [&members, &entries, err](const std::string& name, const std::string& host,
                                       const manifest_record* record) {
    auto listed = entries.find(name);
    return add_member(name, host, record,
                      listed == entries.end() ? nullptr : &listed->second->status, &members, err);
  };
  // The package's own files: as they stand in a sealed tree, or this seal's bytes.
  auto add_own = [&](const char* file, const std::string* bytes) {
    std::string name = std::string(manifest_root_name) + "/" + file;
    if (bytes == nullptr)
      return add(name, listing.setup_dir + "/" + file, nullptr);
    member m;
    m.name = name;
    m.bytes = bytes;
    m.status.st_mode = S_IFREG | 0644;
    m.status.st_nlink = 1;
    m.status.st_mtim.tv_sec = sealing->own_files_time;
    members.push_back(std::move(m));
    return true;
  };
  bool is_signed = sealing != nullptr ? !sealing->signature.empty() : listing.has_signature;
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
    if (strcmp(record.name, manifest_image_name) == 0) {
      image = &record;
      continue;
    }
    if (entries.find(record.name) == entries.end())
      return failed(err, shown_name(record.name) + ": in the manifest, but not in the package");
    if (!add(record.name, host_path(listing, record.name), &record))
      return false;
  }
  if (image != nullptr && !add(manifest_image_name, listing.image, image))
    return false;
  if (sealing != nullptr) {
    // The payload comes from each file's plaintext; its names are the listing's.
    for (member& m : members) {
      if (m.record == nullptr || m.record->kind != manifest_kind::payload)
        continue;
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
  for (size_t i = 0; i < members.size(); ++i) {
    const member& m = members[i];
    bool linked = sealing == nullptr ? is_file(m) && m.status.st_nlink > 1 : m.plain_file >= 0;
    if (linked && sealing == nullptr)
      links[{m.status.st_dev, m.status.st_ino}].push_back(i);
    else if (linked)
      links[{0, static_cast<ino_t>(m.plain_file)}].push_back(i);
  }
  unsigned inode = 0;
  for (member& m : members)
    m.cpio_inode = ++inode;
  for (const auto& link : links) {
    const std::vector<size_t>& names = link.second;
    for (size_t k = 0; k < names.size(); ++k) {
      member& m = members[names[k]];
      m.first_of_link = k == 0;
      if (k > 0)
        m.link_to = members[names[0]].name;
      m.carries_data = k + 1 == names.size();
      m.cpio_inode = members[names[0]].cpio_inode;
      m.cpio_links = static_cast<unsigned>(names.size());
    }
  }
  *out = std::move(members);
  return true;
}

// The member as the manifest records it; for the package's own files, mode 0644 and the
// owner every member gets. A file's size is set as its content is opened.
bool form_of(const archive_request& request, const member& m, member_form* out, std::string* err) {
  const manifest_record* record = m.record;
  out->name = m.name;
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
    std::vector<std::pair<std::string, std::string>> xattrs;
    if (!recorded_xattrs(*record, &xattrs))
      return failed(err, shown_name(m.name) + ": its recorded attributes cannot be read");
    std::sort(xattrs.begin(), xattrs.end());
    out->xattrs.insert(out->xattrs.end(), xattrs.begin(), xattrs.end());
  }
  out->inode = m.cpio_inode;
  out->links = m.cpio_links;
  return true;
}

// Writes `bytes` to the archive's temporary.
bool put(int fd, const std::string& bytes, const std::string& path, std::string* err) {
  return write_all(fd, reinterpret_cast<const unsigned char*>(bytes.data()), bytes.size()) ||
         failed(err, path + ": cannot be written (" + errno_text(errno) + ")");
}

bool put_headers(const archive_request& request, const member_form& form, int fd,
                 const std::string& path, std::string* err) {
  std::string headers;
  bool made = request.format == archive_format::tar ? tar_member_headers(form, &headers, err)
                                                    : newc_member_header(form, &headers, err);
  return made && put(fd, headers, path, err);
}

// The identity the file of a member had when the listing met it, or, for the package's own
// files, before the manifest was read.
file_identity expected_identity(const archive_request& request, const member& m) {
  auto standing = request.standing.find(m.name);
  if (standing != request.standing.end())
    return standing->second.identity;
  file_identity listed;
  listed.device = m.status.st_dev;
  listed.inode = m.status.st_ino;
  listed.size = m.status.st_size;
  listed.change_time = m.status.st_ctim;
  return listed;
}

// The content of one file member, read from the tree: it must still be the file that was
// listed. A payload file's content is decrypted on the way, for the judgment.
bool write_content(const archive_request& request, const member& m, member_form* form, int out,
                   const std::string& out_path, archive_contents* contents, std::string* err) {
  unique_fd fd(open(m.host.c_str(), O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC));
  if (!fd)
    return failed(err, m.host + ": cannot be opened (" + errno_text(errno) + ")");
  struct stat now;
  if (fstat(fd.get(), &now) != 0)
    return failed(err, m.host + ": cannot be read (" + errno_text(errno) + ")");
  file_identity opened{now.st_dev, now.st_ino, now.st_size, now.st_ctim};
  if (!S_ISREG(now.st_mode) || !same_identity(opened, expected_identity(request, m)))
    return failed(err, m.host + ": changed since it was listed; nothing was packed");
  contents->copied[m.name] = opened;
  bool tar_link = request.format == archive_format::tar && !m.first_of_link;
  bool data = request.format == archive_format::tar ? !tar_link : m.carries_data;
  if (tar_link) {
    form->hard_link = true;
    form->link = m.link_to;
  }
  form->size = data ? now.st_size : 0;
  if (!put_headers(request, *form, out, out_path, err))
    return false;
  if (!data)
    return true;
  // The sealed part of a payload file: all of it, but for the image's trailer.
  bool sealed = m.record != nullptr && m.record->kind == manifest_kind::payload;
  int64_t trailer = sealed && m.name == manifest_image_name && request.manifest->info.image_trailer
                        ? image_trailer_length
                        : 0;
  int64_t sealed_end = now.st_size - trailer;
  piece_stream opening;
  std::string problem;
  bool opens = false;
  if (sealed) {
    opens = check_sealed_size(now.st_size, trailer, &problem) &&
            start_piece_stream(request.key, &opening, &problem);
  }
  stream_buffers* buffers = request.buffers;
  int64_t done = 0;
  while (done < now.st_size) {
    if (interruption_pending())
      return failed(err, "interrupted");
    int64_t left = now.st_size - done;
    size_t want =
        left < static_cast<int64_t>(io_chunk_bytes) ? static_cast<size_t>(left) : io_chunk_bytes;
    ssize_t got = read_full(fd.get(), buffers->sealed, want);
    if (got < 0)
      return failed(err, m.host + ": cannot be read (" + errno_text(errno) + ")");
    if (static_cast<size_t>(got) != want)
      return failed(err, m.host + ": changed since it was listed; nothing was packed");
    if (!write_all(out, buffers->sealed, static_cast<size_t>(got)))
      return failed(err, out_path + ": cannot be written (" + errno_text(errno) + ")");
    int64_t sealed_here = std::min<int64_t>(got, std::max<int64_t>(0, sealed_end - done));
    if (opens && sealed_here > 0)
      opens = feed_piece_stream(&opening, buffers->sealed, static_cast<size_t>(sealed_here),
                                buffers, &problem);
    if (sealed && request.shown != nullptr)
      request.shown->advance(got);
    done += got;
  }
  size_t padding = request.format == archive_format::tar ? tar_padding_bytes(now.st_size)
                                                         : newc_padding_bytes(now.st_size);
  if (!put(out, std::string(padding, '\0'), out_path, err))
    return false;
  if (!sealed)
    return true;
  if (request.shown != nullptr)
    request.shown->finish_file(now.st_size);
  written_file& content = contents->payload[m.name];
  content.identity = opened;
  stream_totals totals;
  if (opens && finish_piece_stream(&opening, buffers, &totals, &problem)) {
    content.plain_bytes = totals.plain_bytes;
    content.sha256_hex = totals.sha256_hex;
  } else {
    content.problem = problem;
  }
  return true;
}

// A member of this seal's own making: an own file's bytes, or a payload file sealed from its
// plaintext as it is written, which must still be what the first reading found.
bool write_sealed(const archive_request& request, const member& m, member_form* form, int out,
                  const std::string& out_path, archive_contents* contents, std::string* err) {
  const sealing_plan& plan = *request.sealing;
  bool tar_link = request.format == archive_format::tar && !m.first_of_link;
  bool data = request.format == archive_format::tar ? !tar_link : m.carries_data;
  if (tar_link) {
    form->hard_link = true;
    form->link = m.link_to;
  }
  const stream_totals* plain =
      m.plain_file < 0 ? nullptr : &plan.plain[static_cast<size_t>(m.plain_file)];
  bool image = m.name == manifest_image_name;
  const unsigned char* trailer = image ? plan.trailer : nullptr;
  int64_t size = m.bytes != nullptr ? static_cast<int64_t>(m.bytes->size())
                                    : sealed_file_bytes(plain->plain_bytes, trailer != nullptr);
  form->size = data ? size : 0;
  if (!put_headers(request, *form, out, out_path, err))
    return false;
  if (plain != nullptr) {
    written_file& content = contents->payload[m.name];
    content.plain_bytes = plain->plain_bytes;
    content.sha256_hex = plain->sha256_hex;
  }
  if (!data)
    return true;
  if (m.bytes != nullptr) {
    return put(
        out,
        *m.bytes + std::string(request.format == archive_format::tar ? tar_padding_bytes(size)
                                                                     : newc_padding_bytes(size),
                               '\0'),
        out_path, err);
  }
  int in = plan.plain_fds[static_cast<size_t>(m.plain_file)];
  stream_totals sealed;
  std::string problem;
  if (lseek(in, 0, SEEK_SET) != 0 || !seal_stream(in, out, *request.key, trailer, request.buffers,
                                                  request.shown, &sealed, &problem)) {
    return failed(err,
                  shown_name(m.host) + ": " +
                      (problem.empty() ? "cannot be read (" + errno_text(errno) + ")" : problem));
  }
  if (sealed.plain_bytes != plain->plain_bytes || sealed.sha256_hex != plain->sha256_hex)
    return failed(err, shown_name(m.host) + ": changed while it was sealed");
  if (request.shown != nullptr)
    request.shown->finish_file(plain->plain_bytes);
  return put(out,
             std::string(request.format == archive_format::tar ? tar_padding_bytes(size)
                                                               : newc_padding_bytes(size),
                         '\0'),
             out_path, err);
}

bool write_members(const archive_request& request, const std::vector<member>& members, int fd,
                   const std::string& path, archive_contents* contents, std::string* err) {
  for (const member& m : members) {
    if (interruption_pending())
      return failed(err, "interrupted");
    member_form form;
    if (!form_of(request, m, &form, err))
      return false;
    if (m.bytes != nullptr || m.plain_file >= 0) {
      if (!write_sealed(request, m, &form, fd, path, contents, err))
        return false;
    } else if (is_file(m)) {
      if (!write_content(request, m, &form, fd, path, contents, err))
        return false;
    } else if (!put_headers(request, form, fd, path, err)) {
      return false;
    }
  }
  return put(fd, request.format == archive_format::tar ? tar_end_of_archive() : newc_trailer(),
             path, err);
}

bool stopped(const std::string& path, std::string* err) {
  return failed(err, "interrupted; nothing was written to " + path);
}

}  // namespace

written_files standing_files_of(const package_listing& listing) {
  written_files standing;
  for (const char* file : {manifest_file_name, signature_file_name}) {
    file_identity identity;
    if (identity_of(listing.setup_dir + "/" + file, &identity))
      standing[std::string(manifest_root_name) + "/" + file].identity = identity;
  }
  file_identity image;
  if (!listing.image.empty() && identity_of(listing.image, &image))
    standing[manifest_image_name].identity = image;
  return standing;
}

bool write_package_archive(const std::string& path, const archive_request& request,
                           archive_file* out, archive_contents* contents, std::string* err) {
  std::vector<member> members;
  if (!list_members(request, &members, err) || !claim_work_directory(path, &out->work, err))
    return false;
  out->path = path;
  size_t slash = path.rfind('/');
  out->temporary =
      out->work.path + "/" + (slash == std::string::npos ? path : path.substr(slash + 1));
  unique_fd fd(open(out->temporary.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0644));
  if (!fd)
    return failed(err, path + ": cannot write beside it (" + errno_text(errno) + ")");
  if (!write_members(request, members, fd.get(), out->temporary, contents, err))
    return interruption_pending() ? stopped(path, err) : false;
  if (fsync(fd.get()) != 0)
    return failed(err, out->temporary + ": cannot be synced (" + errno_text(errno) + ")");
  if (close(fd.release()) != 0)
    return failed(err, out->temporary + ": cannot be written (" + errno_text(errno) + ")");
  return !interruption_pending() || stopped(path, err);
}

bool commit_package_archive(archive_file* archive, std::string* err) {
  if (interruption_pending())
    return stopped(archive->path, err);
  // Never over a file that is there: an archive appears whole, or not at all.
  if (renameat2(AT_FDCWD, archive->temporary.c_str(), AT_FDCWD, archive->path.c_str(),
                RENAME_NOREPLACE) != 0) {
    return failed(err, archive->path + ": cannot be written (" + errno_text(errno) + ")");
  }
  std::string directory = directory_of(archive->path);
  return sync_directory(directory) ||
         failed(err, directory + ": cannot be synced (" + errno_text(errno) + ")");
}
