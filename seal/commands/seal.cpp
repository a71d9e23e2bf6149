#include "seal/commands/seal.h"

#include <stdio.h>

#include "manifest/manifest_format.h"
#include "seal/archive/pack_package.h"
#include "seal/commands/archive_options.h"
#include "seal/commands/option_values.h"
#include "seal/commands/package_session.h"
#include "seal/commands/verify.h"
#include "seal/io/file_io.h"
#include "seal/io/progress.h"
#include "seal/keys/token_key.h"
#include "seal/package/own_files.h"
#include "seal/package/preflight.h"
#include "seal/package/seal_copy.h"
#include "seal/package/seal_in_place.h"
#include "seal/package/work_directory.h"

namespace {

enum seal_option {
  key_option,
  output_option,
  archive_option,
  format_option,
  unpacker_option,
  in_place_option,
  trailer_option,
  sign_option,
  sign_command_option,
  signing_key_option,
  pin_file_option,
  sign_timeout_option,
  owner_option,
  all_xattrs_option,
  manifest_format_option,
  security_version_option,
  compatible_option,
  release_option,
  allow_scripts_option,
  quiet_option,
  help_option,
  seal_option_count,
};

constexpr option_entry seal_options[] = {
    {"key", 'k', true, "  -k, --key FILE           the key file (fw-seal keygen)\n"},
    {"output", 'o', true,
     "  -o, --output OUTDIR      write the sealed package to the new directory OUTDIR\n"
     "                           (OUTDIR/setup and OUTDIR/flash.bin), outside SETUP_DIR; the\n"
     "                           plain tree is not touched, and OUTDIR appears only once it is\n"
     "                           complete\n"},
    {"archive", 0, true,
     "      --archive FILE       seal into the one release archive FILE, as pack writes it, and\n"
     "                           write nothing else; FILE must not exist, and appears only\n"
     "                           once the package it holds is judged\n"},
    {"format", 0, true, format_option_help},
    {"unpacker", 0, true, unpacker_option_help},
    {"in-place", 0, false,
     "      --in-place           seal SETUP_DIR and IMAGE where they are; after an interruption\n"
     "                           the same command finishes the job\n"},
    {"image-trailer", 't', true,
     "  -t, --image-trailer HEX  append these 8 bytes (16 hex digits) after the image's "
     "ciphertext\n"},
    {"sign", 0, true,
     "      --sign NAME          sign the manifest with the private key NAME (fw-seal keygen\n"
     "                           --signing), or with a key on a token by its pkcs11: URI; a "
     "device\n"
     "                           built with its public key takes nothing else; given up to 8\n"
     "                           times, one signature by each key\n"},
    {"sign-command", 0, true,
     "      --sign-command CMD   sign through /bin/sh -c CMD (bytes to sign on its standard "
     "input,\n"
     "                           the DER signature on its standard output), with --signing-key;\n"
     "                           SIGINT, SIGTERM and SIGHUP are passed on to it\n"},
    {"signing-key", 0, true,
     "      --signing-key NAME.pub  the public key of --sign-command (or its pkcs11: URI)\n"},
    {"pin-file", 0, true,
     "      --pin-file FILE      the token's PIN for a key by pkcs11: URI, on FILE's first line\n"
     "                           (or pin-source=FILE in the URI; pin-value is refused)\n"},
    {"sign-timeout", 0, true,
     "      --sign-timeout SECONDS  end --sign-command when it takes longer (SIGTERM, SIGKILL a\n"
     "                           second later), and fail\n"},
    {"owner", 0, true, "      --owner UID:GID      record every entry as owned by UID:GID\n"},
    {"all-xattrs", 0, false,
     "      --all-xattrs         record every extended attribute, not only the file capability\n"},
    {"manifest-format", 0, true,
     "      --manifest-format 1  the manifest of devices that know only format 1 (content only)\n"},
    {"security-version", 0, true,
     "      --security-version N  the package's security version (0 to 4294967295)\n"},
    {"compatible", 0, true,
     "      --compatible STRING  a model the package serves (up to 16 times)\n"},
    {"release", 0, true, "      --release STRING     the package's display version\n"},
    {"allow-unusual-scripts", 0, false,
     "      --allow-unusual-scripts  seal even when setup/check or setup/patch is not a script\n"},
    {"quiet", 'q', false, "  -q, --quiet              print only errors and the summary\n"},
    {"help", 'h', false, "  -h, --help               show this help\n"},
};
static_assert(sizeof seal_options / sizeof seal_options[0] == seal_option_count);

// What the seal command was asked, beside what the seal itself takes.
struct seal_request {
  bool help = false;
  std::string key_path;
  bool output_given = false;
  bool in_place = false;
  sealing_options sealing;
  std::string archive;  // --archive FILE
  bool format_given = false;
  bool unpacker_given = false;
  pack_settings packing;
  std::vector<std::string> operands;
};

// The options into the request; a usage error for a value that is not one.
bool read_seal_options(const command_line& line, seal_request* out, std::string* err) {
  sealing_options& options = out->sealing;
  for (const option_value& given : line.options) {
    const std::string& value = given.value;
    switch (static_cast<seal_option>(given.option)) {
      case key_option:
        out->key_path = value;
        break;
      case output_option:
        options.output = value;
        while (options.output.size() > 1 && options.output.back() == '/')
          options.output.pop_back();
        out->output_given = true;
        break;
      case archive_option:
        out->archive = value;
        break;
      case format_option:
      case unpacker_option:
        if (!read_archive_option(seal_options[given.option].name, value, &out->packing,
                                 &out->format_given, err)) {
          return false;
        }
        out->unpacker_given = out->unpacker_given || given.option == unpacker_option;
        break;
      case in_place_option:
        out->in_place = true;
        break;
      case trailer_option:
        if (!read_trailer(value, options.trailer))
          return failed(err, bad_trailer);
        options.has_trailer = true;
        break;
      case sign_option:
        if (options.signing.private_key.empty()) {
          options.signing.private_key = value;
        } else {
          options.more_signing_keys.push_back(value);
        }
        break;
      case sign_command_option:
        options.signing.command = value;
        break;
      case signing_key_option:
        options.signing.public_key = value;
        break;
      case pin_file_option:
        options.signing.pin_file = value;
        break;
      case sign_timeout_option:
        if (!read_seconds(value, &options.signing.command_timeout))
          return failed(err, bad_sign_timeout);
        break;
      case owner_option:
        if (!read_owner(value, &options.owner))
          return failed(err, bad_owner);
        break;
      case all_xattrs_option:
        options.all_xattrs = true;
        break;
      case manifest_format_option:
        if (value != "1" && value != "2")
          return failed(err, "--manifest-format takes 1 or 2");
        options.manifest_format = value[0] - '0';
        break;
      case security_version_option:
        if (!read_security_version(value, &options.security_version))
          return failed(err, bad_security_version);
        break;
      case compatible_option:
        if (!is_label(value))
          return failed(err, bad_compatible);
        if (options.compatible.size() == manifest_compatible_limit)
          return failed(err, "at most 16 compatible strings");
        options.compatible.push_back(value);
        break;
      case release_option:
        if (!is_label(value))
          return failed(err, bad_release);
        options.release = value;
        break;
      case allow_scripts_option:
        options.allow_unusual_scripts = true;
        break;
      case quiet_option:
        options.quiet = true;
        break;
      case help_option:
        out->help = true;  // as soon as it is met: what comes after is not looked at
        return true;
      case seal_option_count:
        break;
    }
  }
  out->operands = line.operands;
  options.mode = out->in_place ? seal_mode::in_place : seal_mode::copy;
  return true;
}

bool names_token_key(const sealing_options& options) {
  for (const signer& who : signers_of(options)) {
    if (is_token_key_name(who.private_key) || is_token_key_name(who.public_key))
      return true;
  }
  return false;
}

// What the options say together; a usage error when they do not fit.
bool check_seal_request(const seal_request& request, std::string* err) {
  const sealing_options& options = request.sealing;
  const signer& who = options.signing;
  if (request.key_path.empty())
    return failed(err, "--key FILE is required");
  if (request.operands.empty() || request.operands.size() > 2)
    return failed(err, "give SETUP_DIR and at most one IMAGE");
  if (options.has_trailer && request.operands.size() < 2)
    return failed(err, "--image-trailer needs an IMAGE");
  if (options.manifest_format == 1 &&
      (options.all_xattrs || options.owner.set || options.security_version != 0 ||
       !options.compatible.empty() || !options.release.empty())) {
    return failed(err,
                  "manifest format 1 records no metadata: no --all-xattrs, --owner, "
                  "--security-version, --compatible or --release");
  }
  if (!who.private_key.empty() && !who.command.empty())
    return failed(err, "give --sign NAME or --sign-command CMD, not both");
  if (!options.more_signing_keys.empty() && options.manifest_format == 1)
    return failed(err, "manifest format 1 carries one signature: give --sign once");
  if (options.more_signing_keys.size() + 1 > most_signatures)
    return failed(err, "at most 8 signatures: give --sign at most 8 times");
  if (who.command.empty() != who.public_key.empty())
    return failed(err, "--sign-command and --signing-key NAME.pub go together");
  if (who.command_timeout != 0 && who.command.empty())
    return failed(err, lone_sign_timeout);
  if (!who.pin_file.empty() && !names_token_key(options))
    return failed(err, lone_pin_file);
  bool archive = !request.archive.empty();
  if (archive && (request.in_place || request.output_given))
    return failed(err, "give one of --output OUTDIR, --archive FILE and --in-place");
  if (!archive && (request.format_given || request.unpacker_given))
    return failed(err, "--format and --unpacker are for --archive FILE");
  if (!archive && request.in_place == request.output_given)
    return failed(err, "give either --output OUTDIR (a sealed copy, the usual way) or --in-place");
  return true;
}

// The phases of a seal before anything is written: what the device could not take, and every
// entry's metadata with the manifest's size.
bool check_before_writing(const package_listing& listing, const key_pair& key,
                          const sealing_options& options, package_manifest* described,
                          std::string* err) {
  bool in_place = options.mode == seal_mode::in_place;
  // A resumed run's record was made by a run that checked its sizes on the plaintext; a tree
  // sealed already holds sealed sizes.
  bool resumed = in_place && (listing.has_journal || listing.has_manifest);
  if (!check_listing(listing, err) || !check_signers(options, err) ||
      !check_signed_scripts(listing, options, err) ||
      (!resumed && !check_sealed_sizes(listing, options, err)) ||
      !check_owners(listing, options, err)) {
    return false;
  }
  std::string problem;
  if (!start_manifest(listing, key, options, described, &problem) ||
      !planned_manifest_fits(listing, *described, &problem)) {
    return failed(err, problem + "; nothing was written");
  }
  return true;
}

// The seal itself: in place (finishing a tree this command sealed already, or resuming), or
// into a copy.
bool seal_package(package_session* session, const sealing_options& options, seal_result* result,
                  std::string* err) {
  const package_listing& listing = session->listing;
  package_manifest described;
  if (!check_before_writing(listing, session->key, options, &described, err))
    return false;
  catch_interruptions();
  if (options.mode == seal_mode::copy) {
    return seal_copy(listing, session->key, options, described, session->buffers.get(), result,
                     err);
  }
  if (listing.has_manifest && !listing.has_journal) {
    bool finished = false;
    if (!finish_sealed_in_place(listing, session->key, options, described, session->buffers.get(),
                                &finished, result, err)) {
      return false;
    }
    if (finished)
      return true;
  }
  return seal_in_place(listing, session->key, options, described, session->buffers.get(), result,
                       err);
}

// seal --archive: a sealed copy in a work directory beside FILE, packed from there as pack
// packs it, judged for the device it was sealed for; the work directory goes in any case, and
// nothing is at FILE unless the archive is whole.
command_status seal_into_archive(package_session* session, seal_request* request,
                                 std::string* err) {
  pack_settings& packing = request->packing;
  if (!settle_unpacker(request->format_given, &packing, err))
    return usage_error(&seal_command, *err);
  if (!archive_may_go_to(request->archive, request->operands[0], err) ||
      !read_source_date(&packing, err)) {
    return command_status::failure;
  }
  work_directory work;
  if (!claim_work_directory(request->archive, &work, err))
    return command_status::failure;
  sealing_options& options = request->sealing;
  options.output = work.path + "/package";
  options.output_shown = request->archive;
  seal_result result;
  bool sealed = seal_package(session, options, &result, err);
  warn(result.warning);
  if (!sealed)
    return command_status::failure;
  package_listing listing;
  std::string image = request->operands.size() > 1 ? options.output + "/flash.bin" : "";
  if (!list_package(options.output + "/setup", image, listing_mode::judge, &listing, err) ||
      !judging_for_seal(options, false, &packing.judging, err)) {
    return command_status::failure;
  }
  progress shown =
      progress_for(listing.files.size(), listing.total_bytes, options.quiet, "packing");
  pack_result packed;
  bool whole = pack_package(listing, session->key, packing, request->archive,
                            session->buffers.get(), &shown, &packed, err);
  for (const std::string& note : packed.warnings)
    warn(note);
  if (!whole)
    return command_status::failure;
  printf("%s; a %s archive for %s\n", result.summary.c_str(), format_name(packing.format),
         packing.unpacker->name);
  return command_status::success;
}

command_status run_seal(const command_line& line, std::string* err) {
  seal_request request;
  if (!read_seal_options(line, &request, err))
    return usage_error(&seal_command, *err);
  if (request.help) {
    printf("%s", command_help(seal_command).c_str());
    return command_status::success;
  }
  if (!check_seal_request(request, err))
    return usage_error(&seal_command, *err);
  package_session session;
  std::string warning;
  bool opened = open_package_session(
      request.key_path, request.operands,
      request.in_place ? package_access::seal_in_place : package_access::seal_copy, &session,
      &warning, err);
  warn(warning);
  if (!opened)
    return command_status::failure;
  if (!request.archive.empty())
    return seal_into_archive(&session, &request, err);
  seal_result result;
  bool sealed = seal_package(&session, request.sealing, &result, err);
  warn(result.warning);
  if (!sealed)
    return command_status::failure;
  printf("%s\n", result.summary.c_str());
  return command_status::success;
}

}  // namespace

const command_entry seal_command = {
    "seal",
    "usage: fw-seal seal --key FILE (--output OUTDIR | --archive FILE | --in-place) [OPTION]...\n"
    "                    SETUP_DIR [IMAGE]\n",
    "usage: fw-seal seal --key FILE (--output OUTDIR | --archive FILE | --in-place) [OPTION]...\n"
    "                    SETUP_DIR [IMAGE]\n"
    "\n"
    "Encrypts every payload file of SETUP_DIR, and IMAGE, by the rules fw-unseal decrypts with:\n"
    "the control files install, release-list, sign.sf and manifest.mf at its top, symbolic links\n"
    "and special files are left alone, and a hard-linked file is sealed once. A sealed manifest\n"
    "(setup/.fw-manifest) records every entry: its type, mode, owner, link target, device\n"
    "number and file capability, every file's size and SHA-256 (a payload file's plaintext).\n",
    seal_options,
    seal_option_count,
    "",
    &verify_command,
    "",
    run_seal,
};
