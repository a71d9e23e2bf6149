// What every command on a package does around its own work: the key, the crypto library, the
// streams' buffers, the locks and the listing. The key is wiped, and the library released,
// whatever happens.
#pragma once

#include <memory>
#include <string>
#include <vector>

#include "base/holders.h"
#include "seal/archive/unpacker_profiles.h"
#include "seal/commands/command.h"
#include "seal/io/key_pair.h"
#include "seal/io/progress.h"
#include "seal/io/streams.h"
#include "seal/package/listing.h"
#include "seal/package/locks.h"
#include "seal/archive/unpacked_tree.h"

// A release archive given for the package: FILE, open, its format known by its content, and
// the unpacker it is judged for.
struct archive_operand {
  std::string path;
  unique_fd fd;
  int64_t size = 0;
  archive_format format = archive_format::tar;
  const unpacker_profile* unpacker = nullptr;
};

struct package_session {
  key_pair key = {};
  std::unique_ptr<stream_buffers> buffers;  // the command's own: one stream runs at a time
  package_locks locks;
  package_listing listing;
  archive_operand archive;                  // a package given as a release archive
  std::unique_ptr<unpacked_tree> unpacked;  // the package read from it: the listing's
  bool library_open = false;

  package_session() = default;
  package_session(const package_session&) = delete;
  package_session& operator=(const package_session&) = delete;
  ~package_session();
};

// How a command takes its package.
enum class package_access { judge, seal_copy, seal_in_place, sign };

// SETUP_DIR [IMAGE] as the operands give them. One operand may also be a package directory,
// as seal --output makes one: a directory that holds setup/ and has no check, patch or
// .fw-manifest of its own; then SETUP_DIR is DIR/setup and IMAGE is DIR/flash.bin when that
// exists. Not for a seal, which is refused such a directory (see open_package_session).
struct package_operands {
  std::string setup_dir;
  std::string image;  // "" for none
  bool package_directory = false;
};
package_operands operands_of_package(const std::vector<std::string>& operands);

// Reads the key file, starts the library, takes the locks the access needs and lists SETUP_DIR
// (and IMAGE), or the package directory of one operand (not for a seal: a SETUP_DIR without
// check and patch whose setup/ has them is refused, naming DIR/setup). What the engineer should
// hear of the key file is printed as a warning.
bool open_package_session(const std::string& key_path, const std::vector<std::string>& operands,
                          package_access access, package_session* out, std::string* err);

// The package verify and inspect judge: one archive FILE, opened with the unpacker given
// (busybox-tar for tar, busybox-cpio for cpio, unless given) and the key read, or else the
// session of open_package_session. A usage error when FILE holds no archive this reads or the
// unpacker cannot read it; a failure when FILE or the package cannot be read; `err` says why.
command_status open_judged_package(const command_request& request, package_session* out,
                                   std::string* err);
// Reads the session's archive, with every file's content or (`contents` false) only its
// headers and the package's own files, and lists the tree it unpacks into.
bool read_archive_package(bool contents, progress* shown, package_session* session,
                          std::string* err);
