/*
 * Answers the calls of a package_source from the local filesystem. host_source stores the two
 * paths and points to the host_calls table; each call then turns an entry's name into a host path
 * with host_path and works on that. Nothing is cached between calls, so a later call sees changes
 * made to the tree meanwhile. Statuses and attributes are those of a link itself, not of its
 * target.
 */
#include "seal/package/package_source.h"

#include <dirent.h>
#include <errno.h>
#include <fcntl.h>
#include <limits.h>
#include <string.h>
#include <sys/xattr.h>
#include <unistd.h>

#include <algorithm>

#include "base/file_digest.h"
#include "base/hex_digits.h"
#include "base/holders.h"
#include "base/package_layout.h"
#include "base/shown_name.h"
#include "manifest/entry_check.h"
#include "manifest/manifest_format.h"
#include "seal/io/file_io.h"
#include "seal/io/hex_text.h"

namespace {

// Any name but the image's must begin with manifest_root_name, which is cut off unchecked. With
// setup_dir "/srv/tree", "setup/bin/tool" gives "/srv/tree/bin/tool" and "setup" gives
// "/srv/tree". The minus one leaves out the literal's closing zero.
std::string host_path(const package_source& source, const std::string& name) {
  if (name == manifest_image_name)
    return source.image;
  return source.setup_dir + name.substr(sizeof manifest_root_name - 1);
}

bool host_status(const package_source& source, const std::string& name, struct stat* out,
                 std::string* err) {
  return lstat(host_path(source, name).c_str(), out) == 0 ||
         failed(err, "cannot read its status (" + errno_text(errno) + ")");
}

// Fails only if the directory cannot be opened. A child whose status cannot be read is still
// listed, with `problem` set, so the caller has to look at that field before using `status`. The
// order is whatever readdir gives.
bool host_children(const package_source& source, const std::string& name,
                   std::vector<source_child>* out, std::string* err) {
  std::string dir = host_path(source, name);
  dir_stream directory(opendir(dir.c_str()));
  if (!directory) {
    return failed(err, shown_name(dir) + ": cannot open the directory (" + errno_text(errno) + ")");
  }
  out->clear();
  while (struct dirent* entry = readdir(directory.get())) {
    std::string child = entry->d_name;
    if (child == "." || child == "..")
      continue;
    source_child found{child, {}, ""};
    if (lstat((dir + "/" + child).c_str(), &found.status) != 0) {
      found.problem =
          shown_name(dir + "/" + child) + ": cannot read its status (" + errno_text(errno) + ")";
    }
    out->push_back(found);
  }
  return true;
}

bool host_target(const package_source& source, const std::string& name, std::string* out,
                 std::string* err) {
  char target[PATH_MAX];
  ssize_t got = readlink(host_path(source, name).c_str(), target, sizeof target);
  if (got < 0)
    return failed(err, "cannot read the link (" + errno_text(errno) + ")");
  // readlink writes no closing zero, so the length must come from its result.
  out->assign(target, static_cast<size_t>(got));
  return true;
}

// `others` may be null when only the capability is wanted. The capability comes back as "" when
// the attribute is absent.
bool host_attributes(const package_source& source, const std::string& name, std::string* capability,
                     std::vector<std::pair<std::string, std::string>>* others, std::string* err) {
  std::string path = host_path(source, name);
  char value[256];
  ssize_t length = lgetxattr(path.c_str(), capability_attribute_name, value, sizeof value);
  *capability = length > 0 ? std::string(value, static_cast<size_t>(length)) : "";
  if (others == nullptr)
    return true;
  others->clear();
  // Static to keep 128 KiB off the stack. All calls share these buffers, so two threads must not
  // be in here at once.
  static char names[65536];
  static char attribute[65536];
  ssize_t listed = llistxattr(path.c_str(), names, sizeof names);
  // A filesystem without extended attributes counts as having none: the result is true and
  // `others` stays empty.
  if (listed < 0)
    return errno == ENOTSUP ||
           failed(err, "cannot list its attributes (" + errno_text(errno) + ")");
  // The list is a run of zero-terminated names. After "user.a" the next one starts 6 + 1 = 7 bytes
  // further on.
  for (ssize_t at = 0; at < listed; at += static_cast<ssize_t>(strlen(names + at)) + 1) {
    // Already returned through `capability`.
    if (strcmp(names + at, capability_attribute_name) == 0)
      continue;
    ssize_t size = lgetxattr(path.c_str(), names + at, attribute, sizeof attribute);
    if (size < 0) {
      return failed(err, "cannot read its attribute " + std::string(names + at) + " (" +
                             errno_text(errno) + ")");
    }
    // Values may hold zero bytes, so they are stored by length.
    others->emplace_back(names + at, std::string(attribute, static_cast<size_t>(size)));
  }
  // Sorted by name, so that the result does not depend on the order in which the filesystem lists
  // them.
  std::sort(others->begin(), others->end());
  return true;
}

bool host_text(const package_source& source, const std::string& name, const key_pair& key,
               int64_t largest, std::string* out, std::string* err) {
  return open_text(host_path(source, name), key, largest, out, err);
}

// With a key the file is read as a sealed stream. Without one it is hashed as it stands; then
// trailer_bytes, buffers and shown go unused, and only plain_bytes and sha256_hex of `out` are
// filled.
bool host_content(const package_source& source, const std::string& name, const key_pair* key,
                  int64_t trailer_bytes, stream_buffers* buffers, progress* shown,
                  stream_totals* out, std::string* err) {
  std::string path = host_path(source, name);
  if (key != nullptr)
    return read_file_stream(path, trailer_bytes, key, buffers, shown, out, err);
  unsigned char digest[file_sha256_bytes];
  // The path is relative to the current directory unless absolute, as in the other calls; AT_FDCWD
  // says so.
  if (sha256_of_file_at(AT_FDCWD, path.c_str(), digest, &out->plain_bytes) != 0)
    return failed(err, "cannot read (" + errno_text(errno) + ")");
  out->sha256_hex = hex_text(digest, sizeof digest);
  return true;
}

bool host_padding(const package_source& source, const std::string& name, const key_pair& key,
                  int64_t trailer_bytes, std::string* err) {
  return check_padding(-1, host_path(source, name), trailer_bytes, key, nullptr, nullptr, err);
}

bool host_end(const package_source& source, const std::string& name, std::string* out) {
  return read_file_end(host_path(source, name), image_trailer_length, out);
}

// Filled by position, so the order must match the members of source_calls. The table has static
// storage, which keeps the pointer in a package_source valid for as long as the program runs.
constexpr source_calls host_calls = {host_path,    host_status,     host_children,
                                     host_target,  host_attributes, host_text,
                                     host_content, host_padding,    host_end};

}  // namespace

// Opens and checks nothing: a wrong path first shows when a call is made.
package_source host_source(const std::string& setup_dir, const std::string& image) {
  package_source source;
  source.calls = &host_calls;
  source.setup_dir = setup_dir;
  source.image = image;
  return source;
}
