// What every command on a package does around its own work: the key, the crypto library, the
// streams' buffers, the locks and the listing. The key is wiped, and the library released,
// whatever happens.
#pragma once

#include <memory>
#include <string>
#include <vector>

#include "seal/io/key_pair.h"
#include "seal/io/streams.h"
#include "seal/package/listing.h"
#include "seal/package/locks.h"

struct package_session {
  key_pair key = {};
  std::unique_ptr<stream_buffers> buffers;  // the command's own: one stream runs at a time
  package_locks locks;
  package_listing listing;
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
// check and patch whose setup/ has them is refused, naming DIR/setup). `warning` gets what the
// engineer should hear of the key file.
bool open_package_session(const std::string& key_path, const std::vector<std::string>& operands,
                          package_access access, package_session* out, std::string* warning,
                          std::string* err);
