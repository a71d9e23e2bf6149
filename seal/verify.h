// Verifying a sealed package as the device will meet it, without writing anything.
#pragma once

#include "seal/key_file.h"
#include "seal/listing.h"
#include "seal/seal_options.h"
#include "seal/streams.h"

// Decrypts every payload file in memory and compares every entry with the manifest, as a
// signed device does. Exit status: 0 every entry as the manifest says, 1 otherwise.
int verify_package(const package_listing& listing, const key_pair& key, const seal_options& options,
                   stream_buffers* buffers);
