// Sealing a plain tree into a new directory, which appears only once the package is complete.
#pragma once

#include "seal/key_file.h"
#include "seal/listing.h"
#include "seal/manifest.h"
#include "seal/seal_options.h"
#include "seal/streams.h"

// `described` holds every entry's metadata, from start_manifest. Exit status: 0 sealed, 1 refused,
// failed or interrupted; on failure nothing is left behind.
int seal_copy(const package_listing& listing, const key_pair& key, const seal_options& options,
              const package_manifest& described, stream_buffers* buffers);
