/*
 * Walks a setup tree through a package_source, sorts its entries by the device's rules and adds
 * the image as one more payload file. list_package does this for paths on this host,
 * list_source_package for a source made elsewhere; both run a lister that fills the caller's
 * package_listing. The tree must be walked before the image is met, because the hard link check
 * looks for the image among the tree's files. The remaining functions turn a listing into
 * statuses, manifest names, host paths and a summary.
 */
#include "seal/package/listing.h"

#include <errno.h>
#include <limits.h>
#include <stdlib.h>

#include <map>
#include <utility>

#include "base/holders.h"
#include "base/shown_name.h"
#include "seal/io/file_io.h"
#include "seal/keys/signing.h"
#include "seal/package/manifest_writer.h"
#include "seal/package/temporary_names.h"

namespace {

struct lister {
  package_listing* out;
  listing_mode mode;
  std::string* err;
  // Device and inode of a file already listed, with its index in out->files; this is how a second
  // hard link is recognised.
  std::map<std::pair<dev_t, ino_t>, size_t> seen{};

  // What the device would refuse: a seal stops here; a judgment names it and goes on, as the
  // device does.
  bool refuse(const std::string& problem) {
    if (mode == listing_mode::seal)
      return failed(err, problem);
    out->problems.push_back(problem);
    return true;
  }

  // The image, met after the tree as a payload file of its own and named `shown`.
  bool meet_image(const struct stat& status, const std::string& shown) {
    // erase both tests for the shared inode and forgets it. A judgment goes on after naming the
    // problem, and with the inode still in `seen` add_file would append the image's path to the
    // tree file's names instead of giving the image a record of its own.
    if (seen.erase({status.st_dev, status.st_ino}) != 0 &&
        (!refuse(shown_name(shown) +
                 ": the image is a hard link of a file of the setup tree, which would be sealed "
                 "once for both; give the image a copy of its own") ||
         mode == listing_mode::seal)) {
      return false;
    }
    add_file(out->image, manifest_image_name, status, true);
    return true;
  }

  // The directory `relative_dir` of the tree ("" for the root) at `dir`, as the device walks
  // it: every entry in the order the source lists them.
  void walk(const std::string& dir, const std::string& relative_dir) {
    std::vector<source_child> children;
    std::string problem;
    if (!source_children(out->source, package_name(relative_dir), &children, &problem)) {
      out->problems.push_back(problem);
      return;
    }
    for (const source_child& child : children) {
      if (!child.problem.empty()) {
        out->problems.push_back(child.problem);
        continue;
      }
      std::string path = dir + "/" + child.name;
      std::string relative = relative_dir.empty() ? child.name : relative_dir + "/" + child.name;
      // meet appends a directory before the walk goes below it, which keeps parents ahead of their
      // contents in `entries`.
      if (meet(relative_dir.empty(), child.name, path, relative, child.status))
        walk(path, relative);
    }
  }

  // One entry of the tree, met by the device's rules: true for a directory to walk.
  bool meet(bool at_top, const std::string& name, const std::string& path,
            const std::string& relative, const struct stat& status) {
    if (reserved(at_top, name, path))
      return false;
    std::string device_path = std::string(setup_root_path) + "/" + relative;
    entry_kind kind =
        classify_entry(is_control_file(device_path.c_str()), status.st_mode, device_path.size());
    tree_entry listed{relative, kind, status, 0};
    // Indexed only where it is kept: an entry the device refuses has no status to hand out.
    if (kind != entry_kind::too_long)
      out->entry_index[package_name(relative)] = out->entries.size();
    // The index stored above is the slot this entry is about to take: with 5 entries listed, it is
    // 5. So a kind other than too_long must append `listed` exactly once, or names would lead to
    // the wrong status.
    switch (kind) {
      case entry_kind::control_file:
        ++out->skipped_control;
        break;
      case entry_kind::link:
        ++out->skipped_links;
        break;
      case entry_kind::special:
        ++out->skipped_special;
        break;
      case entry_kind::too_long:
        out->problems.push_back(too_long_problem(path, device_path.size()));
        return false;
      case entry_kind::directory:
        out->entries.push_back(listed);
        return true;
      case entry_kind::file:
        listed.file = add_file(path, package_name(relative), status, false);
        break;
    }
    out->entries.push_back(listed);
    return false;
  }

  // fw-seal's own names are its own business, never payload.
  bool reserved(bool at_top, const std::string& name, const std::string& path) {
    // The manifest, signature and journal names are reserved at the top alone; deeper down they
    // are classified like other entries. Temporaries are matched at any depth, but only for a
    // seal.
    if (at_top && name == manifest_file_name) {
      out->has_manifest = true;
      return true;
    }
    if (at_top && name == signature_file_name) {
      out->has_signature = true;
      return true;
    }
    if (at_top && name == journal_name) {
      // On the device a record is an entry like any other: judged, it is named as one.
      out->has_journal = true;
      return mode != listing_mode::judge;
    }
    if (mode == listing_mode::seal && is_temporary_name(name)) {
      out->leftovers.push_back(path);
      return true;
    }
    return false;
  }

  // Returns the index in out->files. A second name of a known inode joins the first one's record
  // and adds no bytes: two links to a 10-byte file give one record, two names and 10 in
  // total_bytes.
  size_t add_file(const std::string& path, const std::string& manifest_name,
                  const struct stat& status, bool is_image) {
    auto identity = std::make_pair(status.st_dev, status.st_ino);
    if (auto known = seen.find(identity); known != seen.end()) {
      out->files[known->second].names.push_back(path);
      return known->second;
    }
    seen[identity] = out->files.size();
    payload_file file;
    file.names.push_back(path);
    file.manifest_name = manifest_name;
    file.size = status.st_size;
    file.is_image = is_image;
    out->files.push_back(file);
    out->total_bytes += status.st_size;
    return out->files.size() - 1;
  }
};

}  // namespace

// The slashes go first, because lstat on "link/" would follow the link instead of reporting it. A
// link that cannot be resolved is returned as it stands, and list_package then refuses it, since
// its own lstat finds a link.
std::string resolve_operand(std::string path) {
  path = without_trailing_slashes(path);
  struct stat status;
  char real[PATH_MAX];
  if (lstat(path.c_str(), &status) == 0 && S_ISLNK(status.st_mode) &&
      realpath(path.c_str(), real) != nullptr) {
    return real;
  }
  return path;
}

bool list_package(const std::string& setup_dir, const std::string& image, listing_mode mode,
                  package_listing* out, std::string* err) {
  bool sealing = mode == listing_mode::seal;
  // A seal takes what a link names; a judgment takes the package as it ships, a link too.
  auto operand = [&](const std::string& path) {
    return sealing ? resolve_operand(path) : without_trailing_slashes(path);
  };
  lister walker{out, mode, err};
  struct stat status;
  out->setup_dir = operand(setup_dir);
  out->image = image.empty() ? "" : operand(image);
  out->source = host_source(out->setup_dir, out->image);
  bool found = lstat(out->setup_dir.c_str(), &status) == 0;
  if (!found || !S_ISDIR(status.st_mode)) {
    // errno has a meaning here only when lstat failed, hence `found` is tested first. An operand
    // of the wrong type is a problem, but not a missing one.
    out->operand_missing = !found && errno == ENOENT;
    return walker.refuse(shown_name(setup_dir) + ": not a directory");
  }
  out->setup_status = status;
  walker.walk(out->setup_dir, "");
  if (image.empty())
    return true;

  found = lstat(out->image.c_str(), &status) == 0;
  if (!found || !S_ISREG(status.st_mode)) {
    out->operand_missing = !found && errno == ENOENT;
    return walker.refuse(shown_name(image) + ": the image is not a regular file");
  }
  out->image_status = status;
  char real_setup[PATH_MAX];
  char real_image[PATH_MAX];
  // Both paths are made real first, since a symbolic link in a parent directory could hide that
  // the image lies below the tree.
  if (realpath(out->setup_dir.c_str(), real_setup) == nullptr ||
      realpath(out->image.c_str(), real_image) == nullptr) {
    return walker.refuse("cannot resolve " + shown_name(image) + " (" + errno_text(errno) + ")");
  }
  // The closing slash limits the prefix test to whole components: "/p/setup/" does not match
  // "/p/setup2/flash.bin".
  std::string inside = std::string(real_setup) + "/";
  if (std::string(real_image).rfind(inside, 0) == 0)
    return walker.refuse(shown_name(image) + ": the image lies inside the setup tree");
  return walker.meet_image(status, image);
}

void list_source_package(const package_source& source, package_listing* out) {
  out->source = source;
  out->setup_dir = source.setup_dir;
  out->image_operand = false;
  std::string unused;
  lister walker{out, listing_mode::judge, &unused};
  struct stat status;
  // Unlike list_package, this goes on to the image when the root is unusable, so both problems can
  // be recorded.
  if (!source_status(source, manifest_root_name, &status, &unused) || !S_ISDIR(status.st_mode)) {
    out->problems.push_back(shown_name(out->setup_dir) + ": not a directory");
  } else {
    out->setup_status = status;
    walker.walk(out->setup_dir, "");
  }
  if (source.image.empty())
    return;
  out->image = source.image;
  if (!source_status(source, manifest_image_name, &status, &unused) || !S_ISREG(status.st_mode)) {
    out->problems.push_back(shown_name(out->image) + ": the image is not a regular file");
    return;
  }
  out->image_status = status;
  walker.meet_image(status, out->image);
}

// For the root and the image, `out` is written before the type check, so use it only on true. One
// that was refused before its status was kept has a zeroed mode, which is neither a directory nor
// a regular file.
bool listed_status(const package_listing& listing, const std::string& name, struct stat* out) {
  if (name == manifest_root_name) {
    *out = listing.setup_status;
    return S_ISDIR(out->st_mode);
  }
  if (name == manifest_image_name) {
    *out = listing.image_status;
    return !listing.image.empty() && S_ISREG(out->st_mode);
  }
  auto found = listing.entry_index.find(name);
  if (found == listing.entry_index.end())
    return false;
  *out = listing.entries[found->second].status;
  return true;
}

std::string too_long_problem(const std::string& path, size_t device_length) {
  return shown_name(path) + ": path too long for the device (" + std::to_string(device_length) +
         " characters, " + std::to_string(longest_device_path) + " at most)";
}

std::string package_name(const std::string& relative) {
  return relative.empty() ? std::string(manifest_root_name)
                          : std::string(manifest_root_name) + "/" + relative;
}

std::vector<std::string> manifest_names(const package_listing& listing, const payload_file& file) {
  if (file.is_image)
    return {manifest_image_name};
  std::vector<std::string> names;
  // The paths begin with setup_dir and a slash, as walk builds them. With setup_dir "/p/setup", 8
  // characters, "/p/setup/a/b" is cut at 9 to "a/b" and becomes "setup/a/b".
  for (const std::string& path : file.names)
    names.push_back(package_name(path.substr(listing.setup_dir.size() + 1)));
  return names;
}

std::set<std::string> listed_names(const package_listing& listing) {
  std::set<std::string> names;
  for (const payload_file& file : listing.files) {
    for (const std::string& name : manifest_names(listing, file))
      names.insert(name);
  }
  return names;
}

std::string host_path(const package_listing& listing, const std::string& name) {
  if (name == manifest_image_name)
    return listing.image;
  // sizeof counts the closing NUL, so for "setup" this is 5: "setup/a" leaves "/a", and "setup"
  // itself leaves nothing and gives setup_dir. The name must be one that package_name could
  // return.
  size_t root = sizeof manifest_root_name - 1;
  return listing.setup_dir + name.substr(root);
}

// The file and byte counts are the caller's; the listing supplies what was left alone.
std::string seal_summary(const package_listing& listing, size_t files, int64_t bytes,
                         const std::string& where) {
  return "sealed " + count_of(files, "file", "files") + " (" + std::to_string(bytes) + " bytes) " +
         where +
         "; left alone: " + count_of(listing.skipped_control, "control file", "control files") +
         ", " + count_of(listing.skipped_links, "link", "links") + ", " +
         count_of(listing.skipped_special, "special file", "special files");
}
