// Sealing a tree where it lies, with a record that lets a re-run of the same command finish
// the job after any interruption.
#pragma once

#include "seal/key_file.h"
#include "seal/listing.h"
#include "seal/manifest.h"
#include "seal/seal_options.h"
#include "seal/streams.h"

// `described` holds every entry's metadata, from start_manifest. Exit status: 0 all sealed, 1
// refused, failed or interrupted (the message says how to finish).
int seal_in_place(const package_listing& listing, const key_pair& key, const seal_options& options,
                  const package_manifest& described, stream_buffers* buffers);

// A tree with a manifest and no record: sealed in place already, perhaps by this very command
// killed just before it could say so. When its manifest is the one this command writes for it
// and it verifies, that is success (0, and the summary); when it is this command's but no
// longer verifies, 1 after naming why; -1 when it is not this command's.
int finish_sealed_in_place(const package_listing& listing, const key_pair& key,
                           const seal_options& options, const package_manifest& described,
                           stream_buffers* buffers);
