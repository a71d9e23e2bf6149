// Sealing a tree where it lies, with a record that lets a re-run of the same command finish
// the job after any interruption.
#pragma once

#include <string>

#include "seal/io/key_pair.h"
#include "seal/io/streams.h"
#include "seal/package/listing.h"
#include "seal/package/manifest_writer.h"
#include "seal/package/seal_copy.h"
#include "seal/package/sealing_options.h"

// `described` holds every entry's metadata, from start_manifest. False with `err` when refused,
// failed or interrupted; `err` then says how to finish.
bool seal_in_place(const package_listing& listing, const key_pair& key,
                   const sealing_options& options, const package_manifest& described,
                   stream_buffers* buffers, seal_result* out, std::string* err);

// A tree with a manifest and no record: sealed in place already, perhaps by this very command
// killed just before it could say so. When its manifest is the one this command writes for it
// and it verifies, that is success (`*finished`, with the summary); when it is this command's
// but no longer verifies, false with why; when it is not this command's, true and not
// finished, for the gate to refuse.
bool finish_sealed_in_place(const package_listing& listing, const key_pair& key,
                            const sealing_options& options, const package_manifest& described,
                            stream_buffers* buffers, bool* finished, seal_result* out,
                            std::string* err);
