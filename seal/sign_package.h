// Signing, or signing again, a package sealed already.
#pragma once

#include "seal/key_file.h"
#include "seal/listing.h"
#include "seal/seal_options.h"
#include "seal/streams.h"

// Signs a sealed package in place: only once verify finds every entry as the manifest says,
// and only the sealed signature changes (atomically). With `print_payload` it writes the bytes
// to be signed on standard output instead, and changes nothing.
int sign_package(const package_listing& listing, const key_pair& key, const seal_options& options,
                 bool print_payload, stream_buffers* buffers);
