// A package as the device will meet it: every entry below the setup tree, the payload files
// and the image, found by the rules fw-unseal decrypts by.
#pragma once

#include <stdint.h>
#include <sys/stat.h>

#include <map>
#include <set>
#include <string>
#include <vector>

#include "manifest/entry_rule.h"
#include "seal/package/package_source.h"

// One entry below the setup tree.
struct tree_entry {
  std::string relative;
  entry_kind kind;
  struct stat status;
  size_t file = 0;  // for a file: its index in package_listing::files
};

// One file that fw-unseal will decrypt, under every name the tree gives it.
struct payload_file {
  std::vector<std::string> names;  // paths on this host; the first is sealed, the others link
  std::string manifest_name;       // the first one's name in the manifest
  int64_t size = 0;
  bool is_image = false;
};

struct package_listing {
  // Where its entries are read: a tree on this host, or one held in memory, whose paths are
  // then "FILE:setup/..." and "FILE:flash.bin".
  package_source source;
  std::string setup_dir;
  std::string image;          // "" when there is none
  bool image_operand = true;  // the image is an operand of the command, which may leave it out
  std::vector<tree_entry> entries;  // every entry below the setup tree, parents first
  // Each status as the listing read it, once: the root's, the image's, every entry's by its
  // name in the manifest (into `entries`).
  struct stat setup_status = {};
  struct stat image_status = {};
  std::map<std::string, size_t> entry_index;
  std::vector<payload_file> files;  // the payload and the image; not the manifest
  int64_t total_bytes = 0;
  int skipped_links = 0;
  int skipped_special = 0;
  int skipped_control = 0;
  bool has_manifest = false;
  bool has_journal = false;
  bool has_signature = false;
  // Sealing: entries named as fw-seal names its temporaries, set aside for the run to judge.
  // Judging: none; such an entry is one like any other, as it is on the device.
  std::vector<std::string> leftovers;
  std::vector<std::string> problems;  // entries the device would not handle, with the reason
  bool operand_missing = false;       // SETUP_DIR or IMAGE does not exist
};

// A command's SETUP_DIR or IMAGE without trailing slashes and, when it is a symbolic link,
// where the link leads: the package is what lies there, not the link.
std::string resolve_operand(std::string path);

// Lists the payload of a setup tree (and the image, if any) by fw-unseal's rules: the four
// control files at its top, symbolic links and special files are left alone, hard links count
// once. False with `err` when the tree or the image cannot be used.
enum class listing_mode {
  // For a seal: SETUP_DIR and IMAGE are resolved, the in-place record and fw-seal's
  // temporaries are set aside, and a tree or image the device could not take is refused.
  seal,
  // For a judgment, as the device meets the package: nothing is resolved or set aside but the
  // manifest and signature, and what is wrong is recorded in `problems`, not refused.
  judge,
  // The judgment that ends an in-place seal: the same, the run's own record set aside.
  judge_own_record,
};
bool list_package(const std::string& setup_dir, const std::string& image, listing_mode mode,
                  package_listing* out, std::string* err);
// The same for a judgment of a package held elsewhere (the tree an archive unpacks into),
// walked as the device walks it. What `source` holds must outlive the listing.
void list_source_package(const package_source& source, package_listing* out);

// The status of the entry `name` ("setup", "setup/...", "flash.bin") as the listing read it;
// false for one it did not list (a control directory's contents, the package's own files).
bool listed_status(const package_listing& listing, const std::string& name, struct stat* out);

// An entry whose path on the device, `device_length` characters long, would not fit.
std::string too_long_problem(const std::string& path, size_t device_length);

// The one name rule: a path relative to the top of the setup tree ("" for the top itself) as
// the manifest names it, "setup" or "setup/<path>".
std::string package_name(const std::string& relative);
// Every name of a file as the manifest gives it, the one sealed first.
std::vector<std::string> manifest_names(const package_listing& listing, const payload_file& file);
// The names of every payload file, as the manifest gives them.
std::set<std::string> listed_names(const package_listing& listing);
// And back: where a manifest name lies on this host.
std::string host_path(const package_listing& listing, const std::string& name);
// A seal's summary line: "sealed 7 files (N bytes) WHERE; left alone: " and what the device
// leaves as it is.
std::string seal_summary(const package_listing& listing, size_t files, int64_t bytes,
                         const std::string& where);
