#include "seal/commands/pack.h"

#include <stdio.h>
#include <stdlib.h>
#include <sys/stat.h>

#include <string>
#include <utility>
#include <vector>

#include "seal/commands/archive_options.h"
#include "seal/archive/pack_package.h"
#include "seal/archive/unpacker_profiles.h"
#include "seal/commands/device_options.h"
#include "seal/commands/package_session.h"
#include "seal/io/file_io.h"
#include "seal/io/progress.h"
#include "seal/package/judgment.h"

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
    {"format", 0, true, format_option_help},
    {"unpacker", 0, true, unpacker_option_help},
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
  pack_settings settings;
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
      case unpacker_option:
        if (!read_archive_option(name, given.value, &out->settings, &out->format_given, err))
          return false;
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
  return settle_unpacker(out->format_given, &out->settings, err) &&
         check_device_options(out->device, err);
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
  if (!archive_may_go_to(request.output, request.operands[0], err))
    return command_status::failure;
  if (!read_source_date(&request.settings, err))
    return command_status::failure;
  catch_interruptions();
  package_session session;
  std::string warning;
  bool ready = open_package_session(request.key_path, request.operands, package_access::judge,
                                    &session, &warning, err) &&
               judging_options_for(request.device, session.key, &request.settings.judging, err);
  warn(warning);
  if (!ready)
    return command_status::failure;
  const package_listing& listing = session.listing;
  progress shown =
      progress_for(listing.files.size(), listing.total_bytes, request.quiet, "packing");
  pack_result result;
  bool packed = pack_package(listing, session.key, request.settings, request.output,
                             session.buffers.get(), &shown, &result, err);
  for (const std::string& note : result.warnings)
    warn(note);
  if (!packed)
    return command_status::failure;
  if (!request.quiet) {
    printf("packed %s, %lld bytes, as %s for %s into %s\n",
           count_of(result.files, "file", "files").c_str(), static_cast<long long>(result.bytes),
           format_name(request.settings.format), request.settings.unpacker->name,
           request.output.c_str());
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
    "capability and attributes the manifest records. A package that records what the\n"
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
