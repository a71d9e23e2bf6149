// The packaging side: sealing (encrypting) a plain package, and verifying a sealed one.
#pragma once

#include <stdint.h>
#include <sys/stat.h>

#include <string>
#include <vector>

#include "base/tree_entry.h"
#include "seal/key_file.h"
#include "seal/signing.h"

// Names fw-seal keeps for its own files: the manifest and the record of an in-place run at
// the top of the setup tree, and the one temporary file of a directory.
inline constexpr char journal_name[] = ".fw-seal.journal";
inline constexpr char temporary_name[] = ".fw-seal.tmp";

// One entry below the setup tree, as the device will meet it.
struct tree_entry {
  std::string relative;
  entry_kind kind;
  struct stat status;
  size_t file = 0;  // for a file: its index in package_listing::files
};

// One file that fw-unseal will decrypt, under every name the tree gives it.
struct payload_file {
  std::vector<std::string> names;  // paths on this host; the first is sealed, the others link
  std::string manifest_name;       // "setup/<path in the tree>" of the first, or "flash.bin"
  int64_t size = 0;
  bool is_image = false;
};

struct package_listing {
  std::string setup_dir;
  std::string image;                // "" when there is none
  std::vector<tree_entry> entries;  // every entry below the setup tree, parents first
  std::vector<payload_file> files;  // the payload and the image; not the manifest
  int64_t total_bytes = 0;
  int skipped_links = 0;
  int skipped_special = 0;
  int skipped_control = 0;
  bool has_manifest = false;
  bool has_journal = false;
  bool has_signature = false;
  std::vector<std::string> leftovers;  // temporary files an interrupted run left
  std::vector<std::string> problems;   // entries the device would not handle, with the reason
};

// The owner that every entry is recorded with, for a tree that an unprivileged user archives
// with tar --owner=UID --group=GID --numeric-owner.
struct owner_override {
  bool set = false;
  uint32_t uid = 0;
  uint32_t gid = 0;
};

struct seal_options {
  bool quiet = false;
  bool allow_unusual_scripts = false;
  bool has_trailer = false;
  unsigned char trailer[8] = {};
  std::string output;                   // seal a copy into this new directory; empty: seal in place
  signer signing;                       // seal, sign: who signs the manifest
  std::string signing_public_key;       // verify: the signature must match this public key (PEM)
  int manifest_format = 2;              // seal: 1 for devices that know only format 1
  bool all_xattrs = false;              // seal: record every extended attribute
  owner_override owner;                 // seal: record this owner; verify: expect it
  uint32_t security_version = 0;        // seal: the package's; verify: the device's floor
  std::vector<std::string> compatible;  // seal: the models it serves; verify: the device's
  std::string release;                  // seal: its display version
  bool json = false;                    // verify, inspect: one JSON document on standard output
};

// Lists the payload of a setup tree (and the image, if any) by fw-unseal's rules: the four
// control files at its top, symbolic links and special files are left alone, hard links count
// once. Returns 0, or -1 after a message when the tree or the image cannot be used.
int list_package(const std::string& setup_dir, const std::string& image, package_listing* out);

// Exit statuses: 0 all done, 1 refused, failed or interrupted.
int seal_package(const package_listing& listing, const key_pair& key, const seal_options& options);
int verify_package(const package_listing& listing, const key_pair& key,
                   const seal_options& options);
// Signs, or signs again, a sealed package in place: only once verify finds every entry as the
// manifest says, and only the sealed signature changes (atomically). With `print_payload` it
// writes the bytes to be signed on standard output instead, and changes nothing.
int sign_package(const package_listing& listing, const key_pair& key, const seal_options& options,
                 bool print_payload);
// Shows what a sealed package says about itself: its format, who sealed and signed it, its
// rules and every entry. With `signing_public_key`, whether the signature verifies.
int inspect_package(const package_listing& listing, const key_pair& key,
                    const seal_options& options);

// A name as `ls -b` shows it: no byte of it can move the cursor or forge a line.
std::string shown_name(const std::string& name);
