// Every option of fw-seal, defined once: its names, whether it takes a value, the help lines
// the commands that take it share, and what it fills of the one request record that every
// command reads. Which options a command takes, and in what order its help lists them, is the
// command's own table (command.h).
#pragma once

#include <stdint.h>

#include <string>
#include <vector>

#include "seal/archive/unpacker_profiles.h"
#include "seal/keys/signing.h"
#include "seal/package/judgment.h"
#include "seal/package/sealing_options.h"

enum class option_id : uint8_t {
  help,
  key,
  output,
  archive,
  format,
  unpacker,
  in_place,
  image_trailer,
  sign,
  sign_command,
  signing_key,
  pin_file,
  sign_timeout,
  owner,
  all_xattrs,
  manifest_format,
  security_version,
  compatible,
  release,
  allow_unusual_scripts,
  quiet,
  signatures_required,
  security_floor,
  expect_compatible,
  verifier,
  device,
  json,
  signing,
  signature,
  print_payload,
  append,
  drop,
  count,
};

struct option_definition {
  option_id id;
  const char* name;  // the long name, without "--"
  char short_name;   // 0 for none
  bool takes_value;
  // Its lines of the help, word for word, where the commands that take it say the same; null
  // where each says its own.
  const char* help;
};

const option_definition& definition_of(option_id id);

// What a command line asks. Each option fills its own part, whichever command it is given to;
// the command takes from it what it needs.
struct command_request {
  std::vector<std::string> operands;
  uint64_t given = 0;  // a bit for each option given
  static_assert(static_cast<unsigned>(option_id::count) <= 64);
  std::string key_path;
  std::string output;  // -o: a key file or pair, a public key, a sealed copy or an archive
  std::string archive;
  std::string drop_id;
  unsigned char trailer[8] = {};
  // --sign (the first), --sign-command, --signature, --pin-file and --sign-timeout; the public
  // key is the last --signing-key, which the device's list holds.
  signer signing;
  sealing_options sealing;  // the manifest's fields, and the further --sign keys
  judged_device device;     // every --signing-key, and the device judged for
  archive_format format = archive_format::tar;
  const unpacker_profile* unpacker = nullptr;  // null unless given

  bool has(option_id id) const { return (given >> static_cast<unsigned>(id)) & 1; }
  // The last --signing-key, "" for none.
  std::string last_signing_key() const {
    return device.signing_public_keys.empty() ? "" : device.signing_public_keys.back();
  }
};

// The option's value into the request; a usage error in `err` when it is not one.
bool read_option(option_id id, const std::string& value, command_request* out, std::string* err);

// --key and the package: SETUP_DIR and at most one IMAGE, or (`archive`) one archive FILE
// instead; a usage error without them.
bool check_key_and_package(const command_request& request, bool archive, std::string* err);
// --sign-timeout and --pin-file mean nothing without what they go with: a usage error then.
bool check_signer_extras(const signer& who, bool names_token_key, std::string* err);
