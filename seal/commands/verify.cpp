#include "seal/commands/verify.h"

#include <errno.h>
#include <stdio.h>
#include <sys/stat.h>

#include <string>

#include "seal/commands/archive_json.h"
#include "seal/commands/device_options.h"
#include "seal/commands/option_values.h"
#include "seal/commands/package_session.h"
#include "seal/commands/signature_json.h"
#include "seal/commands/seal.h"
#include "seal/io/file_io.h"
#include "seal/io/json.h"
#include "seal/io/progress.h"
#include "seal/package/judgment.h"

namespace {

enum verify_option {
  key_option,
  trailer_option,
  signing_key_option,
  signatures_required_option,
  owner_option,
  security_floor_option,
  expect_compatible_option,
  verifier_option,
  device_option,
  unpacker_option,
  json_option,
  quiet_option,
  help_option,
  verify_option_count,
};

constexpr option_entry verify_options[] = {
    {"key", 'k', true, "  -k, --key FILE           the key file the package was sealed with\n"},
    {"image-trailer", 't', true,
     "  -t, --image-trailer HEX  the image must end in these 8 bytes\n"},
    {"signing-key", 0, true,
     "      --signing-key NAME.pub  the manifest must be signed with its private key, and the\n"
     "                           package must be one a signed device takes; given several\n"
     "                           times, a device that trusts them all\n"},
    {"signatures-required", 0, true,
     "      --signatures-required K  judge as a device that requires signatures by K distinct\n"
     "                           keys among them (1 unless given)\n"},
    {"owner", 0, true,
     "      --owner UID:GID      judge every entry as owned by UID:GID, as seal --owner "
     "recorded\n"},
    {"security-floor", 0, true, "      --security-floor N   judge as a device whose floor is N\n"},
    {"expect-compatible", 0, true,
     "      --expect-compatible STRING  judge as a device of that model\n"},
    {"verifier", 0, true,
     "      --verifier yes|no    judge as a device that has the package verifier (its image\n"
     "                           carries no trailer) or lacks it (the image carries one);\n"
     "                           without, verify says which kind the package is for\n"},
    {"device", 0, true,
     "      --device FILE        judge as that device build of fw-unseal does: the signing keys,\n"
     "                           floor and model of its version note (FILE must have been built\n"
     "                           with --key)\n"},
    {"unpacker", 0, true,
     "      --unpacker NAME      FILE: judge the tree NAME unpacks it into, as root:\n"
     "                           busybox-tar (for tar, unless given), busybox-cpio (for cpio,\n"
     "                           unless given), or full (GNU tar with --numeric-owner --xattrs\n"
     "                           --xattrs-include='*' -p)\n"},
    {"json", 0, false,
     "      --json               one JSON document on standard output: the verdict per entry\n"},
    {"quiet", 'q', false, "  -q, --quiet              print only errors and the summary\n"},
    {"help", 'h', false, "  -h, --help               show this help\n"},
};
static_assert(sizeof verify_options / sizeof verify_options[0] == verify_option_count);

struct verify_request {
  bool help = false;
  std::string key_path;
  bool has_trailer = false;
  unsigned char trailer[8] = {};
  judged_device device;
  std::string unpacker;
  bool json = false;
  bool quiet = false;
  std::vector<std::string> operands;
};

bool read_verify_options(const command_line& line, verify_request* out, std::string* err) {
  for (const option_value& given : line.options) {
    const char* name = verify_options[given.option].name;
    switch (static_cast<verify_option>(given.option)) {
      case key_option:
        out->key_path = given.value;
        break;
      case trailer_option:
        if (!read_trailer(given.value, out->trailer))
          return failed(err, bad_trailer);
        out->has_trailer = true;
        break;
      case unpacker_option:
        if (find_unpacker(given.value) == nullptr)
          return failed(err, "--unpacker takes " + unpacker_names());
        out->unpacker = given.value;
        break;
      case json_option:
        out->json = true;
        break;
      case quiet_option:
        out->quiet = true;
        break;
      case help_option:
        out->help = true;
        return true;
      default:
        if (is_device_option(name) && !read_device_option(name, given.value, &out->device, err))
          return false;
        break;
    }
  }
  out->operands = line.operands;
  if (out->help)
    return true;
  if (out->key_path.empty())
    return failed(err, "--key FILE is required");
  if (out->operands.empty() || out->operands.size() > 2)
    return failed(err, "give SETUP_DIR and at most one IMAGE, or one archive FILE");
  bool archive = is_archive_operand(out->operands);
  if (!out->unpacker.empty() && !archive)
    return failed(err, "--unpacker is for an archive FILE");
  if (out->has_trailer && !archive && operands_of_package(out->operands).image.empty())
    return failed(err, "--image-trailer needs an IMAGE");
  return check_device_options(out->device, err);
}

// How a device that trusts the keys given sees one signature.
std::string signature_words(const signature_check& check) {
  if (check.verified < 0)
    return "by a key this device does not trust";
  return (check.verified == 1 ? "verified under " : "does not verify under ") + check.shown;
}

void print_text(const package_verdict& verdict, const verify_request& request,
                size_t signatures_required, const unpacked_tree* archive) {
  if (archive != nullptr && !request.quiet)
    printf("%s\n", archive_summary(*archive).c_str());
  // Each signature of several, or for a device that requires several: under which key.
  bool several = verdict.signatures.size() > 1 || signatures_required > 1;
  for (const signature_check& check : verdict.signatures) {
    if (several && !request.quiet && !check.key_id.empty())
      printf("signature by the key %s: %s\n", check.key_id.c_str(), signature_words(check).c_str());
  }
  if (verdict.manifest_read && verdict.format == 2 && !request.quiet) {
    std::string compatible;
    for (const std::string& model : verdict.compatible)
      compatible += (compatible.empty() ? "" : ", ") + model;
    printf("package: security version %u, compatible %s, release %s\n", verdict.security_version,
           compatible.empty() ? "(none)" : compatible.c_str(),
           verdict.release.empty() ? "(none)" : verdict.release.c_str());
    if (verdict.has_image && request.device.verifier < 0)
      printf("package: for %s\n", device_kind_text(verdict.image_trailer));
  }
  printf("verified %s, %lld bytes, %s\n", count_of(verdict.files, "file", "files").c_str(),
         static_cast<long long>(verdict.bytes),
         count_of(verdict.failures.size(), "failure", "failures").c_str());
}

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

// A SETUP_DIR or IMAGE that does not exist is no package to judge: what the listing says of
// it is the command's error, not a verdict.
bool package_found(const package_listing& listing, std::string* err) {
  for (const std::string& path : {listing.setup_dir, listing.image}) {
    struct stat status;
    if (!path.empty() && lstat(path.c_str(), &status) != 0 && errno == ENOENT)
      return failures(err, listing.problems);
  }
  return true;
}

// Judged as the device the options describe; the one result printed once.
command_status run_verify(const command_line& line, std::string* err) {
  verify_request request;
  if (!read_verify_options(line, &request, err))
    return usage_error(&verify_command, *err);
  if (request.help) {
    printf("%s", command_help(verify_command).c_str());
    return command_status::success;
  }
  archive_operand archive;
  bool from_archive = is_archive_operand(request.operands);
  bool usage = false;
  if (from_archive &&
      !open_archive_operand(request.operands[0], request.unpacker, &archive, &usage, err)) {
    if (usage)
      return usage_error(&verify_command, *err);
    if (request.json)
      print_json_error("verify", *err);
    return command_status::failure;
  }
  package_session session;
  std::string warning;
  judging_options judging;
  bool ready =
      (from_archive ? open_key_session(request.key_path, &session, &warning, err)
                    : open_package_session(request.key_path, request.operands,
                                           package_access::judge, &session, &warning, err)) &&
      judging_options_for(request.device, session.key, &judging, err);
  warn(warning);
  // An archive is read whole, every file decrypted, before it is judged.
  progress shown = progress_for(0, archive.size, request.quiet, "verifying");
  if (ready && from_archive) {
    ready = read_archive_package(archive, true, &shown, &session, err);
    shown.break_line();
  } else if (ready) {
    ready = package_found(session.listing, err);
  }
  if (!ready) {
    if (request.json)
      print_json_error("verify", *err);
    return command_status::failure;
  }
  judging.has_trailer = request.has_trailer;
  memcpy(judging.trailer, request.trailer, sizeof judging.trailer);
  const package_listing& listing = session.listing;
  if (!from_archive)
    shown = progress_for(listing.files.size(), listing.total_bytes, request.quiet, "verifying");
  package_verdict verdict;
  judge_package(listing, session.key, judging, decrypted_now(), session.buffers.get(),
                from_archive ? nullptr : &shown, &verdict);
  for (const std::string& note : verdict.notes)
    report(note);
  for (const std::string& failure : verdict.failures)
    report(failure);
  if (request.json) {
    print_json(verdict, session.unpacked.get());
  } else {
    print_text(verdict, request, judging.signatures_required, session.unpacked.get());
  }
  return verdict.failures.empty() ? command_status::success : command_status::failure;
}

}  // namespace

const command_entry verify_command = {
    "verify",
    "usage: fw-seal verify --key FILE [OPTION]... SETUP_DIR [IMAGE]\n"
    "       fw-seal verify --key FILE [OPTION]... [--unpacker NAME] FILE\n",
    "usage: fw-seal verify --key FILE [OPTION]... SETUP_DIR [IMAGE]\n"
    "       fw-seal verify --key FILE [OPTION]... [--unpacker NAME] FILE\n"
    "\n"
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
    verify_option_count,
    "Nothing is written.\n",
    &seal_command,
    " (verify writes nothing)",
    run_verify,
};
