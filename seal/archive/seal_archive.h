// seal --archive: a plain tree sealed straight into one release archive, byte for byte what
// seal --output and then pack would write, with nothing else written: no sealed copy, listed
// and decrypted again. Each payload file is opened once: read for its digest, which the
// manifest needs before any member, then sealed from the same descriptor as its member is
// written. The archive is then read back as verify reads it (its headers, its own files and
// control files; the payload's content by the seal's own ledger) and judged for the device it
// was sealed for; only then does it take its name.
#pragma once

#include <string>

#include "seal/archive/pack_package.h"
#include "seal/io/key_pair.h"
#include "seal/io/streams.h"
#include "seal/package/listing.h"
#include "seal/package/manifest_writer.h"
#include "seal/package/seal_copy.h"
#include "seal/package/sealing_options.h"

// `listing` is the plain tree's (listed for sealing), `described` every entry's metadata from
// start_manifest, `image_fd` the descriptor the run holds the image open by already (its lock),
// or -1. False with `err` when refused, failed or interrupted; nothing is at `output` then,
// and nothing beside it.
bool seal_archive(const package_listing& listing, const key_pair& key,
                  const sealing_options& options, const package_manifest& described,
                  const pack_settings& settings, const std::string& output, int image_fd,
                  stream_buffers* buffers, seal_result* out, std::string* err);
