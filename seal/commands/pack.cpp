#include "seal/commands/pack.h"

#include <stdio.h>
#include <stdlib.h>
#include <sys/stat.h>

#include <string>
#include <utility>
#include <vector>

#include "seal/archive/archive_writer.h"
#include "seal/archive/unpacker_profiles.h"
#include "seal/commands/device_options.h"
#include "seal/commands/package_session.h"
#include "seal/io/file_io.h"
#include "seal/io/progress.h"
#include "seal/package/judgment.h"
#include "seal/package/manifest_reader.h"

namespace {

enum pack_option {
  key_option,
  signing_key_option,
  signatures_required_option,
  owner_option,
  security_floor_option,
  expect_compatible_option,
  verifier_option,
  device_option,
  format_option,
  unpacker_option,
  output_option,
  quiet_option,
  help_option,
  pack_option_count,
};

constexpr option_entry pack_options[] = {
    {"key", 'k', true, "  -k, --key FILE           the key file the package was sealed with\n"},
    {"signing-key", 0, true,
     "      --signing-key NAME.pub  the manifest must be signed with its private key, and the\n"
     "                           package must be one a signed device takes; given several\n"
     "                           times, a device that trusts them all\n"},
    {"signatures-required", 0, true,
     "      --signatures-required K  judge as a device that requires signatures by K distinct\n"
     "                           keys among them (1 unless given)\n"},
    {"owner", 0, true,
     "      --owner UID:GID      judge every entry as owned by UID:GID, as seal --owner\n"
     "                           recorded; the manifest and signature members get it too\n"},
    {"security-floor", 0, true, "      --security-floor N   judge as a device whose floor is N\n"},
    {"expect-compatible", 0, true,
     "      --expect-compatible STRING  judge as a device of that model\n"},
    {"verifier", 0, true,
     "      --verifier yes|no    judge as a device that has the package verifier or lacks it\n"},
    {"device", 0, true,
     "      --device FILE        judge as that device build of fw-unseal does (see verify)\n"},
    {"format", 0, true,
     "      --format tar|cpio    a POSIX tar archive with PAX headers, or a cpio archive of the\n"
     "                           newc format (the one the unpacker reads unless given)\n"},
    {"unpacker", 0, true,
     "      --unpacker NAME      what unpacks the archive on the device, as root: busybox-tar\n"
     "                           (unless --format cpio), busybox-cpio, or full (GNU tar with\n"
     "                           --numeric-owner --xattrs --xattrs-include='*' -p)\n"},
    {"output", 'o', true, "  -o, --output FILE        the archive to write; it must not exist\n"},
    {"quiet", 'q', false, "  -q, --quiet              print only errors\n"},
    {"help", 'h', false, "  -h, --help               show this help\n"},
};
static_assert(sizeof pack_options / sizeof pack_options[0] == pack_option_count);

struct pack_request {
  bool help = false;
  std::string key_path;
  judged_device device;
  bool format_given = false;
  archive_format format = archive_format::tar;
  const unpacker_profile* unpacker = nullptr;
  std::string output;
  bool quiet = false;
  std::vector<std::string> operands;
};

bool read_pack_options(const command_line& line, pack_request* out, std::string* err) {
  for (const option_value& given : line.options) {
    const char* name = pack_options[given.option].name;
    switch (static_cast<pack_option>(given.option)) {
      case key_option:
        out->key_path = given.value;
        break;
      case format_option:
        if (given.value != "tar" && given.value != "cpio")
          return failed(err, "--format takes tar or cpio");
        out->format = given.value == "tar" ? archive_format::tar : archive_format::cpio;
        out->format_given = true;
        break;
      case unpacker_option:
        out->unpacker = find_unpacker(given.value);
        if (out->unpacker == nullptr)
          return failed(err, "--unpacker takes " + unpacker_names());
        break;
      case output_option:
        out->output = given.value;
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
  if (out->key_path.empty())
    return failed(err, "--key FILE is required");
  if (out->output.empty())
    return failed(err, "-o FILE is required");
  if (out->operands.size() != 1)
    return failed(err, "give one SEALED_DIR");
  // Each default follows the other: the unpacker that reads the format, the format it reads.
  if (out->unpacker == nullptr)
    out->unpacker =
        find_unpacker(out->format == archive_format::cpio ? "busybox-cpio" : "busybox-tar");
  if (!out->format_given && !out->unpacker->reads_tar)
    out->format = archive_format::cpio;
  if (!unpacker_reads(*out->unpacker, out->format, err))
    return false;
  return check_device_options(out->device, err);
}

// What the archive cannot carry, or the signed device would not get back from the unpacker:
// refused. Of an unsigned package, which the device does not compare, only a warning.
bool check_losses(const pack_request& request, const parsed_manifest& manifest, bool is_signed,
                  std::string* warning, std::string* err) {
  std::vector<std::string> lost;
  for (size_t i = 0; i < manifest.count; ++i) {
    const manifest_record& record = manifest.records[i];
    std::vector<std::string> uncarried = format_losses(request.format, record);
    lost.insert(lost.end(), uncarried.begin(), uncarried.end());
    // What the archive cannot carry is named once, not again as what the unpacker drops.
    if (!uncarried.empty())
      continue;
    for (const std::string& loss : unpacker_losses(*request.unpacker, record)) {
      if (is_signed) {
        lost.push_back(loss + "; the signed device would refuse the package");
      } else {
        *warning += (warning->empty() ? "" : "\n") + loss;
      }
    }
  }
  return failures(err, lost);
}

command_status refused(std::string* err, std::string why) {
  *err = std::move(why);
  return command_status::failure;
}

command_status run_pack(const command_line& line, std::string* err) {
  pack_request request;
  if (!read_pack_options(line, &request, err))
    return usage_error(&pack_command, *err);
  if (request.help) {
    printf("%s", command_help(pack_command).c_str());
    return command_status::success;
  }
  package_operands operands = operands_of_package(request.operands);
  if (!operands.package_directory) {
    return usage_error(&pack_command,
                       "SEALED_DIR must hold setup/ and flash.bin, as seal "
                       "--output writes them");
  }
  struct stat existing;
  if (lstat(request.output.c_str(), &existing) == 0)
    return refused(err, request.output + ": exists; pack writes no file over another");
  // The archive's temporary would land in the package it is made of, which then no longer
  // verifies.
  char* package = realpath(request.operands[0].c_str(), nullptr);
  char* beside = realpath(directory_of(request.output).c_str(), nullptr);
  bool inside = package != nullptr && beside != nullptr &&
                (std::string(beside) + "/").rfind(std::string(package) + "/", 0) == 0;
  free(package);
  free(beside);
  if (inside)
    return refused(err, request.output + ": inside the package it would be made of");
  catch_interruptions();
  package_session session;
  std::string warning;
  judged_device device = request.device;
  judging_options judging;
  bool ready = open_package_session(request.key_path, request.operands, package_access::judge,
                                    &session, &warning, err) &&
               judging_options_for(device, session.key, &judging, err);
  warn(warning);
  if (!ready)
    return command_status::failure;
  const package_listing& listing = session.listing;
  progress shown =
      progress_for(listing.files.size(), listing.total_bytes, request.quiet, "judging");
  archive_request archive;
  archive.standing = standing_files_of(listing);
  package_verdict verdict;
  written_files judged;
  judge_package(listing, session.key, judging, nullptr, &judged, session.buffers.get(), &shown,
                &verdict);
  if (interruption_pending())
    return refused(err, "interrupted; nothing was written to " + request.output);
  for (const std::string& note : verdict.notes)
    warn(note);
  if (!verdict.failures.empty()) {
    failures(err, verdict.failures);
    *err += "\nnot packed: the package is not one the device takes";
    return command_status::failure;
  }
  sealed_manifest manifest;
  if (!listing.has_manifest)
    return refused(err, "not packed: the package has no manifest to pack by");
  if (!read_package_manifest(listing, session.key, &manifest, err))
    return command_status::failure;
  if (manifest.parsed.info.format != 2) {
    return refused(err, "not packed: a manifest of format 1 records no entry's metadata");
  }
  std::string losses;
  if (!check_losses(request, manifest.parsed, verdict.is_signed, &losses, err))
    return command_status::failure;
  warn(losses);
  archive.format = request.format;
  archive.listing = &listing;
  archive.manifest = &manifest.parsed;
  archive.own_files_owner = judging.owner;
  archive.judged = &judged;
  const char* epoch = getenv("SOURCE_DATE_EPOCH");
  if (epoch != nullptr) {
    archive.has_time_limit = true;
    if (!read_source_date_epoch(epoch, &archive.time_limit, err))
      return command_status::failure;
  }
  if (!write_package_archive(request.output, archive, err))
    return command_status::failure;
  if (!request.quiet) {
    printf("packed %s, %lld bytes, as %s for %s into %s\n",
           count_of(verdict.files, "file", "files").c_str(), static_cast<long long>(verdict.bytes),
           format_name(request.format), request.unpacker->name, request.output.c_str());
  }
  return command_status::success;
}

}  // namespace

const command_entry pack_command = {
    "pack",
    "usage: fw-seal pack --key FILE [OPTION]... -o FILE SEALED_DIR\n",
    "usage: fw-seal pack --key FILE [OPTION]... -o FILE SEALED_DIR\n"
    "\n"
    "Judges the sealed package SEALED_DIR (setup/ and flash.bin, as seal --output writes them)\n"
    "exactly as verify does, and writes it as one archive for the device's unpacker: the\n"
    "directory setup, its manifest and signature, every other entry by name and flash.bin\n"
    "last, each member with the type, mode, numeric owner, link target, device numbers,\n"
    "capability and attributes the manifest records. A signed package that records what the\n"
    "unpacker does not restore is refused. With SOURCE_DATE_EPOCH set, no member's time is\n"
    "later than it; the same tree always gives the same bytes.\n",
    pack_options,
    pack_option_count,
    "The archive is written to a temporary beside FILE, synced and renamed: a package that\n"
    "fails, or a pack that is interrupted, leaves nothing at FILE.\n",
    nullptr,
    "",
    run_pack,
};
