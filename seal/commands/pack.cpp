/*
 * Checks a pack command line, judges the sealed directory it names and has it written as one
 * archive. One settings record carries the choices through: the request gives it format and
 * unpacker, and the later checks complete it before the packing call reads it. Cheap refusals come
 * first, so a bad command line or an unusable output path ends the run before the package is
 * opened.
 */
#include "seal/commands/commands.h"

#include <stdio.h>

#include <string>

#include "seal/archive/pack_package.h"
#include "seal/archive/unpacker_profiles.h"
#include "seal/commands/package_session.h"
#include "seal/io/file_io.h"
#include "seal/io/progress.h"
#include "seal/package/judgment.h"

namespace {

// The order of the rows is the order of the help. A row without text takes the help lines the
// option's own definition shares between commands; a row with text words them for pack.
constexpr command_option pack_options[] = {
    {option_id::key},
    {option_id::signing_key},
    {option_id::signatures_required},
    {option_id::owner,
     "      --owner UID:GID      judge every entry as owned by UID:GID, as seal --owner\n"
     "                           recorded; the manifest and signature members get it too\n"},
    {option_id::security_floor},
    {option_id::expect_compatible},
    {option_id::verifier,
     "      --verifier yes|no    judge as a device that has the package verifier or lacks it;\n"
     "                           required with --device FILE when its note does not say\n"},
    {option_id::device,
     "      --device FILE        judge as that device build of fw-unseal does (see verify)\n"},
    {option_id::format},
    {option_id::unpacker},
    {option_id::output, "  -o, --output FILE        the archive to write; it must not exist\n"},
    {option_id::quiet, "  -q, --quiet              print only errors\n"},
    {option_id::progress},
    {option_id::help},
};

// The first complaint wins, so only one is reported. The format defaults to tar, so its value
// cannot tell a chosen tar from the default; that is why settle_unpacker is also told whether
// --format was given. The unpacker may come in null and must be set on success, since run_pack
// reads its name.
bool check_pack_request(const command_request& request, pack_settings* settings, std::string* err) {
  if (request.key_path.empty())
    return failed(err, "--key FILE is required");
  if (request.output.empty())
    return failed(err, "-o FILE is required");
  // run_pack takes operands[0] as the package, which this count makes valid.
  if (request.operands.size() != 1)
    return failed(err, "give one SEALED_DIR");
  return settle_unpacker(request.has(option_id::format), settings, err) &&
         check_device_options(request.device, err);
}

command_status run_pack(const command_request& request, std::string* err) {
  pack_settings settings;
  settings.format = request.format;
  settings.unpacker = request.unpacker;
  if (!check_pack_request(request, &settings, err))
    return command_status::usage_error;
  package_operands operands = operands_of_package(request.operands);
  if (!operands.package_directory)
    return refused(err, "SEALED_DIR must hold setup/ and flash.bin, as seal --output writes them");
  // Needs only the paths and the environment, so an existing FILE is refused before the package is
  // judged.
  if (!archive_may_be_written(request.output, request.operands[0], &settings, err))
    return command_status::failure;
  // Comes before the long work, so that an interruption during it can end in an orderly stop that
  // leaves nothing at FILE.
  catch_interruptions();
  package_session session;
  // The order matters: the judging options are checked against session.key, which is there only
  // once the session has opened. The || stops at the first failure, leaving its message in err.
  if (!open_package_session(request.key_path, request.operands, package_access::judge, &session,
                            err) ||
      !judging_options_for(request.device, session.key, &settings.judging, err)) {
    return command_status::failure;
  }
  const package_listing& listing = session.listing;
  bool quiet = request.has(option_id::quiet);
  progress shown = progress_for(listing.files.size(), listing.total_bytes, quiet,
                                request.has(option_id::progress), "packing");
  pack_result result;
  bool packed = pack_package(listing, session.key, settings, request.output, session.buffers.get(),
                             &shown, &result, err);
  // Printed before the outcome is looked at, so a pack that fails still shows the warnings
  // gathered until then.
  warn(result.warnings);
  if (!packed)
    return command_status::failure;
  if (!quiet) {
    std::string judged_by;
    // With ids a1 and b2 this gives "a1, b2", and the summary ends "; its signatures verified
    // under the keys a1, b2". With no verified key the text stays empty and the summary ends at
    // the archive's path.
    for (const std::string& id : result.verified_key_ids)
      judged_by += (judged_by.empty() ? "" : ", ") + id;
    if (!judged_by.empty()) {
      judged_by = std::string(result.verified_key_ids.size() == 1
                                  ? "; its signature verified under the key "
                                  : "; its signatures verified under the keys ") +
                  judged_by;
    }
    printf("packed %s, %lld bytes, as %s for %s into %s%s\n",
           count_of(result.files, "file", "files").c_str(), static_cast<long long>(result.bytes),
           format_name(settings.format), settings.unpacker->name, request.output.c_str(),
           judged_by.c_str());
  }
  return command_status::success;
}

}  // namespace

const command_entry pack_command = {
    "pack",
    "usage: fw-seal pack --key FILE [OPTION]... -o FILE SEALED_DIR\n",
    "Judges the sealed package SEALED_DIR (setup/ and flash.bin, as seal --output writes them)\n"
    "exactly as verify does, and writes it as one archive for the device's unpacker: the\n"
    "directory setup, its manifest and signature, every other entry by name and flash.bin\n"
    "last, each member with the type, mode, numeric owner, link target, device numbers,\n"
    "capability and attributes the manifest records. A package that records what the\n"
    "unpacker does not restore is refused. With SOURCE_DATE_EPOCH set, no member's time is\n"
    "later than it; the same tree always gives the same bytes.\n",
    pack_options,
    run_pack,
    nullptr,
    "The archive is written to a temporary beside FILE, synced and renamed: a package that\n"
    "fails, or a pack that is interrupted, leaves nothing at FILE.\n",
};
