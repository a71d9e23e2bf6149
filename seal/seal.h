// Sealing (encrypting) a plain package for fw-unseal: into a new directory, or in place.
#pragma once

#include <string>

#include "base/holders.h"
#include "seal/key_file.h"
#include "seal/listing.h"
#include "seal/seal_options.h"
#include "seal/streams.h"

// Held for a whole seal from before the tree is listed: one run in place at a time on a tree,
// and no copy of it while one runs (copies of one tree may run side by side). 0, or -1 after
// a message when another fw-seal holds it.
int lock_tree(const std::string& setup_dir, bool in_place, unique_fd* lock);

// Checks everything that can be checked before the first byte is written, then seals.
// Exit status: 0 sealed, 1 refused, failed or interrupted.
int seal_package(const package_listing& listing, const key_pair& key, const seal_options& options,
                 stream_buffers* buffers);
