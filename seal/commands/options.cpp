/*
 * Keeps the shared option table, turns each option given into fields of a command_request, and
 * derives from that request the rules a package is judged by. read_option sees one value at a
 * time, so the check functions for combinations need every option to have been read first.
 * judging_options_for comes later still, since it needs the sealing key and reads public key files
 * or a device binary's version note. A failure is a false return with its message in err, and the
 * output may then be partly filled, so it is not to be used.
 */
#include "seal/commands/options.h"

#include <stdlib.h>
#include <string.h>
#include <sys/stat.h>

#include <algorithm>

#include "base/decimal.h"
#include "base/hex_digits.h"
#include "base/shown_name.h"
#include "manifest/manifest_fields.h"
#include "manifest/manifest_format.h"
#include "manifest/signature_file.h"
#include "seal/io/file_io.h"
#include "seal/io/key_pair.h"
#include "seal/keys/signing.h"
#include "seal/keys/token_key.h"
#include "seal/package/device_note.h"

namespace {

// Indexed by option_id, so a new row goes at the place its enumerator has. The fourth field says
// whether the option takes a value, and a 0 in the third means it has no short letter. A null help
// text leaves the wording to the command's own list, as keygen does for --output.
constexpr option_definition definitions[] = {
    {option_id::help, "help", 'h', false, "  -h, --help               show this help\n"},
    {option_id::key, "key", 'k', true,
     "  -k, --key FILE           the key file the package was sealed with\n"},
    {option_id::output, "output", 'o', true, nullptr},
    {option_id::archive, "archive", 0, true,
     "      --archive FILE       seal into the one release archive FILE, as pack writes it, and\n"
     "                           write nothing else; FILE must not exist, and appears only\n"
     "                           once the package it holds is judged\n"},
    {option_id::format, "format", 0, true,
     "      --format tar|cpio    a POSIX tar archive with PAX headers, or a cpio archive of the\n"
     "                           newc format (the one the unpacker reads unless given)\n"},
    {option_id::unpacker, "unpacker", 0, true,
     "      --unpacker NAME      what unpacks the archive on the device, as root: busybox-tar\n"
     "                           (unless --format cpio), busybox-cpio, or full (GNU tar with\n"
     "                           --numeric-owner --xattrs --xattrs-include='*' -p)\n"},
    {option_id::in_place, "in-place", 0, false,
     "      --in-place           seal SETUP_DIR and IMAGE where they are; after an interruption\n"
     "                           the same command finishes the job\n"},
    {option_id::image_trailer, "image-trailer", 't', true, nullptr},
    {option_id::sign, "sign", 0, true, nullptr},
    {option_id::sign_command, "sign-command", 0, true, nullptr},
    {option_id::signing_key, "signing-key", 0, true,
     "      --signing-key NAME.pub  the manifest must be signed with its private key, and the\n"
     "                           package must be one a signed device takes; given several\n"
     "                           times, a device that trusts them all\n"},
    {option_id::pin_file, "pin-file", 0, true,
     "      --pin-file FILE      the token's PIN for a key by pkcs11: URI, on FILE's first line\n"
     "                           (or pin-source=FILE in the URI; pin-value is refused)\n"},
    {option_id::sign_timeout, "sign-timeout", 0, true,
     "      --sign-timeout SECONDS  end --sign-command when it takes longer (SIGTERM, SIGKILL a\n"
     "                           second later), and fail\n"},
    {option_id::owner, "owner", 0, true,
     "      --owner UID:GID      judge every entry as owned by UID:GID, as seal --owner "
     "recorded\n"},
    {option_id::all_xattrs, "all-xattrs", 0, false,
     "      --all-xattrs         record every extended attribute, not only the file capability\n"},
    {option_id::manifest_format, "manifest-format", 0, true,
     "      --manifest-format 1  the manifest of devices that know only format 1 (content only)\n"},
    {option_id::security_version, "security-version", 0, true,
     "      --security-version N  the package's security version (0 to 4294967295)\n"},
    {option_id::compatible, "compatible", 0, true,
     "      --compatible STRING  a model the package serves (up to 16 times)\n"},
    {option_id::release, "release", 0, true,
     "      --release STRING     the package's display version\n"},
    {option_id::allow_unusual_scripts, "allow-unusual-scripts", 0, false,
     "      --allow-unusual-scripts  seal even when setup/check or setup/patch is not a script\n"},
    {option_id::quiet, "quiet", 'q', false,
     "  -q, --quiet              print only errors and the summary\n"},
    {option_id::progress, "progress", 0, false,
     "      --progress           also where standard error is no terminal (a log), a line at\n"
     "                           each tenth of the bytes and at the end\n"},
    {option_id::signatures_required, "signatures-required", 0, true,
     "      --signatures-required K  judge as a device that requires signatures by K distinct\n"
     "                           keys among them (1 unless given)\n"},
    {option_id::security_floor, "security-floor", 0, true,
     "      --security-floor N   judge as a device whose floor is N\n"},
    {option_id::expect_compatible, "expect-compatible", 0, true,
     "      --expect-compatible STRING  judge as a device of that model\n"},
    {option_id::verifier, "verifier", 0, true, nullptr},
    {option_id::device, "device", 0, true, nullptr},
    {option_id::json, "json", 0, false, nullptr},
    {option_id::signing, "signing", 0, false,
     "      --signing            make a signing key pair\n"},
    {option_id::signature, "signature", 0, true,
     "      --signature FILE     attach a DER signature made elsewhere, of the bytes that\n"
     "                           --print-payload wrote\n"},
    {option_id::print_payload, "print-payload", 0, false,
     "      --print-payload      write the exact bytes to be signed on standard output (the same\n"
     "                           whatever signatures the package carries)\n"},
    {option_id::append, "append", 0, false,
     "      --append             add the signature, keeping the others as they are (one by the\n"
     "                           same key is replaced); a package carries up to 8\n"},
    {option_id::drop, "drop", 0, true,
     "      --drop ID            remove the signature by the key ID (16 hex digits); the last\n"
     "                           one is never removed\n"},
};

// Compares each row's id with its index, then the number of rows with option_id::count. If the key
// and output rows changed places, definitions[1].id would be 2 and the result false; a row left
// off the end is caught by the count.
constexpr bool definitions_in_order() {
  for (size_t i = 0; i < sizeof definitions / sizeof definitions[0]; ++i) {
    if (static_cast<size_t>(definitions[i].id) != i)
      return false;
  }
  return sizeof definitions / sizeof definitions[0] == static_cast<size_t>(option_id::count);
}
// Stops the build rather than letting definition_of return another option's row.
static_assert(definitions_in_order(), "one definition per option, in the order of option_id");

// Passes the text's own length, so the number has to fill the whole string. `most` is the largest
// value taken.
bool read_number(const std::string& text, uint64_t most, bool leading_zeros, uint64_t* out) {
  return parse_decimal(text.data(), text.size(), most, leading_zeros, out);
}

// "UID:GID", two numbers.
bool read_owner(const std::string& text, owner_override* out) {
  // Splits at the first colon: 1000:100 gives uid 1000 and gid 100, while 1:2:3 hands "2:3" to the
  // number parser. Both halves are parsed before *out is assigned, so a refusal leaves an earlier
  // owner in place.
  size_t colon = text.find(':');
  uint64_t uid = 0;
  uint64_t gid = 0;
  if (colon == std::string::npos || !read_number(text.substr(0, colon), UINT32_MAX, true, &uid) ||
      !read_number(text.substr(colon + 1), UINT32_MAX, true, &gid)) {
    return false;
  }
  *out = {true, static_cast<uint32_t>(uid), static_cast<uint32_t>(gid)};
  return true;
}

// Parses in 64 bits under a 32-bit ceiling, so 4294967296 is refused and the cast never wraps it
// to 0.
bool read_security_version(const std::string& text, uint32_t* out) {
  uint64_t value = 0;
  if (!read_number(text, UINT32_MAX, false, &value))
    return false;
  *out = static_cast<uint32_t>(value);
  return true;
}

// Shared by --security-version and --security-floor, so the text names neither option.
constexpr char bad_security_version[] = "a security version is an integer from 0 to 4294967295";
constexpr char bad_compatible[] = "a compatible string is 1 to 64 characters of A-Za-z0-9._,+-";
constexpr char bad_owner[] = "--owner takes UID:GID, two numbers";

// Expects 0 or 1. A negative value, which means unknown, would read as "lacks", so callers settle
// that case first.
const char* camera_kind(int verifier) {
  return verifier == 1 ? "has the package verifier" : "lacks the package verifier";
}

// The camera a device build is for has the package verifier or lacks it: its note says so, or
// --verifier does, and they must agree. The device tests the verifier's path when it runs, so
// one build may serve either kind; only the one asked for can be judged.
bool device_kind_for(const judged_device& device, const device_note& note, int* out,
                     std::string* err) {
  const std::string binary = shown_name(device.binary);
  // Below zero means that the source said nothing. With both silent there is no kind to judge for,
  // and guessing one could judge the wrong path, so the user has to choose.
  if (note.verifier < 0 && device.verifier < 0) {
    return failed(err, binary +
                           ": its version note does not say whether its camera has the package "
                           "verifier; give --verifier yes or no");
  }
  // A conflict needs both sources to have spoken: a note of 1 with --verifier no is refused. A
  // note of 1 alone gives 1, and a silent note with --verifier no gives 0.
  if (note.verifier >= 0 && device.verifier >= 0 && note.verifier != device.verifier) {
    return failed(err, binary + ": built for a camera that " + camera_kind(note.verifier) +
                           ", not for one that " + camera_kind(device.verifier) + " (--verifier " +
                           (device.verifier == 1 ? "yes" : "no") + ")");
  }
  *out = note.verifier >= 0 ? note.verifier : device.verifier;
  return true;
}

}  // namespace

// Looks the row up by position, with no search and no range check, so id must be below
// option_id::count. The reference points into a static table and stays valid for the whole run.
const option_definition& definition_of(option_id id) {
  return definitions[static_cast<size_t>(id)];
}

// Takes one occurrence of an option and checks only what its value alone can show. Repeats differ
// by option: --key keeps the last value, --signing-key and --compatible collect them, and
// --expect-compatible refuses a second.
bool read_option(option_id id, const std::string& value, command_request* out, std::string* err) {
  // The bit is set before the value is checked, and for options without a value it is the only
  // record. The 64-bit one matters: drop is row 32, past what a 32-bit shift can reach, and the
  // mask has room for ids up to 63.
  out->given |= uint64_t{1} << static_cast<unsigned>(id);
  signer& who = out->signing;
  sealing_options& sealing = out->sealing;
  judged_device& device = out->device;
  uint64_t number = 0;
  switch (id) {
    case option_id::key:
      out->key_path = value;
      return true;
    case option_id::output:
      out->output = value;
      return true;
    case option_id::archive:
      out->archive = value;
      return true;
    case option_id::format:
      if (value != "tar" && value != "cpio")
        return failed(err, "--format takes tar or cpio");
      out->format = value == "tar" ? archive_format::tar : archive_format::cpio;
      return true;
    case option_id::unpacker:
      // An unknown name leaves the pointer null, which check_key_and_package takes to mean that no
      // unpacker was asked for. The false return is what tells the two apart.
      out->unpacker = find_unpacker(value);
      return out->unpacker != nullptr || failed(err, "--unpacker takes " + unpacker_names());
    case option_id::image_trailer:
      // The length is tested before decoding, because the decoder is told to produce 8 bytes and
      // needs 16 digits to do so.
      return (value.size() == 16 && decode_hex_bytes(value.c_str(), out->trailer, 8)) ||
             failed(err, "--image-trailer takes 16 hex digits (8 bytes)");
    case option_id::sign:
      // The first signer is the one --pin-file and --sign-timeout qualify.
      if (who.private_key.empty()) {
        who.private_key = value;
      } else {
        // With --sign a --sign b --sign c, a becomes the first signer and b and c are added here
        // in the order given.
        sealing.more_signing_keys.push_back(value);
      }
      return true;
    case option_id::sign_command:
      who.command = value;
      return true;
    case option_id::signing_key:
      device.signing_public_keys.push_back(value);
      return true;
    case option_id::pin_file:
      who.pin_file = value;
      return true;
    case option_id::sign_timeout:
      // Zero is refused because command_timeout uses 0 for "no limit given", as
      // check_signer_extras reads it. The bound of 999999999 keeps the cast to int in range.
      if (value.size() > 9 || !read_number(value, 999999999, true, &number) || number == 0)
        return failed(err, "--sign-timeout takes a number of seconds, 1 or more");
      who.command_timeout = static_cast<int>(number);
      return true;
    case option_id::owner:
      return read_owner(value, &device.owner) || failed(err, bad_owner);
    case option_id::manifest_format:
      if (value != "1" && value != "2")
        return failed(err, "--manifest-format takes 1 or 2");
      // Only "1" or "2" gets here, so the one character less '0' is the number itself.
      sealing.manifest_format = value[0] - '0';
      return true;
    case option_id::security_version:
      return read_security_version(value, &sealing.security_version) ||
             failed(err, bad_security_version);
    case option_id::compatible:
      if (!is_label(value.c_str()))
        return failed(err, bad_compatible);
      // Tested before the push, so the list can reach the limit but not pass it. The message
      // spells the limit out as 16 and has to change along with manifest_compatible_limit.
      if (sealing.compatible.size() == manifest_compatible_limit)
        return failed(err, "at most 16 compatible strings");
      sealing.compatible.push_back(value);
      return true;
    case option_id::release:
      sealing.release = value;
      return is_label(value.c_str()) ||
             failed(err, "a release is 1 to 64 characters of A-Za-z0-9._,+-");
    case option_id::signatures_required:
      // The upper bound comes from most_signatures while the message says 8, so the two have to be
      // kept in step.
      if (!read_number(value, most_signatures, false, &number) || number == 0)
        return failed(err, "--signatures-required takes a number from 1 to 8");
      device.signatures_required = static_cast<size_t>(number);
      // The count is 1 unless given, so its value cannot show whether the user asked for 1.
      // check_device_options needs to know that, hence a separate flag.
      device.signatures_required_given = true;
      return true;
    case option_id::security_floor:
      return read_security_version(value, &device.security_floor) ||
             failed(err, bad_security_version);
    case option_id::expect_compatible:
      if (!is_label(value.c_str()))
        return failed(err, bad_compatible);
      // A non-empty model means the option was seen before. Even the same string given twice is
      // refused.
      if (!device.compatible.empty())
        return failed(err, "--expect-compatible names one model, the device's");
      device.compatible = value;
      return true;
    case option_id::verifier:
      if (value != "yes" && value != "no")
        return failed(err, "--verifier takes yes or no");
      // Stored as 1 or 0, which leaves negative values to mean "not given" in device_kind_for.
      device.verifier = value == "yes" ? 1 : 0;
      return true;
    case option_id::device:
      device.binary = value;
      return true;
    case option_id::signature:
      who.signature_file = value;
      return true;
    case option_id::drop:
      out->drop_id = value;
      // Upper-case digits are refused, not folded to lower case. The text is stored before this
      // test, so drop_id holds a usable ID only when the result is true.
      return (value.size() == signing_key_id_digits &&
              value.find_first_not_of("0123456789abcdef") == std::string::npos) ||
             failed(err, "--drop takes a key ID, 16 lower-case hex digits");
    default:
      return true;  // an option without a value: given is all it says
  }
}

// stat follows symbolic links, so a link to a regular file counts as an archive. A directory, a
// missing path or a second operand gives false.
bool is_archive_operand(const std::vector<std::string>& operands) {
  struct stat status;
  return operands.size() == 1 && stat(operands[0].c_str(), &status) == 0 && S_ISREG(status.st_mode);
}

// `archive` says whether the command also takes an archive FILE. It picks the wording of the
// operand error and turns on the --unpacker test.
bool check_key_and_package(const command_request& request, bool archive, std::string* err) {
  if (request.key_path.empty())
    return failed(err, "--key FILE is required");
  if (request.operands.empty() || request.operands.size() > 2) {
    return failed(err, archive ? "give SETUP_DIR and at most one IMAGE, or one archive FILE"
                               : "give SETUP_DIR and at most one IMAGE");
  }
  // An unpacker matters only when there is an archive to unpack, so naming one beside a SETUP_DIR
  // is an error. Without --unpacker the operand's type is not looked at here.
  return !archive || request.unpacker == nullptr || is_archive_operand(request.operands) ||
         failed(err, "--unpacker is for an archive FILE");
}

// `who` carries the timeout and PIN file, while `signers` is the list searched for a key held in a
// token.
bool check_signer_extras(const signer& who, const std::vector<signer>& signers, std::string* err) {
  if (who.command_timeout != 0 && who.command.empty())
    return failed(err, "--sign-timeout goes with --sign-command");
  // One token key, private or public, among the signers is enough to give --pin-file a use: with a
  // PEM file and a pkcs11: URI the check passes, with two PEM files it fails if a PIN file was
  // named.
  for (const signer& one : signers) {
    if (is_token_key_name(one.private_key) || is_token_key_name(one.public_key))
      return true;
  }
  return who.pin_file.empty() ||
         failed(err, "--pin-file is the PIN of a key by pkcs11: URI: give one");
}

// A device binary brings its own rules, so options that state the same rules are refused beside
// it. --owner and --verifier stay allowed, since judging_options_for still uses them.
bool check_device_options(const judged_device& device, std::string* err) {
  if (!device.binary.empty()) {
    if (device.signatures_required_given) {
      return failed(err,
                    "--device takes the number of signatures it requires from the device binary; "
                    "give it without --signatures-required");
    }
    return (device.signing_public_keys.empty() && device.security_floor == 0 &&
            device.compatible.empty()) ||
           failed(err,
                  "--device takes the signing keys, the floor and the model from the device "
                  "binary; give it without --signing-key, --security-floor and "
                  "--expect-compatible");
  }
  // The floor of 1 lets the default count pass when no key is given. Two keys with a count of 3
  // fail. This counts the names given; judging_options_for counts again by key ID once the files
  // are read.
  return device.signatures_required <= std::max<size_t>(1, device.signing_public_keys.size()) ||
         failed(err,
                "--signatures-required asks for more signatures than the --signing-key keys "
                "given");
}

// Fills in the floor, models, signature count and keys that the binary was built with, leaving
// owner and verifier to the caller.
bool judging_from_note(const device_note& note, const std::string& binary, const key_pair& key,
                       judging_options* out, std::string* err) {
  // The key is compared first, before anything in *out changes: a device built with another key
  // says nothing useful about this package.
  if (note.aes_fingerprint != key_fingerprint(key)) {
    return failed(err, shown_name(binary) + ": built with the key " + note.aes_fingerprint +
                           ", not with this one (" + key_fingerprint(key) + ")");
  }
  out->security_floor = note.security_version;
  out->compatible = note.compatible;
  out->signatures_required = note.signatures_required;
  // key_ids runs beside public_keys but may be shorter: with three keys and two IDs, the third key
  // keeps the ID that trusted_key_from_der left in it.
  for (size_t i = 0; i < note.public_keys.size(); ++i) {
    out->signing_keys.emplace_back();
    // The reference points into the vector, so it holds only until the next emplace_back and is
    // taken afresh in each round.
    trusted_key& trusted = out->signing_keys.back();
    if (!trusted_key_from_der(note.public_keys[i], "the device's key", &trusted, err))
      return false;
    // The device finds a key by the ID its build recorded, which a build from before keys
    // were known by their uncompressed point took from the encoding it was given.
    if (i < note.key_ids.size())
      trusted.id = note.key_ids[i];
  }
  return true;
}

// The note has to be read before it can be judged from. It is also handed back, because the caller
// still needs its verifier field.
bool device_note_judging(const std::string& binary, const key_pair& key, judging_options* out,
                         device_note* note, std::string* err) {
  return read_device_note(binary, note, err) && judging_from_note(*note, binary, key, out, err);
}

// Starts from the command line's values. With a device binary, its note then replaces the floor
// and the models, and the verifier is settled from both sources; otherwise the keys come from the
// --signing-key files.
bool judging_options_for(const judged_device& device, const key_pair& key, judging_options* out,
                         std::string* err) {
  out->owner = device.owner;
  out->security_floor = device.security_floor;
  out->compatible = device.compatible;
  out->verifier = device.verifier;
  if (!device.binary.empty()) {
    device_note note;
    // The order counts: device_kind_for reads the note that the first call fills.
    return device_note_judging(device.binary, key, out, &note, err) &&
           device_kind_for(device, note, &out->verifier, err);
  }
  for (const std::string& path : device.signing_public_keys) {
    out->signing_keys.emplace_back();
    if (!read_trusted_key(path, false, "", &out->signing_keys.back(), err))
      return false;
  }
  out->signatures_required = device.signatures_required;
  // Counts a key only at its first appearance, by ID, since one key can be given under two file
  // names. IDs A, A, B make 2 distinct keys, so a count of 3 fails here though three names passed
  // check_device_options.
  size_t distinct = 0;
  for (size_t i = 0; i < out->signing_keys.size(); ++i) {
    bool earlier = false;
    for (size_t j = 0; j < i; ++j)
      earlier = earlier || out->signing_keys[j].id == out->signing_keys[i].id;
    distinct += earlier ? 0 : 1;
  }
  // With no keys at all, distinct is 0 and the default count of 1 still has to pass.
  return out->signatures_required <= std::max<size_t>(1, distinct) ||
         failed(err,
                "--signatures-required asks for more signatures than the distinct keys "
                "given");
}

// Judges the output path before packing and takes the time limit from the environment. *settings
// changes only when SOURCE_DATE_EPOCH is set and valid.
bool archive_may_be_written(const std::string& output, const std::string& source,
                            pack_settings* settings, std::string* err) {
  struct stat existing;
  // lstat does not follow links, so even a symbolic link that points nowhere counts as an existing
  // file.
  if (lstat(output.c_str(), &existing) == 0)
    return failed(err, output + ": exists; fw-seal writes no archive over another file");
  // The output does not exist yet, so its directory is resolved instead. Resolving both sides
  // keeps links and ".." from hiding that they meet. realpath gives null on failure, and the
  // inside test is then false.
  char* package = realpath(source.c_str(), nullptr);
  char* beside = realpath(directory_of(output).c_str(), nullptr);
  // The slash added to both sides makes the prefix end at a whole name: /work/pkg2/ does not begin
  // with /work/pkg/, while /work/pkg/ and /work/pkg/sub/ do.
  bool inside = package != nullptr && beside != nullptr &&
                (std::string(beside) + "/").rfind(std::string(package) + "/", 0) == 0;
  // realpath allocated both strings, and they are released before any later return. free accepts
  // null.
  free(package);
  free(beside);
  if (inside)
    return failed(err, output + ": inside the package it would be made of");
  const char* epoch = getenv("SOURCE_DATE_EPOCH");
  if (epoch == nullptr)
    return true;
  uint64_t seconds = 0;
  // The ceiling is INT64_MAX, not UINT64_MAX, so the cast to int64_t below cannot turn negative.
  if (!parse_decimal(epoch, strlen(epoch), INT64_MAX, true, &seconds))
    return failed(err, "SOURCE_DATE_EPOCH " + shown_name(epoch) + " is not a count of seconds");
  // A flag of its own, because 0 is a valid limit and could not also stand for "none".
  settings->has_time_limit = true;
  settings->time_limit = static_cast<int64_t>(seconds);
  return true;
}
