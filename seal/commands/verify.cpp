/*
 * Judges a sealed package against its manifest and reports the verdict as text or as one JSON
 * document. The request is checked first, then the package is opened into a session, and its key
 * helps to settle the judging options. An archive is read whole before judging, while a directory
 * is judged from its listing; both end in the same judge_package call. The verdict it fills is the
 * sole source of the notes, failures, printed result and exit status.
 */
#include "seal/commands/commands.h"

#include <stdio.h>
#include <string.h>

#include <string>

#include "seal/commands/package_json.h"
#include "seal/commands/package_session.h"
#include "seal/io/file_io.h"
#include "seal/io/json.h"
#include "seal/io/progress.h"
#include "seal/package/judgment.h"

namespace {

// An entry with an ID alone gives no help text here. The others carry lines wrapped and indented
// by hand, so new text has to keep the same columns.
constexpr command_option verify_options[] = {
    {option_id::key},
    {option_id::image_trailer, "  -t, --image-trailer HEX  the image must end in these 8 bytes\n"},
    {option_id::signing_key},
    {option_id::signatures_required},
    {option_id::owner},
    {option_id::security_floor},
    {option_id::expect_compatible},
    {option_id::verifier,
     "      --verifier yes|no    judge as a device that has the package verifier (its image\n"
     "                           carries no trailer) or lacks it (the image carries one);\n"
     "                           without, verify says which kind the package is for; required\n"
     "                           with --device FILE when its note does not say\n"},
    {option_id::device,
     "      --device FILE        judge as that device build of fw-unseal does: the signing keys,\n"
     "                           floor, model and camera kind of its version note (FILE must\n"
     "                           have been built with --key)\n"},
    {option_id::unpacker,
     "      --unpacker NAME      FILE: judge the tree NAME unpacks it into, as root:\n"
     "                           busybox-tar (for tar, unless given), busybox-cpio (for cpio,\n"
     "                           unless given), or full (GNU tar with --numeric-owner --xattrs\n"
     "                           --xattrs-include='*' -p)\n"},
    {option_id::json,
     "      --json               one JSON document on standard output: the verdict per entry\n"},
    {option_id::quiet},
    {option_id::progress},
    {option_id::help},
};

// False means err holds the complaint, which run_verify turns into a usage error before the
// package is opened.
bool check_verify_request(const command_request& request, std::string* err) {
  if (!check_key_and_package(request, true, err))
    return false;
  // An archive is let through because its operand does not show whether it holds an image. For
  // other operands the image must be known by now: a setup directory given alone with
  // --image-trailer is refused.
  if (request.has(option_id::image_trailer) && !is_archive_operand(request.operands) &&
      operands_of_package(request.operands).image.empty()) {
    return failed(err, "--image-trailer needs an IMAGE");
  }
  return check_device_options(request.device, err);
}

// How a device that trusts the keys given sees one signature.
std::string signature_words(const signature_check& check) {
  // Below zero has to be caught first: the line after it would word every value but 1 as a failed
  // check.
  if (check.verified < 0)
    return "by a key this device does not trust";
  return (check.verified == 1 ? "verified under " : "does not verify under ") + check.shown;
}

// Quiet drops everything but the closing summary line. A null archive means there is no archive
// summary to print.
void print_text(const package_verdict& verdict, const command_request& request,
                const judging_options& judging, const unpacked_tree* archive) {
  bool quiet = request.has(option_id::quiet);
  if (archive != nullptr && !quiet)
    printf("%s\n", archive_summary(*archive).c_str());
  // Each signature the judgment checked, one alone included: under which key.
  for (const signature_check& check : verdict.signatures) {
    // A check without a key ID is left out here, though the JSON still lists it with a null
    // key_id.
    if (!quiet && !check.key_id.empty()) {
      printf("signature by the key %s: %s\n", check.key_id.c_str(),
             judging.signing_keys.empty() ? "not checked: the device judged for is unsigned"
                                          : signature_words(check).c_str());
    }
  }
  // Text describes the package only for format 2, while print_json gives these fields for any
  // manifest that was read.
  if (verdict.manifest_read && verdict.format == 2 && !quiet) {
    std::string compatible;
    // The separator goes before every model but the first, so "a" and "b" become "a, b".
    for (const std::string& model : verdict.compatible)
      compatible += (compatible.empty() ? "" : ", ") + model;
    printf("package: security version %u, compatible %s, release %s\n", verdict.security_version,
           compatible.empty() ? "(none)" : compatible.c_str(),
           verdict.release.empty() ? "(none)" : verdict.release.c_str());
    // A verifier below zero means the judging settled on no device kind, so the kind the package
    // suits is told instead.
    if (verdict.has_image && judging.verifier < 0)
      printf("package: for %s\n", device_kind_text(verdict.image_trailer));
  }
  // Printed even when quiet and even when entries failed: the line says "verified" either way, and
  // the failure count at its end tells the outcome, as in "verified 10 files, ..., 1 failure".
  printf("verified %s, %lld bytes, %s\n", count_of(verdict.files, "file", "files").c_str(),
         static_cast<long long>(verdict.bytes),
         count_of(verdict.failures.size(), "failure", "failures").c_str());
}

// Members that depend on a manifest or an archive are left out when there is none, so a reader
// must not count on them. The braces and the entries array stay open across the appends and are
// closed by the final printf.
void print_json(const package_verdict& verdict, const unpacked_tree* archive) {
  std::string out =
      "{\"schema\": " + std::to_string(json_schema) +
      ", \"command\": \"verify\", \"verified\": " + (verdict.failures.empty() ? "true" : "false") +
      ", \"failures\": " + std::to_string(verdict.failures.size()) +
      ", \"signature\": " + json_string(verdict.signature) + ", \"signing_key_id\": " +
      (verdict.signing_key_id.empty() ? "null" : json_string(verdict.signing_key_id)) +
      ", \"signatures\": " + signatures_json(verdict.signatures);
  if (verdict.manifest_read) {
    out += ", \"format\": " + std::to_string(verdict.format) +
           ", \"security_version\": " + std::to_string(verdict.security_version) +
           ", \"compatible\": " + json_strings(verdict.compatible) +
           ", \"release\": " + (verdict.release.empty() ? "null" : json_string(verdict.release)) +
           ", \"image\": " + (verdict.has_image ? "true" : "false") +
           ", \"image_trailer\": " + (verdict.image_trailer ? "true" : "false");
  }
  if (archive != nullptr)
    out += ", \"archive\": " + archive_json(*archive);
  out += ", \"entries\": [";
  for (size_t i = 0; i < verdict.entries.size(); ++i) {
    const entry_verdict& entry = verdict.entries[i];
    // Stays null for an entry without a name. With an archive, member_json_fields is called even
    // then, so it has to accept null.
    const unpacked_entry* member =
        archive == nullptr || entry.name.empty() ? nullptr : find_unpacked(*archive, entry.name);
    out += std::string(i == 0 ? "" : ", ") + "{" +
           (entry.name.empty() ? "\"name\": null" : json_text_members("name", entry.name)) + ", " +
           json_text_members("path", entry.path) +
           ", \"ok\": " + (entry.problem.empty() ? "true" : "false") +
           (entry.problem.empty() ? "" : ", \"problem\": " + json_string(entry.problem)) +
           (archive == nullptr ? "" : ", " + member_json_fields(member)) + "}";
  }
  printf("%s]}\n", out.c_str());
}

// Judged as the device the options describe; the one result printed once.
command_status run_verify(const command_request& request, std::string* err) {
  if (!check_verify_request(request, err))
    return command_status::usage_error;
  bool quiet = request.has(option_id::quiet);
  package_session session;
  command_status opened = open_judged_package(request, &session, err);
  if (opened != command_status::success)
    return opened;
  // Needs session.key, so it can only come after the package was opened.
  judging_options judging;
  if (!judging_options_for(request.device, session.key, &judging, err))
    return command_status::failure;
  // An archive is read whole, every file decrypted, before it is judged. A SETUP_DIR or IMAGE
  // that does not exist is no package to judge: what the listing says of it is the command's
  // error, not a verdict.
  bool from_archive = static_cast<bool>(session.archive.fd);
  bool in_logs = request.has(option_id::progress);
  progress shown = progress_for(0, session.archive.size, quiet, in_logs, "verifying");
  // A listing with other problems still counts as ready and goes on to be judged; only a missing
  // operand stops a directory here.
  bool ready = from_archive
                   ? read_archive_package(true, &shown, &session, err)
                   : !session.listing.operand_missing || failures(err, session.listing.problems);
  shown.break_line();
  if (!ready)
    return command_status::failure;
  if (from_archive)
    shown.finish();
  // The bytes are copied whether or not the option was given; has_trailer tells if they count.
  judging.has_trailer = request.has(option_id::image_trailer);
  memcpy(judging.trailer, request.trailer, sizeof judging.trailer);
  const package_listing& listing = session.listing;
  // A directory's progress starts afresh here, now that the listing gives the number of files and
  // bytes. An archive's was finished after the read, which is why judge_package gets null for it.
  if (!from_archive)
    shown = progress_for(listing.files.size(), listing.total_bytes, quiet, in_logs, "verifying");
  package_verdict verdict;
  judge_package(listing, session.key, judging, decrypted_now(), session.buffers.get(),
                from_archive ? nullptr : &shown, &verdict);
  // Notes are reported like failures but do not affect the exit status.
  for (const std::string& note : verdict.notes)
    report(note);
  for (const std::string& failure : verdict.failures)
    report(failure);
  if (request.has(option_id::json)) {
    print_json(verdict, session.unpacked.get());
  } else {
    print_text(verdict, request, judging, session.unpacked.get());
  }
  // The same test sets "verified" in the JSON, so document and exit status agree.
  return verdict.failures.empty() ? command_status::success : command_status::failure;
}

}  // namespace

// The initialisers are positional and must follow the field order of command_entry. A const at
// namespace scope is local to its file unless declared extern first, so the included headers must
// bring in that declaration.
const command_entry verify_command = {
    "verify",
    "usage: fw-seal verify --key FILE [OPTION]... SETUP_DIR [IMAGE]\n"
    "       fw-seal verify --key FILE [OPTION]... [--unpacker NAME] FILE\n",
    "Decrypts every file fw-unseal would decrypt, in memory, and compares every entry with the\n"
    "package's manifest as a signed device does: content, type, mode, owner and the rest; names\n"
    "every entry that differs, is missing or is extra. The image's trailer is taken from the\n"
    "manifest. A package without a manifest is checked by its padding only.\n"
    "A package directory, as seal --output makes it (setup/ and flash.bin, and no check,\n"
    "patch or .fw-manifest of its own), may stand for SETUP_DIR and IMAGE.\n"
    "FILE, a release archive (tar or newc cpio, exactly as pack writes them), is judged as\n"
    "the tree the unpacker would unpack it into on the device, read in one pass and never\n"
    "unpacked; one whose bytes are not those pack writes, or that would not unpack into\n"
    "exactly that tree (a name outside setup and flash.bin, one given twice, a member below a\n"
    "link, a truncated archive), is refused at its first such member and byte.\n",
    verify_options,
    run_verify,
    nullptr,
    "Nothing is written.\n",
    &seal_command,
    " (verify writes nothing)",
};
