// Every option of fw-seal, defined once: its names, whether it takes a value, the help lines
// the commands that take it share, and what it fills of the one request record that every
// command reads; then what options say together, for the commands that share them. Which
// options a command takes, and in what order its help lists them, is the command's own table
// (command.h).
#pragma once

#include <stdint.h>

#include <string>
#include <vector>

#include "seal/archive/pack_package.h"
#include "seal/archive/unpacker_profiles.h"
#include "seal/keys/signing.h"
#include "seal/package/device_note.h"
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
  progress,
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

// Whether the operands are one regular file (or a link to one), which can only be an archive.
bool is_archive_operand(const std::vector<std::string>& operands);
// --key and the package: SETUP_DIR and at most one IMAGE, or (`archive`) one archive FILE
// instead, which alone takes --unpacker; a usage error without them.
bool check_key_and_package(const command_request& request, bool archive, std::string* err);
// --sign-timeout and --pin-file, which qualify `who`, mean nothing without what they go with
// (its --sign-command; a key by pkcs11: URI among all the `signers`): a usage error then.
bool check_signer_extras(const signer& who, const std::vector<signer>& signers, std::string* err);
// A usage error when --device comes with what it gives itself, or more signatures are required
// than keys given.
bool check_device_options(const judged_device& device, std::string* err);
// What the version note of the device build `binary` (which must have been built with `key`)
// holds the package to: its signing keys, the signatures it requires, its floor and its model,
// into `out`; the note itself into `note`.
bool device_note_judging(const std::string& binary, const key_pair& key, judging_options* out,
                         device_note* note, std::string* err);
// The same of a note read already.
bool judging_from_note(const device_note& note, const std::string& binary, const key_pair& key,
                       judging_options* out, std::string* err);
// The device that verify, sign or pack describe: the signing keys, or the device binary's note
// (which must name `key`, and with --verifier say which kind of camera it is for), are read here.
bool judging_options_for(const judged_device& device, const key_pair& key, judging_options* out,
                         std::string* err);

// What a command that writes a release archive (pack, seal --archive) settles before it writes:
// that the archive may be written at `output` (nothing is there, and it does not lie in
// `source`, the package or the tree it is made of, which would then no longer be what it was),
// and SOURCE_DATE_EPOCH, when it is set, into `settings`.
bool archive_may_be_written(const std::string& output, const std::string& source,
                            pack_settings* settings, std::string* err);
