// Sealing (encrypting) a plain package for fw-unseal: into a new directory, or in place.
#pragma once

#include <string>

#include "base/holders.h"
#include "seal/key_file.h"
#include "seal/listing.h"
#include "seal/seal_options.h"
#include "seal/streams.h"

// Held for a whole seal or sign from before the tree is listed: on the tree and on the image,
// exclusive for a run that changes them (in place, sign), shared for one that copies them
// (--output). So no two runs change one tree or one image at once, and no copy is made while
// one does; copies may run side by side.
struct package_locks {
  unique_fd tree;
  unique_fd image;
};
// 0, or -1 after a message when another fw-seal holds one of them.
int lock_package(const std::string& setup_dir, const std::string& image, bool exclusive,
                 package_locks* locks);

// Checks everything that can be checked before the first byte is written, then seals.
// Exit status: 0 sealed, 1 refused, failed or interrupted.
int seal_package(const package_listing& listing, const key_pair& key, const seal_options& options,
                 stream_buffers* buffers);
