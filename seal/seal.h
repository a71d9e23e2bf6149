// Sealing (encrypting) a plain package for fw-unseal: into a new directory, or in place.
#pragma once

#include "seal/key_file.h"
#include "seal/listing.h"
#include "seal/seal_options.h"
#include "seal/streams.h"

// Checks everything that can be checked before the first byte is written, then seals.
// Exit status: 0 sealed, 1 refused, failed or interrupted.
int seal_package(const package_listing& listing, const key_pair& key, const seal_options& options,
                 stream_buffers* buffers);
