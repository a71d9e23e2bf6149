// The packaging side: sealing (encrypting) a plain package in place, and verifying one.
#pragma once

#include <stdint.h>
#include <sys/types.h>

#include <string>
#include <vector>

#include "seal/key_file.h"

// One file that fw-unseal will decrypt, under every name the tree gives it.
struct payload_file {
  std::vector<std::string> names;  // the first is the one sealed; the others are hard links
  std::string relative;            // the first name, relative to the setup tree
  int64_t size = 0;
  bool is_image = false;
};

struct package_listing {
  std::vector<payload_file> files;
  int64_t total_bytes = 0;
  int skipped_links = 0;
  int skipped_special = 0;
  int skipped_control = 0;
  std::vector<std::string> problems;  // entries the device would not handle, with the reason
};

struct seal_options {
  bool quiet = false;
  bool force = false;
  bool has_trailer = false;
  unsigned char trailer[8] = {};
};

// Lists the payload of a setup tree (and the image, if any) by fw-unseal's rules: the four
// control files at its top, symbolic links and special files are left alone, hard links count
// once. Returns 0, or -1 after a message when the tree or the image cannot be used.
int list_package(const std::string& setup_dir, const std::string& image, package_listing* out);

// Exit statuses: 0 all done, 1 some file failed.
int seal_package(const package_listing& listing, const key_pair& key, const seal_options& options);
int verify_package(const package_listing& listing, const key_pair& key,
                   const seal_options& options);

// Whether the file at `path`, less its last `trailer_bytes`, ends in valid padding under the
// key: "" when it does, else why not.
std::string sealed_file_problem(const std::string& path, int64_t trailer_bytes,
                                const key_pair& key);
