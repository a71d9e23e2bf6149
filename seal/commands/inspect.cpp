/*
 * Reports what a sealed package, or a device build's note, says about itself, as text or as one
 * JSON document. run_inspect checks the options and either hands over to inspect_device or opens
 * the package into a session, reads its manifest, gathers the keys to judge by and has
 * judge_signature produce a verdict. The printers take that verdict as it is and decide nothing
 * about success. A failed verdict is still printed in full and shows in the exit status
 * afterwards.
 */
#include "seal/commands/commands.h"

#include <stdio.h>

#include <string>
#include <vector>

#include "base/shown_name.h"
#include "manifest/signature_file.h"
#include "seal/commands/package_json.h"
#include "seal/commands/package_session.h"
#include "seal/io/file_io.h"
#include "seal/io/hex_text.h"
#include "seal/io/json.h"
#include "seal/io/streams.h"
#include "seal/keys/signature_list.h"
#include "seal/keys/signing.h"
#include "seal/package/device_note.h"
#include "seal/package/manifest_reader.h"

namespace {

constexpr command_option inspect_options[] = {
    {option_id::key},
    {option_id::signing_key,
     "      --signing-key NAME.pub  also say whether the signature verifies under it (status 1\n"
     "                           when it does not); given several times, whether one by each\n"
     "                           of them does\n"},
    {option_id::signatures_required,
     "      --signatures-required K  with several --signing-key: whether signatures by K\n"
     "                           distinct ones of them verify, as a device that requires K\n"},
    {option_id::device,
     "      --device FILE        alone, the version note of a device build of fw-unseal: its\n"
     "                           version, key fingerprint, trusted key IDs and fleet rules (no\n"
     "                           --key, no package); with --key and a package, whether its\n"
     "                           signatures are what that build requires\n"},
    {option_id::unpacker,
     "      --unpacker NAME      FILE: as NAME unpacks it (see verify); busybox-tar for tar and\n"
     "                           busybox-cpio for cpio unless given\n"},
    {option_id::json, "      --json               one JSON document on standard output\n"},
    {option_id::help},
};

// --device alone shows the device build's note; with --key and a package, the note's keys and
// count judge the package's signatures.
bool is_note_request(const command_request& request) {
  // All three conditions matter: with a key or a package beside --device, the request goes through
  // the package checks instead, and is refused there if either is missing.
  return !request.device.binary.empty() && request.key_path.empty() && request.operands.empty();
}

// Returns false with the reason in `err`, which run_inspect turns into a usage error. The note
// form is settled first because the package checks below would ask it for a key.
bool check_inspect_request(const command_request& request, std::string* err) {
  if (is_note_request(request)) {
    return (request.unpacker == nullptr && request.device.signing_public_keys.empty() &&
            !request.device.signatures_required_given) ||
           failed(err,
                  "--device FILE alone takes no --signing-key, no --signatures-required "
                  "and no --unpacker");
  }
  // check_device_options would refuse this as well, but its message names --security-floor and
  // --expect-compatible, which are not among inspect's options.
  if (!request.device.binary.empty() &&
      (!request.device.signing_public_keys.empty() || request.device.signatures_required_given)) {
    return failed(err,
                  "--device takes the signing keys and the signatures it requires from the "
                  "device binary; give it without --signing-key and --signatures-required");
  }
  // check_device_options lets a count of 1 pass with no keys. Without this test
  // signature_judge_for would then ask for one signature with no key to verify it under.
  if (request.device.signatures_required_given && request.device.signing_public_keys.empty())
    return failed(err, "--signatures-required goes with --signing-key");
  return check_key_and_package(request, true, err) && check_device_options(request.device, err);
}

// The signatures: by which keys, and whether enough of them verify under the keys given.
struct signature_verdict {
  // Stays empty for several signatures, and for one whose key ID could not be read; the text
  // output then shows "(unknown)" and the JSON null.
  std::string signer_id;  // of the one signature, when there is one
  std::vector<signature_check> checks;
  // Printed word for word by both outputs, and print_text also compares it with "verified" and
  // "not checked", so those two strings must stay the same in both places.
  std::string verdict = "not checked";
  bool checked = false;  // under keys given, or a device's
  // Set only when `checked` is set too; it alone turns the exit status of a package that could be
  // read into a failure.
  bool failed = false;
};

// The keys the signatures are judged by: --signing-key's (one by each, unless
// --signatures-required says how many), or the device build's. None: not judged.
struct signature_judge {
  std::vector<trusted_key> keys;
  // Zero means that nothing is judged, and judge_signature tests this count rather than the list
  // of keys.
  size_t required = 0;
};

// Needs the sealing key already read, since the device's note is matched against it. Fails when a
// key file or the note cannot be read, and `out` may then be half filled.
bool signature_judge_for(const command_request& request, const key_pair& key, signature_judge* out,
                         std::string* err) {
  if (!request.device.binary.empty()) {
    judging_options device;
    device_note note;
    if (!device_note_judging(request.device.binary, key, &device, &note, err))
      return false;
    out->keys = std::move(device.signing_keys);
    // A device build that trusts no keys gives 0 whatever count came with it, so its packages are
    // reported as not checked instead of failing.
    out->required = out->keys.empty() ? 0 : device.signatures_required;
    return true;
  }
  const std::vector<std::string>& paths = request.device.signing_public_keys;
  out->keys.resize(paths.size());
  for (size_t i = 0; i < paths.size(); ++i) {
    if (!read_trusted_key(paths[i], false, "", &out->keys[i], err))
      return false;
  }
  // Without a count every key given has to be matched: two --signing-key options require 2
  // signatures, while adding --signatures-required 1 accepts either. No keys give 0, which leaves
  // the signatures unjudged.
  out->required =
      request.device.signatures_required_given ? request.device.signatures_required : paths.size();
  return true;
}

// Works in two passes: first the key IDs are listed without judging, then, if there are keys to
// judge by, the listed entries are replaced by checked ones. Problems with the signature end up in
// the verdict and not in an error return, so the rest of the package is still shown.
signature_verdict judge_signature(const package_session& session, const sealed_manifest& manifest,
                                  const signature_judge& judge) {
  signature_verdict out;
  const manifest_info& info = manifest.parsed.info;
  const package_listing& listing = session.listing;
  out.checked = judge.required > 0;
  // A missing signature is a failure only when keys were given. Otherwise the verdict stays "not
  // checked", and the printers say that the package is unsigned from the listing.
  if (!listing.has_signature) {
    if (out.checked) {
      out.verdict = "does not verify: not signed";
      out.failed = true;
    }
    return out;
  }
  std::string signature;
  std::string problem;
  // The size limit bounds what is read. A failure here is kept in `problem` and reported only if
  // the signature is judged; otherwise the signer just stays unknown.
  bool opened = source_text(listing.source, signature_entry_name, session.key,
                            largest_sealed_signature, &signature, &problem);
  std::vector<listed_signature> listed;
  std::string unread;
  // Key IDs are taken from a format 2 list only. The -1 marks a signature that is listed but not
  // checked, which print_text tells apart from 1 for verified and 0 for not.
  if (opened && info.format == 2 && read_signature_list(signature, &listed, &unread)) {
    for (const listed_signature& one : listed)
      out.checks.push_back({one.key_id, -1, ""});
    if (listed.size() == 1)
      out.signer_id = listed[0].key_id;
  }
  if (!out.checked)
    return out;
  std::vector<signature_check> checks;
  std::string why;
  // `opened` comes first so that an unread signature is never passed on as an empty one. It also
  // decides which text explains a failure below: `why` when the signature was read, `problem` when
  // it was not.
  bool verified = opened && signatures_verify(judge.keys, judge.required, manifest.text, signature,
                                              info.format, &checks, &why);
  // An empty result must not wipe out the listing made above: the key IDs then remain, still
  // marked as not checked.
  if (info.format == 2 && !checks.empty())
    out.checks = checks;
  out.verdict = verified ? "verified" : "does not verify: " + (opened ? why : problem);
  out.failed = !verified;
  return out;
}

// Keeps a value that is absent apart from one that is empty: a null pointer gives null, an empty
// text gives a quoted empty string.
std::string json_or_null(const char* text) {
  return text == nullptr ? "null" : json_string(text);
}

// Built from pointer and length, so the target's bytes are taken as they are, with no reliance on
// a terminating zero.
std::string target_of(const manifest_record& record) {
  return std::string(reinterpret_cast<const char*>(record.target), record.target_length);
}

// One object of the "entries" array. Fields that do not apply take two forms: size and sha256 are
// present as null, while mode, uid, gid and target are left out altogether, so a reader must allow
// for both.
std::string json_entry(const manifest_record& record, const unpacked_tree* archive) {
  std::string out = "{" + json_text_members("name", record.name) + ", \"type\": \"" +
                    kind_name(record.kind) + "\"" +
                    ", \"size\": " + (record.size < 0 ? "null" : std::to_string(record.size));
  // A record without xattrs is treated as having no mode or owner to show; print_text uses the
  // same test to print "----" and "-".
  if (record.xattrs != nullptr) {
    out += ", \"mode\": \"" + octal_mode(record.mode) +
           "\", \"uid\": " + std::to_string(record.uid) +
           ", \"gid\": " + std::to_string(record.gid);
  }
  out += ", \"sha256\": " + (record.has_digest ? "\"" + hex_text(record.sha256, sha256_bytes) + "\""
                                               : std::string("null"));
  if (record.kind == manifest_kind::link)
    out += ", " + json_text_members("target", target_of(record));
  // Ties the entry to its place in the archive by name. The same fields describe the archive's own
  // members, so the two lists can be matched.
  if (archive != nullptr)
    out += ", " + member_json_fields(find_unpacked(*archive, record.name));
  return out + "}";
}

// Builds the document in one string and prints it once. `archive` is null for a package directory,
// and the "archive" and "members" keys are then missing rather than null.
void print_json(const package_listing& listing, const unpacked_tree* archive,
                const sealed_manifest& manifest, const signature_verdict& signature) {
  const manifest_info& info = manifest.parsed.info;
  std::vector<std::string> compatible(info.compatible, info.compatible + info.compatible_count);
  std::string out = "{\"schema\": " + std::to_string(json_schema) +
                    ", \"command\": \"inspect\", \"format\": " + std::to_string(info.format) +
                    ", \"fw_seal_version\": " + json_or_null(info.fw_seal_version) +
                    ", \"sealing_key\": " + json_or_null(info.sealing_key) +
                    ", \"signed\": " + (listing.has_signature ? "true" : "false") +
                    ", \"signing_key_id\": " +
                    (signature.signer_id.empty() ? "null" : json_string(signature.signer_id)) +
                    ", \"signature\": " + json_string(signature.verdict) +
                    ", \"signatures\": " + signatures_json(signature.checks) +
                    ", \"security_version\": " + std::to_string(info.security_version) +
                    ", \"compatible\": " + json_strings(compatible) +
                    ", \"release\": " + json_or_null(info.release) +
                    ", \"image_trailer\": " + (info.image_trailer ? "true" : "false") +
                    ", \"image\": " + (info.has_image ? "true" : "false");
  if (archive != nullptr) {
    out += ", \"archive\": " + archive_json(*archive) + ", \"members\": " + members_json(*archive);
  }
  // The array is left open here; the closing bracket and brace come from the format string of the
  // final printf. Passing the document as an argument keeps a percent sign in a name from being
  // taken as a conversion.
  out += ", \"entries\": [";
  for (size_t i = 0; i < manifest.parsed.count; ++i)
    out += (i == 0 ? "" : ", ") + json_entry(manifest.parsed.records[i], archive);
  printf("%s]}\n", out.c_str());
}

void print_text(const package_listing& listing, const unpacked_tree* archive,
                const sealed_manifest& manifest, const signature_verdict& signature) {
  const manifest_info& info = manifest.parsed.info;
  std::string models;
  for (int i = 0; i < info.compatible_count; ++i)
    models += (models.empty() ? "" : ", ") + std::string(info.compatible[i]);
  if (archive != nullptr)
    printf("%s\n", archive_summary(*archive).c_str());
  printf("format %d, sealed by fw-seal %s with the key %s\n", info.format,
         info.fw_seal_version == nullptr ? "(unknown)" : info.fw_seal_version,
         info.sealing_key == nullptr ? "(unknown)" : info.sealing_key);
  // Several signatures get a line each, and the overall verdict follows only when it is a failure.
  // If one of two verifies, a required count of 2 adds that last line and a count of 1 does not.
  if (listing.has_signature && signature.checks.size() > 1) {
    for (const signature_check& check : signature.checks) {
      printf("signed by the key %s: %s\n", check.key_id.c_str(),
             check.verified < 0    ? "not checked"
             : check.verified == 1 ? "verified"
                                   : "does not verify");
    }
    if (signature.verdict != "verified" && signature.verdict != "not checked")
      printf("signatures: %s\n", signature.verdict.c_str());
  } else if (listing.has_signature) {
    // Also reached when no signature could be listed, so the key may be "(unknown)" while the
    // verdict still says what the check found.
    printf("signed by the key %s: %s\n",
           signature.signer_id.empty() ? "(unknown)" : signature.signer_id.c_str(),
           signature.verdict.c_str());
  } else {
    printf("not signed%s\n", signature.checked ? ": does not verify" : "");
  }
  printf("security version %u, compatible %s, release %s\n", info.security_version,
         models.empty() ? "(none)" : models.c_str(),
         info.release == nullptr ? "(none)" : info.release);
  printf("image %s, trailer %s\n", info.has_image ? "yes" : "no",
         info.image_trailer ? "yes" : "no");
  for (size_t i = 0; i < manifest.parsed.count; ++i) {
    const manifest_record& record = manifest.parsed.records[i];
    std::string owner = record.xattrs == nullptr
                            ? "-"
                            : std::to_string(record.uid) + ":" + std::to_string(record.gid);
    // A link has no size or digest: where it leads stands in their place.
    char content[96];
    // The buffer holds the longest line: a 64-bit size of up to 20 characters, a space, 64 hex
    // digits and the ending zero make 86 bytes. Shorter sizes are padded to 12 so that the digests
    // line up.
    snprintf(content, sizeof content, "%12s %s",
             record.size < 0 ? "-" : std::to_string(record.size).c_str(),
             record.has_digest ? hex_text(record.sha256, sha256_bytes).c_str() : "-");
    // The strings made inside the call live until printf returns, so their c_str() pointers are
    // valid here but could not be kept in variables beforehand.
    printf("%-7s %s %-11s %s %s\n", kind_name(record.kind),
           record.xattrs == nullptr ? "----" : octal_mode(record.mode).c_str(), owner.c_str(),
           record.kind == manifest_kind::link ? ("-> " + shown_name(target_of(record))).c_str()
                                              : content,
           shown_name(record.name).c_str());
  }
}

// A device build's version note: which fw-unseal it is, and the packages it takes.
void print_device_json(const std::string& path, const device_note& note) {
  // An unsigned build reports 0 required signatures whatever the note holds, and an empty model
  // becomes null. The verifier has three states: negative gives null for not known, 1 gives true
  // and 0 gives false.
  printf(
      "{\"schema\": %d, \"command\": \"inspect\", %s, \"version\": %s, \"key_fingerprint\": "
      "%s, \"signed\": %s, \"signing_key_ids\": %s, \"security_floor\": %u, "
      "\"compatible\": %s, \"signatures_required\": %zu, \"camera_has_verifier\": %s, "
      "\"note\": %s}\n",
      json_schema, json_text_members("device", path).c_str(), json_string(note.version).c_str(),
      json_string(note.aes_fingerprint).c_str(), note.is_signed ? "true" : "false",
      json_strings(note.key_ids).c_str(), note.security_version,
      note.compatible.empty() ? "null" : json_string(note.compatible).c_str(),
      note.is_signed ? note.signatures_required : 0,
      note.verifier < 0 ? "null" : (note.verifier == 1 ? "true" : "false"),
      json_string(note.text).c_str());
}

// Text read from the binary goes through shown_name, which escapes it, so control characters in a
// note do not reach the terminal.
void print_device_text(const device_note& note) {
  printf("fw-unseal %s, built with the key %s\n", shown_name(note.version).c_str(),
         shown_name(note.aes_fingerprint).c_str());
  // A negative value means the note does not say, so the line is dropped. The argument is true for
  // a device without a verifier, the reverse of the JSON's camera_has_verifier.
  if (note.verifier >= 0)
    printf("for %s\n", device_kind_text(note.verifier == 0));
  // Ends here for an unsigned build, so its floor and model appear in the JSON only.
  if (!note.is_signed) {
    printf("unsigned build: takes packages without a signature\n");
    return;
  }
  std::string ids;
  for (const std::string& id : note.key_ids)
    ids += (ids.empty() ? "" : ", ") + shown_name(id);
  printf("trusts the keys %s\n", ids.c_str());
  printf("security floor %u, compatible %s\n", note.security_version,
         note.compatible.empty() ? "(any model)" : shown_name(note.compatible).c_str());
  // A single required signature goes unmentioned in the text; the JSON gives the count for each
  // signed build.
  if (note.signatures_required > 1)
    printf("signatures required %zu\n", note.signatures_required);
}

// Needs neither key nor package, only the binary's note, and so runs before any session is opened.
command_status inspect_device(const command_request& request, std::string* err) {
  device_note note;
  if (!read_device_note(request.device.binary, &note, err))
    return command_status::failure;
  if (request.has(option_id::json)) {
    print_device_json(request.device.binary, note);
  } else {
    print_device_text(note);
  }
  return command_status::success;
}

command_status run_inspect(const command_request& request, std::string* err) {
  if (!check_inspect_request(request, err))
    return command_status::usage_error;
  if (is_note_request(request))
    return inspect_device(request, err);
  package_session session;
  // The status is passed on unchanged, so whatever kind of failure opening the package reports
  // reaches the caller as such.
  command_status opened = open_judged_package(request, &session, err);
  if (opened != command_status::success)
    return opened;
  // Of an archive only the headers and the package's own files are read: nothing is judged.
  sealed_manifest manifest;
  // For an archive the package has to be read before its manifest is opened, and the short-circuit
  // keeps that order. For a directory the first half is skipped, as the descriptor is not set.
  if ((session.archive.fd && !read_archive_package(false, nullptr, &session, err)) ||
      !open_package_manifest(session.listing, session.key, &manifest, err)) {
    return command_status::failure;
  }
  signature_judge judge;
  // Comes after the session is open because matching a device's note takes the sealing key held
  // there. An unreadable key file ends the command before anything is printed.
  if (!signature_judge_for(request, session.key, &judge, err))
    return command_status::failure;
  signature_verdict signature = judge_signature(session, manifest, judge);
  if (request.has(option_id::json)) {
    print_json(session.listing, session.unpacked.get(), manifest, signature);
  } else {
    print_text(session.listing, session.unpacked.get(), manifest, signature);
  }
  // With no keys to judge by, `failed` is never set, so an unsigned or unchecked package that can
  // be read gives success.
  return signature.failed ? command_status::failure : command_status::success;
}

}  // namespace

// A const object at namespace scope is private to its file unless declared extern first, so
// including commands.h above is what lets other files link to this entry.
const command_entry inspect_command = {
    "inspect",
    "usage: fw-seal inspect --key FILE [OPTION]... SETUP_DIR [IMAGE]\n"
    "       fw-seal inspect --key FILE [OPTION]... [--unpacker NAME] FILE\n"
    "       fw-seal inspect --device FILE [--json]\n",
    "Shows what a sealed package says about itself: its manifest format, the fw-seal version and\n"
    "the key (by fingerprint) that sealed it, whether it is signed and by which key ID, its\n"
    "security version, compatible strings and release, the image's trailer flag, and every\n"
    "entry with its type, size, mode, owner and SHA-256. Nothing is written.\n"
    "A package directory, as seal --output makes it (setup/ and flash.bin, and no check,\n"
    "patch or .fw-manifest of its own), may stand for SETUP_DIR and IMAGE.\n"
    "FILE, a release archive, is read as verify reads it, its headers and its manifest and\n"
    "signature only; --json lists its members too.\n"
    "With --device alone, what a device build of fw-unseal says of itself, read from the file\n"
    "without running it (on the camera: strings FILE | grep '^fw-unseal ').\n",
    inspect_options,
    run_inspect,
};
