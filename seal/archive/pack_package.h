// A sealed package packed into one archive in one pass: each member streams into the archive's
// temporary while its content is decrypted, the package is then judged by what the write met
// (as a seal's judgment works), and the archive is renamed into place only when the device it
// is judged for takes the package and the unpacker keeps what it records. Both pack and
// seal --archive end here.
#pragma once

#include <stddef.h>
#include <stdint.h>

#include <string>
#include <vector>

#include "seal/archive/unpacker_profiles.h"
#include "seal/io/key_pair.h"
#include "seal/io/progress.h"
#include "seal/io/streams.h"
#include "seal/package/judgment.h"
#include "seal/package/listing.h"

struct pack_settings {
  archive_format format = archive_format::tar;
  const unpacker_profile* unpacker = nullptr;
  judging_options judging;  // the device the package is judged for
  // seal --archive judges for a device that trusts its signers, unless given one (--device),
  // which `judging` then is.
  bool judged_for_device = false;
  bool has_time_limit = false;
  int64_t time_limit = 0;  // SOURCE_DATE_EPOCH
};

struct pack_result {
  size_t files = 0;
  int64_t bytes = 0;
  std::vector<std::string> warnings;          // what the engineer should hear of
  std::vector<std::string> verified_key_ids;  // the keys whose signatures the judgment verified
};

// Packs the package of `listing` (a judging listing) into `output`, which must not exist. False
// with `err`, every failure on a line of its own, and nothing at `output` when the package is
// not one the device takes, loses something on the way, or the write fails or is interrupted.
bool pack_package(const package_listing& listing, const key_pair& key,
                  const pack_settings& settings, const std::string& output, stream_buffers* buffers,
                  progress* shown, pack_result* out, std::string* err);

// What the archive cannot carry, or the device would not get back from the unpacker: each a
// line of `lost`. A signed device refuses such a package; an unsigned one would run it without
// what was lost (a program without its capability), and verify of the archive fails it too.
void check_losses(const pack_settings& settings, const parsed_manifest& manifest, bool is_signed,
                  std::vector<std::string>* lost);

// The settings' unpacker and format when either is unset: the unpacker that reads the format,
// the format it reads; false with `err` when the one given cannot read the other.
bool settle_unpacker(bool format_given, pack_settings* settings, std::string* err);
