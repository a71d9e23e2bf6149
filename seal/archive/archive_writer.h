// A sealed package written as one archive, as the camera's unpacker turns it back into the tree
// that was signed: every member carries what the manifest records (type, mode, numeric owner,
// link target, device numbers, capability and attributes), the content comes from the tree,
// and the bytes depend on nothing but the tree (and SOURCE_DATE_EPOCH).
#pragma once

#include <stdint.h>

#include <string>

#include "manifest/manifest_format.h"
#include "seal/archive/unpacker_profiles.h"
#include "seal/package/judgment.h"
#include "seal/package/listing.h"
#include "seal/package/tree_description.h"

struct archive_request {
  archive_format format = archive_format::tar;
  const package_listing* listing = nullptr;   // the judged package
  const parsed_manifest* manifest = nullptr;  // its manifest, format 2
  owner_override own_files_owner;             // the manifest's and signature's owner; 0:0 unset
  bool has_time_limit = false;
  int64_t time_limit = 0;  // no member's time later than this (SOURCE_DATE_EPOCH)
  // Each payload file as the judgment read it, and the files the listing does not describe as
  // they were before it: a member's content must come from the very file that was judged.
  const written_files* judged = nullptr;
  written_files standing;
};

// The package's own files (the manifest and the signature) and the image as they stand, by
// their names in the archive, for archive_request::standing; taken before the judgment.
written_files standing_files_of(const package_listing& listing);

// Reads SOURCE_DATE_EPOCH from `text`: decimal seconds; false with `err` for anything else.
bool read_source_date_epoch(const char* text, int64_t* out, std::string* err);

// Writes the archive to a temporary beside `path`, syncs it and renames it to `path`, which
// must not exist. False with `err`, and nothing at `path`, on any failure or interruption.
bool write_package_archive(const std::string& path, const archive_request& request,
                           std::string* err);
