// What a seal is asked to do, as its command line gave it.
#pragma once

#include <stdint.h>

#include <string>
#include <vector>

#include "seal/keys/signing.h"
#include "seal/package/tree_description.h"

enum class seal_mode {
  copy,      // into a new directory, the usual way
  in_place,  // the tree where it lies, with a record that lets a re-run finish the job
};

struct sealing_options {
  seal_mode mode = seal_mode::copy;
  std::string output;  // the new directory of a copy, or the archive
  bool quiet = false;
  bool progress_lines = false;  // --progress: a line per tenth where standard error is a log
  bool allow_unusual_scripts = false;
  bool has_trailer = false;
  unsigned char trailer[8] = {};
  signer signing;                              // who signs the manifest
  std::vector<std::string> more_signing_keys;  // private keys of further signatures
  int manifest_format = 2;                     // 1 for devices that know only format 1
  bool all_xattrs = false;                     // record every extended attribute
  owner_override owner;                        // record this owner for every entry
  uint32_t security_version = 0;               // the package's
  std::vector<std::string> compatible;         // the models it serves
  std::string release;                         // its display version
  std::vector<std::string> signer_ids;         // the signers' key IDs, sorted, once checked
};

// Everyone who signs the manifest, in the order given.
inline std::vector<signer> signers_of(const sealing_options& options) {
  std::vector<signer> all;
  if (options.signing.set())
    all.push_back(options.signing);
  for (const std::string& key : options.more_signing_keys) {
    all.emplace_back();
    all.back().private_key = key;
    all.back().pin_file = options.signing.pin_file;
  }
  return all;
}
